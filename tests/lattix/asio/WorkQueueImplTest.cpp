/*
 * Drives work queues through real pools and checks scheduled items, the statistics a queue keeps
 * and the counters that it and the pool publish. Scheduled items are followed through their
 * handle: run, cancelled, or still pending when the pool stops. Statistics are updated by the
 * pool's threads on their own time, so the tests poll for the expected totals before they check
 * the other figures.
 */
#include "lattix/asio/WorkQueueImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/main/Exception.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ScheduledItem;
using Lattix::System::ThreadPoolFair;
using Lattix::System::WorkQueue;
using Lattix::System::WorkQueueImpl;
using Lattix::System::WorkQueueSpec;

Ref<ThreadPoolFair> StartPool(const std::string& prefix)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", prefix}});
   pool->Init();
   return pool;
}

TEST(WorkQueueSchedule, NegativeDelayIsRefused)
{
   Ref<ThreadPoolFair> pool = StartPool("A");
   // The same refusal is expected from a queue served by the workers and from the main thread's
   // queue.
   WorkQueue* queues[] = {pool->GetDefaultLongTaskQueue(), pool->GetMainThreadQueue()};
   for (WorkQueue* queue : queues) {
      OvoTest::CapturedLog log;
      Ref<ScheduledItem> out;
      try {
         queue->Schedule([](ScheduledItem*) {}, -1, out);
         ADD_FAILURE() << queue->GetName();
      } catch (const Lattix::InvalidArgumentException& error) {
         EXPECT_STREQ("Invalid argument", error.what());
      }
      // A refused call leaves the handle null. The offending value appears in the log only, since
      // the exception text is the general one.
      EXPECT_TRUE(out == nullptr);
      EXPECT_NE(std::string::npos, log.Text().find("Received a negative scheduler interval: -1"))
         << queue->GetName();
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(WorkQueueSchedule, RunsWithItsHandleOnTheQueue)
{
   Ref<ThreadPoolFair> pool = StartPool("B");
   Ref<WorkQueue> queue;
   WorkQueueSpec spec;
   spec.name = "Timed";
   spec.priority = 10;
   pool->CreateWorkQueue(spec, queue);
   OvoTest::Counter ran;
   ScheduledItem* handle = nullptr;
   std::string runningOn;
   Ref<ScheduledItem> out;
   queue->Schedule(
      [&](ScheduledItem* item) {
         // With delay 0 the item may run while Schedule is still returning, so the callback
         // records its argument and leaves out alone. The comparison waits until both are settled.
         handle = item;
         runningOn = pool->GetCurrentWorkQueue()->GetName();
         ran.Add();
      },
      0, out);
   ASSERT_TRUE(ran.WaitFor(1));
   EXPECT_EQ(out.Get(), handle);
   EXPECT_EQ("Timed", runningOn);
   // The item has already run, so there is nothing left to cancel.
   EXPECT_FALSE(out->Cancel());
   out.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(WorkQueueSchedule, CancelledItemPassesThroughWithoutRunning)
{
   Ref<ThreadPoolFair> pool = StartPool("C");
   Ref<WorkQueue> queue;
   WorkQueueSpec spec;
   spec.name = "Withdrawn";
   spec.priority = 10;
   pool->CreateWorkQueue(spec, queue);
   WorkQueueImpl* impl = dynamic_cast<WorkQueueImpl*>(queue.Get());
   std::atomic<bool> ran(false);
   Ref<ScheduledItem> out;
   queue->Schedule([&](ScheduledItem*) { ran.store(true); }, 60000000, out);
   EXPECT_TRUE(out->Cancel());
   WorkQueueImpl::Statistics statistics;
   // A cancelled item still travels through the queue and counts as one execution, although its
   // callback is skipped. Waiting for the total to reach 1 therefore proves that the item has
   // passed, and only then does the unset flag mean anything.
   EXPECT_TRUE(OvoTest::WaitUntil([&]() {
      impl->GetStatistics(statistics);
      return statistics.totalExecutionCount == 1;
   }));
   EXPECT_FALSE(ran.load());
   EXPECT_FALSE(out->Cancel());
   out.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(WorkQueueSchedule, ItemsOfAStoppedPoolAreReleased)
{
   Ref<ThreadPoolFair> pool = StartPool("D");
   Ref<ScheduledItem> out;
   pool->Schedule([](ScheduledItem*) {}, 60000000, out);
   // The item is still pending at this point and the test still holds its handle, so the handle
   // outlives the stop and is released last.
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get(), 0));
   out.Release();
   // The sanitizer build reports the prepared item if the stopped timer lost it.
}

TEST(WorkQueueStatistics, NamesAreValidCounterKeys)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"initSingleThreaded", "true"}, {"threadNamePrefix", "E"}});
   pool->Init();
   struct Case {
      std::string name;
      std::string key;
   };
   // Each part between slashes must start with a capital letter and hold no character like '='. So
   // "9a/b=c" becomes "X9a/B_c": an X goes before the digit, b is raised and '=' turns into '_'. A
   // name that already fits, such as InventoryUpdate, stays as it is.
   const Case cases[] = {
      {"lattixDefaultIOQueue", "ThreadPool/Lattix/WorkQueue/LattixDefaultIOQueue"},
      {"InventoryUpdate", "ThreadPool/Lattix/WorkQueue/InventoryUpdate"},
      {"9a/b=c", "ThreadPool/Lattix/WorkQueue/X9a/B_c"},
   };
   for (const Case& c : cases) {
      Ref<WorkQueue> queue;
      pool->GetWorkQueue(c.name, queue);
      // The default IO queue exists from the start and is found by name; the other names give null
      // and have to be created first.
      if (queue == nullptr) {
         WorkQueueSpec spec;
         spec.name = c.name;
         spec.priority = 20;
         pool->CreateWorkQueue(spec, queue);
      }
      EXPECT_EQ(c.key, dynamic_cast<WorkQueueImpl*>(queue.Get())->GetStatisticsName());
   }
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(WorkQueueStatistics, CountsSinceTheQueueLastRanEmpty)
{
   Ref<ThreadPoolFair> pool = StartPool("F");
   Ref<WorkQueue> queue;
   WorkQueueSpec spec;
   spec.name = "Counted";
   spec.priority = 12;
   pool->CreateSerialWorkQueue(spec, queue);
   WorkQueueImpl* impl = dynamic_cast<WorkQueueImpl*>(queue.Get());
   OvoTest::Counter done;
   OvoTest::Gate gate;
   queue->Post([&]() {
      gate.Pass();
      done.Add();
   });
   for (int i = 0; i < 2; ++i) {
      queue->Post([&]() { done.Add(); });
   }
   WorkQueueImpl::Statistics waiting;
   ASSERT_TRUE(OvoTest::WaitUntil([&]() {
      impl->GetStatistics(waiting);
      // All three items are posted by now. The size is 3 until the first one is taken, so 2 means
      // that the first item has started and is held by the gate while the serial queue keeps the
      // others back.
      return waiting.queueSize == 2;
   }));
   EXPECT_EQ(1, waiting.currentConcurrency);
   gate.Open();
   ASSERT_TRUE(done.WaitFor(3));
   WorkQueueImpl::Statistics statistics;
   // The counter rises inside the items, before the queue has booked their completion, so the
   // total needs a wait of its own.
   ASSERT_TRUE(OvoTest::WaitUntil([&]() {
      impl->GetStatistics(statistics);
      return statistics.totalExecutionCount == 3;
   }));
   EXPECT_EQ(0, statistics.queueSize);
   EXPECT_EQ(0, statistics.currentConcurrency);
   // The deque ran empty when the last item started, after two completions.
   EXPECT_EQ(1, statistics.executionCount);
   EXPECT_GE(statistics.totalExecutionTimeMicros, 0);
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

} // namespace

namespace {

// The total of the one counter whose key ends with suffix; -1 when there is none.
int64_t CounterEndingWith(const Lattix::PerfCounter::LwStatsBuilderImpl& builder, const std::string& suffix)
{
   int64_t found = -1;
   for (const auto& entry : builder.GetAccumulators()) {
      const std::string& key = entry.first;
      // The length check comes first because the subtraction is unsigned: for a key of 5
      // characters and a suffix of 8 it would wrap to a huge position and compare would throw.
      if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
         auto* counter = dynamic_cast<Lattix::PerfCounter::LwCounter*>(entry.second.Get());
         // -2 means that the key exists but is no LwCounter, which keeps this apart from a missing
         // key in a failure message.
         found = counter != nullptr ? counter->GetTotal() : -2;
      }
   }
   return found;
}

TEST(WorkQueueStatistics, DefaultQueuesAndThePoolPublish)
{
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"initSingleThreaded", "true"}, {"threadNamePrefix", "G"}});
   pool->Init();
   Lattix::PerfCounter::LwStatsBuilderImpl builder;
   // The pool and its queues write into the same builder, so the lookups below tell them apart by
   // the end of the key.
   pool->GetStats(builder);
   pool->GetDefaultIOQueue()->GetStats(builder);
   pool->GetDefaultLongTaskQueue()->GetStats(builder);
   pool->GetMainThreadQueue()->GetStats(builder);
   EXPECT_EQ(13, CounterEndingWith(builder, "ThreadPool/Lattix/MaxThreads"));
   EXPECT_EQ(4, CounterEndingWith(builder, "ThreadPool/Lattix/MinThreads"));
   EXPECT_EQ(3, CounterEndingWith(builder, "ThreadPool/Lattix/Queues"));
   EXPECT_EQ(3, CounterEndingWith(builder, "ThreadPool/Lattix/Priorities"));
   EXPECT_EQ(0, CounterEndingWith(builder, "WorkQueue/LattixDefaultIOQueue/QueueSize"));
   EXPECT_EQ(0, CounterEndingWith(builder, "WorkQueue/LattixDefaultLongTaskQueue/TotalExecutionTime"));
   EXPECT_EQ(-1, CounterEndingWith(builder, "mainThreadQueue/QueueSize"));
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

} // namespace
