#include "lattix/asio/ThreadPoolFair.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <typeinfo>
#include <utility>

#include <boost/asio/post.hpp>

#include "lattix/asio/FairExecQueue.h"
#include "lattix/asio/FairInputQueue.h"
#include "lattix/asio/FairScheduler.h"
#include "lattix/asio/ThreadPoolFairMainThreadQueue.h"
#include "lattix/asio/ThreadPoolFairPoll.h"
#include "lattix/asio/ThreadPoolFairWorkBinder.h"
#include "lattix/asio/ThreadPoolTls.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/asio/WorkQueueImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Tracing.h"
#include "lattix/perfCounter/ThreadStats.h"
#include "lattix/posix/Time.h"
#include "lattix/ssl/DanglingSslErrors.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/ThreadHooks.h"

namespace Lattix {
namespace System {

namespace {

const int32_t kDefaultStackSizeKb = 256;
const int32_t kMinStackSizeKb = 32;
const int32_t kMaxStackSizeKb = 2048;
const int32_t kHighestPriority = 0;
const int32_t kLowestPriority = 25;

// The limits' arithmetic: 32-bit, truncating, and 0 for a division by zero.
int32_t Divide(int32_t dividend, int32_t divisor)
{
   return divisor == 0 ? 0 : dividend / divisor;
}

int32_t WorkersForTasks(int32_t tasks, int32_t ratio)
{
   return Divide(tasks, ratio + 1) + tasks + 2;
}

int32_t TasksForWorkers(int32_t workers, int32_t ratio)
{
   return Divide((workers - 2) * (ratio + 1), ratio + 2);
}

// Delists the calling thread on every way out of a pool loop.
class DelistGuard {
public:
   explicit DelistGuard(ThreadPoolFair* pool) : pool_(pool) {}
   ~DelistGuard() { pool_->DelistThread(); }
   DelistGuard(const DelistGuard&) = delete;
   DelistGuard& operator=(const DelistGuard&) = delete;

private:
   ThreadPoolFair* pool_;
};

class CountGuard {
public:
   explicit CountGuard(std::atomic<int32_t>& counter) : counter_(counter) { counter_ += 1; }
   ~CountGuard() { counter_ -= 1; }
   CountGuard(const CountGuard&) = delete;
   CountGuard& operator=(const CountGuard&) = delete;

private:
   std::atomic<int32_t>& counter_;
};

// The thread's state around one item: current queue and item, statistics scope and "opid".
class ItemScope {
public:
   ItemScope(WorkQueue* queue, WorkInfo* item)
   {
      LATTIX_ASSERT(ThreadPoolTls::CurrentQueue() == nullptr);
      LATTIX_ASSERT(ThreadPoolTls::CurrentItem() == nullptr);
      LATTIX_ASSERT(queue != nullptr);
      ThreadPoolTls::CurrentQueue() = queue;
      ThreadPoolTls::CurrentItem() = item;
      PerfCounter::BeginThreadStats();
      std::string opId = item->opIdCapture ? item->opIdCapture->GetValue() : std::string();
      previousOpId_ = Service::SetLogContextValue("opid", opId);
   }
   ~ItemScope()
   {
      Service::SetLogContextValue("opid", previousOpId_);
      PerfCounter::EndThreadStats();
      ThreadPoolTls::CurrentItem() = nullptr;
      ThreadPoolTls::CurrentQueue() = nullptr;
   }
   ItemScope(const ItemScope&) = delete;
   ItemScope& operator=(const ItemScope&) = delete;

private:
   std::string previousOpId_;
};

class SpanScope {
public:
   explicit SpanScope(WorkInfo* item) : item_(item), previous_(nullptr)
   {
      Kwl::SwapCurrentSpan(previous_, item->span.get());
   }
   ~SpanScope()
   {
      Kwl::SetCurrentSpan(previous_);
      item_->FinishSpan();
   }
   SpanScope(const SpanScope&) = delete;
   SpanScope& operator=(const SpanScope&) = delete;

private:
   WorkInfo* item_;
   Kwl::TransparentSpan* previous_;
};

} // namespace

ThreadPoolFair::ThreadPoolFair(Service::Config::View* config, ThreadControl* threadControl)
   : LockableObjectImpl(kLockRank),
     ioThreadCount_(2),
     config_(config),
     threadControl_(threadControl),
     runningWorkers_(0),
     runningIoThreads_(0),
     shuttingDown_(false),
     stackSizeKb_(kDefaultStackSizeKb),
     catchWorkItemExceptions_(false),
     limits_{2, 10, 2, 2},
     minWorkers_(0),
     maxWorkers_(0),
     reservationRatio_(9),
     initSingleThreaded_(false),
     initialThreadsPending_(true)
{
   LATTIX_ASSERT(config != nullptr);
   LATTIX_ASSERT(threadControl != nullptr);
   config->Get("ioThreads", ioThreadCount_);
   ioService_.reset(new boost::asio::io_context(ioThreadCount_));
   ioWork_.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
      ioService_->get_executor()));

   std::string name = "ThreadPool";
   config->Get("name", name);
   logger_ = Service::CreateLogger(name);

   workBinder_ = new ThreadPoolFairWorkBinder;
   inputQueue_ = new FairInputQueue;
   inlineCompleted_.reserve(256);

   threadControl_->Configure(*config);
   ReadLimits(config);
   scheduler_ = new FairScheduler(reservationRatio_);

   config->Get("threadNamePrefix", threadNamePrefix_);
   if (!threadNamePrefix_.empty()) {
      threadNamePrefix_ += "-";
   }
   ReadStackSize(config);

   config->Get("catchWorkItemExceptions", catchWorkItemExceptions_);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Catch work item exceptions %1.",
                           catchWorkItemExceptions_ ? "enabled" : "disabled");
   }
   config->Get("initSingleThreaded", initSingleThreaded_);
}

ThreadPoolFair::~ThreadPoolFair()
{
   // Items that never ran hold references to their queues, and so keep them alive.
   for (auto& entry : queues_) {
      WorkQueueImpl* queue = dynamic_cast<WorkQueueImpl*>(entry.second.Get());
      if (queue != nullptr) {
         queue->DiscardPending();
      }
   }
   loadMonitor_.Release();
   mainThreadQueue_.Release();
   queues_.clear();
   longTaskQueue_.Release();
   ioQueue_.Release();
   ioCompletionQueue_.Release();
   pollContainers_.clear();
   for (WorkInfo* item : inlineCompleted_) {
      delete item;
   }
   inlineCompleted_.clear();
   // Items may hold timers, which must go before the service they run on.
   execQueue_.reset();
   inputQueue_.Release();
   // Handlers still queued in the service (timers among them) go with it.
   ioWork_.reset();
   ioService_.reset();
   scheduler_.Release();
}

void ThreadPoolFair::ReadLimits(Service::Config::View* config)
{
   limits_ = Limits{2, 10, ioThreadCount_, ioThreadCount_};
   config->Get("reservationRatio", reservationRatio_);
   if (config->Get("minThreads", minWorkers_)) {
      limits_.taskMin = TasksForWorkers(minWorkers_, reservationRatio_);
   } else {
      config->Get("TaskMin", limits_.taskMin);
      minWorkers_ = WorkersForTasks(limits_.taskMin, reservationRatio_);
   }
   if (config->Get("maxThreads", maxWorkers_)) {
      limits_.taskMax = TasksForWorkers(maxWorkers_, reservationRatio_);
   } else {
      config->Get("TaskMax", limits_.taskMax);
      maxWorkers_ = WorkersForTasks(limits_.taskMax, reservationRatio_);
   }
   if (minWorkers_ > maxWorkers_ && LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_WARNING,
                           "Initial min threads (%1) is greater than max threads (%2)", minWorkers_,
                           maxWorkers_);
   }
}

void ThreadPoolFair::ReadStackSize(Service::Config::View* config)
{
   config->Get("ThreadStackSizeKb", stackSizeKb_);
   if (stackSizeKb_ == 0) {
      stackSizeKb_ = kDefaultStackSizeKb;
   } else if (stackSizeKb_ > kMaxStackSizeKb) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_WARNING,
                              "Stack size value %1 bigger than maxStackSize %2, Set to max",
                              stackSizeKb_, kMaxStackSizeKb);
      }
      stackSizeKb_ = kMaxStackSizeKb;
   } else if (stackSizeKb_ < kMinStackSizeKb) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_WARNING)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_WARNING,
                              "Stack size value %1 smallerr than minStackSize %2, Set to min",
                              stackSizeKb_, kMinStackSizeKb);
      }
      stackSizeKb_ = kMinStackSizeKb;
   }
}

void ThreadPoolFair::Init()
{
   execQueue_.reset(new FairExecQueue(logger_.Get(), [this]() { StartWorkerThread(); }));
   SetMaxWorkers(maxWorkers_);
   unrestrictedStrategy_ = new UnrestrictedStrategy;
   serialStrategy_ = new SerialStrategy;
   CreateDefaultQueues();
   if (!initSingleThreaded_) {
      StartInitialThreads(std::max(minWorkers_, 1));
   }
   mainThreadQueue_ = new MainThreadQueue(this, ioQueue_.Get(), logger_.Get());
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Thread pool launched");
   }
}

void ThreadPoolFair::SetMaxWorkers(int32_t maxWorkers)
{
   execQueue_->SetMaxWorkers(static_cast<uint32_t>(std::max(maxWorkers, 0)));
   scheduler_->SetMaxWorkers(maxWorkers);
}

void ThreadPoolFair::CreateDefaultQueues()
{
   struct DefaultQueue {
      const char* name;
      int32_t priority;
      const char* completionQueue;
      Ref<WorkQueue>* stored;
   };
   const DefaultQueue defaults[] = {
      {kIOCompletionQueueName, 4, kIOCompletionQueueName, &ioCompletionQueue_},
      {kIOQueueName, 8, kIOCompletionQueueName, &ioQueue_},
      {kLongTaskQueueName, 16, kIOQueueName, &longTaskQueue_},
   };
   for (const DefaultQueue& entry : defaults) {
      WorkQueueSpec spec;
      spec.name = entry.name;
      spec.priority = entry.priority;
      spec.completionQueue = entry.completionQueue;
      spec.itemWeight = 1;
      CreateWorkQueue(spec, *entry.stored);
   }
}

WorkQueue* ThreadPoolFair::GetDefaultLongTaskQueue()
{
   LATTIX_ASSERT(longTaskQueue_ != nullptr);
   return longTaskQueue_.Get();
}

WorkQueue* ThreadPoolFair::GetDefaultIOQueue()
{
   LATTIX_ASSERT(ioQueue_ != nullptr);
   return ioQueue_.Get();
}

WorkQueue* ThreadPoolFair::GetMainThreadQueue()
{
   return mainThreadQueue_.Get();
}

void ThreadPoolFair::GetWorkQueue(const std::string& name, Ref<WorkQueue>& out)
{
   LockGuard guard(*this);
   auto found = queues_.find(name);
   out = found == queues_.end() ? nullptr : found->second.Get();
}

WorkQueue* ThreadPoolFair::GetCurrentWorkQueue()
{
   if (!ThreadPoolTls::IsActive()) {
      throw WrongThreadException();
   }
   WorkQueue* current = ThreadPoolTls::CurrentQueue();
   return current != nullptr ? current : longTaskQueue_.Get();
}

WorkInfo* ThreadPoolFair::GetCurrentWorkItem()
{
   if (!ThreadPoolTls::IsActive()) {
      throw WrongThreadException();
   }
   return ThreadPoolTls::CurrentItem();
}

void ThreadPoolFair::CreateWorkQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out)
{
   WorkQueueSpec copy = spec;
   if (copy.strategy == nullptr) {
      copy.strategy = unrestrictedStrategy_;
   }
   CreateQueueInt(copy, out);
}

void ThreadPoolFair::CreateSerialWorkQueue(const WorkQueueSpec& spec, Ref<WorkQueue>& out)
{
   LATTIX_ASSERT(spec.strategy == nullptr);
   WorkQueueSpec copy = spec;
   copy.strategy = serialStrategy_;
   CreateQueueInt(copy, out);
}

void ThreadPoolFair::CreateQueueInt(const WorkQueueSpec& spec, Ref<WorkQueue>& out)
{
   // A weight below 1 would break the scheduler's accounting at the first completion.
   if (spec.name.empty() || spec.priority < kHighestPriority || spec.priority > kLowestPriority ||
       spec.itemWeight < 1) {
      throw InvalidArgumentException();
   }
   LockGuard guard(*this);
   if (queues_.count(spec.name) != 0) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_ERROR)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_ERROR,
                              "Queue creation failed. Queue[%1] already exists.", spec.name);
      }
      throw AlreadyExistsException("Queue : " + spec.name);
   }
   WorkQueue* completion = ResolveCompletionQueue(spec);
   LATTIX_ASSERT(spec.strategy != nullptr);
   Ref<PriorityInfo> level = scheduler_->GetPriorityInfo(spec.priority);
   Ref<FairScheduler> scheduler = scheduler_;
   Ref<WorkQueue> queue(new WorkQueueImpl(
      spec, spec.itemWeight, spec.strategy.Get(), completion,
      [this](WorkInfo*& item) { Enqueue(item); }, [this]() { return MakeTimer(); },
      [scheduler](const std::function<void()>& functor) { scheduler->RunLocked(functor); },
      level.Get(), logger_.Get()));
   queues_[spec.name] = queue;
   out = queue;
}

WorkQueue* ThreadPoolFair::ResolveCompletionQueue(const WorkQueueSpec& spec)
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   LATTIX_ASSERT(!spec.name.empty());
   LATTIX_ASSERT(spec.priority >= kHighestPriority && spec.priority <= kLowestPriority);
   if (spec.completionQueue == spec.name) {
      return nullptr;
   }
   if (spec.completionQueue.empty()) {
      if (spec.priority <= 3) {
         throw InvalidArgumentException("Completion queue not specified for high priority queue.");
      }
      if (spec.priority <= 8) {
         return ioCompletionQueue_.Get();
      }
      return spec.priority <= 16 ? ioQueue_.Get() : longTaskQueue_.Get();
   }
   auto found = queues_.find(spec.completionQueue);
   if (found == queues_.end()) {
      throw InvalidArgumentException("Completion queue does not exist");
   }
   return found->second.Get();
}

void ThreadPoolFair::RemoveWorkQueue(const std::string& name, Ref<WorkQueue>& out)
{
   LockGuard guard(*this);
   auto found = queues_.find(name);
   if (found == queues_.end()) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                              "Queue removal failed. Queue[%1] does not exists.", name);
      }
      out = nullptr;
      return;
   }
   out = found->second;
   queues_.erase(found);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Work queue %1 removed.", name);
   }
}

void ThreadPoolFair::Post(const Functor& functor)
{
   longTaskQueue_->Post(functor);
}

void ThreadPoolFair::ScheduleIOCompletion(Exception* error, int32_t result,
                                          const IOCompletionFunctor& functor)
{
   std::shared_ptr<Exception> owner(error);
   ioQueue_->Post([owner, result, functor]() { functor(owner.get(), result); });
}

void ThreadPoolFair::Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                              Ref<ScheduledItem>& out)
{
   longTaskQueue_->Schedule(functor, delayMicros, out);
}

void ThreadPoolFair::ScheduleIO(const ScheduledFunctor& functor, int64_t delayMicros,
                                Ref<ScheduledItem>& out)
{
   ioQueue_->Schedule(functor, delayMicros, out);
}

void ThreadPoolFair::EnlistThread()
{
   if (ThreadPoolTls::Enter(this)) {
      LATTIX_ASSERT(ThreadPoolTls::CurrentQueue() == nullptr);
      threadControl_->OnThreadEnlisted();
      RunThreadStartHooks();
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Thread enlisted");
      }
   }
   ThreadPoolTls::Activate(this);
}

void ThreadPoolFair::DelistThread()
{
   if (ThreadPoolTls::Deactivate(this)) {
      RunThreadExitHooks();
      threadControl_->OnThreadDelisted();
      LATTIX_ASSERT(ThreadPoolTls::CurrentQueue() == nullptr);
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Thread delisted");
      }
   }
   // May release the last reference to the pool.
   ThreadPoolTls::Leave(this);
}

bool ThreadPoolFair::RunAsWorker()
{
   if (execQueue_->AllocateWorker()) {
      RunWorkerThread();
      return false;
   }
   return !IsShuttingDown();
}

void ThreadPoolFair::RunMainThread()
{
   LATTIX_ASSERT(IsMainThreadMarked());
   LATTIX_ASSERT(IsMarkedMainThread());
   EnlistThread();
   DelistGuard guard(this);
   LATTIX_ASSERT(mainThreadQueue_ != nullptr);
   mainThreadQueue_->Run();
}

void ThreadPoolFair::CreateDedicatedThread(const Functor& functor, const std::string& name,
                                           Ref<Thread>& out)
{
   Ref<ThreadPoolFair> self(this);
   auto closure = [self, functor, name]() {
      self->EnlistThread();
      DelistGuard guard(self.Get());
      self->threadControl_->SetThreadName(name);
      functor();
   };
   try {
      threadControl_->StartThread(closure, static_cast<int32_t>(stackSizeKb_), out);
   } catch (const std::exception& error) {
      LogThreadStartFailure(error);
      throw;
   }
}

void ThreadPoolFair::Shutdown()
{
   threadControl_->PrepareShutdown();
   if (shuttingDown_.exchange(true)) {
      return;
   }
   ioWork_.reset();
   ioService_->stop();
   inputQueue_->Stop();
   if (execQueue_) {
      execQueue_->Stop();
   }
   std::list<Ref<PollContainer>> containers;
   {
      LockGuard guard(*this);
      containers.swap(pollContainers_);
   }
   for (Ref<PollContainer>& container : containers) {
      StopPollContainer(container.Get());
   }
   if (mainThreadQueue_ != nullptr) {
      mainThreadQueue_->Stop();
   }
}

void ThreadPoolFair::GetLimits(Limits& out)
{
   LockGuard guard(*this);
   out = limits_;
}

void ThreadPoolFair::UpdateLimits(const Limits& limits)
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                           "Thread limits update requested - taskMin: %1, taskMax: %2",
                           limits.taskMin, limits.taskMax);
   }
   int32_t minWorkers;
   int32_t maxWorkers;
   {
      LockGuard guard(*this);
      if (limits.taskMax < limits_.taskMax) {
         throw InvalidArgumentException(FormatToString("Reducing TaskMax from %1 to %2 is not supported.",
                                                       FormatArg(limits_.taskMax),
                                                       FormatArg(limits.taskMax)));
      }
      if (limits.taskMax < limits.taskMin) {
         throw InvalidArgumentException(FormatToString("TaskMin %1 is greater than TaskMax %2",
                                                       FormatArg(limits.taskMin),
                                                       FormatArg(limits.taskMax)));
      }
      if (limits.ioMax < limits_.ioMax) {
         throw InvalidArgumentException(FormatToString("Reducing IoMax from %1 to %2 is not supported.",
                                                       FormatArg(limits_.ioMax),
                                                       FormatArg(limits.ioMax)));
      }
      if (limits.ioMax < limits.ioMin) {
         throw InvalidArgumentException(FormatToString("IoMin %1 is greater than IoMax %2",
                                                       FormatArg(limits.ioMin),
                                                       FormatArg(limits.ioMax)));
      }
      minWorkers = WorkersForTasks(limits.taskMin, reservationRatio_);
      maxWorkers = WorkersForTasks(limits.taskMax, reservationRatio_);
      // Refused when it would shrink the pool; nothing has changed then.
      SetMaxWorkers(maxWorkers);
      limits_ = limits;
      minWorkers_ = minWorkers;
      maxWorkers_ = maxWorkers;
      for (int32_t missing = minWorkers_ - runningWorkers_.load(); missing > 0; --missing) {
         execQueue_->SpawnWorker();
      }
   }
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                           "Thread limits updated - Min workers: %1, Max workers: %2", minWorkers,
                           maxWorkers);
   }
}

int32_t ThreadPoolFair::GetMinWorkers()
{
   LockGuard guard(*this);
   return minWorkers_;
}

int32_t ThreadPoolFair::GetMaxWorkers()
{
   LockGuard guard(*this);
   return maxWorkers_;
}

Ref<FairLoadMonitor> ThreadPoolFair::GetLoadMonitor()
{
   LockGuard guard(*this);
   return loadMonitor_;
}

void ThreadPoolFair::Enqueue(WorkInfo*& item)
{
   // A hint only: StartInitialThreads decides under the lock.
   if (initSingleThreaded_ && initialThreadsPending_.load()) {
      StartInitialThreads(1);
   }
   inputQueue_->Post(item);
}

void ThreadPoolFair::StartInitialThreads(int32_t count)
{
   LockGuard guard(*this);
   if (!initialThreadsPending_.load() || IsShuttingDown()) {
      return;
   }
   for (int32_t i = 0; i < count; ++i) {
      execQueue_->SpawnWorker();
   }
   for (int32_t i = 0; i < ioThreadCount_; ++i) {
      StartIOThread();
   }
   StartTheFairWorkThread();
   initialThreadsPending_.store(false);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                           "Thread pool fair initial threads spawned. IO: %1, Min workers: %2, "
                           "Max workers: %3, Reservation ratio: %4",
                           ioThreadCount_, minWorkers_, maxWorkers_, reservationRatio_);
   }
   // Created here only, once: racing first posts must not start a second monitor.
   loadMonitor_ = new FairLoadMonitor(this, logger_.Get());
   loadMonitor_->Start();
}

void ThreadPoolFair::LogThreadStartFailure(const std::exception& error)
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_ERROR)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_ERROR, "Failed to create new thread. %1", error);
   }
}

void ThreadPoolFair::StartThread(const std::function<void()>& routine)
{
   Ref<Thread> thread;
   try {
      threadControl_->StartThread(routine, static_cast<int32_t>(stackSizeKb_), thread);
   } catch (const std::exception& error) {
      LogThreadStartFailure(error);
      throw;
   }
}

void ThreadPoolFair::StartIOThread()
{
   Ref<ThreadPoolFair> self(this);
   StartThread([self]() { self->RunIOThread(); });
}

void ThreadPoolFair::StartWorkerThread()
{
   Ref<ThreadPoolFair> self(this);
   StartThread([self]() { self->RunWorkerThread(); });
}

void ThreadPoolFair::StartTheFairWorkThread()
{
   Ref<ThreadPoolFair> self(this);
   StartThread([self]() { self->RunFairThread(); });
}

void ThreadPoolFair::RunIOThread()
{
   EnlistThread();
   DelistGuard delist(this);
   CountGuard running(runningIoThreads_);
   threadControl_->SetThreadName(threadNamePrefix_ + "IO");
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Entering IO thread loop");
   }
   while (!IsShuttingDown()) {
      ioService_->run();
   }
}

void ThreadPoolFair::RunWorkerThread()
{
   EnlistThread();
   DelistGuard delist(this);
   CountGuard running(runningWorkers_);
   threadControl_->SetThreadName(threadNamePrefix_ + "worker");
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Entering worker thread loop");
   }
   execQueue_->WorkerStarted();
   WorkInfo* item = nullptr;
   while (execQueue_->GetItem(item)) {
      RunItem(item);
   }
   // An item handed over by an inline completion after the stop never runs.
   delete item;
}

// Inline, as is the call of the functor: every item that a running item posts takes a
// backtrace, which walks each frame under it.
__attribute__((always_inline)) inline void ThreadPoolFair::RunItem(WorkInfo*& item)
{
   Ssl::DrainDanglingSslErrors();
   {
      ItemScope scope(item->queue->AsWorkQueue(), item);
      int64_t start = GetMonotonicTimeMicros();
      {
         SpanScope span(item);
         CallItemFunctor(item);
      }
      item->execTimeMicros = static_cast<uint64_t>(GetMonotonicTimeMicros() - start);
      CompleteItem(item);
   }
}

__attribute__((always_inline)) inline void ThreadPoolFair::CallItemFunctor(WorkInfo* item)
{
   // A cancelled scheduled item passes through its queue with an empty functor.
   if (!item->functor) {
      return;
   }
   if (!catchWorkItemExceptions_) {
      item->functor();
      // What the functor captured goes here, on the worker, not with the item on the fair thread.
      item->functor = nullptr;
      return;
   }
   WorkInfo::Functor functor = std::move(item->functor);
   try {
      functor();
   } catch (const Throwable& error) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_PANIC)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_PANIC, "Worker: Unhandled exception: %1",
                              error);
      }
      error.LogException();
   } catch (const std::exception& error) {
      Service::Logger::Log(logger_.Get(), Service::LOG_PANIC, "Worker: Unhandled exception:\n%1, %2",
                           error.what(), GetTypeName(typeid(error)));
   } catch (...) {
      Service::Logger::Log(logger_.Get(), Service::LOG_PANIC,
                           "Worker: Unhandled exception of unknown type");
   }
}

void ThreadPoolFair::CompleteItem(WorkInfo*& item)
{
   item->state = WorkInfo::STATE_COMPLETED;
   WorkInfo* completed = item;
   if (inputQueue_->PushCompleted(completed)) {
      item = nullptr;
      return;
   }
   WorkInfo* next = scheduler_->CompleteInline(item);
   {
      NativeMutex::ScopedLock guard(inlineCompletedLock_);
      inlineCompleted_.push_back(item);
   }
   item = next;
}

void ThreadPoolFair::RunFairThread()
{
   EnlistThread();
   DelistGuard delist(this);
   threadControl_->SetThreadName(threadNamePrefix_ + "fair");
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Entering fair thread loop");
   }
   std::vector<WorkInfo*> completed;
   completed.reserve(256);
   std::deque<WorkInfo*> newItems;
   std::deque<WorkInfo*> ready;
   while (inputQueue_->TakeBatch(newItems, completed)) {
      scheduler_->Schedule(completed, newItems, ready);
      if (!ready.empty()) {
         execQueue_->PushReady(ready);
      }
      for (auto item = completed.rbegin(); item != completed.rend(); ++item) {
         delete *item;
      }
      completed.clear();
      std::vector<WorkInfo*> inlineItems;
      inlineItems.reserve(256);
      {
         NativeMutex::ScopedLock guard(inlineCompletedLock_);
         inlineItems.swap(inlineCompleted_);
      }
      for (WorkInfo* item : inlineItems) {
         delete item;
      }
   }
}

Ref<ScheduledTimer> ThreadPoolFair::MakeTimer()
{
   return Ref<ScheduledTimer>(new ScheduledTimer(*ioService_));
}

ThreadPoolWorkBinder* ThreadPoolFair::GetWorkBinder() const
{
   return workBinder_.Get();
}

void ThreadPoolFair::GetStatistics(Statistics& out)
{
   int32_t running = runningWorkers_.load();
   FairExecQueue::Stats exec = execQueue_->GetStats();
   out.busyThreads = running - exec.idle;
   out.runningThreads = running;
   out.idleThreads = exec.idle;
   {
      LockGuard guard(*this);
      out.minThreads = minWorkers_;
      out.maxThreads = maxWorkers_;
      out.queues = static_cast<int32_t>(queues_.size());
   }
   out.ioThreads = runningIoThreads_.load();
   out.queueExec = static_cast<int32_t>(exec.ready);
   out.queueInput = static_cast<int32_t>(inputQueue_->GetSize());
   out.priorities = scheduler_->GetLevelCount();
}

void ThreadPoolFair::GetStats(PerfCounter::LwStatsBuilder& builder)
{
   Statistics statistics;
   GetStatistics(statistics);
   PerfCounter::StatsNameGuard name(builder, "ThreadPool/Lattix");
   builder.AddCounter("BusyThreads", statistics.busyThreads);
   builder.AddCounter("RunningThreads", statistics.runningThreads);
   builder.AddCounter("IdleThreads", statistics.idleThreads);
   builder.AddCounter("MinThreads", statistics.minThreads);
   builder.AddCounter("MaxThreads", statistics.maxThreads);
   builder.AddCounter("IOThreads", statistics.ioThreads);
   builder.AddCounter("QueueExec", statistics.queueExec);
   builder.AddCounter("QueueInput", statistics.queueInput);
   builder.AddCounter("Queues", statistics.queues);
   builder.AddCounter("Priorities", statistics.priorities);
}

std::string ThreadPoolFair::ToString() const
{
   ThreadPoolFair* self = const_cast<ThreadPoolFair*>(this);
   LockGuard guard(*self);
   int32_t idle = execQueue_ ? execQueue_->GetStats().idle : 0;
   return FormatToString("ThreadPoolFair[idle:%1, busy:%2, queues:%3]", FormatArg(idle),
                         FormatArg(runningWorkers_.load() - idle),
                         FormatArg(static_cast<int32_t>(queues_.size())));
}

std::vector<LevelStats> ThreadPoolFair::GetLevelStats()
{
   return scheduler_->GetLevelStats();
}

FairWorkerSummary ThreadPoolFair::GetWorkerSummary()
{
   FairExecQueue::Stats exec = execQueue_->GetStats();
   FairWorkerSummary summary;
   summary.allocated = exec.allocated;
   summary.running = runningWorkers_.load();
   summary.idle = exec.idle;
   summary.inputSize = inputQueue_->GetSize();
   summary.readySize = exec.ready;
   return summary;
}

void ThreadPoolFair::PostProbe(const std::function<void()>& functor)
{
   ioCompletionQueue_->Post(functor);
}

void ThreadPoolFair::PostIo(const std::function<void()>& functor)
{
   boost::asio::post(*ioService_, functor);
}

void ThreadPoolFair::ArmMonitorTimer(Ref<ScheduledItem>& timer, uint64_t delayMicros,
                                     const TimerHandler& handler)
{
   if (timer == nullptr) {
      timer = MakeTimer();
   }
   RefCast<ScheduledTimer>(timer)->ExpiresFromNow(delayMicros, handler);
}

} // namespace System
} // namespace Lattix
