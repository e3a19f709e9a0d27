/*
 * Follows amounts from a stats builder to counters that a registry query can read. Each fixture
 * test gets a fresh registry and a map bound to it: builders are merged into the map, which
 * creates one accumulator per path and publishes it as a group of named values, and Published()
 * reads the whole registry back. Tests of name failures, state checks and threading skip the
 * builder and call GetOrCreate, Add, Publish and Unpublish directly.
 */
#include "lattix/perfCounter/PublishedAccumulator.h"

#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/Query.h"
#include "lattix/perfCounter/RegistryImpl.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Lattix::Ref;
using namespace Lattix::PerfCounter;

// A private registry per test is what lets the tests compare the complete set of published
// counters instead of searching for single names.
class PublishedAccumulatorTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      registry_ = new RegistryImpl();
      map_ = new PublishedAccumulatorMap(registry_.Get());
   }
   // Withdraws whatever a test left published while map and registry both still exist. The members
   // then go in reverse order, map_ before registry_.
   void TearDown() override { map_->ClearAll(); }

   // Every registered counter and its current value.
   std::map<std::string, int64_t> Published()
   {
      Ref<Query> query;
      registry_->CreateRegexQuery(".*", false, query);
      QueryResultMap results;
      query->Execute(results);
      std::map<std::string, int64_t> values;
      for (const auto& entry : results) {
         // An unset value comes out as -1, so it cannot be mistaken for a counter standing at
         // zero.
         values[entry.first] = CounterRawValue(entry.second->GetValue());
      }
      return values;
   }

   // Adds one amount through a builder of its own, so a call merges nothing left from earlier
   // calls. MergeCount("X", 3) ends up at path "/OvoStats/Count/X", and the counter publishes its
   // value under that path plus "/total".
   void MergeCount(const std::string& name, int64_t amount)
   {
      LwStatsBuilderImpl builder;
      builder.PushScope();
      builder.PushName("OvoStats/Count");
      builder.GetAccumulator(name, amount, Factory<LwCounter>());
      // The scope and the name are still open here; merging does not require a balanced builder.
      map_->Merge(builder);
      builder.PopName();
      builder.PopScope();
   }

   Ref<RegistryImpl> registry_;
   Ref<PublishedAccumulatorMap> map_;
};

// The second merge must find the accumulator made by the first: 3, then 3 + 2 = 5, still under a
// single name.
TEST_F(PublishedAccumulatorTest, MergedCountsAddUp)
{
   MergeCount("X", 3);
   EXPECT_EQ((std::map<std::string, int64_t>{{"/OvoStats/Count/X/total", 3}}), Published());
   MergeCount("X", 2);
   EXPECT_EQ((std::map<std::string, int64_t>{{"/OvoStats/Count/X/total", 5}}), Published());
   // The map is keyed by the accumulator's path, without the "/total" that only the published
   // value carries.
   ASSERT_FALSE(map_->Find("/OvoStats/Count/X").IsNull());
   EXPECT_TRUE(map_->Find("/OvoStats/Count/X")->IsPublished());
}

// Each sample arrives in a separate builder, so minimum and maximum have to be combined across
// merges, not overwritten. Samples 7 and 1 give total 8, count 2 and mean 8 / 2 = 4; the maximum
// comes from the first merge and the minimum from the second.
TEST_F(PublishedAccumulatorTest, MergedMeterPublishesFiveValues)
{
   for (int64_t sample : {7, 1}) {
      LwStatsBuilderImpl builder;
      builder.PushName("OvoStats");
      builder.GetAccumulator("Call", sample, Factory<LwMeterAccumulator>());
      map_->Merge(builder);
   }
   const std::map<std::string, int64_t> expected = {
      {"/OvoStats/Call/total", 8}, {"/OvoStats/Call/numSamples", 2}, {"/OvoStats/Call/min", 1},
      {"/OvoStats/Call/max", 7},   {"/OvoStats/Call/mean", 4},
   };
   EXPECT_EQ(expected, Published());
}

TEST_F(PublishedAccumulatorTest, OneFailedMergeDoesNotStopTheOthers)
{
   // Occupies the path with a meter, so that the plain counter of the same name in the builder
   // cannot be merged into it.
   Ref<PublishedAccumulator> meter = map_->GetOrCreate("/Mixed", Factory<LwMeterAccumulator>());
   LwStatsBuilderImpl builder;
   builder.AddCounter("Mixed", 1);
   builder.AddCounter("Other", 4);
   OvoTest::CapturedLog log;
   map_->Merge(builder);
   // The log shows the exception's mangled type name, so the expected text is tied to the Itanium
   // C++ ABI used by GCC and Clang.
   EXPECT_NE(std::string::npos, log.Text().find("While merging /Mixed: N6Lattix21TypeMismatchException")) << log.Text();
   std::map<std::string, int64_t> published = Published();
   EXPECT_EQ(4, published["/Other/total"]);
   EXPECT_EQ(0, published["/Mixed/numSamples"]);
}

// Publishing and table membership are separate: a name the registry refuses leaves an accumulator
// that can be found and added to, but has no visible counters. The failure is logged and
// GetOrCreate still returns the object.
TEST_F(PublishedAccumulatorTest, UnpublishableNameStaysInTheTable)
{
   OvoTest::CapturedLog log;
   // Its value names would contain "//".
   Ref<PublishedAccumulator> bad = map_->GetOrCreate("/Bad/", Factory<LwCounter>());
   EXPECT_NE(std::string::npos, log.Text().find("While publishing ctr /Bad/: N6Lattix24InvalidArgumentExceptionE(/Bad//total)")) << log.Text();
   ASSERT_FALSE(bad.IsNull());
   EXPECT_FALSE(bad->IsPublished());
   bad->Add(2);
   EXPECT_EQ(bad, map_->Find("/Bad/"));
   EXPECT_TRUE(Published().empty());

   // Un-publishing something never published fails inside the map, which logs the error and keeps
   // the entry. A published entry would be removed from the table.
   map_->Unpublish("/Bad/");
   EXPECT_NE(std::string::npos, log.Text().find("While un-publishing ctr /Bad/: N6Lattix21InvalidStateExceptionE(Invalid state)")) << log.Text();
   EXPECT_EQ(bad, map_->Find("/Bad/"));
}

// The path alone decides. The meter factory in the second call is not used, and the 3 already
// counted survives.
TEST_F(PublishedAccumulatorTest, GetOrCreateKeepsTheFirstAccumulator)
{
   Ref<PublishedAccumulator> first = map_->GetOrCreate("/Session/Calls", Factory<LwCounter>());
   first->Add(3);
   Ref<PublishedAccumulator> again = map_->GetOrCreate("/Session/Calls", Factory<LwMeterAccumulator>());
   EXPECT_EQ(first, again);
   EXPECT_NE(nullptr, dynamic_cast<LwCounter*>(again->GetInner()));
   EXPECT_EQ((std::map<std::string, int64_t>{{"/Session/Calls/total", 3}}), Published());
}

TEST_F(PublishedAccumulatorTest, UnpublishAndClearAllRemoveGroups)
{
   map_->GetOrCreate("/A", Factory<LwCounter>())->Add(1);
   map_->GetOrCreate("/B", Factory<LwCounter>())->Add(2);
   map_->Unpublish("/A");
   // An unknown path is ignored without an exception.
   map_->Unpublish("/Absent");
   EXPECT_TRUE(map_->Find("/A").IsNull());
   EXPECT_EQ((std::map<std::string, int64_t>{{"/B/total", 2}}), Published());

   // Holding the old object past ClearAll allows its state to be checked, and keeps its address
   // occupied so that the comparison with the renewed object means something.
   Ref<PublishedAccumulator> old = map_->Find("/B");
   map_->ClearAll();
   EXPECT_TRUE(map_->Find("/B").IsNull());
   EXPECT_FALSE(old->IsPublished());
   EXPECT_TRUE(Published().empty());

   Ref<PublishedAccumulator> renewed = map_->GetOrCreate("/B", Factory<LwCounter>());
   EXPECT_NE(old, renewed);
   EXPECT_TRUE(renewed->IsPublished());
   EXPECT_EQ((std::map<std::string, int64_t>{{"/B/total", 0}}), Published());
}

// Publish and Unpublish have to alternate, starting with Publish; a call out of turn throws
// InvalidStateException.
TEST_F(PublishedAccumulatorTest, PublishStateIsChecked)
{
   Ref<LwAccumulator> inner(new LwCounter());
   // The wrapper reports the inner accumulator's name, so the name is set before publishing builds
   // the value names from it.
   inner->SetName("/Direct");
   Ref<PublishedAccumulator> published(new PublishedAccumulator(inner.Get()));
   EXPECT_EQ("/Direct", published->GetName());
   EXPECT_THROW(published->Unpublish(), Lattix::InvalidStateException);
   published->Publish(*registry_);
   EXPECT_THROW(published->Publish(*registry_), Lattix::InvalidStateException);

   // The registry's group keeps it alive.
   PublishedAccumulator* raw = published.Get();
   // From here on raw is valid only while the group stays registered. Unpublish may release the
   // last reference, so raw is not used after it.
   published = nullptr;
   raw->Add(6);
   EXPECT_EQ((std::map<std::string, int64_t>{{"/Direct/total", 6}}), Published());
   raw->Unpublish();
   EXPECT_TRUE(Published().empty());
}

TEST_F(PublishedAccumulatorTest, ConcurrentAddsAndReadsAreAtomic)
{
   Ref<PublishedAccumulator> meter = map_->GetOrCreate("/Load", Factory<LwMeterAccumulator>());
   const int kThreads = 4;
   const int kAdds = 2000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < kAdds; ++i) {
            meter->Add(2);
         }
      });
   }
   // Both value names exist before any thread starts. Since every add contributes 2, a consistent
   // read has total = 2 * numSamples at any moment; a read between the two updates would break the
   // equality.
   threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
         std::map<std::string, int64_t> values = Published();
         // One snapshot: total and count agree.
         EXPECT_EQ(values["/Load/total"], 2 * values["/Load/numSamples"]);
      }
   });
   // All adds must be finished before the final read: 4 * 2000 = 8000 samples with total 16000,
   // hence mean 2.
   for (std::thread& thread : threads) {
      thread.join();
   }
   std::map<std::string, int64_t> values = Published();
   EXPECT_EQ(kThreads * kAdds, values["/Load/numSamples"]);
   EXPECT_EQ(2, values["/Load/mean"]);
}

TEST(PublishedAccumulatorGlobal, OneMapPerProcess)
{
   Lattix::SetStaticInitCompleted();
   PublishedAccumulatorMap* map = GetPublishedAccumulatorMap();
   ASSERT_NE(nullptr, map);
   EXPECT_EQ(map, GetPublishedAccumulatorMap());
}

} // namespace
