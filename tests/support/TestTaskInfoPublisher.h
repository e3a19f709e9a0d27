#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/TaskInfoChannel.h"
#include "common/TaskInfoPublisher.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace OvoTest {

// A reference to a host task by id; the type system must be started.
inline Lattix::Ref<Plexo::MoRef> HostTaskRef(const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::Task::GetStaticType()), id);
}

// Task information as a host reports it; progress below 0 leaves it unset.
inline Lattix::Ref<Zeb::TaskInfo> HostTaskInfo(Plexo::MoRef* task, Zeb::TaskInfo::State state, int32_t progress = -1)
{
   Lattix::Ref<Zeb::TaskInfo> info(Zeb::TaskInfo::Create());
   info->SetKey(task->GetId());
   info->SetTask(task);
   info->SetState(state);
   info->SetCancelable(true);
   if (progress >= 0) {
      info->SetProgress(progress);
   }
   return info;
}

// The publisher of a host that a test plays: it is fed as the agent's own
// publisher is (GetOrCreateChannel, SetTaskInfo or ApplyPartialUpdate, then
// NotifyWaiters once per batch), its connection attempts answer what the test
// set, optionally after the test lets them go, and the test decides when the
// host reports, stays silent or goes away.
class TestTaskInfoPublisher : public TaskInfoPublisher {
public:
   // One thing the host does, for Run and RunWhenWaiting.
   struct Step {
      enum Kind { UPDATE, PARTIAL, SILENCE, DISCONNECT };
      Kind kind = SILENCE;
      Lattix::Ref<Zeb::TaskInfo> info;
      std::string property;
      Lattix::Ref<Plexo::Any> value;
      Lattix::Ref<Plexo::MethodFault> fault;
   };

   // The whole information of the task.
   static Step Update(Zeb::TaskInfo* info)
   {
      Step step;
      step.kind = Step::UPDATE;
      step.info = info;
      return step;
   }
   // One changed property of the task's information; a null value unsets it.
   static Step Partial(const std::string& property, Plexo::Any* value)
   {
      Step step;
      step.kind = Step::PARTIAL;
      step.property = property;
      step.value = value;
      return step;
   }
   // The host reports nothing; the waiter's time runs out when the test moves its clock.
   static Step Silence() { return Step(); }
   // The host connection goes away; without a fault the waiters see "System Error".
   static Step Disconnect(Plexo::MethodFault* fault = nullptr)
   {
      Step step;
      step.kind = Step::DISCONNECT;
      step.fault = fault;
      return step;
   }

   explicit TestTaskInfoPublisher(const std::string& host = "", bool connects = true)
      : TaskInfoPublisher(host), connects_(connects)
   {
   }

   void FollowTask(Plexo::MoRef*) override { LATTIX_NOT_REACHED(); }
   void UnfollowTask(Plexo::MoRef*) override { LATTIX_NOT_REACHED(); }

   bool Connect() override
   {
      std::unique_lock<std::mutex> guard(scriptLock_);
      ++connectCalls_;
      changed_.notify_all();
      changed_.wait(guard, [this] { return !holdConnects_; });
      return connects_;
   }

   // As the agent's publisher: the last listener's departure disconnects.
   void OnNoListeners() override { TaskInfoPublisher::Disconnect(nullptr); }

   // What the next connection attempts answer.
   void SetConnects(bool connects)
   {
      std::lock_guard<std::mutex> guard(scriptLock_);
      connects_ = connects;
   }
   // While held, connection attempts wait inside Connect until ReleaseConnects.
   void HoldConnects()
   {
      std::lock_guard<std::mutex> guard(scriptLock_);
      holdConnects_ = true;
   }
   void ReleaseConnects()
   {
      std::lock_guard<std::mutex> guard(scriptLock_);
      holdConnects_ = false;
      changed_.notify_all();
   }
   int ConnectCalls()
   {
      std::lock_guard<std::mutex> guard(scriptLock_);
      return connectCalls_;
   }
   // True once count attempts have entered Connect (at most ten seconds).
   bool WaitForConnectCalls(int count)
   {
      std::unique_lock<std::mutex> guard(scriptLock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return connectCalls_ >= count; });
   }

   // One update set: every step of the batch is stored, then every touched
   // channel is notified once. A partial change of a task without a channel
   // is dropped. Disconnect and silence steps are not part of a batch.
   void PublishBatch(const std::vector<std::pair<Lattix::Ref<Plexo::MoRef>, Step>>& batch)
   {
      std::vector<Lattix::Ref<TaskInfoChannel>> touched;
      std::set<TaskInfoChannel*> seen;
      for (const auto& entry : batch) {
         Lattix::Ref<TaskInfoChannel> channel = Store(entry.first.Get(), entry.second);
         if (channel && seen.insert(channel.Get()).second) {
            touched.push_back(channel);
         }
      }
      for (const auto& channel : touched) {
         channel->NotifyWaiters();
      }
   }

   // Plays the step at once.
   void Run(Plexo::MoRef* task, const Step& step)
   {
      switch (step.kind) {
      case Step::UPDATE:
      case Step::PARTIAL:
         PublishBatch({{Lattix::Ref<Plexo::MoRef>(task), step}});
         return;
      case Step::SILENCE:
         return;
      case Step::DISCONNECT:
         DisconnectHost(step.fault.Get());
         return;
      }
   }

   // Plays the step once a wait on the task is pending; false when none came
   // within ten seconds.
   bool RunWhenWaiting(Plexo::MoRef* task, const Step& step)
   {
      if (!WaitForWaiters(task, 1)) {
         return false;
      }
      Run(task, step);
      return true;
   }

   // Disconnects as a lost host connection does.
   void DisconnectHost(Plexo::MethodFault* fault = nullptr)
   {
      YoxMutex::ScopedLock hold(GetLock());
      TaskInfoPublisher::Disconnect(fault);
   }

   // The task's channel, or null.
   Lattix::Ref<TaskInfoChannel> FindChannel(Plexo::MoRef* task) { return GetOrCreateChannel(task, false); }

   // True once the task's channel has count pending waits (at most ten seconds).
   // The channel tells no one when a wait begins, so this looks again each millisecond.
   bool WaitForWaiters(Plexo::MoRef* task, size_t count)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (;;) {
         Lattix::Ref<TaskInfoChannel> channel = FindChannel(task);
         if (channel && channel->GetWaiterCount() >= count) {
            return true;
         }
         if (std::chrono::steady_clock::now() > deadline) {
            return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
   }

protected:
   ~TestTaskInfoPublisher() override = default;

private:
   // The channel the step changed, or null.
   Lattix::Ref<TaskInfoChannel> Store(Plexo::MoRef* task, const Step& step)
   {
      if (step.kind == Step::UPDATE) {
         Lattix::Ref<TaskInfoChannel> channel = GetOrCreateChannel(task, true);
         channel->SetTaskInfo(static_cast<Zeb::TaskInfo*>(step.info->Clone()));
         return channel;
      }
      if (step.kind == Step::PARTIAL) {
         Lattix::Ref<TaskInfoChannel> channel = GetOrCreateChannel(task, false);
         if (channel) {
            channel->ApplyPartialUpdate(step.property, step.value.Get());
         }
         return channel;
      }
      return Lattix::Ref<TaskInfoChannel>();
   }

   std::mutex scriptLock_;
   std::condition_variable changed_;
   bool connects_;
   bool holdConnects_ = false;
   int connectCalls_ = 0;
};

} // namespace OvoTest
