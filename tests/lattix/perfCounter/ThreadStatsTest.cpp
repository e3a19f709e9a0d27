/*
 * Checks that statistics collected on a thread reach a map only when that thread's outermost scope
 * ends. GetStatsBuilderFor returns the calling thread's builder for a given map, Count fills it,
 * and the matching EndThreadStats merges the pending builders into their maps and empties them.
 * Total looks into the map, so it shows what has been merged and not what is still waiting.
 */
#include "lattix/perfCounter/ThreadStats.h"

#include "lattix/main/StaticInit.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/RegistryImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using Lattix::Ref;
using namespace Lattix::PerfCounter;

class ThreadStatsTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      registry_ = new RegistryImpl();
      map_ = new PublishedAccumulatorMap(registry_.Get());
      // Both maps publish into the same registry, which accepts a name only once, so tests using
      // both give them different counter names.
      otherMap_ = new PublishedAccumulatorMap(registry_.Get());
   }
   void TearDown() override
   {
      map_->ClearAll();
      otherMap_->ClearAll();
   }

   // The builder is fetched anew on each call, so the amount goes to whichever thread is running.
   // Push and pop are balanced, which keeps the path at "/Work/" plus the name on repeated calls.
   static void Count(PublishedAccumulatorMap* map, const std::string& name, int64_t amount)
   {
      LwStatsBuilder* builder = GetStatsBuilderFor(map);
      builder->PushName("Work");
      builder->AddCounter(name, amount);
      builder->PopName();
   }

   // The merged total, or -1 when nothing was merged.
   static int64_t Total(PublishedAccumulatorMap* map, const std::string& name)
   {
      Ref<PublishedAccumulator> published = map->Find("/Work/" + name);
      if (published.IsNull()) {
         return -1;
      }
      // The cast depends on the entry having been made through AddCounter, as Count does; another
      // accumulator type would give a null pointer here.
      return dynamic_cast<LwCounter*>(published->GetInner())->GetTotal();
   }

   Ref<RegistryImpl> registry_;
   Ref<PublishedAccumulatorMap> map_;
   Ref<PublishedAccumulatorMap> otherMap_;
};

// The inner end merges nothing, so the total is still -1; the outer end delivers 1 + 2 = 3. The
// next scope adds 4 for 7, where a builder that kept its contents would lead to 10.
TEST_F(ThreadStatsTest, OnlyTheOutermostEndMerges)
{
   BeginThreadStats();
   BeginThreadStats();
   Count(map_.Get(), "Items", 1);
   EndThreadStats();
   EXPECT_EQ(-1, Total(map_.Get(), "Items"));
   Count(map_.Get(), "Items", 2);
   EndThreadStats();
   EXPECT_EQ(3, Total(map_.Get(), "Items"));

   // The builders were emptied: the next scope starts from nothing.
   BeginThreadStats();
   Count(map_.Get(), "Items", 4);
   EndThreadStats();
   EXPECT_EQ(7, Total(map_.Get(), "Items"));
}

TEST_F(ThreadStatsTest, EachMapGetsItsOwnBuilder)
{
   BeginThreadStats();
   Count(map_.Get(), "A", 1);
   Count(otherMap_.Get(), "B", 2);
   EXPECT_NE(GetStatsBuilderFor(map_.Get()), GetStatsBuilderFor(otherMap_.Get()));
   EndThreadStats();
   EXPECT_EQ(1, Total(map_.Get(), "A"));
   EXPECT_EQ(-1, Total(map_.Get(), "B"));
   EXPECT_EQ(2, Total(otherMap_.Get(), "B"));
   EXPECT_EQ(-1, Total(otherMap_.Get(), "A"));
}

TEST_F(ThreadStatsTest, BuilderOutsideAScopeWaitsForTheNextEnd)
{
   // The scoped timers' pattern: merge what is pending, then take the builder.
   BeginThreadStats();
   EndThreadStats();
   Count(map_.Get(), "Timer", 5);
   // The empty scope closed before the builder was filled, so the 5 stays pending until another
   // scope ends.
   EXPECT_EQ(-1, Total(map_.Get(), "Timer"));
   BeginThreadStats();
   EndThreadStats();
   EXPECT_EQ(5, Total(map_.Get(), "Timer"));
}

TEST_F(ThreadStatsTest, ThreadsKeepTheirOwnStatistics)
{
   BeginThreadStats();
   Count(map_.Get(), "Shared", 1);
   std::thread other([this] {
      // Unpaired ends do nothing on a fresh thread.
      EndThreadStats();
      BeginThreadStats();
      Count(map_.Get(), "Shared", 10);
      EndThreadStats();
   });
   // Joining makes sure that the worker's merge is complete. Its 10 arrives alone, because the 1
   // counted on this thread waits for this thread's own end.
   other.join();
   EXPECT_EQ(10, Total(map_.Get(), "Shared"));
   EndThreadStats();
   EXPECT_EQ(11, Total(map_.Get(), "Shared"));
}

// Runs on a new thread so that no earlier scope has touched its state. Opening a scope must keep
// what the builder already holds.
TEST_F(ThreadStatsTest, BuilderWithoutABeginIsMergedByALaterScope)
{
   std::thread worker([this] {
      Count(map_.Get(), "Early", 2);
      BeginThreadStats();
      EndThreadStats();
   });
   worker.join();
   EXPECT_EQ(2, Total(map_.Get(), "Early"));
}

} // namespace
