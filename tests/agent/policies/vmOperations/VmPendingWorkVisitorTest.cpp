/*
 * Drives VmPendingWorkVisitor over hand-built VM states and compares what it gathered with
 * expected text. The fixture's builders put a state at a chosen progress, Accept hands it to a
 * visitor, and Collected turns the visitor's containers into a single string. A visit also changes
 * the state, so the tests check progress and reap afterwards, and visit the same objects
 * repeatedly to see that work is handed out once per step. Further tests cover a walk over a
 * VmOpTable, the log lines written during a visit, and the panic on a state already marked for
 * reaping.
 */
#include "agent/policies/vmOperations/VmPendingWorkVisitor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/interfaces/PlacementTypes.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/VmOpTable.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/policies/TestMonitoringProvider.h"

using Ivex::PlacementType;
using Lattix::Ref;
using namespace Ivex::Policies::VmOperations;

namespace {

const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";

// The numbers are what PlacementTypeName receives, and the expected texts below rely on its
// answers: 0 gives VmFailover, 1 gives FtRestartSecondary and 2 gives VmReservation.
constexpr PlacementType kFailover = static_cast<PlacementType>(0);
constexpr PlacementType kFtRestartSecondary = static_cast<PlacementType>(1);
constexpr PlacementType kReservation = static_cast<PlacementType>(2);

std::string Name(PlacementType type)
{
   return Ivex::Placement::PlacementTypeName(static_cast<int32_t>(type));
}

// What the visitor collected, one entry per item.
std::string Collected(const VmPendingWorkVisitor& visitor)
{
   // The sections come in a fixed order, whatever order the states were visited in. A rescan is
   // therefore last in the text even when the state that asked for it was visited before others.
   std::ostringstream text;
   for (const auto& entry : visitor.placements) {
      text << "place " << entry.first << " " << Name(entry.second) << ";";
   }
   for (const auto& entry : visitor.cancellations) {
      text << "cancel " << entry.first << " " << Name(entry.second) << ";";
   }
   for (const auto& entry : visitor.ioStatsChecks) {
      // The second value is the failure type printed as a number. The cases below expect 0 for
      // AppHeartbeatFailure, 1 for VmHeartbeatFailure, 2 for GuestCrash and 3 for ApdCleared.
      text << "iocheck " << entry.first << " " << entry.second << ";";
   }
   for (const auto& entry : visitor.resets) {
      text << "reset " << entry.first << " " << entry.second << ";";
   }
   for (const std::string& vmId : visitor.immediateResets) {
      text << "immediate " << vmId << ";";
   }
   for (const auto& entry : visitor.reservationRequests) {
      // The entry holds a state, not a plain value. If that state belongs to another VM than its
      // key, the suffix appears in the text and breaks the comparison.
      text << "reserve " << entry.first << (entry.second->vmId == entry.first ? "" : " (other state)") << ";";
   }
   for (const auto& entry : visitor.terminations) {
      text << "terminate " << entry.first << (entry.second->vmId == entry.first ? "" : " (other state)") << ";";
   }
   if (visitor.rescanNeeded) {
      text << "rescan;";
   }
   return text.str();
}

// The progress of a state that has one, else -1.
int32_t ProgressOf(State& state)
{
   // The progress enums are separate types that share the int32_t result, so a number means
   // something only together with the kind of state. Callers compare it with an enumerator of the
   // state they built.
   if (auto* reset = dynamic_cast<ResetState*>(&state)) {
      return reset->progress;
   }
   if (auto* immediate = dynamic_cast<ImmediateResetState*>(&state)) {
      return immediate->progress;
   }
   if (auto* terminate = dynamic_cast<TerminateState*>(&state)) {
      return terminate->progress;
   }
   return -1;
}

class VmPendingWorkVisitorTest : public ::testing::Test {
protected:
   // GoogleTest runs this once, before the first test of the suite, so the shared application is
   // there before any state is built.
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   Ref<State> Reset(VmHealth::FailureType reason, ResetState::ResetProgressType progress)
   {
      Ref<ResetState> state(new ResetState(kVm, reason, new MonitorHeartbeatState(kVm)));
      // Progress is written directly, which lets a case start in the middle of a reset, for
      // example at IOSTATSCHECKED, without walking through the earlier steps.
      state->progress = progress;
      return state;
   }
   Ref<State> Immediate(ImmediateResetState::ImmediateResetProgressType progress)
   {
      Ref<ImmediateResetState> state(new ImmediateResetState(kVm));
      state->progress = progress;
      return state;
   }
   Ref<State> Terminate(TerminateState::TerminateProgressType progress)
   {
      Ref<TerminateState> state(new TerminateState(kVm, true, new MonitorComponentState(kVm)));
      state->progress = progress;
      return state;
   }
   // A heartbeat that turned Red, with resets already done.
   Ref<State> Heartbeat(bool failing, int32_t resets)
   {
      Ref<MonitorHeartbeatState> state(new MonitorHeartbeatState(kVm));
      // Heartbeat cases depend on the monitoring settings of this provider: with it, two earlier
      // resets still lead to a rescan and three do not.
      state->_configProvider = OvoTest::GuestMonitoringProvider();
      if (failing) {
         // A failing heartbeat needs both the timer and the Red colour. With failing set to false,
         // neither is touched and the visit asks for nothing.
         state->failureTimers[VmHeartbeat] = clock.GetMonotonicTimeMicros();
         state->heartbeats[VmHeartbeat] = Red;
      }
      for (int32_t count = 0; count < resets; ++count) {
         // The resets all carry the test clock's time, so they count as recent ones.
         state->resetTimes.push_back(clock.GetMonotonicTimeMicros());
      }
      return state;
   }
   Ref<State> Component(bool failing)
   {
      Ref<MonitorComponentState> state(new MonitorComponentState(kVm));
      if (failing) {
         state->failureTimers[Storage] = clock.GetMonotonicTimeMicros();
         // ApdTimeout on Storage is the component failure that makes the visitor ask for a rescan.
         state->componentStates[Storage] = ApdTimeout;
      }
      return state;
   }

   // GoogleTest builds a new fixture for each test, so no test sees a clock used by another.
   OvoTest::TestClock clock;
};

TEST_F(VmPendingWorkVisitorTest, EachStateContributesItsDueWorkAndAdvances)
{
   struct Case {
      const char* name;
      std::function<Ref<State>()> make;
      std::string collected;
      // The progress after the visit; -1 for a state without one.
      int32_t progress;
      bool reaped;
   };
   // The leading space separates the verb from the id, so "place" + vm reads like the output of
   // Collected.
   const std::string vm = " " + kVm;
   // The builders are stored as functions and run inside the loop below, so each case gets its own
   // state under its own trace. They capture by reference, which is fine because they are called
   // before this scope ends.
   const std::vector<Case> cases = {
      {"place and cancel",
       [&] {
          Ref<PlaceState> state(new PlaceState(kVm, kFailover, false));
          // The flag in requests tells the two kinds apart: true ends up in cancellations, false
          // in placements. Here type 0 is placed and type 1 is cancelled.
          state->requests[kFtRestartSecondary] = true;
          return Ref<State>(state);
       },
       "place" + vm + " VmFailover;cancel" + vm + " FtRestartSecondary;", -1, true},
      {"a later place of the same state wins",
       [&] {
          Ref<PlaceState> state(new PlaceState(kVm, kFailover, false));
          // Both requests are places for the same VM, and placements keeps one entry per VM id.
          // Type 0 goes in first, then type 2 replaces it, leaving only VmReservation.
          state->requests[kReservation] = false;
          return Ref<State>(state);
       },
       "place" + vm + " VmReservation;", -1, true},
      {"monitor", [&] { return Ref<State>(new MonitorState(kVm, 10)); }, "rescan;", -1, false},
      {"extended monitor is seen as a monitor", [&] { return Ref<State>(new ExtendedMonitorState(kVm, 15)); },
       "rescan;", -1, false},
      {"vm heartbeat reset checks io first", [&] { return Reset(VmHealth::VmHeartbeatFailure, ResetState::PENDING); },
       "iocheck" + vm + " 1;", ResetState::CHECKINGIOSTATS, false},
      {"guest crash reset checks io first", [&] { return Reset(VmHealth::GuestCrash, ResetState::PENDING); },
       "iocheck" + vm + " 2;", ResetState::CHECKINGIOSTATS, false},
      {"app heartbeat reset at once", [&] { return Reset(VmHealth::AppHeartbeatFailure, ResetState::PENDING); },
       "reset" + vm + " 0;", ResetState::RESETTING, false},
      {"apd cleared reset at once", [&] { return Reset(VmHealth::ApdCleared, ResetState::PENDING); },
       "reset" + vm + " 3;", ResetState::RESETTING, false},
      {"io check passed resets",
       [&] { return Reset(VmHealth::VmHeartbeatFailure, ResetState::IOSTATSCHECKED); }, "reset" + vm + " 1;",
       ResetState::RESETTING, false},
      {"io check running", [&] { return Reset(VmHealth::VmHeartbeatFailure, ResetState::CHECKINGIOSTATS); }, "",
       ResetState::CHECKINGIOSTATS, false},
      {"reset running", [&] { return Reset(VmHealth::AppHeartbeatFailure, ResetState::RESETTING); }, "",
       ResetState::RESETTING, false},
      {"awaiting recovery", [&] { return Reset(VmHealth::GuestCrash, ResetState::AWAITINGRECOVERY); }, "",
       ResetState::AWAITINGRECOVERY, false},
      {"immediate reset", [&] { return Immediate(ImmediateResetState::PENDING); },
       "immediate" + vm + ";rescan;", ImmediateResetState::RESETTING, false},
      {"immediate reset running", [&] { return Immediate(ImmediateResetState::RESETTING); }, "",
       ImmediateResetState::RESETTING, false},
      {"red heartbeat with resets left", [&] { return Heartbeat(true, 2); }, "rescan;", -1, false},
      {"red heartbeat without resets left", [&] { return Heartbeat(true, 3); }, "", -1, false},
      {"healthy heartbeat", [&] { return Heartbeat(false, 0); }, "", -1, false},
      {"failed component", [&] { return Component(true); }, "rescan;", -1, false},
      {"healthy component", [&] { return Component(false); }, "", -1, false},
      {"terminate asks for a reservation", [&] { return Terminate(TerminateState::PENDING); }, "reserve" + vm + ";",
       TerminateState::REQUESTRESERVATION, false},
      {"terminate ready", [&] { return Terminate(TerminateState::READY); }, "terminate" + vm + ";",
       TerminateState::TERMINATING, false},
      {"waiting for the reservation", [&] { return Terminate(TerminateState::REQUESTRESERVATION); }, "",
       TerminateState::REQUESTRESERVATION, false},
      {"terminate running", [&] { return Terminate(TerminateState::TERMINATING); }, "", TerminateState::TERMINATING,
       false},
      {"idle", [&] { return Ref<State>(new InitialState(kVm)); }, "", -1, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<State> state = c.make();
      VmPendingWorkVisitor visitor;
      // The visit must come before the checks on progress and reap, because it is what moves them.
      // A PENDING VmHeartbeatFailure reset, for instance, is at CHECKINGIOSTATS afterwards.
      state->Accept(&visitor);
      EXPECT_EQ(c.collected, Collected(visitor));
      EXPECT_EQ(c.progress, ProgressOf(*state));
      // Among these cases only the place states are marked for reaping by the visit; the others
      // stay for later passes.
      EXPECT_EQ(c.reaped, state->reap);
   }
}

TEST_F(VmPendingWorkVisitorTest, WorkInProgressIsNotCollectedAgain)
{
   Ref<State> reset = Reset(VmHealth::VmHeartbeatFailure, ResetState::PENDING);
   Ref<State> immediate(new ImmediateResetState("/ulmo/volumes/ds2/vm2/vm2.cfg"));
   Ref<State> terminate(new TerminateState("/ulmo/volumes/ds1/vm3/vm3.cfg", true,
                                           new MonitorComponentState("/ulmo/volumes/ds1/vm3/vm3.cfg")));
   auto pass = [&] {
      // Each pass has a new visitor, so an empty second result can only come from the progress
      // kept in the states.
      VmPendingWorkVisitor visitor;
      // The list copies the Refs, not the states, so progress made in one pass is still there in
      // the next.
      for (const Ref<State>& state : {reset, immediate, terminate}) {
         state->Accept(&visitor);
      }
      return Collected(visitor);
   };
   EXPECT_EQ("iocheck " + kVm + " 1;immediate /ulmo/volumes/ds2/vm2/vm2.cfg;"
             "reserve /ulmo/volumes/ds1/vm3/vm3.cfg;rescan;",
             pass());
   // The states now stand at CHECKINGIOSTATS, RESETTING and REQUESTRESERVATION, none of which
   // yields work. The rescan is gone too, as the immediate reset asks for it only while PENDING.
   EXPECT_EQ("", pass());

   // The I/O check calls for the reset, the master grants the reservation: one more step each.
   dynamic_cast<ResetState*>(reset.Get())->IoStatsCheckPassed();
   auto* terminating = dynamic_cast<TerminateState*>(terminate.Get());
   // The call takes a Ref to the very state it is made on; terminate keeps holding the same
   // object, so the raw pointer stays valid.
   terminating->ReservationGranted(Ref<TerminateState>(terminating));
   EXPECT_EQ("reset " + kVm + " 1;terminate /ulmo/volumes/ds1/vm3/vm3.cfg;", pass());
   // RESETTING and TERMINATING are again waiting steps, so nothing is handed out twice.
   EXPECT_EQ("", pass());
}

TEST_F(VmPendingWorkVisitorTest, ATablePassCollectsInVmIdOrder)
{
   Ref<VmOpTable> table(new VmOpTable());
   // The ids are inserted out of order on purpose of the comparison: '/' sorts before '0', so ds1/
   // precedes ds10/, and ds10 precedes ds2 because characters are compared, not numbers.
   const std::vector<std::string> vmIds = {"/ulmo/volumes/ds2/b/b.cfg", "/ulmo/volumes/ds1/z/z.cfg",
                                           "/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds10/c/c.cfg"};
   for (const std::string& vmId : vmIds) {
      Ref<ResetState> reset(new ResetState(vmId, VmHealth::AppHeartbeatFailure, new MonitorHeartbeatState(vmId)));
      table->_table[vmId] = reset;
   }
   // An idle state in the table must leave no trace in the result.
   table->_table["/ulmo/volumes/ds3/idle/idle.cfg"] = new InitialState("/ulmo/volumes/ds3/idle/idle.cfg");
   VmPendingWorkVisitor visitor;
   for (const auto& entry : table->_table) {
      entry.second->Accept(&visitor);
   }
   EXPECT_EQ("reset /ulmo/volumes/ds1/a/a.cfg 0;reset /ulmo/volumes/ds1/z/z.cfg 0;"
             "reset /ulmo/volumes/ds10/c/c.cfg 0;reset /ulmo/volumes/ds2/b/b.cfg 0;",
             Collected(visitor));
}

TEST_F(VmPendingWorkVisitorTest, RecheckDecisionsAreLogged)
{
   // Several expected lines are at trivia level, so the policy logger has to stay raised for the
   // whole loop; the object must outlive it.
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   struct Case {
      const char* name;
      std::function<Ref<State>()> make;
      std::string logged;
      std::string level;
   };
   const std::vector<Case> cases = {
      {"red heartbeat", [&] { return Heartbeat(true, 0); }, "Red heartbeat detected. Need to recheck", "verbose"},
      {"healthy heartbeat", [&] { return Heartbeat(false, 0); }, "No need to recheck MonitorHeartbeatState", "verbose"},
      {"failed component", [&] { return Component(true); }, "Failed component state detected. Need to recheck",
       "trivia"},
      {"healthy component", [&] { return Component(false); }, "No need to recheck MonitorComponentState", "trivia"},
      {"reservation", [&] { return Terminate(TerminateState::PENDING); },
       "TerminateState Transition: PENDING => REQUESTRESERVATION", "trivia"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<State> state = c.make();
      // Capturing starts after the state is built and ends with the iteration, so a match comes
      // from this case's visit and not from an earlier one.
      OvoTest::CapturedLog log;
      VmPendingWorkVisitor visitor;
      state->Accept(&visitor);
      // Both the message and its level are checked: the heartbeat decisions are expected at
      // verbose, the component ones at trivia. On a mismatch the captured text is printed.
      EXPECT_EQ(c.level, OvoTest::LevelOf(log.Text(), c.logged)) << log.Text();
   }
}

TEST_F(VmPendingWorkVisitorTest, VisitingAStateMarkedForReapingIsFatal)
{
   // These cover a place, a monitor, a heartbeat and a component state, each of which would yield
   // work if it were not marked.
   const std::vector<std::function<Ref<State>()>> makers = {
      [&] { return Ref<State>(new PlaceState(kVm, kFailover, false)); },
      [&] { return Ref<State>(new MonitorState(kVm, 10)); },
      [&] { return Heartbeat(true, 0); },
      [&] { return Component(true); },
   };
   for (size_t index = 0; index < makers.size(); ++index) {
      SCOPED_TRACE(index);
      Ref<State> state = makers[index]();
      // Setting the mark by hand stands for a state that an earlier visit has finished with, as
      // happens to a PlaceState after its first visit.
      state->reap = true;
      VmPendingWorkVisitor visitor;
      OVO_EXPECT_PANIC(state->Accept(&visitor), "ASSERT ");
   }
}

} // namespace
