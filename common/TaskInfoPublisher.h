#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "common/TaskInfoChannel.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"

namespace Plexo {
class MethodFault;
class MoRef;
class StubAdapter;
} // namespace Plexo

// Receives the information of one host's tasks and keeps a channel per
// followed task. It does not talk to the host itself: a subclass connects and
// feeds it (GetOrCreateChannel, then the channel's SetTaskInfo or
// ApplyPartialUpdate, then NotifyWaiters). Listeners are counted per
// connection generation; every Disconnect starts a new one.
// Lock order: the publisher's lock before a channel's.
class TaskInfoPublisher : public Lattix::ObjectImpl {
public:
   enum ChannelMode : int32_t {
      // The existing channel, taken out of the held ones, else a new one.
      CHANNEL_ATTACH = 0,
      // The existing channel, else a new one held until a listener takes it.
      CHANNEL_HOLD = 1,
      // The existing channel or null.
      CHANNEL_FIND = 2,
   };

   explicit TaskInfoPublisher(const std::string& host);

   // For a publisher that follows single tasks on the host by itself; the
   // publishers of this system are fed and never reach them.
   virtual void FollowTask(Plexo::MoRef* task) = 0;
   virtual void UnfollowTask(Plexo::MoRef* task) = 0;
   // True when the host connection for task updates is up. Called without the lock.
   virtual bool Connect() = 0;
   // With the lock held, when the last listener of the current generation leaves.
   virtual void OnNoListeners() = 0;

   // The current generation, or -1 when no connection could be made.
   int32_t IncListeners();
   // Ignored unless the generation is the current one.
   void DecListeners(int32_t generation);

   // The operations below marked locked want the caller to hold GetLock().
   // Locked: removes every channel with the fault, starts a new generation.
   void Disconnect(Plexo::MethodFault* fault);
   // Locked; HostNotReachable when not connected.
   Lattix::Ref<TaskInfoChannel> AddChannel(Plexo::MoRef* task);
   // Locked.
   Lattix::Ref<TaskInfoChannel> GetChannel(Plexo::MoRef* task, ChannelMode mode);
   // For the feeding subclass: held mode with create, else find.
   Lattix::Ref<TaskInfoChannel> GetOrCreateChannel(Plexo::MoRef* task, bool create);
   // Null unless the generation is the current one.
   Lattix::Ref<TaskInfoChannel> GetChannelForGeneration(Plexo::MoRef* task, int32_t generation);
   void RemoveChannel(Plexo::MoRef* task);

   Lattix::Ref<Plexo::StubAdapter> GetStubAdapter();
   void SetStubAdapter(Plexo::StubAdapter* adapter);

   // The filter that follows the task manager's recent tasks and their "info".
   static Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec> MakeTaskFilterSpec(Plexo::MoRef* taskManager);

   YoxMutex* GetLock() const { return lock_.Get(); }
   const std::string& GetHost() const { return host_; }
   int32_t GetListenerCount();
   int32_t GetConnectionGeneration();
   bool IsConnected();
   size_t GetChannelCount();
   size_t GetHeldChannelCount();

protected:
   ~TaskInfoPublisher() override;

private:
   using ChannelMap = std::unordered_map<std::string, Lattix::Ref<TaskInfoChannel>>;

   ChannelMap::iterator RemoveChannelInt(ChannelMap::iterator entry, Plexo::MethodFault* fault);
   void DropHeldChannel(TaskInfoChannel* channel);
   // One connection attempt; the lock is held on entry and on return.
   void ConnectOnce();
   void LogState(const char* format);

   Lattix::Ref<YoxMutex> lock_;
   std::string host_;
   Lattix::Ref<YoxMutex> stubAdapterLock_;
   Lattix::Ref<Plexo::StubAdapter> stubAdapter_;
   ChannelMap channels_;
   std::list<Lattix::Ref<TaskInfoChannel>> heldChannels_;
   int32_t connecting_ = 0;
   int32_t connectionGen_ = 0;
   int32_t listeners_ = 0;
   bool connected_ = false;
   // Connection attempts ended, and the generation the latest one counted its
   // threads in: a thread that waited for an attempt knows it was counted.
   int64_t attemptsEnded_ = 0;
   int32_t attemptGeneration_ = 0;
};
