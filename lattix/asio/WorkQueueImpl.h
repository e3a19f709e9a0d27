#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "lattix/asio/ExecutionStrategy.h"
#include "lattix/asio/FairWorkQueue.h"
#include "lattix/asio/ScheduledTimer.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

// A named queue of the pool. Posting takes no lock of the queue; every
// scheduling field belongs to the fair scheduler's mutex.
class WorkQueueImpl : public WorkQueue, public FairWorkQueue, public ObjectImpl {
public:
   using EnqueueFunctor = std::function<void(WorkInfo*&)>;
   using MakeTimerFunctor = std::function<Ref<ScheduledTimer>()>;
   using RunLockedFunctor = std::function<void(const std::function<void()>&)>;

   // The figures the queue's statistics publish.
   struct Statistics {
      int32_t queueSize;
      int32_t currentConcurrency;
      int32_t executionCount;
      int32_t totalExecutionCount;
      int64_t totalExecutionTimeMicros;
   };

   // completionQueue null: the queue completes to itself.
   WorkQueueImpl(const WorkQueueSpec& spec, int32_t itemWeight, ExecutionStrategy* strategy,
                 WorkQueue* completionQueue, const EnqueueFunctor& enqueue,
                 const MakeTimerFunctor& makeTimer, const RunLockedFunctor& runLocked,
                 PriorityInfo* level, Service::Logger* poolLogger);

   // WorkQueue
   // Under "ThreadPool/Lattix/WorkQueue/" and the queue name made a valid counter component.
   void GetStats(PerfCounter::LwStatsBuilder& builder) override;
   std::string GetName() const override { return name_; }
   void Post(const Functor& functor) override;
   void Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                 Ref<ScheduledItem>& out) override;
   void GetCompletionQueue(Ref<WorkQueue>& out) override;
   void PostWorkInfo(WorkInfo*& item) override;
   void CreateWorkInfo(WorkInfo*& out) override;
   std::string ToString() const override;

   // A consistent snapshot, read under the scheduler's mutex.
   void GetStatistics(Statistics& out);
   // The counter name of the queue's statistics: "ThreadPool/Lattix/WorkQueue/" and a
   // valid counter component made from the queue name.
   std::string GetStatisticsName() const;

   // FairWorkQueue
   WorkQueue* AsWorkQueue() override { return this; }
   // FairWorkQueue: called by the scheduler with its mutex held.
   void Enqueue(WorkInfo*& item) override;
   bool CanStart() override { return strategy_->CanStart(this); }
   bool IsBlocked() override { return strategy_->IsBlocked(this); }
   void OnStart() override { strategy_->OnStart(this); }
   void Dequeue(WorkInfo*& out) override;
   void ItemDone(WorkInfo* item) override;
   std::string GetQueueName() const override { return name_; }
   const char* GetStrategyName() const override { return strategy_->GetName(); }

   // Items of the queue that are running: 0 while it only waits in its level.
   int32_t GetRunningCount() const { return inflight < 0 ? 0 : inflight / itemWeight; }
   bool HasPending() const override { return !pending_.empty(); }

   // After the pool stopped: destroys the items that will never run (each holds
   // a reference to its queue, so they would keep each other alive).
   void DiscardPending();

protected:
   ~WorkQueueImpl() override;

private:
   std::string name_;
   Ref<ExecutionStrategy> strategy_;
   WorkQueue* completionQueue_;
   Ref<WorkQueue> completionQueueRef_;
   EnqueueFunctor enqueue_;
   MakeTimerFunctor makeTimer_;
   RunLockedFunctor runLocked_;
   Ref<Service::Logger> logger_;
   int32_t countAtLastDrain_;
   uint64_t executionCount_;
   int64_t totalExecTimeMicros_;
   std::deque<WorkInfo*> pending_;
};

// "Received a negative scheduler interval: %1" and InvalidArgumentException for a negative delay.
void CheckScheduleDelay(Service::Logger* logger, int64_t delayMicros);

// True for the code a cancelled or re-armed timer delivers.
bool IsOperationAborted(const boost::system::error_code& error);

} // namespace System
} // namespace Lattix
