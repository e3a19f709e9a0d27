#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "plexo/misc/ValueText.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "tests/pandl/IvexTestSupport.h"
#include "tests/pandl/PandlTestSupport.h"
#include "tests/pandl/SchemaDocumentSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::DataObject;
using Plexo::DataObjectType;
using Plexo::Type;
using Plexo::Version;
using PandlTest::DataType;
using PandlTest::FindVersion;
using PandlTest::SlotOf;

class RyxSchemaTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   static Plexo::NamespaceEntry* RyxEntry()
   {
      return Plexo::NamespaceMap::GetInstance()->FindByPackageName("ryx");
   }
};

TEST_F(RyxSchemaTest, WireNamesJoinTheComponentsWithSixPrefixed)
{
   std::map<std::string, std::string> offRule;
   for (Type* type : PandlTest::TypesOf("ryx")) {
      std::string joined;
      for (char c : type->GetName().substr(std::string("ryx.").size())) {
         if (c != '.') {
            joined += c;
         }
      }
      if (type->GetWsdlName() != joined) {
         offRule[type->GetName()] = type->GetWsdlName();
      }
   }
   const std::map<std::string, std::string> expected = {
      {"ryx.FileSpec", "RyxFileSpec"},
      {"ryx.ObjectSpec", "RyxObjectSpec"},
      {"ryx.RawFileSpec", "RyxRawFileSpec"},
      {"ryx.TextFileSpec", "RyxTextFileSpec"},
      {"ryx.VirtualDiskSpec", "RyxVirtualDiskSpec"},
      {"ryx.VirtualDiskSpec.AdapterType", "RyxVirtualDiskSpecAdapterType"},
   };
   EXPECT_EQ(expected, offRule);
   EXPECT_EQ("CopySpecCnxSpec", Plexo::TypeMap::GetType("ryx.CopySpec.CnxSpec")->GetWsdlName());
   EXPECT_EQ("FlatDiskSpecAllocateType", Plexo::TypeMap::GetType("ryx.FlatDiskSpec.AllocateType")->GetWsdlName());

   struct Values {
      const char* type;
      std::vector<std::string> values;
   };
   for (const Values& c : {Values{"ryx.CopySpec.OperationType", {"copy", "move"}},
                           Values{"ryx.CopySpec.AgentType", {"kelpd", "yoxa"}},
                           Values{"ryx.VirtualDiskSpec.AdapterType", {"lsiLogic", "busLogic", "ide"}},
                           Values{"ryx.FlatDiskSpec.AllocateType", {"thin", "thick", "zeroedthick",
                                                                    "eagerzeroedthick"}}}) {
      EXPECT_EQ(c.values, PandlTest::EnumTypeNamed(c.type)->GetValueNames()) << c.type;
   }
}

TEST_F(RyxSchemaTest, CopyTakesAnArrayOfSpecificationsAsATask)
{
   Plexo::ManagedObjectType* manager = PandlTest::ManagedType("ryx.RyxManager");
   ASSERT_NE(nullptr, manager);
   EXPECT_EQ("pandl.ManagedObject", manager->GetBaseType()->GetName());
   Plexo::ManagedMethodImpl* copy = manager->GetMethod("copy");
   ASSERT_NE(nullptr, copy);
   EXPECT_EQ("RyxCopy_Task", copy->GetWsdlName());
   EXPECT_TRUE(copy->IsTask());
   EXPECT_FALSE(copy->IsInternal());
   EXPECT_EQ(nullptr, copy->GetResult());
   ASSERT_EQ(1u, copy->GetParameters().size());
   EXPECT_EQ("spec", copy->GetParameters()[0]->GetName());
   EXPECT_EQ("ryx.CopySpec[]", copy->GetParameters()[0]->GetType()->GetName());
   EXPECT_EQ(1, copy->GetParameters()[0]->GetFlags());
   std::vector<DataObjectType*> faults;
   copy->GetFaults(faults);
   std::vector<std::string> names;
   for (DataObjectType* fault : faults) {
      names.push_back(fault->GetName());
   }
   EXPECT_EQ((std::vector<std::string>{"zeb.fault.NetworkCopyFault", "zeb.fault.Timedout", "zeb.fault.NoDiskSpace",
                                       "zeb.fault.CannotAccessFile"}),
             names);
   EXPECT_EQ("", copy->GetPrivId(manager));
   EXPECT_EQ("ryx.version.version1", copy->GetVersion()->GetName());
   EXPECT_EQ("zeb.Task", copy->GetTaskType()->GetName());
}

TEST_F(RyxSchemaTest, SecretsPrintNotShown)
{
   struct Case {
      const char* type;
      const char* secret;
      const char* other;
   };
   for (const Case& c : {Case{"ryx.CopySpec.UsernamePasswd", "password", "username"},
                         Case{"ryx.CopySpec.TicketAuthData", "ticket", "sslThumbprint"}}) {
      SCOPED_TRACE(c.type);
      DataObjectType* type = DataType(c.type);
      ASSERT_NE(nullptr, type);
      EXPECT_TRUE(type->FindProperty(c.secret)->IsSecret());
      EXPECT_FALSE(type->FindProperty(c.other)->IsSecret());
      Ref<Any> value;
      type->CreateInstance(value);
      auto* object = static_cast<DataObject*>(value.Get());
      type->FindProperty(c.secret)->SetString(object, "s3cr3t-value");
      type->FindProperty(c.other)->SetString(object, "visible-text");
      const std::string hidden = Plexo::SerializeAsText(value.Get(), Plexo::TEXT_HIDE_SECRETS);
      EXPECT_NE(std::string::npos, hidden.find("(not shown)")) << hidden;
      EXPECT_EQ(std::string::npos, hidden.find("s3cr3t-value")) << hidden;
      EXPECT_NE(std::string::npos, hidden.find("visible-text")) << hidden;
      // On the wire the secret travels like any string.
      const std::string wire = Plexo::SerializeToXmlString(value.Get(), 1024, SlotOf("ryx", 1));
      EXPECT_NE(std::string::npos, wire.find("s3cr3t-value")) << wire;
   }
   EXPECT_EQ(514, DataType("ryx.CopySpec.TicketAuthData")->FindProperty("ticket")->GetFlags());
   EXPECT_EQ(512, DataType("ryx.CopySpec.UsernamePasswd")->FindProperty("password")->GetFlags());
}

TEST_F(RyxSchemaTest, SlotsHoldTheReleasesNewestFirst)
{
   Plexo::NamespaceEntry* entry = RyxEntry();
   ASSERT_NE(nullptr, entry);
   const char* const slots[][2] = {
      {"unstable", "ryx/u37B5611B"}, {"v7_0_3_2", "ryx/7.0.3.2"}, {"v7_0_3_0", "ryx/7.0.3.0"},
      {"v7_0_2_1", "ryx/7.0.2.1"},   {"v7_0_1_0", "ryx/7.0.1.0"}, {"v7_0", "ryx/7.0.0.0"},
      {"version14", "ryx/6.7.2"},    {"version13", "ryx/6.7.1"},  {"version12", "ryx/6.7"},
      {"version11", "ryx/6.5"},      {"version10", "ryx/6.0"},    {"version3", "ryx/3.0"},
      {"version2", "ryx/2.0"},       {"version1", "ryx/1.0"},
   };
   ASSERT_EQ(14, entry->ordinalCount);
   for (int32_t slot = 0; slot < entry->ordinalCount; ++slot) {
      Version* version = entry->officialByOrdinal[slot];
      ASSERT_NE(nullptr, version) << slot;
      EXPECT_EQ(std::string("ryx.version.") + slots[slot][0], version->GetName()) << slot;
      EXPECT_EQ(slots[slot][1], version->GetKey()) << slot;
      EXPECT_EQ(slot == 0 ? Plexo::VERSION_DEV : Plexo::VERSION_LTS, version->GetKind()) << slot;
   }
   // Seventeen entries: the fourteen slots, two features and the disabled version.
   struct Other {
      const char* name;
      Plexo::VersionKind kind;
      const char* id;
   };
   for (const Other& other : {Other{"ryx.version.pmem_ryx", Plexo::VERSION_FEATURE, "f2A90DEA0"},
                              Other{"ryx.version.wendle_ryx", Plexo::VERSION_FEATURE, "f18334203"},
                              Other{"ryx.version.disabled", Plexo::VERSION_DISABLED, ""}}) {
      Version* version = FindVersion(other.name);
      ASSERT_NE(nullptr, version) << other.name;
      EXPECT_EQ(other.kind, version->GetKind()) << other.name;
      EXPECT_EQ(other.id, version->GetWireId()) << other.name;
   }
   EXPECT_EQ(2u, entry->featureVersions.GetVersions().size());
   EXPECT_EQ("/sdk/ryxServiceVersions.xml", entry->versionsDocumentPath);
}

// The parents a release names directly: the members of its set that no
// other member's set already holds.
std::set<std::string> DirectParents(const Version* version)
{
   std::vector<Version*> ancestors = version->GetAncestors();
   std::set<std::string> direct;
   for (Version* candidate : ancestors) {
      bool implied = candidate == version;
      for (Version* other : ancestors) {
         implied = implied || (other != version && other != candidate && other->IsCompatible(candidate));
      }
      if (!implied) {
         direct.insert(candidate->GetName());
      }
   }
   return direct;
}

TEST_F(RyxSchemaTest, SeventeenEntriesOfTheirOwnNamespace)
{
   Plexo::NamespaceEntry* entry = RyxEntry();
   ASSERT_NE(nullptr, entry);
   std::vector<Version*> all = entry->releaseVersions.GetVersions();
   const std::vector<Version*>& features = entry->featureVersions.GetVersions();
   all.insert(all.end(), features.begin(), features.end());
   all.push_back(FindVersion("ryx.version.disabled"));
   EXPECT_EQ(17u, all.size());
   Type* task = Plexo::TypeMap::GetType("zeb.Task");
   for (Version* version : all) {
      const std::string& name = version->GetName();
      EXPECT_EQ(0, version->GetFlags()) << name;
      EXPECT_EQ("ryx", version->GetWireNamespace()) << name;
      EXPECT_EQ("ryx", version->GetAltNamespace()) << name;
      EXPECT_EQ(task, version->GetTaskType()) << name;
      EXPECT_EQ(entry->index, version->GetNamespaceIndex()) << name;
   }
   struct Case {
      const char* release;
      std::set<std::string> parents;
   };
   const Case cases[] = {
      {"ryx.version.v7_0_3_2", {"ryx.version.v7_0_3_0", "zeb.version.v7_0_3_2"}},
      {"ryx.version.version12", {"ryx.version.version11", "zeb.version.version12"}},
      {"ryx.version.version11", {"ryx.version.version10"}},
      {"ryx.version.version10", {"ryx.version.version3", "pandl.reflect.version.version2"}},
      {"ryx.version.version2", {"ryx.version.version1", "pandl.reflect.version.version1"}},
      {"ryx.version.version1", {"zeb.version.version1"}},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.parents, DirectParents(FindVersion(c.release))) << c.release;
   }
   // The development version holds both features, every host API feature
   // and the host API's development version.
   Version* unstable = SlotOf("ryx", 0);
   for (const char* name : {"ryx.version.pmem_ryx", "ryx.version.wendle_ryx", "zeb.version.unstable",
                            "zeb.version.LiveUpdate", "zeb.version.CPU_Scheduler_Info", "ryx.version.v7_0_3_2"}) {
      EXPECT_TRUE(unstable->IsCompatible(FindVersion(name))) << name;
   }
   EXPECT_FALSE(unstable->IsCompatible(FindVersion("ryx.version.disabled")));
   EXPECT_EQ(std::vector<Version*>{FindVersion("ryx.version.wendle_ryx")},
             FindVersion("ryx.version.wendle_ryx")->GetAncestors());
}

// The 91 pairs as the package lists them, oldest version first; every
// release and the development version hold what they name.
TEST_F(RyxSchemaTest, NinetyOneParentPairs)
{
   const auto pairs = IvexTest::ParentPairs("pandl/ryx/ryx.pversions");
   EXPECT_EQ(91u, pairs.size());
   ASSERT_FALSE(pairs.empty());
   EXPECT_EQ(std::make_pair(std::string("ryx.version.version1"), std::string("zeb.version.version1")), pairs.front());
   EXPECT_EQ(std::make_pair(std::string("ryx.version.disabled"), std::string("zeb.version.disabled")), pairs.back());
   // The development version: the newest release, both features, the host
   // API's newest release, its 57 features and its development version last.
   const std::vector<std::string> dev = IvexTest::ParentsOf(pairs, "ryx.version.unstable");
   ASSERT_EQ(62u, dev.size());
   EXPECT_EQ("ryx.version.v7_0_3_2", dev.front());
   EXPECT_EQ("zeb.version.unstable", dev.back());
   for (const auto& pair : pairs) {
      Version* version = FindVersion(pair.first);
      ASSERT_NE(nullptr, version) << pair.first;
      ASSERT_NE(nullptr, FindVersion(pair.second)) << pair.second;
      if (version->GetKind() == Plexo::VERSION_LTS || version->GetKind() == Plexo::VERSION_DEV) {
         EXPECT_TRUE(version->IsCompatible(FindVersion(pair.second))) << pair.first << " on " << pair.second;
      }
   }
}

TEST_F(RyxSchemaTest, ServesSlotsOneToThirteenWithoutExtra)
{
   Plexo::NamespaceEntry* entry = RyxEntry();
   ASSERT_NE(nullptr, entry);
   EXPECT_EQ(-1, entry->extraIndex);
   std::vector<int32_t> served;
   std::vector<int32_t> current;
   entry->ForEachSupportedVersion([&](Version* version, bool isDefault) {
      for (int32_t slot = 0; slot < entry->ordinalCount; ++slot) {
         if (entry->officialByOrdinal[slot] == version) {
            served.push_back(slot);
            if (isDefault) {
               current.push_back(slot);
            }
         }
      }
   });
   std::vector<int32_t> expected;
   for (int32_t slot = 1; slot <= 13; ++slot) {
      expected.push_back(slot);
   }
   EXPECT_EQ(expected, served);
   EXPECT_EQ(std::vector<int32_t>{1}, current);
}

TEST_F(RyxSchemaTest, ReleasesIncludeTheZebReleasesTheyName)
{
   Version* version12 = FindVersion("ryx.version.version12");
   Version* zeb12 = FindVersion("zeb.version.version12");
   ASSERT_NE(nullptr, version12);
   ASSERT_NE(nullptr, zeb12);
   EXPECT_TRUE(version12->IsCompatible(zeb12));
   for (Version* inherited : zeb12->GetAncestors()) {
      EXPECT_TRUE(version12->IsCompatible(inherited)) << inherited->GetName();
   }
   struct Case {
      const char* other;
      bool included;
   };
   for (const Case& c : {Case{"zeb.version.version11", true}, Case{"zeb.version.version1", true},
                         Case{"pandl.reflect.version.version2", true}, Case{"pandl.reflect.version.version1", true},
                         Case{"ryx.version.version11", true}, Case{"ryx.version.version1", true},
                         Case{"zeb.version.version13", false}, Case{"ryx.version.version13", false},
                         Case{"ryx.version.wendle_ryx", false}}) {
      EXPECT_EQ(c.included, version12->IsCompatible(FindVersion(c.other))) << c.other;
   }
   // The oldest release stands on the oldest host API release.
   EXPECT_TRUE(SlotOf("ryx", 13)->IsCompatible(FindVersion("zeb.version.version1")));
   EXPECT_FALSE(SlotOf("ryx", 13)->IsCompatible(FindVersion("zeb.version.version2")));
}

TEST_F(RyxSchemaTest, FeatureRecordsExistOnlyForTheirFeatureAndTheDevelopmentVersion)
{
   struct Case {
      const char* type;
      const char* feature;
   };
   for (const Case& c : {Case{"ryx.ObjectSpec", "ryx.version.wendle_ryx"},
                         Case{"ryx.PMemFlatDiskSpec", "ryx.version.pmem_ryx"}}) {
      SCOPED_TRACE(c.type);
      Type* type = Plexo::TypeMap::GetType(c.type);
      ASSERT_NE(nullptr, type);
      EXPECT_EQ(c.feature, type->GetVersion()->GetName());
      EXPECT_TRUE(FindVersion(c.feature)->IsCompatible(type->GetVersion()));
      EXPECT_TRUE(SlotOf("ryx", 0)->IsCompatible(type->GetVersion()));
      for (int32_t slot = 1; slot < 14; ++slot) {
         EXPECT_FALSE(SlotOf("ryx", slot)->IsCompatible(type->GetVersion())) << slot;
      }
   }
   EXPECT_EQ("ryx.version.wendle_ryx",
             DataType("ryx.CopySpec.Location")->FindProperty("parentFilePath")->GetVersion()->GetName());
   // Declared on both types, newer than the second one.
   EXPECT_EQ("ryx.version.version1", DataType("ryx.SESparseDiskSpec")->GetVersion()->GetName());
   for (const char* name : {"ryx.SESparseDiskSpec", "ryx.SESparseBaseDiskSpec"}) {
      EXPECT_EQ("ryx.version.version2", DataType(name)->FindProperty("grainSize")->GetVersion()->GetName()) << name;
      EXPECT_EQ(1u, PandlTest::OwnRecords(DataType(name)).size()) << name;
   }
}

TEST_F(RyxSchemaTest, CopySpecificationDecodesWithItsDiskSpecification)
{
   Ref<Any> read = PandlTest::ReadDocument(
      "CopySpec",
      "<source><filePath>/store/ds1/vm1/disk.img</filePath></source>"
      "<destination><filePath>/store/ds2/vm1/disk.img</filePath><cnxSpec><host>h2</host><port>902</port>"
      "<authData xsi:type=\"CopySpecTicketAuthData\"><ticket>t-1</ticket></authData><useSSL>true</useSSL>"
      "<agentType>kelpd</agentType></cnxSpec></destination><opType>copy</opType>"
      "<fileSpec xsi:type=\"TwoGBSparseDiskSpec\"><adapterType>lsiLogic</adapterType>"
      "<preserveIdentity>true</preserveIdentity><srcParentPath>/store/ds1/base.img</srcParentPath></fileSpec>"
      "<option><failOnError>true</failOnError><overwriteDestination>false</overwriteDestination></option>",
      "ryx", "7.0.3.2");
   ASSERT_TRUE(read);
   EXPECT_EQ("ryx.CopySpec", read->GetType()->GetName());
   DataObjectType* spec = DataType("ryx.CopySpec");
   Ref<Any> fileSpec;
   spec->FindProperty("fileSpec")->GetObject(static_cast<DataObject*>(read.Get()), fileSpec);
   ASSERT_TRUE(fileSpec);
   EXPECT_EQ("ryx.TwoGBSparseDiskSpec", fileSpec->GetType()->GetName());
   EXPECT_EQ("/store/ds1/base.img", DataType("ryx.SparseDiskSpec")
                                       ->FindProperty("srcParentPath")
                                       ->GetString(static_cast<DataObject*>(fileSpec.Get())));
   Ref<Any> destination;
   spec->FindProperty("destination")->GetObject(static_cast<DataObject*>(read.Get()), destination);
   Ref<Any> cnx;
   DataType("ryx.CopySpec.Location")->FindProperty("cnxSpec")->GetObject(static_cast<DataObject*>(destination.Get()), cnx);
   Ref<Any> auth;
   DataType("ryx.CopySpec.CnxSpec")->FindProperty("authData")->GetObject(static_cast<DataObject*>(cnx.Get()), auth);
   EXPECT_EQ("ryx.CopySpec.TicketAuthData", auth->GetType()->GetName());
   EXPECT_EQ("kelpd",
             DataType("ryx.CopySpec.CnxSpec")->FindProperty("agentType")->GetString(static_cast<DataObject*>(cnx.Get())));
}

} // namespace
