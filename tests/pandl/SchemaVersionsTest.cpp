/*
 * Checks the version graph that starting the API builds for the "zeb" package and for the packages
 * it stands on, against tables written out here by hand. The fixture starts the API once for its
 * suite, and its tests then read the shared global registries: versions by name or peer identity,
 * release slots, ancestor sets, and the types that carry versions. Parent links are not read from
 * the registry but worked out from the ancestor sets. The feature-switch cases need a query
 * installed before the API starts, so each runs in a child process and reports through its exit
 * code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plexo/typeSystem/versions/Version.h"
#include "tests/pandl/PandlTestSupport.h"

namespace {

using Plexo::Version;
using PandlTest::FindVersion;

// The 57 feature versions of "zeb", in the order the package lists them.
const std::vector<std::string>& ZebFeatures()
{
   // Order matters here as well as membership: the switching case walks this list backwards to get
   // the order in which the package asks for its features. A function-local static gives callers
   // one container, so iterators taken through separate calls belong together.
   static const std::vector<std::string> names = {
      "vmMisc", "vdcs", "obol_datastore_scalability", "vGPU_Cpt_On_glissen_Stream", "toolsOffHost",
      "resetportstatistics", "pr1803450", "pr1429825", "pcieHotPlugOfFPT", "pciSriovExtendedID", "pciDeviceExt",
      "ocmSupportedForReconfigure", "nativeSnapshot", "hwh2_0", "hostVendorSpecificStatus", "hostProfiles",
      "hostCertificateManagement", "hostAccessManager", "guestDetailedData", "gosCrashRemediation",
      "fourKnStorageSupport", "dnd", "bmcInfo", "HovraExternalStorageSupport", "PALISOR_DP_QUIESCED_SNAPSHOT",
      "LODEX_DeltaCompEnsureDurability", "VQAT", "VMcrypt_V4", "VMcrypt_OnlineVMEncryption",
      "VMcrypt_IntegrityProtection", "VMcrypt3_KeyCustomAttribute", "VM_CLONE_SWITCH_HOST_EMM",
      "BRUL_QuickLaunchPreload", "WURL_ReadOnlyDisk", "MIRREL_173", "TOLVAR_NestedFilters", "Tools_Update_Health",
      "SRIOVValidNumVFs", "ProvisioningEventRefresh", "PodVMOnWURL", "PMemV2", "OVF_SINGLEDEPLOY_API",
      "XyqLiveUpdate", "NFS_ZUKPORTBIND", "MemoryTiering", "LiveUpdate", "GreenMetrics", "FileLockInfo_GSS34",
      "FT_VBS_SUPPORT", "FT_BRX_METRO_CLUSTER", "FCD_YURM_SUPPORT", "EventsOrdering", "E2ENativeNVMeSupport",
      "DiskGroupHOVRA", "BRX_LB_REASONCODE", "ClusteredZur_V1", "CPU_Scheduler_Info",
   };
   return names;
}

std::string Zeb(const std::string& shortName)
{
   // Feature tables and the feature query use the short name, while registry lookups need the full
   // one: "vmMisc" becomes "zeb.version.vmMisc".
   return "zeb.version." + shortName;
}

// The parents a version names directly: the members of its compatible set
// that no other member's set already holds.
std::set<std::string> DirectParents(const Version* version)
{
   // The set includes the version itself, which is why a feature version with no parents still has
   // a set of one. The version has to be skipped both as a candidate and as a witness.
   std::vector<Version*> ancestors = version->GetAncestors();
   std::set<std::string> direct;
   for (Version* candidate : ancestors) {
      if (candidate == version) {
         continue;
      }
      bool implied = false;
      for (Version* other : ancestors) {
         // Both exclusions are needed. The version's own set holds every candidate, and each
         // candidate's set holds itself, so either one would mark everything as implied. For
         // v7_0_3_2, v7_0_3_0 is dropped because the set of v7_0_3_1 already holds it, while
         // v7_0_3_1 is in no other member's set and stays.
         if (other != version && other != candidate && other->IsCompatible(candidate)) {
            implied = true;
            break;
         }
      }
      if (!implied) {
         direct.insert(candidate->GetName());
      }
   }
   return direct;
}

// Relies on the type system being started with no feature query set by this suite. The tests only
// read what the start registered, so they may run in any order.
class SchemaVersionsTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite, not once per test, so all of them look at the
   // same registered versions.
   static void SetUpTestSuite() { PandlTest::StartApi(); }

   static Plexo::NamespaceEntry* ZebEntry()
   {
      Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("zeb");
      // ASSERT_NE cannot be used in a function that returns a value, so a null entry is recorded
      // as a failure and still returned. Callers therefore assert on the result again before using
      // it.
      EXPECT_NE(nullptr, entry);
      return entry;
   }
};

TEST_F(SchemaVersionsTest, ZebSlotsHoldTheReleasesNewestFirst)
{
   struct Slot {
      const char* name;
      const char* key;
   };
   // The position in this table is the slot number: 0 is the development version, 1 the newest
   // release and 28 the oldest. A key is the wire namespace and the wire id joined by a slash, so
   // "zeb25/6.7.3" is what the peer lookup below splits into "zeb25" and "6.7.3".
   const Slot slots[] = {
      {"unstable", "zeb25/u25FE9E58"}, {"v8_0_0_1", "zeb25/8.0.0.1"}, {"v8_0_0_0", "zeb25/8.0.0.0"},
      {"v7_0_3_2", "zeb25/7.0.3.2"},   {"v7_0_3_1", "zeb25/7.0.3.1"}, {"v7_0_3_0", "zeb25/7.0.3.0"},
      {"v7_0_2_1", "zeb25/7.0.2.1"},   {"v7_0_2_0", "zeb25/7.0.2.0"}, {"v7_0_1_1", "zeb25/7.0.1.1"},
      {"v7_0_1_0", "zeb25/7.0.1.0"},   {"v7_0_0_2", "zeb25/7.0.0.2"}, {"v7_0", "zeb25/7.0.0.0"},
      {"v6_9_1", "zeb25/6.9.1"},       {"v6_8_7", "zeb25/6.8.7"},     {"version15", "zeb25/6.7.3"},
      {"version14", "zeb25/6.7.2"},    {"version13", "zeb25/6.7.1"},  {"version12", "zeb25/6.7"},
      {"version11", "zeb25/6.5"},      {"version10", "zeb25/6.0"},    {"version9", "zeb25/5.5"},
      {"version8", "zeb25/5.1"},       {"version7", "zeb25/5.0"},     {"version6", "zeb25/4.1"},
      {"version5", "zeb25/4.0"},       {"version4", "zeb25/2.5u2server"}, {"version3", "zeb25/2.5u2"},
      {"version2", "zeb25/2.5"},       {"version1", "zeb2/2.0"},
   };
   Plexo::NamespaceEntry* entry = ZebEntry();
   ASSERT_NE(nullptr, entry);
   ASSERT_EQ(29, entry->ordinalCount);
   // Must hold before the loop, because the loop runs to the registry's count and indexes this
   // table with it. A new release needs a row here at its slot, and it shifts the slot numbers
   // used in the other tests.
   ASSERT_EQ(sizeof(slots) / sizeof(slots[0]), static_cast<size_t>(entry->ordinalCount));
   for (int32_t slot = 0; slot < entry->ordinalCount; ++slot) {
      Version* version = entry->officialByOrdinal[slot];
      ASSERT_NE(nullptr, version) << slot;
      EXPECT_EQ(Zeb(slots[slot].name), version->GetName()) << slot;
      EXPECT_EQ(slots[slot].key, version->GetKey()) << slot;
      EXPECT_EQ(slot == 0 ? Plexo::VERSION_DEV : Plexo::VERSION_LTS, version->GetKind()) << slot;
      // Pointer equality: the slot and the lookup by name must lead to the same object, not merely
      // to one with equal fields.
      EXPECT_EQ(version, FindVersion(version->GetName())) << slot;
   }
   EXPECT_EQ("u25FE9E58", entry->officialByOrdinal[0]->GetWireId());
   EXPECT_EQ("zeb2", entry->officialByOrdinal[28]->GetWireNamespace());
   // Found again by the identity a peer sends.
   EXPECT_EQ(FindVersion("zeb.version.version15"), Version::FindByNamespaceAndId("zeb25", "6.7.3"));
   EXPECT_EQ(FindVersion("zeb.version.version1"), Version::FindByNamespaceAndId("zeb2", "2.0"));
   EXPECT_EQ("zeb25", entry->wireNamespace);
}

TEST_F(SchemaVersionsTest, ZebDeclaresEightySevenVersions)
{
   Plexo::NamespaceEntry* entry = ZebEntry();
   ASSERT_NE(nullptr, entry);
   Version* disabled = FindVersion("zeb.version.disabled");
   ASSERT_NE(nullptr, disabled);
   // A copy, so that features and the disabled version can be appended without touching the
   // registry's own list. The total is 29 releases, the development version among them, plus 57
   // features plus the disabled version: 87.
   std::vector<Version*> all = entry->releaseVersions.GetVersions();
   const std::vector<Version*>& features = entry->featureVersions.GetVersions();
   all.insert(all.end(), features.begin(), features.end());
   all.push_back(disabled);
   EXPECT_EQ(87u, all.size());
   EXPECT_EQ(57u, features.size());

   Plexo::Type* task = Plexo::TypeMap::GetType("zeb.Task");
   for (Version* version : all) {
      const std::string& name = version->GetName();
      // version3, in slot 26, is the one version whose flags differ from the rest.
      EXPECT_EQ(name == "zeb.version.version3" ? 6 : 4, version->GetFlags()) << name;
      EXPECT_EQ("zeb25", version->GetAltNamespace()) << name;
      // The oldest release is spoken to under its own wire namespace, yet its alternative
      // namespace is "zeb25" like that of the others.
      EXPECT_EQ(name == "zeb.version.version1" ? "zeb2" : "zeb25", version->GetWireNamespace()) << name;
      EXPECT_EQ(task, version->GetTaskType()) << name;
      EXPECT_EQ(entry->index, version->GetNamespaceIndex()) << name;
   }
   for (const std::string& feature : ZebFeatures()) {
      Version* version = FindVersion(Zeb(feature));
      ASSERT_NE(nullptr, version) << feature;
      EXPECT_EQ(Plexo::VERSION_FEATURE, version->GetKind()) << feature;
      EXPECT_EQ('f', version->GetWireId()[0]) << feature;
      // The letter 'f' and eight more characters, as in "fBAF40887".
      EXPECT_EQ(9u, version->GetWireId().size()) << feature;
      // A feature version's set is itself alone.
      EXPECT_EQ(1u, version->GetAncestors().size()) << feature;
   }
   EXPECT_EQ("fBAF40887", FindVersion("zeb.version.LiveUpdate")->GetWireId());
   EXPECT_EQ("fE09B52FC", FindVersion("zeb.version.XyqLiveUpdate")->GetWireId());

   // The disabled version has no id, belongs to no set but its own and is
   // never served.
   EXPECT_EQ(Plexo::VERSION_DISABLED, disabled->GetKind());
   EXPECT_EQ("", disabled->GetWireId());
   EXPECT_EQ(std::vector<Version*>{disabled}, disabled->GetAncestors());
   // Covers the development version in slot 0 too, whose set holds the features but must not hold
   // the disabled version.
   for (int32_t slot = 0; slot < entry->ordinalCount; ++slot) {
      EXPECT_FALSE(entry->officialByOrdinal[slot]->IsCompatible(disabled)) << slot;
   }
}

TEST_F(SchemaVersionsTest, ZebServesSlotsOneToTwentyFourThenTwentySix)
{
   Plexo::NamespaceEntry* entry = ZebEntry();
   ASSERT_NE(nullptr, entry);
   std::vector<int32_t> served;
   std::vector<int32_t> current;
   // Translates each visited version back to its slot number, so the comparison below checks the
   // order of the visit as well as which versions are visited.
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
   // Slot 24 is version5 and slot 26 is version3. The gap leaves out version4 in slot 25, and the
   // list ends before version2 and version1 in slots 27 and 28.
   for (int32_t slot = 1; slot <= 24; ++slot) {
      expected.push_back(slot);
   }
   expected.push_back(26);
   EXPECT_EQ(expected, served);
   // Exactly one version may be flagged as the default, and it is the newest release, not the
   // development version in slot 0.
   EXPECT_EQ(std::vector<int32_t>{1}, current);
   EXPECT_EQ("/sdk/zebServiceVersions.xml", entry->versionsDocumentPath);
}

// Each release names its parents; the set of a release holds every older
// release and the versions of other namespaces its chain names, so the
// dependencies register before "zeb".
TEST_F(SchemaVersionsTest, ZebParentsAsTheirSetsShowThem)
{
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   const int32_t zeb = namespaces->GetNamespaceIndex("zeb");
   EXPECT_LT(namespaces->GetNamespaceIndex("pandl.reflect"), zeb);
   EXPECT_LT(namespaces->GetNamespaceIndex("pandl.query"), zeb);

   struct Case {
      const char* version;
      std::set<std::string> parents;
   };
   // A version of another package appears as a parent where the chain first reaches it. version10
   // lists the second "pandl.reflect" version because version9's set reaches only the first one,
   // through version7. version8 lists nothing from "pandl.query", since version7 already brings in
   // version4 of it.
   const Case cases[] = {
      {"v8_0_0_1", {Zeb("v8_0_0_0")}},
      {"v8_0_0_0", {Zeb("v7_0_3_2")}},
      {"v7_0_3_2", {Zeb("v7_0_3_1")}},
      {"v7_0_3_1", {Zeb("v7_0_3_0")}},
      {"v7_0_3_0", {Zeb("v7_0_2_1")}},
      {"v7_0_2_1", {Zeb("v7_0_2_0")}},
      {"v7_0_2_0", {Zeb("v7_0_1_1")}},
      {"v7_0_1_1", {Zeb("v7_0_1_0")}},
      {"v7_0_1_0", {Zeb("v7_0_0_2")}},
      {"v7_0_0_2", {Zeb("v7_0")}},
      {"v7_0", {Zeb("v6_9_1")}},
      {"v6_9_1", {Zeb("v6_8_7")}},
      {"v6_8_7", {Zeb("version15")}},
      {"version15", {Zeb("version14")}},
      {"version14", {Zeb("version13")}},
      {"version13", {Zeb("version12")}},
      {"version12", {Zeb("version11")}},
      {"version11", {Zeb("version10")}},
      {"version10", {Zeb("version9"), "pandl.reflect.version.version2"}},
      {"version9", {Zeb("version8")}},
      {"version8", {Zeb("version7")}},
      {"version7", {Zeb("version6"), "pandl.query.version.version4", "pandl.reflect.version.version1"}},
      {"version6", {Zeb("version5"), "pandl.query.version.version3"}},
      {"version5", {Zeb("version4"), "pandl.query.version.version2"}},
      {"version4", {Zeb("version3")}},
      {"version3", {Zeb("version2")}},
      {"version2", {Zeb("version1")}},
      {"version1", {"pandl.query.version.version1"}},
   };
   // Counts parent links over the whole package. The 28 rows give 33, as version10, version6 and
   // version5 each have one extra parent and version7 has two.
   size_t pairs = 0;
   for (const Case& c : cases) {
      Version* version = FindVersion(Zeb(c.version));
      ASSERT_NE(nullptr, version) << c.version;
      EXPECT_EQ(c.parents, DirectParents(version)) << c.version;
      pairs += c.parents.size();
   }
   // The development version stands on the newest release and every feature.
   std::set<std::string> devParents = {Zeb("v8_0_0_1")};
   for (const std::string& feature : ZebFeatures()) {
      devParents.insert(Zeb(feature));
   }
   EXPECT_EQ(devParents, DirectParents(FindVersion("zeb.version.unstable")));
   // Adds 58, the newest release and 57 features, which makes 91. One for the disabled version and
   // 57 for the features bring that to 149.
   pairs += devParents.size();
   // With the disabled version's pair and one pair per feature: 149.
   EXPECT_EQ(149u, pairs + 1 + ZebFeatures().size());

   Version* version7 = FindVersion("zeb.version.version7");
   // Mixes direct parents with versions reached only through several steps, such as
   // "pandl.version.version0", to show that compatibility follows the whole chain.
   for (const char* older : {"pandl.query.version.version4", "pandl.reflect.version.version1", "zeb.version.version6",
                             "zeb.version.version1", "pandl.query.version.version1", "pandl.version.version0"}) {
      EXPECT_TRUE(version7->IsCompatible(FindVersion(older))) << older;
   }
   // Compatibility runs one way: a later release, a later version of a dependency and a feature
   // all stay outside the older release's set.
   for (const char* newer : {"zeb.version.version8", "pandl.reflect.version.version2", "zeb.version.vmMisc"}) {
      EXPECT_FALSE(version7->IsCompatible(FindVersion(newer))) << newer;
   }
}

// A type of the host API names a version of "zeb": a base-package version
// belongs to a restated record only, never to the type that holds it.
TEST_F(SchemaVersionsTest, EveryZebTypeCarriesAZebVersion)
{
   Plexo::NamespaceEntry* entry = ZebEntry();
   ASSERT_NE(nullptr, entry);
   size_t types = 0;
   for (const std::string& registration : PandlTest::ZebRegistrations()) {
      for (Plexo::Type* type : PandlTest::TypesOf(registration)) {
         ++types;
         // Stops the test at the first type without a version, since the next check dereferences
         // it.
         ASSERT_NE(nullptr, type->GetVersion()) << type->GetName();
         EXPECT_EQ(entry->index, type->GetVersion()->GetNamespaceIndex())
            << type->GetName() << " carries " << type->GetVersion()->GetName();
      }
   }
   // The exact total keeps the loop honest: with no registrations or an empty one, the checks
   // above would pass without looking at anything. It has to change whenever a "zeb" type is added
   // or removed.
   EXPECT_EQ(3779u, types);
   // The card and the backing nested in it take the version of the card's
   // oldest own field; the restated record keeps the base package's.
   Plexo::DataObjectType* card = PandlTest::DataType("zeb.vm.device.VirtualEthernetCard");
   EXPECT_EQ("zeb.version.version1", card->GetVersion()->GetName());
   Plexo::Type* legacy = Plexo::TypeMap::GetType("zeb.vm.device.VirtualEthernetCard.LegacyNetworkBackingInfo");
   EXPECT_EQ("zeb.version.version1", legacy->GetVersion()->GetName());
   // "dynamicProperty" is such a restated record: it is found on the card but keeps its "pandl"
   // version, older than the card's own.
   EXPECT_EQ("pandl.version.version0", card->FindProperty("dynamicProperty")->GetVersion()->GetName());
}

// The versions of the type system's own packages.
TEST_F(SchemaVersionsTest, CorePackagesVersions)
{
   struct Case {
      const char* name;
      const char* wireNamespace;
      const char* wireId;
      const char* altNamespace;
      std::set<std::string> parents;
   };
   // A second parent shows where a package moves to a newer base. Version2 of "pandl.query" adds
   // "pandl.version.version1" because its version1 reaches only version0, and version3 adds
   // nothing because version2 already covers its base.
   const Case cases[] = {
      {"pandl.version.version2", "", "", "zeb25", {"pandl.version.version1"}},
      {"pandl.version.version1", "", "", "zeb25", {"pandl.version.version0"}},
      {"pandl.version.version0", "", "", "zeb25", {}},
      {"pandl.infra.version.version1", "infra", "1.0", "zeb25", {"pandl.version.version2"}},
      {"pandl.query.version.version4", "", "", "zeb25", {"pandl.query.version.version3", "pandl.version.version2"}},
      {"pandl.query.version.version3", "", "", "zeb25", {"pandl.query.version.version2"}},
      {"pandl.query.version.version2", "", "", "zeb25", {"pandl.query.version.version1", "pandl.version.version1"}},
      {"pandl.query.version.version1", "", "", "zeb25", {"pandl.version.version0"}},
      {"pandl.reflect.version.version2", "reflect", "2.0", "reflect", {"pandl.reflect.version.version1"}},
      {"pandl.reflect.version.version1", "reflect", "1.0", "reflect", {"pandl.version.version2"}},
   };
   std::set<std::string> namespaces;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Version* version = FindVersion(c.name);
      ASSERT_NE(nullptr, version);
      EXPECT_EQ(Plexo::VERSION_LTS, version->GetKind());
      EXPECT_EQ(c.wireNamespace, version->GetWireNamespace());
      EXPECT_EQ(c.wireId, version->GetWireId());
      EXPECT_EQ(c.altNamespace, version->GetAltNamespace());
      EXPECT_EQ("", version->GetOfficialVersion()->GetTaskTypeName());
      EXPECT_EQ(nullptr, version->GetTaskType());
      EXPECT_EQ(c.parents, DirectParents(version));
      // The ten versions must collapse into the four packages expected below, which shows that
      // each is filed under its own package and not under "zeb".
      namespaces.insert(Plexo::NamespaceMap::GetInstance()->GetEntry(version->GetNamespaceIndex())->packageName);
   }
   EXPECT_EQ((std::set<std::string>{"pandl", "pandl.infra", "pandl.query", "pandl.reflect"}), namespaces);
   // The faults register under "pandl" and have no namespace of their own.
   EXPECT_EQ(-1, Plexo::NamespaceMap::GetInstance()->GetNamespaceIndex("pandl.fault"));
   EXPECT_EQ(Version::FindByNamespaceAndId("reflect", "2.0"), FindVersion("pandl.reflect.version.version2"));
   EXPECT_EQ(Version::FindByNamespaceAndId("infra", "1.0"), FindVersion("pandl.infra.version.version1"));
}

// What the child of the switching case saw; empty when all went as expected.
std::string CheckSwitchedOffFeatures(const std::vector<std::string>& asked)
{
   std::ostringstream failures;
   // Collects a message and carries on, so one run of the child reports every mismatch. As it
   // never stops the function, conditions that follow a possible null must test for it themselves
   // with a short-circuit.
   auto expect = [&failures](bool condition, const std::string& what) {
      if (!condition) {
         failures << what << "\n";
      }
   };
   expect(Plexo::IsFeatureStateFilteringEnabled(), "filtering is off");
   Version* disabled = FindVersion("zeb.version.disabled");
   expect(disabled != nullptr, "no disabled version");
   expect(FindVersion("zeb.version.LiveUpdate") == disabled, "LiveUpdate is not the disabled version");
   // The query answers true for this name, so it is not switched off by its own answer but along
   // with LiveUpdate.
   expect(FindVersion("zeb.version.XyqLiveUpdate") == disabled, "XyqLiveUpdate is not the disabled version");
   for (const std::string& feature : ZebFeatures()) {
      if (feature != "LiveUpdate" && feature != "XyqLiveUpdate") {
         Version* version = FindVersion(Zeb(feature));
         expect(version != nullptr && version != disabled && version->GetKind() == Plexo::VERSION_FEATURE,
                feature + " is not registered");
      }
   }
   Plexo::NamespaceEntry* entry = Plexo::NamespaceMap::GetInstance()->FindByPackageName("zeb");
   // 57 features less LiveUpdate and XyqLiveUpdate.
   expect(entry != nullptr && entry->featureVersions.GetVersions().size() == 55, "not 55 features");
   expect(entry != nullptr && entry->codec, "no version-set codec");
   Version* dev = FindVersion("zeb.version.unstable");
   size_t devFeatures = 0;
   // With no development version the loop runs over an empty list, leaving the count at 0, and the
   // check after it reports the failure.
   for (Version* ancestor : dev != nullptr ? dev->GetAncestors() : std::vector<Version*>()) {
      devFeatures += ancestor->GetKind() == Plexo::VERSION_FEATURE ? 1 : 0;
      expect(ancestor != disabled, "the development set holds the disabled version");
   }
   expect(devFeatures == 55, "the development set does not hold the 55 features");
   // Records of the switched-off feature exist for no peer.
   auto* cluster = PandlTest::ManagedType("zeb.ClusterComputeResource");
   Plexo::ManagedMethodImpl* method = cluster->GetMethod("queryPartialMaintenanceModeRecommendations");
   // The method can still be found by name. What hides it is its version, now the disabled one,
   // which the development version's set does not hold.
   expect(method != nullptr && method->GetVersion() == disabled && !method->IsVisibleIn(dev),
          "the LiveUpdate method is visible");
   Plexo::DataPropertyImpl* field = PandlTest::DataType("zeb.host.ConfigManager")->FindProperty("maintenanceManager");
   expect(field != nullptr && field->GetVersion() == disabled && !field->IsVisibleIn(dev),
          "the LiveUpdate field is visible");
   // Asked for the switch first; "zeb" asks for its features in one run, the package's last first.
   const std::vector<std::string> features(ZebFeatures().rbegin(), ZebFeatures().rend());
   expect(!asked.empty() && asked.front() == "PANDL_FSS", "the switch was not asked first");
   std::string askedText;
   for (const std::string& name : asked) {
      askedText += " " + name;
   }
   // Looks for the features as one unbroken run, from CPU_Scheduler_Info back to vmMisc. Other
   // names may come before or after it, but one in between or a swapped pair fails.
   expect(std::search(asked.begin(), asked.end(), features.begin(), features.end()) != asked.end(),
          "the features were not asked in one run in order:" + askedText);
   return failures.str();
}

std::vector<std::string>& AskedFeatures()
{
   // Shared between the query, which appends while the type system starts, and the check, which
   // reads afterwards. Being created on first use, the list is ready whenever the first question
   // comes.
   static std::vector<std::string> asked;
   return asked;
}

bool LiveUpdateOff(const std::string& name)
{
   AskedFeatures().push_back(name);
   // Answers true for anything but LiveUpdate, including "PANDL_FSS", the switch itself. Without
   // that yes, filtering would stay off and the answer for LiveUpdate would have no effect.
   return name != "LiveUpdate";
}

// Switching on, in a fresh process: the query is set before the type system starts.
TEST(SchemaFeatureStateTest, SwitchedOffFeatureAndTheFeatureOnItResolveToDisabled)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The threadsafe style starts the test binary anew for the child, so an API already started by
   // another suite in the parent does not carry over. Inside the child the query must be set
   // before StartApi, which asks it. Expectations recorded there would not reach the parent, so
   // the messages go to stderr and the result into the exit code.
   EXPECT_EXIT(
      {
         Plexo::SetFeatureStateQuery(LiveUpdateOff);
         PandlTest::StartApi();
         const std::string failures = CheckSwitchedOffFeatures(AskedFeatures());
         std::fputs(failures.c_str(), stderr);
         std::exit(failures.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Without switching every feature is registered, whatever the answers.
TEST(SchemaFeatureStateTest, WithoutSwitchingEveryFeatureIsRegistered)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   EXPECT_EXIT(
      {
         Plexo::SetFeatureStateQuery([](const std::string&) { return false; });
         PandlTest::StartApi();
         bool ok = !Plexo::IsFeatureStateFilteringEnabled();
         Version* disabled = FindVersion("zeb.version.disabled");
         for (const std::string& feature : ZebFeatures()) {
            Version* version = FindVersion(Zeb(feature));
            // Once false, the result stays false, so a single feature that is absent or resolves
            // to the disabled version fails the child.
            ok = ok && version != nullptr && version != disabled;
         }
         std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
