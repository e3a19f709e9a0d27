/*
 * Ties work queues, a Boost.Asio service and descriptor watches together behind one
 * reference-counted object. A watch enters through one of the SchedulePoll methods, is placed in a
 * poll container with room, and is served by that container's thread, which posts the functor to
 * the caller's queue instead of calling it. The pool's own lock covers the container list and the
 * item list inside each container; atomics such as the shutdown flag and the running counts are
 * read without it. Poll threads and cancel handles hold references to the pool, so it cannot be
 * destroyed under them.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lattix/asio/ExecutionStrategy.h"
#include "lattix/asio/FairLoadMonitor.h"
#include "lattix/asio/ScheduledTimer.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Config.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/ThreadControl.h"

namespace Lattix {
namespace System {

class FairExecQueue;
class FairInputQueue;
class FairScheduler;
class ThreadPoolFairWorkBinder;
class ThreadPoolWorkBinder;
class WorkInfo;
class WorkQueueImpl;

// The process's thread pool: IO threads run the asynchronous I/O service (the
// completion engine of every socket, descriptor, resolver and timer), workers
// run the work items the fair scheduler picks, one fair thread drives the
// scheduler and poll threads serve descriptor watches.
class ThreadPoolFair : public ThreadPool, public LockableObjectImpl, public FairLoadMonitorHost {
public:
   class MainThreadQueue;
   class PollableItem;
   class PollContainer;

   static const int32_t kLockRank = 2000000000;
   static const int32_t kPollContainerRank = 2000000002;
   static constexpr const char* kLongTaskQueueName = "lattixDefaultLongTaskQueue";
   static constexpr const char* kIOQueueName = "lattixDefaultIOQueue";
   static constexpr const char* kIOCompletionQueueName = "lattixDefaultIOCompletionQueue";

   // The figures the pool's statistics publish.
   struct Statistics {
      int32_t busyThreads;
      int32_t runningThreads;
      int32_t idleThreads;
      int32_t minThreads;
      int32_t maxThreads;
      int32_t ioThreads;
      int32_t queueExec;
      int32_t queueInput;
      int32_t queues;
      int32_t priorities;
   };

   // Reads the "lattix/threadPool" view; starts no thread.
   ThreadPoolFair(Service::Config::View* config, ThreadControl* threadControl);
   // Once, right after construction.
   void Init();

   // ThreadPool
   // Under "ThreadPool/Lattix".
   void GetStats(PerfCounter::LwStatsBuilder& builder) override;
   WorkQueue* GetDefaultLongTaskQueue() override;
   WorkQueue* GetDefaultIOQueue() override;
   WorkQueue* GetMainThreadQueue() override;
   void GetWorkQueue(const std::string& name, Ref<WorkQueue>& out) override;
   WorkQueue* GetCurrentWorkQueue() override;
   WorkInfo* GetCurrentWorkItem() override;
   void CreateWorkQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) override;
   void CreateSerialWorkQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out) override;
   void RemoveWorkQueue(const std::string& name, Ref<WorkQueue>& out) override;
   void Post(const Functor& functor) override;
   void ScheduleIOCompletion(Exception* error, int32_t result,
                             const IOCompletionFunctor& functor) override;
   void Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                 Ref<ScheduledItem>& out) override;
   void ScheduleIO(const ScheduledFunctor& functor, int64_t delayMicros,
                   Ref<ScheduledItem>& out) override;
   // A watch is one-shot: the first time fd is reported ready, functor is posted to queue and the
   // watch is spent, so a caller that wants further events schedules again. Cancelling through out
   // returns false once the watch has fired.
   void SchedulePollRead(const Functor& functor, WorkQueue* queue, int32_t fd,
                         Ref<ScheduledItem>& out) override;
   void SchedulePollReadAlt(const Functor& functor, WorkQueue* queue, int32_t fd,
                            Ref<ScheduledItem>& out) override;
   void SchedulePollWrite(const Functor& functor, WorkQueue* queue, int32_t fd,
                          Ref<ScheduledItem>& out) override;
   void EnlistThread() override;
   void DelistThread() override;
   bool RunAsWorker() override;
   void RunMainThread() override;
   void Shutdown() override;
   // Needs no lock by itself. SchedulePollableImpl still reads it under the pool lock, in the same
   // critical section that adds the watch to a container.
   bool IsShuttingDown() override { return shuttingDown_.load(); }
   bool WaitForShutdown(int64_t) override { return true; }
   void CreateDedicatedThread(const Functor& functor, const std::string& name,
                              Ref<Thread>& out) override;
   void GetLimits(Limits& out) override;
   void UpdateLimits(const Limits& limits) override;
   std::string ToString() const override;

   void GetStatistics(Statistics& out);

   // FairLoadMonitorHost
   std::vector<LevelStats> GetLevelStats() override;
   FairWorkerSummary GetWorkerSummary() override;
   void PostProbe(const std::function<void()>& functor) override;
   void PostIo(const std::function<void()>& functor) override;
   void ArmMonitorTimer(Ref<ScheduledItem>& timer, uint64_t delayMicros,
                        const TimerHandler& handler) override;

   boost::asio::io_context& GetIoService() { return *ioService_; }
   ThreadPoolWorkBinder* GetWorkBinder() const;
   Service::Logger* GetLogger() const { return logger_.Get(); }
   // A new timer on the pool's I/O service.
   Ref<ScheduledTimer> MakeTimer();
   // The enqueue step of every work queue of the pool: takes the item.
   void Enqueue(WorkInfo*& item);

   int32_t GetMinWorkers();
   int32_t GetMaxWorkers();
   int32_t GetRunningWorkers() const { return runningWorkers_.load(); }
   int32_t GetRunningIoThreads() const { return runningIoThreads_.load(); }
   int64_t GetStackSizeKb() const { return stackSizeKb_; }
   const std::string& GetThreadNamePrefix() const { return threadNamePrefix_; }
   bool AreInitialThreadsPending() const { return initialThreadsPending_.load(); }
   // Null until the initial threads started.
   Ref<FairLoadMonitor> GetLoadMonitor();
   // The most descriptors one poll container polls, its wake pipe included.
   int32_t GetPollContainerCapacity();

protected:
   // Protected because Ref governs the lifetime: code outside the class hierarchy can neither
   // delete the pool directly nor place it on the stack.
   ~ThreadPoolFair() override;

private:
   void ReadLimits(Service::Config::View* config);
   void ReadStackSize(Service::Config::View* config);
   void SetMaxWorkers(int32_t maxWorkers);
   void CreateDefaultQueues();
   void CreateQueueInt(const WorkQueueSpec& spec, Ref<WorkQueue>& out);
   WorkQueue* ResolveCompletionQueue(const WorkQueueSpec& spec);
   void StartInitialThreads(int32_t count);
   void StartThread(const std::function<void()>& routine);
   void StartIOThread();
   void StartWorkerThread();
   void StartTheFairWorkThread();
   void RunIOThread();
   void RunWorkerThread();
   void RunFairThread();
   void RunItem(WorkInfo*& item);
   void CallItemFunctor(WorkInfo* item);
   void CompleteItem(WorkInfo*& item);
   void LogThreadStartFailure(const std::exception& error);

   // Descriptor polling.
   void SchedulePollableImpl(PollableItem* item, Ref<ScheduledItem>& out);
   // Call with the pool lock held, which is asserted, and keep it until the watch is added;
   // otherwise another caller could take the same free place.
   void GetAvailablePollContainer(Ref<PollContainer>& out);
   // container is a plain pointer: the closure passed to StartThread owns the references that keep
   // both it and the pool alive while this runs.
   void RunPollThread(PollContainer* container);
   // With the pool lock: the armed watches (at most limit) and their descriptors,
   // the wake pipe last; fired watches are unlinked into unlinked.
   void BuildPollPass(PollContainer* container, size_t limit, std::vector<Ref<PollableItem>>& items,
                      std::vector<PollEntry>& descriptors,
                      std::vector<Ref<PollableItem>>& unlinked);
   // Runs without the pool lock. Each number in ready is a position in items, so items must be the
   // vector that BuildPollPass filled for this same pass.
   void DispatchPollPass(PollContainer* container, const std::vector<Ref<PollableItem>>& items,
                         const std::vector<int32_t>& ready);
   // True means this call beat the dispatch and the functor will not be posted. It may block until
   // the container's thread ends its current pass, so it must not be called on that thread.
   bool CancelPollable(PollContainer* container, PollableItem* item);
   // Only requests the stop and returns; the thread may still be finishing its last pass.
   void StopPollContainer(PollContainer* container);

   int32_t ioThreadCount_;
   // Declared before ioWork_, and members are destroyed in reverse order, so the guard is gone
   // before the service it refers to.
   std::unique_ptr<boost::asio::io_context> ioService_;
   Ref<Service::Config::View> config_;
   Ref<ThreadControl> threadControl_;
   // While this guard exists, run() on the service waits when there is no work instead of
   // returning.
   std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> ioWork_;
   Ref<Service::Logger> logger_;
   std::atomic<int32_t> runningWorkers_;
   std::atomic<int32_t> runningIoThreads_;
   // Guarded by the pool lock. Searched from the front, so earlier containers fill up again before
   // later ones are used.
   std::list<Ref<PollContainer>> pollContainers_;
   std::atomic<bool> shuttingDown_;
   std::string threadNamePrefix_;
   int64_t stackSizeKb_;
   bool catchWorkItemExceptions_;
   Limits limits_;
   int32_t minWorkers_;
   int32_t maxWorkers_;
   int32_t reservationRatio_;
   Ref<ExecutionStrategy> unrestrictedStrategy_;
   Ref<ExecutionStrategy> serialStrategy_;
   Ref<WorkQueue> longTaskQueue_;
   Ref<WorkQueue> ioQueue_;
   Ref<WorkQueue> ioCompletionQueue_;
   std::map<std::string, Ref<WorkQueue>> queues_;
   Ref<MainThreadQueue> mainThreadQueue_;
   Ref<ThreadPoolFairWorkBinder> workBinder_;
   bool initSingleThreaded_;
   std::atomic<bool> initialThreadsPending_;
   Ref<FairInputQueue> inputQueue_;
   Ref<FairScheduler> scheduler_;
   // FairExecQueue is only declared in this header. unique_ptr needs the complete type to delete
   // it, so the pool's constructor and destructor must be defined where the full definition is
   // included.
   std::unique_ptr<FairExecQueue> execQueue_;
   Ref<FairLoadMonitor> loadMonitor_;
   std::vector<WorkInfo*> inlineCompleted_;
   NativeMutex inlineCompletedLock_;
};

} // namespace System
} // namespace Lattix
