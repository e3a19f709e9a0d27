#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/TaskInfoListener.h"
#include "common/WorkItem.h"
#include "common/YoxLRO.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class Any;
class MethodFault;
class MoRef;
} // namespace Plexo

namespace Zeb {
class TaskInfo;
} // namespace Zeb

namespace Ivex {

// The queue's steps that need the host API's types, kept out of the template.
namespace OperationQueueSupport {
// True when the reference names a host-agent task.
bool IsHostTask(Plexo::MoRef* task);
// The task information as the value a result callback gets.
Plexo::Any* AsResultValue(Zeb::TaskInfo* info);
// The exception that carries the fault; the caller owns it.
std::unique_ptr<Lattix::Exception> MakeFaultException(Plexo::MethodFault* fault);
void LogOverflow(int32_t maxQueued);
void LogEscapedFailure(const Lattix::Exception& failure);
} // namespace OperationQueueSupport

// Bounds and orders the asynchronous host-agent operations: at most
// maxInFlight items are started and not yet completed, the others wait in
// arrival order. Every item reports exactly once, through its result or its
// failure callback; an item holds its place until that first completion.
template <class Listener>
class ZebOperationQueue : public Lattix::ObjectImpl {
public:
   using ResultFunction = std::function<void(Plexo::Any*)>;
   using FailureFunction = std::function<void(Lattix::Exception*)>;
   using TaskFunction = std::function<void(Plexo::MoRef*)>;
   // Issues one host-agent call and reports its value or failure.
   using Operation = std::function<void(const ResultFunction&, const FailureFunction&)>;
   // Issues one host-agent call that returns a task, or reports its failure.
   using TaskOperation = std::function<void(const TaskFunction&, const FailureFunction&)>;

   class WorkItem : public virtual Lattix::Object {
   public:
      virtual void Start(ZebOperationQueue* queue)
      {
         LATTIX_ASSERT(!completed.load());
         LATTIX_ASSERT(queue != nullptr);
         LATTIX_ASSERT(boundQueue.Get() == nullptr);
         boundQueue = queue;
         try {
            DoWorkInt();
         } catch (Lattix::Exception& failure) {
            // Left to escape, it would keep the item's place for ever.
            OperationQueueSupport::LogEscapedFailure(failure);
            OnFailure(&failure);
         } catch (std::exception& escaped) {
            Lattix::InternalErrorException failure(escaped.what());
            OperationQueueSupport::LogEscapedFailure(failure);
            OnFailure(&failure);
         }
      }

      virtual void OnFailure(Lattix::Exception* failure)
      {
         LATTIX_ASSERT(failure != nullptr);
         if (!Complete()) {
            return;
         }
         FailureFunction callback = std::move(failureCallback);
         ReleaseCallbacks();
         if (callback) {
            callback(failure);
         }
      }

      virtual void OnResult(Plexo::Any* value)
      {
         if (!Complete()) {
            return;
         }
         ResultFunction callback = std::move(resultCallback);
         ReleaseCallbacks();
         if (callback) {
            callback(value);
         }
      }

      virtual void DoWorkInt() = 0;

   protected:
      WorkItem(const ResultFunction& result, const FailureFunction& failure)
         : resultCallback(result), failureCallback(failure)
      {
      }
      virtual ~WorkItem() = default;

      std::atomic<bool> completed{false};
      ResultFunction resultCallback;
      FailureFunction failureCallback;
      Lattix::Ref<ZebOperationQueue> boundQueue;

   private:
      // Only the first completion counts; it frees the item's place.
      bool Complete()
      {
         bool expected = false;
         if (!completed.compare_exchange_strong(expected, true)) {
            return false;
         }
         LATTIX_ASSERT(boundQueue.Get() != nullptr);
         Lattix::Ref<ZebOperationQueue> queue = std::move(boundQueue);
         queue->WorkDone(this);
         return true;
      }

      void ReleaseCallbacks()
      {
         resultCallback = nullptr;
         failureCallback = nullptr;
      }
   };

   // A host-agent call that reports its value itself.
   class AsyncWorkItem : public virtual WorkItem, public Lattix::ObjectImpl {
   public:
      AsyncWorkItem(const Operation& operation, const ResultFunction& result, const FailureFunction& failure)
         : WorkItem(result, failure), operation(operation)
      {
      }

      void DoWorkInt() override
      {
         Lattix::Ref<AsyncWorkItem> self(this);
         ResultFunction onResult = [self](Plexo::Any* value) { self->OnResult(value); };
         FailureFunction onFailure = [self](Lattix::Exception* failure) { self->OnFailure(failure); };
         // Moved out so that what it captured goes with this call, thrown or not.
         Operation call = std::move(operation);
         operation = nullptr;
         call(onResult, onFailure);
      }

   protected:
      ~AsyncWorkItem() override = default;

   private:
      Operation operation;
   };

   // A host-agent call that returns a task; the item then follows the task as
   // a long-running operation until it finishes.
   class AsyncTaskWorkItem : public virtual WorkItem, public YoxLRO {
   public:
      AsyncTaskWorkItem(const TaskOperation& operation, const std::string& name, const ResultFunction& result,
                        const FailureFunction& failure)
         : WorkItem(result, failure),
           YoxLRO("", false, "ZebOperationQ: " + name, "", ScheduleKey("internal", "yox"), TASK_NONE, false, nullptr,
                  QUEUE_LONG_RUNNING),
           operation(operation)
      {
      }

      void DoWorkInt() override
      {
         Lattix::Ref<AsyncTaskWorkItem> self(this);
         TaskFunction onTask = [self](Plexo::MoRef* task) { self->TakeTask(task); };
         FailureFunction onFailure = [self](Lattix::Exception* failure) { self->OnFailure(failure); };
         taskListener = std::make_shared<Listener>();
         TaskOperation call = std::move(operation);
         operation = nullptr;
         call(onTask, onFailure);
      }

   protected:
      ~AsyncTaskWorkItem() override = default;

      void Run() override { StartWork(); }

   private:
      void TakeTask(Plexo::MoRef* reference)
      {
         LATTIX_ASSERT(reference != nullptr);
         if (this->completed.load()) {
            return;
         }
         LATTIX_ASSERT(task.Get() == nullptr);
         LATTIX_ASSERT(OperationQueueSupport::IsHostTask(reference));
         task = reference;
         YoxLRO::Start();
      }

      void StartWork()
      {
         LATTIX_ASSERT(task.Get() != nullptr);
         LATTIX_ASSERT(taskListener != nullptr);
         Lattix::Ref<AsyncTaskWorkItem> self(this);
         TrackingErrorFunctor onFault = [self](Plexo::MethodFault* fault) {
            LATTIX_ASSERT(fault != nullptr);
            std::unique_ptr<Lattix::Exception> failure = OperationQueueSupport::MakeFaultException(fault);
            self->OnFailure(failure.get());
            return true;
         };
         TrackingSuccessFunctor onSuccess = [self](Zeb::TaskInfo* info) {
            self->OnResult(OperationQueueSupport::AsResultValue(info));
            return true;
         };
         TrackRemoteTask(taskListener, task.Get(), onSuccess, onFault, 100, -2, TrackingProgressFunctor(),
                         FALLBACK_POLL_DELIVER, 10000);
         task = nullptr;
         taskListener.reset();
      }

      TaskOperation operation;
      Lattix::Ref<Plexo::MoRef> task;
      std::shared_ptr<Listener> taskListener;
   };

   ZebOperationQueue(int32_t maxInFlight, int32_t maxQueued)
      : queueLock(new YoxMutex("ZebOperationQueue", -10)), maxInFlight(maxInFlight), maxQueued(maxQueued)
   {
      LATTIX_ASSERT(maxInFlight > 0);
      LATTIX_ASSERT(maxQueued > 0);
   }

   void Enqueue(const Operation& operation, const ResultFunction& result, const FailureFunction& failure)
   {
      Lattix::Ref<WorkItem> item(new AsyncWorkItem(operation, result, failure));
      EnqueueInt(item.Get());
   }

   void EnqueueTask(const TaskOperation& operation, const std::string& name, const ResultFunction& result,
                    const FailureFunction& failure)
   {
      Lattix::Ref<WorkItem> item(new AsyncTaskWorkItem(operation, name, result, failure));
      EnqueueInt(item.Get());
   }

protected:
   ~ZebOperationQueue() override = default;

private:
   void EnqueueInt(WorkItem* item)
   {
      LATTIX_ASSERT(item != nullptr);
      YoxMutex::ScopedLock hold(queueLock.Get());
      if (static_cast<int64_t>(pendingItems.size()) + 1 > maxQueued.load()) {
         OperationQueueSupport::LogOverflow(maxQueued.load());
         LATTIX_NOT_REACHED();
      }
      pendingItems.emplace_back(item);
      LATTIX_ASSERT(inFlight <= maxInFlight.load());
      if (inFlight < maxInFlight.load()) {
         ScheduleWork();
      }
   }

   // Starts the oldest waiting item on a pool thread.
   void ScheduleWork()
   {
      LATTIX_ASSERT(queueLock->IsLockedByCurrentThread());
      LATTIX_ASSERT(inFlight < maxInFlight.load());
      LATTIX_ASSERT(!pendingItems.empty());
      Lattix::Ref<ZebOperationQueue> queue(this);
      Lattix::Ref<WorkItem> item = pendingItems.front();
      ScheduleWorkItem([queue, item]() { item->Start(queue.Get()); });
      pendingItems.pop_front();
      ++inFlight;
   }

   void WorkDone(WorkItem*)
   {
      YoxMutex::ScopedLock hold(queueLock.Get());
      LATTIX_ASSERT(inFlight > 0);
      --inFlight;
      if (!pendingItems.empty()) {
         ScheduleWork();
      }
   }

   Lattix::Ref<YoxMutex> queueLock;
   std::deque<Lattix::Ref<WorkItem>> pendingItems;
   int32_t inFlight = 0;
   std::atomic<int32_t> maxInFlight;
   std::atomic<int32_t> maxQueued;
};

} // namespace Ivex
