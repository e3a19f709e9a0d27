/*
 * Checks the registered zeb.host types against fixed tables of counts, names, flag words and
 * versions, then sends sample values through documents, the link resolver and SOAP. The census
 * tests walk the type registry and add up what they find, while the table tests look up single
 * types, methods and fields by name. The later tests build XML text with small helper functions,
 * read it into typed objects, and compare the objects or pointers that come back. The fixture
 * starts the API once for the suite, and the registry lookups come after that. A schema change
 * therefore tends to show up twice, once in a total and once in a named case.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "plexo/misc/ValueText.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/LinkResolver.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/PandlTestSupport.h"
#include "tests/pandl/SchemaDocumentSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;
using Plexo::DataObjectType;
using Plexo::DataPropertyImpl;
using Plexo::ManagedMethodImpl;
using Plexo::ManagedObjectType;
using Plexo::Type;
using PandlTest::DataType;
using PandlTest::ManagedType;
using PandlTest::ReadDocument;
using PandlTest::SlotOf;

// The fixture holds no per-test state. It brings up the API once and offers the list of host
// managed types to the tests that need it.
class HostSchemaTest : public ::testing::Test {
protected:
   // GoogleTest runs this once before the first test of the suite, so the tests share one started
   // API and must not depend on a fresh registry.
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   // Takes the types that TypesOf gives for zeb.host and keeps those of managed kind, in the same
   // order. The list is built anew on each call.
   static std::vector<ManagedObjectType*> HostManagedTypes()
   {
      std::vector<ManagedObjectType*> types;
      for (Type* type : PandlTest::TypesOf("zeb.host")) {
         // The kind is tested before the narrowing because the package also holds data objects and
         // other kinds, which are not ManagedObjectType.
         if (type->GetKind() == Plexo::KIND_MANAGED_OBJECT) {
            types.push_back(Plexo::NarrowToType<ManagedObjectType>(type));
         }
      }
      return types;
   }
};

// Turns a schema method name into the first part of its wire name, for example enableRuleset into
// EnableRuleset. The rest of the name keeps its case.
std::string Capitalised(const std::string& name)
{
   std::string text = name;
   // The cast to unsigned char is needed because toupper is undefined for negative char values
   // other than EOF.
   text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
   return text;
}

// Walks the managed types once, adding to counters, and compares the totals only after the walk. A
// record that is added, lost or changed thus fails as a changed number, and the maps of exceptions
// say which type is concerned.
TEST_F(HostSchemaTest, ManagedTypesAndMethodsCensus)
{
   int methods = 0;
   int results = 0;
   int tasks = 0;
   int internals = 0;
   int both = 0;
   int withFaults = 0;
   int withoutFaults = 0;
   int withoutParameters = 0;
   size_t longest = 0;
   int byRule = 0;
   int offRule = 0;
   std::set<std::string> faultTypes;
   std::map<std::string, int> bases;
   // Holds just the types whose wire name breaks the rule, keyed by schema name, so the expected
   // map below can list the exceptions in full.
   std::map<std::string, std::string> offRuleTypes;
   std::map<int, int> propertyFlags;
   int properties = 0;
   for (ManagedObjectType* type : HostManagedTypes()) {
      ++bases[type->GetBaseType()->GetName()];
      // Cuts the nine characters of the package prefix. zeb.host.MemoryManagerSystem becomes
      // MemoryManagerSystem and then HostMemoryManagerSystem; its wire name is HostMemorySystem,
      // so it lands in offRuleTypes.
      const std::string relative = type->GetName().substr(std::string("zeb.host.").size());
      std::string joined = "Host";
      for (char c : relative) {
         if (c != '.') {
            joined += c;
         }
      }
      if (type->GetWsdlName() != joined) {
         offRuleTypes[type->GetName()] = type->GetWsdlName();
      }
      for (Plexo::ManagedPropertyImpl* property : PandlTest::OwnProperties(type)) {
         ++properties;
         ++propertyFlags[property->GetFlags()];
      }
      for (ManagedMethodImpl* method : PandlTest::OwnMethods(type)) {
         ++methods;
         // A method that returns nothing has a null result record, so results counts the methods
         // that do answer a value.
         results += method->GetResult() != nullptr ? 1 : 0;
         tasks += method->IsTask() ? 1 : 0;
         internals += method->IsInternal() ? 1 : 0;
         both += method->IsTask() && method->IsInternal() ? 1 : 0;
         // Declared inside the loop so that each method starts with an empty list; one shared list
         // could carry faults over from the method before.
         std::vector<DataObjectType*> faults;
         method->GetFaults(faults);
         (faults.empty() ? withoutFaults : withFaults) += 1;
         for (DataObjectType* fault : faults) {
            // The set counts a fault type once however many methods declare it, which is why 64
            // names can serve 271 methods.
            faultTypes.insert(fault->GetName());
         }
         withoutParameters += method->GetParameters().empty() ? 1 : 0;
         longest = std::max(longest, method->GetParameters().size());
         // The wire name rule is the capitalised name, with _Task added for tasks. enableRuleset
         // gives EnableRuleset and follows it; the task search gives Search_Task, but its wire
         // name is SearchDatastore_Task, so it counts as off the rule.
         const std::string rule = Capitalised(method->GetName()) + (method->IsTask() ? "_Task" : "");
         (method->GetWsdlName() == rule ? byRule : offRule) += 1;
      }
   }
   // 22 methods have no signature in the listings and only the methods
   // marked as tasks are tasks: 162 results, 42 tasks (22 internal), 271
   // methods with faults, 91 without parameters.
   EXPECT_EQ(55u, HostManagedTypes().size());
   // The split counts below must add up to this total: 271 with faults and 123 without make 394,
   // and so do 298 by the rule and 96 off it. Change them together when a method comes or goes.
   EXPECT_EQ(394, methods);
   EXPECT_EQ(162, results);
   EXPECT_EQ(42, tasks);
   EXPECT_EQ(114, internals);
   // These methods are counted in both tasks and internals, so 42 + 114 - 22 = 134 methods are a
   // task, internal or both.
   EXPECT_EQ(22, both);
   EXPECT_EQ(271, withFaults);
   EXPECT_EQ(123, withoutFaults);
   EXPECT_EQ(64u, faultTypes.size());
   EXPECT_EQ(91, withoutParameters);
   EXPECT_EQ(7u, longest);
   EXPECT_EQ(298, byRule);
   EXPECT_EQ(96, offRule);
   EXPECT_EQ(50, properties);
   // Maps a whole flag word to the number of properties carrying it. The counts 19, 2, 19 and 10
   // add up to the 50 properties above.
   EXPECT_EQ((std::map<int, int>{{4, 19}, {5, 2}, {6, 19}, {7, 10}}), propertyFlags);
   // Counts by direct base type, so a type under zeb.host.DirectoryStore is not counted again
   // under that type's own base. The four numbers add up to the 55 managed types.
   const std::map<std::string, int> expectedBases = {{"pandl.ManagedObject", 42},
                                                     {"zeb.ExtensibleManagedObject", 10},
                                                     {"zeb.host.AuthenticationStore", 2},
                                                     {"zeb.host.DirectoryStore", 1}};
   EXPECT_EQ(expectedBases, bases);
   // HostAccessManager is here because the rule puts Host in front of a name that already has it,
   // giving HostHostAccessManager.
   const std::map<std::string, std::string> expectedOffRule = {
      {"zeb.host.HostAccessManager", "HostAccessManager"},
      {"zeb.host.IscsiManager", "IscsiManager"},
      {"zeb.host.MemoryManagerSystem", "HostMemorySystem"},
      {"zeb.host.MessageBusProxy", "MessageBusProxy"},
   };
   EXPECT_EQ(expectedOffRule, offRuleTypes);

   // The longest list, and a method that takes nothing and answers a secret.
   ManagedMethodImpl* transaction = ManagedType("zeb.host.NetworkSystem")->GetMethod("invokeHostTransactionCall");
   // An ASSERT leaves the test at once, which keeps a missing method from being dereferenced in
   // the lines below.
   ASSERT_NE(nullptr, transaction);
   EXPECT_EQ(7u, transaction->GetParameters().size());
   EXPECT_EQ("InvokeHostNetworkTransactionCall", transaction->GetWsdlName());
   EXPECT_EQ(Plexo::KIND_ANY, transaction->GetResult()->GetType()->GetKind());
   EXPECT_EQ("pandl.version.version0", transaction->GetResult()->GetVersion()->GetName());
   ManagedMethodImpl* secret = ManagedType("zeb.host.LodexSystem")->GetMethod("fetchLodexSharedSecret");
   ASSERT_NE(nullptr, secret);
   EXPECT_TRUE(secret->GetParameters().empty());
   // 512 is the flag bit that goes with IsSecret, as the next test checks on parameters; here it
   // stands on a result.
   EXPECT_EQ(512, secret->GetResult()->GetFlags());
}

// Parameters and results of the host's managed types where one record shows
// a form at its edge.
TEST_F(HostSchemaTest, ParameterRecordsAtTheirEdges)
{
   // One row names a parameter by type, method and parameter name, followed by the flag word,
   // type, privilege and version its record must have.
   struct Case {
      const char* type;
      const char* method;
      const char* parameter;
      int32_t flags;
      const char* typeName;
      const char* privilege;
      const char* version;
   };
   // The flag words are compared whole. The password of runReplica has 514, which is 512 for a
   // secret plus the same 2 that force and sslThumbprint carry alone.
   const Case cases[] = {
      {"zeb.host.LocalAccountManager", "changePassword", "oldPassword", 512, "string", "", "zeb.version.version14"},
      {"zeb.host.LocalAccountManager", "changePassword", "newPassword", 512, "string", "", "zeb.version.version14"},
      {"zeb.host.StorageSystem", "setNFSUser", "password", 512, "string", "", "zeb.version.version10"},
      {"zeb.host.StorageSystem", "changeNFSUserPassword", "password", 512, "string", "", "zeb.version.version10"},
      {"zeb.host.DistZurClusterStoreManager", "runReplica", "password", 514, "string", "", "zeb.version.v7_0_3_2"},
      {"zeb.host.DiskManager", "acquireLease", "snapshot", 0, "zeb.vm.Snapshot",
       "VirtualMachine.Config.DiskLease", "zeb.version.version1"},
      {"zeb.host.DiskManager", "acquireLeaseForVStorageObject", "datastore", 0, "zeb.Datastore",
       "Datastore.FileManagement", "zeb.version.version12"},
      {"zeb.host.FaultToleranceManager", "startSecondaryOnRemoteHost", "sslThumbprint", 2, "string", "",
       "zeb.version.version8"},
      {"zeb.host.StorageSystem", "removeInternetScsiSendTargets", "force", 2, "boolean", "",
       "zeb.version.v7_0_1_0"},
      {"zeb.host.DatastoreSystem", "checkVmFileAccessibility", "vmIds", 1, "string[]", "", "zeb.version.version9"},
   };
   for (const Case& c : cases) {
      // Puts the row's names in front of any failure in this pass, since the checks below are the
      // same lines for every row.
      SCOPED_TRACE(std::string(c.type) + "." + c.method + "(" + c.parameter + ")");
      ManagedMethodImpl* method = ManagedType(c.type)->GetMethod(c.method);
      ASSERT_NE(nullptr, method);
      // Stays null when no parameter has the name, and the ASSERT after the search then ends the
      // test before found is used.
      const Plexo::DataField* found = nullptr;
      for (const Plexo::DataField* parameter : method->GetParameters()) {
         if (parameter->GetName() == c.parameter) {
            found = parameter;
         }
      }
      ASSERT_NE(nullptr, found);
      EXPECT_EQ(c.flags, found->GetFlags());
      // Ties the flag bit to the accessor in both directions: 514 & 512 is not zero, so IsSecret
      // must be true, while 2 & 512 is zero, so it must be false.
      EXPECT_EQ((c.flags & 512) != 0, found->IsSecret());
      EXPECT_EQ(c.typeName, found->GetType()->GetName());
      EXPECT_EQ(c.privilege, found->GetPrivId());
      EXPECT_EQ(c.version, found->GetVersion()->GetName());
   }
   // A result carries its type's version, older than the method here.
   ManagedMethodImpl* lease = ManagedType("zeb.host.DiskManager")->GetMethod("acquireLeaseForVStorageObject");
   EXPECT_EQ("zeb.version.version12", lease->GetVersion()->GetName());
   EXPECT_EQ("zeb.version.version1", lease->GetResult()->GetVersion()->GetName());
   // The privilege for this call stands on its datastore parameter, as the table above shows, and
   // the method itself answers an empty one.
   EXPECT_EQ("", lease->GetPrivId(ManagedType("zeb.host.DiskManager")));
}

// The type a field's values are declared with: the element type of an array,
// the linked type of a link.
std::string KindWordOf(const DataPropertyImpl* field)
{
   // A link field is declared with the type of its keys, so its own type would only say string.
   // VirtualSwitch.pnic is string[] but links to zeb.host.PhysicalNic[], and is therefore counted
   // as a data object.
   Type* type = field->IsLink() ? field->GetLinkType() : field->GetType();
   // Takes off one array level, so string and string[] are counted under the same word.
   if (type->GetKind() == Plexo::KIND_ARRAY) {
      type = static_cast<Plexo::ArrayType*>(type)->GetElementType();
   }
   // Kinds whose types have many names are folded into one word. The others fall through to the
   // type's own name, which is where entries such as int and pandl.DateTime in the expected map
   // come from.
   switch (type->GetKind()) {
   case Plexo::KIND_ANY:
      return "anyType";
   case Plexo::KIND_ENUM:
      return "enumeration";
   case Plexo::KIND_DATA_OBJECT:
      return "data object";
   case Plexo::KIND_FAULT:
      return "fault";
   case Plexo::KIND_MANAGED_OBJECT:
      return "reference";
   default:
      return type->GetName();
   }
}

// Counts the package's data fields twice over, by the word KindWordOf gives and by flag word, and
// compares both maps whole. A new kind or flag word fails the test just as a changed count does.
TEST_F(HostSchemaTest, DataFieldsByKindAndFlagWord)
{
   std::map<std::string, int> byKind;
   std::map<int, int> byFlags;
   int types = 0;
   int offRule = 0;
   for (Type* type : PandlTest::TypesOf("zeb.host")) {
      // Enumerations and managed types are passed over here, because the narrowing to
      // DataObjectType below is meant for data kinds.
      if (!PandlTest::IsDataKind(type->GetKind())) {
         continue;
      }
      ++types;
      std::string joined = "Host";
      for (char c : type->GetName().substr(std::string("zeb.host.").size())) {
         if (c != '.') {
            joined += c;
         }
      }
      // Applies the same naming rule as the census of managed types. zeb.host.Summary would give
      // HostSummary, but its wire name is HostListSummary, so it adds one.
      offRule += type->GetWsdlName() != joined ? 1 : 0;
      // Own records leave out inherited fields, so a field of a base type is counted once and not
      // again for each subclass.
      for (DataPropertyImpl* field : PandlTest::OwnRecords(Plexo::NarrowToType<DataObjectType>(type))) {
         ++byKind[KindWordOf(field)];
         ++byFlags[field->GetFlags()];
      }
   }
   EXPECT_EQ(534, types);
   // The listing's 178, less the six "Spec" types this package names
   // <Type>.Spec, whose wire names "Host<Type>Spec" now follow the rule.
   EXPECT_EQ(172, offRule);
   // The storage array-type policy has no field list: one string field less.
   const std::map<std::string, int> kinds = {
      {"string", 796},      {"data object", 527},    {"boolean", 437},       {"int", 221},
      {"long", 169},        {"reference", 69},       {"byte", 23},           {"pandl.DateTime", 17},
      {"enumeration", 15},  {"short", 14},           {"pandl.Binary", 12},   {"fault", 10},
      {"pandl.TypeName", 7}, {"float", 2},           {"pandl.URI", 2},       {"anyType", 2},
   };
   // Both maps count the same fields, so their totals must agree: the kinds add up to 2323, and so
   // do the flag words. A new field has to be entered in both.
   EXPECT_EQ(kinds, byKind);
   const std::map<int, int> flags = {{0, 983},  {2, 986},  {3, 264},  {1, 34},   {19, 16},
                                     {32, 10},  {35, 9},   {34, 7},   {514, 13}, {1024, 1}};
   EXPECT_EQ(flags, byFlags);
   EXPECT_TRUE(PandlTest::OwnRecords(DataType("zeb.host.MultipathInfo.LogicalUnitStorageArrayTypePolicy")).empty());
   // This is the one field that the map above counts under flag word 1024.
   EXPECT_EQ(1024, DataType("zeb.host.Summary")->FindProperty("quickStats")->GetFlags());
   // Three names off the rule, pinned by hand because the loop only counts such types. The rule
   // would give HostMultipathInfoPathState, HostSummary and HostHostProxySwitch.
   EXPECT_EQ("MultipathState", Plexo::TypeMap::GetType("zeb.host.MultipathInfo.PathState")->GetWsdlName());
   EXPECT_EQ("HostListSummary", Plexo::TypeMap::GetType("zeb.host.Summary")->GetWsdlName());
   EXPECT_EQ("HostProxySwitch", Plexo::TypeMap::GetType("zeb.host.HostProxySwitch")->GetWsdlName());
}

// Records the logging handler's reports as it passes them on.
class WatchedLoggingHandler : public Plexo::LoggingLinkErrorHandler {
public:
   // Notes the key and then calls the base class, so the log output still appears; the bad links
   // test reads both the reports and the log. Leaving out the base call would empty the log.
   void OnDuplicateKey(const Any* scope, const std::string& key, const Plexo::DataField* field,
                       const DataObject* linkable, const DataObject* existing) override
   {
      reports.push_back("duplicate " + key);
      LoggingLinkErrorHandler::OnDuplicateKey(scope, key, field, linkable, existing);
   }
   // The index is kept in the report because it tells a key's position in a list of links from a
   // lookup of a single key, which reports -1.
   void OnUnresolvedLink(const Any* scope, const std::string& key, int32_t index) override
   {
      reports.push_back("unresolved " + key + " " + std::to_string(index));
      LoggingLinkErrorHandler::OnUnresolvedLink(scope, key, index);
   }
   // Reports the field's name rather than a key, since the object in question has none set.
   void OnUnsetKey(const Any* scope, const Plexo::DataField* field, const DataObject* linkable) override
   {
      reports.push_back("unset " + field->GetName());
      LoggingLinkErrorHandler::OnUnsetKey(scope, field, linkable);
   }

   // Holds the reports of the three callbacks in the order they arrive. Tests compare the whole
   // list, so an extra or a reordered report fails too.
   std::vector<std::string> reports;
};

// Builds one pnic element. The last character of the device name is also used as the last digit of
// the PCI and MAC values, so vmnic2 ends in 02 in both. Device names must not be empty, as substr
// would throw, and should end in different digits within one document. The key is independent of
// the device, which lets a test give two adapters the same key.
std::string PhysicalNic(const std::string& key, const std::string& device)
{
   return "<pnic><key>" + key + "</key><device>" + device + "</device><pci>0000:0" + device.substr(device.size() - 1) +
          ":00.0</pci><driver>nicdrv</driver><spec></spec><wakeOnLanSupported>false</wakeOnLanSupported>"
          "<mac>00:50:56:aa:00:0" +
          device.substr(device.size() - 1) + "</mac></pnic>";
}

// Builds one proxySwitch element whose pnic children are keys of adapters, not adapters. The key
// also makes the switch name, ps-1 giving dvs-ps-1. The xsi prefix is used without being declared
// here, so the text must be placed in a document that declares it.
std::string ProxySwitch(const std::string& key, const std::vector<std::string>& links)
{
   std::string text = "<proxySwitch><dvsUuid>50 2a</dvsUuid><dvsName>dvs-" + key + "</dvsName><key>" + key +
                      "</key><numPorts>64</numPorts><numPortsAvailable>60</numPortsAvailable>";
   // An array is written as one repeated element per entry and without a wrapper, so an empty list
   // adds nothing to the text.
   for (const std::string& link : links) {
      text += "<pnic>" + link + "</pnic>";
   }
   return text + "<spec><backing xsi:type=\"DistributedVirtualSwitchHostMemberPnicBacking\"/></spec></proxySwitch>";
}

// Returns a copy of the keys and turns a null array into an empty list, so a switch without
// uplinks can be handled like the others.
std::vector<std::string> KeysOf(const Plexo::Array<std::string>* links)
{
   return links == nullptr ? std::vector<std::string>{} : links->GetElements();
}

// Collects the targets for a list of keys, one entry per key and in the order of the keys, with
// null where a key finds nothing. The pointers refer to objects inside the document that was read,
// so that document must outlive them.
std::vector<DataObject*> Resolved(Plexo::LinkResolver* resolver, const std::vector<std::string>& keys)
{
   std::vector<DataObject*> found;
   resolver->ResolveArray(keys, found);
   return found;
}

// Checks first how the schema describes the links, then reads a network record and follows the
// keys of its switches to the adapters in the same record.
TEST_F(HostSchemaTest, NetworkLinksResolveToThePhysicalNicsInLinkOrder)
{
   // The field has two types: the keys it holds, string[], and the objects they stand for,
   // PhysicalNic[].
   DataPropertyImpl* pnic = DataType("zeb.host.VirtualSwitch")->FindProperty("pnic");
   EXPECT_EQ(35, pnic->GetFlags());
   EXPECT_TRUE(pnic->IsLink());
   EXPECT_EQ("string[]", pnic->GetType()->GetName());
   EXPECT_EQ("zeb.host.PhysicalNic[]", pnic->GetLinkType()->GetName());
   // Linkable marks the other end of a link: the objects in these four fields can be found by key.
   // The virtual adapters in vnic are the contrast, as they are not marked.
   for (const char* name : {"vswitch", "portgroup", "pnic", "rdmaDevice"}) {
      EXPECT_TRUE(DataType("zeb.host.NetworkInfo")->FindProperty(name)->IsLinkable()) << name;
   }
   EXPECT_FALSE(DataType("zeb.host.NetworkInfo")->FindProperty("vnic")->IsLinkable());

   // The switches come before the adapters in the text, and ps-1 names nic2 before nic0. The test
   // thus covers links to objects that are read later, and an order of links that differs from the
   // order of the adapters.
   Ref<Any> read = ReadDocument(
      "HostNetworkInfo",
      ProxySwitch("ps-1", {"key-nic2", "key-nic0"}) + ProxySwitch("ps-2", {}) + PhysicalNic("key-nic0", "vmnic0") +
         PhysicalNic("key-nic1", "vmnic1") + PhysicalNic("key-nic2", "vmnic2") +
         "<opaqueSwitch><key>os-1</key><pnic>key-nic1</pnic></opaqueSwitch>");
   // A plain pointer into the object that read holds; read has to stay in scope as long as info
   // and the objects below it are used.
   auto* info = dynamic_cast<Zeb::Host::NetworkInfo*>(read.Get());
   ASSERT_NE(nullptr, info);
   // The three lengths are asserted because the GetAt calls below need those elements to exist.
   ASSERT_EQ(3, info->GetPnic()->GetLength());
   ASSERT_EQ(2, info->GetProxySwitch()->GetLength());
   ASSERT_EQ(1, info->GetOpaqueSwitch()->GetLength());
   Zeb::Host::PhysicalNic* nic0 = info->GetPnic()->GetAt(0);
   Zeb::Host::PhysicalNic* nic1 = info->GetPnic()->GetAt(1);
   Zeb::Host::PhysicalNic* nic2 = info->GetPnic()->GetAt(2);

   // Declared before the resolver, which is given its address. Locals are destroyed in reverse
   // order, so the handler outlives the resolver.
   WatchedLoggingHandler handler;
   Ref<Plexo::LinkResolver> resolver;
   Plexo::LinkResolver::Create(info, &handler, resolver);
   // Pairs the keys of one link field with the objects they must lead to, in order.
   struct Case {
      const char* what;
      std::vector<std::string> keys;
      std::vector<DataObject*> expected;
   };
   const Case cases[] = {
      {"proxy switch", KeysOf(info->GetProxySwitch()->GetAt(0)->GetPnic()), {nic2, nic0}},
      {"proxy switch without uplinks", KeysOf(info->GetProxySwitch()->GetAt(1)->GetPnic()), {}},
      {"opaque switch", KeysOf(info->GetOpaqueSwitch()->GetAt(0)->GetPnic()), {nic1}},
   };
   for (const Case& c : cases) {
      // Compares addresses, not contents: the resolver must return the very adapter in the record,
      // and an equal copy would fail.
      EXPECT_EQ(c.expected, Resolved(resolver.Get(), c.keys)) << c.what;
   }
   EXPECT_EQ("vmnic2", static_cast<Zeb::Host::PhysicalNic*>(Resolved(resolver.Get(), {"key-nic2"})[0])->GetDevice());
   // An empty list means that no duplicate, missing or unset key was reported for this record.
   EXPECT_TRUE(handler.reports.empty());
}

// Uses a record with two faults in its keys, a duplicate and a link to nothing, and checks that
// both are reported while the lookups still give an answer.
TEST_F(HostSchemaTest, BadNetworkLinksReachTheLoggingHandlerWhichAnswersNull)
{
   // Both adapters have key-nic0 and differ only in device, so the result shows which of them the
   // key leads to. No adapter has key-gone.
   Ref<Any> read =
      ReadDocument("HostNetworkInfo", ProxySwitch("ps-1", {"key-nic0", "key-gone"}) +
                                          PhysicalNic("key-nic0", "vmnic0") + PhysicalNic("key-nic0", "vmnic1"));
   auto* info = dynamic_cast<Zeb::Host::NetworkInfo*>(read.Get());
   ASSERT_NE(nullptr, info);
   // Starts before the resolver is created, so that messages from its creation and from the
   // lookups are both captured.
   OvoTest::CapturedLog log;
   WatchedLoggingHandler handler;
   Ref<Plexo::LinkResolver> resolver;
   Plexo::LinkResolver::Create(info, &handler, resolver);
   const std::vector<DataObject*> found = Resolved(resolver.Get(), KeysOf(info->GetProxySwitch()->GetAt(0)->GetPnic()));
   // The first adapter with a doubled key wins. The dead link leaves a null in its place at index
   // 1, so the results still line up with the keys.
   EXPECT_EQ((std::vector<DataObject*>{info->GetPnic()->GetAt(0), nullptr}), found);
   EXPECT_EQ(nullptr, resolver->Resolve("key-gone"));
   // The duplicate is reported once, ahead of the misses. The list lookup accounts for two reports
   // on key-gone, one with -1 and one with its position 1; the single Resolve call adds the last
   // -1.
   EXPECT_EQ((std::vector<std::string>{"duplicate key-nic0", "unresolved key-gone -1", "unresolved key-gone 1",
                                       "unresolved key-gone -1"}),
             handler.reports);
   // Taken after the lookups, so it holds their messages as well, and it is printed along with a
   // failed check.
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Duplicate key 'key-nic0' in linkable zeb.host.PhysicalNic")) << text;
   EXPECT_NE(std::string::npos, text.find("Unable to resolve link 'key-gone'")) << text;
}

// The required storage links carry keys of adapters and logical units in
// the same storage record.
TEST_F(HostSchemaTest, StorageLinksResolveInTheStorageRecord)
{
   // Describes one link field: where it is declared, its flag word, and the type its keys lead to.
   struct Link {
      const char* type;
      const char* field;
      int32_t flags;
      const char* linked;
   };
   // The rows with 32 link to a single object. The two rows with 35 hold lists of keys, and their
   // linked types are arrays.
   const Link links[] = {
      {"zeb.host.MultipathInfo.LogicalUnit", "lun", 32, "zeb.host.ScsiLun"},
      {"zeb.host.MultipathInfo.Path", "adapter", 32, "zeb.host.HostBusAdapter"},
      {"zeb.host.MultipathInfo.Path", "lun", 32, "zeb.host.MultipathInfo.LogicalUnit"},
      {"zeb.host.ScsiTopology.Interface", "adapter", 32, "zeb.host.HostBusAdapter"},
      {"zeb.host.ScsiTopology.Lun", "scsiLun", 32, "zeb.host.ScsiLun"},
      {"zeb.host.NvmeController", "associatedAdapter", 32, "zeb.host.HostBusAdapter"},
      {"zeb.host.NvmeTopology.Interface", "adapter", 32, "zeb.host.HostBusAdapter"},
      {"zeb.host.PlugStoreTopology.Adapter", "adapter", 32, "zeb.host.HostBusAdapter"},
      {"zeb.host.PlugStoreTopology.Device", "lun", 32, "zeb.host.ScsiLun"},
      {"zeb.host.PlugStoreTopology.Adapter", "path", 35, "zeb.host.PlugStoreTopology.Path[]"},
      {"zeb.host.PlugStoreTopology.Plugin", "claimedPath", 35, "zeb.host.PlugStoreTopology.Path[]"},
   };
   for (const Link& link : links) {
      DataPropertyImpl* field = DataType(link.type)->FindProperty(link.field);
      ASSERT_NE(nullptr, field) << link.type << "." << link.field;
      EXPECT_EQ(link.flags, field->GetFlags()) << link.type << "." << link.field;
      EXPECT_EQ(link.linked, field->GetLinkType()->GetName()) << link.type << "." << link.field;
   }

   // One adapter, one disk, and one logical unit with one path. The two lun elements mean
   // different things: the unit's lun names the disk key-lun-1, while the path's lun names the
   // enclosing unit key-mp-1.
   Ref<Any> read = ReadDocument(
      "HostStorageDeviceInfo",
      "<hostBusAdapter xsi:type=\"HostBlockHba\"><key>key-vmhba0</key><device>vmhba0</device><bus>0</bus>"
      "<status>online</status><model>ctl</model></hostBusAdapter>"
      "<scsiLun xsi:type=\"HostScsiDisk\"><deviceName>/dev/disks/d1</deviceName><deviceType>disk</deviceType>"
      "<key>key-lun-1</key><uuid>0100</uuid><lunType>disk</lunType><operationalState>ok</operationalState>"
      "<capacity><blockSize>512</blockSize><block>2048</block></capacity><devicePath>/dev/d1</devicePath>"
      "</scsiLun>"
      "<multipathInfo><lun><key>key-mp-1</key><id>0100</id><lun>key-lun-1</lun>"
      "<path><key>key-path-1</key><name>vmhba0:C0:T0:L0</name><pathState>active</pathState>"
      "<adapter>key-vmhba0</adapter><lun>key-mp-1</lun></path>"
      "<policy><policy>fixed</policy></policy></lun></multipathInfo>"
      "<softwareInternetScsiEnabled>false</softwareInternetScsiEnabled>");
   auto* storage = dynamic_cast<Zeb::Host::StorageDeviceInfo*>(read.Get());
   ASSERT_NE(nullptr, storage);
   // The unit and its path are nested inside multipathInfo, several levels below the record that
   // is handed to the resolver.
   Zeb::Host::MultipathInfo::LogicalUnit* unit = storage->GetMultipathInfo()->GetLun()->GetAt(0);
   ASSERT_NE(nullptr, unit);
   Zeb::Host::MultipathInfo::Path* path = unit->GetPath()->GetAt(0);
   ASSERT_NE(nullptr, path);

   WatchedLoggingHandler handler;
   Ref<Plexo::LinkResolver> resolver;
   // The resolver is given the whole storage record because the links cross between its branches,
   // from multipathInfo to scsiLun and hostBusAdapter.
   Plexo::LinkResolver::Create(storage, &handler, resolver);
   EXPECT_EQ(storage->GetScsiLun()->GetAt(0), resolver->Resolve(unit->GetLun()));
   EXPECT_EQ(storage->GetHostBusAdapter()->GetAt(0), resolver->Resolve(path->GetAdapter()));
   // This link points upwards, from a path back to the unit that contains it, so the resolver must
   // also know objects that are not at the top of the record.
   EXPECT_EQ(unit, resolver->Resolve(path->GetLun()));
   // The element was read as HostScsiDisk; the cast shows that the target can still be used as the
   // ScsiLun the link declares.
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Host::ScsiLun*>(resolver->Resolve(unit->GetLun())));
   EXPECT_TRUE(handler.reports.empty());
}

// Ten descriptors restate dynamicProperty as their first record: a core
// and a device type, three host and five distributed-switch types.
TEST_F(HostSchemaTest, LeadingRecordsStandOnTenTypes)
{
   std::set<std::string> leading;
   std::set<std::string> outsideCore;
   std::vector<DataObjectType*> marked;
   // Goes through the whole registry, not just zeb.host, because the marked types are spread over
   // several packages. The callback only collects; the checks run afterwards.
   Plexo::TypeMap::GetInstance()->ForEachType([&](Type* type) {
      // The kind is tested first, and && stops there for other types, so the narrowing and the
      // descriptor read happen for data kinds alone.
      if (PandlTest::IsDataKind(type->GetKind()) &&
          Plexo::NarrowToType<DataObjectType>(type)->GetDescriptor()->leadingDynamicProperty != 0) {
         marked.push_back(Plexo::NarrowToType<DataObjectType>(type));
      }
   });
   for (DataObjectType* data : marked) {
      const std::string registration = PandlTest::RegistrationOf(data);
      leading.insert(data->GetName());
      // Counts a type as core when it is registered under zeb itself or under a name that starts
      // with the seven characters zeb.vm. followed by more. The other types go into outsideCore.
      if (registration != "zeb" && registration.compare(0, 7, "zeb.vm.") != 0) {
         outsideCore.insert(data->GetName());
      }
      // at throws on an empty list, so a marked type without fields fails the test instead of
      // reading past the end.
      DataPropertyImpl* first = data->GetPropertyList().at(0);
      EXPECT_EQ("dynamicProperty", first->GetName()) << data->GetName();
      EXPECT_EQ(0, first->GetIndex()) << data->GetName();
      // The own count leaves out the restated record, hence the minus one: nine own records give
      // an own count of eight.
      EXPECT_EQ(static_cast<int32_t>(PandlTest::OwnRecords(data).size()) - 1, data->GetOwnCount()) << data->GetName();
   }
   const std::set<std::string> expected = {
      "zeb.DistributedVirtualSwitch.ConfigSpec", "zeb.vm.device.VirtualEthernetCard",
      "zeb.host.OpaqueNetworkInfo",             "zeb.host.OpaqueSwitch",
      "zeb.host.VirtualNic.Spec",      "zeb.dvs.HostMember",
      "zeb.dvs.HostMember.ConfigSpec",          "zeb.dvs.NetworkResourcePool.ConfigSpec",
      "zeb.dvs.PortCriteria",                   "zeb.dvs.DistributedVirtualPortgroup.ConfigSpec",
   };
   EXPECT_EQ(expected, leading);
   // Ten marked types less the two in the core leave eight, the three host types and the five of
   // the distributed switch.
   EXPECT_EQ(8u, outsideCore.size());
   // A leading record leaves the own count but not the field list.
   Plexo::DataObjectType* opaque = DataType("zeb.host.OpaqueSwitch");
   EXPECT_EQ(9u, PandlTest::OwnRecords(opaque).size());
   EXPECT_EQ(8, opaque->GetOwnCount());
   // dynamicProperty takes position 0 in the full list, so the type's first field of its own
   // stands at 1.
   EXPECT_EQ("key", opaque->GetPropertyList().at(1)->GetName());
}

// The fields every datastore information carries, then the subclass's own.
std::string DatastoreInfoBody(const std::string& url, const std::string& own)
{
   // Apart from the url, the shared values are constants; the test reads freeSpace back as 4096
   // for each subclass. The subclass text goes last, after the fields of the base.
   return "<name>ds-1</name><url>" + url + "</url><freeSpace>4096</freeSpace><maxFileSize>1024</maxFileSize>"
          "<maxMemoryFileSize>2048</maxMemoryFileSize>" + own;
}

// Reads nearly the same body under six wire names. The name is what picks the class, so the test
// checks the resulting type, its base and the shared fields, and then the fields of some
// subclasses.
TEST_F(HostSchemaTest, DatastoreInfoReadsAsEachSubclass)
{
   // Holds the wire name to read under, the schema type that must come out, and the XML of the
   // subclass's own fields.
   struct Case {
      const char* wire;
      const char* type;
      const char* own;
   };
   const Case cases[] = {
      {"NasDatastoreInfo", "zeb.host.NasDatastoreInfo",
       "<nas><type>NFS</type><name>nas1</name><capacity>10</capacity><remoteHost>filer</remoteHost>"
       "<remotePath>/export</remotePath></nas>"},
      {"UlmoDatastoreInfo", "zeb.host.UlmoDatastoreInfo",
       "<maxPhysicalRDMFileSize>100</maxPhysicalRDMFileSize><maxVirtualRDMFileSize>200</maxVirtualRDMFileSize>"},
      {"ObolDatastoreInfo", "zeb.host.ObolDatastoreInfo", ""},
      {"LodexDatastoreInfo", "zeb.host.LodexDatastoreInfo", ""},
      {"LocalDatastoreInfo", "zeb.host.LocalDatastoreInfo", "<path>/store/local</path>"},
      {"PMemDatastoreInfo", "zeb.host.PMemDatastoreInfo",
       "<pmem><type>PMEM</type><name>pm</name><capacity>8</capacity><uuid>pm-1</uuid><version>1.0</version></pmem>"},
   };
   // Keeps the values alive after the loop, because the casts below take plain pointers into them.
   std::map<std::string, Ref<Any>> read;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.wire);
      Ref<Any> value = ReadDocument(c.wire, DatastoreInfoBody("ds:///store/ds-1/", c.own));
      ASSERT_TRUE(value);
      EXPECT_EQ(c.type, value->GetType()->GetName());
      // Compares type pointers, so zeb.Datastore.Info must be the direct base and not just an
      // ancestor.
      EXPECT_EQ(DataType("zeb.Datastore.Info"), DataType(c.type)->GetBaseType());
      auto* info = dynamic_cast<Zeb::Datastore::Info*>(value.Get());
      ASSERT_NE(nullptr, info);
      EXPECT_EQ("ds:///store/ds-1/", info->GetUrl());
      EXPECT_EQ(4096, info->GetFreeSpace());
      read[c.wire] = value;
   }
   // The agent tells them apart by class.
   auto* nas = dynamic_cast<Zeb::Host::NasDatastoreInfo*>(read["NasDatastoreInfo"].Get());
   ASSERT_NE(nullptr, nas);
   EXPECT_EQ("filer", nas->GetNas()->GetRemoteHost());
   // The cast to a sibling class must fail; otherwise code that tries the classes in turn could
   // take the wrong branch.
   EXPECT_EQ(nullptr, dynamic_cast<Zeb::Host::UlmoDatastoreInfo*>(nas));
   auto* ulmo = dynamic_cast<Zeb::Host::UlmoDatastoreInfo*>(read["UlmoDatastoreInfo"].Get());
   ASSERT_NE(nullptr, ulmo);
   EXPECT_EQ(200, ulmo->GetMaxVirtualRDMFileSize());
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Host::ObolDatastoreInfo*>(read["ObolDatastoreInfo"].Get()));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Host::LodexDatastoreInfo*>(read["LodexDatastoreInfo"].Get()));
   EXPECT_NE(nullptr, dynamic_cast<Zeb::Host::LocalDatastoreInfo*>(read["LocalDatastoreInfo"].Get()));
   auto* pmem = dynamic_cast<Zeb::Host::PMemDatastoreInfo*>(read["PMemDatastoreInfo"].Get());
   ASSERT_NE(nullptr, pmem);
   EXPECT_EQ("pm-1", pmem->GetPmem()->GetUuid());
   EXPECT_EQ(nullptr, dynamic_cast<Zeb::Host::LodexDatastoreInfo*>(pmem));
}

// A field may be required and still be younger than a peer. The test checks field visibility
// around the slot where each field appears, then confirms it on the serialized text.
TEST_F(HostSchemaTest, LaterRequiredFieldsAreAbsentForAnOlderPeer)
{
   Plexo::DataObjectType* ulmo = DataType("zeb.host.UlmoDatastoreInfo");
   std::vector<std::string> own;
   for (DataPropertyImpl* field : PandlTest::OwnRecords(ulmo)) {
      own.push_back(field->GetName());
   }
   // Compares the records in their order. lun is in the list although the next test shows that no
   // peer sees it, so being recorded and being visible are separate things.
   EXPECT_EQ((std::vector<std::string>{"maxPhysicalRDMFileSize", "maxVirtualRDMFileSize", "ulmo", "lun"}), own);
   // olderSlot is the last slot, counting from the newest, in which the field is absent already;
   // slots with lower numbers are newer.
   struct Case {
      const char* type;
      const char* field;
      const char* version;
      int32_t olderSlot;
   };
   // The slots follow from the versions as 30 minus the version number: version8 gives 22,
   // version5 gives 25 and version2 gives 28.
   const Case cases[] = {
      {"zeb.host.UlmoDatastoreInfo", "maxPhysicalRDMFileSize", "zeb.version.version8", 22},
      {"zeb.host.UlmoDatastoreInfo", "maxVirtualRDMFileSize", "zeb.version.version8", 22},
      {"zeb.host.DatastoreBrowser.FileInfo.Details", "fileOwner", "zeb.version.version5", 25},
      {"zeb.host.DatastoreSystem.Capabilities", "ulmoExtentExpansionSupported", "zeb.version.version5", 25},
      {"zeb.host.PhysicalNic", "mac", "zeb.version.version2", 28},
      {"zeb.host.NetCapabilities", "ipV6Supported", "zeb.version.version5", 25},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.field);
      DataPropertyImpl* field = DataType(c.type)->FindProperty(c.field);
      ASSERT_NE(nullptr, field);
      // The fields are required, so their absence for an older peer comes from their version and
      // not from being optional.
      EXPECT_FALSE(field->IsOptional());
      EXPECT_EQ(c.version, field->GetVersion()->GetName());
      // Tests both sides of the boundary. For version8, slot 22 must not see the field and slot 21
      // must, so a shift by one release is noticed.
      EXPECT_FALSE(field->IsVisibleIn(SlotOf("zeb", c.olderSlot)));
      EXPECT_TRUE(field->IsVisibleIn(SlotOf("zeb", c.olderSlot - 1)));
      EXPECT_TRUE(field->IsVisibleIn(SlotOf("zeb", 1)));
   }

   // On the wire: a version1 peer sees neither size, the newest release both.
   Ref<Zeb::Host::UlmoDatastoreInfo> info(Zeb::Host::UlmoDatastoreInfo::Create());
   // The two sizes get different values, 111 and 222, so a mix-up of the fields would show in the
   // text.
   info->SetName("ds-1");
   info->SetUrl("ds:///store/ds-1/");
   info->SetMaxPhysicalRDMFileSize(111);
   info->SetMaxVirtualRDMFileSize(222);
   struct Peer {
      int32_t slot;
      bool present;
   };
   // Takes the oldest slot used here, both sides of the version8 boundary, and a recent slot: 28
   // and 22 must lack the sizes, 21 and 1 must have them.
   for (const Peer& peer : {Peer{28, false}, Peer{22, false}, Peer{21, true}, Peer{1, true}}) {
      const std::string text = Plexo::SerializeToXmlString(info.Get(), 1024, SlotOf("zeb", peer.slot));
      // Compares two truth values, so one line covers both the peers that must see the element and
      // those that must not.
      EXPECT_EQ(peer.present, text.find("<maxPhysicalRDMFileSize>111</maxPhysicalRDMFileSize>") != std::string::npos)
         << peer.slot << text;
      EXPECT_EQ(peer.present, text.find("<maxVirtualRDMFileSize>222</maxVirtualRDMFileSize>") != std::string::npos)
         << peer.slot << text;
      // The name must be there for each peer, which shows that a missing size is not merely the
      // result of empty output.
      EXPECT_NE(std::string::npos, text.find("<name>ds-1</name>")) << peer.slot << text;
   }
}

// Covers a type and a field that are registered under the disabled version: both can be looked up,
// but none of the peer slots tried here accepts them.
TEST_F(HostSchemaTest, DisabledStorageRecordsExistForNoPeer)
{
   Plexo::Version* disabled = PandlTest::FindVersion("zeb.version.disabled");
   Type* lunInfo = Plexo::TypeMap::GetType("zeb.host.UlmoDatastoreInfo.ScsiLunInfo");
   ASSERT_NE(nullptr, lunInfo);
   EXPECT_EQ(disabled, lunInfo->GetVersion());
   DataPropertyImpl* lun = DataType("zeb.host.UlmoDatastoreInfo")->FindProperty("lun");
   EXPECT_EQ(19, lun->GetFlags());
   EXPECT_EQ(disabled, lun->GetVersion());
   // Slots 0 to 28 run from the newest to the version1 peer. The type is checked through version
   // compatibility and the field through its own visibility.
   for (int32_t slot = 0; slot < 29; ++slot) {
      EXPECT_FALSE(SlotOf("zeb", slot)->IsCompatible(lunInfo->GetVersion())) << slot;
      EXPECT_FALSE(lun->IsVisibleIn(SlotOf("zeb", slot))) << slot;
   }
   // The counter-check: the disabled version accepts itself, so the refusals above depend on the
   // version asked and IsCompatible does not simply answer no.
   EXPECT_TRUE(disabled->IsCompatible(lunInfo->GetVersion()));
}

// Checks that types which add nothing still have the complete field list of their base, and that
// such a type is not replaced by its base on the wire.
TEST_F(HostSchemaTest, StorageTypesWithoutOwnFieldsCarryTheirBasesFields)
{
   const char* const names[] = {
      "DatastoreBrowser.Query",          "DatastoreBrowser.TemplateVmConfigQuery",
      "DatastoreBrowser.FolderQuery",    "DatastoreBrowser.VmSnapshotQuery",
      "DatastoreBrowser.IsoImageQuery",  "DatastoreBrowser.FloppyImageQuery",
      "DatastoreBrowser.VmNvramQuery",   "DatastoreBrowser.VmLogQuery",
      "DatastoreBrowser.TemplateVmConfigInfo", "DatastoreBrowser.FolderInfo",
      "DatastoreBrowser.VmSnapshotInfo", "DatastoreBrowser.IsoImageInfo",
      "DatastoreBrowser.FloppyImageInfo", "DatastoreBrowser.VmNvramInfo",
      "DatastoreBrowser.VmLogInfo",      "DiskBlockInfo.ScsiMapping",
      "DiskBlockInfo.UlmoMapping",       "DiskDimensions",
      "HbaCreateSpec",                   "NvmeTransportParameters",
      "ParallelScsiHba",                 "PcieHba",
      "TargetTransport",                 "TcpTargetTransport",
      "VfatVolume",                      "UlmoDatastoreOption.AllExtentInfo",
      "BlockAdapterTargetTransport",     "BlockHba",
      "ParallelScsiTargetTransport",     "PcieTargetTransport",
      "RdmaTargetTransport",             "SerialAttachedTargetTransport",
   };
   // Pins the length of the list, so an entry cannot be dropped or added without changing this
   // number as well.
   EXPECT_EQ(32u, sizeof(names) / sizeof(names[0]));
   for (const char* relative : names) {
      const std::string name = std::string("zeb.host.") + relative;
      SCOPED_TRACE(name);
      Plexo::DataObjectType* type = DataType(name);
      ASSERT_NE(nullptr, type);
      EXPECT_TRUE(PandlTest::OwnRecords(type).empty());
      EXPECT_EQ(0, type->GetOwnCount());
      auto* base = Plexo::NarrowToType<DataObjectType>(type->GetBaseType());
      // Compares the lists element by element, so the subclass must use the same field records as
      // its base and not copies of them.
      EXPECT_EQ(base->GetPropertyList(), type->GetPropertyList());
   }
   // A value of one travels as its own type.
   Ref<Any> folder;
   DataType("zeb.host.DatastoreBrowser.FolderInfo")->CreateInstance(folder);
   // path is not an own field of FolderInfo; it is found through the inherited list, and setting
   // it through that record must work on the subclass.
   DataType("zeb.host.DatastoreBrowser.FolderInfo")
      ->FindProperty("path")
      ->SetString(static_cast<DataObject*>(folder.Get()), "vm1");
   std::string text;
   // text receives the wire form, which the checks below print when they fail.
   Ref<Any> read = PandlTest::ThroughSoapUnder(folder.Get(), SlotOf("zeb", 1), text);
   ASSERT_TRUE(read) << text;
   EXPECT_EQ("zeb.host.DatastoreBrowser.FolderInfo", read->GetType()->GetName()) << text;
   EXPECT_TRUE(Plexo::AnyEquals(folder.Get(), read.Get(), 0, false)) << text;
}

// Gives every required object-valued field of a value one value, so that
// the value may travel.
void FillRequired(DataObject* object, int depth)
{
   // Goes through the full property list, inherited fields included, because a required field of a
   // base must be filled as well.
   for (DataPropertyImpl* field : object->GetDataObjectType()->GetPropertyList()) {
      // Fields that are already set are left alone, so a caller can set the value under test first
      // and fill in the rest afterwards.
      if (field->IsOptional() || field->IsSet(object)) {
         continue;
      }
      Type* type = field->GetType();
      Ref<Any> value;
      switch (type->GetKind()) {
      case Plexo::KIND_ARRAY:
         // An empty array is enough to count as a value, so no elements are made.
         static_cast<Plexo::ArrayType*>(type)->CreateInstance(value);
         break;
      case Plexo::KIND_ANY:
         // An any field accepts whatever value it gets; the depth is at hand and differs between
         // nesting levels.
         value = Plexo::BoxValue<int32_t>(depth);
         break;
      case Plexo::KIND_MANAGED_OBJECT:
         // The reference is built from a type and an id made of the depth, such as mo-0 on the
         // outermost object. No managed object is created.
         value = Ref<Any>(
            Plexo::MoRef::Create(Plexo::NarrowToType<ManagedObjectType>(type), "mo-" + std::to_string(depth)).Get());
         break;
      case Plexo::KIND_DATA_OBJECT:
      case Plexo::KIND_FAULT:
         Plexo::NarrowToType<DataObjectType>(type)->CreateInstance(value);
         // The nested object is filled before it is attached. Nothing limits the depth, so
         // required object fields must not lead back to their own type.
         FillRequired(static_cast<DataObject*>(value.Get()), depth + 1);
         break;
      default:
         // Leaves the switch and goes on with the next field of the loop, so strings, numbers and
         // other plain kinds do not reach SetObject below.
         continue;
      }
      field->SetObject(object, value.Get());
   }
}

// The fields are declared as pandl.MethodFault but are given a FileNotFound. After a trip through
// SOAP the value must still be a FileNotFound, with its file name.
TEST_F(HostSchemaTest, FaultValuedStorageFieldsKeepTheFaultsOwnType)
{
   struct Case {
      const char* type;
      const char* field;
   };
   const Case cases[] = {
      {"zeb.host.DiskConfigurationResult", "fault"},
      {"zeb.host.LowLevelProvisioningManager.FileDeleteResult", "fault"},
      {"zeb.host.UnresolvedUlmoResolutionResult", "fault"},
      {"zeb.host.UlmoRescanResult", "fault"},
      {"zeb.host.DatastoreSystem.DatastoreResult", "fault"},
      {"zeb.host.StorageSystem.UlmoVolumeResult", "fault"},
      {"zeb.host.StorageSystem.ScsiLunResult", "fault"},
      {"zeb.host.StorageSystem.DiskLocatorLedResult", "fault"},
      {"zeb.host.IscsiManager.IscsiStatus", "reason"},
      {"zeb.host.DatastoreSystem.VmFileAccessibilityResult", "error"},
   };
   // Counts the fault fields in the package independently of the table, so a new one fails here
   // until the number, and with it the table, is brought up to date.
   int faultFields = 0;
   for (Type* type : PandlTest::TypesOf("zeb.host")) {
      if (PandlTest::IsDataKind(type->GetKind())) {
         for (DataPropertyImpl* field : PandlTest::OwnRecords(Plexo::NarrowToType<DataObjectType>(type))) {
            faultFields += KindWordOf(field) == "fault" ? 1 : 0;
         }
      }
   }
   EXPECT_EQ(10, faultFields);
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.field);
      Plexo::DataObjectType* type = DataType(c.type);
      ASSERT_NE(nullptr, type);
      DataPropertyImpl* field = type->FindProperty(c.field);
      ASSERT_NE(nullptr, field);
      // Some rows may hold a list of faults and others a single one; the flag decides how the
      // value is put in here and taken out below.
      const bool array = field->IsArray();
      Type* element = array ? static_cast<Plexo::ArrayType*>(field->GetType())->GetElementType() : field->GetType();
      EXPECT_EQ("pandl.MethodFault", element->GetName());

      Ref<Zeb::Fault::FileNotFound> fault(Zeb::Fault::FileNotFound::Create());
      fault->SetFile("[ds1] vm1/vm1.cfg");
      Ref<Any> value;
      type->CreateInstance(value);
      // A list field needs an array object around the fault. The array type is taken from the
      // element type, so it matches the declaration.
      if (array) {
         Ref<Any> faults;
         element->GetArrayType()->CreateInstance(faults);
         static_cast<Plexo::DataArrayBase*>(faults.Get())->AppendElement(fault.Get());
         field->SetObject(static_cast<DataObject*>(value.Get()), faults.Get());
      } else {
         field->SetObject(static_cast<DataObject*>(value.Get()), fault.Get());
      }
      // Must come after the fault is set: FillRequired passes over fields that have a value, and
      // would otherwise put a plain fault into a required fault field.
      FillRequired(static_cast<DataObject*>(value.Get()), 0);
      std::string text;
      Ref<Any> read = PandlTest::ThroughSoapUnder(value.Get(), SlotOf("zeb", 0), text);
      ASSERT_TRUE(read) << text;
      EXPECT_TRUE(Plexo::AnyEquals(value.Get(), read.Get(), 0, false)) << text;
      Ref<Any> back;
      field->GetObject(static_cast<DataObject*>(read.Get()), back);
      // For a list, back is replaced by its single element, so that the checks below are the same
      // for both forms.
      if (array) {
         ASSERT_EQ(1, static_cast<Plexo::DataArrayBase*>(back.Get())->GetLength()) << text;
         back = static_cast<Plexo::DataArrayBase*>(back.Get())->GetElement(0);
      }
      auto* readFault = dynamic_cast<Zeb::Fault::FileNotFound*>(back.Get());
      ASSERT_NE(nullptr, readFault) << text;
      EXPECT_EQ("[ds1] vm1/vm1.cfg", readFault->GetFile());
      // The fault must also be usable through its base class FileFault, as code that handles a
      // whole family of faults would use it.
      EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::FileFault*>(back.Get()));
   }
}

// The eight managers the agent holds: methods numbered in record order, then
// the properties.
TEST_F(HostSchemaTest, ManagersNumberMethodsThenProperties)
{
   // An empty list of methods stands for a manager whose methods are too many to write out; its
   // number comes from methodCounts instead. The properties are listed in full.
   struct Case {
      const char* type;
      const char* base;
      std::vector<std::string> methods;
      std::vector<std::string> properties;
   };
   const Case cases[] = {
      {"zeb.host.FirewallSystem",
       "zeb.ExtensibleManagedObject",
       {"updateDefaultPolicy", "enableRuleset", "disableRuleset", "updateRuleset", "refresh"},
       {"firewallInfo"}},
      {"zeb.host.ServiceSystem",
       "zeb.ExtensibleManagedObject",
       {"updatePolicy", "start", "stop", "restart", "uninstall", "refresh"},
       {"serviceInfo"}},
      {"zeb.host.FirmwareSystem",
       "pandl.ManagedObject",
       {"resetToFactoryDefaults", "backupConfiguration", "queryConfigUploadURL", "restoreConfiguration",
        "syncConfiguration", "queryQuantumMinutes", "querySyncsPerQuantum"},
       {}},
      {"zeb.host.MemoryManagerSystem",
       "zeb.ExtensibleManagedObject",
       {"reconfigureServiceConsoleReservation", "reconfigureVirtualMachineReservation"},
       {"consoleReservationInfo", "virtualMachineReservationInfo"}},
      {"zeb.host.SystemDebugManager", "pandl.ManagedObject", {"queryProcessInfo"}, {}},
      {"zeb.host.FaultToleranceManager",
       "pandl.ManagedObject",
       {"registerSecondary", "unregisterSecondary", "makePrimary", "goLivePeerVM", "terminateFaultTolerantVM",
        "disableSecondary", "enableSecondary", "startSecondaryOnRemoteHost", "unregister",
        "setLocalVMComponentHealth", "getPeerVMComponentHealth"},
       {}},
      {"zeb.host.NetworkSystem",
       "zeb.ExtensibleManagedObject",
       {},
       {"capabilities", "networkInfo", "offloadCapabilities", "networkConfig", "dnsConfig", "ipRouteConfig",
        "consoleIpRouteConfig"}},
      {"zeb.host.DatastoreSystem", "pandl.ManagedObject", {}, {"datastore", "capabilities"}},
   };
   // Needs an entry for each row above with an empty method list, as at throws when the name is
   // missing.
   const std::map<std::string, size_t> methodCounts = {{"zeb.host.NetworkSystem", 25},
                                                       {"zeb.host.DatastoreSystem", 30}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      ManagedObjectType* type = ManagedType(c.type);
      ASSERT_NE(nullptr, type);
      EXPECT_EQ(c.base, type->GetBaseType()->GetName());
      std::vector<ManagedMethodImpl*> methods = PandlTest::OwnMethods(type);
      std::vector<std::string> names;
      for (ManagedMethodImpl* method : methods) {
         names.push_back(method->GetName());
      }
      if (c.methods.empty()) {
         EXPECT_EQ(methodCounts.at(c.type), methods.size());
      } else {
         EXPECT_EQ(c.methods, names);
      }
      // The dispatch table has one run of entries for the methods and, straight after it, one for
      // the property accessors. The loops check that each index leads to the matching entry.
      Plexo::ManagedMethod** table = type->GetDescriptor()->methodTable;
      for (size_t i = 0; i < methods.size(); ++i) {
         EXPECT_EQ(static_cast<int32_t>(i), methods[i]->GetDispatchIndex()) << names[i];
         EXPECT_EQ(methods[i], table[i]) << names[i];
      }
      std::vector<Plexo::ManagedPropertyImpl*> properties = PandlTest::OwnProperties(type);
      // Asserted, not just expected, because the loop indexes c.properties by the positions of the
      // other list.
      ASSERT_EQ(c.properties.size(), properties.size());
      for (size_t j = 0; j < properties.size(); ++j) {
         EXPECT_EQ(c.properties[j], properties[j]->GetName());
         // Accessors go on counting where the methods stop. FirewallSystem has methods 0 to 4, so
         // firewallInfo is 5; NetworkSystem has 25 methods, so capabilities is 25 and
         // consoleIpRouteConfig, the seventh property, is 31.
         EXPECT_EQ(static_cast<int32_t>(methods.size() + j), properties[j]->GetAccessorImpl()->GetDispatchIndex())
            << c.properties[j];
         EXPECT_EQ(properties[j]->GetAccessorImpl(), table[methods.size() + j]) << c.properties[j];
      }
   }
   // With 30 methods this one has dispatch index 29. A method appended after it would move both
   // properties up by one.
   EXPECT_EQ("checkVmFileAccessibility", PandlTest::OwnMethods(ManagedType("zeb.host.DatastoreSystem")).back()->GetName());
}

// Compares complete method records, from wire name to version, for calls picked from several
// managers.
TEST_F(HostSchemaTest, TheAgentsCallsAsTheirRecordsGiveThem)
{
   // Parameters are written as name:type:flags, and a null result means that the method returns
   // nothing. Lists of parameters and faults are in record order.
   struct Case {
      const char* type;
      const char* method;
      const char* wire;
      bool task;
      bool internal;
      std::vector<std::string> parameters;
      const char* result;
      int32_t resultFlags;
      std::vector<std::string> faults;
      const char* privilege;
      const char* version;
   };
   // Two managers have a method called refresh, but on the wire they are RefreshFirewall and
   // RefreshServices. The wire name must therefore be written out and cannot be derived from the
   // method name.
   const Case cases[] = {
      {"zeb.host.FirewallSystem", "enableRuleset", "EnableRuleset", false, false, {"id:string:0"}, nullptr, 0,
       {"zeb.fault.NotFound", "zeb.fault.HostConfigFault"}, "Host.Config.NetService", "zeb.version.version1"},
      {"zeb.host.FirewallSystem", "disableRuleset", "DisableRuleset", false, false, {"id:string:0"}, nullptr, 0,
       {"zeb.fault.NotFound", "zeb.fault.HostConfigFault"}, "Host.Config.NetService", "zeb.version.version1"},
      {"zeb.host.FirewallSystem", "refresh", "RefreshFirewall", false, false, {}, nullptr, 0, {},
       "Host.Config.NetService", "zeb.version.version1"},
      {"zeb.host.ServiceSystem", "refresh", "RefreshServices", false, false, {}, nullptr, 0, {},
       "Host.Config.NetService", "zeb.version.version1"},
      {"zeb.host.ServiceSystem", "updatePolicy", "UpdateServicePolicy", false, false,
       {"id:string:0", "policy:string:0"}, nullptr, 0, {"zeb.fault.NotFound", "zeb.fault.HostConfigFault"},
       "Host.Config.NetService", "zeb.version.version1"},
      {"zeb.host.ServiceSystem", "start", "StartService", false, false, {"id:string:0"}, nullptr, 0,
       {"zeb.fault.InvalidState", "zeb.fault.NotFound", "zeb.fault.HostConfigFault"}, "Host.Config.NetService",
       "zeb.version.version1"},
      {"zeb.host.FirmwareSystem", "resetToFactoryDefaults", "ResetFirmwareToFactoryDefaults", false, false, {},
       nullptr, 0, {"zeb.fault.InvalidState"}, "Host.Config.Firmware", "zeb.version.version2"},
      {"zeb.host.FirmwareSystem", "syncConfiguration", "SyncFirmwareConfiguration", false, true, {}, nullptr, 0,
       {"zeb.fault.TooManyWrites"}, "Host.Config.Firmware", "zeb.version.version2"},
      {"zeb.host.FirmwareSystem", "queryQuantumMinutes", "QueryFirmwareQuantumMinutes", false, true, {}, "int", 0,
       {}, "System.Read", "zeb.version.disabled"},
      {"zeb.host.FaultToleranceManager", "startSecondaryOnRemoteHost", "FTManagerStartSecondaryOnRemoteHost_Task",
       true, true,
       {"primary:zeb.VirtualMachine:0", "secondaryCfgPath:string:0", "host:string:0", "port:int:0",
        "sslThumbprint:string:2"},
       nullptr, 0,
       {"zeb.fault.InvalidPowerState", "zeb.fault.TaskInProgress", "zeb.fault.NotFound", "zeb.fault.HostConnectFault",
        "zeb.fault.VmFaultToleranceIssue", "zeb.fault.AlreadyExists", "zeb.fault.InvalidState",
        "zeb.fault.VmConfigFault", "zeb.fault.FileFault", "zeb.fault.MigrationFault", "zeb.fault.Timedout",
        "zeb.fault.InsufficientResourcesFault"},
       "Global.DWServer", "zeb.version.version5"},
      {"zeb.host.DatastoreSystem", "checkVmFileAccessibility", "CheckVmFileAccessibility", false, true,
       {"vmIds:string[]:1"}, "zeb.host.DatastoreSystem.VmFileAccessibilityResult[]", 1, {}, "System.Read",
       "zeb.version.version9"},
      {"zeb.host.DatastoreBrowser", "search", "SearchDatastore_Task", true, false,
       {"datastorePath:string:0", "searchSpec:zeb.host.DatastoreBrowser.SearchSpec:2"},
       "zeb.host.DatastoreBrowser.SearchResults", 0, {"zeb.fault.InvalidDatastore", "zeb.fault.FileFault"},
       "dynamic", "zeb.version.version1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.method);
      ManagedObjectType* type = ManagedType(c.type);
      ManagedMethodImpl* method = type->GetMethod(c.method);
      ASSERT_NE(nullptr, method);
      EXPECT_EQ(c.wire, method->GetWsdlName());
      // Looking up by wire name must lead to the same record as looking up by schema name, not to
      // an equal one.
      EXPECT_EQ(method, type->FindMethod(c.wire));
      EXPECT_EQ(c.task, method->IsTask());
      EXPECT_EQ(c.internal, method->IsInternal());
      std::vector<std::string> parameters;
      for (const Plexo::DataField* parameter : method->GetParameters()) {
         // Puts a parameter into the form used in the table, for example port:int:0, so that one
         // comparison covers number, order, names, types and flags.
         parameters.push_back(parameter->GetName() + ":" + parameter->GetType()->GetName() + ":" +
                              std::to_string(parameter->GetFlags()));
      }
      EXPECT_EQ(c.parameters, parameters);
      if (c.result == nullptr) {
         EXPECT_EQ(nullptr, method->GetResult());
      } else {
         ASSERT_NE(nullptr, method->GetResult());
         // For a task the record names what the work yields: search is a task, yet its result type
         // is SearchResults and not a task type.
         EXPECT_EQ(c.result, method->GetResult()->GetType()->GetName());
         EXPECT_EQ(c.resultFlags, method->GetResult()->GetFlags());
      }
      std::vector<DataObjectType*> faults;
      method->GetFaults(faults);
      std::vector<std::string> faultNames;
      for (DataObjectType* fault : faults) {
         faultNames.push_back(fault->GetName());
      }
      // The order counts here, since both sides are vectors; the same faults in another order
      // would fail.
      EXPECT_EQ(c.faults, faultNames);
      // The privilege is asked for with the managed type as argument. For search the expected
      // answer is the word dynamic and not the name of a privilege.
      EXPECT_EQ(c.privilege, method->GetPrivId(type));
      EXPECT_EQ(c.version, method->GetVersion()->GetName());
   }
   // The properties the agent reads.
   Plexo::ManagedPropertyImpl* firewallInfo = ManagedType("zeb.host.FirewallSystem")->FindProperty("firewallInfo");
   EXPECT_EQ(6, firewallInfo->GetFlags());
   EXPECT_EQ("zeb.host.FirewallInfo", firewallInfo->GetType()->GetName());
   Plexo::ManagedPropertyImpl* route = ManagedType("zeb.host.NetworkSystem")->FindProperty("ipRouteConfig");
   EXPECT_EQ(6, route->GetFlags());
   EXPECT_EQ("zeb.host.IpRouteConfig", route->GetType()->GetName());
   EXPECT_EQ("", route->GetPrivId());
   // The property's getter can be found as a method, named Get plus the capitalised property name,
   // and it leads back to the same property record.
   EXPECT_EQ(route, ManagedType("zeb.host.NetworkSystem")->GetMethod("GetIpRouteConfig")->GetProperty());
}

} // namespace
