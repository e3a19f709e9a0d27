/*
 * Shares one host connection among counted listeners and keeps one channel per task id. The first
 * IncListeners connects while others wait for the outcome, and the DecListeners that brings the
 * count to 0 calls OnNoListeners. Disconnect ends a generation: it drops the channels, resets the
 * count and raises the number, so calls with an older number have no effect. Connection state,
 * counts and channels are guarded by lock_; the stub adapter has a lock of its own.
 */
#include "common/TaskInfoPublisher.h"

#include <exception>

#include "common/TaskInfoLog.h"
#include "lattix/main/Panic.h"
#include "plexo/rpc/client/StubAdapter.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;

std::string KeyOf(const Plexo::MoRef* task)
{
   LATTIX_ASSERT(task != nullptr);
   return task->GetId();
}

// Releases the held mutex for a scope and takes it again at its end.
class ScopedUnlock {
public:
   // The caller must hold the mutex. The destructor takes it again even when an exception leaves
   // the scope, so an enclosing ScopedLock still has a held mutex to release.
   explicit ScopedUnlock(YoxMutex* mutex) : mutex_(mutex) { mutex_->Unlock(); }
   ~ScopedUnlock() { mutex_->Lock(); }
   ScopedUnlock(const ScopedUnlock&) = delete;
   ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
   YoxMutex* mutex_;
};

} // namespace

TaskInfoPublisher::TaskInfoPublisher(const std::string& host)
   : lock_(new YoxMutex("TaskInfoPublisherLock", 2)),
     host_(host),
     stubAdapterLock_(new YoxMutex("TaskInfoPublisherStubAdapterLock", 0))
{
}

TaskInfoPublisher::~TaskInfoPublisher()
{
   // Nobody else holds the publisher any more, so its lock is not needed here.
   for (auto entry = channels_.begin(); entry != channels_.end();) {
      // Erasing invalidates the iterator, so the loop goes on from the one returned. Without a
      // fault, pending waits end with the channel's system error.
      entry = RemoveChannelInt(entry, nullptr);
   }
   heldChannels_.clear();
}

void TaskInfoPublisher::LogState(const char* format)
{
   TaskInfoLog::Log(LOG_TRIVIA, format, host_, listeners_, connecting_, connected_);
}

// Returns the generation to hand to DecListeners later, or -1 if the caller is not counted. If A
// connects while B and C wait, connecting_ reaches 3 and becomes listeners_ 3; should the attempt
// fail, each of them takes itself off again. An exception from Connect reaches only A, while B and
// C get -1.
int32_t TaskInfoPublisher::IncListeners()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   for (;;) {
      if (listeners_ > 0) {
         // Listeners without a connection are threads of a failed attempt that have not yet taken
         // themselves off. A newcomer gives up instead of joining them.
         if (!connected_) {
            LogState("[TaskInfoPublisher::IncListeners] host:[%1] Abort due to bad connection attempt "
                     "(listeners = %2, _connecting = %3, _connected = %4)");
            return -1;
         }
         ++listeners_;
         break;
      }
      // Only the thread that finds 0 connects; the others have just added themselves to its
      // attempt.
      if (connecting_++ == 0) {
         LogState("[TaskInfoPublisher::IncListeners] host:[%1] Connecting to host "
                  "(listeners = %2, _connecting = %3, _connected = %4)");
         ConnectOnce();
         break;
      }
      LogState("[TaskInfoPublisher::IncListeners] host:[%1] Waiting for connection "
               "(listeners = %2, _connecting = %3, _connected = %4)");
      const int64_t attempt = attemptsEnded_;
      // The loop ignores wakeups that come before the attempt has ended.
      while (attemptsEnded_ == attempt) {
         lock_->Wait(0);
      }
      // The attempt counted this thread, unless a disconnect has wiped that
      // count since (a later attempt implies one): then it starts over.
      if (attemptsEnded_ == attempt + 1 && attemptGeneration_ == connectionGen_) {
         break;
      }
   }
   if (!connected_) {
      LogState("[TaskInfoPublisher::IncListeners] host:[%1] Attempt to fresh  connection failed "
               "(listeners = %2, _connecting = %3, _connected =  %4)");
      if (listeners_ > 0) {
         --listeners_;
      }
      return -1;
   }
   TaskInfoLog::Log(LOG_TRIVIA,
                    "[TaskInfoPublisher::IncListeners] host:[%1] Return after successful IncListeners "
                    "(listeners = %2, _connectionGen = %3)",
                    host_, listeners_, connectionGen_);
   return connectionGen_;
}

void TaskInfoPublisher::ConnectOnce()
{
   bool connected = false;
   std::exception_ptr failure;
   {
      // The connection is made without the lock, so that others wait on its condition.
      ScopedUnlock unlocked(lock_.Get());
      try {
         connected = Connect();
      } catch (...) {
         // Kept until the lock is held again and the waiting threads are woken; leaving at once
         // would strand them, with attemptsEnded_ unchanged.
         failure = std::current_exception();
      }
   }
   // Every thread that waited for this attempt is counted, whatever its outcome.
   connected_ = connected;
   // Read only now, because more threads may have joined while the lock was released.
   listeners_ += connecting_;
   connecting_ = 0;
   attemptGeneration_ = connectionGen_;
   ++attemptsEnded_;
   lock_->Broadcast();
   if (failure) {
      // The rethrow skips the failure branch in IncListeners, so the connecting thread is taken
      // off the count here.
      if (listeners_ > 0) {
         --listeners_;
      }
      std::rethrow_exception(failure);
   }
}

void TaskInfoPublisher::DecListeners(int32_t generation)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // A listener counted in generation 1 that leaves after a disconnect made it 2 must not reduce
   // the new count; its own went when listeners_ was reset. The -1 of a failed IncListeners ends
   // here too.
   if (generation != connectionGen_) {
      return;
   }
   --listeners_;
   TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoPublisher::DecListeners] host:[%1] listeners: %2", host_, listeners_);
   LATTIX_ASSERT(listeners_ >= 0);
   if (listeners_ == 0) {
      // Runs with lock_ held, as Disconnect requires.
      OnNoListeners();
   }
}

void TaskInfoPublisher::Disconnect(Plexo::MethodFault* fault)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   for (auto entry = channels_.begin(); entry != channels_.end();) {
      entry = RemoveChannelInt(entry, fault);
   }
   heldChannels_.clear();
   connected_ = false;
   // From here on GetChannelForGeneration returns nothing for earlier listeners, which tells them
   // to attach again. They will not be counted down either, so the count can go straight to 0.
   ++connectionGen_;
   listeners_ = 0;
   LogState("[TaskInfoPublisher::Disconnect] host:[%1] Disconnected from host "
            "(listeners = %2, _connecting = %3, _connected = %4)");
}

Ref<TaskInfoChannel> TaskInfoPublisher::AddChannel(Plexo::MoRef* task)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   // Channels exist only on a live connection; without one the caller gets an exception, not an
   // empty reference.
   if (!connected_) {
      Ref<Plexo::Fault::HostNotReachable> fault(Plexo::Fault::HostNotReachable::Create());
      throw Plexo::Fault::HostNotReachable::Exception(fault.Get());
   }
   std::string key = KeyOf(task);
   Ref<TaskInfoChannel> channel(new TaskInfoChannel(task));
   // GetChannel has found no entry for this key under the same lock, so no existing channel is
   // replaced.
   channels_[key] = channel;
   // Must come before the channel is returned, since GetTaskInfo fails a wait on an unconnected
   // channel.
   channel->SetConnected();
   TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoPublisher::AddChannel] host:[%1] Channel (%2) added for task: %3", host_,
                    key, key);
   return channel;
}

void TaskInfoPublisher::DropHeldChannel(TaskInfoChannel* channel)
{
   // A channel that is not held is simply not found. Each is added to the list once, on creation,
   // so the first match is enough.
   for (auto held = heldChannels_.begin(); held != heldChannels_.end(); ++held) {
      if (held->Get() == channel) {
         heldChannels_.erase(held);
         return;
      }
   }
}

Ref<TaskInfoChannel> TaskInfoPublisher::GetChannel(Plexo::MoRef* task, ChannelMode mode)
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   auto found = channels_.find(KeyOf(task));
   if (found != channels_.end()) {
      // A listener now uses the channel, so the extra reference that kept it for later is given
      // up. A hold request for an existing channel adds no second one.
      if (mode == CHANNEL_ATTACH) {
         DropHeldChannel(found->second.Get());
      }
      return found->second;
   }
   switch (mode) {
   case CHANNEL_ATTACH:
      return AddChannel(task);
   case CHANNEL_HOLD: {
      Ref<TaskInfoChannel> channel = AddChannel(task);
      heldChannels_.push_back(channel);
      return channel;
   }
   case CHANNEL_FIND:
      return Ref<TaskInfoChannel>();
   }
   LATTIX_NOT_REACHED();
}

Ref<TaskInfoChannel> TaskInfoPublisher::GetOrCreateChannel(Plexo::MoRef* task, bool create)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // With create false an unknown task gives an empty reference; with create true it gets a held
   // channel, or HostNotReachable is thrown when there is no connection.
   return GetChannel(task, create ? CHANNEL_HOLD : CHANNEL_FIND);
}

Ref<TaskInfoChannel> TaskInfoPublisher::GetChannelForGeneration(Plexo::MoRef* task, int32_t generation)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // The check and the attach share one hold of the lock, so no disconnect can come between them.
   if (generation != connectionGen_) {
      return Ref<TaskInfoChannel>();
   }
   return GetChannel(task, CHANNEL_ATTACH);
}

void TaskInfoPublisher::RemoveChannel(Plexo::MoRef* task)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = channels_.find(KeyOf(task));
   // A task without a channel is ignored, for example when a disconnect has removed it already.
   if (found != channels_.end()) {
      RemoveChannelInt(found, nullptr);
   }
}

TaskInfoPublisher::ChannelMap::iterator TaskInfoPublisher::RemoveChannelInt(ChannelMap::iterator entry,
                                                                            Plexo::MethodFault* fault)
{
   TaskInfoLog::Log(LOG_TRIVIA, "[TaskInfoPublisher::RemoveChannelInt] host:[%1] Channel (%2)", host_,
                    entry->first);
   // This reference must be taken before the erase, which destroys the map's own and invalidates
   // entry.
   Ref<TaskInfoChannel> channel = entry->second;
   auto next = channels_.erase(entry);
   // Takes the channel's lock inside the publisher's; the channel does not call the publisher, so
   // the order is not reversed. The waiters' callbacks are only scheduled here and do not run
   // under lock_.
   channel->SetDisconnected(fault);
   return next;
}

Ref<Plexo::StubAdapter> TaskInfoPublisher::GetStubAdapter()
{
   YoxMutex::ScopedLock hold(stubAdapterLock_.Get());
   return stubAdapter_;
}

void TaskInfoPublisher::SetStubAdapter(Plexo::StubAdapter* adapter)
{
   // Declared before the lock guard and so destroyed after it: the old adapter is released once
   // the mutex is free.
   Ref<Plexo::StubAdapter> previous;
   YoxMutex::ScopedLock hold(stubAdapterLock_.Get());
   previous = stubAdapter_;
   stubAdapter_ = adapter;
}

// Builds a property collector filter that starts at the task manager, follows its recentTask
// property and reports the info property of each task found there.
Ref<Plexo::Core::PropertyCollector::FilterSpec> TaskInfoPublisher::MakeTaskFilterSpec(Plexo::MoRef* taskManager)
{
   using Plexo::Core::PropertyCollector;
   LATTIX_ASSERT(taskManager != nullptr);
   Ref<PropertyCollector::TraversalSpec> traversal(PropertyCollector::TraversalSpec::Create());
   traversal->SetName("traverseTasks");
   traversal->SetTypeField(taskManager->GetManagedType()->GetName());
   traversal->SetPath("recentTask");
   traversal->SetSkip(false);

   Ref<Plexo::DataArray<PropertyCollector::SelectionSpec>> selection(
      Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());
   selection->Append(traversal.Get());
   Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
   object->SetObj(taskManager);
   // The manager is only the starting point and is not reported itself; skip is false on the
   // traversal, so the tasks it reaches are.
   object->SetSkip(true);
   object->SetSelectSet(selection.Get());

   Ref<Plexo::Array<Plexo::PropertyPath>> paths(Plexo::Array<Plexo::PropertyPath>::Create());
   paths->Append(Plexo::PropertyPath("info"));
   Ref<PropertyCollector::PropertySpec> property(PropertyCollector::PropertySpec::Create());
   property->SetTypeField(Zeb::Task::GetStaticType()->GetName());
   property->SetPathSet(paths.Get());

   Ref<Plexo::DataArray<PropertyCollector::PropertySpec>> properties(
      Plexo::DataArray<PropertyCollector::PropertySpec>::Create());
   properties->Append(property.Get());
   Ref<Plexo::DataArray<PropertyCollector::ObjectSpec>> objects(
      Plexo::DataArray<PropertyCollector::ObjectSpec>::Create());
   objects->Append(object.Get());
   Ref<PropertyCollector::FilterSpec> filter(PropertyCollector::FilterSpec::Create());
   filter->SetPropSet(properties.Get());
   filter->SetObjectSet(objects.Get());
   return filter;
}

int32_t TaskInfoPublisher::GetListenerCount()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // Threads waiting for a connection attempt are not included until it ends.
   return listeners_;
}

int32_t TaskInfoPublisher::GetConnectionGeneration()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return connectionGen_;
}

bool TaskInfoPublisher::IsConnected()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return connected_;
}

size_t TaskInfoPublisher::GetChannelCount()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return channels_.size();
}

size_t TaskInfoPublisher::GetHeldChannelCount()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   // Counts channels added with CHANNEL_HOLD that no listener has attached to since.
   return heldChannels_.size();
}
