/*
 * Checks the queue whose items run on the process's main thread, with the test thread standing in
 * for it. Both fixture cases start and enlist through StartPoolOnMainThread, hand work to the
 * queue, then call RunMainThread, which serves the queue on the calling thread until an item shuts
 * the pool down. The thread is delisted before the final wait for the pool's end.
 */
#include "lattix/asio/ThreadPoolFairMainThreadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPoolFair.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/asio/WorkInfo.h"
#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::ScheduledItem;
using Lattix::System::ThreadPoolFair;
using Lattix::System::WorkQueue;

// The test program's main thread plays the process's main thread. A mark the case set is taken
// back after it, so that an application started later in the process can mark it; one an
// application already set stays.
class ThreadPoolFairMainThreadQueue : public ::testing::Test {
protected:
   void TearDown() override
   {
      if (markedHere_) {
         Lattix::System::UnmarkMainThreadForTests();
      }
   }

   Ref<ThreadPoolFair> StartPoolOnMainThread(const std::string& prefix)
   {
      Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"threadNamePrefix", prefix}});
      pool->Init();
      pool->EnlistThread();
      // The mark belongs to the process and not to the pool, so markedHere_ records whether this
      // case set it, and TearDown undoes only that.
      if (!Lattix::System::IsMainThreadMarked()) {
         Lattix::System::MarkMainThread();
         markedHere_ = true;
      }
      return pool;
   }

private:
   bool markedHere_ = false;
};

TEST_F(ThreadPoolFairMainThreadQueue, RunsPostsOnTheMainThreadInOrder)
{
   Ref<ThreadPoolFair> pool = StartPoolOnMainThread("M");
   ASSERT_TRUE(Lattix::System::IsMarkedMainThread());
   WorkQueue* queue = pool->GetMainThreadQueue();
   Ref<WorkQueue> completion;
   queue->GetCompletionQueue(completion);
   EXPECT_EQ("lattixDefaultIOQueue", completion->GetName());

   std::vector<int> order;
   std::vector<std::thread::id> threads;
   std::atomic<bool> late(false);
   std::thread poster([&]() {
      for (int i = 0; i < 3; ++i) {
         queue->Post([&, i]() {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
         });
      }
      // Posted last, so it runs after the three numbered items and ends RunMainThread from inside.
      // Its nested post comes after Shutdown and must be dropped.
      queue->Post([&]() {
         pool->Shutdown();
         queue->Post([&]() { late.store(true); });
      });
   });
   pool->RunMainThread();
   poster.join();
   EXPECT_EQ((std::vector<int>{0, 1, 2}), order);
   for (std::thread::id id : threads) {
      EXPECT_EQ(std::this_thread::get_id(), id);
   }
   // A second run after shutdown must return rather than wait, and must not pick up the late post
   // either.
   pool->RunMainThread();
   EXPECT_FALSE(late.load());
   pool->DelistThread();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST_F(ThreadPoolFairMainThreadQueue, TimersFireOnTheMainThreadUnlessCancelled)
{
   Ref<ThreadPoolFair> pool = StartPoolOnMainThread("N");
   WorkQueue* queue = pool->GetMainThreadQueue();
   std::atomic<bool> cancelledRan(false);
   Ref<ScheduledItem> cancelled;
   // The delay is 60000 times the second timer's 1000, so Cancel comes long before it is due.
   queue->Schedule([&](ScheduledItem*) { cancelledRan.store(true); }, 60000000, cancelled);
   EXPECT_TRUE(cancelled->Cancel());
   ScheduledItem* handle = nullptr;
   std::thread::id ranOn;
   Ref<ScheduledItem> fired;
   queue->Schedule(
      [&](ScheduledItem* item) {
         // The callback is given the same object that Schedule hands back through fired. Shutting
         // down here is what lets RunMainThread return.
         handle = item;
         ranOn = std::this_thread::get_id();
         pool->Shutdown();
      },
      1000, fired);
   pool->RunMainThread();
   EXPECT_EQ(fired.Get(), handle);
   EXPECT_EQ(std::this_thread::get_id(), ranOn);
   EXPECT_FALSE(cancelledRan.load());
   pool->DelistThread();
   cancelled.Release();
   fired.Release();
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

TEST(ThreadPoolFairMainThreadQueueDeathTest, BuildsNoWorkItems)
{
   // initSingleThreaded puts off the pool's threads until a first item, and none is posted here,
   // so no thread of this pool runs while the panics are provoked.
   Ref<ThreadPoolFair> pool = OvoTest::MakePool({{"initSingleThreaded", "true"}, {"threadNamePrefix", "O"}});
   pool->Init();
   Lattix::System::WorkInfo* item = nullptr;
   OVO_EXPECT_PANIC(pool->GetMainThreadQueue()->CreateWorkInfo(item), "NOT_IMPLEMENTED");
   OVO_EXPECT_PANIC(pool->GetMainThreadQueue()->PostWorkInfo(item), "NOT_IMPLEMENTED");
   EXPECT_TRUE(OvoTest::ShutdownAndWait(pool.Get()));
}

} // namespace
