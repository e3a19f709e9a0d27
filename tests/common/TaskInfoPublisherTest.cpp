#include "common/TaskInfoPublisher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "common/TaskInfoListener.h"
#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TestTaskInfoPublisher.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using OvoTest::HostTaskInfo;
using OvoTest::HostTaskRef;
using OvoTest::TaskInfoWaiter;
using OvoTest::TestTaskInfoPublisher;
using State = Zeb::TaskInfo::State;

class TaskInfoPublisherTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      trivia_.reset(new OvoTest::RaisedLogLevel(YoxLog::GetTaskInfoLogger(), Lattix::Service::LOG_TRIVIA));
   }

   // Raised once the application's loggers exist.
   std::unique_ptr<OvoTest::RaisedLogLevel> trivia_;
};

TEST_F(TaskInfoPublisherTest, TwoFirstListenersShareOneConnectionAttempt)
{
   struct Case {
      bool connects;
      int32_t generation;
      int32_t listeners;
   };
   const Case cases[] = {{true, 0, 2}, {false, -1, 0}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.connects);
      OvoTest::WatchedLog log;
      Ref<TestTaskInfoPublisher> publisher(new TestTaskInfoPublisher("host-a", c.connects));
      publisher->HoldConnects();
      int32_t generations[2] = {-2, -2};
      std::thread connecting([&]() {
         OvoTest::YoxThreadContext context;
         generations[0] = publisher->IncListeners();
      });
      ASSERT_TRUE(publisher->WaitForConnectCalls(1));
      std::thread waiting([&]() {
         OvoTest::YoxThreadContext context;
         generations[1] = publisher->IncListeners();
      });
      EXPECT_TRUE(log.WaitForText("[TaskInfoPublisher::IncListeners] host:[host-a] Waiting for connection "
                                  "(listeners = 0, _connecting = 2, _connected = false)"));
      publisher->ReleaseConnects();
      connecting.join();
      waiting.join();
      EXPECT_EQ(1, publisher->ConnectCalls());
      EXPECT_EQ(c.generation, generations[0]);
      EXPECT_EQ(c.generation, generations[1]);
      EXPECT_EQ(c.listeners, publisher->GetListenerCount());
      EXPECT_EQ(c.connects, publisher->IsConnected());
      if (!c.connects) {
         EXPECT_TRUE(log.WaitForText("[TaskInfoPublisher::IncListeners] host:[host-a] Attempt to fresh  connection "
                                     "failed (listeners = "));
         continue;
      }
      // A third listener counts without another attempt.
      EXPECT_EQ(0, publisher->IncListeners());
      EXPECT_EQ(3, publisher->GetListenerCount());
      EXPECT_EQ(1, publisher->ConnectCalls());
      for (int i = 0; i < 3; ++i) {
         publisher->DecListeners(0);
      }
   }
}

TEST_F(TaskInfoPublisherTest, AFailedAttemptIsRetriedByTheNextFirstListener)
{
   Ref<TestTaskInfoPublisher> publisher(new TestTaskInfoPublisher("host-a", false));
   EXPECT_EQ(-1, publisher->IncListeners());
   publisher->SetConnects(true);
   EXPECT_EQ(0, publisher->IncListeners());
   EXPECT_EQ(2, publisher->ConnectCalls());
   EXPECT_EQ(1, publisher->GetListenerCount());
   publisher->DecListeners(0);
}

TEST_F(TaskInfoPublisherTest, TheLastListenerOfAGenerationDisconnectsAndOldGenerationsAreIgnored)
{
   OvoTest::WatchedLog log;
   Ref<TestTaskInfoPublisher> publisher(new TestTaskInfoPublisher("host-a"));
   Ref<Plexo::MoRef> task = HostTaskRef("task-3");
   ASSERT_EQ(0, publisher->IncListeners());
   ASSERT_EQ(0, publisher->IncListeners());
   Ref<TaskInfoChannel> channel = publisher->GetChannelForGeneration(task.Get(), 0);
   TaskInfoWaiter waiter;
   channel->GetTaskInfo(waiter.version, 0, false, &waiter.out, waiter.OnUpdate(), waiter.OnError());

   publisher->DecListeners(0);
   EXPECT_EQ(1, publisher->GetListenerCount());
   EXPECT_TRUE(publisher->IsConnected());
   publisher->DecListeners(0);
   EXPECT_TRUE(log.WaitForText("[TaskInfoPublisher::DecListeners] host:[host-a] listeners: 0"));
   EXPECT_TRUE(log.WaitForText("[TaskInfoPublisher::Disconnect] host:[host-a] Disconnected from host "
                               "(listeners = 0, _connecting = 0, _connected = false)"));
   EXPECT_EQ(1, publisher->GetConnectionGeneration());
   EXPECT_EQ(0u, publisher->GetChannelCount());
   ASSERT_TRUE(waiter.failed.WaitFor());

   // The next listener starts generation 1; a late departure from generation 0 changes nothing.
   EXPECT_EQ(1, publisher->IncListeners());
   publisher->DecListeners(0);
   EXPECT_EQ(1, publisher->GetListenerCount());
   EXPECT_TRUE(publisher->IsConnected());
   EXPECT_EQ(1, publisher->GetConnectionGeneration());
   EXPECT_TRUE(!publisher->GetChannelForGeneration(task.Get(), 0));
   publisher->DecListeners(1);
}

TEST_F(TaskInfoPublisherTest, ChannelsAreFoundHeldOrAttachedByMode)
{
   Ref<TestTaskInfoPublisher> publisher(new TestTaskInfoPublisher("host-a"));
   Ref<Plexo::MoRef> task = HostTaskRef("task-4");
   EXPECT_THROW(publisher->GetOrCreateChannel(task.Get(), true), Plexo::Fault::HostNotReachable::Exception);
   ASSERT_EQ(0, publisher->IncListeners());

   EXPECT_TRUE(!publisher->GetOrCreateChannel(task.Get(), false));
   Ref<TaskInfoChannel> held = publisher->GetOrCreateChannel(task.Get(), true);
   ASSERT_TRUE(held);
   EXPECT_TRUE(held->IsConnected());
   EXPECT_EQ(1u, publisher->GetHeldChannelCount());
   EXPECT_EQ(held.Get(), publisher->GetOrCreateChannel(task.Get(), true).Get());
   EXPECT_EQ(1u, publisher->GetHeldChannelCount());

   // A listener's attach takes the held channel over.
   EXPECT_EQ(held.Get(), publisher->GetChannelForGeneration(task.Get(), 0).Get());
   EXPECT_EQ(0u, publisher->GetHeldChannelCount());

   // A listener's attach to a task nobody reported creates the channel, not held.
   Ref<Plexo::MoRef> other = HostTaskRef("task-5");
   Ref<TaskInfoChannel> attached = publisher->GetChannelForGeneration(other.Get(), 0);
   ASSERT_TRUE(attached);
   EXPECT_EQ(0u, publisher->GetHeldChannelCount());
   EXPECT_EQ(2u, publisher->GetChannelCount());

   publisher->RemoveChannel(other.Get());
   EXPECT_FALSE(attached->IsConnected());
   EXPECT_EQ(1u, publisher->GetChannelCount());
   publisher->DecListeners(0);
}

TEST_F(TaskInfoPublisherTest, TheTaskFilterFollowsRecentTasksAndTheirInformation)
{
   using Plexo::Core::PropertyCollector;
   Ref<Plexo::MoRef> manager = Plexo::MoRef::Create(
      Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::TaskManager::GetStaticType()), "TaskManager");
   Ref<PropertyCollector::FilterSpec> filter = TaskInfoPublisher::MakeTaskFilterSpec(manager.Get());

   ASSERT_EQ(1, filter->GetObjectSet()->GetLength());
   PropertyCollector::ObjectSpec* object = filter->GetObjectSet()->GetAt(0);
   EXPECT_TRUE(Plexo::MoRefEquals(manager.Get(), object->GetObj()));
   EXPECT_TRUE(object->GetSkip());
   ASSERT_EQ(1, object->GetSelectSet()->GetLength());
   auto* traversal = dynamic_cast<PropertyCollector::TraversalSpec*>(object->GetSelectSet()->GetAt(0));
   ASSERT_NE(nullptr, traversal);
   EXPECT_EQ("traverseTasks", traversal->GetName());
   EXPECT_EQ(Zeb::TaskManager::GetStaticType()->GetName(), traversal->GetTypeField());
   EXPECT_EQ("recentTask", traversal->GetPath());
   EXPECT_FALSE(traversal->GetSkip());

   ASSERT_EQ(1, filter->GetPropSet()->GetLength());
   PropertyCollector::PropertySpec* property = filter->GetPropSet()->GetAt(0);
   EXPECT_EQ(Zeb::Task::GetStaticType()->GetName(), property->GetTypeField());
   ASSERT_EQ(1, property->GetPathSet()->GetLength());
   EXPECT_EQ("info", static_cast<const std::string&>(property->GetPathSet()->GetAt(0)));
}

TEST_F(TaskInfoPublisherTest, OneUpdateSetNotifiesEachTouchedChannelOnce)
{
   Ref<TestTaskInfoPublisher> publisher(new TestTaskInfoPublisher("host-a"));
   ASSERT_EQ(0, publisher->IncListeners());
   Ref<Plexo::MoRef> full = HostTaskRef("task-6");
   Ref<Plexo::MoRef> partial = HostTaskRef("task-7");
   Ref<Plexo::MoRef> unfollowed = HostTaskRef("task-8");
   Ref<TaskInfoChannel> partialChannel = publisher->GetChannelForGeneration(partial.Get(), 0);
   partialChannel->SetTaskInfo(HostTaskInfo(partial.Get(), State::running, 1).Get());

   Ref<Plexo::Any> progress(Plexo::Primitive<int32_t>::Create(80));
   Ref<Plexo::Any> other(Plexo::Primitive<int32_t>::Create(90));
   publisher->PublishBatch({
      {full, TestTaskInfoPublisher::Update(HostTaskInfo(full.Get(), State::running, 5).Get())},
      {partial, TestTaskInfoPublisher::Partial("progress", progress.Get())},
      {full, TestTaskInfoPublisher::Update(HostTaskInfo(full.Get(), State::running, 6).Get())},
      {unfollowed, TestTaskInfoPublisher::Partial("progress", other.Get())},
   });
   EXPECT_EQ(1, publisher->FindChannel(full.Get())->GetInfoVersion());
   EXPECT_EQ(1, partialChannel->GetInfoVersion());
   EXPECT_TRUE(!publisher->FindChannel(unfollowed.Get()));
   EXPECT_EQ(1u, publisher->GetHeldChannelCount());

   TaskInfoWaiter waiter;
   publisher->FindChannel(full.Get())->GetTaskInfo(waiter.version, 0, false, &waiter.out, waiter.OnUpdate(),
                                                   waiter.OnError());
   ASSERT_TRUE(waiter.updated.WaitFor());
   EXPECT_EQ(6, waiter.out->GetProgress());
   publisher->DecListeners(0);
}

} // namespace
