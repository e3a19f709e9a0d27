/*
 * Compares the types and records registered at run time with fixed figures, so that a lost, added
 * or altered schema entry shows up as a changed number or name. Each test walks TypesOf for one or
 * more registrations, sorts types by kind, tallies their own fields, properties and methods, and
 * compares the tallies with literal tables. The last test walks the whole type map instead and
 * checks that the names in the records resolve. Several tables describe the same records, so a
 * schema change usually has to be entered in more than one. The tests only read the type map,
 * which the fixture's StartApi call prepares.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/PandlTestSupport.h"

namespace {

using Plexo::DataObjectType;
using Plexo::DataPropertyImpl;
using Plexo::ManagedObjectType;
using Plexo::Type;
using PandlTest::TypesOf;

class SchemaFiguresTest : public ::testing::Test {
protected:
   // Runs once for the suite. The type map it prepares is shared by the tests, so none of them
   // should change it.
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

// What one registration holds; -1 where the registration has its type table
// only and its records come later.
struct Figures {
   // The table rows below fill this struct by position, so the order of the members is part of the
   // tables: moving one shifts the meaning of every row. Some figures are parts of others: faults
   // are counted in data as well, and tasks and internals in methods. The zeb.fault row, with 692
   // data types and 683 faults, therefore holds 9 plain data types.
   int data = 0;
   int faults = 0;
   int enums = 0;
   int values = 0;
   int managed = 0;
   int fields = 0;
   int properties = 0;
   int methods = 0;
   int tasks = 0;
   int internals = 0;
   int parameters = 0;
};

// Tallies one registration in a single pass, taking each type by its kind. Fields, properties,
// methods and enumeration values are added up over the types that own them.
Figures Count(const std::string& registration)
{
   Figures figures;
   for (Type* type : TypesOf(registration)) {
      // The test covers faults as well as plain data objects, so a fault raises both figures and
      // its fields are counted with the others.
      if (PandlTest::IsDataKind(type->GetKind())) {
         auto* data = Plexo::NarrowToType<DataObjectType>(type);
         ++figures.data;
         figures.faults += type->GetKind() == Plexo::KIND_FAULT ? 1 : 0;
         figures.fields += static_cast<int>(PandlTest::OwnRecords(data).size());
      } else if (type->GetKind() == Plexo::KIND_ENUM) {
         ++figures.enums;
         figures.values += Plexo::NarrowToType<Plexo::EnumType>(type)->GetValueCount();
      } else if (type->GetKind() == Plexo::KIND_MANAGED_OBJECT) {
         auto* managed = Plexo::NarrowToType<ManagedObjectType>(type);
         ++figures.managed;
         figures.properties += static_cast<int>(PandlTest::OwnProperties(managed).size());
         for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(managed)) {
            ++figures.methods;
            figures.tasks += method->IsTask() ? 1 : 0;
            figures.internals += method->IsInternal() ? 1 : 0;
            figures.parameters += static_cast<int>(method->GetParameters().size());
         }
      } else {
         // A type of an unexpected kind fails the test but does not stop the count, so the other
         // figures are still reported.
         ADD_FAILURE() << type->GetName() << " of kind " << type->GetKind() << " in " << registration;
      }
   }
   return figures;
}

TEST_F(SchemaFiguresTest, EachRegistrationHoldsItsTypesAndRecords)
{
   // No count can be negative, so -1 is free to mark a figure that is not compared. The zeb.vm row
   // uses it for values, tasks and internals, while its other eight figures are still checked.
   const int records = -1;
   struct Case {
      const char* registration;
      Figures expected;
   };
   // The listings give 909 core parameters (16 methods have no signature
   // there), 89 core task methods (the others carry no task flag there) and
   // 653 fault fields.
   // Host: 2,323 fields (one type has no field list), 470 parameters (22
   // methods have no signature), 42 task methods (the others carry no task
   // flag). Cluster 342 fields (one type has no field list), dvs 580 (two
   // have none), profile 16 parameters (one method has no signature), ilmr
   // 96 fields (one type has no field list). Field counts include the
   // leading dynamicProperty records: five in dvs, three in host.
   const Case cases[] = {
      {"pandl", {5, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0}},
      {"pandl.fault", {14, 14, 0, 0, 0, 8, 0, 0, 0, 0, 0}},
      {"pandl.infra", {5, 0, 0, 0, 2, 13, 0, 3, 0, 1, 3}},
      {"pandl.query", {17, 2, 2, 7, 2, 40, 3, 12, 0, 0, 11}},
      {"pandl.reflect", {15, 0, 3, 7, 2, 53, 0, 4, 0, 4, 9}},
      {"zeb", {365, 0, 78, 314, 67, 1331, 192, 622, 89, 234, 909}},
      {"zeb.fault", {692, 683, 27, 143, 0, 653, 0, 0, 0, 0, 0}},
      {"zeb.vm", {178, 0, 57, records, 6, 982, 3, 29, records, records, 55}},
      {"zeb.vm.device", {216, 0, 24, records, 0, 379, 0, 0, 0, 0, 0}},
      {"zeb.vm.guest", {32, 0, 2, records, 6, 62, 5, 30, records, records, 114}},
      {"zeb.vm.replication", {4, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0}},
      {"zeb.host", {534, 0, 137, 537, 55, 2323, 50, 394, 42, 114, 470}},
      {"zeb.cluster", {105, 0, 25, 138, 2, 342, 2, 5, 4, 1, 5}},
      {"zeb.event", {454, 0, 11, 47, 2, 486, 4, 9, 0, 2, 11}},
      {"zeb.option", {10, 0, 1, 3, 1, 21, 2, 2, 0, 0, 2}},
      {"zeb.alarm", {19, 0, 6, 19, 2, 83, 4, 15, 0, 3, 21}},
      {"zeb.scheduler", {14, 0, 2, 12, 2, 41, 3, 7, 0, 0, 7}},
      {"zeb.view", {0, 0, 0, 0, 6, 0, 5, 10, 0, 0, 11}},
      {"zeb.dvs", {157, 0, 26, 101, 4, 580, 4, 54, 11, 37, 93}},
      {"zeb.vm.customization", {36, 0, 2, 6, 0, 58, 0, 0, 0, 0, 0}},
      {"zeb.vm.check", {1, 0, 1, 5, 2, 4, 0, 8, 8, 0, 31}},
      {"zeb.vApp", {19, 0, 5, 16, 0, 107, 0, 0, 0, 0, 0}},
      {"zeb.profile", {48, 0, 3, 15, 3, 130, 8, 14, 2, 1, 16}},
      {"zeb.profile.host", {75, 0, 10, 34, 3, 174, 6, 37, 12, 8, 74}},
      {"zeb.profile.host.profileEngine", {10, 0, 1, 3, 3, 21, 0, 27, 2, 27, 40}},
      {"zeb.profile.cluster", {5, 0, 1, 4, 2, 3, 0, 1, 0, 0, 1}},
      {"zeb.ext", {5, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0}},
      {"zeb.storageBrx", {25, 0, 6, 19, 0, 124, 0, 0, 0, 0, 0}},
      {"zeb.pomr", {8, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0}},
      {"zeb.lodex.cluster", {2, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0}},
      {"zeb.lodex.host", {19, 0, 5, 23, 0, 50, 0, 0, 0, 0, 0}},
      {"zeb.ilmr", {35, 0, 8, 75, 2, 96, 0, 0, 0, 0, 0}},
      {"zeb.ilmr.host", {0, 0, 0, 0, 2, 0, 0, 40, 24, 14, 110}},
      {"zeb.encryption", {27, 0, 3, 13, 4, 88, 2, 43, 2, 8, 63}},
      {"zeb.kirv", {15, 0, 5, 15, 2, 42, 2, 11, 8, 0, 9}},
      {"zeb.deployment", {1, 0, 0, 0, 1, 4, 2, 0, 0, 0, 0}},
      {"zeb.cdc", {3, 0, 3, 9, 1, 17, 0, 3, 0, 3, 5}},
      {"zeb.recovery", {1, 0, 1, 4, 1, 3, 0, 7, 2, 7, 14}},
      {"zeb.tenant", {0, 0, 0, 0, 1, 0, 0, 3, 0, 0, 2}},
      {"zeb.net", {21, 0, 5, 24, 0, 59, 0, 0, 0, 0, 0}},
      {"zeb.action", {7, 0, 1, 9, 0, 10, 0, 0, 0, 0, 0}},
      {"ryx", {25, 0, 4, 11, 1, 44, 0, 1, 1, 0, 1}},
   };
   // The rows end with the disk-copy package.
   ASSERT_EQ(PandlTest::CoreRegistrations().size() + PandlTest::ZebRegistrations().size() + 1,
             sizeof(cases) / sizeof(cases[0]));
   // The size check above makes sure that a new registration cannot go without a row. It compares
   // numbers only; a wrong name in a row has to show through its figures.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.registration);
      const Figures actual = Count(c.registration);
      const Figures& expected = c.expected;
      // Pairs a figure with words, so that a mismatch says which one differs and not just two
      // numbers. The list follows the member order of Figures.
      struct Figure {
         const char* what;
         int expected;
         int actual;
      };
      const Figure figures[] = {
         {"data types", expected.data, actual.data},
         {"fault types", expected.faults, actual.faults},
         {"enumerations", expected.enums, actual.enums},
         {"enumeration values", expected.values, actual.values},
         {"managed types", expected.managed, actual.managed},
         {"field records", expected.fields, actual.fields},
         {"managed properties", expected.properties, actual.properties},
         {"methods", expected.methods, actual.methods},
         {"task methods", expected.tasks, actual.tasks},
         {"internal methods", expected.internals, actual.internals},
         {"parameters", expected.parameters, actual.parameters},
      };
      for (const Figure& figure : figures) {
         // EXPECT lets the loop go on, so one run shows every figure that has changed.
         if (figure.expected != records) {
            EXPECT_EQ(figure.expected, figure.actual) << figure.what;
         }
      }
   }
}

// The records at the edges of the core, VM and VM device registrations:
// data types without fields of their own (a restated dynamicProperty is not
// one), what carries the disabled version, and the fields naming a privilege.
TEST_F(SchemaFiguresTest, FieldlessDisabledAndPrivilegedRecords)
{
   struct Case {
      const char* registration;
      int withoutOwnFields;
      int disabledFields;
      // Full names of types of any kind, not just data types. Two of the six core names are
      // enumerations, which agrees with the count of 2 under "disabled" in
      // CoreEnumerationVersionsAndMethodNames.
      std::set<std::string> disabledTypes;
      // Maps type name, dot and field name to the privilege, as in
      // "zeb.TaskFilterSpec.ByEntity.entity" to "System.View".
      std::map<std::string, std::string> privileged;
   };
   const Case cases[] = {
      {"zeb",
       18,
       19,
       {"zeb.PreCallbackResult", "zeb.ServiceDirectory.ServiceEndpoint", "zeb.NetworkBandwidthAllocationInfo",
        "zeb.ServiceDirectory", "zeb.PreCallbackResult.Result", "zeb.ServiceDirectory.ServiceProtocol"},
       {{"zeb.OvfManager.ResourceMap.datastore", "Datastore.AllocateSpace"},
        {"zeb.TaskFilterSpec.ByEntity.entity", "System.View"}}},
      {"zeb.vm",
       14,
       21,
       {"zeb.vm.PowerPolicy", "zeb.vm.PowerPolicy.Profile", "zeb.vm.PowerPolicy.PowerMode",
        "zeb.vm.PowerPolicy.CpuMode", "zeb.vm.GuestInfo.ToolsUpdateStatus"},
       {{"zeb.vm.GuestInfo.generationInfo", "VirtualMachine.Namespace.EventNotify"}}},
      {"zeb.vm.device", 103, 2, {}, {}},
   };
   Plexo::Version* disabled = PandlTest::FindVersion("zeb.version.disabled");
   // Has to stop the test: with a null pointer the comparisons below would pick out records
   // without a version instead of disabled ones.
   ASSERT_NE(nullptr, disabled);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.registration);
      int withoutOwnFields = 0;
      int disabledFields = 0;
      std::set<std::string> disabledTypes;
      std::map<std::string, std::string> privileged;
      for (Type* type : TypesOf(c.registration)) {
         // Stands before the filter on data kinds, since enumerations and managed types can carry
         // the disabled version too. Behind the filter they would be missing from the set.
         if (type->GetVersion() == disabled) {
            disabledTypes.insert(type->GetName());
         }
         if (!PandlTest::IsDataKind(type->GetKind())) {
            continue;
         }
         auto* data = Plexo::NarrowToType<DataObjectType>(type);
         // Uses the type's own count and not the size of OwnRecords, because that list can hold a
         // restated dynamicProperty, which must not make a type count as having fields.
         withoutOwnFields += data->GetOwnCount() == 0 ? 1 : 0;
         for (DataPropertyImpl* field : PandlTest::OwnRecords(data)) {
            disabledFields += field->GetVersion() == disabled ? 1 : 0;
            // An empty id means that the field names no privilege.
            if (!field->GetPrivId().empty()) {
               privileged[type->GetName() + "." + field->GetName()] = field->GetPrivId();
            }
         }
      }
      EXPECT_EQ(c.withoutOwnFields, withoutOwnFields);
      EXPECT_EQ(c.disabledFields, disabledFields);
      EXPECT_EQ(c.disabledTypes, disabledTypes);
      EXPECT_EQ(c.privileged, privileged);
   }
}

// Where a field's declared value lives: the linked type for a link field,
// the element type for an array.
Type* DeclaredType(const Plexo::DataField* field)
{
   // The link test comes first because a link field's own type is only string or string[], which
   // would hide the data type it refers to.
   Type* type = field->IsLink() ? field->GetLinkType() : field->GetType();
   if (type->GetKind() == Plexo::KIND_ARRAY) {
      // The kind has just been checked, so the static_cast is valid. One array level is removed:
      // string[] gives string.
      type = static_cast<Plexo::ArrayType*>(type)->GetElementType();
   }
   return type;
}

// Gives one word to a whole family of types. Null means that the kind has no such word, and the
// caller then uses the type's own name.
const char* KindWord(const Type* type)
{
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
      return nullptr;
   }
}

// Counts each core field twice, by the kind of its declared type and by its whole flag word. Both
// maps cover the same records, so the numbers in each add up to 1331, the field figure in the zeb
// row of the first table. A new field changes all three.
TEST_F(SchemaFiguresTest, CoreFieldsByKindAndFlagWord)
{
   std::map<std::string, int> byKind;
   std::map<int, int> byFlags;
   for (Type* type : TypesOf("zeb")) {
      if (!PandlTest::IsDataKind(type->GetKind())) {
         continue;
      }
      for (DataPropertyImpl* field : PandlTest::OwnRecords(Plexo::NarrowToType<DataObjectType>(type))) {
         Type* declared = DeclaredType(field);
         const char* word = KindWord(declared);
         // Arrays and links are already reduced to their target here, so a string[] field counts
         // under "string" and a link to a data object under "data object". Kinds without a word
         // keep their name, such as "pandl.DateTime".
         ++byKind[word != nullptr ? word : declared->GetName()];
         ++byFlags[field->GetFlags()];
      }
   }
   const std::map<std::string, int> kinds = {
      {"string", 442},         {"data object", 243},     {"reference", 189},      {"boolean", 129},
      {"int", 124},            {"long", 99},             {"fault", 34},           {"pandl.DateTime", 25},
      {"double", 18},          {"enumeration", 16},      {"pandl.MethodName", 5}, {"pandl.TypeName", 4},
      {"short", 2},            {"anyType", 1},
   };
   EXPECT_EQ(kinds, byKind);
   const std::map<int, int> flags = {{0, 599}, {2, 510}, {3, 179}, {1, 32},
                                     {512, 6}, {514, 1}, {1024, 2}, {1026, 2}};
   EXPECT_EQ(flags, byFlags);
   // The one field of any type.
   EXPECT_EQ(Plexo::KIND_ANY, PandlTest::DataType("zeb.TaskInfo")->FindProperty("result")->GetType()->GetKind());
}

// The type's version does not include the field's: the field came later.
// The restated dynamicProperty names the base package's version and counts
// among them.
bool IsLaterThanItsType(const Plexo::Version* typeVersion, const Plexo::Version* fieldVersion)
{
   // The same version object means that the field came with its type, and nothing more needs to be
   // asked.
   if (fieldVersion == typeVersion) {
      return false;
   }
   // A field version from another namespace counts as later without asking IsCompatible, which is
   // how the restated dynamicProperty gets in. Within one namespace the field is later when the
   // type's version does not include the field's version.
   return fieldVersion->GetNamespaceIndex() != typeVersion->GetNamespaceIndex() ||
          !typeVersion->IsCompatible(fieldVersion);
}

TEST_F(SchemaFiguresTest, CoreFieldsLaterThanTheirTypes)
{
   std::map<std::string, int> laterByType;
   int later = 0;
   for (Type* type : TypesOf("zeb")) {
      if (!PandlTest::IsDataKind(type->GetKind())) {
         continue;
      }
      for (DataPropertyImpl* field : PandlTest::OwnRecords(Plexo::NarrowToType<DataObjectType>(type))) {
         if (IsLaterThanItsType(type->GetVersion(), field->GetVersion())) {
            // Types without a later field get no entry, so the size of the map is the number of
            // types that have grown.
            ++laterByType[type->GetName()];
            ++later;
         }
      }
   }
   EXPECT_EQ(266, later);
   // Checked before the loop below, since operator[] there adds an entry for a name that is
   // missing and would change the size.
   EXPECT_EQ(71u, laterByType.size());
   // These eight types hold 125 of the 266 later fields, which leaves 141 for the other 63 types.
   const std::map<std::string, int> largest = {
      {"zeb.ServiceInstanceContent", 32},
      {"zeb.InternalServiceInstanceContent", 32},
      {"zeb.Capability", 13},
      {"zeb.ClusterComputeResource.Summary", 12},
      {"zeb.Datastore.Capability", 11},
      {"zeb.DistributedVirtualSwitch.ConfigInfo", 9},
      {"zeb.Extension", 8},
      {"zeb.Datastore.Info", 8},
   };
   for (const auto& entry : largest) {
      EXPECT_EQ(entry.second, laterByType[entry.first]) << entry.first;
   }
   // Shows that the list above is complete: a type not named there must have fewer than 8 later
   // fields, 8 being the smallest number listed.
   for (const auto& entry : laterByType) {
      if (largest.count(entry.first) == 0) {
         EXPECT_LT(entry.second, 8) << entry.first;
      }
   }
}

// The dotted name after the prefix with its dots removed.
std::string JoinedName(const std::string& name, const std::string& prefix)
{
   // The prefix is cut off by length and not compared, so the caller must pass names that begin
   // with it. A name shorter than the prefix makes substr throw.
   // "zeb.CustomFieldsManager.FieldDef" with "zeb." gives "CustomFieldsManagerFieldDef".
   std::string joined;
   for (char c : name.substr(prefix.size())) {
      if (c != '.') {
         joined += c;
      }
   }
   return joined;
}

TEST_F(SchemaFiguresTest, WireNamesOffTheirPackagesRules)
{
   // Counts by kind the core types whose wire name differs from the joined name. Managed types
   // follow another rule, checked in the loop, and so never appear here.
   std::map<int32_t, int> coreOffRule;
   for (Type* type : TypesOf("zeb")) {
      const std::string& name = type->GetName();
      if (type->GetKind() == Plexo::KIND_MANAGED_OBJECT) {
         // Managed types travel under their last component.
         EXPECT_EQ(name.substr(name.rfind('.') + 1), type->GetWsdlName()) << name;
      } else if (type->GetWsdlName() != JoinedName(name, "zeb.")) {
         ++coreOffRule[type->GetKind()];
      }
   }
   EXPECT_EQ((std::map<int32_t, int>{{Plexo::KIND_DATA_OBJECT, 114}, {Plexo::KIND_ENUM, 23}}), coreOffRule);
   // Three samples of the exceptions counted above. The rule would give "ServiceInstanceContent"
   // for the first, but the wire name is "ServiceContent".
   EXPECT_EQ("ServiceContent", Plexo::TypeMap::GetType("zeb.ServiceInstanceContent")->GetWsdlName());
   EXPECT_EQ("PerfInterval", Plexo::TypeMap::GetType("zeb.HistoricalInterval")->GetWsdlName());
   EXPECT_EQ("CustomFieldDef", Plexo::TypeMap::GetType("zeb.CustomFieldsManager.FieldDef")->GetWsdlName());

   // The fault package has so few exceptions that they are kept by name. For
   // AnswerFileUpdateFailed.UpdateFailure the rule would give
   // "AnswerFileUpdateFailedUpdateFailure".
   std::map<std::string, std::string> faultOffRule;
   for (Type* type : TypesOf("zeb.fault")) {
      if (type->GetWsdlName() != JoinedName(type->GetName(), "zeb.fault.")) {
         faultOffRule[type->GetName()] = type->GetWsdlName();
      }
   }
   const std::map<std::string, std::string> expected = {
      {"zeb.fault.AnswerFileUpdateFailed.UpdateFailure", "AnswerFileUpdateFailure"},
      {"zeb.fault.AffinityConfigured.Affinity", "AffinityType"},
   };
   EXPECT_EQ(expected, faultOffRule);
}

TEST_F(SchemaFiguresTest, CoreEnumerationVersionsAndMethodNames)
{
   std::map<std::string, int> enumVersions;
   std::vector<std::string> capitalised;
   std::map<std::string, int> managedBases;
   for (Type* type : TypesOf("zeb")) {
      if (type->GetKind() == Plexo::KIND_ENUM) {
         // Drops the length of "zeb.version." from the front, so "zeb.version.version5" is counted
         // as "version5". The counts add up to 78, the enumeration figure in the zeb row.
         ++enumVersions[type->GetVersion()->GetName().substr(std::string("zeb.version.").size())];
      }
      if (type->GetKind() != Plexo::KIND_MANAGED_OBJECT) {
         continue;
      }
      auto* managed = Plexo::NarrowToType<ManagedObjectType>(type);
      // Counts direct bases only, so a type under zeb.Folder is not also counted under
      // zeb.ManagedEntity.
      ++managedBases[managed->GetBaseType()->GetName()];
      for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(managed)) {
         // The cast is needed because isupper is undefined for negative values, which a plain char
         // can hold.
         if (std::isupper(static_cast<unsigned char>(method->GetName()[0]))) {
            capitalised.push_back(method->GetFullName());
         }
      }
   }
   const std::map<std::string, int> versions = {
      {"version1", 17},     {"version2", 6},     {"version5", 10},
      {"version6", 5},      {"version7", 6},     {"version8", 3},
      {"version9", 1},      {"version10", 6},    {"version11", 4},
      {"version12", 4},     {"version13", 2},    {"v6_8_7", 1},
      {"v7_0", 3},          {"v7_0_0_2", 1},     {"v7_0_1_1", 1},
      {"v7_0_2_0", 1},      {"v8_0_0_0", 1},     {"disabled", 2},
      {"VMcrypt_IntegrityProtection", 1},        {"fourKnStorageSupport", 1},
      {"HovraExternalStorageSupport", 1},        {"ClusteredZur_V1", 1},
   };
   EXPECT_EQ(versions, enumVersions);

   // The total is fixed, but only five of the 26 names are looked for, so a swap among the others
   // would not be noticed here.
   EXPECT_EQ(26u, capitalised.size());
   for (const char* name : {"zeb.Task.UpdateProgress", "zeb.Task.UpdateDescription",
                            "zeb.HostSystem.InterruptProvisioningOperation",
                            "zeb.ClusterComputeResource.AbandonHciWorkflow", "zeb.DiagnosticManager.FetchAuditRecords"}) {
      EXPECT_NE(capitalised.end(), std::find(capitalised.begin(), capitalised.end(), name)) << name;
   }
   // A method's wire name can differ from its own name in more than the first letter.
   EXPECT_EQ("SetTaskDescription", PandlTest::ManagedType("zeb.Task")->GetMethod("UpdateDescription")->GetWsdlName());

   // The numbers add up to 67, the managed type figure in the zeb row, so a new managed type has
   // to be entered in both places.
   const std::map<std::string, int> bases = {
      {"pandl.ManagedObject", 51}, {"zeb.ExtensibleManagedObject", 2}, {"zeb.ManagedEntity", 9},
      {"zeb.HistoryCollector", 1}, {"zeb.Network", 1},                  {"zeb.ResourcePool", 1},
      {"zeb.Folder", 1},           {"zeb.ComputeResource", 1},
   };
   EXPECT_EQ(bases, managedBases);
}

// A task method travels under a wire name ending in "_Task", and no other does.
TEST_F(SchemaFiguresTest, TaskMethodsAndOnlyTheyEndInTask)
{
   for (const std::string& registration : PandlTest::AllRegistrations()) {
      for (Type* type : TypesOf(registration)) {
         if (type->GetKind() != Plexo::KIND_MANAGED_OBJECT) {
            continue;
         }
         for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(Plexo::NarrowToType<ManagedObjectType>(type))) {
            const std::string& wire = method->GetWsdlName();
            // The length test comes first because size() - 5 is unsigned and would wrap for a
            // shorter name, making compare throw. It also asks for at least one character before
            // the suffix. For an eight-letter name such as "Xyz_Task" the comparison starts at
            // index 3.
            const bool suffixed = wire.size() > 5 && wire.compare(wire.size() - 5, 5, "_Task") == 0;
            // Comparing the two flags covers both directions: a task without the suffix fails, and
            // so does a suffix on a method that is not a task.
            EXPECT_EQ(method->IsTask(), suffixed) << method->GetFullName() << " " << wire;
         }
      }
   }
}

TEST_F(SchemaFiguresTest, FaultsGroupUnderTheirRoots)
{
   std::map<std::string, int> byBase;
   for (Type* type : TypesOf("zeb.fault")) {
      if (PandlTest::IsDataKind(type->GetKind())) {
         // Only the direct base is counted, so a fault two levels below ZebFault adds to its
         // parent's number and not to ZebFault's.
         ++byBase[type->GetBaseType()->GetName()];
      }
   }
   const std::map<std::string, int> roots = {
      {"pandl.RuntimeFault", 13},     {"pandl.fault.NotSupported", 1}, {"pandl.fault.InvalidArgument", 5},
      {"pandl.fault.SecurityError", 3}, {"pandl.DynamicData", 9},      {"zeb.fault.NoPermission", 1},
      {"pandl.MethodFault", 1},       {"zeb.fault.ZebFault", 133},     {"zeb.fault.VmConfigFault", 33},
      {"zeb.fault.VmFaultToleranceIssue", 19},
   };
   // Only the bases listed are compared. Their numbers add up to 218 of the 692 data types; the
   // rest derive from bases that this test leaves unchecked.
   for (const auto& root : roots) {
      EXPECT_EQ(root.second, byBase[root.first]) << root.first;
   }
   // Every plain data type of the package is one of the nine nested ones.
   for (Type* type : TypesOf("zeb.fault")) {
      // The first table leaves 692 - 683 = 9 plain data types, and exactly nine types derive
      // directly from pandl.DynamicData. Together with this check, that means no fault derives
      // from it directly.
      if (type->GetKind() == Plexo::KIND_DATA_OBJECT) {
         EXPECT_EQ("pandl.DynamicData", type->GetBaseType()->GetName()) << type->GetName();
      }
   }
}

// Which flag words the records of the host API and the disk-copy API use,
// and where the rare bits stand.
TEST_F(SchemaFiguresTest, FlagWordsOfTheHostAndCopyRecords)
{
   // These sets collect whole flag words as they occur, so they show which combinations exist but
   // not how often. A new combination fails the test even if each of its bits is already in use.
   std::set<int32_t> fieldWords;
   std::set<int32_t> parameterWords;
   std::set<int32_t> resultWords;
   std::set<int32_t> propertyWords;
   int secretFields = 0;
   int secretParameters = 0;
   int secretResults = 0;
   std::set<std::string> bit64;
   std::set<std::string> bit1024;
   // The registrations of CoreRegistrations are not added, so the figures below leave the pandl
   // packages out.
   std::vector<std::string> registrations = PandlTest::ZebRegistrations();
   registrations.push_back("ryx");
   for (const std::string& registration : registrations) {
      for (Type* type : TypesOf(registration)) {
         if (PandlTest::IsDataKind(type->GetKind())) {
            for (DataPropertyImpl* field : PandlTest::OwnRecords(Plexo::NarrowToType<DataObjectType>(type))) {
               fieldWords.insert(field->GetFlags());
               secretFields += field->IsSecret() ? 1 : 0;
               // Tests the single bit, since a word can hold others beside it. In the expected
               // field words only 67, which is 64 + 2 + 1, contains it.
               if ((field->GetFlags() & 64) != 0) {
                  bit64.insert(type->GetName() + "." + field->GetName());
               }
               if ((field->GetFlags() & 1024) != 0) {
                  bit1024.insert(type->GetName() + "." + field->GetName());
               }
            }
         } else if (type->GetKind() == Plexo::KIND_MANAGED_OBJECT) {
            auto* managed = Plexo::NarrowToType<ManagedObjectType>(type);
            for (Plexo::ManagedPropertyImpl* property : PandlTest::OwnProperties(managed)) {
               propertyWords.insert(property->GetFlags());
               // Properties go into the same set as fields. The property word 1031 is 1024 + 7, so
               // at least one name in the set comes from a managed property.
               if ((property->GetFlags() & 1024) != 0) {
                  bit1024.insert(type->GetName() + "." + property->GetName());
               }
            }
            for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(managed)) {
               for (const Plexo::DataField* parameter : method->GetParameters()) {
                  parameterWords.insert(parameter->GetFlags());
                  secretParameters += parameter->IsSecret() ? 1 : 0;
               }
               // A method can have no result record, and then it adds nothing to the result words.
               if (method->GetResult() != nullptr) {
                  resultWords.insert(method->GetResult()->GetFlags());
                  secretResults += method->GetResult()->IsSecret() ? 1 : 0;
               }
            }
         }
      }
   }
   EXPECT_EQ((std::set<int32_t>{0, 1, 2, 3, 19, 32, 34, 35, 67, 512, 514, 1024, 1026, 1027}), fieldWords);
   EXPECT_EQ((std::set<int32_t>{0, 1, 2, 3, 512, 514}), parameterWords);
   EXPECT_EQ((std::set<int32_t>{0, 1, 2, 3, 512}), resultWords);
   EXPECT_EQ((std::set<int32_t>{4, 5, 6, 7, 1031}), propertyWords);
   // The secret counts come from IsSecret() and not from a bit tested here, so they also hold the
   // accessor to the records.
   EXPECT_EQ(30, secretFields);
   EXPECT_EQ(12, secretParameters);
   EXPECT_EQ(4, secretResults);
   EXPECT_EQ((std::set<std::string>{"zeb.cdc.ChangeSet.inventoryChanges", "zeb.cdc.ChangeSet.alarmChanges",
                                    "zeb.cdc.InventoryChange.properties"}),
             bit64);
   const std::set<std::string> quick = {
      "zeb.vm.Summary.quickStats",         "zeb.host.Summary.quickStats",
      "zeb.ResourcePool.Summary.quickStats", "zeb.ResourcePool.RuntimeInfo.memory",
      "zeb.ResourcePool.RuntimeInfo.cpu",  "zeb.ResourcePool.Summary.configuredMemoryMB",
      "zeb.vm.RuntimeInfo.maxCpuUsage",    "zeb.vm.RuntimeInfo.maxMemoryUsage",
      "zeb.vm.ConfigInfo.datastoreUrl",    "zeb.ResourcePool.childConfiguration",
   };
   EXPECT_EQ(quick, bit1024);
   for (const std::string& name : bit64) {
      // Type names contain dots themselves, so the name is split at the last one:
      // "zeb.cdc.ChangeSet.alarmChanges" gives the type "zeb.cdc.ChangeSet" and the field
      // "alarmChanges".
      const std::string type = name.substr(0, name.rfind('.'));
      Plexo::DataPropertyImpl* field = PandlTest::DataType(type)->FindProperty(name.substr(name.rfind('.') + 1));
      EXPECT_TRUE(field->IsOptional()) << name;
      EXPECT_TRUE(field->IsArray()) << name;
   }
}

// Every name a record gives finds its type at run time.
TEST_F(SchemaFiguresTest, EveryNameOfEveryRecordResolves)
{
   // Checks one field, property, parameter or result, with where naming it in the messages. A
   // failed ASSERT leaves only this lambda, so the caller goes on to the next record; it also
   // keeps the code below it from using a null type.
   auto checkField = [](const std::string& where, const Plexo::DataField* field) {
      ASSERT_NE(nullptr, field->GetVersion()) << where;
      Type* type = field->GetType();
      ASSERT_NE(nullptr, type) << where;
      if (field->IsArray()) {
         EXPECT_EQ(Plexo::KIND_ARRAY, type->GetKind()) << where;
         const std::string& name = type->GetName();
         EXPECT_EQ("[]", name.substr(name.size() - 2)) << where;
         // Looking the array up by its own name must give the same object, so an array type exists
         // once in the map. Without the brackets the name must lead to the element type:
         // "string[]" to "string".
         EXPECT_EQ(type, Plexo::TypeMap::GetType(name)) << where;
         EXPECT_EQ(Plexo::TypeMap::GetType(name.substr(0, name.size() - 2)),
                   static_cast<Plexo::ArrayType*>(type)->GetElementType())
            << where;
      }
      if (field->IsLink()) {
         // A link travels as a key, so its own type is string or string[]. The type it points to
         // is found through DeclaredType and must be a data type or a fault.
         EXPECT_EQ(field->IsArray() ? "string[]" : "string", type->GetName()) << where;
         EXPECT_TRUE(PandlTest::IsDataKind(DeclaredType(field)->GetKind())) << where;
      }
   };
   // Every type of the map: this registrations, the built-ins and
   // the types of other API keys registered beside them.
   size_t registered = 0;
   size_t coreAndZeb = 0;
   size_t ryx = 0;
   size_t builtins = 0;
   size_t otherKeys = 0;
   size_t total = 0;
   std::vector<Type*> all;
   // Gathers the types first, so that the name lookups made by the checks do not run inside the
   // walk over the map.
   Plexo::TypeMap::GetInstance()->ForEachType([&](Type* type) { all.push_back(type); });
   for (Type* type : all) {
      ++total;
      if (PandlTest::IsBuiltin(type)) {
         ++builtins;
         continue;
      }
      const std::string& name = type->GetName();
      const std::string registration = PandlTest::RegistrationOf(type);
      if (!registration.empty()) {
         ++registered;
         ryx += registration == "ryx" ? 1 : 0;
         // Takes the part before the first dot, so "zeb.vm" counts under "zeb". A name without a
         // dot, such as "ryx", stays whole because find then returns npos.
         const std::string key = registration.substr(0, registration.find('.'));
         coreAndZeb += key == "pandl" || key == "zeb" ? 1 : 0;
      } else {
         const std::string key = name.substr(0, name.find('.'));
         // Types of other API keys may stand outside the registrations walked here, but a zeb or
         // pandl type without one is an error.
         EXPECT_TRUE(key != "zeb" && key != "pandl") << name << " belongs to no registration";
         ++otherKeys;
      }
      ASSERT_NE(nullptr, type->GetVersion()) << name;
      if (PandlTest::IsDataKind(type->GetKind())) {
         auto* data = Plexo::NarrowToType<DataObjectType>(type);
         // Asserted before the base and the property list are read, since the checks that follow
         // are about the resolved type.
         ASSERT_TRUE(data->IsResolved()) << name;
         ASSERT_NE(nullptr, data->GetBaseType()) << name;
         EXPECT_TRUE(PandlTest::IsDataKind(data->GetBaseType()->GetKind())) << name;
         for (DataPropertyImpl* field : data->GetPropertyList()) {
            checkField(name + "." + field->GetName(), field);
         }
      } else if (type->GetKind() == Plexo::KIND_MANAGED_OBJECT) {
         auto* managed = Plexo::NarrowToType<ManagedObjectType>(type);
         ASSERT_TRUE(managed->IsResolved()) << name;
         ASSERT_NE(nullptr, managed->GetBaseType()) << name;
         for (Plexo::ManagedPropertyImpl* property : managed->GetPropertyList()) {
            checkField(name + "." + property->GetName(), property);
         }
         std::vector<Plexo::ManagedMethodImpl*> methods = PandlTest::OwnMethods(managed);
         // The raw records are needed beside the method objects, because the privilege lists below
         // are read from them. The two are walked in step, which relies on both having the same
         // order.
         const Plexo::MethodRecord* record = managed->GetDescriptor()->methods;
         for (size_t i = 0; i < methods.size(); ++i, ++record) {
            Plexo::ManagedMethodImpl* method = methods[i];
            const std::string where = method->GetFullName();
            ASSERT_NE(nullptr, method->GetVersion()) << where;
            // Guards that pairing: if the orders differ, the test stops here instead of comparing
            // one method with the record of another.
            ASSERT_EQ(std::string(record->name), method->GetName()) << where;
            for (const Plexo::DataField* parameter : method->GetParameters()) {
               checkField(where + "(" + parameter->GetName() + ")", parameter);
            }
            if (method->GetResult() != nullptr) {
               checkField(where + " result", method->GetResult());
            }
            std::vector<DataObjectType*> faults;
            method->GetFaults(faults);
            for (DataObjectType* fault : faults) {
               ASSERT_NE(nullptr, fault) << where;
               EXPECT_EQ(Plexo::KIND_FAULT, fault->GetKind()) << where << " raises " << fault->GetName();
            }
            // The pointer is null for a method without such a list; otherwise the list ends at the
            // entry whose typeName is null.
            for (const Plexo::TypePrivilege* entry = record->privilegesByType; entry != nullptr && entry->typeName;
                 ++entry) {
               Type* target = Plexo::TypeMap::GetType(entry->typeName);
               EXPECT_EQ(Plexo::KIND_MANAGED_OBJECT, target->GetKind()) << where << " for " << entry->typeName;
               // The privilege looked up through the method for that type must be the one its
               // record states.
               EXPECT_EQ(entry->privId, method->GetPrivId(target)) << where << " for " << entry->typeName;
            }
         }
      } else {
         EXPECT_EQ(Plexo::KIND_ENUM, type->GetKind()) << name;
      }
   }
   // The sum of the data, enumeration and managed figures over the pandl and zeb rows of the first
   // table, so a type added there changes this number too. The ryx row gives 25 + 4 + 1 = 30 in
   // the same way.
   EXPECT_EQ(3846u, coreAndZeb);
   EXPECT_EQ(30u, ryx);
   EXPECT_EQ(20u, builtins);
   // Each type counted in total adds to exactly one of the three numbers on the left; the ryx
   // types are among the registered ones.
   EXPECT_EQ(registered + builtins + otherKeys, total);
}

} // namespace
