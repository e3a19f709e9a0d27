#include "common/YoxWorkQueue.h"

#include <utility>

#include "common/ScopedLogContextEntry.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

std::string ReferenceText(const Plexo::MoRef* reference)
{
   return reference != nullptr ? reference->ToString() : "(null)";
}

using Lattix::Service::Logger;
using Meter = Lattix::PerfCounter::Factory<Lattix::PerfCounter::LwMeterAccumulator>;

Logger* QueueLogger()
{
   return YoxLog::GetUtilLogger();
}

void LogTrivia(const char* format, const std::string& argument)
{
   Logger* logger = QueueLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger, Lattix::Service::LOG_TRIVIA, format, argument);
   }
}

void LogTrivia(const char* format, int32_t argument)
{
   Logger* logger = QueueLogger();
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger, Lattix::Service::LOG_TRIVIA, format, argument);
   }
}

int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

} // namespace

YoxWorkQueue::YoxWorkQueue(const std::string& name, int32_t maximumWorkers)
   : mutex_(new YoxMutex("YoxWorkQueue-" + name, 1)), _maximumWorkers(maximumWorkers), _name(name)
{
}

YoxWorkQueue::YoxWorkQueue(const std::string& name, const Function& postHook)
   : mutex_(new YoxMutex("YoxWorkQueue-" + name, 1)), _postHook(postHook), _maximumWorkers(1), _name(name)
{
}

YoxWorkQueue::~YoxWorkQueue() = default;

void YoxWorkQueue::Enqueue(Function function, const char* name)
{
   YoxMutex::ScopedLock hold(mutex_.Get());
   _items.push_back(Item{NowMicros(), name != nullptr ? name : "", std::move(function)});
   if (_started) {
      ScheduleThreads(1);
   }
}

bool YoxWorkQueue::Start(bool keepQueued)
{
   std::deque<Item> dropped;
   YoxMutex::ScopedLock hold(mutex_.Get());
   if (_started) {
      return false;
   }
   if (!keepQueued) {
      dropped.swap(_items);
   }
   ScheduleThreads(static_cast<int32_t>(_items.size()));
   _started = true;
   return true;
}

bool YoxWorkQueue::Stop(bool keepQueued)
{
   std::deque<Item> dropped;
   YoxMutex::ScopedLock hold(mutex_.Get());
   if (!_started) {
      return false;
   }
   if (!keepQueued) {
      dropped.swap(_items);
   }
   _started = false;
   return true;
}

int32_t YoxWorkQueue::GetQueueSize()
{
   YoxMutex::ScopedLock hold(mutex_.Get());
   return static_cast<int32_t>(_items.size());
}

void YoxWorkQueue::ScheduleThreads(int32_t count)
{
   LATTIX_ASSERT(mutex_->IsLockedByCurrentThread());
   int32_t target = std::min(_numThreads + count, _maximumWorkers);
   while (_numThreads < target) {
      LogTrivia("YoxWorkQueue: scheduling the #%1 thread", _numThreads);
      Lattix::Ref<YoxWorkQueue> self(this);
      ScheduleWorkItem([self]() { self->ProcessQueueLoop(); });
      _numThreads += 1;
   }
}

void YoxWorkQueue::ProcessQueueLoop()
{
   LogTrivia("YoxWorkQueue: ProcessQueueLoop start, _name = %1", _name);
   const std::string statisticsName = Lattix::PerfCounter::SanitizeStatsScope(_name);
   try {
      for (;;) {
         Lattix::PerfCounter::LwStatsBuilderImpl builder;
         Lattix::PerfCounter::StatsScopeGuard scope(builder);
         Lattix::PerfCounter::StatsNameGuard component(builder, "YoxWorkQueue");
         Lattix::PerfCounter::StatsNameGuard queue(builder, statisticsName);
         std::deque<Item> taken;
         bool statisticsEnabled = false;
         {
            YoxMutex::ScopedLock hold(mutex_.Get());
            if (_items.empty()) {
               ReturnWorker();
               return;
            }
            statisticsEnabled = _statisticsEnabled;
            if (statisticsEnabled) {
               builder.GetAccumulator("QueueSize", static_cast<int64_t>(_items.size()), Meter());
            }
            if (_maximumWorkers < 2) {
               taken.swap(_items);
            } else {
               taken.push_back(std::move(_items.front()));
               _items.pop_front();
            }
         }
         if (_maximumWorkers < 2) {
            RunBatch(taken, statisticsEnabled, builder);
         } else {
            LogTrivia("YoxWorkQueue: invoking item, _name = %1", _name);
            InvokeItem(taken.front(), statisticsEnabled, builder);
         }
         if (statisticsEnabled) {
            Lattix::PerfCounter::GetPublishedAccumulatorMap()->Merge(builder);
         }
      }
   } catch (...) {
      // Items are not expected to throw; when one does, the queue must not
      // stall at its maximum.
      YoxMutex::ScopedLock hold(mutex_.Get());
      ReturnWorker();
      throw;
   }
}

void YoxWorkQueue::ReturnWorker()
{
   LATTIX_ASSERT(_numThreads >= 1);
   _numThreads -= 1;
   LogTrivia("YoxWorkQueue: returning the #%1 thread", _numThreads);
   if (_numThreads == 0) {
      mutex_->Signal();
   }
}

void YoxWorkQueue::RunBatch(std::deque<Item>& batch, bool statisticsEnabled,
                            Lattix::PerfCounter::LwStatsBuilderImpl& builder)
{
   for (Item& item : batch) {
      LogTrivia("YoxWorkQueue: invoking item, _name = %1", _name);
      InvokeItem(item, statisticsEnabled, builder);
   }
   if (!_postHook) {
      return;
   }
   int64_t start = NowMicros();
   _postHook();
   if (statisticsEnabled) {
      builder.GetAccumulator("PostHookTime", (NowMicros() - start) / 1000, Meter());
   }
}

void YoxWorkQueue::InvokeItem(Item& item, bool statisticsEnabled, Lattix::PerfCounter::LwStatsBuilderImpl& builder)
{
   int64_t start = 0;
   int64_t queueTime = 0;
   if (statisticsEnabled) {
      start = NowMicros();
      queueTime = (start - item.enqueueTime) / 1000;
   }
   {
      ScopedLogContextEntry itemEntry("item", item.name);
      try {
         item.function();
      } catch (const Plexo::Fault::ManagedObjectNotFound::Exception& error) {
         Logger* logger = QueueLogger();
         if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
            auto* fault = static_cast<Plexo::Fault::ManagedObjectNotFound*>(error.GetFault());
            Logger::Log(logger, Lattix::Service::LOG_ERROR, "[%1] Ignoring MONF for %2", "InvokeItem",
                        ReferenceText(fault->GetObj()));
         }
      }
   }
   if (statisticsEnabled) {
      builder.GetAccumulator("QueueTime", queueTime, Meter());
      builder.GetAccumulator("WorkTime", (NowMicros() - start) / 1000, Meter());
   }
}
