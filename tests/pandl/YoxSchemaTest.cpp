#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/Pandl/yox.profiler.h"
#include "tests/pandl/IvexTestSupport.h"

namespace {

using Plexo::Type;
using Plexo::Version;
using PandlTest::FindVersion;

class YoxSchemaTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   static Plexo::NamespaceEntry* YoxEntry()
   {
      Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("yox");
      EXPECT_NE(nullptr, entry);
      return entry;
   }
};

std::string Yox(const std::string& shortName)
{
   return "yox.version." + shortName;
}

// The registrations below a data folder, in the order the generator runs them
// (by file name), with their package keys.
std::vector<std::pair<std::string, std::string>> RegistrationsIn(const std::string& folder)
{
   std::vector<std::filesystem::path> files;
   for (const auto& entry : std::filesystem::recursive_directory_iterator(IvexTest::SourceFile(folder))) {
      if (entry.path().extension() == ".pschema") {
         files.push_back(entry.path());
      }
   }
   std::sort(files.begin(), files.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
      return a.filename() < b.filename();
   });
   std::vector<std::pair<std::string, std::string>> registrations;
   for (const std::filesystem::path& file : files) {
      std::ifstream stream(file);
      for (std::string line; std::getline(stream, line);) {
         const std::vector<std::string> words = IvexTest::Words(line);
         if (words.size() >= 3 && words[0] == "registration") {
            std::string key;
            for (const std::string& word : words) {
               if (word.compare(0, 4, "key=") == 0) {
                  key = word.substr(4);
               }
            }
            registrations.emplace_back(words[1], key);
         }
      }
   }
   return registrations;
}

TEST_F(YoxSchemaTest, ElevenRegistrationsInOrderWithTheirTypeTables)
{
   struct Case {
      const char* registration;
      int data;
      int enums;
      int managed;
   };
   const Case cases[] = {
      {"yox", 2, 1, 5},           {"yox.profiler", 5, 1, 3},   {"yox.faultInjector", 10, 0, 1},
      {"yox.hostPicker", 0, 0, 1}, {"yox.fault", 1, 0, 0},      {"yox.alarmTester", 3, 0, 1},
      {"yox.bench", 0, 0, 1},     {"yox.dvsTester", 0, 0, 1},  {"yox.brx", 1, 1, 1},
      {"yox.inMemLogBufferManager", 0, 0, 1}, {"yox.methodCounter", 1, 0, 1},
   };
   const std::vector<std::pair<std::string, std::string>> registrations = RegistrationsIn("pandl/yox");
   ASSERT_EQ(11u, registrations.size());
   size_t total = 0;
   for (size_t i = 0; i < registrations.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.registration);
      EXPECT_EQ(c.registration, registrations[i].first);
      EXPECT_EQ("yox", registrations[i].second);
      int data = 0, enums = 0, managed = 0;
      for (Type* type : PandlTest::TypesOf(c.registration)) {
         data += PandlTest::IsDataKind(type->GetKind()) ? 1 : 0;
         enums += type->GetKind() == Plexo::KIND_ENUM ? 1 : 0;
         managed += type->GetKind() == Plexo::KIND_MANAGED_OBJECT ? 1 : 0;
      }
      EXPECT_EQ(c.data, data);
      EXPECT_EQ(c.enums, enums);
      EXPECT_EQ(c.managed, managed);
      total += static_cast<size_t>(data + enums + managed);
   }
   EXPECT_EQ(42u, total);
   // "ryx" and "zeb" take their namespaces first.
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   EXPECT_LT(namespaces->GetNamespaceIndex("ryx"), namespaces->GetNamespaceIndex("yox"));
   EXPECT_LT(namespaces->GetNamespaceIndex("zeb"), namespaces->GetNamespaceIndex("yox"));
}

TEST_F(YoxSchemaTest, ThirtyOneVersionsWithTheirIdsAndSlots)
{
   struct Case {
      const char* name;
      const char* id;
      int32_t kind;
   };
   const int32_t lts = Plexo::VERSION_LTS;
   const int32_t feature = Plexo::VERSION_FEATURE;
   const Case cases[] = {
      {"disabled", "", Plexo::VERSION_DISABLED},
      {"unstable", "u35DE136F", Plexo::VERSION_DEV},
      {"dwAgnosticCompatCheck", "f286EF9BB", feature},
      {"policyIntrospect", "f33A96D0C", feature},
      {"hostRemovalCheck", "fDC737B27", feature},
      {"VMcrypt_OnlineVMEncryption", "f9EE01133", feature},
      {"RelationshipManager", "f3FF18DB5", feature},
      {"DeltaMigrationXdw", "f7A838B43", feature},
      {"v8_0_0_1", "8.0.0.1", lts},
      {"v8_0_0_0", "8.0.0.0", lts},
      {"v7_0_3_2", "7.0.3.2", lts},
      {"v7_0_3_1", "7.0.3.1", lts},
      {"v7_0_3_0", "7.0.3.0", lts},
      {"v7_0_2_1", "7.0.2.1", lts},
      {"v7_0_2_0", "7.0.2.0", lts},
      {"v7_0_1_1", "7.0.1.1", lts},
      {"v7_0_1_0", "7.0.1.0", lts},
      {"v7_0_0_2", "7.0.0.2", lts},
      {"v7_0", "7.0.0.0", lts},
      {"v6_9_1", "6.9.1", lts},
      {"v6_8_7", "6.8.7", lts},
      {"version14", "6.7.2", lts},
      {"version13", "6.7.1", lts},
      {"version12", "6.7", lts},
      {"version11", "6.5", lts},
      {"version10", "6.0", lts},
      {"version9", "5.5", lts},
      {"version8", "4.0", lts},
      {"version7", "3.0", lts},
      {"version6", "2.0", lts},
      {"version1", "1.0", lts},
   };
   Plexo::NamespaceEntry* entry = YoxEntry();
   ASSERT_NE(nullptr, entry);
   EXPECT_EQ(31u, IvexTest::PackageVersions("yox").size());
   EXPECT_EQ(31u, sizeof(cases) / sizeof(cases[0]));
   Type* task = Plexo::TypeMap::GetType("zeb.Task");
   int32_t slot = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Version* version = FindVersion(Yox(c.name));
      ASSERT_NE(nullptr, version);
      EXPECT_EQ(c.kind, version->GetKind());
      EXPECT_EQ(c.id, version->GetWireId());
      EXPECT_EQ("yoxd3", version->GetWireNamespace());
      EXPECT_EQ("", version->GetAltNamespace());
      EXPECT_EQ(task, version->GetTaskType());
      EXPECT_EQ(entry->index, version->GetNamespaceIndex());
      // The usable versions fill the slots newest first.
      if (c.kind == lts || c.kind == Plexo::VERSION_DEV) {
         ASSERT_LT(slot, entry->ordinalCount);
         EXPECT_EQ(version, entry->officialByOrdinal[slot]);
         ++slot;
      }
   }
   EXPECT_EQ(24, entry->ordinalCount);
   EXPECT_EQ(24, slot);
   EXPECT_EQ("yoxd3", entry->wireNamespace);
   // First, marked, last and extra position.
   EXPECT_EQ(1, entry->currentIndex);
   EXPECT_EQ(1, entry->defaultIndex);
   EXPECT_EQ(23, entry->oldestIndex);
   EXPECT_EQ(-1, entry->extraIndex);
   EXPECT_EQ(FindVersion(Yox("v7_0_3_2")), Version::FindByNamespaceAndId("yoxd3", "7.0.3.2"));
}

// The 148 pairs as the package lists them, and the sets they give.
TEST_F(YoxSchemaTest, ParentPairsAndTheSetsTheyGive)
{
   const auto pairs = IvexTest::ParentPairs("pandl/yox/yox.pversions");
   EXPECT_EQ(148u, pairs.size());
   // Stored by version, the oldest release first, then the features, the
   // development version and the disabled one.
   ASSERT_FALSE(pairs.empty());
   EXPECT_EQ(std::make_pair(Yox("version1"), std::string("zeb.version.version5")), pairs.front());
   EXPECT_EQ(std::make_pair(Yox("disabled"), Yox("unstable")), pairs.back());
   std::map<std::string, size_t> perVersion;
   for (const auto& pair : pairs) {
      ++perVersion[pair.first];
   }
   size_t releases = 0;
   for (const auto& count : perVersion) {
      Version* version = FindVersion(count.first);
      ASSERT_NE(nullptr, version) << count.first;
      releases += version->GetKind() == Plexo::VERSION_LTS ? count.second : 0;
   }
   EXPECT_EQ(58u, releases);
   EXPECT_EQ(68u, perVersion[Yox("unstable")]);
   EXPECT_EQ(3u, perVersion[Yox("disabled")]);

   struct Case {
      const char* version;
      std::vector<std::string> parents;
   };
   const Case cases[] = {
      {"version1", {"zeb.version.version5"}},
      {"version6", {"zeb.version.version6", Yox("version1")}},
      {"version7", {"ryx.version.version1", "zeb.version.version7", Yox("version6")}},
      {"version8", {"ryx.version.version2", "zeb.version.version8", Yox("version7")}},
      {"version9", {"ryx.version.version2", "zeb.version.version9", Yox("version8")}},
      {"version10", {"ryx.version.version10", "zeb.version.version10", Yox("version9")}},
      {"v7_0_3_1", {"zeb.version.v7_0_3_1", Yox("v7_0_3_0")}},
      {"v7_0_3_2", {"ryx.version.v7_0_3_2", "zeb.version.v7_0_3_2", Yox("v7_0_3_1")}},
      {"v8_0_0_1", {"zeb.version.v8_0_0_1", Yox("v8_0_0_0")}},
      {"DeltaMigrationXdw", {"ryx.version.v7_0_3_2", "zeb.version.v8_0_0_1", Yox("v8_0_0_1")}},
      {"VMcrypt_OnlineVMEncryption",
       {"ryx.version.v7_0_3_2", "zeb.version.VMcrypt_IntegrityProtection", "zeb.version.VMcrypt_OnlineVMEncryption",
        Yox("v8_0_0_1")}},
      {"disabled", {"ryx.version.disabled", "zeb.version.disabled", Yox("unstable")}},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.parents, IvexTest::ParentsOf(pairs, Yox(c.version))) << c.version;
   }
   // The development version: every zeb feature but the two the encryption feature names.
   const std::vector<std::string> dev = IvexTest::ParentsOf(pairs, Yox("unstable"));
   ASSERT_EQ(68u, dev.size());
   EXPECT_EQ((std::vector<std::string>{"ryx.version.v7_0_3_2", "ryx.version.pmem_ryx", "ryx.version.wendle_ryx",
                                       "ryx.version.unstable", "zeb.version.v8_0_0_1"}),
             std::vector<std::string>(dev.begin(), dev.begin() + 5));
   EXPECT_EQ((std::vector<std::string>{"zeb.version.unstable", Yox("v8_0_0_1"), Yox("DeltaMigrationXdw"),
                                       Yox("RelationshipManager"), Yox("VMcrypt_OnlineVMEncryption"),
                                       Yox("hostRemovalCheck"), Yox("policyIntrospect"),
                                       Yox("dwAgnosticCompatCheck")}),
             std::vector<std::string>(dev.end() - 8, dev.end()));
   std::set<std::string> zebFeatures;
   for (Version* version : Plexo::NamespaceMap::GetInstance()->FindByPackageName("zeb")->featureVersions.GetVersions()) {
      zebFeatures.insert(version->GetName());
   }
   zebFeatures.erase("zeb.version.VMcrypt_IntegrityProtection");
   zebFeatures.erase("zeb.version.VMcrypt_OnlineVMEncryption");
   EXPECT_EQ(55u, zebFeatures.size());
   EXPECT_EQ(zebFeatures, std::set<std::string>(dev.begin() + 5, dev.end() - 8));

   // Every pair of a release or the development version is in its set.
   for (const auto& pair : pairs) {
      Version* version = FindVersion(pair.first);
      if (version->GetKind() == Plexo::VERSION_LTS || version->GetKind() == Plexo::VERSION_DEV) {
         EXPECT_TRUE(version->IsCompatible(FindVersion(pair.second))) << pair.first << " on " << pair.second;
      }
   }
}

TEST_F(YoxSchemaTest, NewestReleaseReachesEveryOlderOneAndNothingReachesDisabled)
{
   Version* newest = FindVersion(Yox("v8_0_0_1"));
   ASSERT_NE(nullptr, newest);
   const std::set<std::string> set = IvexTest::SetOf(newest);
   for (int32_t slot = 1; slot < YoxEntry()->ordinalCount; ++slot) {
      EXPECT_EQ(1u, set.count(YoxEntry()->officialByOrdinal[slot]->GetName())) << slot;
   }
   EXPECT_EQ(1u, set.count("zeb.version.version5"));
   EXPECT_EQ(0u, set.count(Yox("unstable")));
   // The oldest release stands on the zeb release and nothing newer.
   Version* oldest = FindVersion(Yox("version1"));
   EXPECT_TRUE(oldest->IsCompatible(FindVersion("zeb.version.version5")));
   EXPECT_FALSE(oldest->IsCompatible(FindVersion("zeb.version.version6")));
   EXPECT_FALSE(oldest->IsCompatible(FindVersion(Yox("version6"))));

   Version* disabled = FindVersion(Yox("disabled"));
   ASSERT_NE(nullptr, disabled);
   for (Version* version : IvexTest::PackageVersions("yox")) {
      if (version != disabled) {
         EXPECT_FALSE(version->IsCompatible(disabled)) << version->GetName();
         EXPECT_EQ(0u, IvexTest::SetOf(version).count(Yox("disabled"))) << version->GetName();
      }
   }
   for (const char* key : {"ivex", "yoxapi", "zeb", "ryx"}) {
      for (Version* version : IvexTest::PackageVersions(key)) {
         EXPECT_EQ(0u, IvexTest::SetOf(version).count(Yox("disabled"))) << version->GetName();
      }
   }
}

TEST_F(YoxSchemaTest, PrivilegesOfMethodsAndProperties)
{
   int methods = 0;
   int properties = 0;
   int viewProperties = 0;
   std::vector<std::string> raising;
   for (const std::string& registration : PandlTest::OtherRegistrations()) {
      if (registration.compare(0, 3, "yox") != 0 || registration == "yoxapi") {
         continue;
      }
      for (Type* type : PandlTest::TypesOf(registration)) {
         if (type->GetKind() != Plexo::KIND_MANAGED_OBJECT) {
            continue;
         }
         auto* managed = Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
         const bool relations = type->GetName() == "yox.RelationshipManager";
         for (Plexo::ManagedPropertyImpl* property : PandlTest::OwnProperties(managed)) {
            EXPECT_EQ(relations ? "System.View" : "Global.DWServer", property->GetPrivId())
               << type->GetName() << "." << property->GetName();
            EXPECT_TRUE(property->IsReadOnly()) << type->GetName() << "." << property->GetName();
            ++properties;
            viewProperties += relations ? 1 : 0;
         }
         for (Plexo::ManagedMethodImpl* method : PandlTest::OwnMethods(managed)) {
            EXPECT_EQ("Global.DWServer", method->GetPrivId(type)) << method->GetFullName();
            // No privilege pairs: any target type asks the same.
            EXPECT_EQ("Global.DWServer", method->GetPrivId(Plexo::TypeMap::GetType("zeb.HostSystem")))
               << method->GetFullName();
            EXPECT_EQ(method->GetWsdlName().size() > 5 &&
                         method->GetWsdlName().compare(method->GetWsdlName().size() - 5, 5, "_Task") == 0,
                      method->IsTask())
               << method->GetFullName();
            std::vector<Plexo::DataObjectType*> faults;
            method->GetFaults(faults);
            if (!faults.empty()) {
               raising.push_back(method->GetFullName());
               ASSERT_EQ(1u, faults.size());
               EXPECT_EQ("yox.fault.SecurityConfigFault", faults[0]->GetName());
            }
            ++methods;
         }
      }
   }
   EXPECT_EQ(71, methods);
   EXPECT_EQ(36, properties);
   EXPECT_EQ(19, viewProperties);
   ASSERT_EQ(1u, raising.size());
   EXPECT_NE(std::string::npos, raising[0].find("reloadSslCertificate")) << raising[0];

   // The only fault of the package.
   std::vector<std::string> faultTypes;
   Plexo::TypeMap::GetInstance()->ForEachType([&](Type* type) {
      if (type->GetKind() == Plexo::KIND_FAULT && type->GetName().compare(0, 4, "yox.") == 0) {
         faultTypes.push_back(type->GetName());
      }
   });
   EXPECT_EQ(std::vector<std::string>{"yox.fault.SecurityConfigFault"}, faultTypes);
   Type* fault = Plexo::TypeMap::GetType("yox.fault.SecurityConfigFault");
   EXPECT_EQ("YoxFaultSecurityConfigFault", fault->GetWsdlName());
   EXPECT_EQ("pandl.MethodFault", fault->GetBaseType()->GetName());
}

TEST_F(YoxSchemaTest, RelationEntryTagsInOrder)
{
   Plexo::EnumType* tags = PandlTest::EnumTypeNamed("yox.RelationshipManager.RelationEntry.Tag");
   ASSERT_NE(nullptr, tags);
   const std::vector<std::string> expected = {
      "entityParent",          "folderChildEntities",       "entityDatacenter",
      "datacenterHostFolder",  "datacenterVmFolder",        "datacenterDatastoreFolder",
      "datacenterNetworkFolder", "datacenterDVS",           "datacenterPortgroups",
      "computeResourceHosts",  "computeResourceRootResGroup", "resourceGroupOwner",
      "resourceGroupChildResGroups", "resourceGroupVMs",    "parentDvs",
      "dvsPortgroups",         "hostVMs",                   "vmResGroup",
   };
   EXPECT_EQ(expected, tags->GetValueNames());
   EXPECT_EQ("YoxRelationshipManagerRelationEntryTag", tags->GetWsdlName());
   EXPECT_EQ(Yox("RelationshipManager"), tags->GetVersion()->GetName());
   // One entry list per value, plus "entries".
   auto* manager = PandlTest::ManagedType("yox.RelationshipManager");
   ASSERT_NE(nullptr, manager);
   const std::vector<Plexo::ManagedPropertyImpl*> properties = PandlTest::OwnProperties(manager);
   ASSERT_EQ(19u, properties.size());
   EXPECT_EQ("entries", properties[0]->GetName());
   for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(expected[i] + "Entries", properties[i + 1]->GetName());
      EXPECT_TRUE(properties[i + 1]->IsArray() && properties[i + 1]->IsOptional()) << expected[i];
   }
}

// Both query kinds stand where the query base is expected; a type outside
// that line does not.
TEST_F(YoxSchemaTest, QueryInfoAcceptsBothOfItsKinds)
{
   Version* version = FindVersion(Yox("v8_0_0_1"));
   Type* info = Plexo::TypeMap::GetType("yox.profiler.Query.Info");
   ASSERT_NE(nullptr, info);
   EXPECT_TRUE(PandlTest::DataType("yox.profiler.Query.Info")->GetPropertyList().empty());

   Lattix::Ref<Yox::Profiler::Query::NamesInfo> names(Yox::Profiler::Query::NamesInfo::Create());
   names->GetNames()->Append("LroStats/queued");
   Lattix::Ref<Yox::Profiler::Query::RegexInfo> regex(Yox::Profiler::Query::RegexInfo::Create());
   regex->SetRegex("^Lro.*");
   regex->SetCaseSensitive(true);
   const Plexo::Any* values[] = {names.Get(), regex.Get()};
   for (const Plexo::Any* value : values) {
      SCOPED_TRACE(value->GetType()->GetName());
      EXPECT_TRUE(PandlTest::DataType(value->GetType()->GetName())->IsSubtypeOf(info));
      const std::string text = Plexo::SerializeToXmlString(value, 1024, version);
      Lattix::Ref<Plexo::Any> read;
      Plexo::DeserializeFromXmlString(text, read, version, info, nullptr);
      ASSERT_NE(nullptr, read.Get()) << text;
      EXPECT_EQ(value->GetType(), read->GetType());
      EXPECT_TRUE(Plexo::AnyEquals(value, read.Get(), 0, false)) << text;
      // Where a metadata record is expected the document is refused.
      Lattix::Ref<Plexo::Any> refused;
      EXPECT_ANY_THROW(Plexo::DeserializeFromXmlString(text, refused, version,
                                                       Plexo::TypeMap::GetType("yox.profiler.Metadata"), nullptr));
   }
   // The query's property holds the base type.
   auto* query = PandlTest::ManagedType("yox.profiler.Query");
   ASSERT_NE(nullptr, query);
   EXPECT_EQ(info, query->FindProperty("info")->GetType());
}

} // namespace
