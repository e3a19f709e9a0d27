/*
 * Feeds events straight into a VmOpTable and checks three things: the returned result code, the
 * state object now stored under the VM ID in `_table`, and the text that was logged or dumped. The
 * result follows the object a state hands back: no entry before gives ADDED, another object
 * CHANGED, the same object UNCHANGED, and an exception FAILED with the old entry kept. States that
 * are finished carry a reap flag and stay in the table until Reap is called. The last test leaves
 * the table aside and checks which Visit overload a state's Accept picks for visitors that know
 * different classes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/VmOpTable.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/policies/TestMonitoringProvider.h"

using Ivex::PlacementType;
using Lattix::Ref;
using namespace Ivex::Policies::VmOperations;

namespace {

const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";
// The numbers are tied to names by the logged texts the tests expect: Place with 0 shows up as
// VmFailover and with 2 as VmReservation.
constexpr PlacementType kFailover = static_cast<PlacementType>(0);
constexpr PlacementType kReservation = static_cast<PlacementType>(2);

// Counts matches that do not overlap, since the search goes on behind the last match: "aa" is
// found twice in "aaaa". The needle must not be empty, or the search would stay at one position
// and the loop would not end.
size_t Occurrences(const std::string& text, const std::string& needle)
{
   size_t count = 0;
   for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
      ++count;
   }
   return count;
}

// A state whose placement events fail.
class RefusingState : public InitialState {
public:
   explicit RefusingState(const std::string& vmId) : InitialState(vmId) {}
   // Leaves by exception before a new state exists, so the table has nothing to store. The text
   // comes back behind "State transition error: " in the log.
   Ref<State> Place(const std::string&, PlacementType) override { throw BadStateTransitionEx("refused"); }
   std::string Describe() const override { return "refusing"; }
};

// gtest builds a new fixture for every test, so each one starts with an empty table. Members are
// destroyed in reverse order: the table and its states go before the clock.
class VmOpTableTest : public ::testing::Test {
protected:
   // Runs once, before the first fixture and therefore before the first clock, table or logger is
   // built.
   static void SetUpTestSuite() { OvoTest::CommonTestApp::Get(); }

   OvoTest::TestClock clock;
   Ref<VmOpTable> table{new VmOpTable()};
   // Built with the fixture, so the level is in place before a test body logs its first event.
   OvoTest::RaisedLogLevel level{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
};

// Takes one VM through three results in a row; each step depends on the entry the step before left
// behind.
TEST_F(VmOpTableTest, SingleVmOperationsReportAddedChangedUnchanged)
{
   OvoTest::CapturedLog log;
   EXPECT_EQ(VmOpTable::ADDED, table->Place(kVm, kReservation));
   // Holding a reference keeps the first state alive, so an equal address further down means the
   // same object and not a new one at a reused address.
   Ref<State> placed = table->_table[kVm];
   EXPECT_NE(nullptr, dynamic_cast<PlaceState*>(placed.Get()));
   // UNCHANGED speaks of the object, not of its content: the PlaceState takes the failover in and
   // returns itself.
   EXPECT_EQ(VmOpTable::UNCHANGED, table->Place(kVm, kFailover));
   EXPECT_EQ(placed.Get(), table->_table[kVm].Get());
   EXPECT_EQ(VmOpTable::CHANGED, table->Monitor(kVm, 10));
   EXPECT_NE(nullptr, dynamic_cast<MonitorState*>(table->_table[kVm].Get()));
   std::string text = log.Text();
   EXPECT_EQ(1u, Occurrences(text, "VM ID: " + kVm + ": Added new state to table: VmOperationState(Placement, [ "
                                                   "(VmReservation,PLACE) ] " + kVm + ", reap=false)"));
   // Old and new state are one object here, so even the "old" text shows the content after the
   // event: the failover is added and the reservation has gone from PLACE to CANCEL.
   EXPECT_EQ(1u, Occurrences(text, "VM ID: " + kVm + ": Old state: VmOperationState(Placement, [ (VmFailover,PLACE) "
                                                   "(VmReservation,CANCEL) ] " + kVm +
                                      ", reap=false) same as new state: VmOperationState(Placement"));
   EXPECT_EQ(1u, Occurrences(text, "VM ID: " + kVm + ": Old state: VmOperationState(Placement, [ (VmFailover,PLACE) "
                                                   "(VmReservation,CANCEL) ] " + kVm +
                                      ", reap=false) changed to new state: VmOperationState(Monitor, vmid="));
}

// Follows the reap flag: an event that finds a reapable entry treats the VM as new, and Reap is
// what takes such entries out.
TEST_F(VmOpTableTest, ReapableStateIsReplacedByAFreshEntry)
{
   // A Green heartbeat on a new VM leaves a reapable idle state.
   EXPECT_EQ(VmOpTable::ADDED, table->MonitorHeartbeat(kVm, VmHeartbeat, Green, false));
   // Must stop the test on failure: operator[] on the next line would insert an empty reference
   // for a missing key and then go through it.
   ASSERT_EQ(1u, table->_table.size());
   EXPECT_TRUE(table->_table[kVm]->reap);
   // The next operation starts over: added, not changed.
   EXPECT_EQ(VmOpTable::ADDED, table->Place(kVm, kFailover));
   EXPECT_NE(nullptr, dynamic_cast<PlaceState*>(table->_table[kVm].Get()));

   // Evaluation makes an idle state reapable; Reap removes it and keeps the others.
   table->_table["/ulmo/volumes/ds1/idle/idle.cfg"] = new InitialState("/ulmo/volumes/ds1/idle/idle.cfg");
   // Evaluation marks but does not remove, hence still two entries. The PlaceState of the other VM
   // is not marked and survives the Reap.
   table->EvaluateTable();
   EXPECT_EQ(2u, table->_table.size());
   table->Reap();
   ASSERT_EQ(1u, table->_table.size());
   EXPECT_EQ(kVm, table->_table.begin()->first);
}

// An immediate reset takes over the entry even when the heartbeat state has just recorded a reset.
TEST_F(VmOpTableTest, ImmediateResetReplacesAHeartbeatHistory)
{
   Ref<MonitorHeartbeatState> heartbeat(new MonitorHeartbeatState(kVm));
   // One reset at the present clock time; it neither delays nor refuses the immediate reset, which
   // still starts as PENDING.
   heartbeat->resetTimes.push_back(clock.GetMonotonicTimeMicros());
   table->_table[kVm] = heartbeat;
   EXPECT_EQ(VmOpTable::CHANGED, table->ImmediateReset(kVm));
   auto* reset = dynamic_cast<ImmediateResetState*>(table->_table[kVm].Get());
   ASSERT_NE(nullptr, reset);
   EXPECT_EQ(ImmediateResetState::PENDING, reset->progress);
   EXPECT_EQ(VmOpTable::ADDED, table->ImmediateReset("/ulmo/volumes/ds1/vm2/vm2.cfg"));
}

// With a state of another kind the cancel fails and leaves it in place; with no entry at all it
// counts as accepted.
TEST_F(VmOpTableTest, CancelImmediateResetOnlyCancelsAnImmediateReset)
{
   table->_table[kVm] = new MonitorHeartbeatState(kVm);
   OvoTest::CapturedLog log;
   EXPECT_EQ(VmOpTable::FAILED, table->CancelImmediateReset(kVm));
   EXPECT_NE(nullptr, dynamic_cast<MonitorHeartbeatState*>(table->_table[kVm].Get()));
   EXPECT_EQ(1u, Occurrences(log.Text(), "No immediate reset state to cancel"));

   // Without an entry the cancel leaves a reapable idle state, which Reap removes.
   const std::string other = "/ulmo/volumes/ds1/vm2/vm2.cfg";
   EXPECT_EQ(VmOpTable::ADDED, table->CancelImmediateReset(other));
   // Looks the key up with count, because operator[] would create the entry whose presence is
   // being checked.
   ASSERT_EQ(1u, table->_table.count(other));
   EXPECT_TRUE(table->_table[other]->reap);
   table->Reap();
   EXPECT_EQ(0u, table->_table.count(other));
   EXPECT_EQ(1u, table->_table.count(kVm));
}

// The variants without a VM ID feed one event to every entry and hand back how many VMs ended with
// each result.
TEST_F(VmOpTableTest, AllVmEventsCountResultsPerCode)
{
   table->_vmMonitoringConfigProvider = OvoTest::GuestMonitoringProvider();
   for (const char* id : {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/b/b.cfg", "/ulmo/volumes/ds1/c/c.cfg"}) {
      table->_table[id] = new InitialState(id);
   }
   table->_table[kVm] = new MonitorHeartbeatState(kVm);
   // Starts from sevens to show that the call sets the counts anew: if it added to them, the third
   // would be 11 instead of 4.
   VmOpTable::Counts counts{7, 7, 7, 7, 7};
   table->MonitorHeartbeat(VmHeartbeat, Gray, false, counts);
   EXPECT_EQ((VmOpTable::Counts{0, 0, 4, 0}), counts);
   EXPECT_EQ(4u, table->_table.size());

   // Reapable states are fed too; no entry is added or removed.
   VmOpTable::Counts componentCounts;
   // Leaves the three idle states, so the expected count falls from 4 to 3.
   table->_table.erase(kVm);
   table->MonitorComponent(Storage, Accessible, componentCounts);
   EXPECT_EQ((VmOpTable::Counts{0, 0, 3, 0}), componentCounts);
   EXPECT_EQ(3u, table->_table.size());
}

// The entry must still be the very object that refused the event, not a copy or an empty
// reference.
TEST_F(VmOpTableTest, FailedTransitionKeepsThePreviousState)
{
   Ref<State> refusing(new RefusingState(kVm));
   table->_table[kVm] = refusing;
   OvoTest::CapturedLog log;
   EXPECT_EQ(VmOpTable::FAILED, table->Place(kVm, kFailover));
   EXPECT_EQ(refusing.Get(), table->_table[kVm].Get());
   EXPECT_EQ(1u, Occurrences(log.Text(), "State transition error: refused"));
}

TEST_F(VmOpTableTest, DumpWritesTheTableItsProvidersAndOneLinePerState)
{
   Ref<Lattix::StringWriter> empty = Lattix::CreateStringWriter();
   // The second argument is the indent of the first line. Members stand 4 deeper, so 2 gives 6
   // here, while the 0 further down gives 4, and 8 for the state lines.
   table->Dump(empty.Get(), 2);
   EXPECT_EQ("  VmOpTable = (object)\n"
             "      _vmMonitoringConfigProvider = NULL\n"
             "      _daktConfigProvider = NULL\n"
             "      _table = (hash table)\n",
             empty->GetString());

   Ref<OvoTest::TestMonitoringProvider> provider = OvoTest::GuestMonitoringProvider();
   table->_vmMonitoringConfigProvider = provider;
   table->Place(kVm, kFailover);
   std::ostringstream address;
   // The table keeps the provider as a VmMonitoringConfigProvider. With several bases that part
   // can have another address than the whole object, so the cast to the interface comes before the
   // one to void*.
   address << static_cast<const void*>(static_cast<VmMonitoringConfigProvider*>(provider.Get()));
   Ref<Lattix::StringWriter> full = Lattix::CreateStringWriter();
   table->Dump(full.Get(), 0);
   EXPECT_EQ("VmOpTable = (object)\n"
             "    _vmMonitoringConfigProvider = " + address.str() + "\n"
             "    _daktConfigProvider = NULL\n"
             "    _table = (hash table)\n"
             "        State = VmOperationState(Placement, [ (VmFailover,PLACE) ] " + kVm + ", reap=false)\n",
             full->GetString());
}

// Visitors that name the class they were handed.
class StateOnlyVisitor : public Visitor<State> {
public:
   void Visit(State&) override { seen = "State"; }
   // Stays at this value when Accept finds no overload to call, which makes a missing visit
   // visible.
   std::string seen = "nothing";
};

// Knows a single class in the middle of the hierarchy, to show that states outside that branch are
// passed over.
class MonitorOnlyVisitor : public Visitor<MonitorState> {
public:
   void Visit(MonitorState&) override { seen = "MonitorState"; }
   std::string seen = "nothing";
};

// The bases the pending-work visitor has.
class PendingWorkShapedVisitor : public Visitor<PlaceState>,
                                 public Visitor<MonitorState>,
                                 public Visitor<ResetState>,
                                 public Visitor<ImmediateResetState>,
                                 public Visitor<MonitorHeartbeatState>,
                                 public Visitor<MonitorComponentState>,
                                 public Visitor<TerminateState> {
public:
   // One object is seven visitors, one for each base, so the stored name tells which of them
   // Accept chose.
   void Visit(PlaceState&) override { seen = "PlaceState"; }
   void Visit(MonitorState&) override { seen = "MonitorState"; }
   void Visit(ResetState&) override { seen = "ResetState"; }
   void Visit(ImmediateResetState&) override { seen = "ImmediateResetState"; }
   void Visit(MonitorHeartbeatState&) override { seen = "MonitorHeartbeatState"; }
   void Visit(MonitorComponentState&) override { seen = "MonitorComponentState"; }
   void Visit(TerminateState&) override { seen = "TerminateState"; }
   std::string seen = "nothing";
};

// Mixes a common base, a class between and a class at the end of a branch. A state could match
// InitialState as well as a nearer class, and the nearer one has to win.
class HealthAndInitialVisitor : public Visitor<MonitorHealthState>,
                                public Visitor<InitialState>,
                                public Visitor<ExtendedMonitorState> {
public:
   void Visit(MonitorHealthState&) override { seen = "MonitorHealthState"; }
   void Visit(InitialState&) override { seen = "InitialState"; }
   void Visit(ExtendedMonitorState&) override { seen = "ExtendedMonitorState"; }
   std::string seen = "nothing";
};

// Each state is shown to four visitors. An ExtendedMonitorState reaches the MonitorState overload
// of the pending-work visitor, which has none for it, but its own overload in the health visitor.
TEST_F(VmOpTableTest, VisitorSeesTheNearestClassItKnows)
{
   Ref<MonitorHeartbeatState> heartbeat(new MonitorHeartbeatState(kVm));
   Ref<MonitorComponentState> component(new MonitorComponentState(kVm));
   // The three texts are the `seen` values expected for that state. The visitor for plain State
   // has no column, as it is reached in every row.
   struct Case {
      Ref<State> state;
      const char* pendingWork;
      const char* monitorOnly;
      const char* healthAndInitial;
   } cases[] = {
      {new InitialState(kVm), "nothing", "nothing", "InitialState"},
      {new PlaceState(kVm, kFailover, false), "PlaceState", "nothing", "InitialState"},
      {new MonitorState(kVm, 10), "MonitorState", "MonitorState", "InitialState"},
      {new ExtendedMonitorState(kVm, 10), "MonitorState", "MonitorState", "ExtendedMonitorState"},
      {heartbeat, "MonitorHeartbeatState", "nothing", "MonitorHealthState"},
      {new MonitorComponentState(kVm), "MonitorComponentState", "nothing", "MonitorHealthState"},
      {new ResetState(kVm, VmHealth::VmHeartbeatFailure, heartbeat), "ResetState", "nothing", "InitialState"},
      {new ImmediateResetState(kVm), "ImmediateResetState", "nothing", "InitialState"},
      {new TerminateState(kVm, false, component), "TerminateState", "nothing", "InitialState"},
   };
   for (const Case& c : cases) {
      // New visitors for each case, so that "nothing" cannot be hidden by a visit from the row
      // before.
      PendingWorkShapedVisitor pendingWork;
      MonitorOnlyVisitor monitorOnly;
      HealthAndInitialVisitor healthAndInitial;
      StateOnlyVisitor stateOnly;
      c.state->Accept(&pendingWork);
      c.state->Accept(&monitorOnly);
      c.state->Accept(&healthAndInitial);
      c.state->Accept(&stateOnly);
      // A null visitor has to be accepted without effect; there is no result to compare, the call
      // just has to return.
      c.state->Accept(nullptr);
      // One side is a std::string, so the texts are compared and not the pointers.
      EXPECT_EQ(c.pendingWork, pendingWork.seen) << c.state->Describe();
      EXPECT_EQ(c.monitorOnly, monitorOnly.seen) << c.state->Describe();
      EXPECT_EQ(c.healthAndInitial, healthAndInitial.seen) << c.state->Describe();
      EXPECT_EQ("State", stateOnly.seen) << c.state->Describe();
   }
}

} // namespace
