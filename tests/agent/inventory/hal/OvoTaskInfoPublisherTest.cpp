/*
 * Feeds hand-made property updates to a task info publisher and checks what arrives at the
 * listeners that follow a task. A Follower ties a listener, its channel and a waiter together;
 * ProcessUpdates delivers a batch, and the waiter then holds the new info or the failure. The
 * channel's info version tells whether a batch changed anything, so tests read it before a batch
 * and compare it afterwards. A follower has to wait again before a further batch whose delivery it
 * is to see.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/hal/HalConnectionFixture.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TestTaskInfoPublisher.h"

namespace {

using HalTest::RefOf;
using Lattix::Ref;
using OvoTest::HostTaskInfo;
using OvoTest::HostTaskRef;
using Plexo::Core::PropertyCollector;
using Kind = PropertyCollector::ObjectUpdate::Kind;
using Op = PropertyCollector::Change::Op;
using State = Zeb::TaskInfo::State;
using Updates = OvoHalPropertyListener::ObjectUpdates;

// One property change in short form. A null value means a change that carries no value, and op
// defaults to assign, so a case names it just for a removal.
struct ChangeText {
   std::string name;
   Ref<Plexo::Any> value;
   Op op = Op::assign;
};

Ref<PropertyCollector::ObjectUpdate> MakeUpdate(Plexo::MoRef* object, Kind kind, const std::vector<ChangeText>& changes)
{
   Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
   update->SetKind(kind);
   update->SetObj(object);
   Ref<Plexo::DataArray<PropertyCollector::Change>> set(Plexo::DataArray<PropertyCollector::Change>::Create());
   for (const ChangeText& text : changes) {
      Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
      change->SetName(text.name);
      change->SetOp(text.op);
      // Without a value the change's val is left unset, which is how the tests express a property
      // that was cleared or removed.
      if (text.value) {
         change->SetVal(text.value.Get());
      }
      set->Append(change.Get());
   }
   update->SetChangeSet(set.Get());
   return update;
}

Ref<Updates> Batch(const std::vector<Ref<PropertyCollector::ObjectUpdate>>& updates)
{
   // Uses the listener's own array type, so the result can go straight to ProcessUpdates.
   Ref<Updates> batch(Updates::Create());
   for (const auto& update : updates) {
      batch->Append(update.Get());
   }
   return batch;
}

// A complete task info as the value of "info", in contrast to a partial change such as
// "info.progress", which touches one field of an info already known.
Ref<Plexo::Any> Whole(Plexo::MoRef* task, State state, int32_t progress = -1)
{
   return Ref<Plexo::Any>(HostTaskInfo(task, state, progress).Get());
}

// Gives each test a publisher of its own on top of the base fixture's connection, so listener and
// channel counts start from nothing and the installed instance is not involved.
class OvoTaskInfoPublisherTest : public HalTest::HalConnectionTest {
protected:
   void SetUp() override
   {
      HalConnectionTest::SetUp();
      publisher_ = new OvoTaskInfoPublisher;
   }

   // A listener of the test's publisher waiting for news of the task.
   struct Follower {
      std::shared_ptr<TaskInfoListener> listener;
      Ref<TaskInfoChannel> channel;
      OvoTest::TaskInfoWaiter waiter;
   };

   std::unique_ptr<Follower> Follow(Plexo::MoRef* task)
   {
      // The wait keeps the address of the waiter's out field and its callbacks. The follower
      // therefore lives on the heap, where handing over the unique_ptr does not move it.
      std::unique_ptr<Follower> follower(new Follower);
      follower->listener = std::make_shared<TaskInfoListener>(publisher_.Get());
      Wait(*follower, task);
      return follower;
   }

   // Registers one wait for the task. The call fills in the follower's channel, and a repeated
   // call on the same follower passes that channel in again.
   static void Wait(Follower& follower, Plexo::MoRef* task)
   {
      follower.listener->WaitForTaskInfo(task, 0, false, follower.channel, &follower.waiter.out,
                                         follower.waiter.OnUpdate(), follower.waiter.OnError());
   }

   Ref<OvoTaskInfoPublisher> publisher_;
};

TEST_F(OvoTaskInfoPublisherTest, TheFirstListenerConnectsWithoutTraffic)
{
   auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
   // Zero or more is a valid generation here; the test does not rely on a particular number.
   EXPECT_LE(0, listener->GetGeneration());
   EXPECT_TRUE(publisher_->IsConnected());
   EXPECT_EQ(1, publisher_->GetListenerCount());
   // Connecting a listener is local work: the scripted host must not have seen a single call.
   EXPECT_TRUE(adapter_->Calls().empty());
   EXPECT_TRUE(publisher_->WantsPartialUpdates());
}

TEST_F(OvoTaskInfoPublisherTest, TheLastListenerLeavingRemovesTheChannels)
{
   Ref<Plexo::MoRef> task = HostTaskRef("task-1");
   std::unique_ptr<Follower> follower = Follow(task.Get());
   // Read while the listener is still attached, as the baseline for the comparison after Detach.
   int32_t generation = publisher_->GetConnectionGeneration();
   EXPECT_EQ(1u, publisher_->GetChannelCount());
   follower->listener->Detach();
   EXPECT_EQ(0u, publisher_->GetChannelCount());
   // A changed generation marks the end of the old connection, even though the publisher object
   // itself lives on.
   EXPECT_NE(generation, publisher_->GetConnectionGeneration());
   // The pending wait fails, into the follower, which must outlive it.
   ASSERT_TRUE(follower->waiter.failed.WaitFor());
   EXPECT_TRUE(follower->waiter.Fault());
}

// Checks the filter from its root to its property: it starts at the task manager, walks along
// recentTask to the tasks and collects their info.
TEST_F(OvoTaskInfoPublisherTest, TheFilterFollowsTheTaskManagersRecentTasks)
{
   Ref<PropertyCollector::FilterSpec> spec;
   publisher_->GetFilterSpec(spec);
   ASSERT_TRUE(spec);
   PropertyCollector::ObjectSpec* object = spec->GetObjectSet()->GetAt(0);
   EXPECT_EQ("TaskManager", object->GetObj()->GetId());
   // Skip makes the task manager a mere starting point, so that no updates are reported for the
   // manager itself.
   EXPECT_TRUE(object->GetSkip());
   auto* traversal = dynamic_cast<PropertyCollector::TraversalSpec*>(object->GetSelectSet()->GetAt(0));
   ASSERT_NE(nullptr, traversal);
   EXPECT_EQ("traverseTasks", traversal->GetName());
   EXPECT_EQ("recentTask", traversal->GetPath());
   PropertyCollector::PropertySpec* property = spec->GetPropSet()->GetAt(0);
   ASSERT_EQ(1, property->GetPathSet()->GetLength());
   EXPECT_EQ("info", property->GetPathSet()->GetAt(0));

   // Without a connection the filter cannot be built, and the caller must get a HostCommunication
   // fault rather than an old or empty spec.
   Disconnect();
   EXPECT_THROW(publisher_->GetFilterSpec(spec), Plexo::Fault::HostCommunication::Exception);
}

// Whole and partial changes of two followed tasks in one set: each channel
// moves on once, after the set, with every change of it applied.
TEST_F(OvoTaskInfoPublisherTest, EachTouchedChannelIsWokenOnceAfterTheSet)
{
   Ref<Plexo::MoRef> first = HostTaskRef("task-1");
   Ref<Plexo::MoRef> second = HostTaskRef("task-2");
   std::unique_ptr<Follower> one = Follow(first.Get());
   std::unique_ptr<Follower> two = Follow(second.Get());
   publisher_->ProcessUpdates(Batch({MakeUpdate(first.Get(), Kind::enter, {{"info", Whole(first.Get(), State::queued)}}),
                                     MakeUpdate(second.Get(), Kind::enter,
                                                {{"info", Whole(second.Get(), State::running, 10)}})})
                                 .Get());
   ASSERT_TRUE(one->waiter.updated.WaitFor());
   ASSERT_TRUE(two->waiter.updated.WaitFor());
   // These versions are the baseline for the second batch. It holds two changes for each task, so
   // a rise by one instead of two shows that a channel moves once per set and not once per change.
   int64_t firstVersion = one->channel->GetInfoVersion();
   int64_t secondVersion = two->channel->GetInfoVersion();

   // Both followers wait again before the next batch, so that it has waits to complete.
   Wait(*one, first.Get());
   Wait(*two, second.Get());
   // The changes of an update apply in order. The first task gets a whole info with progress 5 and
   // then a partial 60, so it ends at running with 60. The second goes from running with 10 to
   // success, and its progress change has no value, so the progress is cleared.
   publisher_->ProcessUpdates(
      Batch({MakeUpdate(first.Get(), Kind::modify,
                        {{"info", Whole(first.Get(), State::running, 5)}, {"info.progress", Plexo::BoxValue<int32_t>(60)}}),
             MakeUpdate(second.Get(), Kind::modify,
                        {{"info.state", Plexo::BoxValue(State::success)}, {"info.progress", Ref<Plexo::Any>()}})})
         .Get());
   ASSERT_TRUE(one->waiter.updated.WaitFor(2));
   ASSERT_TRUE(two->waiter.updated.WaitFor(2));
   EXPECT_EQ(firstVersion + 1, one->channel->GetInfoVersion());
   EXPECT_EQ(secondVersion + 1, two->channel->GetInfoVersion());
   // One wake-up for each of the two batches; a higher count would mean that a channel was woken
   // in the middle of a set.
   EXPECT_EQ(2, one->waiter.updated.Count());
   EXPECT_EQ(2, two->waiter.updated.Count());
   ASSERT_TRUE(one->waiter.out);
   EXPECT_EQ(State::running, one->waiter.out->GetState());
   EXPECT_EQ(60, one->waiter.out->GetProgress());
   ASSERT_TRUE(two->waiter.out);
   EXPECT_EQ(State::success, two->waiter.out->GetState());
   // A partial change without a value unsets the field; it must not leave the earlier 10 in place.
   EXPECT_FALSE(two->waiter.out->IsSetProgress());
}

TEST_F(OvoTaskInfoPublisherTest, WhatThePublisherDoesNotFollowChangesNothing)
{
   Ref<Plexo::MoRef> followed = HostTaskRef("task-1");
   Ref<Plexo::MoRef> stranger = HostTaskRef("task-9");
   Ref<Plexo::MoRef> vm = RefOf<Zeb::VirtualMachine>("vm-1");
   std::unique_ptr<Follower> one = Follow(followed.Get());
   publisher_->ProcessUpdates(
      Batch({MakeUpdate(followed.Get(), Kind::enter, {{"info", Whole(followed.Get(), State::running)}})}).Get());
   ASSERT_TRUE(one->waiter.updated.WaitFor());
   int64_t version = one->channel->GetInfoVersion();
   // Followed and held channels are added up, so the check catches a channel that is created or
   // dropped but not one that passes from one group to the other.
   size_t channels = publisher_->GetChannelCount() + publisher_->GetHeldChannelCount();

   struct Case {
      const char* name;
      Ref<PropertyCollector::ObjectUpdate> update;
   };
   // The leave and the virtual machine's update carry states other than running, so applying
   // either by mistake would be a real change to the followed task.
   const std::vector<Case> cases = {
      {"a partial change of an unfollowed task",
       MakeUpdate(stranger.Get(), Kind::modify, {{"info.progress", Plexo::BoxValue<int32_t>(50)}})},
      {"a leave", MakeUpdate(followed.Get(), Kind::leave, {{"info", Whole(followed.Get(), State::success)}})},
      {"an object that is no task", MakeUpdate(vm.Get(), Kind::modify, {{"info", Whole(followed.Get(), State::error)}})},
      {"another property", MakeUpdate(followed.Get(), Kind::modify, {{"description", Plexo::BoxValue(std::string("x"))}})},
      {"a removal of the info", MakeUpdate(followed.Get(), Kind::modify, {{"info", Ref<Plexo::Any>(), Op::remove}})},
      {"a whole info without value", MakeUpdate(followed.Get(), Kind::modify, {{"info", Ref<Plexo::Any>()}})},
   };
   // The cases run one after another on the same publisher without a reset, so the version and
   // channel count taken above hold for all of them.
   for (const Case& entry : cases) {
      publisher_->ProcessUpdates(Batch({entry.update}).Get());
      EXPECT_EQ(version, one->channel->GetInfoVersion()) << entry.name;
      EXPECT_EQ(channels, publisher_->GetChannelCount() + publisher_->GetHeldChannelCount()) << entry.name;
   }
   EXPECT_EQ(State::running, one->waiter.out->GetState());
}

// With no listener at all nobody follows any task: the host's tasks pass
// without a channel and without an error that would cost the connection.
TEST_F(OvoTaskInfoPublisherTest, TasksPassWhileNoListenerIsConnected)
{
   Ref<Plexo::MoRef> task = HostTaskRef("task-1");
   EXPECT_FALSE(publisher_->IsConnected());
   EXPECT_NO_THROW(publisher_->ProcessUpdates(
      Batch({MakeUpdate(task.Get(), Kind::enter, {{"info", Whole(task.Get(), State::running)}})}).Get()));
   EXPECT_EQ(0u, publisher_->GetChannelCount());

   // A listener that comes later follows the task from its next whole info.
   std::unique_ptr<Follower> follower = Follow(task.Get());
   // The kind is modify because the task's enter has already passed unseen. A whole info needs no
   // earlier one to build on, so the follower still gets the complete state.
   publisher_->ProcessUpdates(
      Batch({MakeUpdate(task.Get(), Kind::modify, {{"info", Whole(task.Get(), State::success)}})}).Get());
   EXPECT_EQ(1u, publisher_->GetChannelCount());
   // Delivered into the follower, which must outlive the delivery.
   ASSERT_TRUE(follower->waiter.updated.WaitFor());
   ASSERT_TRUE(follower->waiter.out);
   EXPECT_EQ(State::success, follower->waiter.out->GetState());
}

// The task is followed, so the publisher has to read the value, finds a string instead of a task
// info and lets the mismatch out of ProcessUpdates. The channel's version must not move.
TEST_F(OvoTaskInfoPublisherTest, AnInfoOfAnotherTypeIsATypeMismatchForTheDispatcher)
{
   Ref<Plexo::MoRef> task = HostTaskRef("task-1");
   std::unique_ptr<Follower> one = Follow(task.Get());
   int64_t version = one->channel->GetInfoVersion();
   EXPECT_THROW(publisher_->ProcessUpdates(
                   Batch({MakeUpdate(task.Get(), Kind::enter, {{"info", Plexo::BoxValue(std::string("not info"))}})})
                      .Get()),
                Lattix::TypeMismatchException);
   EXPECT_EQ(version, one->channel->GetInfoVersion());
}

TEST_F(OvoTaskInfoPublisherTest, TheInstalledPublisherServesFirstThenTheConnections)
{
   Ref<OvoTaskInfoPublisher> installed(new OvoTaskInfoPublisher);
   OvoTaskInfoPublisher::SetInstance(installed.Get());
   EXPECT_EQ(installed.Get(), OvoTaskInfoPublisher::GetInstance().Get());
   // Built without a publisher, this listener must end up with the installed one.
   auto listener = std::make_shared<OvoTaskInfoListener>();
   EXPECT_EQ(installed.Get(), listener->GetPublisher());
   // The instance is static and outlives the test, so clearing it also keeps this publisher from
   // serving later tests.
   OvoTaskInfoPublisher::SetInstance(nullptr);
   Ref<OvoTaskInfoPublisher> connection = HalCnx::GetTaskInfoPublisher();
   // The connection may have no publisher at this point, and then there is nothing to compare.
   if (connection) {
      EXPECT_EQ(connection.Get(), OvoTaskInfoPublisher::GetInstance().Get());
   }
}

} // namespace
