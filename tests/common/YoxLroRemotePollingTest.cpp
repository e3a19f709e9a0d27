#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TaskInfoListener.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/RecordingStubAdapter.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskInfoPublisher.h"

// Following a host's task when its updates stop: the polls of its "info"
// through the host's stub adapter, and the cancel of a cancelled operation
// passed on to the host's task once. The host's task manager is a stand-in
// behind a stub adapter that answers as the host agent would.

namespace {

using Lattix::Ref;
using OvoTest::RecordingStubAdapter;
using OvoTest::TestTaskInfoPublisher;
using State = Zeb::TaskInfo::State;

constexpr int64_t kMilli = 1000;
constexpr int32_t kTimeoutMillis = 1000;
constexpr int32_t kPollingMillis = 50;

std::mutex eventLock;
std::condition_variable event;

template <class Condition>
bool WaitFor(Condition condition)
{
   std::unique_lock<std::mutex> guard(eventLock);
   return event.wait_for(guard, std::chrono::seconds(60), condition);
}

// Looks each millisecond, for what no notification announces.
template <class Condition>
bool PollUntil(Condition condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

void Worker()
{
   YoxLroList::ThreadMainEntry();
   std::lock_guard<std::mutex> guard(eventLock);
   event.notify_all();
}

// The wire name of the host task's "info" read.
std::string InfoWireName()
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::Task::GetStaticType())
      ->FindProperty("info")
      ->GetAccessor()
      ->GetWsdlName();
}

// An operation whose body makes itself cancelable and follows a host task,
// polling it every 50 ms for at most a second of silence.
class PollingLro : public YoxLRO {
public:
   explicit PollingLro(const std::string& key)
      : YoxLRO("", true, "TestPollingLRO", "", ScheduleKey("poll", key), TASK_SYSTEM, false, nullptr,
               QUEUE_SHORT_RUNNING)
   {
   }

   std::shared_ptr<TaskInfoListener> listener;
   Ref<Plexo::MoRef> remote;
   int32_t fallback = FALLBACK_POLL_DELIVER;
   int32_t successes = 0;
   int32_t errors = 0;
   Ref<Plexo::MethodFault> fault;

protected:
   void Run() override
   {
      SetCancelable(true, false);
      TrackRemoteTask(
         listener, remote.Get(),
         [this](Zeb::TaskInfo*) {
            std::lock_guard<std::mutex> guard(eventLock);
            ++successes;
            event.notify_all();
            return true;
         },
         [this](Plexo::MethodFault* failed) {
            SetError(failed, nullptr);
            std::lock_guard<std::mutex> guard(eventLock);
            fault = failed;
            ++errors;
            event.notify_all();
            return true;
         },
         100, kTimeoutMillis, {}, fallback, kPollingMillis);
   }
};

size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

size_t CallsOf(RecordingStubAdapter* adapter, const std::string& wireName)
{
   size_t count = 0;
   for (const RecordingStubAdapter::Call& call : adapter->Calls()) {
      count += call.method != nullptr && call.method->GetWsdlName() == wireName ? 1 : 0;
   }
   return count;
}

class YoxLroRemotePollingTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }

   void SetUp() override
   {
      OvoTest::CommonTestApp::Get().Rewrite("");
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
      YoxLRO::ReadTaskTimeouts();
      YoxLroList::SetWorkerEntry(&Worker);
      publisher_ = new TestTaskInfoPublisher("host-9");
      host_ = new RecordingStubAdapter;
      publisher_->SetStubAdapter(host_.Get());
   }

   void TearDown() override
   {
      EXPECT_TRUE(WaitFor([] { return YoxLroList::GetTotalThreads() == 0; }));
      YoxLroList::SetWorkerEntry(nullptr);
      EXPECT_EQ(0, YoxLroList::QueuedCount());
   }

   // A started operation following the host task, which has reported running once.
   Ref<PollingLro> StartPolling(const std::string& taskId, int32_t fallback = YoxLRO::FALLBACK_POLL_DELIVER)
   {
      Ref<PollingLro> lro(new PollingLro(taskId));
      lro->fallback = fallback;
      lro->listener = std::make_shared<TaskInfoListener>(publisher_.Get());
      lro->remote = OvoTest::HostTaskRef(taskId);
      lro->Start();
      EXPECT_TRUE(WaitFor([&] {
         return lro->GetQueueState() == YoxLRO::RESCHEDULED && YoxLroList::GetTotalThreads() == 0;
      }));
      Report(lro.Get(), 5);
      return lro;
   }

   // The host reports the task running at percent; the operation has seen it
   // once its progress shows it.
   void Report(PollingLro* lro, int32_t percent)
   {
      ASSERT_TRUE(publisher_->RunWhenWaiting(
         lro->remote.Get(),
         TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(lro->remote.Get(), State::running, percent).Get())));
      ASSERT_TRUE(PollUntil([&] { return lro->GetPhasePercent() == static_cast<float>(percent); }));
   }

   // One polling interval passes once the operation waits again (its wait's
   // timer due one interval from now).
   void NextInterval(Plexo::MoRef* remote)
   {
      ASSERT_TRUE(publisher_->WaitForWaiters(remote, 1));
      const int64_t due = clock_.GetMonotonicTimeMicros() + kPollingMillis * kMilli;
      ASSERT_TRUE(clock_.WaitForPending(
         [due](const std::vector<int64_t>& times) { return std::find(times.begin(), times.end(), due) != times.end(); }));
      clock_.Advance(kPollingMillis * kMilli);
   }

   // Lets that many polling intervals pass, each with its poll of the host;
   // the operation fails at none before the last.
   void PollIntervals(PollingLro* lro, int32_t polls)
   {
      for (int32_t poll = 1; poll <= polls; ++poll) {
         NextInterval(lro->remote.Get());
         if (poll < polls) {
            ASSERT_TRUE(PollUntil([&] { return CallsOf(host_.Get(), InfoWireName()) == static_cast<size_t>(poll); }));
            std::lock_guard<std::mutex> guard(eventLock);
            ASSERT_EQ(0, lro->errors) << poll;
         }
      }
   }

   static bool WaitFinished(YoxLRO* lro)
   {
      return PollUntil([lro] { return lro->GetQueueState() == YoxLRO::FINISHED; });
   }

   OvoTest::TestClock clock_;
   Ref<TestTaskInfoPublisher> publisher_;
   Ref<RecordingStubAdapter> host_;
};

// The host keeps answering the same information, or cannot be asked at all:
// every poll counts against the timeout, and once it is used up the error
// functor gets the time-out.
TEST_F(YoxLroRemotePollingTest, ASilentHostTaskIsPolledUntilTheTimeoutIsUsedUp)
{
   struct Case {
      const char* name;
      bool failing;
      const char* perPoll;
   };
   const Case cases[] = {
      {"unchanged", false, "[YoxLRO] Taskinfo polling sees no change"},
      {"unreachable", true, "[YoxLRO::HandleTrackingTimeout] Error in taskinfo polling: "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host_ = new RecordingStubAdapter;
      publisher_->SetStubAdapter(host_.Get());
      OvoTest::CapturedLog log;
      Ref<PollingLro> lro = StartPolling(std::string("task-silent-") + c.name);
      if (c.failing) {
         host_->Fail(InfoWireName(), Lattix::IOException("host unreachable"));
      } else {
         host_->Answer(InfoWireName(), OvoTest::HostTaskInfo(lro->remote.Get(), State::running, 5).Get());
      }
      constexpr int32_t kPolls = kTimeoutMillis / kPollingMillis;
      ASSERT_NO_FATAL_FAILURE(PollIntervals(lro.Get(), kPolls));
      ASSERT_TRUE(WaitFinished(lro.Get())) << log.Text();
      EXPECT_EQ(static_cast<size_t>(kPolls), CallsOf(host_.Get(), InfoWireName()));
      std::lock_guard<std::mutex> guard(eventLock);
      EXPECT_EQ(1, lro->errors);
      EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::Timedout*>(lro->fault.Get()));
      const std::string text = log.Text();
      EXPECT_EQ(static_cast<size_t>(kPolls), Occurrences(text, c.perPoll)) << text;
      EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] Timeout in taskinfo polling"));
      EXPECT_EQ(0u, Occurrences(text, "(no adapter)"));
   }
}

// A poll that sees new information delivers it at once; a host that no longer
// knows its task ends the tracking with ManagedObjectNotFound.
TEST_F(YoxLroRemotePollingTest, APollsAnswerDecidesTheTracking)
{
   struct Case {
      const char* name;
      bool succeeds;
      const char* logged;
      const char* fault;
   };
   const Case cases[] = {
      {"changed", true, "[YoxLRO] Taskinfo polling sees change", nullptr},
      {"gone", false, "Perhaps we have been waiting too long?", "pandl.fault.ManagedObjectNotFound"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host_ = new RecordingStubAdapter;
      publisher_->SetStubAdapter(host_.Get());
      OvoTest::CapturedLog log;
      Ref<PollingLro> lro = StartPolling(std::string("task-") + c.name);
      if (c.succeeds) {
         host_->Answer(InfoWireName(), OvoTest::HostTaskInfo(lro->remote.Get(), State::success).Get());
      } else {
         // The host names the object it lacks, not necessarily the task.
         Ref<Plexo::Fault::ManagedObjectNotFound> gone(Plexo::Fault::ManagedObjectNotFound::Create());
         gone->SetObj(OvoTest::HostTaskRef("session-object-3").Get());
         host_->Fault(InfoWireName(), gone.Get());
      }
      NextInterval(lro->remote.Get());
      ASSERT_TRUE(WaitFinished(lro.Get()));
      EXPECT_EQ(1u, CallsOf(host_.Get(), InfoWireName()));
      const std::string text = log.Text();
      EXPECT_EQ(1u, Occurrences(text, c.logged)) << text;
      std::lock_guard<std::mutex> guard(eventLock);
      EXPECT_EQ(c.succeeds ? 1 : 0, lro->successes);
      EXPECT_EQ(c.succeeds ? 0 : 1, lro->errors);
      if (c.fault != nullptr) {
         ASSERT_TRUE(lro->fault);
         EXPECT_EQ(c.fault, lro->fault->GetType()->GetName());
         EXPECT_NE(std::string::npos,
                   text.find("[YoxLRO] While tracking task (task-gone), on remote host got ManagedObjectNotFound for "
                             "object session-object-3."))
            << text;
      }
   }
}

// A cancelled operation asks the host to cancel its task once, however many
// updates follow and whatever the host answers; the tracking goes on.
TEST_F(YoxLroRemotePollingTest, ACancelledOperationCancelsTheHostTaskOnce)
{
   Ref<Plexo::MethodFault> notSupported(Plexo::Fault::NotSupported::Create());
   Ref<Plexo::MethodFault> invalidState(Zeb::Fault::InvalidState::Create());
   struct Case {
      const char* name;
      Plexo::MethodFault* answer;
      const char* logged;
   };
   const Case cases[] = {
      {"accepted", nullptr, nullptr},
      {"not cancelable", notSupported.Get(), "Could not cancel non-cancelable task. Exception: "},
      {"finished", invalidState.Get(), "Could not cancel task (Already completed?). Exception: "},
   };
   OvoTest::RaisedLogLevel verbose(YoxLog::GetLroLogger(), Lattix::Service::LOG_VERBOSE);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host_ = new RecordingStubAdapter;
      publisher_->SetStubAdapter(host_.Get());
      if (c.answer != nullptr) {
         host_->Fault("CancelTask", c.answer);
      }
      OvoTest::CapturedLog log;
      Ref<PollingLro> lro = StartPolling(std::string("task-cancel-") + c.name);
      Plexo::MoRef* remote = lro->remote.Get();
      EXPECT_TRUE(lro->IsCancelable());
      lro->Cancel();
      EXPECT_TRUE(lro->IsCancelRequested());
      for (int32_t progress = 10; progress <= 40; progress += 10) {
         Report(lro.Get(), progress);
      }
      ASSERT_TRUE(publisher_->WaitForWaiters(remote, 1));
      EXPECT_EQ(1u, CallsOf(host_.Get(), "CancelTask"));
      EXPECT_EQ(YoxLRO::RESCHEDULED, lro->GetQueueState());
      ASSERT_TRUE(publisher_->RunWhenWaiting(
         remote, TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(remote, State::success).Get())));
      ASSERT_TRUE(WaitFinished(lro.Get()));
      EXPECT_EQ(1u, CallsOf(host_.Get(), "CancelTask"));
      const std::string text = log.Text();
      EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] Aborting TrackAndWait by ")) << text;
      if (c.logged != nullptr) {
         EXPECT_EQ(1u, Occurrences(text, c.logged)) << text;
      }
      std::lock_guard<std::mutex> guard(eventLock);
      EXPECT_EQ(1, lro->successes);
   }
}

// The host's task went on to 50 percent after its updates stopped reaching
// the channel, which still holds 5: the first poll sees the change, each
// later one compares with what that poll read and sees none, and the timeout
// runs out counted from the change. Polling and waiting keeps the operation's
// progress; polling and delivering hands it the polled 50.
TEST_F(YoxLroRemotePollingTest, AHostTaskThatHangsAfterAPolledChangeStillTimesOut)
{
   struct Case {
      const char* name;
      int32_t fallback;
      float percent;
   };
   const Case cases[] = {
      {"poll", YoxLRO::FALLBACK_POLL, 5},
      {"poll and deliver", YoxLRO::FALLBACK_POLL_DELIVER, 50},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      host_ = new RecordingStubAdapter;
      publisher_->SetStubAdapter(host_.Get());
      OvoTest::CapturedLog log;
      Ref<PollingLro> lro = StartPolling(std::string("task-hung-") + c.name, c.fallback);
      host_->Answer(InfoWireName(), OvoTest::HostTaskInfo(lro->remote.Get(), State::running, 50).Get());
      constexpr int32_t kPolls = 1 + kTimeoutMillis / kPollingMillis;
      ASSERT_NO_FATAL_FAILURE(PollIntervals(lro.Get(), kPolls));
      ASSERT_TRUE(WaitFinished(lro.Get())) << log.Text();
      EXPECT_EQ(static_cast<size_t>(kPolls), CallsOf(host_.Get(), InfoWireName()));
      const std::string text = log.Text();
      EXPECT_EQ(1u, Occurrences(text, "[YoxLRO] Taskinfo polling sees change")) << text;
      EXPECT_EQ(static_cast<size_t>(kPolls - 1), Occurrences(text, "[YoxLRO] Taskinfo polling sees no change"));
      EXPECT_FLOAT_EQ(c.percent, lro->GetPhasePercent());
      std::lock_guard<std::mutex> guard(eventLock);
      EXPECT_EQ(1, lro->errors);
      EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::Timedout*>(lro->fault.Get()));
   }
}

// While the host has no stub adapter the cancel cannot be sent: the abort is
// logged once, and the cancel goes out, once, with the first update after an
// adapter is back.
TEST_F(YoxLroRemotePollingTest, ACancelWaitsForTheHostsAdapterAndIsLoggedOnce)
{
   OvoTest::RaisedLogLevel verbose(YoxLog::GetLroLogger(), Lattix::Service::LOG_VERBOSE);
   publisher_->SetStubAdapter(nullptr);
   OvoTest::CapturedLog log;
   Ref<PollingLro> lro = StartPolling("task-cancel-later");
   lro->Cancel();
   for (int32_t progress = 10; progress <= 30; progress += 10) {
      Report(lro.Get(), progress);
   }
   EXPECT_EQ(0u, CallsOf(host_.Get(), "CancelTask"));
   publisher_->SetStubAdapter(host_.Get());
   for (int32_t progress = 40; progress <= 60; progress += 10) {
      Report(lro.Get(), progress);
   }
   ASSERT_TRUE(publisher_->WaitForWaiters(lro->remote.Get(), 1));
   EXPECT_EQ(1u, CallsOf(host_.Get(), "CancelTask"));
   EXPECT_EQ(1u, Occurrences(log.Text(), "[YoxLRO] Aborting TrackAndWait by ")) << log.Text();
   ASSERT_TRUE(publisher_->RunWhenWaiting(
      lro->remote.Get(), TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(lro->remote.Get(), State::success).Get())));
   ASSERT_TRUE(WaitFinished(lro.Get()));
}

} // namespace
