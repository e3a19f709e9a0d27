#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "lattix/system/Thread.h"

namespace Lattix {
namespace System {

class WorkInfo;

// The interface through which every module runs work. Queue pointers returned
// without a Ref are borrowed from the pool.
class ThreadPool : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   struct Limits {
      int32_t taskMin;
      int32_t taskMax;
      int32_t ioMin;
      int32_t ioMax;
   };

   using Functor = std::function<void()>;
   using ScheduledFunctor = std::function<void(ScheduledItem*)>;
   using IOCompletionFunctor = std::function<void(Exception*, int32_t)>;

   virtual WorkQueue* GetDefaultLongTaskQueue() = 0;
   virtual WorkQueue* GetDefaultIOQueue() = 0;
   virtual WorkQueue* GetMainThreadQueue() = 0;
   virtual void GetWorkQueue(const std::string& name, Ref<WorkQueue>& out) = 0;
   // On a pool thread only, else WrongThreadException.
   virtual WorkQueue* GetCurrentWorkQueue() = 0;
   virtual WorkInfo* GetCurrentWorkItem() = 0;
   virtual void CreateWorkQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) = 0;
   virtual void CreateSerialWorkQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) = 0;
   virtual void RemoveWorkQueue(const std::string& name, Ref<WorkQueue>& out) = 0;
   virtual void Post(const Functor& functor) = 0;
   // Takes ownership of error (may be null).
   virtual void ScheduleIOCompletion(Exception* error, int32_t result,
                                     const IOCompletionFunctor& functor) = 0;
   virtual void Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                         Ref<ScheduledItem>& out) = 0;
   virtual void ScheduleIO(const ScheduledFunctor& functor, int64_t delayMicros,
                           Ref<ScheduledItem>& out) = 0;
   // Posts the functor once to queue when fd becomes readable (writable).
   virtual void SchedulePollRead(const Functor& functor, WorkQueue* queue, int32_t fd,
                                 Ref<ScheduledItem>& out) = 0;
   virtual void SchedulePollReadAlt(const Functor& functor, WorkQueue* queue, int32_t fd,
                                    Ref<ScheduledItem>& out) = 0;
   virtual void SchedulePollWrite(const Functor& functor, WorkQueue* queue, int32_t fd,
                                  Ref<ScheduledItem>& out) = 0;
   virtual void EnlistThread() = 0;
   virtual void DelistThread() = 0;
   virtual bool RunAsWorker() = 0;
   virtual void RunMainThread() = 0;
   virtual void Shutdown() = 0;
   virtual bool IsShuttingDown() = 0;
   virtual bool WaitForShutdown(int64_t timeoutMicros) = 0;
   // The thread is named with name alone.
   virtual void CreateDedicatedThread(const Functor& functor, const std::string& name,
                                      Ref<Thread>& out) = 0;
   virtual void GetLimits(Limits& out) = 0;
   virtual void UpdateLimits(const Limits& limits) = 0;

protected:
   virtual ~ThreadPool() = default;
};

} // namespace System
} // namespace Lattix
