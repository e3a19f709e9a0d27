/*
 * Checks the queue that brings posted and completed items to the fair thread: when a completion
 * wakes that thread, and when the caller has to keep its item. StartFairThread supplies a real
 * consumer whose atomic counters let a test wait for batches. Tests that start it stop the queue
 * and join before they end, since destroying a joinable std::thread terminates the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "lattix/asio/FairInputQueue.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StaticInit.h"

using Lattix::Ref;
using Lattix::System::FairInputQueue;
using Lattix::System::WorkInfo;

namespace {

class FairInputQueueTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }

   // Completions are refused and counted only while the thread sleeps in TakeBatch; one pushed
   // earlier would be accepted at once.
   void AwaitFairThreadAsleep()
   {
      while (!queue_->IsWaiting()) {
         std::this_thread::yield();
      }
   }

   // Stands in for the fair thread: takes batches and counts their items.
   void StartFairThread()
   {
      fairThread_ = std::thread([this]() {
         std::deque<WorkInfo*> posted;
         std::vector<WorkInfo*> completed;
         while (queue_->TakeBatch(posted, completed)) {
            for (WorkInfo* item : posted) {
               delete item;
            }
            for (WorkInfo* item : completed) {
               delete item;
            }
            batchCompleted_ += static_cast<int>(completed.size());
            // Raised after batchCompleted_, so a test that sees the new batch count also sees that
            // batch's items.
            batches_ += 1;
            posted.clear();
            completed.clear();
         }
      });
   }

   void AwaitBatches(int count)
   {
      while (batches_.load() < count) {
         std::this_thread::yield();
      }
   }

   Ref<FairInputQueue> queue_{new FairInputQueue};
   std::thread fairThread_;
   std::atomic<int> batches_{0};
   std::atomic<int> batchCompleted_{0};
};

TEST_F(FairInputQueueTest, SixtyFourthCompletionWakesTheSleepingFairThread)
{
   StartFairThread();
   for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      AwaitFairThreadAsleep();
      // The count starts again at 0 after every batch.
      for (int i = 1; i <= 63; ++i) {
         WorkInfo* item = new WorkInfo(nullptr);
         item->state = WorkInfo::STATE_COMPLETED;
         ASSERT_FALSE(queue_->PushCompleted(item)) << i;
         ASSERT_NE(nullptr, item);
         // A refused item stays with the caller, who must dispose of it.
         delete item;
      }
      WorkInfo* last = new WorkInfo(nullptr);
      EXPECT_TRUE(queue_->PushCompleted(last));
      EXPECT_EQ(nullptr, last);
      AwaitBatches(round + 1);
      // The 63 refused items never entered the queue, so each batch holds just the one that woke
      // the thread.
      EXPECT_EQ(round + 1, batchCompleted_.load());
   }
   queue_->Stop();
   fairThread_.join();
}

TEST_F(FairInputQueueTest, BusyFairThreadTakesEveryCompletion)
{
   // No thread waits in TakeBatch: nothing is counted.
   for (int i = 0; i < 100; ++i) {
      WorkInfo* item = new WorkInfo(nullptr);
      ASSERT_TRUE(queue_->PushCompleted(item)) << i;
      ASSERT_EQ(nullptr, item);
   }
   WorkInfo* posted = new WorkInfo(nullptr);
   queue_->Post(posted);
   EXPECT_EQ(nullptr, posted);
   EXPECT_EQ(101u, queue_->GetSize());

   std::deque<WorkInfo*> newItems;
   std::vector<WorkInfo*> completed;
   ASSERT_TRUE(queue_->TakeBatch(newItems, completed));
   EXPECT_EQ(1u, newItems.size());
   EXPECT_EQ(100u, completed.size());
   EXPECT_EQ(0u, queue_->GetSize());
   for (WorkInfo* item : newItems) {
      delete item;
   }
   for (WorkInfo* item : completed) {
      delete item;
   }
}

TEST_F(FairInputQueueTest, PostWakesTheFairThread)
{
   StartFairThread();
   AwaitFairThreadAsleep();
   WorkInfo* item = new WorkInfo(nullptr);
   queue_->Post(item);
   // The batch must be taken before Stop, after which TakeBatch hands out nothing.
   AwaitBatches(1);
   queue_->Stop();
   fairThread_.join();
   EXPECT_EQ(1, batches_.load());
}

TEST_F(FairInputQueueTest, NothingIsHandedOutAfterStop)
{
   WorkInfo* item = new WorkInfo(nullptr);
   queue_->Post(item);
   queue_->Stop();
   std::deque<WorkInfo*> newItems;
   std::vector<WorkInfo*> completed;
   EXPECT_FALSE(queue_->TakeBatch(newItems, completed));
   EXPECT_TRUE(newItems.empty());
   // The queue destroys what it still holds.
   EXPECT_EQ(1u, queue_->GetSize());
}

} // namespace
