/*
 * Stores a task's latest information and hands copies of it to waiting callers. SetTaskInfo and
 * ApplyPartialUpdate change the stored object without waking anyone; NotifyWaiters then raises the
 * version and schedules DeliverUpdates. GetTaskInfo queues a waiter, which DeliverUpdates,
 * HandleDisconnect or HandleTimeout later takes off the list. Whichever removes it under the lock
 * also runs its callback, so a wait ends at most once.
 */
#include "common/TaskInfoChannel.h"

#include <utility>
#include <vector>

#include "common/TaskInfoLog.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using State = Zeb::TaskInfo::State;

const char* StateName(State state)
{
   switch (state) {
   case State::queued:
      return "queued";
   case State::running:
      return "running";
   case State::success:
      return "success";
   case State::error:
      return "error";
   }
   return "unknown";
}

template <class T>
Ref<T> CloneOf(const T* value)
{
   // Null gives an empty reference, so callers can clone absent information without a test of
   // their own.
   return value != nullptr ? Ref<T>(static_cast<T*>(value->Clone())) : Ref<T>();
}

void CancelTimer(TaskInfoChannel::TaskContext& waiter)
{
   // A waiter without a time limit has no timer. If the timer has fired already, its HandleTimeout
   // no longer finds the waiter once the list has let it go.
   if (waiter.timer) {
      waiter.timer->Cancel();
      waiter.timer = nullptr;
   }
}

// The fields a running task changes, patched into the caller's own object.
void PatchInPlace(const Zeb::TaskInfo& stored, Zeb::TaskInfo& target)
{
   // Nested objects are cloned, so the caller's object shares none of them with the stored
   // information, which later updates modify.
   target.SetState(stored.GetState());
   if (stored.IsSetError()) {
      target.SetError(CloneOf(stored.GetError()).Get());
   } else {
      target.UnsetError();
   }
   if (stored.IsSetResult()) {
      target.SetResult(CloneOf(stored.GetResult()).Get());
   } else {
      target.UnsetResult();
   }
   if (stored.IsSetProgress()) {
      target.SetProgress(stored.GetProgress());
   }
   if (stored.IsSetDescription()) {
      target.SetDescription(CloneOf(stored.GetDescription()).Get());
   } else {
      target.UnsetDescription();
   }
   target.SetCancelable(stored.GetCancelable());
}

} // namespace

TaskInfoChannel::TaskInfoChannel(Plexo::MoRef* task)
   : lock_(new YoxMutex("TaskInfoChannelLock", 1)),
     task_(task),
     creationTime_(GetYoxClock()->GetMonotonicTimeMicros())
{
   TaskInfoLog::Log(LOG_TRIVIA, "TaskInfoChannel created for %1", TaskText());
}

TaskInfoChannel::~TaskInfoChannel() = default;

std::string TaskInfoChannel::TaskText() const
{
   // Needs no lock: task_ is set by the constructor and not assigned again.
   return task_ ? task_->ToString() : "(null)";
}

void TaskInfoChannel::SetTaskInfo(Zeb::TaskInfo* info)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // info_ refers to the object passed in, so a later partial update patches that same object.
   info_ = info;
   TaskInfoLog::Log(LOG_TRIVIA, "SetTaskInfo; %1", TaskText());
   NoteCompletionTime();
}

void TaskInfoChannel::ApplyPartialUpdate(const std::string& propertyName, Plexo::Any* value)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // A partial update needs a full one before it as its base.
   if (!info_) {
      TaskInfoLog::Log(LOG_INFO, "Ignoring partial update received for %1", TaskText());
      return;
   }
   Plexo::DataPropertyImpl* property = info_->GetDataObjectType()->FindProperty(propertyName);
   if (property == nullptr) {
      // The host reports no field the information type lacks; nothing to patch.
      TaskInfoLog::Log(LOG_INFO, "Ignoring partial update of unknown property %1 for %2", propertyName,
                       TaskText());
      return;
   }
   if (value == nullptr) {
      property->Unset(info_.Get());
   } else {
      property->SetAny(info_.Get(), value);
   }
   // The patched property may be the state itself, so completion is checked here as well as in
   // SetTaskInfo.
   NoteCompletionTime();
}

void TaskInfoChannel::NoteCompletionTime()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   // A time of 0 means that no final state has been seen. Only the first one counts: success noted
   // at 5000 keeps 5000 when another update arrives at 7000.
   if (!info_ || completionSeenTime_ != 0) {
      return;
   }
   State state = info_->GetState();
   if (state == State::success || state == State::error) {
      completionSeenTime_ = GetYoxClock()->GetMonotonicTimeMicros();
   }
}

std::string TaskInfoChannel::MakeDispatchOpId(const std::string& storedOpId) const
{
   // Ids a and b give a-b; if one is empty, the result is the other alone, without a separator.
   std::string threadOpId = Lattix::Service::GetLogContextValue("opID");
   const char* separator = !threadOpId.empty() && !storedOpId.empty() ? "-" : "";
   return Lattix::FormatToString("%1%2%3", threadOpId, separator, storedOpId);
}

void TaskInfoChannel::NotifyWaiters()
{
   int64_t version = 0;
   std::string storedOpId;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Raised before the work item is scheduled, and DeliverUpdates compares with the version
      // current when it runs. If versions 3 and 4 are both raised before the first item runs, a
      // waiter at 2 gets 4 at once and the second item finds it gone.
      version = ++infoVersion_;
      storedOpId = opId_;
   }
   TaskInfoLog::Log(LOG_TRIVIA, "Notify waiters; %1, _infoVersion: %2", TaskText(), version);
   // The reference captured by the work item keeps the channel alive until the item has run.
   Ref<TaskInfoChannel> self(this);
   ScheduleWorkItemForOpId(MakeDispatchOpId(storedOpId), [self]() { self->DeliverUpdates(); });
}

void TaskInfoChannel::SetDisconnected(Plexo::MethodFault* fault)
{
   bool pending = false;
   std::string storedOpId;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      connected_ = false;
      disconnectFault_ = fault;
      storedOpId = opId_;
      // With nobody waiting no work item is needed: a wait queued later sees connected_ false
      // under the same lock and schedules HandleDisconnect itself.
      pending = !waiters_.empty();
   }
   TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoChannel::SetDisconnected] task: %1", TaskText());
   if (pending) {
      Ref<TaskInfoChannel> self(this);
      ScheduleWorkItemForOpId(MakeDispatchOpId(storedOpId), [self]() { self->HandleDisconnect(); });
   }
}

void TaskInfoChannel::GetTaskInfo(const std::shared_ptr<int64_t>& lastVersion, int32_t timeoutMillis,
                                  bool updateInPlace, Lattix::Ref<Zeb::TaskInfo>* out, const UpdateFunctor& onUpdate,
                                  const ErrorFunctor& onError)
{
   LATTIX_ASSERT(lastVersion != nullptr);
   auto waiter = std::make_shared<TaskContext>();
   waiter->onUpdate = onUpdate;
   waiter->onError = onError;
   // The counter is shared with the caller, who can read the delivered version from it inside
   // onUpdate.
   waiter->lastVersion = lastVersion;
   waiter->out = out;
   waiter->updateInPlace = updateInPlace;
   std::string threadOpId = Lattix::Service::GetLogContextValue("opID");

   Ref<TaskInfoChannel> self(this);
   int64_t version = 0;
   int64_t seen = 0;
   bool connected = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Queuing the waiter and reading the version happen under one hold of the lock. A
      // notification before it shows in version, and one after it finds the waiter in the list, so
      // none falls between.
      waiters_.push_back(waiter);
      opId_ = threadOpId;
      version = infoVersion_;
      seen = *lastVersion;
      connected = connected_;
      // The timer is set only if this call really has to wait. It is scheduled under the lock, so
      // HandleTimeout cannot search the list before waiter->timer is in place.
      if (timeoutMillis > 0 && seen >= version && connected) {
         // The weak pointer keeps a timer that is still scheduled from holding on to a finished
         // waiter.
         std::weak_ptr<TaskContext> weakWaiter(waiter);
         // The cast comes before the multiplication: 3000000 times 1000 is 3000000000, more than
         // an int32_t can hold. A timeout of 2500 is passed on as 2500000.
         ScheduleTimedWorkItem([self, weakWaiter]() { self->HandleTimeout(weakWaiter); },
                               static_cast<uint64_t>(timeoutMillis) * 1000, waiter->timer, true);
      }
   }
   // Unseen information is tested before the connection, so a disconnected channel at version 3
   // still schedules a delivery for a waiter at 2. A waiter already at 3 gets the fault.
   if (seen < version) {
      TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoChannel::GetTaskInfo] task: %1 has necessary info.", TaskText());
      ScheduleWorkItemForOpId(threadOpId, [self]() { self->DeliverUpdates(); });
   } else if (!connected) {
      TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoChannel::GetTaskInfo] channel disconnected task: %1", TaskText());
      ScheduleWorkItemForOpId(threadOpId, [self]() { self->HandleDisconnect(); });
   } else {
      TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoChannel::GetTaskInfo] task: %1 setup for async notification",
                       TaskText());
   }
}

void TaskInfoChannel::Deliver(TaskContext& waiter)
{
   Ref<Zeb::TaskInfo>& target = *waiter.out;
   // Called with the lock held. Patching keeps the caller's object and touches only the fields in
   // PatchInPlace; on success the object is replaced by a full clone, which brings the remaining
   // fields too. Without stored information the caller's reference becomes empty.
   if (waiter.updateInPlace && target && info_ && info_->GetState() != State::success) {
      PatchInPlace(*info_, *target);
      return;
   }
   target = CloneOf(info_.Get());
}

void TaskInfoChannel::DeliverUpdates()
{
   ContextList delivered;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      for (auto position = waiters_.begin(); position != waiters_.end();) {
         TaskContext& waiter = **position;
         // At version 5 a waiter that has seen 5 stays queued, while one that has seen 4 is
         // served.
         if (*waiter.lastVersion >= infoVersion_) {
            ++position;
            continue;
         }
         CancelTimer(waiter);
         TaskInfoLog::Log(LOG_VERBOSE, "Task %1 updated, state: %2, version: %3, last: %4", TaskText(),
                          info_ ? StateName(info_->GetState()) : "(none)", infoVersion_, *waiter.lastVersion);
         *waiter.lastVersion = infoVersion_;
         Deliver(waiter);
         // Taken before the splice, which moves the node to the other list; advancing position
         // afterwards would walk through delivered instead of waiters_.
         auto next = std::next(position);
         delivered.splice(delivered.end(), waiters_, position);
         position = next;
      }
   }
   // Runs after the lock is released, so a callback can call GetTaskInfo again for its next wait.
   for (const auto& waiter : delivered) {
      if (waiter->onUpdate) {
         waiter->onUpdate();
      }
   }
}

void TaskInfoChannel::HandleDisconnect()
{
   ContextList failed;
   Ref<Zeb::TaskInfo> latest;
   Ref<Plexo::MethodFault> fault;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      // Taking the whole list at once leaves nothing for a second disconnect item, which returns
      // below.
      failed.swap(waiters_);
      if (failed.empty()) {
         return;
      }
      latest = CloneOf(info_.Get());
      fault = disconnectFault_;
   }
   // No fault is stored when the publisher removes a single channel or is destroyed. The
   // replacement must exist before the log line reads its type.
   if (!fault) {
      Ref<Plexo::Fault::SystemError> systemError(Plexo::Fault::SystemError::Create());
      systemError->SetReason("System Error");
      fault = systemError;
   }
   TaskInfoLog::Log(LOG_INFO, "Task %1 disconnect with fault %2", TaskText(), fault->GetType()->GetName());
   // lastVersion is not raised here, so the information handed over with the fault still counts as
   // unseen in a later wait.
   for (const auto& waiter : failed) {
      CancelTimer(*waiter);
      // Each waiter gets an object of its own: callers patch theirs in place.
      *waiter->out = CloneOf(latest.Get());
      if (waiter->onError) {
         waiter->onError(fault.Get());
      }
   }
}

void TaskInfoChannel::HandleTimeout(const std::weak_ptr<TaskContext>& weakWaiter)
{
   std::shared_ptr<TaskContext> waiter = weakWaiter.lock();
   // The waiter was finished and released before the timer ran.
   if (waiter == nullptr) {
      return;
   }
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      auto found = waiters_.begin();
      while (found != waiters_.end() && *found != waiter) {
         ++found;
      }
      // The waiter can still be alive although it has left the list: a delivery or disconnect got
      // to it first and is about to run its callback.
      if (found == waiters_.end()) {
         return;
      }
      waiters_.erase(found);
      // This timer has just fired, so there is nothing to cancel. The caller gets the latest
      // information as well as the timeout fault.
      waiter->timer = nullptr;
      *waiter->out = CloneOf(info_.Get());
   }
   TaskInfoLog::Log(LOG_INFO, "Timed out waiting for task %1", TaskText());
   Ref<Zeb::Fault::Timedout> fault(Zeb::Fault::Timedout::Create());
   if (waiter->onError) {
      waiter->onError(fault.Get());
   }
}

int64_t TaskInfoChannel::GetCompletionSeenTime()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return completionSeenTime_;
}

int64_t TaskInfoChannel::GetInfoVersion()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return infoVersion_;
}

size_t TaskInfoChannel::GetWaiterCount()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // Includes waiters whose delivery is scheduled but has not run yet.
   return waiters_.size();
}

bool TaskInfoChannel::IsConnected()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return connected_;
}

void TaskInfoChannel::SetConnected()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // A new channel starts out disconnected, and a wait on it would fail at once, so the publisher
   // calls this before handing it out.
   connected_ = true;
}
