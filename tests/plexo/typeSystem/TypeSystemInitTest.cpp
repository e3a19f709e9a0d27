/*
 * Checks type system start-up, using state that outlives a single test. Two callbacks queued by
 * namespace-scope objects leave their traces in function-local statics, and the fixture starts the
 * shared type system before its tests query the process-wide maps. Start-up happens once per
 * process, so the two cases that need other conditions, filtering on or an application not yet
 * initialised, run in a death-test child and report through its exit code.
 */
#include "plexo/typeSystem/TypeSystemInit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

// The run is counted, not just flagged, so a callback that ran twice would show up as 2.
struct QueuedRun {
   int count = 0;
   bool sawFinalisedMap = false;
};

// Like Order(), this builds its static on first use, so a callback can write to it however early
// in static initialisation it runs.
QueuedRun& Queued()
{
   static QueuedRun run;
   return run;
}

std::vector<int>& Order()
{
   static std::vector<int> order;
   return order;
}

// Queued before main: runs once, after the type map is finalised, in queue order.
const Plexo::RunWhenTypesReady queuedFirst([] {
   ++Queued().count;
   Plexo::TypeMap* map = Plexo::TypeMap::GetInstance();
   // The null check comes first, so a run before the map exists is recorded as false and does not
   // dereference null.
   Queued().sawFinalisedMap = map != nullptr && map->IsFinalised();
   Order().push_back(1);
});
const Plexo::RunWhenTypesReady queuedSecond([] { Order().push_back(2); });

// The lock covers the lookup alone. Callers use the returned pointer after Unlock, so they rely on
// the version object staying in place.
Plexo::Version* FindVersion(const std::string& name)
{
   Plexo::VersionMap* map = Plexo::VersionMap::GetInstance();
   map->Lock();
   Plexo::Version* version = map->FindVersion(name);
   map->Unlock();
   return version;
}

class TypeSystemInitTest : public ::testing::Test {
protected:
   void SetUp() override { TypeOpsTest::EnsureTypeSystem(); }
};

TEST_F(TypeSystemInitTest, QueuedCallbacksRanOnceInOrderAfterFinalisation)
{
   EXPECT_TRUE(Plexo::AreTypesReady());
   EXPECT_EQ(1, Queued().count);
   EXPECT_TRUE(Queued().sawFinalisedMap);
   EXPECT_EQ((std::vector<int>{1, 2}), Order());

   // Once the types are ready, the constructor runs the callback itself. That is why ran can be a
   // captured local and is already true on the line after.
   bool ran = false;
   Plexo::RunWhenTypesReady late([&ran] { ran = true; });
   EXPECT_TRUE(ran);
}

TEST_F(TypeSystemInitTest, DependenciesComeFirstWhateverTheRegistryOrder)
{
   Plexo::NamespaceMap* namespaces = Plexo::NamespaceMap::GetInstance();
   int32_t core = namespaces->GetNamespaceIndex("pandl");
   int32_t test = namespaces->GetNamespaceIndex("typeops");
   int32_t feature = namespaces->GetNamespaceIndex("typeopsfeat");
   // Without this check a failed lookup could pass unnoticed: with core at -1, an index of 0 would
   // satisfy the comparisons below.
   ASSERT_GE(core, 0);
   // Both packages must come after pandl, but their order relative to one another is left open.
   EXPECT_GT(test, core);
   EXPECT_GT(feature, core);
   EXPECT_EQ("typeops", namespaces->GetEntry(test)->wireNamespace);

   Plexo::Version* release = FindVersion("typeops.version.v1");
   ASSERT_NE(nullptr, release);
   EXPECT_TRUE(release->IsCompatible(FindVersion("pandl.version.version0")));
   EXPECT_EQ(release, namespaces->GetEntry(test)->officialByOrdinal[0]);
   EXPECT_NE(nullptr, Plexo::TypeMap::GetType("typeops.Sample"));
}

TEST_F(TypeSystemInitTest, SecondCallChangesNothing)
{
   // Both pointers are taken before the second call, so a rebuilt map or a recreated type would
   // show up as a different address.
   Plexo::TypeMap* map = Plexo::TypeMap::GetInstance();
   Plexo::Type* sample = Plexo::TypeMap::GetType("typeops.Sample");
   Plexo::InitTypeSystem();
   EXPECT_EQ(map, Plexo::TypeMap::GetInstance());
   EXPECT_EQ(sample, Plexo::TypeMap::GetType("typeops.Sample"));
}

TEST_F(TypeSystemInitTest, FilteringOffKeepsFeatureVersionsAndMoRefTableIsArmed)
{
   EXPECT_FALSE(Plexo::IsFeatureStateFilteringEnabled());
   Plexo::Version* featureA = FindVersion("typeopsfeat.version.featA");
   ASSERT_NE(nullptr, featureA);
   // A switched-off feature shares the disabled version's object, so distinct pointers show that
   // featA kept its own.
   EXPECT_NE(FindVersion("typeopsfeat.version.disabled"), featureA);
   EXPECT_TRUE(Plexo::IsMoRefTableInitialised());
   EXPECT_FALSE(Plexo::UseFakeServerGuid());
}

TEST_F(TypeSystemInitTest, Switches)
{
   EXPECT_TRUE(Plexo::IsNamespaceServiceEnabled());
   Plexo::EnableVersionNegotiation();
   EXPECT_TRUE(Plexo::IsVersionNegotiationEnabled());
}

// With filtering on, a feature the query turns off has no version object;
// its name, and that of a feature built on it, resolve to the disabled version.
TEST(TypeSystemInitFilteringTest, SwitchedOffFeaturesResolveToDisabledVersion)
{
   // The child must start from a fresh process, not a copy of this one.
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // Results reach the parent only as an exit code, so the checks are folded into one value: 0 if
   // they hold, 1 if not. disabled is tested for null before the comparisons, because failed
   // lookups on both sides would otherwise compare equal.
   EXPECT_EXIT(
      {
         TypeOpsTest::StartTypeSystemWithFiltering();
         Plexo::Version* disabled = FindVersion("typeopsfeat.version.disabled");
         bool ok = Plexo::IsFeatureStateFilteringEnabled() && disabled != nullptr &&
                   FindVersion("typeopsfeat.version.featA") == disabled &&
                   FindVersion("typeopsfeat.version.featB") == disabled &&
                   FindVersion("typeopsfeat.version.r1") != nullptr;
         std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace

namespace {

// Started before the application is initialised, the type system leaves the
// reference table to the application's initialisation hook.
TEST(TypeSystemInitHookTest, ReferenceTableWaitsForApplication)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The application must be marked uninitialised before start-up. The table is sampled between
   // start-up and the hook, since a table set up too early would look the same at the end.
   EXPECT_EXIT(
      {
         TypeOpsTest::SetAppInitialised(false);
         TypeOpsTest::EnsureTypeSystem();
         bool waited = !Plexo::IsMoRefTableInitialised();
         TypeOpsTest::FinishAppInitialisation();
         std::exit(waited && Plexo::IsMoRefTableInitialised() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
