#pragma once

#include <string>

#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "common/TaskInfoListener.h"
#include "common/TaskInfoPublisher.h"

// The agent's publisher of the host agent's recent tasks, fed by the
// connection's update dispatcher through the task filter it describes.
class OvoTaskInfoPublisher : public TaskInfoPublisher, public OvoHalPropertyListener {
public:
   // The installed publisher, else the connection's, else one that never
   // connects, so that every wait on it fails with Plexo::Fault::HostCommunication.
   static Lattix::Ref<TaskInfoPublisher> GetInstance();
   // Null restores the default.
   static void SetInstance(TaskInfoPublisher* publisher);

   // A fed publisher counts as connected; one that is not never connects.
   explicit OvoTaskInfoPublisher(bool fed = true);

   void FollowTask(Plexo::MoRef* task) override;
   void UnfollowTask(Plexo::MoRef* task) override;
   bool Connect() override;
   void OnNoListeners() override;

   // Whole and partial task information into the followed tasks' channels;
   // each touched channel is woken once, after the whole batch.
   void ProcessUpdates(ObjectUpdates* updates) override;
   // Plexo::Fault::HostCommunication while the connection has no service content.
   void GetFilterSpec(Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec) override;
   bool WantsPartialUpdates() override { return true; }

protected:
   ~OvoTaskInfoPublisher() override = default;

private:
   const bool fed_;
};

// A task-information listener on the agent's publisher, one per tracked task.
class OvoTaskInfoListener : public TaskInfoListener {
public:
   OvoTaskInfoListener();
};
