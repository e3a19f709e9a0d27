/*
 * Checks how a YoxLRO operation follows a task on a remote host: progress, success, failure,
 * timeouts, the synchronous form and the preconditions that end the process. A test publishes task
 * information through TestTaskInfoPublisher, a TaskInfoListener waits for it, and the operation's
 * functors note what arrived in a Seen record under the workers' lock. StartTracking returns once
 * the operation has left its thread and a waiter is registered, so that a test can publish news or
 * advance the clock from a known point. Timeouts are driven by advancing TestClock, and the tests
 * wait for notified events before they check results.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/TaskInfoListener.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxLroTracking.h"
#include "common/YoxMutex.h"
#include "common/YoxTask.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskInfoPublisher.h"

namespace {

using Lattix::Ref;
using OvoTest::TestTaskInfoPublisher;
using State = Zeb::TaskInfo::State;

// Microseconds in a millisecond: the cases give their times in milliseconds while the clock counts
// microseconds, so a 300 ms interval advances it by 300000.
constexpr int64_t kMilli = 1000;

// What the tracking functors saw; guarded by the workers' lock.
struct Seen {
   // One entry per call of the progress functor, so the size tells how many deliveries were made,
   // even when the same percent comes twice.
   std::vector<int32_t> progress;
   // Held by reference so that the tests can still examine the object after the functor has
   // returned.
   Ref<Zeb::TaskInfo> info;
   Ref<Plexo::MethodFault> fault;
   int32_t successes = 0;
   int32_t errors = 0;
   // Set by the success functor of the synchronous test alone; elsewhere it keeps the default id,
   // which belongs to no thread.
   std::thread::id thread;
};

// An operation whose body follows a host task, as the agent's do.
class TrackingLro : public YoxLRO {
public:
   // StartTracking passes a newly numbered key each time, so the operations it makes don't share a
   // schedule key.
   explicit TrackingLro(const std::string& key)
      : YoxLRO("", true, "TestTrackingLRO", "", ScheduleKey("track", key), TASK_SYSTEM, false, nullptr,
               QUEUE_SHORT_RUNNING)
   {
   }

   // The fields from here to fallback are the input of Run and have to be set before Start, since
   // Run passes them on as it finds them.
   std::shared_ptr<TaskInfoListener> listener;
   Ref<Plexo::MoRef> remote;
   int32_t share = 100;
   // Here and for the polling interval -2 means the configured value; a case that gives 1000 and
   // 300 replaces both.
   int32_t timeoutMillis = -2;
   int32_t pollingMillis = -2;
   int32_t fallback = FALLBACK_POLL_DELIVER;
   Seen seen;

protected:
   // Hands the functors to the tracking code and returns while the remote task is still going on.
   // The operation is then RESCHEDULED and holds no thread until news or a timeout resumes it,
   // which StartTracking relies on.
   void Run() override
   {
      // Holds a reference for the length of this call. The functors capture a bare this and don't
      // prolong the operation's life, so the tests keep their own Ref until the operation has
      // finished.
      Ref<YoxLRO> self(this);
      TrackRemoteTask(
         listener, remote.Get(),
         [this](Zeb::TaskInfo* info) {
            // The information and the count change under one hold of the lock, so a reader that
            // takes the lock sees both or neither.
            std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
            seen.info = info;
            ++seen.successes;
            OvoTest::LroWorkerChanged().notify_all();
            return true;
         },
         [this](Plexo::MethodFault* fault) {
            // This makes the operation end as FAILED rather than SUCCEEDED. It comes before the
            // guard, so the workers' lock is not held while the operation handles its own error.
            SetError(fault, nullptr);
            std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
            seen.fault = fault;
            ++seen.errors;
            OvoTest::LroWorkerChanged().notify_all();
            return true;
         },
         share, timeoutMillis,
         [this](int32_t percent) {
            // The percent arrives already scaled to the share: a remote task at 50 with a share of
            // 40 is noted as 20.
            std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
            seen.progress.push_back(percent);
            OvoTest::LroWorkerChanged().notify_all();
         },
         fallback, pollingMillis);
   }
};

// An operation without a task, for the synchronous form.
class PlainLro : public YoxLRO {
public:
   // Has no Run of its own because the tests never start it; they call RequestTrackingInt on it
   // directly.
   explicit PlainLro(const std::string& opId) : YoxLRO(opId) {}
};

// Counts matches that don't overlap, as the search goes on behind the previous match: "aa" is
// found twice in "aaaa", not three times. The part must not be empty, or the search would never
// move forward.
size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
   }
   return count;
}

std::string SystemErrorReason(Plexo::MethodFault* fault)
{
   // The cast gives null for a null fault as well as for a fault of another type. Both yield the
   // marker text, so a failed comparison shows what went wrong instead of crashing.
   auto* error = dynamic_cast<Plexo::Fault::SystemError*>(fault);
   return error != nullptr ? error->GetReason() : std::string("<no SystemError>");
}

class YoxLroTrackingTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::StartTaskModule();
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   }

   void SetUp() override
   {
      OvoTest::CommonTestApp::Get().Rewrite("");
      YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
      YoxLRO::ReadTaskTimeouts();
      // Queue states change inside the list and not in a functor, so this hook is what notifies a
      // test waiting for RESCHEDULED or FINISHED.
      YoxLroList::SetTaskChangeHook([](YoxTask*, bool) { OvoTest::NotifyLroWaiters(); });
      YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
      publisher_ = new TestTaskInfoPublisher("host-7");
      // Used by the tests that call RequestTrackingInt themselves; StartTracking gives its
      // operations listeners of their own.
      listener_ = std::make_shared<TaskInfoListener>(publisher_.Get());
   }

   void TearDown() override
   {
      // Worker threads must be gone before the entry and the hook are taken away below, or one of
      // them could run on into the next test's setup.
      EXPECT_TRUE(OvoTest::WaitForLroEvent([] { return YoxLroList::GetTotalThreads() == 0; }));
      YoxLroList::SetWorkerEntry(nullptr);
      YoxLroList::SetTaskChangeHook(YoxLroList::TaskChangeHook());
      // An operation left in the queue would be picked up during a later test.
      EXPECT_EQ(0, YoxLroList::QueuedCount());
      listener_.reset();
   }

   // A started operation following the remote task, waiting for its news.
   Ref<TrackingLro> StartTracking(const std::string& taskId, int32_t share, int32_t timeoutMillis,
                                  int32_t pollingMillis, int32_t fallback)
   {
      // Static, so the numbering goes on through all tests of the process and does not begin again
      // with a new fixture.
      static int run = 0;
      Ref<TrackingLro> lro(new TrackingLro("key-" + std::to_string(++run)));
      // A listener follows one task at a time.
      lro->listener = std::make_shared<TaskInfoListener>(publisher_.Get());
      lro->remote = OvoTest::HostTaskRef(taskId);
      lro->share = share;
      lro->timeoutMillis = timeoutMillis;
      lro->pollingMillis = pollingMillis;
      lro->fallback = fallback;
      lro->Start();
      // Both conditions together show that Run has returned and that the operation waits without
      // occupying a thread. EXPECT is used because ASSERT can't stand in a function that returns a
      // value, so a failed wait is reported and the operation is still returned.
      EXPECT_TRUE(OvoTest::WaitForLroEvent([&] {
         return lro->GetQueueState() == YoxLRO::RESCHEDULED && YoxLroList::GetTotalThreads() == 0;
      }));
      // From here on the listener is known to be waiting, so a test may publish at once.
      EXPECT_TRUE(publisher_->WaitForWaiters(lro->remote.Get(), 1));
      return lro;
   }

   static bool WaitFinished(YoxLRO* lro)
   {
      return OvoTest::WaitForLroEvent([lro] { return lro->GetQueueState() == YoxLRO::FINISHED; });
   }

   // Declared first, so the clock is built before the publisher and the listener and destroyed
   // after them.
   OvoTest::TestClock clock_;
   Ref<TestTaskInfoPublisher> publisher_;
   std::shared_ptr<TaskInfoListener> listener_;
};

// The remote task's progress is the operation's, scaled to its share; its
// success resumes the operation with the information.
TEST_F(YoxLroTrackingTest, RemoteProgressAndSuccessReachTheOperation)
{
   struct Case {
      int32_t share;
      int32_t remoteProgress;
      int32_t percent;
   };
   // The percent is share times remote progress divided by 100: 40 * 50 / 100 gives 20. With a
   // share of 0 the result stays 0 although the remote task is at 80.
   const Case cases[] = {{100, 50, 50}, {40, 50, 20}, {100, 0, 0}, {0, 80, 0}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.share);
      Ref<TrackingLro> lro = StartTracking("task-" + std::to_string(c.share) + "-" + std::to_string(c.remoteProgress),
                                           c.share, -2, -2, YoxLRO::FALLBACK_POLL_DELIVER);
      Plexo::MoRef* remote = lro->remote.Get();
      ASSERT_TRUE(publisher_->RunWhenWaiting(
         remote, TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(remote, State::running, c.remoteProgress).Get())));
      // The update is handled on another thread, so the check has to wait until the functor has
      // noted it.
      ASSERT_TRUE(OvoTest::WaitForLroEvent([&] { return lro->seen.progress.size() == 1; }));
      EXPECT_EQ(c.percent, lro->seen.progress[0]);
      EXPECT_FLOAT_EQ(static_cast<float>(c.percent), lro->GetPhasePercent());
      EXPECT_EQ(YoxLRO::STARTED, lro->GetCompletionState());

      // The success information carries no progress value here, so the final percent checked below
      // has to come from the success itself.
      ASSERT_TRUE(publisher_->RunWhenWaiting(
         remote, TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(remote, State::success).Get())));
      ASSERT_TRUE(WaitFinished(lro.Get()));
      std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
      EXPECT_EQ(1, lro->seen.successes);
      EXPECT_EQ(0, lro->seen.errors);
      ASSERT_TRUE(lro->seen.info);
      EXPECT_EQ(State::success, lro->seen.info->GetState());
      // Success fills the share and not the whole operation: with a share of 40 the phase ends at
      // 40, even though the last reported progress was 20.
      EXPECT_FLOAT_EQ(static_cast<float>(c.share), lro->GetPhasePercent());
      EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
      // Still the single entry from the running update, so success does not go through the
      // progress functor.
      EXPECT_EQ(1u, lro->seen.progress.size());
   }
}

// A remote error, a lost host connection: the error functor gets the fault.
TEST_F(YoxLroTrackingTest, RemoteFailuresReachTheErrorFunctor)
{
   // The cases below keep bare pointers, so these references have to live as long as the loop.
   Ref<Plexo::MethodFault> remoteFault(Zeb::Fault::InvalidState::Create());
   Ref<Plexo::MethodFault> lostFault(Plexo::Fault::NotSupported::Create());
   struct Case {
      const char* name;
      bool disconnect;
      Plexo::MethodFault* fault;
      const char* reason;
   };
   // With a reason the fault must be a SystemError carrying that text, which the tracking code
   // supplies when the remote side gave no fault. Without one, the type of the given fault is
   // expected.
   const Case cases[] = {
      {"error without fault", false, nullptr, "TaskInfo indicates error but no exception is specified"},
      {"error with fault", false, remoteFault.Get(), nullptr},
      {"disconnect with fault", true, lostFault.Get(), nullptr},
      {"disconnect without fault", true, nullptr, "System Error"},
   };
   int32_t run = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<TrackingLro> lro =
         StartTracking("task-fail-" + std::to_string(++run), 100, -2, -2, YoxLRO::FALLBACK_POLL_DELIVER);
      Plexo::MoRef* remote = lro->remote.Get();
      if (c.disconnect) {
         // Run suffices in place of RunWhenWaiting, because StartTracking has already seen the
         // waiter.
         publisher_->Run(remote, TestTaskInfoPublisher::Disconnect(c.fault));
      } else {
         Ref<Zeb::TaskInfo> info = OvoTest::HostTaskInfo(remote, State::error);
         if (c.fault != nullptr) {
            info->SetError(c.fault);
         }
         publisher_->Run(remote, TestTaskInfoPublisher::Update(info.Get()));
      }
      ASSERT_TRUE(WaitFinished(lro.Get()));
      std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
      EXPECT_EQ(1, lro->seen.errors);
      EXPECT_EQ(0, lro->seen.successes);
      ASSERT_TRUE(lro->seen.fault);
      if (c.reason != nullptr) {
         EXPECT_EQ(c.reason, SystemErrorReason(lro->seen.fault.Get()));
      } else {
         // Compares the types and not the pointers, so the test doesn't demand that the very same
         // object comes through.
         EXPECT_EQ(c.fault->GetType(), lro->seen.fault->GetType());
      }
      EXPECT_EQ(YoxLRO::FAILED, lro->GetCompletionState());
   }
}

// A host task that never reports: with fallback 0 one wait lasts the whole
// timeout; otherwise waits of one polling interval are counted against it.
// -2 takes the configured 2400 s and 300 s.
TEST_F(YoxLroTrackingTest, ASilentRemoteTaskTimesOutAfterItsTimeout)
{
   struct Case {
      int32_t fallback;
      int32_t timeoutMillis;
      int32_t pollingMillis;
      int64_t intervalMillis;
      int32_t intervals;
      const char* line;
   };
   // The number of intervals is the timeout divided by the polling interval, rounded up: 2400000 /
   // 300000 gives 8, and 1000 / 300 gives 4 because three waits cover just 900 ms. Without a
   // fallback the polling interval of 10 plays no part and one wait lasts the full 5000 ms.
   const Case cases[] = {
      {YoxLRO::FALLBACK_NONE, -2, -2, 2400000, 1, "[YoxLRO] Timeout waiting on updates for "},
      {YoxLRO::FALLBACK_NONE, 5000, 10, 5000, 1, "[YoxLRO] Timeout waiting on updates for "},
      {YoxLRO::FALLBACK_POLL_DELIVER, -2, -2, 300000, 8, "[YoxLRO] Timeout in taskinfo polling"},
      {YoxLRO::FALLBACK_POLL_DELIVER, 1000, 300, 300, 4, "[YoxLRO] Timeout in taskinfo polling"},
      {YoxLRO::FALLBACK_POLL, 600, 300, 300, 2, "[YoxLRO] Timeout in taskinfo polling"},
   };
   int32_t run = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(run);
      // A new capture for each case, so the counts below belong to that case's operation.
      OvoTest::CapturedLog log;
      Ref<TrackingLro> lro =
         StartTracking("task-silent-" + std::to_string(++run), 100, c.timeoutMillis, c.pollingMillis, c.fallback);
      Plexo::MoRef* remote = lro->remote.Get();
      const std::string taskId = remote->GetId();
      for (int32_t interval = 1; interval <= c.intervals; ++interval) {
         // The operation has to be waiting again before the clock moves, otherwise the advance
         // would come before the next timer is set and the due time checked below would not fit.
         ASSERT_TRUE(publisher_->WaitForWaiters(remote, 1));
         const int64_t now = clock_.GetMonotonicTimeMicros();
         // The wait's timer, among the LRO layer's own (unregistration, reaping).
         const std::vector<int64_t> due = clock_.PendingDueTimes();
         // The timer must be due exactly one interval from now; for 300 ms that is now plus 300000
         // microseconds.
         EXPECT_NE(due.end(), std::find(due.begin(), due.end(), now + c.intervalMillis * kMilli)) << interval;
         clock_.Advance(c.intervalMillis * kMilli);
         // No error may show before the last interval. With 1000 and 300 the waits end at 300,
         // 600, 900 and 1200 ms, so the error belongs to the fourth and not to the moment 1000 ms
         // have passed.
         if (interval < c.intervals) {
            std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
            EXPECT_EQ(0, lro->seen.errors) << interval;
         }
      }
      ASSERT_TRUE(WaitFinished(lro.Get()));
      std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
      EXPECT_EQ(1, lro->seen.errors);
      EXPECT_NE(nullptr, dynamic_cast<Zeb::Fault::Timedout*>(lro->seen.fault.Get()));
      const std::string text = log.Text();
      // The timeout is logged once however many intervals led up to it.
      EXPECT_EQ(1u, Occurrences(text, c.line));
      // Without a fallback the line ends in the task id and the host is not queried. With one,
      // each interval logs both the failed query and the missing update, eight times each for the
      // configured values.
      if (c.fallback == YoxLRO::FALLBACK_NONE) {
         EXPECT_EQ(1u, Occurrences(text, std::string(c.line) + taskId));
         EXPECT_EQ(0u, Occurrences(text, "(no adapter)"));
      } else {
         EXPECT_EQ(static_cast<size_t>(c.intervals),
                   Occurrences(text, "[YoxLRO] Can't query host for taskinfo polling (no adapter)"));
         EXPECT_EQ(static_cast<size_t>(c.intervals),
                   Occurrences(text, "[YoxLRO] No taskinfo property updates for " + taskId + " in " +
                                        std::to_string(c.intervalMillis) + " ms"));
      }
   }
}

// Without an adapter, a remote task that reported is handed its latest
// information again each interval; that counts as an update, so it never times out.
TEST_F(YoxLroTrackingTest, WithoutAnAdapterTheLatestInformationIsHandledAgainEachInterval)
{
   OvoTest::CapturedLog log;
   // Ten intervals of 300 ms add up to 3000 ms, three times this timeout. A silent task with the
   // same values would have failed after the fourth.
   Ref<TrackingLro> lro = StartTracking("task-quiet", 100, 1000, 300, YoxLRO::FALLBACK_POLL_DELIVER);
   Plexo::MoRef* remote = lro->remote.Get();
   ASSERT_TRUE(publisher_->RunWhenWaiting(
      remote, TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(remote, State::running, 30).Get())));
   ASSERT_TRUE(OvoTest::WaitForLroEvent([&] { return lro->seen.progress.size() == 1; }));
   constexpr int32_t kIntervals = 10;
   for (int32_t interval = 1; interval <= kIntervals; ++interval) {
      ASSERT_TRUE(publisher_->WaitForWaiters(remote, 1));
      clock_.Advance(300 * kMilli);
      // The expected size is the one real update plus one repeat per interval. Waiting for it
      // makes sure the repeat was handled before the clock moves again.
      ASSERT_TRUE(OvoTest::WaitForLroEvent([&] { return lro->seen.progress.size() == static_cast<size_t>(1 + interval); }));
   }
   {
      std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
      EXPECT_EQ(0, lro->seen.errors);
      // The repeats carry the last reported value, so the progress neither falls back nor grows.
      for (int32_t percent : lro->seen.progress) {
         EXPECT_EQ(30, percent);
      }
   }
   const std::string text = log.Text();
   EXPECT_EQ(static_cast<size_t>(kIntervals),
             Occurrences(text, "[YoxLRO] Can't query host for taskinfo polling (no adapter)"));
   EXPECT_EQ(0u, Occurrences(text, "[YoxLRO] Timeout in taskinfo polling"));

   // Repeated handling must not wear out the tracking: a real success still ends the operation.
   ASSERT_TRUE(publisher_->RunWhenWaiting(
      remote, TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(remote, State::success).Get())));
   ASSERT_TRUE(WaitFinished(lro.Get()));
   EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
}

// The synchronous form: the functors run on the listener's thread, the
// operation is not resumed, and one operation may follow several tasks.
TEST_F(YoxLroTrackingTest, TheSynchronousFormCallsTheFunctorsDirectly)
{
   Ref<PlainLro> lro(new PlainLro("sync-op"));
   Ref<Plexo::MoRef> first = OvoTest::HostTaskRef("task-sync-1");
   Ref<Plexo::MoRef> second = OvoTest::HostTaskRef("task-sync-2");
   auto secondListener = std::make_shared<TaskInfoListener>(publisher_.Get());
   // The functors capture this record by reference, so it has to outlive both requests; the waits
   // below see each of them answered before the test returns.
   Seen seen;
   auto onSuccess = [&seen](Zeb::TaskInfo* info) {
      std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
      seen.info = info;
      ++seen.successes;
      seen.thread = std::this_thread::get_id();
      OvoTest::LroWorkerChanged().notify_all();
      return true;
   };
   auto onError = [&seen](Plexo::MethodFault* fault) {
      std::lock_guard<std::mutex> guard(OvoTest::LroWorkerLock());
      seen.fault = fault;
      ++seen.errors;
      OvoTest::LroWorkerChanged().notify_all();
      return true;
   };
   // The third argument, true, asks for the synchronous form. The empty braces leave out the
   // progress functor, as this test sends final states alone.
   lro->RequestTrackingInt(listener_, first.Get(), true, onSuccess, onError, 100, 1000, 300, {},
                           YoxLRO::FALLBACK_POLL_DELIVER);
   lro->RequestTrackingInt(secondListener, second.Get(), true, onSuccess, onError, 100, 1000, 300, {},
                           YoxLRO::FALLBACK_POLL_DELIVER);
   EXPECT_TRUE(lro->HasTrackingRequests());

   ASSERT_TRUE(publisher_->RunWhenWaiting(
      first.Get(), TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(first.Get(), State::success).Get())));
   ASSERT_TRUE(OvoTest::WaitForLroEvent([&] { return seen.successes == 1; }));
   // The functor ran on a thread other than the one that made the request.
   EXPECT_NE(std::this_thread::get_id(), seen.thread);
   EXPECT_EQ(first->GetId(), seen.info->GetKey());
   // One request has been answered and the other is still open, so the operation goes on reporting
   // tracking; after the second answer it no longer does.
   EXPECT_TRUE(lro->HasTrackingRequests());

   ASSERT_TRUE(publisher_->RunWhenWaiting(
      second.Get(), TestTaskInfoPublisher::Update(OvoTest::HostTaskInfo(second.Get(), State::error).Get())));
   ASSERT_TRUE(OvoTest::WaitForLroEvent([&] { return seen.errors == 1; }));
   EXPECT_EQ("TaskInfo indicates error but no exception is specified", SystemErrorReason(seen.fault.Get()));
   EXPECT_FALSE(lro->HasTrackingRequests());
   // The operation was never started, and neither answer has put it in the queue.
   EXPECT_EQ(YoxLRO::NOT_QUEUED, lro->GetQueueState());
}

// Broken preconditions end the process.
TEST_F(YoxLroTrackingTest, BrokenPreconditionsAreFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   struct Case {
      const char* name;
      int32_t share;
      int32_t fallback;
      bool twice;
   };
   // Elsewhere 100 is accepted, so 101 is the first share beyond the limit. The other cases keep a
   // valid share, so that it can't be what ends the process.
   const Case cases[] = {
      {"share above 100", 101, YoxLRO::FALLBACK_POLL_DELIVER, false},
      {"unknown fallback", 100, 3, false},
      {"second request", 100, YoxLRO::FALLBACK_POLL_DELIVER, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The threadsafe style runs the test binary again for the statement, so the fixture's SetUp
      // has also run in the process that dies. The pattern names the source file without a line
      // and accepts whichever assertion there fails.
      EXPECT_DEATH(
         {
            OvoTest::LogPanicsToStandardError();
            Ref<PlainLro> lro(new PlainLro("fatal-op"));
            Ref<Plexo::MoRef> task = OvoTest::HostTaskRef("task-fatal");
            Ref<Plexo::MoRef> other = OvoTest::HostTaskRef("task-fatal-2");
            auto onSuccess = [](Zeb::TaskInfo*) { return true; };
            auto onError = [](Plexo::MethodFault*) { return true; };
            lro->RequestTrackingInt(listener_, task.Get(), false, onSuccess, onError, c.share, 1000, 300, {},
                                    c.fallback);
            if (c.twice) {
               // The synchronous test makes two requests on one operation with a listener for each
               // and is accepted; here both requests are not synchronous and share a listener.
               lro->RequestTrackingInt(listener_, other.Get(), false, onSuccess, onError, c.share, 1000, 300, {},
                                       c.fallback);
            }
         },
         "ASSERT common/YoxLroTracking.cpp");
   }
}

} // namespace
