/*
 * Checks the scheduler on a single thread: how many items may start, how levels and the queues
 * within a level compete, and how completions bring waiting work back. Post collects items in
 * posted_; Step gives these and completed_ to Schedule and adds the answer to running_; Complete
 * moves an item from running_ to completed_ for the next Step. A completion therefore has no
 * effect until Step is called. The fixture owns the items it has been handed, and its lists must
 * be emptied whenever a test replaces the scheduler halfway.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "lattix/asio/FairScheduler.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StaticInit.h"
#include "tests/lattix/asio/FairTestQueue.h"
#include "tests/support/CapturedLog.h"

using Lattix::Ref;
using Lattix::System::FairScheduler;
using Lattix::System::LevelStats;
using Lattix::System::PriorityInfo;
using Lattix::System::WorkInfo;
using OvoTest::FairTestQueue;

namespace {

// Drives a scheduler the way the fair thread does, without threads.
class FairSchedulerTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }

   // Deletes without clearing. A test that calls this between table rows must also clear running_
   // and queues_, or the TearDown at the end would delete the same items again.
   void TearDown() override
   {
      for (WorkInfo* item : running_) {
         delete item;
      }
      for (Ref<FairTestQueue>& queue : queues_) {
         queue->DropPending();
      }
   }

   // The maximum is set before any level is requested, because it also limits how many levels may
   // exist.
   void MakeScheduler(int32_t maxWorkers, int32_t ratio = 9)
   {
      scheduler_ = new FairScheduler(ratio);
      scheduler_->SetMaxWorkers(maxWorkers);
   }

   FairTestQueue* MakeQueue(int32_t priority, int32_t weight = 1,
                            FairTestQueue::Kind kind = FairTestQueue::UNRESTRICTED)
   {
      Ref<PriorityInfo> level = scheduler_->GetPriorityInfo(priority);
      queues_.push_back(new FairTestQueue(level.Get(), weight, kind));
      return queues_.back().Get();
   }

   void Post(FairTestQueue* queue, int count = 1)
   {
      for (int i = 0; i < count; ++i) {
         posted_.push_back(new WorkInfo(queue));
      }
   }

   // Marks the item completed; the next Step hands it to the scheduler.
   void Complete(WorkInfo* item)
   {
      for (auto it = running_.begin(); it != running_.end(); ++it) {
         if (*it == item) {
            // Erasing invalidates the deque's iterators, so the search must end here.
            running_.erase(it);
            break;
         }
      }
      item->state = WorkInfo::STATE_COMPLETED;
      completed_.push_back(item);
   }

   // Needs at least one running item, since front() on an empty deque is undefined.
   void CompleteOldest() { Complete(running_.front()); }

   // One fair-thread step; answers the items to start, in order.
   std::deque<WorkInfo*> Step()
   {
      std::deque<WorkInfo*> ready;
      // Schedule empties posted_ itself but leaves completed_ filled, so those items are deleted
      // and cleared here, after it has read them.
      scheduler_->Schedule(completed_, posted_, ready);
      for (WorkInfo* item : completed_) {
         delete item;
      }
      completed_.clear();
      running_.insert(running_.end(), ready.begin(), ready.end());
      return ready;
   }

   // Counts from the fixture's own list, independently of the scheduler's figures: items handed
   // out and not yet completed.
   int RunningOf(FairTestQueue* queue)
   {
      int count = 0;
      for (WorkInfo* item : running_) {
         count += item->queue.Get() == queue ? 1 : 0;
      }
      return count;
   }

   // Reading the statistics re-arms every level's limited flag, so two calls in a row may differ.
   // A test that compares several fields of one moment keeps the result.
   LevelStats StatsOf(int32_t priority)
   {
      for (const LevelStats& stats : scheduler_->GetLevelStats()) {
         if (stats.level == priority) {
            return stats;
         }
      }
      // ADD_FAILURE marks the test as failed but lets it go on, so a zeroed record is answered.
      ADD_FAILURE() << "no level " << priority;
      return LevelStats{};
   }

   Ref<FairScheduler> scheduler_;
   std::vector<Ref<FairTestQueue>> queues_;
   std::deque<WorkInfo*> posted_;
   std::vector<WorkInfo*> completed_;
   std::deque<WorkInfo*> running_;
};

TEST_F(FairSchedulerTest, ReservationLimitsHowManyItemsALevelRuns)
{
   struct Case {
      int32_t priority;
      size_t expectedRunning;
   };
   // maxWorkers 13, ratio 9: the top level may use every worker; a lower
   // level keeps one for the level above plus one per nine running items.
   const Case cases[] = {{4, 13}, {8, 11}};
   // For level 8, eleven running items keep back 1 + 11 / 9 = 2 workers, and 11 + 2 = 13 fills the
   // pool; a twelfth would need 14. Level 4 has no level above it and uses all 13.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.priority);
      MakeScheduler(13);
      // Both levels exist in every row, so level 8 has a higher level to keep a worker for even
      // though nothing is posted there.
      scheduler_->GetPriorityInfo(4);
      scheduler_->GetPriorityInfo(8);
      FairTestQueue* queue = MakeQueue(c.priority);
      Post(queue, 20);
      EXPECT_EQ(c.expectedRunning, Step().size());
      EXPECT_EQ(20u - c.expectedRunning, queue->PendingCount());
      EXPECT_EQ(1, StatsOf(c.priority).limited);

      // Each completion frees exactly one start.
      CompleteOldest();
      EXPECT_EQ(1u, Step().size());
      LevelStats stats = StatsOf(c.priority);
      EXPECT_EQ(static_cast<int32_t>(c.expectedRunning), stats.running);
      EXPECT_EQ(20u, stats.itemsIn);
      EXPECT_EQ(1u, stats.itemsDone);
      TearDown();
      running_.clear();
      queues_.clear();
   }
}

TEST_F(FairSchedulerTest, QueuesOfOneLevelShareWorkersByWeight)
{
   // Twelve workers split evenly by weight: eight light items, four heavy ones.
   MakeScheduler(12);
   FairTestQueue* light = MakeQueue(8, 1);
   FairTestQueue* heavy = MakeQueue(8, 2);
   // At most 12 + 30 + 300 = 342 items start in this test, so with 400 each neither queue runs dry
   // and distorts the shares.
   Post(light, 400);
   Post(heavy, 400);
   Step();
   // The first items all went to the queue posted first; let that settle.
   for (int round = 0; round < 30; ++round) {
      CompleteOldest();
      Step();
   }
   int lightStarts = 0;
   int heavyStarts = 0;
   for (int round = 0; round < 300; ++round) {
      CompleteOldest();
      for (WorkInfo* item : Step()) {
         (item->queue.Get() == light ? lightStarts : heavyStarts) += 1;
      }
      // The running weights never differ by more than one item's weight.
      int difference = RunningOf(light) * 1 - RunningOf(heavy) * 2;
      ASSERT_LE(difference, 2) << "round " << round;
      ASSERT_GE(difference, -2) << "round " << round;
   }
   EXPECT_EQ(300, lightStarts + heavyStarts);
   // Equal running weight means about 200 light and 100 heavy starts in 300 rounds, a ratio near
   // 2.
   double share = static_cast<double>(lightStarts) / heavyStarts;
   EXPECT_GT(share, 1.9);
   EXPECT_LT(share, 2.1);
   EXPECT_EQ(8, RunningOf(light));
   EXPECT_EQ(4, RunningOf(heavy));
}

TEST_F(FairSchedulerTest, NewItemStartsAtOnceOnlyAboveEveryActiveLevel)
{
   struct Case {
      int32_t priority;
      bool startsFirst;
      uint64_t itemsInAtLevel;
   };
   // Level 8 has a waiting item; workers are free in every case.
   const Case cases[] = {{2, true, 1}, {8, false, 2}, {12, false, 1}};
   // Being at the same level is not enough: only priority 2 overtakes the waiting item. In the row
   // for 8 both items count at one level, hence 2 in itemsIn.
   for (const Case& c : cases) {
      SCOPED_TRACE(c.priority);
      MakeScheduler(13);
      // Not startable at once, so it waits in its level when the new item arrives.
      FairTestQueue* waiting = MakeQueue(8);
      // This prevents only the start on arrival. The level still hands the item out later in the
      // same Step, which is why two items come back.
      waiting->blocked = true;
      FairTestQueue* fresh = MakeQueue(c.priority, 3);
      Post(waiting);
      Post(fresh);
      std::deque<WorkInfo*> ready = Step();
      ASSERT_EQ(2u, ready.size());
      EXPECT_EQ(c.startsFirst ? fresh : waiting, ready.front()->queue.Get());
      // The inflight figure is counted in weight, so one started item of weight 3 gives 3.
      EXPECT_EQ(3, fresh->inflight);
      EXPECT_EQ(c.itemsInAtLevel, StatsOf(c.priority).itemsIn);
      TearDown();
      running_.clear();
      queues_.clear();
   }
}

TEST_F(FairSchedulerTest, ParkedQueueReturnsWithAnyCompletion)
{
   MakeScheduler(13);
   FairTestQueue* gated = MakeQueue(4);
   gated->blocked = true;
   // While blocked stops the start on arrival, this also makes the queue turn down the start its
   // level offers, so it gets parked.
   gated->refuse = true;
   FairTestQueue* other = MakeQueue(8);
   Post(gated);
   Post(other, 2);
   std::deque<WorkInfo*> ready = Step();

   // Level 4 parks its only queue and gives up; level 8 is served instead.
   ASSERT_EQ(2u, ready.size());
   EXPECT_EQ(other, ready[0]->queue.Get());
   EXPECT_EQ(other, ready[1]->queue.Get());
   EXPECT_FALSE(gated->level->IsInSet(gated->position));
   EXPECT_EQ(nullptr, scheduler_->GetActiveHead());
   // The reservation level 4 took for its parked queue was released.
   LevelStats top = StatsOf(4);
   EXPECT_EQ(1u, top.itemsIn);
   // The release counts as done although nothing ran, so in minus done returns to 0 and the level
   // does not seem loaded.
   EXPECT_EQ(1u, top.itemsDone);
   EXPECT_EQ(0, top.running);

   // A completion at another level puts the parked queue back.
   gated->refuse = false;
   Complete(ready[0]);
   ready = Step();
   ASSERT_EQ(1u, ready.size());
   EXPECT_EQ(gated, ready[0]->queue.Get());
}

TEST_F(FairSchedulerTest, SerialQueueRunsOneItemAtATime)
{
   MakeScheduler(13);
   FairTestQueue* serial = MakeQueue(8, 1, FairTestQueue::SERIAL);
   Post(serial, 3);
   for (int i = 0; i < 3; ++i) {
      std::deque<WorkInfo*> ready = Step();
      ASSERT_EQ(1u, ready.size()) << i;
      EXPECT_EQ(1, serial->Running());
      // Only marks the item. The next Step reports it and starts the following one, so the third
      // completion is counted by the Step after the loop.
      CompleteOldest();
   }
   EXPECT_TRUE(Step().empty());
   EXPECT_EQ(3, serial->done);
}

TEST_F(FairSchedulerTest, LevelsLinkInPriorityOrder)
{
   MakeScheduler(13);
   Ref<PriorityInfo> level4 = scheduler_->GetPriorityInfo(4);
   Ref<PriorityInfo> level8 = scheduler_->GetPriorityInfo(8);
   // Requested after 4 and 8 yet the new top, because a lower number is a higher priority. Level 6
   // then has to be linked in between two existing levels.
   Ref<PriorityInfo> level3 = scheduler_->GetPriorityInfo(3);
   EXPECT_EQ(3, scheduler_->GetTopIndex());
   Ref<PriorityInfo> level6 = scheduler_->GetPriorityInfo(6);

   struct Case {
      PriorityInfo* level;
      PriorityInfo* higher;
      PriorityInfo* lower;
   };
   const Case cases[] = {
      {level3.Get(), nullptr, level4.Get()},
      {level4.Get(), level3.Get(), level6.Get()},
      {level6.Get(), level4.Get(), level8.Get()},
      {level8.Get(), level6.Get(), nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.level->GetLevel());
      EXPECT_EQ(c.higher, c.level->GetHigher());
      EXPECT_EQ(c.lower, c.level->GetLower());
   }
   std::vector<int32_t> order;
   for (const LevelStats& stats : scheduler_->GetLevelStats()) {
      order.push_back(stats.level);
   }
   EXPECT_EQ((std::vector<int32_t>{3, 4, 6, 8}), order);
   EXPECT_EQ(4, scheduler_->GetLevelCount());
   // Asking for an existing level answers the same object instead of creating a second one.
   EXPECT_EQ(level6, scheduler_->GetPriorityInfo(6));
}

TEST_F(FairSchedulerTest, NoMoreLevelsThanWorkers)
{
   MakeScheduler(2);
   scheduler_->GetPriorityInfo(1);
   scheduler_->GetPriorityInfo(5);
   try {
      scheduler_->GetPriorityInfo(7);
      FAIL() << "a third level was created";
   } catch (const Lattix::InvalidArgumentException& error) {
      std::string message = error.what();
      EXPECT_NE(std::string::npos, message.find("level 7")) << message;
      EXPECT_NE(std::string::npos, message.find("limit is 2")) << message;
   }
   EXPECT_EQ(2, scheduler_->GetLevelCount());
   // At the limit an existing level can still be requested; only a new one is refused.
   EXPECT_TRUE(scheduler_->GetPriorityInfo(5));
}

TEST_F(FairSchedulerTest, LimitedFlagIsRearmedByEveryRead)
{
   MakeScheduler(2);
   FairTestQueue* queue = MakeQueue(4);
   Post(queue, 3);
   ASSERT_EQ(2u, Step().size());

   // Refused while the third item waits; re-armed from the waiting queue;
   // cleared once nothing waits.
   EXPECT_EQ(1, StatsOf(4).limited);
   EXPECT_EQ(1, StatsOf(4).limited);
   CompleteOldest();
   ASSERT_EQ(1u, Step().size());
   // The third item has started, but the flag was last set while it waited, so this read still
   // shows 1. The same read re-arms it from the now empty level, and the next one shows 0.
   EXPECT_EQ(1, StatsOf(4).limited);
   EXPECT_EQ(0, StatsOf(4).limited);
   LevelStats stats = StatsOf(4);
   EXPECT_EQ(2, stats.running);
   EXPECT_EQ(0, stats.reserved);
}

TEST_F(FairSchedulerTest, InlineCompletionHandsOutTheNextItem)
{
   MakeScheduler(1);
   FairTestQueue* queue = MakeQueue(4);
   Post(queue, 2);
   std::deque<WorkInfo*> ready = Step();
   ASSERT_EQ(1u, ready.size());
   WorkInfo* first = ready[0];
   // The test deletes the item itself, so it must leave running_, or TearDown would delete it
   // again.
   running_.clear();
   first->state = WorkInfo::STATE_COMPLETED;
   // The completion frees the only worker, so the second item comes back directly, without a Step.
   // The completed item remains the caller's to delete.
   WorkInfo* next = scheduler_->CompleteInline(first);
   delete first;
   ASSERT_NE(nullptr, next);
   next->state = WorkInfo::STATE_COMPLETED;
   // Nothing is waiting any more, so the answer is null.
   EXPECT_EQ(nullptr, scheduler_->CompleteInline(next));
   delete next;
   EXPECT_EQ(2, queue->done);
}

TEST_F(FairSchedulerTest, EmptyFunctorThrowsUnderRunLocked)
{
   MakeScheduler(1);
   bool ran = false;
   scheduler_->RunLocked([&]() { ran = scheduler_->IsLocked(); });
   EXPECT_TRUE(ran);
   // Calling an empty std::function throws while the lock is held; the check below proves that the
   // lock is released on this path too.
   EXPECT_THROW(scheduler_->RunLocked(std::function<void()>()), std::bad_function_call);
   EXPECT_FALSE(scheduler_->IsLocked());
}

using FairSchedulerDeathTest = FairSchedulerTest;

TEST_F(FairSchedulerDeathTest, BrokenInvariantsAreFatal)
{
   MakeScheduler(2);
   FairTestQueue* queue = MakeQueue(4);
   struct Case {
      const char* name;
      std::function<void()> misuse;
   };
   const Case cases[] = {
      {"locked operation without the mutex",
       [&]() {
          WorkInfo* out = nullptr;
          // Called outside RunLocked, so the scheduler's mutex is not held.
          scheduler_->GetNextItem(out);
       }},
      {"priority outside 0..25", [&]() { scheduler_->GetPriorityInfo(26); }},
      {"completed item still new",
       [&]() {
          // The item keeps its initial state, whereas Complete would have marked it before
          // Schedule sees it.
          completed_.push_back(new WorkInfo(queue));
          Step();
       }},
      {"queue inserted twice",
       [&]() {
          // Two workers: the third item waits with its queue in the level.
          Post(queue, 3);
          Step();
          // The waiting third item keeps the queue in its level, so this insertion meets one
          // already there. RunLocked holds the mutex, so the missing-lock assertion is not the one
          // that fires.
          scheduler_->RunLocked([&]() { queue->level->InsertQueue(queue, queue->position); });
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OVO_EXPECT_PANIC(c.misuse(), "ASSERT");
   }
}

} // namespace
