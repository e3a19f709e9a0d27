#pragma once

#include <string>

#include "common/TaskInfoListener.h"
#include "common/TaskInfoPublisher.h"

// The agent's publisher of the host agent's recent tasks. Until the host
// layer feeds it, it never connects, so every wait on it fails with
// Plexo::Fault::HostCommunication.
class OvoTaskInfoPublisher : public TaskInfoPublisher {
public:
   // The installed publisher.
   static Lattix::Ref<TaskInfoPublisher> GetInstance();
   // Null restores the default.
   static void SetInstance(TaskInfoPublisher* publisher);

   OvoTaskInfoPublisher();

   void FollowTask(Plexo::MoRef* task) override;
   void UnfollowTask(Plexo::MoRef* task) override;
   bool Connect() override;
   void OnNoListeners() override;

protected:
   ~OvoTaskInfoPublisher() override = default;
};

// A task-information listener on the agent's publisher, one per tracked task.
class OvoTaskInfoListener : public TaskInfoListener {
public:
   OvoTaskInfoListener();
};
