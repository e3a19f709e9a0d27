#include "common/TaskInfoListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TestEvent.h"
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

class TaskInfoListenerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      trivia_.reset(new OvoTest::RaisedLogLevel(YoxLog::GetTaskInfoLogger(), Lattix::Service::LOG_TRIVIA));
      publisher_ = new TestTaskInfoPublisher("host-b");
      task_ = HostTaskRef("task-21");
   }

   void Wait(TaskInfoListener& listener, TaskInfoWaiter& waiter, Ref<TaskInfoChannel>& channel,
             int32_t timeoutMillis = 0)
   {
      listener.WaitForTaskInfo(task_.Get(), timeoutMillis, false, channel, &waiter.out, waiter.OnUpdate(),
                               waiter.OnError());
   }

   void Publish(State state, int32_t progress = -1)
   {
      publisher_->Run(task_.Get(), TestTaskInfoPublisher::Update(HostTaskInfo(task_.Get(), state, progress).Get()));
   }

   // Raised once the application's loggers exist.
   std::unique_ptr<OvoTest::RaisedLogLevel> trivia_;
   Ref<TestTaskInfoPublisher> publisher_;
   Ref<Plexo::MoRef> task_;
};

TEST_F(TaskInfoListenerTest, EachUpdateIsDeliveredOnceAcrossWaits)
{
   auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
   ASSERT_EQ(0, listener->GetGeneration());
   Ref<TaskInfoChannel> channel;
   TaskInfoWaiter first;
   Wait(*listener, first, channel);
   ASSERT_TRUE(channel);
   Publish(State::running, 25);
   ASSERT_TRUE(first.updated.WaitFor());
   EXPECT_EQ(25, first.out->GetProgress());

   // The listener remembers version 1, so the next wait is for version 2.
   TaskInfoWaiter second;
   Wait(*listener, second, channel);
   EXPECT_EQ(1u, channel->GetWaiterCount());
   EXPECT_EQ(0, second.updated.Count());
   Publish(State::success);
   ASSERT_TRUE(second.updated.WaitFor());
   EXPECT_EQ(State::success, second.out->GetState());
   EXPECT_EQ(1, first.updated.Count());
}

TEST_F(TaskInfoListenerTest, AListenerOfAnEndedGenerationAttachesAgain)
{
   struct Case {
      bool reconnects;
      const char* line;
   };
   const Case cases[] = {
      {true, "[TaskInfoListener] Generated or attached to new dispatcher"},
      {false, "[TaskInfoListener] Failed to get new dispatcher!"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      OvoTest::WatchedLog log;
      publisher_->SetConnects(true);
      auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
      int32_t first = listener->GetGeneration();
      publisher_->DisconnectHost();
      publisher_->SetConnects(c.reconnects);

      Ref<TaskInfoChannel> channel;
      TaskInfoWaiter waiter;
      Wait(*listener, waiter, channel);
      EXPECT_TRUE(log.WaitForText("[TaskInfoListener] Original dispatcher has exited"));
      EXPECT_TRUE(log.WaitForText(c.line));
      if (!c.reconnects) {
         ASSERT_TRUE(waiter.failed.WaitFor());
         EXPECT_NE(nullptr, dynamic_cast<Plexo::Fault::HostCommunication*>(waiter.Fault().Get()));
         EXPECT_TRUE(!channel);
         EXPECT_EQ(-1, listener->GetGeneration());
         continue;
      }
      EXPECT_EQ(first + 1, listener->GetGeneration());
      ASSERT_TRUE(channel);
      Publish(State::running, 50);
      ASSERT_TRUE(waiter.updated.WaitFor());
      EXPECT_EQ(50, waiter.out->GetProgress());
   }
}

TEST_F(TaskInfoListenerTest, ANewListenerOnAFailedHostGetsHostCommunication)
{
   publisher_->SetConnects(false);
   auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
   EXPECT_EQ(-1, listener->GetGeneration());
   EXPECT_EQ(0, publisher_->GetListenerCount());
   Ref<TaskInfoChannel> channel;
   TaskInfoWaiter waiter;
   Wait(*listener, waiter, channel);
   ASSERT_EQ(1, waiter.failed.Count());
   EXPECT_NE(nullptr, dynamic_cast<Plexo::Fault::HostCommunication*>(waiter.Fault().Get()));
   EXPECT_EQ(2, publisher_->ConnectCalls());
}

TEST_F(TaskInfoListenerTest, ReleaseAndDetachDropTheChannelAndTheCount)
{
   auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
   auto other = std::make_shared<TaskInfoListener>(publisher_.Get());
   EXPECT_EQ(2, publisher_->GetListenerCount());
   Ref<TaskInfoChannel> channel;
   TaskInfoWaiter waiter;
   Wait(*listener, waiter, channel);
   EXPECT_EQ(1u, publisher_->GetChannelCount());

   listener->ReleaseTask();
   EXPECT_EQ(nullptr, listener->GetTask());
   EXPECT_EQ(0u, publisher_->GetChannelCount());
   ASSERT_TRUE(waiter.failed.WaitFor());

   Ref<TaskInfoChannel> again;
   TaskInfoWaiter second;
   Wait(*listener, second, again);
   EXPECT_EQ(1u, publisher_->GetChannelCount());
   listener->Detach();
   ASSERT_TRUE(second.failed.WaitFor());
   EXPECT_EQ(1, publisher_->GetListenerCount());
   EXPECT_EQ(0u, publisher_->GetChannelCount());
   EXPECT_EQ(0, publisher_->GetConnectionGeneration());

   other.reset();
   EXPECT_EQ(0, publisher_->GetListenerCount());
   EXPECT_EQ(1, publisher_->GetConnectionGeneration());
   EXPECT_FALSE(publisher_->IsConnected());
}

TEST_F(TaskInfoListenerTest, APendingWaitKeepsTheListenerAlive)
{
   OvoTest::WatchedLog log;
   Ref<TaskInfoChannel> channel;
   TaskInfoWaiter waiter;
   {
      auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
      Wait(*listener, waiter, channel);
   }
   EXPECT_EQ(1, publisher_->GetListenerCount());
   Publish(State::success);
   ASSERT_TRUE(waiter.updated.WaitFor());
   // The ended wait lets go of the listener, whose departure is the generation's last.
   EXPECT_TRUE(log.WaitForText("[TaskInfoPublisher::Disconnect] host:[host-b] Disconnected from host"));
   EXPECT_EQ(0, publisher_->GetListenerCount());
   EXPECT_EQ(1, publisher_->GetConnectionGeneration());
}

TEST_F(TaskInfoListenerTest, ConcurrentListenersUpdatesAndDisconnectsEndEveryWait)
{
   // Under the real lock-rank checks: the publisher's lock is only ever taken
   // before a channel's, and no callback runs under either.
   const int kThreads = 4;
   const int kTasksPerThread = 40;
   std::atomic<int> ended{0};
   std::atomic<int> underLock{0};
   OvoTest::TestEvent done;
   std::vector<std::thread> threads;
   std::atomic<bool> stop{false};
   std::thread host([&]() {
      OvoTest::YoxThreadContext context;
      int round = 0;
      while (!stop.load()) {
         for (int t = 0; t < kThreads; ++t) {
            for (int i = 0; i < kTasksPerThread; i += 7) {
               Ref<Plexo::MoRef> task = HostTaskRef("stress-" + std::to_string(t) + "-" + std::to_string(i));
               try {
                  publisher_->Run(task.Get(), TestTaskInfoPublisher::Update(
                                                 HostTaskInfo(task.Get(), State::running, round % 100).Get()));
               } catch (const Plexo::Fault::HostNotReachable::Exception&) {
                  // No listener at the moment: the host's report finds no connection.
               }
            }
         }
         if (++round % 5 == 0) {
            publisher_->DisconnectHost();
         }
         std::this_thread::yield();
      }
   });
   for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t]() {
         OvoTest::YoxThreadContext context;
         for (int i = 0; i < kTasksPerThread; ++i) {
            auto listener = std::make_shared<TaskInfoListener>(publisher_.Get());
            Ref<Plexo::MoRef> task = HostTaskRef("stress-" + std::to_string(t) + "-" + std::to_string(i));
            Ref<TaskInfoChannel> channel;
            auto out = std::make_shared<Ref<Zeb::TaskInfo>>();
            auto end = [&, out]() {
               if (!YoxMutex::NoneHeldByCurrentThread()) {
                  ++underLock;
               }
               ++ended;
               done.Raise();
            };
            listener->WaitForTaskInfo(task.Get(), 0, true, channel, out.get(), [end, out]() { end(); },
                                      [end, out](Plexo::MethodFault*) { end(); });
            // Tasks nobody updates end with their generation, when the host disconnects.
         }
      });
   }
   for (auto& thread : threads) {
      thread.join();
   }
   // Every listener is gone, so the last departure disconnected whatever was left.
   EXPECT_TRUE(done.WaitFor(kThreads * kTasksPerThread));
   stop = true;
   host.join();
   EXPECT_EQ(kThreads * kTasksPerThread, ended.load());
   EXPECT_EQ(0, underLock.load());
}

} // namespace

namespace {

// Keeps its connection when the last listener leaves.
class KeptConnectionPublisher : public TestTaskInfoPublisher {
public:
   KeptConnectionPublisher() : TestTaskInfoPublisher("host-c") {}
   void OnNoListeners() override {}
};

TEST(TaskInfoListenerDeathTest, BrokenRulesOfCountingAndFollowingAreFatal)
{
   struct Case {
      const char* name;
      const char* where;
      void (*run)(TestTaskInfoPublisher& publisher);
   };
   const Case cases[] = {
      {"one departure too many", "common/TaskInfoPublisher\\.cpp",
       [](TestTaskInfoPublisher& publisher) {
          ASSERT_EQ(0, publisher.IncListeners());
          publisher.DecListeners(0);
          publisher.DecListeners(0);
       }},
      {"a second task on one listener", "common/TaskInfoListener\\.cpp",
       [](TestTaskInfoPublisher& publisher) {
          auto listener = std::make_shared<TaskInfoListener>(&publisher);
          TaskInfoWaiter first;
          TaskInfoWaiter second;
          Ref<TaskInfoChannel> channel;
          Ref<TaskInfoChannel> other;
          listener->WaitForTaskInfo(HostTaskRef("task-31").Get(), 0, false, channel, &first.out, first.OnUpdate(),
                                    first.OnError());
          listener->WaitForTaskInfo(HostTaskRef("task-32").Get(), 0, false, other, &second.out,
                                    second.OnUpdate(), second.OnError());
       }},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            OvoTest::CommonTestApp::Get();
            OvoTest::StartApiTypes();
            Ref<TestTaskInfoPublisher> publisher(new KeptConnectionPublisher);
            c.run(*publisher);
         },
         std::string("ASSERT ") + c.where + ":[0-9]+")
         << c.name;
   }
}

} // namespace
