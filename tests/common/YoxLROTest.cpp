/*
 * Drives long-running operations by hand through their states, with no queue or worker thread, and
 * checks their ids, progress, cancelling, event trace and tasks. Small helpers make the Mark and
 * SetResult calls under the operation's lock, in the order queued, running, started, completed,
 * and the tests then read the outcome from the operation and from its task. The fixture installs a
 * task manager, a hand-moved clock and a handler that finishes operations cancelled while queued.
 * Thread-local and process-wide settings are shared between tests, so most tests undo what they
 * change.
 */
#include "common/YoxLRO.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/YoxLog.h"
#include "common/YoxLroList.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "common/YoxTask.h"
#include "common/YoxTls.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/TestTaskManager.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using State = Zeb::TaskInfo::State;

// The smallest concrete operation. By default it has a system task and is a root; with TASK_NONE
// its GetTask is null, which the child operations here use because their progress shows on the
// parent's task. An empty opId leaves the base class to make one.
class TestLro : public YoxLRO {
public:
   explicit TestLro(int32_t taskKind = TASK_SYSTEM, bool child = false, const std::string& opId = "")
      : YoxLRO("", true, "TestLRO", opId, ScheduleKey("internal", "yox"), taskKind, child, nullptr,
               QUEUE_LONG_RUNNING)
   {
   }
   // A plain int suffices: the tests that read it cancel on their own thread, and the one with a
   // cancelling thread does not read it.
   int cancels = 0;

protected:
   void OnCancel() override { ++cancels; }
};

// What the queues do for a queued operation that is cancelled: it leaves its
// queue finished, never run.
std::vector<YoxLRO*>& DequeuedForCancel()
{
   // Holds bare pointers that keep nothing alive, and entries stay from one test to the next. A
   // test that compares the list must clear it first.
   static std::vector<YoxLRO*> dequeued;
   return dequeued;
}

// Installed as the queued-cancel handler, so it runs from inside Cancel of a queued operation. It
// takes no lock itself, and without its MarkFinished the operation would not reach FINISHED, since
// no real queue is there to do it.
void FinishQueued(YoxLRO* lro)
{
   DequeuedForCancel().push_back(lro);
   lro->MarkFinished();
}

void Queue(YoxLRO* lro)
{
   YoxMutex::ScopedLock hold(lro->GetLock());
   lro->MarkQueued();
}

// Queued, taken by a worker and begun, as the body runner leaves it.
void Begin(YoxLRO* lro)
{
   // The state is read before the lock is taken. A new operation is marked queued first, while one
   // that already went through Queue skips that step, so callers may pass either.
   bool queued = lro->GetQueueState() == YoxLRO::QUEUED;
   YoxMutex::ScopedLock hold(lro->GetLock());
   if (!queued) {
      lro->MarkQueued();
   }
   lro->MarkRunning();
   lro->MarkStarted();
}

// Completes with a null result, which counts as success without a value. MarkFinished is not
// called, so a test that needs the FINISHED queue state has to mark it under the lock itself.
void Succeed(YoxLRO* lro)
{
   YoxMutex::ScopedLock hold(lro->GetLock());
   lro->SetResult(nullptr);
}

// True when the call throws the exception class nested in Fault and the fault it carries really is
// a Fault. No exception gives false; an unrelated exception passes through and fails the test.
template <class Fault>
bool Throws(const std::function<void()>& call)
{
   try {
      call();
   } catch (const typename Fault::Exception& exception) {
      return dynamic_cast<Fault*>(exception.GetFault()) != nullptr;
   }
   return false;
}

size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   // Steps on by one character, so overlapping matches count: "aa" is found twice in "aaa".
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

// Lets the LRO logger's verbose lines through for the scope.
class VerboseLro {
public:
   // The old level is saved in the initialiser, before the body overwrites it. The logger is
   // shared by the process, so the destructor has to put the level back for later tests.
   VerboseLro() : level_(YoxLog::GetLroLogger()->level)
   {
      YoxLog::GetLroLogger()->level = Lattix::Service::LOG_VERBOSE;
   }
   ~VerboseLro() { YoxLog::GetLroLogger()->level = level_; }

private:
   int32_t level_;
};

class YoxLROTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      OvoTest::TestTaskManager::Install();
      // A function-local static is initialised once, so InitModule runs for the first test of the
      // process and is skipped by the rest. The comma expression is there to give the flag a
      // value.
      static const bool started = (YoxTask::InitModule(), true);
      (void)started;
      YoxLRO::SetQueuedCancelHandler(&FinishQueued);
   }
   // The trace switch belongs to the class, not to one operation, so a test that fails while it is
   // on would otherwise leak it into the next.
   void TearDown() override { YoxLRO::SetEventTraceEnabled(false); }

   OvoTest::TestClock clock_;
};

// Internal names come from a counter of the process, which earlier tests have already moved. The
// "threadsafe" style starts the test binary again for the child, so the counter there is at its
// beginning whatever ran before in this process.
TEST_F(YoxLROTest, TheFirstOperationOfTheProcessIsLroOne)
{
   std::string style = ::testing::FLAGS_gtest_death_test_style;
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The child reports through its exit code, 0 when the names are lro-1 and lro-2, because a
   // gtest expectation inside it would not reach the parent. _exit skips destructors and exit
   // handlers.
   EXPECT_EXIT(
      {
         Ref<TestLro> first(new TestLro(YoxLRO::TASK_NONE));
         Ref<TestLro> second(new TestLro(YoxLRO::TASK_NONE));
         _exit(first->GetInternalName() == "lro-1" && second->GetInternalName() == "lro-2" &&
                     first->GetId() == "lro-1"
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
   ::testing::FLAGS_gtest_death_test_style = style;
}

TEST_F(YoxLROTest, OpIdsInsideAnOperationNumberItsChildren)
{
   struct Case {
      int calls;
      std::string last;
   };
   // The child number is hexadecimal with at least two digits, and grows when it needs more: call
   // 10 gives 0a, 255 gives ff and 256 gives 100.
   const Case cases[] = {{1, "abc-01"}, {10, "abc-0a"}, {255, "abc-ff"}, {256, "abc-100"}};
   for (const Case& c : cases) {
      Ref<TestLro> outer(new TestLro(YoxLRO::TASK_NONE, false, "abc"));
      // Making the outer operation current by hand is what selects its id as the prefix; the
      // "lro-x" argument then does not show in the result. The pointer is bare, so it is reset
      // before the outer operation goes away.
      YoxTls::Get()->currentLro = outer.Get();
      std::string last;
      for (int i = 0; i < c.calls; ++i) {
         last = YoxLRO::MakeOpId("lro-x");
      }
      Ref<TestLro> inner(new TestLro(YoxLRO::TASK_NONE));
      YoxTls::Get()->currentLro = nullptr;
      EXPECT_EQ(c.last, last);
      char next[16];
      // The constructor draws from the same counter as MakeOpId: after 255 calls the inner
      // operation gets 256, written as abc-100.
      snprintf(next, sizeof next, "abc-%.2x", c.calls + 1);
      EXPECT_EQ(next, inner->GetOpId()) << "made inside takes the next number";
   }
}

TEST_F(YoxLROTest, OpIdsOutsideAnOperationStartFromTheFrameworksKeyOrTheInternalName)
{
   // Two log context keys that differ in case behave differently. A value under "opid" becomes the
   // prefix, as in y-1f, while one under "opID" is passed over and the internal name is used. Both
   // old values are restored, since they would colour later ids.
   std::string previousLower = Lattix::Service::SetLogContextValue("opid", "y");
   Ref<TestLro> framework(new TestLro(YoxLRO::TASK_NONE));
   EXPECT_TRUE(std::regex_match(framework->GetOpId(), std::regex("y-[0-9a-f]+"))) << framework->GetOpId();
   Lattix::Service::SetLogContextValue("opid", previousLower);

   std::string previousUpper = Lattix::Service::SetLogContextValue("opID", "library-op");
   Ref<TestLro> own(new TestLro(YoxLRO::TASK_NONE));
   Lattix::Service::SetLogContextValue("opID", previousUpper);
   EXPECT_TRUE(std::regex_match(own->GetOpId(), std::regex(own->GetInternalName() + "-[0-9a-f]+")))
      << own->GetOpId();
   EXPECT_TRUE(std::regex_match(own->GetInternalName(), std::regex("lro-[0-9]+")));

   Ref<TestLro> given(new TestLro(YoxLRO::TASK_NONE, false, "given-op"));
   EXPECT_EQ("given-op", given->GetOpId());
}

TEST_F(YoxLROTest, LongOpIdsAreCutTo256)
{
   const std::string longId(300, 'q');
   Ref<TestLro> given(new TestLro(YoxLRO::TASK_NONE, false, longId));
   EXPECT_EQ(longId.substr(0, 256), given->GetOpId());

   // Here the limit falls inside the suffix. 255 characters plus "-01" make 258, and the cut to
   // 256 keeps the dash but drops both digits, so ids made under such a parent no longer differ.
   Ref<TestLro> outer(new TestLro(YoxLRO::TASK_NONE, false, std::string(255, 'r')));
   YoxTls::Get()->currentLro = outer.Get();
   std::string made = YoxLRO::MakeOpId("lro-x");
   YoxTls::Get()->currentLro = nullptr;
   EXPECT_EQ(std::string(255, 'r') + "-", made);
}

TEST_F(YoxLROTest, TheDescriptionNamesTheClassOrIsTheChildsOwn)
{
   // A root with a task takes the task's key as its id and its name as the task's description id;
   // the description is built from the run-time type. The child returns the text it was given and
   // has no task.
   Ref<TestLro> root(new TestLro);
   EXPECT_EQ("LroStats/Type='" + Lattix::GetTypeName(typeid(TestLro)) + "'", root->GetDescription());
   Ref<TestLro> child(new TestLro(YoxLRO::TASK_NONE, true));
   child->SetChildDescription("Copy step");
   EXPECT_EQ("Copy step", child->GetDescription());
   EXPECT_EQ("TestLRO", root->GetName());
   EXPECT_EQ(root->GetTask()->GetKey(), root->GetId());
   EXPECT_EQ("TestLRO", root->GetTask()->GetInfo()->GetDescriptionId());
   EXPECT_EQ(nullptr, child->GetTask());
}

TEST_F(YoxLROTest, PhaseProgressIsClampedAndReachesTheTask)
{
   VerboseLro verbose;
   struct Case {
      float given;
      float phase;
      int32_t taskProgress;
      bool outOfBounds;
   };
   const Case cases[] = {
      {150, 100, 100, true},
      {-3, 0, 0, true},
      {50, 50, 50, false},
   };
   for (const Case& c : cases) {
      Ref<TestLro> lro(new TestLro);
      Begin(lro.Get());
      // Capturing starts after Begin, so the counts below cover the one progress call.
      OvoTest::CapturedLog log;
      lro->SetPhasePercentDone(c.given);
      EXPECT_FLOAT_EQ(c.phase, lro->GetPhasePercent()) << c.given;
      EXPECT_FLOAT_EQ(c.phase, lro->GetPercentDone()) << c.given;
      EXPECT_EQ(c.taskProgress, lro->GetTask()->GetInfo()->GetProgress()) << c.given;
      std::string line = "percentDone out of bounds (0 <= percentDone <= 100).Value = ";
      EXPECT_EQ(c.outOfBounds ? 1u : 0u, Occurrences(log.Text(), line)) << log.Text();
      if (c.outOfBounds) {
         // The logged number is the one passed in, not the clamped one: for 150 the line ends in
         // 150 although the phase becomes 100.
         EXPECT_NE(std::string::npos, log.Text().find(line + Lattix::FormatToString("%1", c.given))) << log.Text();
      }
      Succeed(lro.Get());
   }
}

TEST_F(YoxLROTest, AfterCompletionPhaseProgressIsOnlyLogged)
{
   // Once the result is set, progress is frozen: 80 arrives after completion, the phase stays 20
   // and one line says it was ignored.
   Ref<TestLro> lro(new TestLro);
   Begin(lro.Get());
   lro->SetPhasePercentDone(20);
   Succeed(lro.Get());
   OvoTest::CapturedLog log;
   lro->SetPhasePercentDone(80);
   EXPECT_FLOAT_EQ(20, lro->GetPhasePercent());
   EXPECT_EQ(1u, Occurrences(log.Text(), "Ignoring SetPhasePercentDone for a completed task"));
   EXPECT_EQ(0u, Occurrences(log.Text(), "out of bounds"));
}

TEST_F(YoxLROTest, ChildrenCoverTheirWeightOfTheParentsProgress)
{
   struct Case {
      float childWeight;
      float childPhase;
      float parentPhase;
      float reserved;
      float total;
   };
   // The parent's own phase fills what the child weight and the reserve leave over. For the last
   // row: child 40 * 50% = 20, parent (100 - 40 - 10) * 50% = 25, total 45. The reserve itself
   // adds nothing.
   const Case cases[] = {
      {40, 50, 50, 0, 50},
      {40, 100, 0, 0, 40},
      {40, 0, 100, 0, 60},
      {40, 50, 50, 10, 45},
   };
   for (const Case& c : cases) {
      Ref<TestLro> parent(new TestLro);
      Ref<TestLro> child(new TestLro(YoxLRO::TASK_NONE, true));
      child->SetChildDescription("Child step");
      parent->AttachChild(child.Get(), c.childWeight);
      parent->SetReservedWeight(c.reserved);
      Begin(parent.Get());
      Begin(child.Get());
      // A zero is not reported but left as the starting value, so these rows also show that an
      // untouched phase counts as 0.
      if (c.parentPhase > 0) {
         parent->SetPhasePercentDone(c.parentPhase);
      }
      if (c.childPhase > 0) {
         child->SetPhasePercentDone(c.childPhase);
      }
      EXPECT_FLOAT_EQ(c.total, parent->GetPercentDone()) << c.childWeight << " " << c.childPhase;
      EXPECT_EQ(static_cast<int32_t>(c.total), parent->GetTask()->GetInfo()->GetProgress());
      Succeed(child.Get());
      // The child completes and is detached while the parent still runs; the parent completes
      // last.
      parent->DetachChild(child.Get());
      Succeed(parent.Get());
   }
}

TEST_F(YoxLROTest, AnUnchangedPhaseKeepsTheTaskAlive)
{
   YoxPlexo::SetServerStarted(false);
   VerboseLro verbose;
   Ref<TestLro> lro(new TestLro);
   Begin(lro.Get());
   lro->SetPhasePercentDone(30);
   OvoTest::CapturedLog log;
   // The clock is in microseconds, so this is 62 seconds. Two calls follow that do not raise the
   // percent, and they share one keep-alive because no time passes between them.
   clock_.Advance(62 * 1000000LL);
   lro->SetPhasePercentDone(30);
   lro->SetPhasePercentDone(10);
   EXPECT_EQ(1u, Occurrences(log.Text(), "Keep-alive sent for task: " + lro->GetTask()->GetKey()));
   Succeed(lro.Get());
}

TEST_F(YoxLROTest, TheEventTraceIsWrittenOnlyWhenSwitchedOn)
{
   Ref<TestLro> off(new TestLro(YoxLRO::TASK_NONE, false, "op-off"));
   EXPECT_EQ(0, off->AddEvent("LRO:Start"));
   {
      OvoTest::CapturedLog log;
      off->DumpEvents();
      EXPECT_EQ(std::string::npos, log.Text().find("LROEVENTTRACE"));
   }

   // The switch is read when an operation is made. The one made between the two calls goes on
   // recording after the switch is off, and the earlier one returns 0 from AddEvent and dumps
   // nothing.
   YoxLRO::SetEventTraceEnabled(true);
   Ref<TestLro> on(new TestLro(YoxLRO::TASK_NONE, false, "op-on"));
   YoxLRO::SetEventTraceEnabled(false);
   int64_t queued = clock_.GetMonotonicTimeMicros();
   // The queued time anchors the interval below: AddInterval("Queued", 5) turns into a Start event
   // at this time and a Finish event 5 microseconds later, even though the clock has moved on by
   // 7.
   on->SetQueuedTime(queued);
   EXPECT_EQ(queued, on->AddEvent("LRO:Start"));
   clock_.Advance(7);
   EXPECT_EQ(queued + 7, on->AddEventStart("Running"));
   on->AddInterval("Queued", 5);
   OvoTest::CapturedLog log;
   on->DumpEvents();
   std::string text = log.Text();
   const std::string lines[] = {
      "LROEVENTTRACE: opID: op-on, Activation: TestLRO",
      Lattix::FormatToString("LROEVENTTRACE: opID: op-on, event: LRO:Start, timestamp: %1", queued),
      Lattix::FormatToString("LROEVENTTRACE: opID: op-on, event: Running:Start, timestamp: %1", queued + 7),
      Lattix::FormatToString("LROEVENTTRACE: opID: op-on, event: Queued:Start, timestamp: %1", queued),
      Lattix::FormatToString("LROEVENTTRACE: opID: op-on, event: Queued:Finish, timestamp: %1", queued + 5),
   };
   // Each search starts behind the previous match, so the lines must appear in this order and not
   // merely somewhere in the text.
   size_t from = 0;
   for (const std::string& line : lines) {
      size_t at = text.find(line, from);
      ASSERT_NE(std::string::npos, at) << line << "\n" << text;
      from = at + line.size();
   }
}

TEST_F(YoxLROTest, CancelFollowsTheOperationsState)
{
   struct Case {
      const char* what;
      std::function<void(TestLro&)> prepare;
      const char* outcome;  // "done", "requested", "NotSupported"
   };
   // A queued operation ends at once, since no body will run to end it. A running one refuses
   // unless its body has allowed cancelling, and then the cancel is just a request. The last row
   // refuses although it was never queued.
   const Case cases[] = {
      {"queued", [](TestLro& l) { Queue(&l); }, "done"},
      {"running internal", [](TestLro& l) { Begin(&l); }, "NotSupported"},
      {"running, made cancelable by its body",
       [](TestLro& l) {
          Begin(&l);
          l.SetCancelable(true, false);
       },
       "requested"},
      {"not cancelable", [](TestLro& l) { l.SetCancelable(false, false); }, "NotSupported"},
   };
   for (const Case& c : cases) {
      Ref<TestLro> lro(new TestLro);
      lro->GetTask()->AttachLro(lro.Get());
      c.prepare(*lro);
      DequeuedForCancel().clear();
      std::string outcome = c.outcome;
      if (outcome == "NotSupported") {
         EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { lro->Cancel(); })) << c.what;
         EXPECT_FALSE(lro->IsCancelRequested()) << c.what;
         EXPECT_EQ(0, lro->cancels) << c.what;
      } else {
         lro->Cancel();
         EXPECT_TRUE(lro->IsCancelRequested()) << c.what;
         EXPECT_EQ(1, lro->cancels) << c.what;
         // A cancel is taken once; repeating it is InvalidState for a finished operation and for
         // one that still runs with its request pending.
         EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>([&] { lro->Cancel(); })) << c.what << ": again";
      }
      if (outcome == "done") {
         EXPECT_EQ(std::vector<YoxLRO*>{lro.Get()}, DequeuedForCancel()) << c.what;
         EXPECT_EQ(YoxLRO::FAILED, lro->GetCompletionState());
         EXPECT_EQ(YoxLRO::FINISHED, lro->GetQueueState());
         EXPECT_NE(nullptr, dynamic_cast<Plexo::Fault::RequestCanceled*>(lro->GetFault().Get()));
         Ref<Zeb::TaskInfo> info = lro->GetTask()->GetInfo();
         EXPECT_EQ(State::error, info->GetState());
         EXPECT_NE(nullptr, dynamic_cast<Plexo::Fault::RequestCanceled*>(info->GetError()));
         EXPECT_TRUE(info->IsSetCompleteTime());
      } else {
         EXPECT_TRUE(DequeuedForCancel().empty()) << c.what;
         // Separates the running rows from the row that never started, which has nothing to
         // complete.
         if (lro->GetCompletionState() == YoxLRO::STARTED) {
            // It runs on and ends as its body decides.
            Succeed(lro.Get());
            EXPECT_EQ(State::success, lro->GetTask()->GetState()) << c.what;
         }
      }
      lro->GetTask()->DetachLro();
   }
}

TEST_F(YoxLROTest, TaskCancelReachesTheOperationWhenTheTaskIsCancelable)
{
   // A refused cancel must leave no trace: the task is not marked cancelled and the operation can
   // still succeed.
   Ref<TestLro> internal(new TestLro);
   internal->GetTask()->AttachLro(internal.Get());
   Begin(internal.Get());
   EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { internal->GetTask()->Cancel(); }));
   EXPECT_FALSE(internal->GetTask()->IsCancelled());
   Succeed(internal.Get());
   internal->GetTask()->DetachLro();

   Ref<TestLro> lro(new TestLro);
   YoxTask* task = lro->GetTask();
   task->AttachLro(lro.Get());
   Begin(lro.Get());
   lro->SetCancelable(true, false);
   task->Cancel();
   EXPECT_TRUE(task->IsCancelled());
   EXPECT_TRUE(lro->IsCancelRequested());
   // Cancelling the task records the request on both sides but does not end anything; the state
   // changes when the operation sets its error further down.
   EXPECT_EQ(State::running, task->GetState());
   // The body sees the request and ends with its own fault.
   EXPECT_TRUE(Throws<Plexo::Fault::RequestCanceled>([&] { lro->SetCancelable(false, true); }));
   lro->SetError(Plexo::Fault::RequestCanceled::Create(), nullptr);
   EXPECT_EQ(State::error, task->GetState());
   task->DetachLro();
}

TEST_F(YoxLROTest, CancelReachesTheChildren)
{
   // Neither operation is queued or started, and the cancel is accepted all the same. The child
   // has no task, so the request reaches it through its parent.
   Ref<TestLro> parent(new TestLro);
   Ref<TestLro> child(new TestLro(YoxLRO::TASK_NONE, true));
   child->SetChildDescription("Child step");
   parent->AttachChild(child.Get(), 50);
   parent->Cancel();
   EXPECT_TRUE(parent->IsCancelRequested());
   EXPECT_TRUE(child->IsCancelRequested());
   EXPECT_EQ(1, child->cancels);
   parent->DetachChild(child.Get());
}

// Each registered listener hears of every cancel that is taken, the
// children's before their parent's, after the children and before the
// operation's own OnCancel; a refused cancel and a removed listener hear
// nothing.
TEST_F(YoxLROTest, CancelListenersHearEachCancelAfterTheChildren)
{
   // A snapshot taken inside the listener. The order of the steps in Cancel can be judged from it
   // afterwards, when both flags would already be set.
   struct Heard {
      YoxLRO* lro;
      bool childCancelled;
      int ownCancels;
   };
   std::vector<Heard> first;
   std::vector<YoxLRO*> second;
   Ref<TestLro> parent(new TestLro);
   Ref<TestLro> child(new TestLro(YoxLRO::TASK_NONE, true));
   child->SetChildDescription("Child step");
   parent->AttachChild(child.Get(), 50);
   // The cast holds because this test makes nothing but TestLro operations. The listener captures
   // locals by reference and stays registered until removed, so both ids are removed before the
   // test ends.
   int64_t firstId = YoxLRO::AddCancelListener([&](YoxLRO* lro) {
      first.push_back(Heard{lro, child->IsCancelRequested(), static_cast<TestLro*>(lro)->cancels});
   });
   int64_t secondId = YoxLRO::AddCancelListener([&](YoxLRO* lro) { second.push_back(lro); });

   parent->Cancel();
   ASSERT_EQ(2u, first.size());
   EXPECT_EQ(child.Get(), first[0].lro);
   EXPECT_EQ(parent.Get(), first[1].lro);
   EXPECT_TRUE(first[1].childCancelled);
   EXPECT_EQ(0, first[1].ownCancels);
   EXPECT_EQ(1, parent->cancels);
   EXPECT_EQ((std::vector<YoxLRO*>{child.Get(), parent.Get()}), second);
   parent->DetachChild(child.Get());

   // The refused cancel is checked through the next count: the list goes from 2 to 3 with the
   // queued operation as its third entry, leaving no room for the running one.
   Ref<TestLro> running(new TestLro);
   Begin(running.Get());
   EXPECT_TRUE(Throws<Plexo::Fault::NotSupported>([&] { running->Cancel(); }));
   Succeed(running.Get());
   YoxLRO::RemoveCancelListener(secondId);
   Ref<TestLro> queued(new TestLro);
   Queue(queued.Get());
   queued->Cancel();
   ASSERT_EQ(3u, first.size());
   EXPECT_EQ(queued.Get(), first[2].lro);
   EXPECT_EQ(2u, second.size());
   YoxLRO::RemoveCancelListener(firstId);
   Ref<TestLro> unheard(new TestLro);
   Queue(unheard.Get());
   unheard->Cancel();
   EXPECT_EQ(3u, first.size());
}

// Progress that raises an operation's percent reaches the task-change hook
// with its task; progress that does not, and an operation without a task,
// do not run it. A child's progress runs it with its parent's task.
TEST_F(YoxLROTest, RaisedProgressRunsTheTaskChangeHookWithTheTask)
{
   std::vector<std::pair<YoxTask*, bool>> calls;
   // Set before Begin, so the single entry expected below also shows that starting an operation
   // does not run the hook. It writes to a local vector and must be replaced before that vector
   // dies, which the last line of the test does.
   YoxLroList::SetTaskChangeHook([&](YoxTask* task, bool progress) { calls.emplace_back(task, progress); });
   Ref<TestLro> lro(new TestLro);
   Begin(lro.Get());
   lro->SetPhasePercentDone(30);
   EXPECT_EQ((std::vector<std::pair<YoxTask*, bool>>{{lro->GetTask(), true}}), calls);
   lro->SetPhasePercentDone(30);
   lro->SetPhasePercentDone(10);
   EXPECT_EQ(1u, calls.size());
   Succeed(lro.Get());

   calls.clear();
   Ref<TestLro> taskless(new TestLro(YoxLRO::TASK_NONE));
   Begin(taskless.Get());
   taskless->SetPhasePercentDone(40);
   EXPECT_FLOAT_EQ(40, taskless->GetPercentDone());
   EXPECT_TRUE(calls.empty());
   Succeed(taskless.Get());

   Ref<TestLro> parent(new TestLro);
   Ref<TestLro> child(new TestLro(YoxLRO::TASK_NONE, true));
   child->SetChildDescription("Child step");
   parent->AttachChild(child.Get(), 40);
   Begin(parent.Get());
   Begin(child.Get());
   child->SetPhasePercentDone(50);
   EXPECT_EQ((std::vector<std::pair<YoxTask*, bool>>{{parent->GetTask(), true}}), calls);
   Succeed(child.Get());
   parent->DetachChild(child.Get());
   Succeed(parent.Get());
   YoxLroList::SetTaskChangeHook(YoxLroList::TaskChangeHook());
}

TEST_F(YoxLROTest, ATaskItsOperationDrivesRefusesSetStateAndTheOperationEndsIt)
{
   Ref<TestLro> lro(new TestLro);
   YoxTask* task = lro->GetTask();
   // As the queue attaches it when it takes the operation.
   task->AttachLro(lro.Get());
   Queue(lro.Get());
   // What makes the task refuse is the attached operation. The refusal has to hold both while
   // queued and while running, and leave the state as it was.
   EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>([&] { task->SetState(State::running, nullptr, nullptr); }));
   EXPECT_EQ(State::queued, task->GetState());
   Begin(lro.Get());
   EXPECT_TRUE(Throws<Zeb::Fault::InvalidState>(
      [&] { task->SetState(State::success, Plexo::Fault::SystemError::Create(), nullptr); }));
   EXPECT_EQ(State::running, task->GetState());
   Ref<Plexo::LocalizableMessage> result(Plexo::LocalizableMessage::Create());
   result->SetKey("done");
   {
      // Result and FINISHED are set under one hold, so no other thread can see the operation
      // completed but not yet finished.
      YoxMutex::ScopedLock hold(lro->GetLock());
      lro->SetResult(result.Get());
      lro->MarkFinished();
   }
   task->DetachLro();
   Ref<Zeb::TaskInfo> info = task->GetInfo();
   EXPECT_EQ(State::success, info->GetState());
   EXPECT_EQ(result.Get(), info->GetResult());
   EXPECT_TRUE(info->IsSetStartTime() && info->IsSetCompleteTime());
   EXPECT_EQ(YoxLRO::SUCCEEDED, lro->GetCompletionState());
}

TEST_F(YoxLROTest, TheScopeMakesTheOperationCurrentAndLogsUnderItsOpId)
{
   Ref<TestLro> lro(new TestLro(YoxLRO::TASK_NONE, false, "scoped-op"));
   // The old context value is kept because the scope must restore it, not just clear it.
   std::string before = Lattix::Service::GetLogContextValue("opID");
   {
      YoxLroScope scope(lro.Get());
      EXPECT_EQ(lro.Get(), YoxLRO::GetCurrent());
      EXPECT_EQ("scoped-op", YoxLRO::GetCurrentOpId());
      EXPECT_EQ("scoped-op", Lattix::Service::GetLogContextValue("opID"));
   }
   EXPECT_FALSE(YoxLRO::HasCurrent());
   EXPECT_EQ(before, Lattix::Service::GetLogContextValue("opID"));
}

TEST_F(YoxLROTest, TheUserNameComesFromAUserReason)
{
   // With a task the reason also lands in the task's info; without one the operation still keeps
   // it and answers with its user name.
   Ref<TestLro> withTask(new TestLro);
   EXPECT_EQ("", withTask->GetUserName());
   Ref<Zeb::TaskReasonUser> reason(Zeb::TaskReasonUser::Create());
   reason->SetUserName("operator");
   withTask->SetReason(reason.Get());
   EXPECT_EQ("operator", withTask->GetUserName());
   EXPECT_EQ(reason.Get(), withTask->GetTask()->GetInfo()->GetReason());

   Ref<TestLro> without(new TestLro(YoxLRO::TASK_NONE));
   without->SetReason(reason.Get());
   EXPECT_EQ("operator", without->GetUserName());
}

TEST_F(YoxLROTest, OperationsEndTheirTasksWhileOthersCancelThem)
{
   constexpr int kOwners = 4;
   constexpr int kPerOwner = 150;
   std::mutex listLock;
   // Shared by the owners and the canceller and guarded by listLock. The per-owner lists in all
   // need no lock, as one thread fills each and they are read after the joins.
   std::vector<Ref<TestLro>> started;
   std::atomic<bool> done{false};
   std::vector<Ref<TestLro>> all[kOwners];

   std::thread canceller([&] {
      OvoTest::YoxThreadContext context;
      size_t next = 0;
      // Takes the started operations in order, one cancel per operation, and yields when it has
      // caught up. It may stop with some left uncancelled, which the final checks allow.
      while (!done.load()) {
         Ref<TestLro> lro;
         {
            std::lock_guard<std::mutex> guard(listLock);
            if (next < started.size()) {
               lro = started[next++];
            }
         }
         if (lro.Get() == nullptr) {
            std::this_thread::yield();
            continue;
         }
         try {
            lro->GetTask()->Cancel();
         } catch (const Zeb::Fault::InvalidState::Exception&) {
            // Already ended.
         }
      }
   });
   std::vector<std::thread> owners;
   for (int owner = 0; owner < kOwners; ++owner) {
      owners.emplace_back([&, owner] {
         OvoTest::YoxThreadContext context;
         for (int i = 0; i < kPerOwner; ++i) {
            Ref<TestLro> lro(new TestLro);
            lro->GetTask()->AttachLro(lro.Get());
            Begin(lro.Get());
            // Comes before the operation is put on the shared list. In the other order the
            // canceller could meet a running operation that answers NotSupported, which it does
            // not catch, and that would end the process.
            lro->SetCancelable(true, false);
            {
               std::lock_guard<std::mutex> guard(listLock);
               started.push_back(lro);
            }
            lro->SetPhasePercentDone(static_cast<float>(i % 100));
            // A request that comes after this look is seen by nobody: the body ends well.
            bool cancelled = lro->IsCancelRequested();
            {
               // Outcome and finish happen under one hold, so a cancel from the other thread comes
               // either before both or after both. The Locked form of SetError is used because the
               // lock is already held.
               YoxMutex::ScopedLock hold(lro->GetLock());
               if (cancelled) {
                  lro->SetErrorLocked(Plexo::Fault::RequestCanceled::Create(), nullptr);
               } else {
                  lro->SetResult(nullptr);
               }
               lro->MarkFinished();
            }
            lro->GetTask()->DetachLro();
            all[owner].push_back(lro);
         }
      });
   }
   for (auto& owner : owners) {
      owner.join();
   }
   // Set after the owners are joined; the canceller loops until it sees this, so it must come
   // before its join.
   done.store(true);
   canceller.join();

   for (const auto& list : all) {
      for (const auto& lro : list) {
         // Timing decides which outcome an operation gets, so either is accepted. What must hold
         // is that task and operation agree: error exactly when FAILED.
         State state = lro->GetTask()->GetState();
         EXPECT_TRUE(state == State::success || state == State::error);
         EXPECT_EQ(state == State::error, lro->GetCompletionState() == YoxLRO::FAILED);
         EXPECT_EQ(YoxLRO::FINISHED, lro->GetQueueState());
         EXPECT_EQ(nullptr, lro->GetTask()->GetLro().Get());
      }
   }
}

} // namespace
