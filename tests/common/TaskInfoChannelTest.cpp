/*
 * Drives one TaskInfoChannel through waits and notifications: a test registers TaskInfoWaiter
 * objects, has the publisher send a full update, a partial update or a disconnect, and checks
 * which callback ran and what landed in the waiter. The version a waiter holds decides its path:
 * equal to the channel's it stays pending until the next notification, behind it the answer comes
 * at once. Tests that reuse the channel therefore copy GetInfoVersion into the waiter before
 * waiting. Results are read only after WaitFor on the waiter's event, and time limits are driven
 * by TestClock rather than by sleeping.
 */
#include "common/TaskInfoChannel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/ScopedLogContextEntry.h"
#include "common/TaskInfoListener.h"
#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TaskInfoWaiter.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskInfoPublisher.h"
#include "tests/support/WatchedLog.h"

namespace {

using Lattix::Ref;
using OvoTest::HostTaskInfo;
using OvoTest::HostTaskRef;
using OvoTest::TaskInfoWaiter;
using OvoTest::TestTaskInfoPublisher;
using State = Zeb::TaskInfo::State;

class TaskInfoChannelTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      trivia_.reset(new OvoTest::RaisedLogLevel(YoxLog::GetTaskInfoLogger(), Lattix::Service::LOG_TRIVIA));
      publisher_ = new TestTaskInfoPublisher("host-a");
      listener_ = std::make_shared<TaskInfoListener>(publisher_.Get());
      task_ = HostTaskRef("task-17");
      channel_ = publisher_->GetOrCreateChannel(task_.Get(), true);
   }

   void TearDown() override
   {
      // The listener was built from the publisher, so it goes first and the publisher last.
      // trivia_ is not released here; the raised log level lasts until the fixture itself is
      // destroyed, and so covers these releases too.
      listener_.reset();
      channel_ = nullptr;
      publisher_ = nullptr;
   }

   // The channel is handed the address of waiter.out, so the waiter has to stay alive until one of
   // its callbacks has run. Version is passed as a shared holder, through which the new version
   // comes back to the caller.
   void Wait(TaskInfoWaiter& waiter, int32_t timeoutMillis, bool updateInPlace = false)
   {
      channel_->GetTaskInfo(waiter.version, timeoutMillis, updateInPlace, &waiter.out, waiter.OnUpdate(),
                            waiter.OnError());
   }

   // Sends the update through the publisher instead of calling SetTaskInfo on the channel, because
   // pending waiters are answered by the notification.
   void Publish(State state, int32_t progress = -1)
   {
      publisher_->Run(task_.Get(), TestTaskInfoPublisher::Update(HostTaskInfo(task_.Get(), state, progress).Get()));
   }

   // Raised once the application's loggers exist.
   std::unique_ptr<OvoTest::RaisedLogLevel> trivia_;
   Ref<TestTaskInfoPublisher> publisher_;
   std::shared_ptr<TaskInfoListener> listener_;
   Ref<Plexo::MoRef> task_;
   Ref<TaskInfoChannel> channel_;
};

TEST_F(TaskInfoChannelTest, AWaitWithoutTimeLimitHasNoTimerAndAWaitWithOneTimesOut)
{
   struct Case {
      int32_t timeoutMillis;
      size_t timers;
   };
   const Case cases[] = {{0, 0}, {250, 1}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.timeoutMillis);
      OvoTest::TestClock clock;
      // The second row finds the progress 10 of the first row already in the channel. A waiter
      // left at its initial version would be behind and answered at once instead of timing out.
      TaskInfoWaiter waiter;
      *waiter.version = channel_->GetInfoVersion();
      Wait(waiter, c.timeoutMillis);
      std::vector<int64_t> due = clock.PendingDueTimes();
      ASSERT_EQ(c.timers, due.size());
      if (c.timers == 0) {
         // One hour in microseconds. The LL suffix matters, since 3,600,000,000 does not fit in a
         // 32-bit int.
         clock.Advance(3600LL * 1000000);
         EXPECT_EQ(0, waiter.failed.Count());
         Publish(State::running, 10);
         ASSERT_TRUE(waiter.updated.WaitFor());
         EXPECT_EQ(10, waiter.out->GetProgress());
         continue;
      }
      // The limit is given in milliseconds and the clock counts microseconds, so 250 is due
      // 250,000 after now. Advancing by 249,999 must leave the waiter pending, and the last
      // microsecond must fail it.
      EXPECT_EQ(clock.GetMonotonicTimeMicros() + c.timeoutMillis * 1000, due[0]);
      clock.Advance(c.timeoutMillis * 1000 - 1);
      EXPECT_EQ(0, waiter.failed.Count());
      clock.Advance(1);
      ASSERT_TRUE(waiter.failed.WaitFor());
      EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::Timedout*>(waiter.Fault().Get()));
      // A timed out waiter is also dropped from the channel, so a later notification has nothing
      // left to call.
      EXPECT_EQ(0u, channel_->GetWaiterCount());
   }
}

TEST_F(TaskInfoChannelTest, ATimedOutWaiterGetsACopyOfTheLastInformation)
{
   OvoTest::TestClock clock;
   OvoTest::WatchedLog log;
   TaskInfoWaiter first;
   Wait(first, 0);
   Publish(State::running, 30);
   ASSERT_TRUE(first.updated.WaitFor());

   TaskInfoWaiter second;
   // Sharing the holder makes this waiter current, so it stays pending and runs into its limit
   // instead of being answered with progress 30 at once.
   second.version = first.version;
   Wait(second, 100);
   clock.Advance(100 * 1000);
   ASSERT_TRUE(second.failed.WaitFor());
   // A time out reports a fault and still fills in the last known information, as an object of the
   // waiter's own.
   ASSERT_TRUE(second.out);
   EXPECT_EQ(State::running, second.out->GetState());
   EXPECT_EQ(30, second.out->GetProgress());
   EXPECT_NE(first.out.Get(), second.out.Get());
   EXPECT_TRUE(log.WaitForText("Timed out waiting for task " + task_->ToString()));
}

TEST_F(TaskInfoChannelTest, AWaiterBehindTheCurrentVersionIsAnsweredAtOnce)
{
   OvoTest::WatchedLog log;
   // The first notification takes the channel to version 1, which puts the new waiter below behind
   // it before it even starts to wait.
   Publish(State::running, 20);
   TaskInfoWaiter waiter;
   Wait(waiter, 0);
   ASSERT_TRUE(waiter.updated.WaitFor());
   EXPECT_EQ(1, *waiter.version);
   EXPECT_EQ(20, waiter.out->GetProgress());
   EXPECT_TRUE(log.WaitForText("[TaskInfoChannel::GetTaskInfo] task: " + task_->ToString() + " has necessary info."));

   // Having seen version 1, the same holder waits for the next notification.
   TaskInfoWaiter again;
   again.version = waiter.version;
   Wait(again, 0);
   EXPECT_TRUE(log.WaitForText("[TaskInfoChannel::GetTaskInfo] task: " + task_->ToString() +
                               " setup for async notification"));
   // Only the second waiter is counted: the first was answered at once and is not kept.
   EXPECT_EQ(1u, channel_->GetWaiterCount());
   Publish(State::running, 60);
   ASSERT_TRUE(again.updated.WaitFor());
   EXPECT_EQ(2, *again.version);
   EXPECT_EQ(60, again.out->GetProgress());
}

TEST_F(TaskInfoChannelTest, ANotificationDeliversToEveryWaiterBeforeAnyCallback)
{
   TaskInfoWaiter first;
   TaskInfoWaiter second;
   bool secondDeliveredFirst = false;
   channel_->GetTaskInfo(first.version, 0, false, &first.out,
                         [&]() {
                            // When this runs, the second waiter must already have its information
                            // and version. Delivering and calling back one waiter at a time would
                            // leave them unset here. The flag is written before Raise so that the
                            // test reads it only after WaitFor has returned.
                            secondDeliveredFirst = second.out && *second.version == 1;
                            first.updated.Raise();
                         },
                         first.OnError());
   Wait(second, 0);
   Publish(State::running, 45);
   ASSERT_TRUE(first.updated.WaitFor());
   ASSERT_TRUE(second.updated.WaitFor());
   EXPECT_TRUE(secondDeliveredFirst);
   EXPECT_EQ(45, first.out->GetProgress());
   EXPECT_EQ(45, second.out->GetProgress());
   // Each waiter owns its copy, so a caller that changes its object does not alter what another
   // one sees.
   EXPECT_NE(first.out.Get(), second.out.Get());
   EXPECT_TRUE(second.RanWithoutLocks());
   EXPECT_EQ(0u, channel_->GetWaiterCount());
}

TEST_F(TaskInfoChannelTest, InPlaceDeliveryPatchesARunningTaskAndClonesAFinishedOne)
{
   struct Case {
      const char* name;
      State state;
      bool updateInPlace;
      bool callerHasObject;
      // Whether waiter.out must still be the caller's own object after delivery. That takes the
      // in-place request, an object to patch and a state other than success; error is patched just
      // like running and queued.
      bool sameObject;
   };
   const Case cases[] = {
      {"running, in place", State::running, true, true, true},
      {"queued, in place", State::queued, true, true, true},
      {"error, in place", State::error, true, true, true},
      {"success, in place", State::success, true, true, false},
      {"running, replaced", State::running, false, true, false},
      {"running, in place, nothing to patch", State::running, true, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TaskInfoWaiter waiter;
      *waiter.version = channel_->GetInfoVersion();
      Ref<Zeb::TaskInfo> mine;
      if (c.callerHasObject) {
         // Starts out queued and with a name, so a patch shows as a new state and progress next to
         // the kept name.
         mine = HostTaskInfo(task_.Get(), State::queued);
         mine->SetName("kept by the caller");
         waiter.out = mine;
      }
      Wait(waiter, 0, c.updateInPlace);
      Publish(c.state, 70);
      ASSERT_TRUE(waiter.updated.WaitFor());
      ASSERT_TRUE(waiter.out);
      // In the last row mine is null while waiter.out is set, so the comparison gives false, as
      // that row expects.
      EXPECT_EQ(c.sameObject, waiter.out.Get() == mine.Get());
      EXPECT_EQ(c.state, waiter.out->GetState());
      EXPECT_EQ(70, waiter.out->GetProgress());
      // A patch leaves the caller's other fields alone; a clone is the host's information.
      EXPECT_EQ(c.sameObject, waiter.out->IsSetName());
   }
}

TEST_F(TaskInfoChannelTest, ADisconnectFailsEveryWaiterWithItsFaultOrASystemError)
{
   struct Case {
      const char* name;
      bool withFault;
   };
   const Case cases[] = {{"no fault", false}, {"host fault", true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::WatchedLog log;
      // Looked up by the current listener's generation rather than taken from channel_, since
      // every row ends with its channel disconnected and a new listener in place.
      Ref<TaskInfoChannel> channel = publisher_->GetChannelForGeneration(task_.Get(), listener_->GetGeneration());
      ASSERT_TRUE(channel);
      // Stores progress 5 without answering anyone: waiters at their initial version still stay
      // pending afterwards, and updated must remain at 0. The 5 they receive comes along with the
      // failure.
      channel->SetTaskInfo(HostTaskInfo(task_.Get(), State::running, 5).Get());
      TaskInfoWaiter waiters[2];
      for (TaskInfoWaiter& waiter : waiters) {
         channel->GetTaskInfo(waiter.version, 0, false, &waiter.out, waiter.OnUpdate(), waiter.OnError());
      }
      Ref<Plexo::Fault::HostNotReachable> given;
      if (c.withFault) {
         given = Plexo::Fault::HostNotReachable::Create();
      }
      publisher_->Run(task_.Get(), TestTaskInfoPublisher::Disconnect(given.Get()));
      for (TaskInfoWaiter& waiter : waiters) {
         ASSERT_TRUE(waiter.failed.WaitFor());
         EXPECT_EQ(0, waiter.updated.Count());
         ASSERT_TRUE(waiter.out);
         EXPECT_EQ(5, waiter.out->GetProgress());
         Ref<Plexo::MethodFault> fault = waiter.Fault();
         if (c.withFault) {
            // The host's fault object itself is passed on to both waiters, not a copy. Without
            // one, the channel supplies a SystemError.
            EXPECT_EQ(given.Get(), fault.Get());
            continue;
         }
         auto* systemError = dynamic_cast<Plexo::Fault::SystemError*>(fault.Get());
         ASSERT_NE(nullptr, systemError);
         EXPECT_EQ("System Error", systemError->GetReason());
      }
      EXPECT_NE(waiters[0].out.Get(), waiters[1].out.Get());
      EXPECT_TRUE(log.WaitForText("Task " + task_->ToString() + " disconnect with fault "));
      EXPECT_FALSE(channel->IsConnected());

      // A wait on the disconnected channel fails at once.
      TaskInfoWaiter late;
      channel->GetTaskInfo(late.version, 0, false, &late.out, late.OnUpdate(), late.OnError());
      ASSERT_TRUE(late.failed.WaitFor());
      EXPECT_TRUE(log.WaitForText("[TaskInfoChannel::GetTaskInfo] channel disconnected task: " + task_->ToString()));

      // Gives the next row a fresh generation to look its channel up by. The new listener is
      // constructed before the assignment releases the old one.
      listener_ = std::make_shared<TaskInfoListener>(publisher_.Get());
   }
}

TEST_F(TaskInfoChannelTest, ATimeOutAfterTheDeliveryDoesNothing)
{
   OvoTest::TestClock clock;
   TaskInfoWaiter waiter;
   Wait(waiter, 500);
   Publish(State::running, 15);
   ASSERT_TRUE(waiter.updated.WaitFor());
   // Ten seconds is far beyond the 500 ms limit, so a timer still able to fail the answered waiter
   // would show up in failed.
   clock.Advance(10LL * 1000000);
   EXPECT_EQ(0, waiter.failed.Count());
   EXPECT_EQ(1, waiter.updated.Count());
   EXPECT_EQ(15, waiter.out->GetProgress());
}

TEST_F(TaskInfoChannelTest, PartialUpdatesPatchTheStoredInformation)
{
   OvoTest::TestClock clock;
   OvoTest::WatchedLog log;
   Ref<Plexo::Any> early(Plexo::Primitive<int32_t>::Create(10));
   // There is no stored information to patch yet, so the update is dropped with a log line.
   channel_->ApplyPartialUpdate("progress", early.Get());
   EXPECT_TRUE(log.WaitForText("Ignoring partial update received for " + task_->ToString()));

   channel_->SetTaskInfo(HostTaskInfo(task_.Get(), State::running, 10).Get());
   struct Case {
      const char* property;
      // Null clears the property. The rows build on each other: the second removes the progress
      // set by the first, which is why the third still expects none.
      Ref<Plexo::Any> value;
      State state;
      bool progressSet;
      int32_t progress;
      bool completionSeen;
   };
   const Case cases[] = {
      {"progress", Plexo::Primitive<int32_t>::Create(70), State::running, true, 70, false},
      {"progress", nullptr, State::running, false, 0, false},
      {"state", Plexo::Primitive<State>::Create(State::success), State::success, false, 0, true},
   };
   // Worked out before the loop. Only the success row advances the clock, by 5000 before
   // publishing, so completion must be stamped with start plus 5000, and the earlier rows must
   // read 0.
   const int64_t completedAt = clock.GetMonotonicTimeMicros() + 5000;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.property);
      if (c.completionSeen) {
         clock.Advance(5000);
      }
      TaskInfoWaiter waiter;
      *waiter.version = channel_->GetInfoVersion();
      Wait(waiter, 0);
      publisher_->Run(task_.Get(), TestTaskInfoPublisher::Partial(c.property, c.value.Get()));
      ASSERT_TRUE(waiter.updated.WaitFor());
      EXPECT_EQ(c.state, waiter.out->GetState());
      ASSERT_EQ(c.progressSet, waiter.out->IsSetProgress());
      if (c.progressSet) {
         EXPECT_EQ(c.progress, waiter.out->GetProgress());
      }
      EXPECT_EQ(c.completionSeen ? completedAt : 0, channel_->GetCompletionSeenTime());
   }
   // The first sight of completion stays.
   clock.Advance(5000);
   // Success is reported again 5000 later, and the stamp must not move.
   channel_->SetTaskInfo(HostTaskInfo(task_.Get(), State::success).Get());
   EXPECT_EQ(completedAt, channel_->GetCompletionSeenTime());
}

// A host may report a property the information type lacks: it is passed over
// with a line, and the rest of the same update is applied.
TEST_F(TaskInfoChannelTest, APartialUpdateOfAnUnknownPropertyIsIgnoredAndTheKnownOnesApplied)
{
   OvoTest::WatchedLog log;
   channel_->SetTaskInfo(HostTaskInfo(task_.Get(), State::running, 10).Get());
   TaskInfoWaiter waiter;
   *waiter.version = channel_->GetInfoVersion();
   Wait(waiter, 0);
   Ref<Plexo::Any> progress(Plexo::Primitive<int32_t>::Create(40));
   Ref<Plexo::Any> unknown(Plexo::Primitive<int32_t>::Create(55));
   Ref<Plexo::Any> cancelable(Plexo::Primitive<bool>::Create(false));
   // The unknown names stand between and after the known ones, one with a value and one with null.
   // Stopping at the first unknown would lose cancelable. The waiter is answered once, so finding
   // both 40 and false in its object shows the batch was applied before delivery.
   publisher_->PublishBatch({{task_, TestTaskInfoPublisher::Partial("progress", progress.Get())},
                             {task_, TestTaskInfoPublisher::Partial("percentDone", unknown.Get())},
                             {task_, TestTaskInfoPublisher::Partial("cancelable", cancelable.Get())},
                             {task_, TestTaskInfoPublisher::Partial("hostOnly", nullptr)}});
   ASSERT_TRUE(waiter.updated.WaitFor());
   for (const char* name : {"percentDone", "hostOnly"}) {
      const std::string line =
         std::string("Ignoring partial update of unknown property ") + name + " for " + task_->ToString();
      EXPECT_TRUE(log.WaitForText(line)) << log.Text();
      EXPECT_NE(std::string::npos, log.LineWith(line).find(" info ")) << log.LineWith(line);
   }
   EXPECT_EQ(State::running, waiter.out->GetState());
   EXPECT_EQ(40, waiter.out->GetProgress());
   EXPECT_FALSE(waiter.out->GetCancelable());
}

TEST_F(TaskInfoChannelTest, CallbacksRunUnderTheNotifierAndTheWaiterOpIds)
{
   struct Case {
      const char* notifier;
      const char* waiter;
      const char* expected;
   };
   // The notifier's id comes first, joined to the waiter's by a hyphen; when either is empty, the
   // hyphen goes too.
   const Case cases[] = {
      {"host-sync", "lro-7", "host-sync-lro-7"},
      {"", "lro-7", "lro-7"},
      {"host-sync", "", "host-sync"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.expected);
      TaskInfoWaiter waiter;
      *waiter.version = channel_->GetInfoVersion();
      {
         // This scope closes before the publish, so the waiter's id has to be remembered from the
         // time of the wait.
         ScopedLogContextEntry opId("opID", c.waiter);
         Wait(waiter, 0);
      }
      {
         ScopedLogContextEntry opId("opID", c.notifier);
         Publish(State::running);
      }
      ASSERT_TRUE(waiter.updated.WaitFor());
      EXPECT_EQ(c.expected, waiter.OpIdSeen());
   }
}

TEST_F(TaskInfoChannelTest, AnAnswerAtOnceRunsUnderTheWaiterOwnOpId)
{
   // Once the notification's own delivery is over, only the answer at once is left.
   TaskInfoWaiter earlier;
   Wait(earlier, 0);
   Publish(State::running);
   ASSERT_TRUE(earlier.updated.WaitFor());
   TaskInfoWaiter waiter;
   {
      ScopedLogContextEntry opId("opID", "lro-9");
      // The waiter is at its initial version and so behind the update just published. It is
      // answered without a new notification, which leaves no notifier id to put in front.
      Wait(waiter, 0);
   }
   ASSERT_TRUE(waiter.updated.WaitFor());
   EXPECT_EQ("lro-9", waiter.OpIdSeen());
}

} // namespace
