/*
 * Checks the ivex schema package twice over: as records in the type system (namespaces, versions,
 * types, fields, enumerations, methods, faults) and as generated classes that are created,
 * compared, cloned and invoked. Most tests hold a table of cases and walk it in a loop, with the
 * case's name traced so that a failure tells which row broke. The fixture starts the API once for
 * its tests, which then share the process-wide namespace and type maps. The accessor death test
 * stays outside that fixture because it needs a process where nothing has been started. Two small
 * implementations of managed interfaces give the dispatch tests something to call, and they record
 * the arguments that arrive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/misc/SimpleTextVisitor.h"
#include "plexo/misc/ValueText.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/IvexTestSupport.h"
#include "tests/support/PanicToStandardError.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;
using Plexo::Type;
using Plexo::Version;
using PandlTest::FindVersion;

class IvexSchemaTest : public ::testing::Test {
protected:
   // Runs once before the fixture's first test, not before each one. The tests read the shared
   // maps and should not depend on state that another test left there.
   static void SetUpTestSuite() { PandlTest::StartApi(); }
};

// Builds the full version name, so Ivex("version1") gives "ivex.version.version1". The function
// shares its name with the namespace Ivex. Both can be used here because lookup of a name in front
// of :: skips functions, so Ivex::HostInfo still finds the namespace while Ivex("...") finds this
// function.
std::string Ivex(const std::string& shortName)
{
   return "ivex.version." + shortName;
}

// ---- registration -----------------------------------------------------

TEST_F(IvexSchemaTest, DependenciesLoadFirstAndBothRegistrationsShareTheKey)
{
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   const int32_t ivex = namespaces->GetNamespaceIndex("ivex");
   ASSERT_GE(ivex, 0);
   // A lower index means an earlier registration. The ivex types refer to types of these three
   // packages, so the packages have to come first.
   for (const char* dependency : {"ryx", "zeb", "yox"}) {
      EXPECT_LT(namespaces->GetNamespaceIndex(dependency), ivex) << dependency;
   }
   // The fault registration adds its types under the same key, with no namespace of its own.
   EXPECT_EQ(-1, namespaces->GetNamespaceIndex("ivex.fault"));
   EXPECT_EQ(41u, PandlTest::TypesOf("ivex").size());
   EXPECT_EQ(2u, PandlTest::TypesOf("ivex.fault").size());
   // The two lists hold 41 and 2 types, and the walk over the whole map has to find their sum, 43.
   // A type named "ivex." that belonged to neither registration would raise this count alone. The
   // five-character prefix also matches "ivex.fault.", so both groups are counted.
   size_t all = 0;
   Plexo::TypeMap::GetInstance()->ForEachType([&all](Type* type) {
      all += type->GetName().compare(0, 5, "ivex.") == 0 ? 1 : 0;
   });
   EXPECT_EQ(43u, all);
   // Its types name the releases of the packages it depends on.
   Version* release = FindVersion(Ivex("version1"));
   for (const char* older : {"yox.version.v8_0_0_1", "zeb.version.v8_0_0_1", "ryx.version.v7_0_3_2"}) {
      EXPECT_TRUE(release->IsCompatible(FindVersion(older))) << older;
   }
}

// Follows the version data from single versions to the namespace entry's ordinal table and then to
// the parent pairs read from the package's version file.
TEST_F(IvexSchemaTest, FourVersionsThreeUsableAndTheirPairs)
{
   struct Case {
      const char* name;
      const char* id;
      int32_t kind;
   };
   const Case cases[] = {
      {"disabled", "", Plexo::VERSION_DISABLED},
      {"unstable", "u6DF56676", Plexo::VERSION_DEV},
      {"version1", "1.0", Plexo::VERSION_LTS},
      {"version0", "0.0", Plexo::VERSION_LTS},
   };
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("ivex");
   ASSERT_NE(nullptr, entry);
   // Four versions are registered, but the ordinal table checked below has three entries: the
   // disabled version has a record and no ordinal.
   EXPECT_EQ(4u, IvexTest::PackageVersions("ivex").size());
   Type* task = Plexo::TypeMap::GetType("zeb.Task");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Version* version = FindVersion(Ivex(c.name));
      ASSERT_NE(nullptr, version);
      EXPECT_EQ(c.kind, version->GetKind());
      EXPECT_EQ(c.id, version->GetWireId());
      EXPECT_EQ("ivex", version->GetWireNamespace());
      EXPECT_EQ("", version->GetAltNamespace());
      EXPECT_EQ(task, version->GetTaskType());
   }
   // The table runs from the development version at 0 through version1 at 1 to version0 at 2. The
   // index fields below are positions in this table: current and default are both 1, so they name
   // version1, and oldest is 2, so it names version0. An index of -1 says there is no such entry.
   EXPECT_EQ(3, entry->ordinalCount);
   EXPECT_EQ(FindVersion(Ivex("unstable")), entry->officialByOrdinal[0]);
   EXPECT_EQ(FindVersion(Ivex("version1")), entry->officialByOrdinal[1]);
   EXPECT_EQ(FindVersion(Ivex("version0")), entry->officialByOrdinal[2]);
   EXPECT_EQ(1, entry->currentIndex);
   EXPECT_EQ(1, entry->defaultIndex);
   EXPECT_EQ(2, entry->oldestIndex);
   EXPECT_EQ(-1, entry->extraIndex);
   // Looks the release up the other way round, from wire namespace and id to the version object,
   // and expects the same object that the name gives.
   EXPECT_EQ(FindVersion(Ivex("version1")), Version::FindByNamespaceAndId("ivex", "1.0"));

   const auto pairs = IvexTest::ParentPairs("pandl/ivex/ivex.pversions");
   // The total is the sum of the four lists checked below: 1 parent for version0, 2 for version1,
   // 2 for disabled and 70 for unstable make 75. A new feature version in a dependency changes
   // both the 70 and the 75.
   EXPECT_EQ(75u, pairs.size());
   EXPECT_EQ(std::vector<std::string>{"yox.version.version13"}, IvexTest::ParentsOf(pairs, Ivex("version0")));
   EXPECT_EQ((std::vector<std::string>{Ivex("version0"), "yox.version.v8_0_0_1"}),
             IvexTest::ParentsOf(pairs, Ivex("version1")));
   EXPECT_EQ((std::vector<std::string>{Ivex("unstable"), "yox.version.disabled"}),
             IvexTest::ParentsOf(pairs, Ivex("disabled")));
   // The development version: the release, the newest releases of the three
   // packages, all 65 of their feature versions and the development version of
   // "yox" last; ryx's first, then zeb's, then yox's.
   const std::vector<std::string> dev = IvexTest::ParentsOf(pairs, Ivex("unstable"));
   // One ivex release, three package releases, 65 feature versions and the development version of
   // "yox" make 70. The assertion stops the test here on a mismatch, since front() and back() need
   // a list that is not empty.
   ASSERT_EQ(70u, dev.size());
   EXPECT_EQ(Ivex("version1"), dev.front());
   EXPECT_EQ("yox.version.unstable", dev.back());
   std::vector<std::string> keys;
   size_t features = 0;
   // Skips the first and last entries, which were checked just above, and so visits 68 versions.
   // The bound is written as i + 1 < size because size() - 1 would wrap around on an empty list.
   for (size_t i = 1; i + 1 < dev.size(); ++i) {
      Version* version = FindVersion(dev[i]);
      ASSERT_NE(nullptr, version) << dev[i];
      features += version->GetKind() == Plexo::VERSION_FEATURE ? 1 : 0;
      // The package key is the text before the first dot, so "zeb.version.v8_0_0_1" gives "zeb".
      const std::string key = dev[i].substr(0, dev[i].find('.'));
      // A key is added only when it differs from the one before it. Three unbroken runs leave
      // three keys, whereas mixed packages would list a key twice and fail the comparison below.
      if (keys.empty() || keys.back() != key) {
         keys.push_back(key);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"ryx", "zeb", "yox"}), keys);
   // The three terms add up to 65 feature versions. With the three releases looked for below they
   // account for all 68 entries the loop visited.
   EXPECT_EQ(2u + 57u + 6u, features);
   for (const char* release : {"ryx.version.v7_0_3_2", "zeb.version.v8_0_0_1", "yox.version.v8_0_0_1"}) {
      EXPECT_NE(dev.end(), std::find(dev.begin(), dev.end(), release)) << release;
   }
   // Ties the file to the registered data: for each pair, the first version must report itself
   // compatible with the second, its parent. Pairs whose first version is disabled are left out,
   // although the file lists parents for it.
   for (const auto& pair : pairs) {
      Version* version = FindVersion(pair.first);
      if (version->GetKind() != Plexo::VERSION_DISABLED) {
         EXPECT_TRUE(version->IsCompatible(FindVersion(pair.second))) << pair.first << " on " << pair.second;
      }
   }
}

// Every slot of both tables through its accessor, in table order.
TEST_F(IvexSchemaTest, AccessorsAnswerTheirSlotsTypes)
{
   // One row for each accessor. The row's position matters as well as its contents, because the
   // loop below works out the expected kind from it.
   struct Slot {
      Type* (*accessor)();
      const char* name;
      const char* wire;
   };
   // The wire name is the dotted name with the dots removed and each part starting with a capital:
   // "ivex.DebugData.tags" becomes "IvexDebugDataTags". Keep new rows inside the group of their
   // kind, and move the bounds in the loop along with them.
   const Slot slots[] = {
      {&Ivex::GetAgentVmInfoType, "ivex.AgentVmInfo", "IvexAgentVmInfo"},
      {&Ivex::GetClusterInfoType, "ivex.ClusterInfo", "IvexClusterInfo"},
      {&Ivex::GetConfigInfoExType, "ivex.ConfigInfoEx", "IvexConfigInfoEx"},
      {&Ivex::GetQavVmConfigInfoType, "ivex.QavVmConfigInfo", "IvexQavVmConfigInfo"},
      {&Ivex::GetDebugDataType, "ivex.DebugData", "IvexDebugData"},
      {&Ivex::GetDictionaryEntryType, "ivex.DictionaryEntry", "IvexDictionaryEntry"},
      {&Ivex::GetHostInfoType, "ivex.HostInfo", "IvexHostInfo"},
      {&Ivex::GetHostListType, "ivex.HostList", "IvexHostList"},
      {&Ivex::GetHostVmDictionaryType, "ivex.HostVmDictionary", "IvexHostVmDictionary"},
      {&Ivex::GetKeyValueType, "ivex.KeyValue", "IvexKeyValue"},
      {&Ivex::GetKvStoreType, "ivex.KvStore", "IvexKvStore"},
      {&Ivex::GetLockedDatastoreInfoType, "ivex.LockedDatastoreInfo", "IvexLockedDatastoreInfo"},
      {&Ivex::GetLogInfoType, "ivex.LogsvcManager.LogInfo", "IvexLogsvcManagerLogInfo"},
      {&Ivex::GetNotPlacedVmInfoType, "ivex.NotPlacedVmInfo", "IvexNotPlacedVmInfo"},
      {&Ivex::GetPlacementRequestType, "ivex.PlacementRequest", "IvexPlacementRequest"},
      {&Ivex::GetPlacementRequestEntryType, "ivex.PlacementRequestEntry", "IvexPlacementRequestEntry"},
      {&Ivex::GetPlacementUpdateType, "ivex.PlacementUpdate", "IvexPlacementUpdate"},
      {&Ivex::GetPreemptibleVmPairInfoType, "ivex.PreemptibleVmPairInfo", "IvexPreemptibleVmPairInfo"},
      {&Ivex::GetSimpleHostRecommendationType, "ivex.SimpleHostRecommendation", "IvexSimpleHostRecommendation"},
      {&Ivex::GetSlaveInfoType, "ivex.SlaveInfo", "IvexSlaveInfo"},
      {&Ivex::GetVirtualMachineMetadataType, "ivex.VirtualMachineMetadata", "IvexVirtualMachineMetadata"},
      {&Ivex::GetVirtualMachineMetadataUpdateType, "ivex.VirtualMachineMetadataUpdate",
       "IvexVirtualMachineMetadataUpdate"},
      {&Ivex::GetVmCompatMatrixType, "ivex.VmCompatMatrix", "IvexVmCompatMatrix"},
      {&Ivex::GetVmCompatibilityType, "ivex.VmCompatibility", "IvexVmCompatibility"},
      {&Ivex::GetVmOrchestrationInfoType, "ivex.VmOrchestrationInfo", "IvexVmOrchestrationInfo"},
      {&Ivex::GetVmProtectionListType, "ivex.VmProtectionList", "IvexVmProtectionList"},
      {&Ivex::GetClusterFileIODebugDataType, "ivex.ClusterFileIODebugData", "IvexClusterFileIODebugData"},
      {&Ivex::GetDatastoreDebugDataType, "ivex.DatastoreDebugData", "IvexDatastoreDebugData"},
      {&Ivex::GetClusterStateType, "ivex.ClusterInfo.ClusterState", "IvexClusterInfoClusterState"},
      {&Ivex::GetTagsType, "ivex.DebugData.tags", "IvexDebugDataTags"},
      {&Ivex::GetHostInfoStateType, "ivex.HostInfo.HostInfoState", "IvexHostInfoHostInfoState"},
      {&Ivex::GetNotPlacedVmStatusType, "ivex.NotPlacedVmInfo.VmStatus", "IvexNotPlacedVmInfoVmStatus"},
      {&Ivex::GetPlacementTypeType, "ivex.PlacementType", "IvexPlacementType"},
      {&Ivex::GetPlacementRequestStatusType, "ivex.PlacementUpdate.PlacementRequestStatus",
       "IvexPlacementUpdatePlacementRequestStatus"},
      {&Ivex::GetSlaveStateType, "ivex.SlaveInfo.SlaveState", "IvexSlaveInfoSlaveState"},
      {&Ivex::GetDebugManagerType, "ivex.DebugManager", "IvexDebugManager"},
      {&Ivex::GetOvoServiceType, "ivex.OvoService", "IvexOvoService"},
      {&Ivex::GetHaServiceType, "ivex.HaService", "IvexHaService"},
      {&Ivex::GetLogsvcManagerType, "ivex.LogsvcManager", "IvexLogsvcManager"},
      {&Ivex::GetProfileManagerType, "ivex.ProfileManager", "IvexProfileManager"},
      {&Ivex::GetServiceInstanceType, "ivex.ServiceInstance", "IvexServiceInstance"},
      {&Ivex::Fault::GetFailoverAbortType, "ivex.fault.FailoverAbort", "IvexFaultFailoverAbort"},
      {&Ivex::Fault::GetNotAuthenticatedType, "ivex.fault.NotAuthenticated", "IvexFaultNotAuthenticated"},
   };
   ASSERT_EQ(43u, sizeof(slots) / sizeof(slots[0]));
   Version* version1 = FindVersion(Ivex("version1"));
   // Collects the descriptors by address. Two accessors that answered the same descriptor would
   // leave fewer than 43 entries at the end.
   std::set<Type*> seen;
   for (size_t slot = 0; slot < sizeof(slots) / sizeof(slots[0]); ++slot) {
      const Slot& s = slots[slot];
      SCOPED_TRACE(s.name);
      Type* type = s.accessor();
      ASSERT_NE(nullptr, type);
      // A second call has to give the same pointer. Descriptors are compared by address throughout
      // these tests, so an accessor that built a new one would break them.
      EXPECT_EQ(type, s.accessor());
      EXPECT_EQ(Plexo::TypeMap::GetType(s.name), type);
      EXPECT_EQ(s.wire, type->GetWsdlName());
      EXPECT_EQ(version1, type->GetVersion());
      // Rows 0 to 27 are data objects, 28 to 34 enumerations, 35 to 40 managed objects, and 41 and
      // 42 faults. For example, the slave state enumeration is row 34, the last one below 35.
      const int32_t kind = slot < 28 ? Plexo::KIND_DATA_OBJECT
                           : slot < 35 ? Plexo::KIND_ENUM
                           : slot < 41 ? Plexo::KIND_MANAGED_OBJECT
                                       : Plexo::KIND_FAULT;
      EXPECT_EQ(kind, type->GetKind());
      seen.insert(type);
   }
   EXPECT_EQ(43u, seen.size());
   // The generated classes answer their accessor's descriptor.
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   EXPECT_EQ(Ivex::GetHostInfoType(), host->GetType());
   EXPECT_EQ(Ivex::GetHostInfoType(), Ivex::HostInfo::GetStaticType());
   EXPECT_EQ(Ivex::GetOvoServiceType(), Ivex::OvoService::GetStaticType());
   // The native enumeration has no object to ask for its type, so the StaticType template maps it
   // to its descriptor.
   EXPECT_EQ(Ivex::GetSlaveStateType(), Plexo::StaticType<Ivex::SlaveInfo::SlaveState>::Get());
   // The array type resolves by name.
   Type* array = Plexo::TypeMap::GetType("ivex.HostInfo[]");
   ASSERT_NE(nullptr, array);
   EXPECT_EQ(Plexo::KIND_ARRAY, array->GetKind());
   EXPECT_EQ(Ivex::GetHostInfoType(), static_cast<Plexo::ArrayType*>(array)->GetElementType());
   // The lookup by name, the element type's own link and a newly created array must all lead to
   // one array type object. If the name lookup made a second one, comparing array types by address
   // would fail.
   EXPECT_EQ(Ivex::GetHostInfoType()->GetArrayType(), array);
   Ref<Plexo::DataArray<Ivex::HostInfo>> hosts(Ivex::HostInfo::CreateArray());
   EXPECT_EQ(array, hosts->GetType());
}

// Before the type system starts every accessor is fatal, naming its source.
TEST(IvexAccessorDeathTest, AccessorsBeforeTheTypeSystemStartsAreFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The suite's name ends in DeathTest, which makes googletest run it ahead of the other suites.
   // In the threadsafe style the child starts the test binary anew and runs this test alone, so
   // the fixture's start does not happen there.
   struct Case {
      Type* (*accessor)();
      const char* message;
   };
   // The pattern leaves the line number open, so the type information can change without touching
   // this table. The rows cover a managed object, an enumeration, a data object and a fault; the
   // fault accessor names its own source path.
   const Case cases[] = {
      {&Ivex::GetOvoServiceType, "ASSERT pandl/ivex/typeinfo:[0-9]+"},
      {&Ivex::GetNotPlacedVmStatusType, "ASSERT pandl/ivex/typeinfo:[0-9]+"},
      {&Ivex::GetAgentVmInfoType, "ASSERT pandl/ivex/typeinfo:[0-9]+"},
      {&Ivex::Fault::GetFailoverAbortType, "ASSERT pandl/ivex/fault/typeinfo:[0-9]+"},
   };
   for (const Case& c : cases) {
      // EXPECT_DEATH matches the pattern against what the child writes to standard error. The
      // panic text therefore has to be sent there before the accessor is called, or the child
      // would die without the expected message.
      EXPECT_DEATH(
         {
            OvoTest::LogPanicsToStandardError();
            c.accessor();
         },
         c.message);
   }
}

TEST_F(IvexSchemaTest, FieldRecordsAndTheirFlagWords)
{
   struct Case {
      const char* type;
      const char* field;
      const char* fieldType;
      int32_t flags;
      int32_t index;  // among the type's own fields
   };
   // Array-typed rows have odd flag words here and the other rows even ones. masterId, which a
   // later test unsets, has 2, while faultDomainId, which is set from the start, has 0. ipAddress
   // and mac are both string arrays and differ in the same way, 1 against 3.
   const Case cases[] = {
      {"ivex.ClusterInfo", "masterId", "string", 2, 1},
      {"ivex.ClusterInfo", "faultDomainId", "string", 0, 5},
      {"ivex.HostInfo", "ipAddress", "string[]", 1, 3},
      {"ivex.HostInfo", "mac", "string[]", 3, 4},
      {"ivex.HostInfo", "hostInfoState", "string", 2, 10},
      {"ivex.HostList", "host", "ivex.HostInfo[]", 3, 2},
      {"ivex.ConfigInfoEx", "agentVmList", "ivex.AgentVmInfo[]", 3, 2},
      {"ivex.ConfigInfoEx", "numRequiredAgentVms", "int", 2, 3},
      {"ivex.NotPlacedVmInfo", "fault", "pandl.MethodFault", 0, 3},
      {"ivex.SimpleHostRecommendation", "recommendedHosts", "int[]", 1, 3},
      {"ivex.VmCompatibility", "compatMask", "pandl.Binary", 0, 1},
      {"ivex.DatastoreDebugData", "VmName", "string", 2, 1},
      {"ivex.PlacementUpdate", "recommendation", "ivex.SimpleHostRecommendation", 2, 2},
   };
   Version* version1 = FindVersion(Ivex("version1"));
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + "." + c.field);
      Plexo::DataObjectType* type = PandlTest::DataType(c.type);
      ASSERT_NE(nullptr, type);
      Plexo::DataPropertyImpl* field = type->FindProperty(c.field);
      ASSERT_NE(nullptr, field);
      // The field points back to the descriptor of the type that declares it. Together with the
      // index this is what the descriptor's functions need to reach the field in an object.
      EXPECT_EQ(type->GetDescriptor(), field->GetDescriptor());
      // The index does not count inherited fields: agentVmList has index 2 although ConfigInfoEx
      // lists the fields of its base before its own.
      EXPECT_EQ(c.index, field->GetIndex());
      EXPECT_EQ(c.fieldType, field->GetType()->GetName());
      EXPECT_EQ(c.flags, field->GetFlags());
      EXPECT_EQ(version1, field->GetVersion());
      EXPECT_EQ("", field->GetPrivId());
   }
   // The four types on host API bases list the base's fields first.
   for (const char* name : {"ivex.ConfigInfoEx", "ivex.QavVmConfigInfo", "ivex.PreemptibleVmPairInfo",
                            "ivex.VmOrchestrationInfo"}) {
      Plexo::DataObjectType* type = PandlTest::DataType(name);
      const Plexo::DataObjectType* base = type->GetBaseDataObjectType();
      ASSERT_NE(nullptr, base) << name;
      EXPECT_EQ(0, base->GetName().compare(0, 12, "zeb.cluster.")) << name;
      // The full list is the base's list followed by the type's own fields, so the two counts have
      // to add up. A base field declared a second time in the derived type would make the sum
      // wrong.
      EXPECT_EQ(base->GetPropertyList().size() + static_cast<size_t>(type->GetOwnCount()),
                type->GetPropertyList().size())
         << name;
      // Compares position by position, so a base field has the same place in the derived type's
      // list as in the base's own list. Code that walks both lists side by side relies on this.
      for (size_t i = 0; i < base->GetPropertyList().size(); ++i) {
         EXPECT_EQ(base->GetPropertyList()[i]->GetName(), type->GetPropertyList()[i]->GetName()) << name;
      }
   }
   // The secret parameters and the read-only managed properties.
   auto* service = PandlTest::ManagedType("ivex.OvoService");
   // Parameter 1 is the password of login; parameter 0 is the user name. The secret mark is what
   // keeps the value out of logged text, as the login test near the end shows.
   EXPECT_EQ(512, service->GetMethod("login")->GetParameters()[1]->GetFlags());
   EXPECT_TRUE(service->GetMethod("login")->GetParameters()[1]->IsSecret());
   EXPECT_TRUE(PandlTest::ManagedType("ivex.HaService")->GetMethod("login")->GetParameters()[1]->IsSecret());
   for (Plexo::ManagedPropertyImpl* property : PandlTest::OwnProperties(service)) {
      EXPECT_TRUE(property->IsReadOnly()) << property->GetName();
   }
   // The two values differ by 1, as with the data fields above: slave is an array and
   // vmPlacementRequest a single object.
   EXPECT_EQ(6, service->FindProperty("vmPlacementRequest")->GetFlags());
   EXPECT_EQ(7, service->FindProperty("slave")->GetFlags());
}

// ---- binding form -----------------------------------------------------

const Plexo::DataObjectDescriptor* DescriptorOf(const char* name)
{
   // Shortcut to the table of functions (isSet, getStorage, unset) that reach a field by its
   // index. The result of the type lookup is used without a check, so the name must be that of a
   // registered data object.
   return PandlTest::DataType(name)->GetDescriptor();
}

TEST_F(IvexSchemaTest, NewClusterInfoHoldsItsDefaults)
{
   Ref<Ivex::ClusterInfo> info(Ivex::ClusterInfo::Create());
   EXPECT_EQ("", info->GetClusterState());
   EXPECT_FALSE(info->IsSetMasterId());
   EXPECT_EQ(0, info->GetHostListVersion());
   EXPECT_EQ(0, info->GetConfigVersion());
   EXPECT_EQ(0, info->GetVmMetadataVersion());
   EXPECT_EQ("", info->GetFaultDomainId());
   const Plexo::DataObjectDescriptor* descriptor = DescriptorOf("ivex.ClusterInfo");
   // Only index 1, masterId, is unset in a new object. The other five are required, and they count
   // as set even while they hold their default values.
   for (int32_t index = 0; index < 6; ++index) {
      EXPECT_EQ(index != 1, descriptor->isSet(info.Get(), index)) << index;
   }
   // An unset optional field has no storage to point to, so callers have to handle null here. Once
   // the field is set, the pointer leads to the plain std::string, not to a boxed value.
   EXPECT_EQ(nullptr, descriptor->getStorage(info.Get(), 1));
   info->SetMasterId("host-12");
   EXPECT_TRUE(descriptor->isSet(info.Get(), 1));
   ASSERT_NE(nullptr, descriptor->getStorage(info.Get(), 1));
   EXPECT_EQ("host-12", *static_cast<const std::string*>(descriptor->getStorage(info.Get(), 1)));

   // Clearing the optional field unsets it; no other field can be cleared.
   descriptor->unset(info.Get(), 1);
   EXPECT_FALSE(info->IsSetMasterId());
   EXPECT_FALSE(descriptor->isSet(info.Get(), 1));
   EXPECT_EQ(nullptr, descriptor->getStorage(info.Get(), 1));
}

// Clearing a required field, or any function given an index past the fields,
// is not reached in the registration's type information.
TEST_F(IvexSchemaTest, ClearingARequiredFieldIsNotReached)
{
   // Pairs a label with the call that must end the process. The call takes the descriptor and the
   // object as arguments, because both can be had only after the child has started the API.
   struct Case {
      const char* what;
      std::function<void(const Plexo::DataObjectDescriptor*, Ivex::ClusterInfo*)> call;
   };
   // Index 0 is clusterState, a required field that cannot be cleared. ClusterInfo has the indices
   // 0 to 5, so 6 is the first one past the end. It is tried on the is-set and the address
   // function separately, because each selects by index on its own.
   const Case cases[] = {
      {"clear clusterState", [](const Plexo::DataObjectDescriptor* d, Ivex::ClusterInfo* info) { d->unset(info, 0); }},
      {"is-set past the fields",
       [](const Plexo::DataObjectDescriptor* d, Ivex::ClusterInfo* info) { d->isSet(info, 6); }},
      {"address past the fields",
       [](const Plexo::DataObjectDescriptor* d, Ivex::ClusterInfo* info) { d->getStorage(info, 6); }},
   };
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   for (const Case& c : cases) {
      // The statement runs in a newly started process, so it brings up what it needs itself and
      // sends panics to standard error before the failing call. The fixture's start runs in the
      // child too, so StartApi must stand being called twice.
      EXPECT_DEATH(
         {
            PandlTest::StartApi();
            OvoTest::LogPanicsToStandardError();
            Ref<Ivex::ClusterInfo> info(Ivex::ClusterInfo::Create());
            c.call(DescriptorOf("ivex.ClusterInfo"), info.Get());
         },
         "NOT_REACHED pandl/ivex/typeinfo:[0-9]+")
         << c.what;
   }
}

TEST_F(IvexSchemaTest, EqualsComparesUnsetOptionalsByThePartialFlag)
{
   Ref<Ivex::ClusterInfo> a(Ivex::ClusterInfo::Create());
   a->SetClusterState("Master");
   a->SetMasterId("host-1");
   Ref<Any> b(a->Clone());
   static_cast<Ivex::ClusterInfo*>(b.Get())->UnsetMasterId();
   // With the flag false, a value that is set on one side only makes the objects unequal. With
   // true, a field that is unset in the argument is passed over. This works in one direction: a
   // has masterId and b does not, so a matches b, but b does not match a.
   EXPECT_FALSE(a->Equals(b.Get(), false));
   EXPECT_TRUE(a->Equals(b.Get(), true));
   // An unset value in this object does not match a set one in the other.
   EXPECT_FALSE(b->Equals(a.Get(), true));
   static_cast<Ivex::ClusterInfo*>(b.Get())->SetMasterId("host-1");
   // Setting the same id again restores full equality, so a field that was cleared leaves no trace
   // in the comparison.
   EXPECT_TRUE(a->Equals(b.Get(), false));

   // Equal faults of different objects compare equal.
   Ref<Ivex::NotPlacedVmInfo> first(Ivex::NotPlacedVmInfo::Create());
   Ref<Ivex::NotPlacedVmInfo> second(Ivex::NotPlacedVmInfo::Create());
   // Builds the same content twice from separate fault objects. The Refs to the faults end with
   // the loop body, or sooner for the event fault, so the info has to keep what it was given; the
   // checks below read it again.
   for (Ivex::NotPlacedVmInfo* info : {first.Get(), second.Get()}) {
      Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
      fault->SetReason("disk lost");
      info->SetVm("vm-7");
      info->SetFault(fault.Get());
      info->SetEventFault(Ref<Ivex::Fault::FailoverAbort>(Ivex::Fault::FailoverAbort::Create()).Get());
   }
   // The two fault pointers differ, so the equality on the next line can come only from comparing
   // what the faults contain.
   EXPECT_NE(first->GetFault(), second->GetFault());
   EXPECT_TRUE(first->Equals(second.Get(), false));
   // GetFault gives access to the object the info holds. Changing its reason therefore changes the
   // info itself, and the next comparison has to notice.
   static_cast<Plexo::Fault::SystemError*>(second->GetFault())->SetReason("disk found");
   EXPECT_FALSE(first->Equals(second.Get(), false));
   // A fault of another type must also make the infos unequal, so the comparison has to take the
   // type of the held object into account and not just common fields.
   Ref<Ivex::Fault::NotAuthenticated> other(Ivex::Fault::NotAuthenticated::Create());
   second->SetFault(other.Get());
   EXPECT_FALSE(first->Equals(second.Get(), false));

   // A type without fields is always equal and never differs.
   Ref<Ivex::DebugData> plain(Ivex::DebugData::Create());
   Ref<Ivex::DebugData> another(Ivex::DebugData::Create());
   EXPECT_TRUE(plain->Equals(another.Get(), false));
   EXPECT_TRUE(plain->Equals(another.Get(), true));
   Plexo::PropertyChanges changes;
   plain->DiffProperties(another.Get(), "data", changes);
   EXPECT_TRUE(changes.modified.empty() && changes.added.empty() && changes.removed.empty());
}

// Returns only the paths of modified fields, in the order the diff reports them; what it lists as
// added or removed is dropped. The name "root" goes in front of each path, so a changed build
// number is reported as "root.build".
std::vector<std::string> Modified(const Any* a, const Any* b)
{
   Plexo::PropertyChanges changes;
   a->DiffProperties(b, "root", changes);
   return std::vector<std::string>(changes.modified.begin(), changes.modified.end());
}

TEST_F(IvexSchemaTest, DiffsAndComparesBaseFieldsFirst)
{
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   host->SetHostId("host-1");
   host->SetKelpdPort(902);
   host->SetBuild("100");
   Ref<Any> changed(host->Clone());
   static_cast<Ivex::HostInfo*>(changed.Get())->SetBuild("101");
   static_cast<Ivex::HostInfo*>(changed.Get())->SetKelpdPort(903);
   // The build was changed before the port, yet the port comes first in the result. The order is
   // that of the fields in the type, not that of the changes.
   EXPECT_EQ((std::vector<std::string>{"root.kelpdPort", "root.build"}), Modified(host.Get(), changed.Get()));

   // Each derived type: one base field and one own field changed.
   struct Case {
      // A null baseField means that the row changes a field of the type's own and nothing else.
      const char* type;
      const char* baseField;
      const char* ownField;
   };
   const Case cases[] = {
      {"ivex.VirtualMachineMetadataUpdate", "faultDomainId", "deletedHosts"},
      {"ivex.ConfigInfoEx", "vmSwapPlacement", "faultDomainId"},
      {"ivex.QavVmConfigInfo", "powerOffOnIsolation", "cfgFilePath"},
      {"ivex.PreemptibleVmPairInfo", "id", "monitoredVmCfgFilePath"},
      {"ivex.VmOrchestrationInfo", "vm", "cfgFilePath"},
      {"ivex.ClusterFileIODebugData", nullptr, "readErrorCode"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      Plexo::DataObjectType* type = PandlTest::DataType(c.type);
      // Both objects start out with the same defaults, so each difference found later comes from
      // the loop below, which writes only to b.
      Ref<Any> a;
      Ref<Any> b;
      type->CreateInstance(a);
      type->CreateInstance(b);
      auto* objectB = static_cast<DataObject*>(b.Get());
      std::vector<std::string> expected;
      // The base field is changed before the own field, so the expected paths are collected in the
      // order the diff has to report them.
      for (const char* name : {c.baseField, c.ownField}) {
         if (name == nullptr) {
            continue;
         }
         Plexo::DataPropertyImpl* field = type->FindProperty(name);
         ASSERT_NE(nullptr, field) << name;
         // Picks a value to suit the field's kind. It has to differ from the default of a new
         // object, or the field would not appear among the modified ones.
         switch (field->GetType()->GetKind()) {
         case Plexo::KIND_STRING:
            field->SetString(objectB, "changed");
            break;
         case Plexo::KIND_INT:
            field->SetInt(objectB, 5);
            break;
         case Plexo::KIND_BOOLEAN:
            field->SetBool(objectB, true);
            break;
         // A field typed as a managed object holds a MoRef, a type and an id, and not the object
         // itself. No virtual machine called "vm-9" has to exist for this.
         case Plexo::KIND_MANAGED_OBJECT:
            field->SetObject(objectB, Plexo::MoRef::Create(PandlTest::ManagedType("zeb.VirtualMachine"), "vm-9").Get());
            break;
         // Takes each remaining kind for an array of data objects: the casts below depend on it. A
         // row whose field has another kind, such as a long or a single data object, needs its own
         // case first.
         default: {
            // An array of one new element.
            auto* arrayType = static_cast<Plexo::ArrayType*>(field->GetType());
            Ref<Any> array;
            arrayType->CreateInstance(array);
            Ref<Any> element;
            Plexo::NarrowToType<Plexo::DataObjectType>(arrayType->GetElementType())->CreateInstance(element);
            // The element is made from the array's own element type, so the two fit together
            // without the test naming any type.
            static_cast<Plexo::DataArrayBase*>(array.Get())->AppendElement(element.Get());
            field->SetObject(objectB, array.Get());
            break;
         }
         }
         // b keeps the earlier change while the next one is made. After the loop it differs from a
         // in both fields, and expected holds both paths.
         expected.push_back(std::string("root.") + name);
         EXPECT_FALSE(a->Equals(b.Get(), false)) << name;
      }
      EXPECT_EQ(expected, Modified(a.Get(), b.Get()));
      // Clones b after its changes, so the copy has to carry values of the base as well as those
      // of the type itself.
      Ref<Any> again(b->Clone());
      EXPECT_TRUE(b->Equals(again.Get(), false));
   }
}

TEST_F(IvexSchemaTest, CloneIsDeep)
{
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   store->SetFaultDomainId("fd-1");
   store->SetVersion(4);
   // Fills the store with key0/value0 to key2/value2. Each entry's Ref ends with its pass of the
   // loop, so from then on the array alone keeps the entry alive.
   for (int i = 0; i < 3; ++i) {
      Ref<Ivex::KeyValue> entry(Ivex::KeyValue::Create());
      entry->SetKey("key" + std::to_string(i));
      entry->SetValue("value" + std::to_string(i));
      entry->SetVersion(i);
      store->GetKeyValues()->Append(entry.Get());
   }
   Ref<Any> copy(store->Clone());
   // Clone returns the general Any, and the cast confirms that the copy is a KvStore and not an
   // object of some base type.
   auto* clone = dynamic_cast<Ivex::KvStore*>(copy.Get());
   ASSERT_NE(nullptr, clone);
   ASSERT_NE(store.Get(), clone);
   EXPECT_TRUE(store->Equals(clone, false));
   ASSERT_EQ(3, clone->GetKeyValues()->GetLength());
   // The array and its elements are checked separately. A copy that made a new array but filled it
   // with the old entries would pass the first check and fail the one in the loop.
   EXPECT_NE(store->GetKeyValues(), clone->GetKeyValues());
   for (int32_t i = 0; i < 3; ++i) {
      EXPECT_NE(store->GetKeyValues()->GetAt(i), clone->GetKeyValues()->GetAt(i)) << i;
      EXPECT_TRUE(store->GetKeyValues()->GetAt(i)->Equals(clone->GetKeyValues()->GetAt(i), false)) << i;
   }
   // Writes through the clone and reads the original: entry 1 of the store must still be "value1".
   // If the entries were shared, both stores would show "changed" and still compare equal.
   clone->GetKeyValues()->GetAt(1)->SetValue("changed");
   EXPECT_EQ("value1", store->GetKeyValues()->GetAt(1)->GetValue());
   EXPECT_FALSE(store->Equals(clone, false));
}

// Threads that ask a new host list for its hosts at once share one array.
TEST_F(IvexSchemaTest, ConcurrentArrayGettersInstallOneArray)
{
   // Two threads meet in the getter only now and then, so the race is tried 200 times. Each round
   // needs a new list, because the array is created on first access and a used list would already
   // have one.
   for (int round = 0; round < 200; ++round) {
      Ref<Ivex::HostList> list(Ivex::HostList::Create());
      // A simple starting gate: each thread adds one and then spins until the count is 2. Without
      // it the first thread would often be finished before the second one had started.
      std::atomic<int> ready{0};
      Plexo::DataArray<Ivex::HostInfo>* seen[2] = {nullptr, nullptr};
      std::vector<std::thread> threads;
      for (int t = 0; t < 2; ++t) {
         // The thread number is captured by value, because the loop variable changes while the
         // threads run. The rest is captured by reference and stays alive until both threads are
         // joined.
         threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
            // Each thread writes a slot of its own, and the slots are read after the joins, so no
            // lock is needed.
            seen[t] = list->GetHosts();
         });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      ASSERT_NE(nullptr, seen[0]);
      // Should both threads create an array, only one may be installed, and both calls must return
      // that one. A getter that handed out its own loser would let a caller fill an array the list
      // never sees.
      ASSERT_EQ(seen[0], seen[1]) << round;
      EXPECT_EQ(seen[0], list->GetHosts());
      // The member holds the one reference the list took.
      EXPECT_EQ(1, seen[0]->GetRefCount()) << round;
   }
}

TEST_F(IvexSchemaTest, RequiredArrayStartsAbsentAndIsSetOnlyWithElements)
{
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   const Plexo::DataObjectDescriptor* descriptor = DescriptorOf("ivex.HostInfo");
   const int32_t ipAddress = 3;
   // Has to come before the getter is called. Asking the descriptor for storage does not create
   // the array, while GetIpAddress does, so the absent state can be seen only up to that call.
   EXPECT_EQ(nullptr, descriptor->getStorage(host.Get(), ipAddress));
   EXPECT_FALSE(descriptor->isSet(host.Get(), ipAddress));
   Plexo::Array<std::string>* addresses = host->GetIpAddress();
   ASSERT_NE(nullptr, addresses);
   EXPECT_EQ(0, addresses->GetLength());
   // The array now exists but has no elements, and the field still counts as unset. A required
   // array is thus not reported as set until something is appended to it.
   EXPECT_FALSE(descriptor->isSet(host.Get(), ipAddress));
   addresses->Append("10.0.0.1");
   EXPECT_TRUE(descriptor->isSet(host.Get(), ipAddress));
   // The descriptor and the getter give the same array, so elements appended through one are seen
   // through the other.
   EXPECT_EQ(addresses, descriptor->getStorage(host.Get(), ipAddress));
   EXPECT_EQ(addresses, host->GetIpAddress());
   // The other field kinds of the type.
   EXPECT_TRUE(descriptor->isSet(host.Get(), 0));
   // Index 10 is hostInfoState, an optional string that has not been given a value. Index 0, in
   // contrast, is reported as set in the same new object.
   EXPECT_FALSE(descriptor->isSet(host.Get(), 10));
}

// Every array getter creates its empty array on first access and keeps it.
TEST_F(IvexSchemaTest, ArrayGettersCreateTheirArrays)
{
   // The objects are held in local Refs because the functions in the table capture them by
   // reference and are called later, in the loop.
   Ref<Ivex::ConfigInfoEx> config(Ivex::ConfigInfoEx::Create());
   Ref<Ivex::HostInfo> host(Ivex::HostInfo::Create());
   Ref<Ivex::HostList> list(Ivex::HostList::Create());
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   Ref<Ivex::PlacementRequest> request(Ivex::PlacementRequest::Create());
   Ref<Ivex::PlacementRequestEntry> entry(Ivex::PlacementRequestEntry::Create());
   Ref<Ivex::PlacementUpdate> update(Ivex::PlacementUpdate::Create());
   Ref<Ivex::SimpleHostRecommendation> recommendation(Ivex::SimpleHostRecommendation::Create());
   Ref<Ivex::VirtualMachineMetadataUpdate> metadata(Ivex::VirtualMachineMetadataUpdate::Create());
   Ref<Ivex::VmCompatMatrix> matrix(Ivex::VmCompatMatrix::Create());
   Ref<Ivex::VmProtectionList> protection(Ivex::VmProtectionList::Create());
   struct Case {
      const char* getter;
      // Every getter returns its own array type. Converting the result to Any* lets string, int
      // and object arrays share one table.
      std::function<Any*()> get;
      const char* arrayType;
   };
   const Case cases[] = {
      {"ConfigInfoEx::GetAgentVmList", [&] { return config->GetAgentVmList(); }, "ivex.AgentVmInfo[]"},
      {"ConfigInfoEx::GetPreemptibleVmPairList", [&] { return config->GetPreemptibleVmPairList(); },
       "ivex.PreemptibleVmPairInfo[]"},
      {"HostInfo::GetIpAddress", [&] { return host->GetIpAddress(); }, "string[]"},
      {"HostInfo::GetMac", [&] { return host->GetMac(); }, "string[]"},
      {"HostInfo::GetZukNics", [&] { return host->GetZukNics(); }, "string[]"},
      {"HostInfo::GetHeartbeatDatastore", [&] { return host->GetHeartbeatDatastore(); }, "string[]"},
      {"HostList::GetHosts", [&] { return list->GetHosts(); }, "ivex.HostInfo[]"},
      {"HostVmDictionary::GetHosts", [&] { return dictionary->GetHosts(); }, "ivex.DictionaryEntry[]"},
      {"HostVmDictionary::GetVms", [&] { return dictionary->GetVms(); }, "ivex.DictionaryEntry[]"},
      {"KvStore::GetKeyValues", [&] { return store->GetKeyValues(); }, "ivex.KeyValue[]"},
      {"PlacementRequest::GetEntries", [&] { return request->GetEntries(); }, "ivex.PlacementRequestEntry[]"},
      {"PlacementRequest::GetVisibleHosts", [&] { return request->GetVisibleHosts(); }, "string[]"},
      {"PlacementRequestEntry::GetExcludeHosts", [&] { return entry->GetExcludeHosts(); }, "string[]"},
      {"PlacementUpdate::GetNotPlacedVms", [&] { return update->GetNotPlacedVms(); }, "ivex.NotPlacedVmInfo[]"},
      {"SimpleHostRecommendation::GetHostIndex", [&] { return recommendation->GetHostIndex(); }, "string[]"},
      {"SimpleHostRecommendation::GetVms", [&] { return recommendation->GetVms(); }, "string[]"},
      {"SimpleHostRecommendation::GetTypes", [&] { return recommendation->GetTypes(); }, "string[]"},
      {"SimpleHostRecommendation::GetRecommendedHosts", [&] { return recommendation->GetRecommendedHosts(); },
       "int[]"},
      {"VirtualMachineMetadataUpdate::GetDeletedHosts", [&] { return metadata->GetDeletedHosts(); },
       "ivex.DictionaryEntry[]"},
      {"VirtualMachineMetadataUpdate::GetDeletedVms", [&] { return metadata->GetDeletedVms(); },
       "ivex.DictionaryEntry[]"},
      {"VmCompatMatrix::GetRestartCompat", [&] { return matrix->GetRestartCompat(); }, "ivex.VmCompatibility[]"},
      {"VmCompatMatrix::GetGlissenCompat", [&] { return matrix->GetGlissenCompat(); }, "ivex.VmCompatibility[]"},
      {"VmProtectionList::GetVms", [&] { return protection->GetVms(); }, "int[]"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.getter);
      // The first call creates the array and the second must return the same one. The length is
      // then checked on an array to which nothing has been added.
      Any* first = c.get();
      ASSERT_NE(nullptr, first);
      EXPECT_EQ(first, c.get());
      EXPECT_EQ(0, Plexo::GetCollectionLength(first));
      EXPECT_EQ(Plexo::TypeMap::GetType(c.arrayType), first->GetType());
   }
}

TEST_F(IvexSchemaTest, EnumerationsInIndexOrder)
{
   struct Case {
      Type* (*accessor)();
      std::vector<std::string> values;
   };
   // A name's position in its list is the number of the value. Putting a name in the middle would
   // renumber the ones after it, so the order here is as important as the spelling.
   const Case cases[] = {
      {&Ivex::GetClusterStateType, {"Uninitialized", "Startup", "Slave", "Master", "IsolatedMaster"}},
      {&Ivex::GetTagsType, {"ClusterFileIO_WritesFail", "ClusterFileIO_ReadsFail"}},
      {&Ivex::GetHostInfoStateType, {"UNKNOWN", "KNOWN"}},
      {&Ivex::GetNotPlacedVmStatusType,
       {"InvalidRequest", "VmCannotPlace", "VmAlreadyBeingPlaced", "VmInaccessible", "WaitingForDependencies"}},
      {&Ivex::GetPlacementTypeType,
       {"VmFailover", "FtRestartSecondary", "VmReservation", "FtReserveSecondary", "FtReserveFailover"}},
      {&Ivex::GetPlacementRequestStatusType,
       {"RequestExecuting", "RequestRejected", "RequestFailed", "RequestCompleted"}},
      {&Ivex::GetSlaveStateType, {"Live", "OVOUnreachable", "Dead", "Partitioned", "Isolated"}},
   };
   for (const Case& c : cases) {
      auto* type = Plexo::NarrowToType<Plexo::EnumType>(c.accessor());
      SCOPED_TRACE(type->GetName());
      EXPECT_EQ(c.values, type->GetValueNames());
      for (size_t i = 0; i < c.values.size(); ++i) {
         // Checks the way back from name to number, so the name list and the index lookup cannot
         // drift apart.
         EXPECT_EQ(static_cast<int32_t>(i), type->GetValueIndex(c.values[i]));
      }
   }
   auto* slave = Plexo::NarrowToType<Plexo::EnumType>(Ivex::GetSlaveStateType());
   EXPECT_EQ("OVOUnreachable", slave->GetValueName(1));
   // Compares the native constant with the registered table: both put this state at 1, after Live
   // at 0. The casts between native values and table indices depend on that agreement.
   EXPECT_EQ(1, static_cast<int32_t>(Ivex::SlaveInfo::SlaveState::OVOUnreachable));
   // Partitioned is number 3 in the list above. Boxing keeps the value with its type, and ToString
   // turns it back into the name found there.
   Ref<Any> boxed = Plexo::BoxValue(Ivex::SlaveInfo::SlaveState::Partitioned);
   EXPECT_EQ("Partitioned", slave->ToString(boxed.Get()));
   // An unknown name is refused.
   EXPECT_THROW(slave->GetValueIndex("Gone"), Lattix::InvalidArgumentException);
   // The enumeration-valued fields hold names as text.
   Ref<Ivex::SlaveInfo> info(Ivex::SlaveInfo::Create());
   // The setter takes the name as text, here the one for index 1, and not a native enumeration
   // value. The next line confirms that the field is registered as a string.
   info->SetState(slave->GetValueName(1));
   EXPECT_EQ(Plexo::KIND_STRING, PandlTest::DataType("ivex.SlaveInfo")->FindProperty("state")->GetType()->GetKind());
}

// ---- managed interfaces -------------------------------------------------

// The managed object's own operations of a test implementation: its
// reference under its interface's type, and no listeners to release.
template <class Interface>
class TestManagedObject : public Interface, public Lattix::ObjectImpl {
public:
   // The call is written this->GetType() because the base class depends on the template parameter,
   // and an unqualified name would not be looked up there. Each call creates a reference, and the
   // id is the same for all test objects.
   Ref<Plexo::MoRef> GetMoRef() override { return Plexo::MoRef::Create(this->GetType(), "test-object"); }
   void ReleaseChangeListeners() override {}
};

// Records what the management service's calls bring.
class TestOvoService : public TestManagedObject<Ivex::OvoService> {
public:
   // Kept as a Ref so that the list stays alive after the call. RetrieveHostList returns this same
   // object, which lets a test follow one list into the service and out again.
   Ref<Ivex::HostList> hostList;
   // Holds a flag beside the value, so an id that was not sent can be told apart from one that was
   // sent empty.
   Plexo::Schema::OptionalValue<std::string> hostId;
   int hostListCalls = 0;
   bool kvUpdate = false;
   Ref<Ivex::KvStore> kvStore;

   // Properties that are managed objects are answered with a reference made from type and id, so
   // the test needs no debug manager.
   Ref<Plexo::MoRef> GetDebugManager() override
   {
      return Plexo::MoRef::Create(PandlTest::ManagedType("ivex.DebugManager"), "ovoDebugManager");
   }
   Ref<Zeb::AboutInfo> GetAbout() override
   {
      Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
      about->SetName("agent");
      return about;
   }
   Lattix::System::DateTime GetServerTime() override { return Lattix::System::DateTime(2025, 1, 2, 3, 4, 5, 0.0); }
   // Null stands for a property with nothing to report. The invoke test reads vmPlacementRequest,
   // which is answered the same way, and expects a null result.
   Ref<Plexo::DataArray<Ivex::SlaveInfo>> GetSlave() override { return nullptr; }
   std::string GetClusterState() override { return "Master"; }
   Ref<Plexo::Array<std::string>> GetProtectedVm() override { return nullptr; }
   Ref<Plexo::Array<std::string>> GetVmUnprotectRequest() override { return nullptr; }
   Ref<Plexo::DataArray<Ivex::LockedDatastoreInfo>> GetLockedDatastore() override { return nullptr; }
   Ref<Plexo::DataArray<Zeb::Event::Event>> GetEvent() override { return nullptr; }
   Ref<Ivex::PlacementRequest> GetVmPlacementRequest() override { return nullptr; }
   Ref<Plexo::MoRef> GetProfileManager() override
   {
      return Plexo::MoRef::Create(PandlTest::ManagedType("ivex.ProfileManager"), "ovoProfileManager");
   }
   Ref<Plexo::MoRef> GetProfiler() override
   {
      return Plexo::MoRef::Create(PandlTest::ManagedType("yox.profiler.Profiler"), "ovoProfiler");
   }
   void Login(const std::string&, const std::string&, int32_t) override {}
   void Logout() override {}
   // Records both arguments and counts the calls. The count separates a call that reached the
   // implementation from one that left the old values in place.
   void SetHostList(Ivex::HostList* list, const Plexo::Schema::OptionalValue<std::string>& id) override
   {
      hostList = list;
      hostId = id;
      ++hostListCalls;
   }
   void UpdateSuspendToMemoryVMsHAAttributes(Plexo::Array<std::string>*, const std::string&, int64_t, bool) override {}
   Ref<Ivex::HostList> RetrieveHostList() override { return hostList; }
   void SetVmMetadata(Ivex::VirtualMachineMetadata*) override {}
   void SetPlacementUpdate(Ivex::PlacementUpdate*) override {}
   void SetHeartBeat() override {}
   void SetFallbackToSPE(const std::string&) override {}
   void SetClusterConfig(Ivex::ConfigInfoEx*) override {}
   Ref<Ivex::ConfigInfoEx> GetClusterConfigInfoEx() override { return Ivex::ConfigInfoEx::Create(); }
   Ref<Ivex::ClusterInfo> RetrieveClusterInfo() override { return Ivex::ClusterInfo::Create(); }
   void SetKvStore(Ivex::KvStore* store, bool isUpdate) override
   {
      kvStore = store;
      kvUpdate = isUpdate;
   }
   void DumpDebugInfo(const Plexo::Schema::OptionalValue<std::string>&) override {}
   void MarkFT(const std::string&) override {}
   void MarkFTDone(const std::string&) override {}
   void SetDatastoreDisabled(const std::string&) override {}
   void UnsetDatastoreDisabled(const std::string&) override {}
   void MarkSGlissen(const std::string&) override {}
   void MarkSGlissenDone(const std::string&) override {}
   void Shutdown() override {}
};

// A flag behind three calls. It starts out false, which lets the invoke test see both boolean
// results from one object.
class TestProfileManager : public TestManagedObject<Ivex::ProfileManager> {
public:
   bool enabled = false;
   void Enable() override { enabled = true; }
   void Disable() override { enabled = false; }
   bool IsEnabled() override { return enabled; }
   void Clear() override {}
};

TEST_F(IvexSchemaTest, InterfacesAnswerTheirManagedType)
{
   Ref<TestOvoService> service(new TestOvoService());
   Ref<TestProfileManager> profiles(new TestProfileManager());
   struct Case {
      // The same object is asked in three ways: through the interface, through the ManagedObject
      // base and by way of its reference.
      Plexo::ManagedObject* object;
      Plexo::ManagedObjectType* type;
      Type* accessed;
   };
   // The casts choose the interface's own GetType, whose result is a managed type and not just a
   // general Type. The table stores bare pointers, and the Refs declared above keep the objects
   // alive.
   const Case cases[] = {
      {service.Get(), static_cast<Ivex::OvoService*>(service.Get())->GetType(), Ivex::GetOvoServiceType()},
      {profiles.Get(), static_cast<Ivex::ProfileManager*>(profiles.Get())->GetType(), Ivex::GetProfileManagerType()},
   };
   for (const Case& c : cases) {
      // The interface's type is its accessor's, and the managed object asks the interface.
      EXPECT_EQ(c.accessed, c.type);
      EXPECT_EQ(c.type, c.object->GetManagedType());
      EXPECT_EQ(c.type, c.object->GetMoRef()->GetManagedType());
   }
   EXPECT_EQ(Ivex::OvoService::GetStaticType(), cases[0].type);
   EXPECT_EQ("ivex.ProfileManager", cases[1].type->GetName());
}

TEST_F(IvexSchemaTest, PropertyLookupAndTableIndices)
{
   auto* service = PandlTest::ManagedType("ivex.OvoService");
   ASSERT_NE(nullptr, service);
   // The names stand in table order, so a name's place in this list is the index the lookup has to
   // return: "slave" is at 3.
   const char* const names[] = {"debugManager", "about", "serverTime", "slave", "clusterState", "protectedVm",
                                "vmUnprotectRequest", "lockedDatastore", "event", "vmPlacementRequest",
                                "profileManager", "profiler"};
   // The lookup takes the name and its length and returns the property's index, or -1 when the
   // type does not have that property.
   Plexo::PropertyIndexFunction lookup = service->GetDescriptor()->propertyIndex;
   ASSERT_NE(nullptr, lookup);
   const std::vector<Plexo::ManagedPropertyImpl*> properties = PandlTest::OwnProperties(service);
   ASSERT_EQ(12u, properties.size());
   for (int32_t i = 0; i < 12; ++i) {
      const std::string name = names[i];
      EXPECT_EQ(i, lookup(name.c_str(), static_cast<int32_t>(name.size()))) << name;
      EXPECT_EQ(name, properties[static_cast<size_t>(i)]->GetName());
      // Accessors follow the 21 methods in the method table.
      EXPECT_EQ(21 + i, properties[static_cast<size_t>(i)]->GetAccessorImpl()->GetDispatchIndex()) << name;
      // The method table holds the accessor objects too. For "slave", index 3, the accessor is at
      // 21 + 3 = 24. Adding a method to the interface moves all twelve accessors up by one.
      EXPECT_EQ(properties[static_cast<size_t>(i)]->GetAccessor(), service->GetDescriptor()->methodTable[21 + i]);
   }
   // Near misses: a known name with one letter too many, one with the wrong case, and a property
   // that belongs to another type. The match has to be exact.
   for (const char* unknown : {"debugManagers", "About", "", "logsvcManager"}) {
      EXPECT_EQ(-1, lookup(unknown, static_cast<int32_t>(std::string(unknown).size()))) << unknown;
   }
   // The length bounds the name.
   EXPECT_EQ(3, lookup("slaveXYZ", 5));

   Plexo::PropertyIndexFunction instance = PandlTest::ManagedType("ivex.ServiceInstance")->GetDescriptor()->propertyIndex;
   ASSERT_NE(nullptr, instance);
   // ServiceInstance has a lookup of its own. It knows logsvcManager, which OvoService does not,
   // and it refuses debugManager, which OvoService has.
   EXPECT_EQ(0, instance("logsvcManager", 13));
   EXPECT_EQ(-1, instance("debugManager", 12));
   for (const char* name : {"ivex.DebugManager", "ivex.HaService", "ivex.LogsvcManager", "ivex.ProfileManager"}) {
      // These types have no lookup function at all, so code that uses propertyIndex has to test it
      // for null before calling it.
      EXPECT_EQ(nullptr, PandlTest::ManagedType(name)->GetDescriptor()->propertyIndex) << name;
   }

   const std::vector<Plexo::ManagedMethodImpl*> methods = PandlTest::OwnMethods(service);
   ASSERT_EQ(21u, methods.size());
   // A method's position, its dispatch index and its slot in the method table must be the same
   // number, because a call is dispatched by that number.
   for (int32_t i = 0; i < 21; ++i) {
      EXPECT_EQ(i, methods[static_cast<size_t>(i)]->GetDispatchIndex()) << methods[static_cast<size_t>(i)]->GetName();
      EXPECT_EQ(methods[static_cast<size_t>(i)], service->GetDescriptor()->methodTable[i]);
   }
   Plexo::ManagedMethodImpl* kv = service->FindMethod("SetKvStore");
   ASSERT_NE(nullptr, kv);
   EXPECT_EQ("SetKvStore", kv->GetName());
   // Counting starts at 0, so 12 is the thirteenth method. The two lookups by name on the type and
   // the one by wire name on the version all have to reach this same method object.
   EXPECT_EQ(12, kv->GetDispatchIndex());
   EXPECT_EQ(kv, service->GetMethod("SetKvStore"));
   EXPECT_EQ(kv, FindVersion(Ivex("version1"))->GetMethodByWsdlName("SetKvStore"));

   // No method of the package is a task or internal, none needs a privilege.
   int count = 0;
   // The list mixes all kinds of types, so everything that is not a managed object is passed over
   // before the type is narrowed.
   for (Type* type : PandlTest::TypesOf("ivex")) {
      if (type->GetKind() != Plexo::KIND_MANAGED_OBJECT) {
         continue;
      }
      auto* managed = Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
      EXPECT_EQ("pandl.ManagedObject", type->GetBaseType()->GetName());
      for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(managed)) {
         EXPECT_FALSE(method->IsTask()) << method->GetFullName();
         EXPECT_FALSE(method->IsInternal()) << method->GetFullName();
         EXPECT_EQ("", method->GetPrivId(type)) << method->GetFullName();
         EXPECT_EQ(Ivex("version1"), method->GetVersion()->GetName()) << method->GetFullName();
         ++count;
      }
      for (Plexo::ManagedPropertyImpl* property : PandlTest::OwnProperties(managed)) {
         EXPECT_EQ("", property->GetPrivId()) << property->GetName();
      }
   }
   // Counts the methods of the six managed types together: 21 belong to OvoService, which leaves
   // 16 for the other five. The total also shows that the checks in the loop really ran.
   EXPECT_EQ(37, count);
}

TEST_F(IvexSchemaTest, InvokeConvertsArgumentsAndBoxesResults)
{
   auto* service = PandlTest::ManagedType("ivex.OvoService");
   Ref<TestOvoService> impl(new TestOvoService());
   Ref<Ivex::HostList> list(Ivex::HostList::Create());
   list->SetVersion(3);
   Ref<Any> result;

   // The optional host id stays unset when absent.
   service->GetMethod("setHostList")->Invoke(impl.Get(), {Ref<Any>(list.Get()), nullptr}, result);
   // A null argument for an optional parameter arrives as an OptionalValue whose flag is false.
   // The method returns nothing, and the result stays null.
   EXPECT_EQ(1, impl->hostListCalls);
   EXPECT_EQ(list.Get(), impl->hostList.Get());
   EXPECT_FALSE(impl->hostId.set);
   EXPECT_EQ(nullptr, result.Get());
   service->GetMethod("setHostList")->Invoke(impl.Get(), {Ref<Any>(list.Get()), Plexo::BoxValue(std::string("h-2"))},
                                             result);
   // The second call sends a boxed string, which arrives unboxed with its flag set to true.
   EXPECT_TRUE(impl->hostId.set);
   EXPECT_EQ("h-2", impl->hostId.value);

   Ref<Ivex::KvStore> store(Ivex::KvStore::Create());
   service->FindMethod("SetKvStore")->Invoke(impl.Get(), {Ref<Any>(store.Get()), Plexo::BoxValue(true)}, result);
   // The same store object arrives, not a copy, and the boxed true reaches the method as a plain
   // bool.
   EXPECT_EQ(store.Get(), impl->kvStore.Get());
   EXPECT_TRUE(impl->kvUpdate);

   service->GetMethod("retrieveHostList")->Invoke(impl.Get(), {}, result);
   // The list comes back as the very object that was passed to setHostList, so no conversion takes
   // place for data objects on the way in or out.
   EXPECT_EQ(list.Get(), result.Get());

   // Properties: references for managed types, boxes for primitives, objects as they are.
   service->FindProperty("debugManager")->GetAccessor()->Invoke(impl.Get(), {}, result);
   // The getter returned a reference, and the result must still be one. The cast fails with null
   // for any other object, and the assertion stops the test before the pointer is used.
   auto* reference = dynamic_cast<Plexo::MoRef*>(result.Get());
   ASSERT_NE(nullptr, reference);
   EXPECT_EQ("ovoDebugManager", reference->GetId());
   EXPECT_EQ("ivex.DebugManager", reference->GetManagedType()->GetName());
   service->FindProperty("profiler")->GetAccessor()->Invoke(impl.Get(), {}, result);
   ASSERT_NE(nullptr, dynamic_cast<Plexo::MoRef*>(result.Get()));
   EXPECT_EQ("yox.profiler.Profiler", dynamic_cast<Plexo::MoRef*>(result.Get())->GetManagedType()->GetName());
   service->FindProperty("clusterState")->GetAccessor()->Invoke(impl.Get(), {}, result);
   // The plain string was boxed for the result, so it has to be narrowed to its box before the
   // value can be read.
   EXPECT_EQ("Master", Plexo::NarrowToType<Plexo::Primitive<std::string>>(result.Get())->GetValue());
   service->FindProperty("about")->GetAccessor()->Invoke(impl.Get(), {}, result);
   ASSERT_NE(nullptr, dynamic_cast<Zeb::AboutInfo*>(result.Get()));
   EXPECT_EQ("agent", dynamic_cast<Zeb::AboutInfo*>(result.Get())->GetName());
   service->FindProperty("serverTime")->GetAccessor()->Invoke(impl.Get(), {}, result);
   EXPECT_EQ(Plexo::GetDateTimeType(), result->GetType());
   service->FindProperty("vmPlacementRequest")->GetAccessor()->Invoke(impl.Get(), {}, result);
   // The result variable still held the server time from the call before, so null here shows that
   // an invocation replaces the old result even when it has nothing to return.
   EXPECT_EQ(nullptr, result.Get());

   // Boolean results are the shared boxes.
   auto* profiles = PandlTest::ManagedType("ivex.ProfileManager");
   Ref<TestProfileManager> profileManager(new TestProfileManager());
   profiles->GetMethod("isEnabled")->Invoke(profileManager.Get(), {}, result);
   // Compares addresses: the result is the one shared box for false, not a new box with an equal
   // value. After enable, the same call must give the shared box for true.
   EXPECT_EQ(Plexo::GetBoolValue(false), result.Get());
   profiles->GetMethod("enable")->Invoke(profileManager.Get(), {}, result);
   profiles->GetMethod("isEnabled")->Invoke(profileManager.Get(), {}, result);
   EXPECT_EQ(Plexo::GetBoolValue(true), result.Get());

   // A target of another type is a type mismatch.
   try {
      // The target is a managed object, but not one that has this interface. Invoke has to find
      // that out before the method is called, and the line after it fails the test if no exception
      // comes.
      service->GetMethod("setHeartBeat")->Invoke(profileManager.Get(), {}, result);
      ADD_FAILURE() << "invoked on a profile manager";
   } catch (const Lattix::TypeMismatchException& error) {
      // The message names the expected interface by its C++ name, Ivex::OvoService, and not by the
      // schema name used for the lookup.
      EXPECT_NE(std::string::npos, std::string(error.what()).find("Type Mismatch: expected: Ivex::OvoService"))
         << error.what();
   }
}

// The text of a call's arguments as a log shows them, secrets hidden.
std::string ArgumentText(Plexo::ManagedMethodImpl* method, const Plexo::MethodArguments& arguments)
{
   std::string text;
   // The writer works on the string given here. The loop adds its line ends to that same string,
   // so each argument's text comes before its own line end.
   Lattix::ScratchStringWriter writer(text);
   for (size_t i = 0; i < arguments.size(); ++i) {
      Plexo::SimpleTextVisitor visitor(Plexo::TEXT_HIDE_SECRETS, &writer);
      // The parameter supplies the name and the secret mark, and the argument supplies the value.
      // They are matched by position, so there must not be more arguments than the method has
      // parameters.
      Plexo::SerializeNamed(method->GetParameters()[i], arguments[i].Get(), &visitor, 0);
      text += "\n";
   }
   return text;
}

TEST_F(IvexSchemaTest, LoginArgumentsHideThePassword)
{
   struct Case {
      const char* type;
      Plexo::MethodArguments arguments;
   };
   const Case cases[] = {
      {"ivex.OvoService", {Plexo::BoxValue(std::string("dunmere")), Plexo::BoxValue(std::string("pa55-word")),
                           Plexo::BoxValue<int32_t>(902)}},
      {"ivex.HaService", {Plexo::BoxValue(std::string("dunmere")), Plexo::BoxValue(std::string("pa55-word"))}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      Plexo::ManagedMethodImpl* login = PandlTest::ManagedType(c.type)->GetMethod("login");
      ASSERT_NE(nullptr, login);
      // Both interfaces have a method called login. The wire names include the interface, which
      // keeps the two apart when a method is looked up by wire name alone.
      EXPECT_EQ(std::string(c.type) == "ivex.OvoService" ? "OvoServiceLogin" : "HaServiceLogin", login->GetWsdlName());
      std::vector<Plexo::DataObjectType*> faults;
      login->GetFaults(faults);
      ASSERT_EQ(1u, faults.size());
      EXPECT_EQ("zeb.fault.InvalidLogin", faults[0]->GetName());
      const std::string text = ArgumentText(login, c.arguments);
      // Three things have to hold together: the placeholder appears, the password does not, and
      // the user name can still be read. Hiding every argument would pass the first two and fail
      // the third.
      EXPECT_NE(std::string::npos, text.find("(not shown)")) << text;
      EXPECT_EQ(std::string::npos, text.find("pa55-word")) << text;
      EXPECT_NE(std::string::npos, text.find("dunmere")) << text;
   }
}

TEST_F(IvexSchemaTest, FaultsAreCaughtAsTheirBases)
{
   Ref<Ivex::Fault::NotAuthenticated> fault(Ivex::Fault::NotAuthenticated::Create());
   EXPECT_NE(nullptr, dynamic_cast<Plexo::Fault::SecurityError*>(fault.Get()));
   EXPECT_EQ("pandl.fault.SecurityError", Ivex::Fault::GetNotAuthenticatedType()->GetBaseType()->GetName());
   try {
      fault->RaiseException();
   } catch (const Plexo::Fault::SecurityError::Exception& error) {
      // Caught through its base's exception class, the object must still be the derived exception.
      // The exception classes thus follow the same inheritance as the faults, and a handler for
      // security errors also receives this one.
      EXPECT_NE(nullptr, dynamic_cast<const Ivex::Fault::NotAuthenticated::Exception*>(&error));
      // The exception carries the fault that raised it, not a copy, so a handler can reach all its
      // details.
      EXPECT_EQ(fault.Get(), error.GetFault());
   }
   Ref<Ivex::Fault::FailoverAbort> abort(Ivex::Fault::FailoverAbort::Create());
   EXPECT_EQ("pandl.MethodFault", Ivex::Fault::GetFailoverAbortType()->GetBaseType()->GetName());
   EXPECT_EQ(nullptr, dynamic_cast<Plexo::Fault::SecurityError*>(abort.Get()));
   // Becomes true only inside the right handler and only for the same fault, so the check after
   // the handlers also fails if nothing was thrown.
   bool caught = false;
   try {
      abort->RaiseException();
   } catch (const Plexo::Fault::SecurityError::Exception&) {
      ADD_FAILURE() << "an aborted failover is no security error";
   } catch (const Ivex::Fault::FailoverAbort::Exception& error) {
      caught = error.GetFault() == abort.Get();
   }
   EXPECT_TRUE(caught);
   // CreateException returns the exception without throwing it and leaves it to the caller, so the
   // unique_ptr deletes it at the end.
   std::unique_ptr<Lattix::Exception> created(fault->CreateException());
   EXPECT_NE(nullptr, dynamic_cast<Ivex::Fault::NotAuthenticated::Exception*>(created.get()));
   // No method of the package declares either fault.
   for (Type* type : PandlTest::TypesOf("ivex")) {
      if (type->GetKind() == Plexo::KIND_MANAGED_OBJECT) {
         for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(Plexo::NarrowToType<Plexo::ManagedObjectType>(type))) {
            std::vector<Plexo::DataObjectType*> faults;
            method->GetFaults(faults);
            for (Plexo::DataObjectType* declared : faults) {
               // Looks for the prefix "ivex." in the declared faults. Faults of other packages are
               // allowed, such as zeb.fault.InvalidLogin, which both login methods declare.
               EXPECT_NE(0, declared->GetName().compare(0, 5, "ivex.")) << method->GetFullName();
            }
         }
      }
   }
}

} // namespace
