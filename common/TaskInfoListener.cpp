/*
 * Ties one client's waits to the publisher generation it is counted in. WaitForTaskInfo gets the
 * task's channel if the caller has none, passes on the version last recorded for the task and
 * wraps the callbacks, so that each delivery records the version from which the next wait starts.
 * That next wait therefore belongs in or after the update callback.
 */
#include "common/TaskInfoListener.h"

#include "common/TaskInfoLog.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;

[[noreturn]] void ThrowHostCommunication()
{
   Ref<Plexo::Fault::HostCommunication> fault(Plexo::Fault::HostCommunication::Create());
   throw Plexo::Fault::HostCommunication::Exception(fault.Get());
}

} // namespace

TaskInfoListener::TaskInfoListener(TaskInfoPublisher* publisher)
   : publisher_(publisher), generation_(publisher->IncListeners())
{
}

TaskInfoListener::~TaskInfoListener()
{
   Detach();
}

void TaskInfoListener::Detach()
{
   // An empty publisher_ marks a listener that has left, so the destructor does not count it down
   // a second time after an explicit Detach.
   if (!publisher_) {
      return;
   }
   if (task_) {
      publisher_->RemoveChannel(task_.Get());
   }
   publisher_->DecListeners(generation_);
   versions_.clear();
   publisher_ = nullptr;
}

void TaskInfoListener::ReleaseTask()
{
   if (!task_) {
      return;
   }
   // Removing the channel disconnects it, so a wait still pending on it ends with an error.
   publisher_->RemoveChannel(task_.Get());
   task_ = nullptr;
}

void TaskInfoListener::AttachChannel(Plexo::MoRef* task, Ref<TaskInfoChannel>& channel)
{
   // The result is empty only if the generation has ended, for instance when this listener holds 2
   // and a disconnect has made it 3. The old generation needs no DecListeners, since the
   // disconnect reset its count.
   channel = publisher_->GetChannelForGeneration(task, generation_);
   if (channel) {
      return;
   }
   TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoListener] %1", "Original dispatcher has exited");
   generation_ = publisher_->IncListeners();
   if (generation_ == -1) {
      TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoListener] %1", "Failed to get new dispatcher!");
      ThrowHostCommunication();
   }
   TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoListener] %1", "Generated or attached to new dispatcher");
   LATTIX_ASSERT(versions_.count(task->GetId()) == 0);
   channel = publisher_->GetChannelForGeneration(task, generation_);
   // IncListeners has released the publisher's lock by now, so another disconnect may have come in
   // between.
   if (!channel) {
      TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoListener] %1", "New dispatcher has exited!");
      ThrowHostCommunication();
   }
}

void TaskInfoListener::WaitForTaskInfo(Plexo::MoRef* task, int32_t timeoutMillis, bool updateInPlace,
                                       Ref<TaskInfoChannel>& channel, Ref<Zeb::TaskInfo>* out,
                                       const TaskInfoChannel::UpdateFunctor& onUpdate,
                                       const TaskInfoChannel::ErrorFunctor& onError)
{
   LATTIX_ASSERT(task != nullptr);
   LATTIX_ASSERT(publisher_);
   if (!channel) {
      try {
         AttachChannel(task, channel);
      } catch (const Plexo::Fault::HostCommunication::Exception& error) {
         if (onError) {
            // Runs on the calling thread before WaitForTaskInfo returns, unlike the errors that
            // come through the channel.
            onError(error.GetFault());
         }
         return;
      }
   }
   // To follow another task, ReleaseTask must come first.
   LATTIX_ASSERT(!task_ || Plexo::MoRefEquals(task_.Get(), task));
   task_ = task;

   const std::string key = task->GetId();
   auto recorded = versions_.find(key);
   // Channel versions start at 0 and the first notification makes 1, so a listener with no record
   // gets whatever has been notified.
   auto lastVersion = std::make_shared<int64_t>(recorded != versions_.end() ? recorded->second : 0);
   std::shared_ptr<TaskInfoListener> self = shared_from_this();
   TaskInfoChannel::UpdateFunctor updated = [self, key, lastVersion, onUpdate]() {
      // Recorded before onUpdate runs, so a wait started inside the callback already begins at the
      // new version.
      self->versions_[key] = *lastVersion;
      if (onUpdate) {
         onUpdate();
      }
   };
   // Holds self only to keep the listener alive; a failure records no version.
   TaskInfoChannel::ErrorFunctor failed = [self, onError](Plexo::MethodFault* fault) {
      if (onError) {
         onError(fault);
      }
   };
   channel->GetTaskInfo(lastVersion, timeoutMillis, updateInPlace, out, updated, failed);
}
