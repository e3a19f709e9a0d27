/*
 * Implements a named pool queue that holds pending items and keeps its place in a priority level.
 * Post, PostWorkInfo and fired timers pass items to the enqueue_ functor given at construction;
 * Enqueue, Dequeue and ItemDone keep the queue's own state and call the strategy. They share
 * inflight: -1 when the queue was entered in its level with nothing running, 0 when idle,
 * otherwise the summed weight of the running items. These three methods take no lock themselves,
 * while DiscardPending and GetStatistics go through runLocked_ to reach the same fields.
 */
#include "lattix/asio/WorkQueueImpl.h"

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/error.hpp>

#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

namespace {

const char kStatisticsPrefix[] = "ThreadPool/Lattix/WorkQueue/";

// Owns a prepared item until the timer hands it to the queue, so that an item
// whose timer never fires (the service was stopped) is not lost.
struct PreparedItem {
   explicit PreparedItem(WorkInfo* preparedItem) : item(preparedItem) {}
   ~PreparedItem() { delete item; }
   PreparedItem(const PreparedItem&) = delete;
   PreparedItem& operator=(const PreparedItem&) = delete;

   WorkInfo* Take()
   {
      WorkInfo* taken = item;
      item = nullptr;
      return taken;
   }

   WorkInfo* item;
};

// The handler a scheduled item arms its timer with.
struct TimerCallbackFunctor {
   void operator()(const boost::system::error_code& timerError)
   {
      error = timerError;
      WorkInfo* item = prepared->Take();
      // Copies of the handler share one PreparedItem, so only the first call gets the item.
      if (item == nullptr) {
         return;
      }
      // An aborted timer still enqueues its item, but with an empty functor, so the user's functor
      // is not called. Any other error lets it run.
      if (!IsOperationAborted(error)) {
         WorkQueue::ScheduledFunctor scheduled = functor;
         Ref<ScheduledTimer> firedTimer = timer;
         item->functor = [scheduled, firedTimer]() { scheduled(firedTimer.Get()); };
      }
      enqueue(item);
   }

   std::shared_ptr<PreparedItem> prepared;
   WorkQueue::ScheduledFunctor functor;
   Ref<ScheduledTimer> timer;
   WorkQueueImpl::EnqueueFunctor enqueue;
   boost::system::error_code error;
};

} // namespace

bool IsOperationAborted(const boost::system::error_code& error)
{
   // ECANCELED counts only in the system category; the same number in another category is a
   // different error.
   return error == boost::asio::error::operation_aborted ||
          (error.value() == ECANCELED && error.category() == boost::system::system_category());
}

// Zero is accepted. A negative delay must stop here, since Schedule casts it to uint64_t and -1
// would become 18446744073709551615 microseconds.
void CheckScheduleDelay(Service::Logger* logger, int64_t delayMicros)
{
   if (delayMicros >= 0) {
      return;
   }
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
      Service::Logger::Log(logger, Service::LOG_ERROR, "Received a negative scheduler interval: %1",
                           delayMicros);
   }
   throw InvalidArgumentException();
}

WorkQueueImpl::WorkQueueImpl(const WorkQueueSpec& spec, int32_t itemWeight,
                             ExecutionStrategy* strategy, WorkQueue* completionQueue,
                             const EnqueueFunctor& enqueue, const MakeTimerFunctor& makeTimer,
                             const RunLockedFunctor& runLocked, PriorityInfo* level,
                             Service::Logger* poolLogger)
   : FairWorkQueue(itemWeight, level),
     name_(spec.name),
     strategy_(strategy),
     completionQueue_(completionQueue != nullptr ? completionQueue : this),
     completionQueueRef_(completionQueue),
     enqueue_(enqueue),
     makeTimer_(makeTimer),
     runLocked_(runLocked),
     countAtLastDrain_(0),
     executionCount_(0),
     totalExecTimeMicros_(0)
{
   LATTIX_ASSERT(strategy_ != nullptr);
   // A queue that completes to itself keeps only the plain pointer: a counted reference to itself
   // would keep it alive for ever.
   LATTIX_ASSERT((completionQueue_ == this) == completionQueueRef_.IsNull());
   Service::Logger* parent = poolLogger != nullptr ? poolLogger : Service::GetDefaultLogger();
   logger_ = parent->CreateChild(FormatToString("WorkQueue.%1", FormatArg(name_)));
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Created: %1", ToString());
   }
}

WorkQueueImpl::~WorkQueueImpl()
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Destructed");
   }
}

// Each pending item holds a reference to this queue, so a queue with items left cannot be
// destroyed until they are discarded.
void WorkQueueImpl::DiscardPending()
{
   std::deque<WorkInfo*> discarded;
   // Only the swap is done under the lock. Deleting an item destroys a caller's functor, whose
   // destructors may run code that needs the lock.
   runLocked_([this, &discarded]() { discarded.swap(pending_); });
   for (WorkInfo* item : discarded) {
      delete item;
   }
}

std::string WorkQueueImpl::ToString() const
{
   return FormatToString("WorkQueue.%1, type = %2, priority = %3, itemWeight = %4", FormatArg(name_),
                         FormatArg(strategy_->GetName()), FormatArg(GetPriority()),
                         FormatArg(itemWeight));
}

void WorkQueueImpl::Post(const Functor& functor)
{
   WorkInfo* item = new WorkInfo(this, functor);
   enqueue_(item);
}

void WorkQueueImpl::Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                             Ref<ScheduledItem>& out)
{
   CheckScheduleDelay(logger_.Get(), delayMicros);
   Ref<ScheduledTimer> timer = makeTimer_();
   LATTIX_ASSERT(timer != nullptr);
   TimerCallbackFunctor handler;
   // The item is made now, not when the timer fires, to capture the context of the code that
   // schedules.
   handler.prepared = std::make_shared<PreparedItem>(new WorkInfo(this));
   handler.functor = functor;
   handler.timer = timer;
   handler.enqueue = enqueue_;
   timer->ExpiresFromNow(static_cast<uint64_t>(delayMicros), std::move(handler));
   out = timer;
}

void WorkQueueImpl::GetCompletionQueue(Ref<WorkQueue>& out)
{
   out = completionQueue_;
}

void WorkQueueImpl::PostWorkInfo(WorkInfo*& item)
{
   enqueue_(item);
}

void WorkQueueImpl::CreateWorkInfo(WorkInfo*& out)
{
   out = new WorkInfo(this);
}

void WorkQueueImpl::Enqueue(WorkInfo*& item)
{
   pending_.push_back(item);
   item = nullptr;
   if (pending_.size() != 1) {
      return;
   }
   LATTIX_ASSERT(inflight >= 0);
   if (inflight != 0) {
      strategy_->OnPendingWhileRunning(this);
      return;
   }
   inflight = -1;
   level->InsertQueue(this, position);
}

void WorkQueueImpl::Dequeue(WorkInfo*& out)
{
   LATTIX_ASSERT(!pending_.empty());
   out = pending_.front();
   pending_.pop_front();
   // -1 is a mark and not a weight, so the first start replaces it. With itemWeight 2, two starts
   // go from -1 to 2 to 4, and two ItemDone calls lead back to 0.
   inflight = inflight < 0 ? itemWeight : inflight + itemWeight;
   strategy_->OnStart(this);
   if (pending_.empty()) {
      // Items are counted when done, so the one just taken is not included yet.
      countAtLastDrain_ = static_cast<int32_t>(executionCount_);
      if (level->IsInSet(position)) {
         level->RemoveQueue(position);
      }
   } else if (level->IsInSet(position)) {
      level->RepositionQueue(position);
   }
}

void WorkQueueImpl::ItemDone(WorkInfo* item)
{
   executionCount_ += 1;
   totalExecTimeMicros_ += static_cast<int64_t>(item->execTimeMicros);
   LATTIX_ASSERT(inflight > 0);
   inflight -= itemWeight;
   level->OnItemDone(position);
   strategy_->OnDone(this);
}

void WorkQueueImpl::GetStatistics(Statistics& out)
{
   runLocked_([this, &out]() {
      int32_t executed = static_cast<int32_t>(executionCount_);
      out.queueSize = static_cast<int32_t>(pending_.size());
      // This is weight, not a number of items: two running items of weight 3 give 6. The -1 mark
      // is shown as 0.
      out.currentConcurrency = inflight > 0 ? inflight : 0;
      // With 10 items done when the queue last drained and 13 done now, this gives 3.
      out.executionCount = executed - countAtLastDrain_;
      out.totalExecutionCount = executed;
      out.totalExecutionTimeMicros = totalExecTimeMicros_;
   });
}

void WorkQueueImpl::GetStats(PerfCounter::LwStatsBuilder& builder)
{
   Statistics statistics;
   // The snapshot is complete before the builder is used, so the builder is not called under the
   // lock that GetStatistics takes.
   GetStatistics(statistics);
   PerfCounter::StatsNameGuard name(builder, GetStatisticsName());
   builder.AddCounter("QueueSize", statistics.queueSize);
   builder.AddCounter("CurrentConcurrency", statistics.currentConcurrency);
   builder.AddCounter("ExecutionCount", statistics.executionCount);
   builder.AddCounter("TotalExecutionCount", statistics.totalExecutionCount);
   builder.AddCounter("TotalExecutionTime", statistics.totalExecutionTimeMicros);
}

std::string WorkQueueImpl::GetStatisticsName() const
{
   // Queue names come from callers, the default ones start with a small letter:
   // an invalid counter key would stop the process.
   return kStatisticsPrefix + PerfCounter::SanitizeStatsScope(name_);
}

} // namespace System
} // namespace Lattix
