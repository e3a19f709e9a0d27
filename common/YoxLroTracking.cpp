// Operations that follow a task on a host: the remote task's information is
// mapped into the operation's progress, its end resumes the operation through
// a continuation, and missing updates end in a time-out.

#include "common/YoxLroTracking.h"

#include <string>

#include "common/ScopedLogContextEntry.h"
#include "common/TaskInfoPublisher.h"
#include "common/YoxLog.h"
#include "common/YoxMutex.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/rpc/client/StubAdapter.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

using Lattix::Ref;
using State = Zeb::TaskInfo::State;

// Formatting is skipped when the level is off, but the arguments are evaluated by the caller
// either way, including calls such as TaskId(task).
template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = YoxLog::GetLroLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

// The continuation of a non-synchronous request: the functor with the kept value.
template <class Functor, class Value>
std::function<bool()> DispatchCallback(const Functor& functor, const Ref<Value>& value)
{
   // Captures copies of the functor and of the reference, so both outlive the handler that
   // schedules the continuation. The functor's result becomes the continuation's result.
   return [functor, value]() { return functor(value.Get()); };
}

std::string TaskId(Plexo::MoRef* task)
{
   return task->GetId();
}

// A stub of the host's task; a reference of another type cannot be one.
Ref<Zeb::TaskStub> HostTaskStub(Plexo::MoRef* task, Plexo::StubAdapter* adapter)
{
   Plexo::ManagedObjectType* type = task->GetManagedType();
   if (type == nullptr || !type->IsSubtypeOf(Zeb::Task::GetStaticType())) {
      // Bound to a reference so that typeid reports the object's dynamic type in the mismatch
      // error.
      const Plexo::MoRef& reference = *task;
      Lattix::ThrowTypeMismatch(typeid(Zeb::Task), typeid(reference));
   }
   return Ref<Zeb::TaskStub>(new Zeb::TaskStub(task, adapter, nullptr));
}

bool SameInfo(Zeb::TaskInfo* polled, Zeb::TaskInfo* reference)
{
   // A poll that returned nothing counts as no change. A real result with no earlier information
   // to compare against counts as a change.
   return polled == nullptr || (reference != nullptr && polled->Equals(reference, false));
}

// The id of the object a ManagedObjectNotFound names, "(n/a)" without one.
std::string FaultObjectId(Plexo::MethodFault* fault)
{
   auto* notFound = dynamic_cast<Plexo::Fault::ManagedObjectNotFound*>(fault);
   Plexo::MoRef* object = notFound != nullptr ? notFound->GetObj() : nullptr;
   return object != nullptr ? object->GetId() : std::string("(n/a)");
}

} // namespace

// The non-synchronous entry: the result reaches the functors through a scheduled continuation. The
// tracking flag is set before the request is made, because an update may arrive as soon as the
// wait is registered.
void YoxLRO::TrackRemoteTask(const std::shared_ptr<TaskInfoListener>& listener, Plexo::MoRef* task,
                             const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError,
                             int32_t share, int32_t timeoutMillis, const TrackingProgressFunctor& progress,
                             int32_t fallback, int32_t pollingMillis)
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      SetTrackingFlag();
   }
   RequestTrackingInt(listener, task, false, onSuccess, onError, share, timeoutMillis, pollingMillis, progress,
                      fallback);
}

// Builds the one AsyncArgs that serves the whole tracking. Each delivery takes it out of the map
// and, while the remote task goes on, the same object is put back, so the remaining time, the
// cancel flag and the starting percentage carry over from wait to wait.
void YoxLRO::RequestTrackingInt(const std::shared_ptr<TaskInfoListener>& listener, Plexo::MoRef* task,
                                bool synchronous, const TrackingSuccessFunctor& onSuccess,
                                const TrackingErrorFunctor& onError, int32_t share, int32_t timeoutMillis,
                                int32_t pollingMillis, const TrackingProgressFunctor& progress, int32_t fallback)
{
   LATTIX_ASSERT(task != nullptr);
   LATTIX_ASSERT(listener != nullptr);
   LATTIX_ASSERT(share <= 100);
   LATTIX_ASSERT(fallback >= FALLBACK_NONE && fallback <= FALLBACK_POLL_DELIVER);
   // For either time, -2 selects the operation's configured default.
   if (timeoutMillis == -2) {
      timeoutMillis = static_cast<int32_t>(GetTaskTimeoutMillis());
   }
   if (fallback == FALLBACK_NONE) {
      // Without a fallback a single wait spans the whole time-out, so the first one that expires
      // ends the tracking.
      pollingMillis = timeoutMillis;
   } else if (pollingMillis == -2) {
      pollingMillis = static_cast<int32_t>(GetFallbackPollingMillis());
   }

   Ref<AsyncArgs> request(new AsyncArgs);
   request->listener = listener;
   request->share = share;
   // The percentage at the time of the request is kept as a fixed base; later updates compute from
   // it, so progress does not add up on itself.
   request->start = static_cast<int32_t>(GetPhasePercent());
   request->progress = progress;
   request->timeoutMillis = timeoutMillis;
   request->pollingMillis = pollingMillis;
   request->remainingMillis = timeoutMillis;
   request->fallback = fallback;
   request->cancelSent = false;

   // Names the task together with its host, for example "host1:task-7", so equal task ids on two
   // hosts do not collide.
   const std::string key = listener->GetPublisher()->GetHost() + ":" + task->GetId();
   Ref<YoxLRO> self(this);
   Ref<Plexo::MoRef> taskRef(task);
   // The callbacks hold a reference to the operation, which keeps it alive while a wait is
   // outstanding. The operation's map in turn holds the request, and taking the request out of the
   // map is what opens that cycle.
   request->onUpdate = [self, taskRef, key, synchronous, onSuccess, onError]() {
      self->HandleTrackingUpdate(taskRef.Get(), key, synchronous, onSuccess, onError);
   };
   request->onError = [self, taskRef, key, synchronous, onSuccess, onError](Plexo::MethodFault* fault) {
      self->HandleTrackingTimeout(taskRef.Get(), key, synchronous, onSuccess, onError, fault);
   };
   if (!synchronous) {
      // A non-synchronous operation follows one remote task at a time; synchronous requests may
      // coexist under different keys.
      LATTIX_ASSERT(!HasTrackingRequests());
   }
   AddTrackingRequest(task, key, request);
}

void YoxLRO::AddTrackingRequest(Plexo::MoRef* task, const std::string& key, const Ref<AsyncArgs>& request)
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      LATTIX_ASSERT(trackingRequests_.find(key) == trackingRequests_.end());
      // Stored before the wait is registered: a callback that found no entry would return without
      // doing anything, and its update would be lost. The lock is released before the call because
      // the callbacks take it themselves.
      trackingRequests_[key] = request.Get();
   }
   request->listener->WaitForTaskInfo(task, request->pollingMillis, true, request->channel, &request->latestInfo,
                                      request->onUpdate, request->onError);
}

// Finding and erasing under one lock lets exactly one handler own a request. If an update and a
// time-out race for the same key, the later one gets an empty reference and returns.
Ref<YoxLRO::AsyncArgs> YoxLRO::TakeTrackingRequest(const std::string& key)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = trackingRequests_.find(key);
   if (found == trackingRequests_.end()) {
      return Ref<AsyncArgs>();
   }
   Ref<AsyncArgs> request(static_cast<AsyncArgs*>(found->second.Get()));
   trackingRequests_.erase(found);
   return request;
}

// Handles delivered information as well as polled information passed on by RedeliverLatest. A
// finished task leads to one of the functors and the request is not put back; a queued or running
// one updates progress and waits again.
void YoxLRO::HandleTrackingUpdate(Plexo::MoRef* task, const std::string& key, bool synchronous,
                                  const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError)
{
   ScopedLogContextEntry opId("opID", opId_);
   Ref<AsyncArgs> request = TakeTrackingRequest(key);
   if (!request) {
      return;
   }
   Ref<Zeb::TaskInfo> info = request->latestInfo;
   if (!info) {
      // Nothing delivered yet: wait for the first information.
      AddTrackingRequest(task, key, request);
      return;
   }
   // Progress and description are changed only while the operation is in the STARTED state, yet
   // the functors are dispatched whatever its state.
   const bool running = GetCompletionState() == STARTED;
   switch (info->GetState()) {
   case State::success:
      if (running) {
         // Success fills the whole share: a start of 20 with a share of 50 gives 70, even if the
         // last reported progress was lower.
         SetPhasePercentDone(static_cast<float>(request->start + request->share));
      }
      request->listener->ReleaseTask();
      Log(Lattix::Service::LOG_VERBOSE,
          "[YoxLRO] Dispatching Callback Functor for %1 which completed successfully from %2", TaskId(task),
          GetId());
      if (synchronous) {
         // A synchronous caller gets the functor run right here on the delivering thread;
         // otherwise it runs later as a continuation of the operation.
         onSuccess(info.Get());
      } else {
         ScheduleContinuation(DispatchCallback(onSuccess, info));
      }
      return;
   case State::error: {
      Ref<Plexo::MethodFault> fault(info->GetError());
      if (!fault) {
         // The error functor must get a fault to work with, so a failed task that names none is
         // given a SystemError.
         Ref<Plexo::Fault::SystemError> systemError(Plexo::Fault::SystemError::Create());
         systemError->SetReason("TaskInfo indicates error but no exception is specified");
         fault = systemError.Get();
      }
      Log(Lattix::Service::LOG_VERBOSE,
          "[YoxLRO] Dispatching Error Handler Functor for %1 which completed with an error from %2", TaskId(task),
          GetId());
      if (synchronous) {
         onError(fault.Get());
      } else {
         ScheduleContinuation(DispatchCallback(onError, fault));
      }
      return;
   }
   case State::queued:
   case State::running:
      break;
   default:
      LATTIX_NOT_REACHED();
   }

   // Any sign of life restores the full time-out, so it measures silence and not the remote task's
   // total duration.
   request->remainingMillis = request->timeoutMillis;
   bool hold = false;
   {
      YoxMutex::ScopedLock lock(lock_.Get());
      // The flag is copied out so that the lock is not held during the progress functor and the
      // setters below.
      hold = progressHold_;
   }
   if (!hold) {
      if (info->IsSetProgress() && running) {
         // Integer arithmetic, multiplied first: start 20, share 30 and progress 33 give 990 / 100
         // = 9, hence 29. Dividing first would yield 0 for any progress below 100.
         int32_t percent = request->start + request->share * info->GetProgress() / 100;
         SetPhasePercentDone(static_cast<float>(percent));
         if (request->progress) {
            request->progress(percent);
         }
      }
      Plexo::LocalizableMessage* description = info->GetDescription();
      if (description != nullptr && !description->GetKey().empty() && running) {
         SetDescription(description, false);
      }
   }
   // A cancel request is passed on only when an update is handled, and only if both the remote
   // task and this operation can be cancelled.
   if (info->GetCancelable() && !request->cancelSent && IsCancelable() && IsCancelRequested()) {
      SendRemoteCancel(task, *request);
   }
   AddTrackingRequest(task, key, request);
}

void YoxLRO::SendRemoteCancel(Plexo::MoRef* task, AsyncArgs& request)
{
   if (!request.abortLogged) {
      request.abortLogged = true;
      Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] Aborting TrackAndWait by %1:%2", GetId(), secondaryName_);
   }
   Ref<Plexo::StubAdapter> adapter = request.listener->GetPublisher()->GetStubAdapter();
   if (!adapter) {
      // Not sent: a later update tries again once the host has an adapter.
      return;
   }
   // Once, whatever the host answers.
   request.cancelSent = true;
   try {
      HostTaskStub(task, adapter.Get())->Cancel();
   } catch (const Plexo::Fault::NotSupported::Exception& exception) {
      Log(Lattix::Service::LOG_VERBOSE,
          "[YoxLRO::HandleTrackingUpdate] Could not cancel non-cancelable task. Exception: %1", exception);
   } catch (const Zeb::Fault::InvalidState::Exception& exception) {
      Log(Lattix::Service::LOG_VERBOSE,
          "[YoxLRO::HandleTrackingUpdate] Could not cancel task (Already completed?). Exception: %1", exception);
   } catch (const std::exception& exception) {
      Log(Lattix::Service::LOG_ERROR, "[%1] Unexpected exception while canceling task %2: %3",
          "HandleTrackingUpdate", TaskId(task), exception);
   }
}

// Asks the host directly after a silent interval and classifies the answer. The fault is set only
// when the poll itself raised one worth reporting; a time-out found by counting leaves it empty,
// and the caller then keeps its own.
YoxLRO::PollOutcome YoxLRO::PollRemoteTask(Plexo::MoRef* task, AsyncArgs& request, Plexo::StubAdapter* adapter,
                                           Ref<Plexo::MethodFault>& fault)
{
   try {
      Ref<Zeb::TaskInfo> polled = HostTaskStub(task, adapter)->GetInfo();
      // Compares with the previous poll when there is one, and with the delivered information on
      // the first poll.
      Zeb::TaskInfo* reference = request.lastPolled ? request.lastPolled.Get() : request.latestInfo.Get();
      if (SameInfo(polled.Get(), reference)) {
         Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Taskinfo polling sees no change");
         // The caller has already subtracted the silent interval, so a value below 1 means that
         // the time is used up.
         return request.remainingMillis >= 1 ? POLL_WAIT : POLL_TIMED_OUT;
      }
      Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Taskinfo polling sees change");
      // A copy of its own: deliveries patch the latest information in place.
      request.lastPolled = static_cast<Zeb::TaskInfo*>(polled->Clone());
      request.latestInfo = polled;
      return POLL_CHANGED;
   } catch (const Zeb::Fault::Timedout::Exception& exception) {
      // The first matching handler wins, so the specific faults are listed before the general
      // MethodFault one, which would merely wait again.
      fault = exception.GetFault();
      return POLL_TIMED_OUT;
   } catch (const Lattix::TimeoutException&) {
      return POLL_TIMED_OUT;
   } catch (const Plexo::Fault::ManagedObjectNotFound::Exception& exception) {
      Log(Lattix::Service::LOG_WARNING,
          "[YoxLRO] While tracking task (%1), on remote host got ManagedObjectNotFound for object %2. Perhaps we "
          "have been waiting too long?",
          TaskId(task), FaultObjectId(exception.GetFault()));
      fault = exception.GetFault();
      // Ends the tracking at once, even with time left, because the host no longer knows the
      // object.
      return POLL_FAILED;
   } catch (const Plexo::MethodFault::Exception& exception) {
      Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Error in taskinfo polling: %1", exception);
      return request.remainingMillis >= 1 ? POLL_WAIT : POLL_TIMED_OUT;
   } catch (const std::exception& exception) {
      Log(Lattix::Service::LOG_WARNING, "[YoxLRO::HandleTrackingTimeout] Error in taskinfo polling: %1", exception);
      // A host that cannot be asked still runs out of time.
      return request.remainingMillis >= 1 ? POLL_WAIT : POLL_TIMED_OUT;
   }
}

// Feeds latestInfo through the normal update path without registering a wait; HandleTrackingUpdate
// does that itself if the task is still going on. The caller must have taken the request out of
// the map first, as the assertion demands.
void YoxLRO::RedeliverLatest(Plexo::MoRef* task, const std::string& key, const Ref<AsyncArgs>& request,
                             bool synchronous, const TrackingSuccessFunctor& onSuccess,
                             const TrackingErrorFunctor& onError)
{
   // The update handler takes the request itself.
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      LATTIX_ASSERT(trackingRequests_.find(key) == trackingRequests_.end());
      trackingRequests_[key] = request.Get();
   }
   HandleTrackingUpdate(task, key, synchronous, onSuccess, onError);
}

// Used when a poll saw a change that is not to be delivered: the time-out starts afresh and the
// current percentage is set again unchanged, so the task's new state is left for a regular update
// to bring.
void YoxLRO::KeepAlive(AsyncArgs& request)
{
   request.remainingMillis = request.timeoutMillis;
   bool hold = false;
   {
      YoxMutex::ScopedLock lock(lock_.Get());
      hold = progressHold_;
   }
   if (!hold && GetCompletionState() == STARTED) {
      SetPhasePercentDone(GetPhasePercent());
   }
}

// Runs when a wait ends in a fault. A time-out with a fallback may turn into another wait; every
// other fault, a null one included, goes to the error functor.
void YoxLRO::HandleTrackingTimeout(Plexo::MoRef* task, const std::string& key, bool synchronous,
                                   const TrackingSuccessFunctor& onSuccess, const TrackingErrorFunctor& onError,
                                   Plexo::MethodFault* fault)
{
   ScopedLogContextEntry opId("opID", opId_);
   Ref<AsyncArgs> request = TakeTrackingRequest(key);
   if (!request) {
      return;
   }
   // A failed poll's own fault replaces the time-out's.
   Ref<Plexo::MethodFault> kept;
   if (dynamic_cast<Zeb::Fault::Timedout*>(fault) != nullptr) {
      if (request->fallback == FALLBACK_NONE) {
         Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Timeout waiting on updates for %1", TaskId(task));
      } else {
         Log(Lattix::Service::LOG_WARNING, "[YoxLRO] No taskinfo property updates for %1 in %2 ms", TaskId(task),
             request->pollingMillis);
         // With a time-out of 90000 ms and an interval of 30000 ms, three silent intervals leave
         // 60000, 30000 and 0, so the third poll that sees no change times out.
         request->remainingMillis -= request->pollingMillis;
         Ref<Plexo::StubAdapter> adapter = request->listener->GetPublisher()->GetStubAdapter();
         if (adapter) {
            Ref<Plexo::MethodFault> pollFault;
            switch (PollRemoteTask(task, *request, adapter.Get(), pollFault)) {
            case POLL_WAIT:
               AddTrackingRequest(task, key, request);
               return;
            case POLL_CHANGED:
               if (request->fallback == FALLBACK_POLL_DELIVER) {
                  RedeliverLatest(task, key, request, synchronous, onSuccess, onError);
                  return;
               }
               KeepAlive(*request);
               AddTrackingRequest(task, key, request);
               return;
            case POLL_TIMED_OUT:
               Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Timeout in taskinfo polling");
               break;
            case POLL_FAILED:
               break;
            }
            if (pollFault) {
               // pollFault goes out of scope before the functor is dispatched, so kept takes a
               // reference to the object that fault now points to. If the poll gave no fault, the
               // original time-out is reported.
               fault = pollFault.Get();
            }
            kept = pollFault;
         } else {
            Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Can't query host for taskinfo polling (no adapter)");
            if (request->remainingMillis < 1) {
               Log(Lattix::Service::LOG_WARNING, "[YoxLRO] Timeout in taskinfo polling");
            } else if (!request->latestInfo) {
               // Nothing to go on yet: another interval.
               AddTrackingRequest(task, key, request);
               return;
            } else {
               RedeliverLatest(task, key, request, synchronous, onSuccess, onError);
               return;
            }
         }
      }
   }
   Log(Lattix::Service::LOG_VERBOSE, "[YoxLRO] Dispatching Error Handler Functor for %1 which aborted due to %2 from %3",
       TaskId(task), fault != nullptr ? fault->GetType()->GetName() : std::string("(n/a)"), GetId());
   if (!kept) {
      kept = fault;
   }
   if (synchronous) {
      onError(kept.Get());
   } else {
      ScheduleContinuation(DispatchCallback(onError, kept));
   }
}
