/*
 * Drives the heartbeat monitoring and reset states of one VM through simulated time and checks the
 * resulting state, its counters, its timers and its log text. Some tests go through a table, which
 * holds the VM's current state and replaces it with whatever an evaluation returns; others build a
 * state and call it directly. A reset state holds the health state that asked for it, passes
 * events of its kind on to it and hands control back when the reset is over. Each test gets a new
 * clock, settings provider and table from the fixture.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/CompletionVisitors.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/VmOpTable.h"
#include "lattix/main/Exception.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/policies/TestMonitoringProvider.h"

using Lattix::Ref;
using namespace Ivex::Policies::VmOperations;

namespace {

// The test clock counts in microseconds while the cases are written in seconds, so each duration
// is multiplied by this before it reaches the clock.
constexpr int64_t kSecond = 1000000;
const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";
constexpr Ivex::PlacementType kFailover = static_cast<Ivex::PlacementType>(0);

// Counts matches that do not overlap, since the search goes on behind the last match. The needle
// must not be empty: an empty one is found again at the same place and the loop would not end,
// which is why callers with an optional text test it for empty first.
size_t Occurrences(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// A health state that only counts, for the reset after an APD cleared.
class CountingHealthState : public MonitorHealthState {
public:
   explicit CountingHealthState(const std::string& vmId) : MonitorHealthState(vmId) {}
   // Answering with itself lets a test recognise that a finished reset has really asked its health
   // state.
   Ref<State> Evaluate(const std::string&) override { return this; }
   // Keeps just the component's state, so that a test can see that a reset passed the event on.
   // The component type and the provider are ignored, and the provider may therefore be null.
   Ref<State> MonitorComponent(const std::string&, ComponentType, ComponentState state,
                               const Ref<DaktConfigProvider>&) override
   {
      lastComponentState = state;
      return this;
   }
   int32_t GetResetCount() const override { return count; }
   void IncrementResetCount() override { ++count; }
   void ClearResetCount() override { count = 0; }
   // Counts the calls instead of touching timers; a completed reset is expected to make exactly
   // one.
   void RestartFailureTimers() override { ++restarts; }
   void IncrementTerminateCount() override {}
   void StopComponentMonitoring() override {}

   int32_t count = 0;
   int32_t restarts = 0;
   ComponentState lastComponentState = Unmonitored;
};

// One event for Feed. A crash is carried by the flag and not by the value: the cases report one as
// GuestKernelCrash with Gray and crashed set to true.
struct Heartbeat {
   // Seconds after the first event.
   int64_t at;
   HeartbeatType type;
   HeartbeatValue value;
   bool crashed;
};

// Gives each test its own clock, provider and table, so timers, settings and entries do not leak
// from one test to the next. The members are ready before SetUp runs, which then joins the
// provider to the table.
class HeartbeatStatesTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   // The fixture keeps its own reference to this provider, so a test can change provider->settings
   // later and the states behind the table work with the new values.
   void SetUp() override { table->_vmMonitoringConfigProvider = provider; }

   int64_t Now() { return clock.GetMonotonicTimeMicros(); }

   // Feeds the heartbeats at their times, then moves on to evaluateAt.
   void Feed(const std::vector<Heartbeat>& heartbeats, int64_t evaluateAt)
   {
      // The times in the heartbeats are absolute but the clock moves by differences, so the time
      // already passed is kept here. Heartbeats at 0 and 20 with an evaluation at 31 advance the
      // clock by 0, 20 and 11 seconds. The times must therefore not decrease, and evaluateAt must
      // not lie before the last heartbeat.
      int64_t elapsed = 0;
      for (const Heartbeat& heartbeat : heartbeats) {
         clock.Advance((heartbeat.at - elapsed) * kSecond);
         elapsed = heartbeat.at;
         table->MonitorHeartbeat(kVm, heartbeat.type, heartbeat.value, heartbeat.crashed);
      }
      clock.Advance((evaluateAt - elapsed) * kSecond);
   }

   // Throws when the VM has no entry. The result is a counted reference, so a state fetched here
   // stays usable after the table has replaced it.
   Ref<State> Entry() { return table->_table.at(kVm); }

   OvoTest::TestClock clock;
   Ref<OvoTest::TestMonitoringProvider> provider{new OvoTest::TestMonitoringProvider()};
   Ref<VmOpTable> table{new VmOpTable()};
   // The tests match the policy log word for word, so its level is raised to let the detailed
   // messages through.
   OvoTest::RaisedLogLevel level{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
};

// Red at 0, interval 30: a reset at the evaluation after 31 s; it waits for a
// heartbeat other than Red after success, then the history keeps the state.
TEST_F(HeartbeatStatesTest, RedHeartbeatResetsAfterTheIntervalAndAwaitsRecovery)
{
   OvoTest::CapturedLog log;
   // Kept to show at the end that the failure timer was moved from this moment to the completion
   // of the reset.
   const int64_t redAt = Now();
   // The table had no entry for this VM, hence ADDED. The log line that follows prints the enum
   // values as numbers: type 1 is VmHeartbeat and value 2 is Red.
   EXPECT_EQ(VmOpTable::ADDED, table->MonitorHeartbeat(kVm, VmHeartbeat, Red, false));
   Ref<MonitorHeartbeatState> health(dynamic_cast<MonitorHeartbeatState*>(Entry().Get()));
   ASSERT_TRUE(health);
   EXPECT_EQ(1u, Occurrences(log.Text(), "Vmid " + kVm + ", heartbeat type 1, heartbeat value 2, "
                                         "guestKernelCrashed value false")) << log.Text();

   // After exactly 30 seconds the interval is used up but not exceeded, so the entry must still be
   // the same health state.
   clock.Advance(30 * kSecond);
   table->EvaluateTable();
   EXPECT_EQ(health.Get(), Entry().Get());
   EXPECT_EQ(1u, Occurrences(log.Text(), "There are heartbeat failures for " + kVm + ", so keep waiting"));

   // The 31st second exceeds the interval. The message numbers the reset that is about to happen,
   // so it says 1 although the history is still empty.
   clock.Advance(1 * kSecond);
   table->EvaluateTable();
   Ref<ResetState> reset(dynamic_cast<ResetState*>(Entry().Get()));
   ASSERT_TRUE(reset);
   EXPECT_EQ(VmHealth::VmHeartbeatFailure, reset->reason);
   // The evaluation has just asked for the reset. Nothing runs until the reset is started from
   // outside, a part that this test plays below.
   EXPECT_EQ(ResetState::PENDING, reset->progress);
   // The reset wraps the same health object and not a new one, which is how timers and history
   // survive the reset.
   EXPECT_EQ(health.Get(), reset->healthState.Get());
   EXPECT_EQ(1u, Occurrences(log.Text(), "VM " + kVm + " is going to reset state because failure timer expired. "
                                                     "Reset no: 1 out of Max allowed reset count: 3"));

   // While the check and the reset run, evaluations keep the reset state and
   // the health state goes on recording.
   for (const auto& step : std::vector<std::function<void()>>{[&] { reset->StartIoStatsCheck(); },
                                                              [&] { reset->IoStatsCheckPassed(); },
                                                              [&] { reset->StartReset(); }}) {
      step();
      table->EvaluateTable();
      EXPECT_EQ(reset.Get(), Entry().Get()) << reset->progress;
   }
   // UNCHANGED speaks of the table entry, which is still the reset. The heartbeat itself is not
   // lost: the reset passes it on, and the health state records Green.
   EXPECT_EQ(VmOpTable::UNCHANGED, table->MonitorHeartbeat(kVm, AppHeartbeat, Green, false));
   EXPECT_EQ(Green, health->heartbeats.at(AppHeartbeat));

   // Lets time pass between the request and the completion, so that the checks below can tell the
   // two moments apart.
   clock.Advance(5 * kSecond);
   reset->ResetCompleted(true, nullptr);
   EXPECT_EQ(ResetState::AWAITINGRECOVERY, reset->progress);
   EXPECT_TRUE(reset->result);
   // The history takes the time of completion, not the time at which the reset was decided or
   // started.
   EXPECT_EQ(std::deque<int64_t>{Now()}, health->resetTimes);
   // The VM has not yet sent a heartbeat other than Red, so its timer is not removed. It starts
   // again from the completion, which gives the VM a full interval to come back.
   EXPECT_EQ(Now(), health->failureTimers.at(VmHeartbeat));
   // The sum of the steps above: 30, 1 and 5 seconds.
   EXPECT_EQ(redAt + 36 * kSecond, Now());
   EXPECT_EQ(1u, Occurrences(log.Text(), "Reset no 1 succeeded for VM " + kVm));

   // Another Red is no sign of recovery, so the reset goes on waiting.
   EXPECT_EQ(VmOpTable::UNCHANGED, table->MonitorHeartbeat(kVm, VmHeartbeat, Red, false));
   EXPECT_EQ(ResetState::AWAITINGRECOVERY, reset->progress);
   // This is twice the failure interval, counted from the restarted timer. While recovery is
   // awaited an evaluation does not ask the health state, so no second reset is decided.
   clock.Advance(60 * kSecond);
   table->EvaluateTable();
   EXPECT_EQ(reset.Get(), Entry().Get());

   // Green does two things at once: it finishes the waiting reset and it removes the failure timer
   // from the health state.
   table->MonitorHeartbeat(kVm, VmHeartbeat, Green, false);
   EXPECT_EQ(ResetState::FINISHED, reset->progress);
   EXPECT_FALSE(health->HasFailureTimers());
   // A finished reset gives way to its health state. No failure is left, but the one reset in the
   // history keeps that state in the table, so a later failure still counts against the limit.
   table->EvaluateTable();
   EXPECT_EQ(health.Get(), Entry().Get());
   EXPECT_EQ(1u, Occurrences(log.Text(), "Reset count > 0 for " + kVm + "!"));

   // All Gray: the history no longer matters.
   table->MonitorHeartbeat(kVm, VmHeartbeat, Gray, false);
   // The app heartbeat was recorded as Green while the reset ran, so it has to turn Gray as well.
   table->MonitorHeartbeat(kVm, AppHeartbeat, Gray, false);
   table->EvaluateTable();
   EXPECT_EQ(nullptr, dynamic_cast<MonitorHealthState*>(Entry().Get()));
   // The entry is now a state that is no health state and is marked with reap, which allows the
   // table to remove it later.
   EXPECT_TRUE(Entry()->reap);
   EXPECT_EQ(1u, Occurrences(log.Text(), "Return to InitialState for " + kVm));
}

// Each case feeds heartbeats into an empty table, looks at the health state, evaluates once and
// looks at the new entry. Where several failures meet, the cases fix an order: a failed app
// heartbeat is named before a crash, and a crash before a failed VM heartbeat.
TEST_F(HeartbeatStatesTest, HeartbeatsAndCrashReportsChooseTheResetReason)
{
   // What the entry is after the evaluation: a reset around the health state, the same health
   // state, or a reapable state that is no health state.
   enum Outcome { Reset, Stays, Initial };
   struct Case {
      const char* name;
      // In seconds. A negative value acts like 0, so a Red heartbeat then leads to a reset as soon
      // as one second has passed.
      int32_t failureInterval;
      std::vector<Heartbeat> heartbeats;
      int64_t evaluateAt;
      // After the heartbeats.
      bool healthy;
      // The number of heartbeat types with a running failure timer. Crash reports add none, not
      // even a Red one, because a crash is acted on without waiting.
      size_t timers;
      Outcome outcome;
      // Compared when the outcome is Reset; in the other cases it is a filler.
      VmHealth::FailureType reason;
      // Text that must appear exactly once in the case's log; empty means that the log is not
      // checked.
      std::string logged;
   } cases[] = {
      {"vm heartbeat red past the interval", 30, {{0, VmHeartbeat, Red, false}}, 31, false, 1, Reset,
       VmHealth::VmHeartbeatFailure, ""},
      {"vm heartbeat red for exactly the interval", 30, {{0, VmHeartbeat, Red, false}}, 30, false, 1, Stays,
       VmHealth::VmHeartbeatFailure, "There are heartbeat failures for " + kVm + ", so keep waiting"},
      {"a repeated red keeps the first start", 30, {{0, VmHeartbeat, Red, false}, {20, VmHeartbeat, Red, false}}, 31,
       false, 1, Reset, VmHealth::VmHeartbeatFailure, ""},
      {"app heartbeat before vm heartbeat", 30, {{0, VmHeartbeat, Red, false}, {0, AppHeartbeat, Red, false}}, 31,
       false, 2, Reset, VmHealth::AppHeartbeatFailure, ""},
      {"app heartbeat with a crash", 30, {{0, AppHeartbeat, Red, false}, {0, GuestKernelCrash, Gray, true}}, 31,
       false, 1, Reset, VmHealth::AppHeartbeatFailure, ""},
      {"vm heartbeat with a crash", 30, {{0, VmHeartbeat, Red, false}, {0, GuestKernelCrash, Gray, true}}, 31, false,
       1, Reset, VmHealth::GuestCrash,
       "VM " + kVm + " is going to reset state because of GOS crash.Reset no: 1 out of Max allowed reset count: 3"},
      {"a crash needs no timer", 30, {{0, GuestKernelCrash, Gray, true}}, 0, false, 0, Reset, VmHealth::GuestCrash,
       ""},
      {"a cleared crash with all gray", 30, {{0, GuestKernelCrash, Gray, true}, {5, GuestKernelCrash, Gray, false}},
       5, true, 0, Initial, VmHealth::GuestCrash, "Return to InitialState for " + kVm},
      {"a red crash report starts no timer", 30, {{0, GuestKernelCrash, Red, false}}, 31, false, 0, Initial,
       VmHealth::GuestCrash, ""},
      {"green stops the timer", 30, {{0, VmHeartbeat, Red, false}, {10, VmHeartbeat, Green, false}}, 31, false, 0,
       Initial, VmHealth::GuestCrash, ""},
      {"a negative interval counts as 0", -5, {{0, VmHeartbeat, Red, false}}, 1, false, 1, Reset,
       VmHealth::VmHeartbeatFailure, ""},
   };
   for (const Case& c : cases) {
      // Without this the reset left by the case before would receive the new heartbeats, and the
      // cast to a heartbeat state below would fail.
      table->_table.clear();
      provider->settings.failureInterval = c.failureInterval;
      // Captured anew for each case, so that a message from an earlier case cannot add to the
      // count.
      OvoTest::CapturedLog log;
      Feed(c.heartbeats, c.evaluateAt);
      // Held in a reference because the evaluation may take this state out of the table, while the
      // checks afterwards still compare against it.
      Ref<MonitorHeartbeatState> health(dynamic_cast<MonitorHeartbeatState*>(Entry().Get()));
      ASSERT_TRUE(health) << c.name;
      EXPECT_EQ(c.healthy, health->IsHealthy()) << c.name;
      EXPECT_EQ(c.timers, health->failureTimers.size()) << c.name;
      table->EvaluateTable();
      // Null unless the evaluation chose a reset; the Reset branch therefore asserts it before
      // reading through it.
      auto* reset = dynamic_cast<ResetState*>(Entry().Get());
      switch (c.outcome) {
      case Reset:
         ASSERT_NE(nullptr, reset) << c.name;
         EXPECT_EQ(c.reason, reset->reason) << c.name;
         EXPECT_EQ(health.Get(), reset->healthState.Get()) << c.name;
         break;
      case Stays:
         EXPECT_EQ(health.Get(), Entry().Get()) << c.name;
         break;
      case Initial:
         EXPECT_EQ(nullptr, dynamic_cast<MonitorHealthState*>(Entry().Get())) << c.name;
         EXPECT_TRUE(Entry()->reap) << c.name;
         break;
      }
      if (!c.logged.empty()) {
         EXPECT_EQ(1u, Occurrences(log.Text(), c.logged)) << c.name << "\n" << log.Text();
      }
   }
}

// The maximum and the window over the resets of the history; a Red VM
// heartbeat has run past its interval in every case.
TEST_F(HeartbeatStatesTest, ResetLimitCountsTheResetsInTheWindow)
{
   struct Case {
      const char* name;
      // The number of resets at which no further one is allowed. 0 refuses even the first reset,
      // while a negative number sets no limit: ten earlier resets still lead to an eleventh.
      int32_t maxFailures;
      // In seconds; -1 and anything below it mean that resets never leave the history.
      int32_t maxFailureWindow;
      // Seconds before the evaluation, oldest first.
      std::vector<int64_t> resetAges;
      bool reset;
      // The count once the evaluation has dropped what fell out of the window. A reset that has
      // been decided is not in it yet, because resets are counted on completion.
      int32_t countAfter;
      // False in the cases where the limit is reached and no window can lower the count again, so
      // that waiting cannot change the answer. With a window it stays true even when the reset is
      // refused, since an old reset will drop out in time.
      bool needsRecheck;
      std::string logged;
   } cases[] = {
      {"three resets without a window stop for ever", 3, -1, {7200, 7000, 6000}, false, 3, false,
       "Too many resets (3) for " + kVm},
      {"an hour's window drops an older reset", 3, 3600, {3601, 100, 50}, true, 2, true,
       "For VM " + kVm + ", expiring failure that falls outside failure window 3600. Current reset count becomes: 2 "
                         "and Max allowed reset count: 3"},
      {"a reset of exactly the window still counts", 3, 3600, {3600, 100, 50}, false, 3, true,
       "Too many resets (3) for " + kVm},
      {"a negative maximum never stops", -1, -1, {900, 800, 700, 600, 500, 400, 300, 200, 100, 50}, true, 10, true,
       ""},
      {"a window below -1 is no window", 3, -7, {7200, 7000, 6000}, false, 3, false, "Too many resets (3) for " + kVm},
      {"a maximum of 0 allows none", 0, -1, {}, false, 0, false, "Too many resets (0) for " + kVm},
      {"below the maximum", 3, -1, {100}, true, 1, true, ""},
   };
   // Moves the clock three hours on, so that the oldest reset, 7200 seconds back, still gets a
   // positive time.
   clock.Advance(3 * 3600 * kSecond);
   for (const Case& c : cases) {
      provider->settings.maxFailures = c.maxFailures;
      provider->settings.maxFailureWindow = c.maxFailureWindow;
      // Used without a table, so the answer of Evaluate can be examined directly.
      Ref<MonitorHeartbeatState> state(new MonitorHeartbeatState(kVm));
      state->MonitorHeartbeat(kVm, VmHeartbeat, Red, false, provider);
      // One second more than the provider's interval of 30. It must come before the history is
      // filled, because the ages are counted back from the moment of the evaluation.
      clock.Advance(31 * kSecond);
      for (int64_t age : c.resetAges) {
         // With a window of 3600, an age of 3601 is dropped and leaves 2 of 3, so the reset goes
         // ahead. An age of exactly 3600 is kept, the count stays at 3 and the reset is refused.
         state->resetTimes.push_back(Now() - age * kSecond);
      }
      OvoTest::CapturedLog log;
      Ref<State> next = state->Evaluate(kVm);
      auto* reset = dynamic_cast<ResetState*>(next.Get());
      EXPECT_EQ(c.reset, reset != nullptr) << c.name;
      // A refused reset leaves the health state in charge instead of giving the VM up.
      if (!c.reset) {
         EXPECT_EQ(state.Get(), next.Get()) << c.name;
      }
      EXPECT_EQ(c.countAfter, state->GetResetCount()) << c.name;
      EXPECT_EQ(c.needsRecheck, state->NeedsRecheck()) << c.name;
      if (!c.logged.empty()) {
         EXPECT_EQ(1u, Occurrences(log.Text(), c.logged)) << c.name << "\n" << log.Text();
      }
   }
}

// Shows what a completed reset writes back to the health state. A success adds one entry to the
// history and waits for recovery; a failure adds nothing and finishes at once. The failure timers
// are restarted for both heartbeat reasons, whether or not the reset succeeded, but are left alone
// after a crash.
TEST_F(HeartbeatStatesTest, HeartbeatResetCompletionCountsAndRestartsTimers)
{
   struct Case {
      VmHealth::FailureType reason;
      // Where the reset stands when the completion arrives. A failure may already come during the
      // I/O statistics check, before the reset itself has begun.
      ResetState::ResetProgressType from;
      bool succeeded;
      ResetState::ResetProgressType progress;
      int32_t count;
      bool timersRestarted;
      // The number in the message is read after the update: 1 after the first success, 0 after a
      // failure with no earlier reset.
      std::string logged;
   } cases[] = {
      {VmHealth::VmHeartbeatFailure, ResetState::RESETTING, true, ResetState::AWAITINGRECOVERY, 1, true,
       "Reset no 1 succeeded for VM " + kVm},
      {VmHealth::VmHeartbeatFailure, ResetState::CHECKINGIOSTATS, false, ResetState::FINISHED, 0, true,
       "Reset no 0 failed for VM " + kVm},
      {VmHealth::AppHeartbeatFailure, ResetState::RESETTING, false, ResetState::FINISHED, 0, true,
       "Reset no 0 failed for VM " + kVm},
      {VmHealth::GuestCrash, ResetState::RESETTING, true, ResetState::AWAITINGRECOVERY, 1, false,
       "Reset no 1 succeeded for VM " + kVm},
      {VmHealth::GuestCrash, ResetState::CHECKINGIOSTATS, false, ResetState::FINISHED, 0, false,
       "Reset no 0 failed for VM " + kVm},
   };
   for (const Case& c : cases) {
      Ref<MonitorHeartbeatState> health(new MonitorHeartbeatState(kVm));
      health->MonitorHeartbeat(kVm, VmHeartbeat, Red, false, provider);
      const int64_t redAt = Now();
      Ref<ResetState> reset(new ResetState(kVm, c.reason, health));
      // The stage is reached through the state's own methods. StartReset is also accepted straight
      // from PENDING, without a check before it.
      if (c.from == ResetState::CHECKINGIOSTATS) {
         reset->StartIoStatsCheck();
      } else {
         reset->StartReset();
      }
      // Without this gap a restarted timer and an untouched one would show the same time.
      clock.Advance(40 * kSecond);
      OvoTest::CapturedLog log;
      reset->ResetCompleted(c.succeeded, nullptr);
      EXPECT_EQ(c.progress, reset->progress) << c.reason << c.succeeded;
      EXPECT_EQ(c.succeeded, reset->result) << c.reason << c.succeeded;
      EXPECT_EQ(c.count, health->GetResetCount()) << c.reason << c.succeeded;
      // The timer must exist in either case, as the lookup throws if it is gone; just its start
      // differs.
      EXPECT_EQ(c.timersRestarted ? Now() : redAt, health->failureTimers.at(VmHeartbeat)) << c.reason << c.succeeded;
      EXPECT_EQ(1u, Occurrences(log.Text(), c.logged)) << log.Text();
   }
}

// After an APD cleared: a failed reset always leaves a count of at least 1;
// a reset already running or refused for the power state adds nothing more.
TEST_F(HeartbeatStatesTest, ApdClearedResetCompletionKeepsTheCountAtLeastOne)
{
   // The faults, the exceptions and the table of pointers to them are all locals of this test, so
   // the pointers in the cases stay valid through the loop.
   Ref<Plexo::MethodFault> inProgress(Zeb::Fault::TaskInProgress::Create());
   Ref<Plexo::MethodFault> powerState(Zeb::Fault::InvalidPowerState::Create());
   Ref<Plexo::MethodFault> invalidState(Zeb::Fault::InvalidState::Create());
   Plexo::MethodFault::Exception inProgressError(inProgress.Get());
   Plexo::MethodFault::Exception powerStateError(powerState.Get());
   Plexo::MethodFault::Exception invalidStateError(invalidState.Get());
   Lattix::Exception plainError("host agent gone");
   struct Case {
      const char* name;
      int32_t countBefore;
      bool succeeded;
      const Lattix::Exception* error;
      // For a running task or an invalid power state this is the larger of countBefore and 1: 2
      // stays 2 and 0 becomes 1. Another failure adds one, so 2 becomes 3, and a success sets the
      // count to 0. InvalidState falls under the other failures, although its name is close to
      // InvalidPowerState.
      int32_t countAfter;
   } cases[] = {
      {"task in progress over 2", 2, false, &inProgressError, 2},
      {"task in progress over 0", 0, false, &inProgressError, 1},
      {"invalid power state over 2", 2, false, &powerStateError, 2},
      {"another fault", 2, false, &invalidStateError, 3},
      {"an error without a fault", 1, false, &plainError, 2},
      {"no error at all", 0, false, nullptr, 1},
      {"success clears", 2, true, nullptr, 0},
   };
   for (const Case& c : cases) {
      Ref<CountingHealthState> health(new CountingHealthState(kVm));
      health->count = c.countBefore;
      Ref<ResetState> reset(new ResetState(kVm, VmHealth::ApdCleared, health));
      reset->StartReset();
      // Sent while the reset is running, to show that component events reach the health state in
      // the meantime.
      reset->MonitorComponent(kVm, Storage, Accessible, nullptr);
      EXPECT_EQ(Accessible, health->lastComponentState) << c.name;
      reset->ResetCompleted(c.succeeded, c.error);
      // Unlike a reset for a heartbeat, this one does not wait for recovery after a success but is
      // finished straight away.
      EXPECT_EQ(ResetState::FINISHED, reset->progress) << c.name;
      EXPECT_EQ(c.countAfter, health->count) << c.name;
      // The restart happens once for each completion, failed ones included.
      EXPECT_EQ(1, health->restarts) << c.name;
      // Finished: the health state decides again and replaces the reset.
      EXPECT_EQ(health.Get(), reset->Evaluate(kVm).Get()) << c.name;
   }
}

// Only a pending or finished reset hands the evaluation to its health state;
// the health state's answer (itself here: Red, timer not expired) replaces it.
TEST_F(HeartbeatStatesTest, ResetEvaluationDefersToTheHealthStateOnlyWhenPendingOrFinished)
{
   struct Case {
      ResetState::ResetProgressType progress;
      bool deferred;
   } cases[] = {
      {ResetState::PENDING, true},           {ResetState::CHECKINGIOSTATS, false},
      {ResetState::IOSTATSCHECKED, false},   {ResetState::RESETTING, false},
      {ResetState::AWAITINGRECOVERY, false}, {ResetState::FINISHED, true},
   };
   for (const Case& c : cases) {
      Ref<MonitorHeartbeatState> health(new MonitorHeartbeatState(kVm));
      health->MonitorHeartbeat(kVm, VmHeartbeat, Red, false, provider);
      Ref<ResetState> reset(new ResetState(kVm, VmHealth::VmHeartbeatFailure, health));
      // Set directly, since the evaluation depends on nothing else here and this spares the steps
      // that lead to each stage.
      reset->progress = c.progress;
      Ref<State> next = reset->Evaluate(kVm);
      // Both branches are cast to State, because the conditional operator needs one common type
      // and the two classes are siblings.
      EXPECT_EQ(c.deferred ? static_cast<State*>(health.Get()) : static_cast<State*>(reset.Get()), next.Get())
         << c.progress;
      // Evaluating must not move the reset on; its stage changes through the start and completion
      // calls and through recovery.
      EXPECT_EQ(c.progress, reset->progress);
   }
}

// Follows a reset that was asked for directly and has no health state behind it. A failure puts it
// back to PENDING, so it can be issued again, and the success in the third round ends it.
TEST_F(HeartbeatStatesTest, FailedImmediateResetIsIssuedAgainUntilItSucceeds)
{
   EXPECT_EQ(VmOpTable::ADDED, table->ImmediateReset(kVm));
   Ref<ImmediateResetState> reset(dynamic_cast<ImmediateResetState*>(Entry().Get()));
   ASSERT_TRUE(reset);
   // Rounds 0 and 1 fail and round 2 succeeds. The assertion on PENDING at the top of the next
   // round is what checks the return after a failure.
   for (int attempt = 0; attempt < 3; ++attempt) {
      table->EvaluateTable();
      ASSERT_EQ(reset.Get(), Entry().Get());
      ASSERT_EQ(ImmediateResetState::PENDING, reset->progress);
      reset->StartReset();
      // A Red heartbeat during an immediate reset neither replaces the entry nor starts
      // monitoring.
      EXPECT_EQ(VmOpTable::UNCHANGED, table->MonitorHeartbeat(kVm, VmHeartbeat, Red, false));
      table->EvaluateTable();
      EXPECT_EQ(ImmediateResetState::RESETTING, reset->progress);
      reset->ResetCompleted(attempt == 2);
   }
   EXPECT_EQ(ImmediateResetState::FINISHED, reset->progress);
   EXPECT_TRUE(reset->result);
   // The finished state is exchanged at the next evaluation, not by the completion itself.
   table->EvaluateTable();
   EXPECT_EQ(nullptr, dynamic_cast<ImmediateResetState*>(Entry().Get()));
   EXPECT_TRUE(Entry()->reap);
}

// A cancel takes the reset out of the table while its work is still under way, so the completion
// arrives later and must change nothing.
TEST_F(HeartbeatStatesTest, CancelDuringAnImmediateResetLeavesTheLateCompletionNothingToDo)
{
   table->ImmediateReset(kVm);
   // This reference keeps the reset alive after the cancel has replaced it in the table.
   Ref<ImmediateResetState> reset(dynamic_cast<ImmediateResetState*>(Entry().Get()));
   ASSERT_TRUE(reset);
   reset->StartReset();
   EXPECT_EQ(VmOpTable::CHANGED, table->CancelImmediateReset(kVm));
   EXPECT_EQ(ImmediateResetState::FINISHED, reset->progress);
   Ref<State> current = Entry();
   EXPECT_EQ(nullptr, dynamic_cast<ImmediateResetState*>(current.Get()));
   EXPECT_TRUE(current->reap);

   // Reports success for the VM. It is offered first to the state that took the place of the reset
   // and then to the cancelled reset itself.
   VmImmediateResetCompletionVisitor completion(kVm, true);
   current->Accept(&completion);
   reset->Accept(&completion);
   EXPECT_EQ(ImmediateResetState::FINISHED, reset->progress);
   // The late success is not taken over: the result keeps the value it had at the cancel.
   EXPECT_FALSE(reset->result);
   EXPECT_EQ(current.Get(), Entry().Get());
   // Removes the entry because the cancel left a state with reap set.
   table->Reap();
   EXPECT_TRUE(table->_table.empty());
}

TEST_F(HeartbeatStatesTest, DescribeTexts)
{
   // A state that has seen no event has no provider yet, which prints as 0, and its lists of
   // heartbeats and resets add nothing to the text.
   Ref<MonitorHeartbeatState> empty(new MonitorHeartbeatState(kVm));
   EXPECT_EQ("VmOperationState(MonitorHeartbeat, " + kVm + ", reap=false, _configProvider=0_guestKernelCrashed=false)",
             empty->Describe());

   Ref<MonitorHeartbeatState> health(new MonitorHeartbeatState(kVm));
   // The time of the Red heartbeat is part of the expected text, so it is noted before the events;
   // the clock stands still in this test.
   const int64_t start = Now();
   health->MonitorHeartbeat(kVm, VmHeartbeat, Green, false, provider);
   health->MonitorHeartbeat(kVm, AppHeartbeat, Red, false, provider);
   health->MonitorHeartbeat(kVm, GuestKernelCrash, Gray, true, provider);
   // The history is written directly: two resets, 7 and 2 seconds before the start, printed in
   // this order.
   health->resetTimes = {start - 7 * kSecond, start - 2 * kSecond};
   std::ostringstream address;
   // The cast to the base class comes first, because the address of a base part can differ from
   // that of the whole object and the state prints the pointer it holds.
   address << static_cast<const void*>(static_cast<VmMonitoringConfigProvider*>(provider.Get()));
   // The heartbeats appear in the order of their type numbers, not of arrival: the app heartbeat
   // is type 0 and comes first although it was sent second. Only the Red one has a running timer
   // and so a time.
   const std::string healthText = "VmOperationState(MonitorHeartbeat, " + kVm + ", reap=false, _configProvider=" +
                                  address.str() + ", hbType=0, hbValue=2, time=" + std::to_string(start) +
                                  ", hbType=1, hbValue=1, hbType=2, hbValue=0_guestKernelCrashed=true, reset@" +
                                  std::to_string(start - 7 * kSecond) + ", reset@" +
                                  std::to_string(start - 2 * kSecond) + ")";
   EXPECT_EQ(healthText, health->Describe());

   Ref<ResetState> reset(new ResetState(kVm, VmHealth::AppHeartbeatFailure, health));
   reset->StartReset();
   // The text of the health state is nested whole inside that of the reset, so a change to the one
   // also changes the other. The stage is printed as a number, 3 for RESETTING.
   EXPECT_EQ("VmOperationState(Reset, " + kVm + ", reap=false, healthState=" + healthText + ", progress=3, result=0)",
             reset->Describe());

   Ref<ImmediateResetState> immediate(new ImmediateResetState(kVm));
   immediate->StartReset();
   // The stages of an immediate reset are numbered separately: here RESETTING is 1 and FINISHED is
   // 2.
   EXPECT_EQ("VmOperationState(Immediate Reset, " + kVm + ", reap=false, progress=1, result=0)",
             immediate->Describe());
   immediate->ResetCompleted(true);
   immediate->reap = true;
   EXPECT_EQ("VmOperationState(Immediate Reset, " + kVm + ", reap=true, progress=2, result=1)",
             immediate->Describe());
}

// Calls made in the wrong order or to the wrong kind of state must stop the program instead of
// being ignored. ASSERT marks a broken precondition, NOT_REACHED an event that the state does not
// handle at all.
TEST_F(HeartbeatStatesTest, BrokenInvariantsAreFatal)
{
   struct Case {
      const char* name;
      // Wrapped in a function so that nothing happens while the table is built; the call is made
      // inside the macro that expects the panic.
      std::function<void()> run;
      const char* message;
   } cases[] = {
      {"reset started during the check",
       [] {
          // Once the check has started, it has to pass before the reset may start.
          Ref<ResetState> reset(new ResetState(kVm, VmHealth::VmHeartbeatFailure, new MonitorHeartbeatState(kVm)));
          reset->StartIoStatsCheck();
          reset->StartReset();
       },
       "ASSERT "},
      {"completion before the reset started",
       [] {
          // A completion needs a check or a reset under way; in PENDING there is nothing to
          // complete.
          Ref<ResetState> reset(new ResetState(kVm, VmHealth::AppHeartbeatFailure, new MonitorHeartbeatState(kVm)));
          reset->ResetCompleted(true, nullptr);
       },
       "ASSERT "},
      {"immediate completion before the reset started",
       [] {
          Ref<ImmediateResetState> reset(new ImmediateResetState(kVm));
          reset->ResetCompleted(true);
       },
       "ASSERT "},
      {"health state of another VM",
       [] {
          // A reset and its health state must belong to the same VM, and building the reset is
          // already enough to fail.
          Ref<ResetState> reset(new ResetState(kVm, VmHealth::GuestCrash,
                                               new MonitorHeartbeatState("/ulmo/volumes/ds1/vm2/vm2.cfg")));
       },
       "ASSERT "},
      {"heartbeat to an APD reset",
       [this] {
          // A reset after an APD takes component events, so a heartbeat is a mistake of the
          // caller. This case captures the fixture because it needs the provider.
          Ref<ResetState> reset(new ResetState(kVm, VmHealth::ApdCleared, new CountingHealthState(kVm)));
          reset->MonitorHeartbeat(kVm, VmHeartbeat, Red, false, provider);
       },
       "ASSERT "},
      {"component count on the heartbeat state",
       [] {
          // The heartbeat state derives its count from the history, and clearing that count is
          // left to the component side.
          Ref<MonitorHeartbeatState> health(new MonitorHeartbeatState(kVm));
          health->ClearResetCount();
       },
       "NOT_REACHED "},
      {"placement event to a reset",
       [] {
          Ref<ImmediateResetState> reset(new ImmediateResetState(kVm));
          reset->Place(kVm, kFailover);
       },
       "NOT_REACHED "},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(c.run(), c.message) << c.name;
   }
}

} // namespace
