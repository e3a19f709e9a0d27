#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/TaskInfoChannel.h"
#include "common/TaskInfoPublisher.h"
#include "lattix/main/Ref.h"

namespace Plexo {
class MoRef;
}

// One client's waits for the information of a host's tasks, one task at a
// time. Owned by a shared pointer: its callbacks keep it alive while a wait
// is pending. Counted by the publisher from construction to Detach.
class TaskInfoListener : public std::enable_shared_from_this<TaskInfoListener> {
public:
   explicit TaskInfoListener(TaskInfoPublisher* publisher);
   virtual ~TaskInfoListener();
   TaskInfoListener(const TaskInfoListener&) = delete;
   TaskInfoListener& operator=(const TaskInfoListener&) = delete;

   // Waits for information of the task newer than this listener saw, for at
   // most timeoutMillis (0: no limit). An empty channel holder is filled with
   // the task's channel, re-attaching to the publisher when its generation
   // ended; when that fails onError gets HostCommunication. out must outlive
   // the wait.
   void WaitForTaskInfo(Plexo::MoRef* task, int32_t timeoutMillis, bool updateInPlace,
                        Lattix::Ref<TaskInfoChannel>& channel, Lattix::Ref<Zeb::TaskInfo>* out,
                        const TaskInfoChannel::UpdateFunctor& onUpdate, const TaskInfoChannel::ErrorFunctor& onError);
   // Stops following the current task and drops its channel.
   void ReleaseTask();
   // Leaves the publisher; the destructor does it too.
   void Detach();

   TaskInfoPublisher* GetPublisher() const { return publisher_.Get(); }
   int32_t GetGeneration() const { return generation_; }
   Plexo::MoRef* GetTask() const { return task_.Get(); }

private:
   void AttachChannel(Plexo::MoRef* task, Lattix::Ref<TaskInfoChannel>& channel);

   Lattix::Ref<TaskInfoPublisher> publisher_;
   Lattix::Ref<Plexo::MoRef> task_;
   std::unordered_map<std::string, int64_t> versions_;
   int32_t generation_;
};
