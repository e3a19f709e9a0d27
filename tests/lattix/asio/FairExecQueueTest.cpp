/*
 * Checks the hand-off queue between the scheduler and the pool's workers: how many workers may be
 * allocated, when GetItem asks for one more, in which order items are handed out, and how Stop
 * ends the workers. The fixture's spawn callback only counts, so a test plays the worker itself or
 * starts its own threads. The last test joins the input queue, the scheduler and this queue into
 * one loop and sends items from three test queues round it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/FairExecQueue.h"
#include "lattix/asio/FairInputQueue.h"
#include "lattix/asio/FairScheduler.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/posix/Time.h"
#include "tests/lattix/asio/FairTestQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"

using Lattix::System::FairExecQueue;
using Lattix::System::WorkInfo;

namespace {

class FairExecQueueTest : public ::testing::Test {
protected:
   // Also called directly by a test that needs a new queue for each table row, so it resets the
   // counter together with the queue.
   void SetUp() override
   {
      Lattix::SetStaticInitCompleted();
      spawned_ = 0;
      logger_ = Lattix::Service::CreateLogger("FairExecQueueTest");
      queue_.reset(new FairExecQueue(logger_.Get(), [this]() { spawned_ += 1; }));
   }

   Lattix::Ref<Lattix::Service::Logger> logger_;
   std::unique_ptr<FairExecQueue> queue_;
   // Atomic because GetItem, which may call the spawn callback, also runs on worker threads.
   std::atomic<int> spawned_{0};
};

TEST_F(FairExecQueueTest, MaximumNeverShrinks)
{
   queue_->SetMaxWorkers(4);
   // Asking for the current maximum again is accepted; only a smaller value throws.
   queue_->SetMaxWorkers(4);
   try {
      queue_->SetMaxWorkers(3);
      FAIL() << "the maximum shrank";
   } catch (const Lattix::InvalidArgumentException& error) {
      EXPECT_STREQ("Thread pool shrinking not supported: requested max threads 3; current: 4",
                   error.what());
   }
   // Still 4: four workers fit, a fifth does not.
   for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(queue_->AllocateWorker()) << i;
   }
   EXPECT_FALSE(queue_->AllocateWorker());
   queue_->SetMaxWorkers(5);
   // The raised maximum opens one slot. SpawnWorker takes it and calls the callback, while the
   // AllocateWorker calls above left the counter alone, hence 1 spawn but 5 allocated.
   queue_->SpawnWorker();
   EXPECT_EQ(1, spawned_.load());
   EXPECT_EQ(5u, queue_->GetStats().allocated);
}

TEST_F(FairExecQueueTest, SpawnNeedsAboutSevenEighthsBusy)
{
   struct Case {
      uint32_t allocated;
      uint32_t busy;
      bool spawns;
   };
   // The rows fit busy > 7/8 of allocated. For 16 workers the bound is 14, so 14 busy stays quiet
   // and 15 spawns; for 4 it is 3.5, so all four must be busy.
   const Case cases[] = {
      {1, 0, false}, {1, 1, true},  {2, 1, false},  {2, 2, true},   {4, 3, false},
      {4, 4, true},  {8, 7, false}, {8, 8, true},   {16, 14, false}, {16, 15, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.allocated) + " allocated, " + std::to_string(c.busy) + " busy");
      SetUp();
      // Far above every row, so the cap cannot hide a spawn and the busy share alone decides.
      queue_->SetMaxWorkers(100);
      for (uint32_t i = 0; i < c.allocated; ++i) {
         ASSERT_TRUE(queue_->AllocateWorker());
      }
      // Idle until started; the held item passes through without blocking.
      for (uint32_t i = 0; i < c.busy; ++i) {
         queue_->WorkerStarted();
      }
      WorkInfo held(nullptr);
      WorkInfo* item = &held;
      EXPECT_TRUE(queue_->GetItem(item));
      EXPECT_EQ(&held, item);
      EXPECT_EQ(c.spawns ? 1 : 0, spawned_.load());
      FairExecQueue::Stats stats = queue_->GetStats();
      // A spawn raises the allocation at once, before any new worker has reported itself started.
      EXPECT_EQ(c.allocated + (c.spawns ? 1 : 0), stats.allocated);
      // A held item that is passed through counts as a dequeue too.
      EXPECT_EQ(1u, stats.dequeueCount);
   }
}

TEST_F(FairExecQueueTest, FullPoolNeverSpawns)
{
   queue_->SetMaxWorkers(2);
   queue_->SpawnWorker();
   queue_->SpawnWorker();
   queue_->SpawnWorker();
   EXPECT_EQ(2, spawned_.load());
   queue_->WorkerStarted();
   queue_->WorkerStarted();
   WorkInfo held(nullptr);
   WorkInfo* item = &held;
   // Two busy out of two would ask for another worker, as in the table above; here only the
   // maximum holds it back.
   for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(queue_->GetItem(item));
   }
   EXPECT_EQ(2, spawned_.load());
   EXPECT_FALSE(queue_->AllocateWorker());
}

TEST_F(FairExecQueueTest, WaitingWorkersTakeReadyItemsInOrder)
{
   queue_->SetMaxWorkers(2);
   ASSERT_TRUE(queue_->AllocateWorker());
   ASSERT_TRUE(queue_->AllocateWorker());
   std::vector<WorkInfo*> taken[2];
   std::vector<std::thread> workers;
   for (int w = 0; w < 2; ++w) {
      // The index is copied because the loop variable moves on. Each thread writes only its own
      // list, which is read after the join, so no lock is needed.
      workers.emplace_back([this, w, &taken]() {
         queue_->WorkerStarted();
         WorkInfo* item = nullptr;
         while (queue_->GetItem(item)) {
            taken[w].push_back(item);
            // A non-null item would be handed straight back as a held one, so it must be null for
            // the worker to wait for a new item.
            item = nullptr;
         }
      });
   }
   std::deque<WorkInfo*> ready;
   std::vector<WorkInfo*> items;
   for (int i = 0; i < 6; ++i) {
      items.push_back(new WorkInfo(nullptr));
      ready.push_back(items.back());
   }
   queue_->PushReady(ready);
   EXPECT_TRUE(ready.empty());
   // All six must be handed out before Stop, because GetItem answers false afterwards and the rest
   // would be missing from the total.
   while (queue_->GetStats().dequeueCount < 6) {
      std::this_thread::yield();
   }
   queue_->Stop();
   for (std::thread& worker : workers) {
      worker.join();
   }
   // Each worker took its items in the order they were pushed.
   size_t total = 0;
   for (const std::vector<WorkInfo*>& list : taken) {
      for (size_t i = 1; i < list.size(); ++i) {
         // The position in items is the push order, so the check holds however the two workers
         // shared the six.
         EXPECT_LT(std::find(items.begin(), items.end(), list[i - 1]),
                   std::find(items.begin(), items.end(), list[i]));
      }
      total += list.size();
   }
   EXPECT_EQ(6u, total);
   EXPECT_EQ(0u, queue_->GetStats().ready);
   for (WorkInfo* item : items) {
      delete item;
   }
   // Stop also ends a held-item request.
   WorkInfo held(nullptr);
   WorkInfo* item = &held;
   EXPECT_FALSE(queue_->GetItem(item));
}

// The whole road of an item through the hand-off queues and the scheduler,
// with the pool's loops in miniature: every item runs once, a serial queue
// never runs two at a time, and inline completions keep the workers going.
TEST_F(FairExecQueueTest, ItemsTravelThroughSchedulerAndHandOffQueues)
{
   const int workerCount = 4;
   const int itemsPerQueue = 1500;
   Lattix::Ref<Lattix::System::FairScheduler> scheduler(new Lattix::System::FairScheduler(9));
   // The worker maximum also limits the number of levels, so it is set before levels 2 and 8 are
   // requested.
   scheduler->SetMaxWorkers(workerCount);
   queue_->SetMaxWorkers(workerCount);
   Lattix::Ref<Lattix::System::FairInputQueue> input(new Lattix::System::FairInputQueue);
   Lattix::Ref<OvoTest::FairTestQueue> queues[] = {
      new OvoTest::FairTestQueue(scheduler->GetPriorityInfo(2).Get(), 1,
                                 OvoTest::FairTestQueue::UNRESTRICTED),
      new OvoTest::FairTestQueue(scheduler->GetPriorityInfo(8).Get(), 2,
                                 OvoTest::FairTestQueue::UNRESTRICTED),
      new OvoTest::FairTestQueue(scheduler->GetPriorityInfo(8).Get(), 1,
                                 OvoTest::FairTestQueue::SERIAL),
   };
   std::atomic<int> ran{0};
   std::atomic<int> serialRunning{0};
   std::atomic<int> serialOverlaps{0};
   std::mutex inlineLock;
   std::vector<WorkInfo*> inlineCompleted;

   std::thread fairThread([&]() {
      std::deque<WorkInfo*> posted;
      std::vector<WorkInfo*> completed;
      std::deque<WorkInfo*> ready;
      while (input->TakeBatch(posted, completed)) {
         // Schedule empties posted, and PushReady empties ready. The completed items stay with
         // this thread, which may delete them only after Schedule has read them.
         scheduler->Schedule(completed, posted, ready);
         if (!ready.empty()) {
            queue_->PushReady(ready);
         }
         for (WorkInfo* item : completed) {
            delete item;
         }
         completed.clear();
         std::vector<WorkInfo*> inlineItems;
         {
            std::lock_guard<std::mutex> guard(inlineLock);
            inlineItems.swap(inlineCompleted);
         }
         for (WorkInfo* item : inlineItems) {
            delete item;
         }
      }
   });
   std::vector<std::thread> workers;
   for (int w = 0; w < workerCount; ++w) {
      ASSERT_TRUE(queue_->AllocateWorker());
      workers.emplace_back([&]() {
         queue_->WorkerStarted();
         WorkInfo* item = nullptr;
         while (queue_->GetItem(item)) {
            item->functor();
            item->state = WorkInfo::STATE_COMPLETED;
            // On true the queue has taken the item and set the pointer to null, so the next
            // GetItem waits. On false the worker keeps the item and completes it inline.
            if (input->PushCompleted(item)) {
               continue;
            }
            // The answer may be null. A non-null one is passed through by the next GetItem as a
            // held item.
            WorkInfo* next = scheduler->CompleteInline(item);
            {
               std::lock_guard<std::mutex> guard(inlineLock);
               inlineCompleted.push_back(item);
            }
            item = next;
         }
         // After Stop even a held item is refused, and the worker still owns it; deleting null
         // does nothing.
         delete item;
      });
   }
   std::vector<std::thread> posters;
   for (Lattix::Ref<OvoTest::FairTestQueue>& queue : queues) {
      bool serial = queue.Get() == queues[2].Get();
      posters.emplace_back([&, serial]() {
         OvoTest::FairTestQueue* target = queue.Get();
         for (int i = 0; i < itemsPerQueue; ++i) {
            WorkInfo* item = new WorkInfo(target, [&, serial]() {
               // fetch_add answers the old value, so anything but 0 means another serial item is
               // still running.
               if (serial && serialRunning.fetch_add(1) != 0) {
                  serialOverlaps += 1;
               }
               ran += 1;
               if (serial) {
                  serialRunning.fetch_sub(1);
               }
            });
            input->Post(item);
         }
      });
   }
   for (std::thread& poster : posters) {
      poster.join();
   }
   // Twenty seconds in microseconds. A lost item then ends in a failed count instead of an endless
   // wait.
   int64_t deadline = Lattix::System::GetMonotonicTimeMicros() + 20000000;
   while (ran.load() < 3 * itemsPerQueue && Lattix::System::GetMonotonicTimeMicros() < deadline) {
      std::this_thread::yield();
   }
   // Both stops come before the joins, because they are what ends the TakeBatch and GetItem loops.
   input->Stop();
   queue_->Stop();
   fairThread.join();
   for (std::thread& worker : workers) {
      worker.join();
   }
   // Items completed inline after the fair thread's last swap are still here; with all threads
   // joined, the lock is not needed.
   for (WorkInfo* item : inlineCompleted) {
      delete item;
   }
   EXPECT_EQ(3 * itemsPerQueue, ran.load());
   EXPECT_EQ(0, serialOverlaps.load());
   for (Lattix::Ref<OvoTest::FairTestQueue>& queue : queues) {
      EXPECT_EQ(0u, queue->PendingCount());
   }
}

} // namespace
