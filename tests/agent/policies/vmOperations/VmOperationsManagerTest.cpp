#include "agent/policies/vmOperations/VmOperationsManager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/inventory/hal/StatsProviderImpl.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/TempDir.h"
#include "tests/support/execution/RecordingEventManager.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/policies/TestMonitoringProvider.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/FakePerfManager.h"

using Ivex::PlacementType;
using Ivex::Inventory::FT_PRIMARY;
using Ivex::Inventory::FT_SECONDARY;
using Ivex::Inventory::POWERED_OFF;
using Ivex::Inventory::POWERED_ON;
using Lattix::Ref;
using namespace Ivex::Policies::VmOperations;

namespace {

// The clock counts in microseconds.
constexpr int64_t kSecond = 1000000;
// The expected log lines name these: 0 is logged as 'VmFailover' and 2 as 'VmReservation'.
constexpr PlacementType kFailover = static_cast<PlacementType>(0);
constexpr PlacementType kFtRestartSecondary = static_cast<PlacementType>(1);
constexpr PlacementType kReservation = static_cast<PlacementType>(2);
// Zeb::VirtualMachine::FaultToleranceState.
constexpr int32_t kFtEnabled = 2;
constexpr int32_t kFtRunning = 5;

const std::string kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";

using VmTypes = Ivex::Placement::PlacementManager::VmTypes;
using VmTypeMultimap = Ivex::Placement::PlacementManager::VmTypeMultimap;

// A state whose events answer as the test says: a new state, itself, or a
// failed transition.
class ScriptedState : public InitialState {
public:
   // In the table's terms NEXT gives CHANGED, SAME gives UNCHANGED and REFUSE gives FAILED, so a
   // test can pick the result without building the real states.
   enum Answer { NEXT, SAME, REFUSE };

   ScriptedState(const std::string& vmId, Answer answer) : InitialState(vmId), answer(answer) {}

   Ref<State> Place(const std::string&, PlacementType) override { return Answer(); }
   Ref<State> Cancel(const std::string&, PlacementType) override { return Answer(); }
   Ref<State> Monitor(const std::string&, int64_t) override { return Answer(); }
   // A plain InitialState becomes reapable when it is evaluated. Returning itself untouched keeps
   // the scripted state in the table.
   Ref<State> Evaluate(const std::string&) override { return this; }
   Ref<State> MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                               const Ref<VmMonitoringConfigProvider>&) override
   {
      return Answer();
   }
   Ref<State> MonitorComponent(const std::string&, ComponentType, ComponentState,
                               const Ref<DaktConfigProvider>&) override
   {
      return Answer();
   }
   std::string Describe() const override { return "scripted"; }

   Answer answer;

private:
   Ref<State> Answer()
   {
      switch (answer) {
      case NEXT:
         // The follower answers SAME, so a VM changes once and then settles; a second event on it
         // reports no change.
         return new ScriptedState(vmId, SAME);
      case SAME:
         return this;
      case REFUSE:
         break;
      }
      // Reached by REFUSE through its break. The throw stands behind the switch, so the method has
      // no path that ends without a result.
      throw BadStateTransitionEx("refused");
   }
};

// A component protection provider with everything off, for tests that need a provider to be set
// but no response from it.
class NoProtection : public DaktConfigProvider, public Lattix::ObjectImpl {
public:
   // The empty reference suffices, because the methods below ignore the settings they are given.
   Ref<Settings> GetVmSettings(const std::string&) override { return Ref<Settings>(); }
   bool IsDaktEnabled() override { return false; }
   bool IsApdResponseEnabled(const std::string&, const Ref<Settings>&) override { return false; }
   bool IsApdTerminateEnabled(const std::string&, const Ref<Settings>&) override { return false; }
   bool IsPdlTerminateEnabled(const std::string&, const Ref<Settings>&) override { return false; }
   bool IsReservationNotNeeded(const std::string&, const Ref<Settings>&) override { return false; }
};

// Puts a recording placement manager in place of the global one around each test and offers
// helpers to fill the inventory.
class VmOperationsManagerTest : public OvoTest::Inventory::InventoryFixture {
protected:
   // Members are initialised before the constructor body runs, so `placement` already exists when
   // it is made global.
   VmOperationsManagerTest() { Ivex::Placement::SetPlacementManager(placement); }
   // Runs before the members are destroyed: the global is cleared while the fixture still holds
   // the recorder.
   ~VmOperationsManagerTest() override { Ivex::Placement::SetPlacementManager(nullptr); }

   // A VM of the inventory on another host, protected unless said otherwise.
   Ref<Ivex::Inventory::Vm> AddProtectedVm(const std::string& vmId, bool isProtected = true)
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {"host-2"});
      // Taken after AddVm has returned, and just for the write to the new VM.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->desiredProtected = isProtected;
      return vm;
   }
   // A protected FT pair in the given power and FT states.
   void AddFtPair(const std::string& primary, const std::string& secondary, int32_t primaryPower,
                  int32_t secondaryPower, int32_t ftState)
   {
      // Both halves are added before the lock is taken below, since AddProtectedVm takes the same
      // inventory lock itself.
      Ref<Ivex::Inventory::Vm> first = AddProtectedVm(primary);
      Ref<Ivex::Inventory::Vm> second = AddProtectedVm(secondary);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      first->ftRole = FT_PRIMARY;
      first->powerState = primaryPower;
      first->ftState = ftState;
      // The link goes both ways, each half holding the other's ID, so the pair can be found from
      // either VM.
      first->ftPair = secondary;
      second->ftRole = FT_SECONDARY;
      second->powerState = secondaryPower;
      second->ftState = ftState;
      second->ftPair = primary;
   }

   void ClearPlacementRecords()
   {
      // Empties both lists under the recorder's own lock. Without this the records of one case
      // would run on into the next.
      placement->WithLock([&] {
         placement->placed.clear();
         placement->cancelled.clear();
      });
   }

   int64_t Now() { return clock_.GetMonotonicTimeMicros(); }

   Ref<OvoTest::RecordingPlacement> placement{new OvoTest::RecordingPlacement()};
   // Has an empty hook and is not started in this fixture, so a pass happens when a test calls
   // ProcessPendingWork or moves the clock to a rescan.
   Ref<Ivex::WorkQueue> queue{new Ivex::WorkQueue("PolicyManager", [] {})};
   // Declared after the queue, because members are initialised in that order and the manager is
   // built with it.
   Ref<VmOperationsManager> operations{new VmOperationsManager(queue)};
};

// Crosses five events with four table results, 20 runs in all, and checks the returned bool and
// the level and text of the log line.
TEST_F(VmOperationsManagerTest, EventsAnswerAndLogByTheTableResult)
{
   OvoTest::RaisedLogLevel verbose(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_VERBOSE);
   operations->SetVmMonitoringConfigProvider(new OvoTest::TestMonitoringProvider());
   operations->SetDaktConfigProvider(new NoProtection());
   struct Event {
      const char* name;
      std::function<bool(VmOperationsManager&, const std::string&)> call;
      // The line with %2 for the outcome.
      std::string line;
      // A new VM's state is logged.
      bool logsAdded;
   };
   // %1 stands for the VM ID and %2 for the outcome word. Cancel is the one event that says
   // nothing about a VM without an entry, although it still returns true.
   const std::vector<Event> events = {
      {"place", [](VmOperationsManager& m, const std::string& vm) { return m.Place(vm, kFailover); },
       "VM ID %1: %2 to 'Placement' state for 'VmFailover'", true},
      {"cancel", [](VmOperationsManager& m, const std::string& vm) { return m.Cancel(vm, kReservation); },
       "VM ID %1: %2 to 'Cancel' state for 'VmReservation'", false},
      {"monitor", [](VmOperationsManager& m, const std::string& vm) { return m.Monitor(vm, 10); },
       "VM ID %1: %2 to 'MonitorPower' state", true},
      {"heartbeat",
       [](VmOperationsManager& m, const std::string& vm) { return m.MonitorHeartbeat(vm, VmHeartbeat, Green, true); },
       "VM ID %1: %2 to a heartbeat monitoring state. type=1, value=1 guestKernelCrashed=true", true},
      {"component",
       [](VmOperationsManager& m, const std::string& vm) { return m.MonitorComponent(vm, Storage, Accessible); },
       "VM ID %1: %2 to a component monitoring state. type=1, value=2", true},
   };
   struct Outcome {
      const char* name;
      // Null: the VM has no entry yet.
      std::function<Ref<State>(const std::string&)> entry;
      // False for a refused transition alone; an event that changes nothing counts as accepted.
      bool accepted;
      // Empty: nothing logged; else the outcome word and the level.
      std::string word;
      std::string level;
   };
   // An unchanged state logs no outcome line, so its word and level are empty.
   const std::vector<Outcome> outcomes = {
      {"added", nullptr, true, "Transitioned", "verbose"},
      {"changed", [](const std::string& vm) { return Ref<State>(new ScriptedState(vm, ScriptedState::NEXT)); }, true,
       "Transitioned", "verbose"},
      {"unchanged", [](const std::string& vm) { return Ref<State>(new ScriptedState(vm, ScriptedState::SAME)); },
       true, "", ""},
      {"failed", [](const std::string& vm) { return Ref<State>(new ScriptedState(vm, ScriptedState::REFUSE)); },
       false, "Could not transition", "error"},
   };
   int32_t count = 0;
   for (const Event& event : events) {
      for (const Outcome& outcome : outcomes) {
         SCOPED_TRACE(std::string(event.name) + ", " + outcome.name);
         // The counter gives every run its own VM, vm1 to vm20, so "added" finds no entry left by
         // an earlier run.
         const std::string vm = "/ulmo/volumes/ds1/vm" + std::to_string(++count) + "/vm.cfg";
         // Plants the scripted state under the manager's lock. The lock is released at the end of
         // this block, before the event is sent to the manager.
         if (outcome.entry) {
            YoxMutex::ScopedLock hold(operations->_lock.Get());
            operations->_vmOpTable->_table[vm] = outcome.entry(vm);
         }
         // Begins after the planting and just before the event, so the text belongs to this run.
         OvoTest::CapturedLog log;
         EXPECT_EQ(outcome.accepted, event.call(*operations, vm));
         std::string prefix = "VM ID " + vm + ": ";
         // The std::string on one side makes this a comparison of texts; two plain char pointers
         // would be compared by address.
         bool logged = !outcome.word.empty() && (outcome.name != std::string("added") || event.logsAdded);
         if (!logged) {
            // Looks for both possible openings of an outcome line, since other lines may well
            // mention the VM.
            EXPECT_EQ(std::string::npos, log.Text().find(prefix + "Transitioned")) << log.Text();
            EXPECT_EQ(std::string::npos, log.Text().find(prefix + "Could not")) << log.Text();
            continue;
         }
         std::string line = event.line;
         // The first run, for example, looks for "VM ID /ulmo/volumes/ds1/vm1/vm.cfg: Transitioned
         // to 'Placement' state for 'VmFailover'" at level verbose.
         line.replace(line.find("%2"), 2, outcome.word);
         line.replace(line.find("%1"), 2, vm);
         EXPECT_EQ(outcome.level, OvoTest::LevelOf(log.Text(), line)) << log.Text();
      }
   }
}

// A reset for a new VM is accepted and logged as verbose. A cancel that meets a heartbeat state
// returns false, logs an error and leaves that state in the table.
TEST_F(VmOperationsManagerTest, ImmediateResetEventsReportTheirTransitions)
{
   OvoTest::RaisedLogLevel verbose(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   EXPECT_TRUE(operations->ImmediateReset(kVm));
   EXPECT_EQ("verbose", OvoTest::LevelOf(log.Text(), "VM ID " + kVm + ": Transitioned to 'Reset' state"));

   const std::string monitored = "/ulmo/volumes/ds1/vm2/vm2.cfg";
   {
      YoxMutex::ScopedLock hold(operations->_lock.Get());
      operations->_vmOpTable->_table[monitored] = new MonitorHeartbeatState(monitored);
   }
   EXPECT_FALSE(operations->CancelImmediateReset(monitored));
   EXPECT_EQ("error",
             OvoTest::LevelOf(log.Text(), "VM ID " + monitored + ": Could not transition to 'Cancel Immediate Reset' state"));
   EXPECT_NE(nullptr, dynamic_cast<MonitorHeartbeatState*>(operations->_vmOpTable->_table[monitored].Get()));
}

// Events for all VMs give one line per kind of result with a count, instead of one line per VM.
TEST_F(VmOperationsManagerTest, AllVmEventsLogTheirCounts)
{
   OvoTest::RaisedLogLevel verbose(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_VERBOSE);
   struct Case {
      const char* name;
      std::function<void(VmOperationsManager&)> call;
      std::string kind;
      // Type and value are logged as numbers: AppHeartbeat and Red appear as 0 and 2, Storage and
      // Pdl as 1 and 6.
      std::string typeAndValue;
   };
   const std::vector<Case> cases = {
      {"heartbeat", [](VmOperationsManager& m) { m.MonitorHeartbeat(AppHeartbeat, Red, false); },
       "heartbeat monitoring state", "type=0, value=2"},
      {"component", [](VmOperationsManager& m) { m.MonitorComponent(Storage, Pdl); }, "component monitoring state",
       "type=1, value=6"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
         YoxMutex::ScopedLock hold(operations->_lock.Get());
         auto& table = operations->_vmOpTable->_table;
         // Needed for the second case: the first one has turned the NEXT states into SAME states,
         // and the count of changed VMs would then be 0 instead of 2.
         table.clear();
         for (const char* vm : {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/b/b.cfg"}) {
            table[vm] = new ScriptedState(vm, ScriptedState::NEXT);
         }
         table["/ulmo/volumes/ds1/c/c.cfg"] = new ScriptedState("/ulmo/volumes/ds1/c/c.cfg", ScriptedState::SAME);
         table["/ulmo/volumes/ds1/d/d.cfg"] = new ScriptedState("/ulmo/volumes/ds1/d/d.cfg", ScriptedState::REFUSE);
      }
      OvoTest::CapturedLog log;
      c.call(*operations);
      std::string text = log.Text();
      // Of the four VMs a and b change, d refuses and c stays as it is. That gives a 2 and a 1;
      // the unchanged VM appears in neither line.
      EXPECT_EQ("verbose", OvoTest::LevelOf(text, "2 VMs transitioned to a " + c.kind + ". " + c.typeAndValue)) << text;
      EXPECT_EQ("error", OvoTest::LevelOf(text, "1 VMs encountered errors in transitioning to a " + c.kind + ". " +
                                          c.typeAndValue))
         << text;
      // Every VM had an entry, so none was added and the line for new entries must be missing.
      EXPECT_EQ(std::string::npos, text.find("VMs entered into a")) << text;
      EXPECT_EQ(4u, operations->_vmOpTable->_table.size());
   }
}

// Checks that the value Unmonitored removes waiting reservation requests, for the named VM or for
// all VMs, while Accessible leaves them alone.
TEST_F(VmOperationsManagerTest, UnmonitoredComponentsDropPendingReservationRequests)
{
   const std::vector<std::string> vms = {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/b/b.cfg",
                                         "/ulmo/volumes/ds1/c/c.cfg"};
   // Puts back a request for each of the three VMs before a case runs, so the cases do not depend
   // on what an earlier one removed.
   auto fill = [&] {
      YoxMutex::ScopedLock hold(operations->_lock.Get());
      for (const std::string& vm : vms) {
         Ref<TerminateState> state(new TerminateState(vm, true, new MonitorComponentState(vm)));
         // Nothing runs this operation here. It has a null argument and a callback that does
         // nothing, as the test looks at the key alone.
         operations->_daktReservationRequests[vm] = new VmOperationsManager::RequestVmReservationOperation(
            vm, state, nullptr, [](const std::string&, const Ref<TerminateState>&,
                                   Ivex::VmReservationResult::ResultValue) {});
      }
   };
   // Copies the keys under the lock and sorts them, so the result does not hang on the container's
   // order. `vms` is already sorted and can be compared directly.
   auto pending = [&] {
      YoxMutex::ScopedLock hold(operations->_lock.Get());
      std::vector<std::string> ids;
      for (const auto& entry : operations->_daktReservationRequests) {
         ids.push_back(entry.first);
      }
      std::sort(ids.begin(), ids.end());
      return ids;
   };
   struct Case {
      const char* name;
      std::function<void(VmOperationsManager&)> call;
      std::vector<std::string> left;
   };
   // Unmonitored for b, for example, leaves a and c, whereas Accessible for b leaves all three.
   const std::vector<Case> cases = {
      {"one VM unmonitored", [&](VmOperationsManager& m) { m.MonitorComponent(vms[1], Storage, Unmonitored); },
       {vms[0], vms[2]}},
      {"one VM still failing", [&](VmOperationsManager& m) { m.MonitorComponent(vms[1], Storage, Accessible); },
       vms},
      {"every VM unmonitored", [](VmOperationsManager& m) { m.MonitorComponent(Storage, Unmonitored); }, {}},
      {"every VM accessible", [](VmOperationsManager& m) { m.MonitorComponent(Storage, Accessible); }, vms},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      fill();
      c.call(*operations);
      EXPECT_EQ(c.left, pending());
   }
}

// The manager and its table hold a reference each, and one setter call must fill both; otherwise
// the states would be handed another provider than the manager uses.
TEST_F(VmOperationsManagerTest, ProvidersAreSetInTheManagerAndItsTable)
{
   Ref<OvoTest::TestMonitoringProvider> monitoring(new OvoTest::TestMonitoringProvider());
   Ref<NoProtection> protection(new NoProtection());
   operations->SetVmMonitoringConfigProvider(monitoring);
   operations->SetDaktConfigProvider(protection);
   EXPECT_EQ(monitoring.Get(), operations->_vmMonitoringConfigProvider.Get());
   EXPECT_EQ(monitoring.Get(), operations->_vmOpTable->_vmMonitoringConfigProvider.Get());
   EXPECT_EQ(protection.Get(), operations->_daktConfigProvider.Get());
   EXPECT_EQ(protection.Get(), operations->_vmOpTable->_daktConfigProvider.Get());

   // Null is not a way to unset a provider: it ends in an assertion.
   OVO_EXPECT_PANIC(operations->SetVmMonitoringConfigProvider(nullptr), "ASSERT ");
   OVO_EXPECT_PANIC(operations->SetDaktConfigProvider(nullptr), "ASSERT ");
}

// Each case feeds placement events to an empty table and runs the pending
// work once: what goes to placement, what is cancelled.
TEST_F(VmOperationsManagerTest, PendingPlacementsAreResolvedFilteredAndCancelled)
{
   const std::string plain = "/ulmo/volumes/ds1/plain/plain.cfg";
   const std::string unprotected = "/ulmo/volumes/ds1/unprotected/unprotected.cfg";
   const std::string absent = "/ulmo/volumes/ds1/absent/absent.cfg";
   const std::string offPrimary = "/ulmo/volumes/ds1/off/off.cfg";
   const std::string offSecondary = "/ulmo/volumes/ds2/off/off.cfg";
   const std::string runPrimary = "/ulmo/volumes/ds1/run/run.cfg";
   const std::string runSecondary = "/ulmo/volumes/ds2/run/run.cfg";
   const std::string halfPrimary = "/ulmo/volumes/ds1/half/half.cfg";
   const std::string halfSecondary = "/ulmo/volumes/ds2/half/half.cfg";
   AddProtectedVm(plain);
   AddProtectedVm(unprotected, false);
   // A failover asked for the primary of this pair brings both halves to placement, in one list.
   AddFtPair(offPrimary, offSecondary, POWERED_OFF, POWERED_OFF, kFtEnabled);
   // Both halves are on and running, so a failover request yields no placement. The reservation
   // cancel sent along with it still goes through.
   AddFtPair(runPrimary, runSecondary, POWERED_ON, POWERED_ON, kFtRunning);
   // The primary is on and its secondary is off. A failover for the secondary becomes a
   // restart-secondary request under the primary's ID, and the primary's own failover is
   // cancelled.
   AddFtPair(halfPrimary, halfSecondary, POWERED_ON, POWERED_OFF, kFtEnabled);

   struct Case {
      const char* name;
      std::function<void(VmOperationsManager&)> events;
      // One inner list for each call to placement, so an empty outer list means that no call was
      // made.
      std::vector<VmTypes> placed;
      // A multimap, because one pair may be cancelled twice: in the first case once by the
      // failover placement itself and once by the explicit Cancel.
      VmTypeMultimap cancelled;
      std::string logged;
      std::string level;
   };
   const std::vector<Case> cases = {
      {"a failover placement cancels the secondary restart",
       [&](VmOperationsManager& m) {
          m.Place(plain, kFailover);
          m.Cancel(plain, kFtRestartSecondary);
       },
       {{{plain, kFailover}}},
       {{plain, kFtRestartSecondary}, {plain, kFtRestartSecondary}},
       "Sending a list of 1 VMs to the placement manager for placement", "info"},
      {"an unprotected VM is not placed", [&](VmOperationsManager& m) { m.Place(unprotected, kFailover); },
       {},
       {{unprotected, kFtRestartSecondary}},
       "VM ID " + unprotected + ": not protected, dropping 0 from list", "warning"},
      {"a VM outside the inventory is not placed", [&](VmOperationsManager& m) { m.Place(absent, kFailover); },
       {},
       {{absent, kFtRestartSecondary}},
       "VM ID " + absent + ": not in inventory, dropping 0 from list", "warning"},
      {"both halves of a pair that is off", [&](VmOperationsManager& m) { m.Place(offPrimary, kFailover); },
       {{{offPrimary, kFailover}, {offSecondary, kFailover}}},
       {{offPrimary, kFtRestartSecondary}, {offSecondary, kFtRestartSecondary}},
       "Sending a list of 2 VMs to the placement manager for placement", "info"},
      {"a running pair needs no placement",
       [&](VmOperationsManager& m) {
          m.Place(runPrimary, kFailover);
          m.Cancel(runSecondary, kReservation);
       },
       {},
       {{runSecondary, kReservation}},
       "No placement information returned for VM " + runPrimary + ", skipping processing", "verbose"},
      {"the running half restarts its secondary", [&](VmOperationsManager& m) { m.Place(halfSecondary, kFailover); },
       {{{halfPrimary, kFtRestartSecondary}}},
       {{halfPrimary, kFailover}},
       "Sending a list of 1 VMs to the placement manager for placement", "info"},
      {"an empty table still cancels", [](VmOperationsManager&) {}, {}, {}, "No rescan of the operations table",
       "trivia"},
   };
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ClearPlacementRecords();
      c.events(*operations);
      // Starts after the events, so the line searched for comes from the pass.
      OvoTest::CapturedLog log;
      operations->ProcessPendingWork();
      EXPECT_EQ(c.placed, placement->Placed());
      // Each pass makes one cancellation call, even with an empty list as in the last case. The
      // assertion also guards the access to the first element below.
      ASSERT_EQ(1u, placement->Cancelled().size());
      EXPECT_EQ(c.cancelled, placement->Cancelled()[0]);
      EXPECT_EQ(c.level, OvoTest::LevelOf(log.Text(), c.logged)) << log.Text();
      // Every placement state is reaped after its pass.
      EXPECT_TRUE(operations->_vmOpTable->_table.empty());
   }
}

// A monitored VM needs passes although no event arrives, so each pass that leaves a waiting state
// behind schedules the next.
TEST_F(VmOperationsManagerTest, RescanIsScheduledWhileStatesWaitForTime)
{
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   const std::string scheduled = "Callback to rescan the operations table has been scheduled for 3 seconds from now";
   const std::string already = "Callback to rescan the operations table is already scheduled";
   {
      OvoTest::CapturedLog log;
      // With nothing in the table the pass must leave no callback on the clock.
      operations->ProcessPendingWork();
      EXPECT_NE(std::string::npos, log.Text().find("No rescan of the operations table is needed"));
      EXPECT_TRUE(clock_.PendingDueTimes().empty());
   }

   operations->Monitor(kVm, 10);
   int64_t start = Now();
   {
      OvoTest::CapturedLog log;
      operations->ProcessPendingWork();
      // The second pass finds the callback pending and adds no other, which the single due time
      // further down confirms.
      operations->ProcessPendingWork();
      std::string text = log.Text();
      EXPECT_EQ("trivia", OvoTest::LevelOf(text, scheduled)) << text;
      EXPECT_EQ("trivia", OvoTest::LevelOf(text, already)) << text;
      EXPECT_LT(text.find(scheduled), text.find(already));
   }
   EXPECT_EQ(std::vector<int64_t>{start + 3 * kSecond}, clock_.PendingDueTimes());

   // The rescan runs the pending work: one more cancellation call, and the
   // still monitored VM asks for the next rescan.
   size_t runs = placement->Cancelled().size();
   clock_.Advance(3 * kSecond);
   EXPECT_EQ(runs + 1, placement->Cancelled().size());
   // The rescan at 3 s has scheduled the next one 3 s after itself, so the due time is 6 s from
   // the start.
   EXPECT_EQ(std::vector<int64_t>{start + 6 * kSecond}, clock_.PendingDueTimes());

   // At the monitor's end the VM goes to placement; nothing more to wait for.
   clock_.Advance(9 * kSecond);
   // The clock now stands 12 s after the start. Rescans come at 6, 9 and 12 s, and the last is the
   // first of them past the monitor's 10.
   EXPECT_TRUE(operations->_vmOpTable->_table.empty());
   EXPECT_TRUE(clock_.PendingDueTimes().empty());
}

// The delay is the caller's and not fixed at the default: 20 times 3 s gives 60 s.
TEST_F(VmOperationsManagerTest, RescanDelayIsTheRequestedOne)
{
   int64_t start = Now();
   EXPECT_TRUE(operations->RequestRescan(20 * operations->_rescanDelaySecs));
   // Asks for an earlier time while a rescan is pending. The request is refused and does not bring
   // the due time forward.
   EXPECT_FALSE(operations->RequestRescan(operations->_rescanDelaySecs));
   EXPECT_EQ(std::vector<int64_t>{start + 60 * kSecond}, clock_.PendingDueTimes());
   clock_.Advance(60 * kSecond);
   // The 60 s rescan made one pass, and with an empty table it asked for no other.
   EXPECT_EQ(1u, placement->Cancelled().size());
}

// The rescan reaches the manager through a weak link: a released manager is
// gone, and its pending rescan does nothing.
TEST_F(VmOperationsManagerTest, PendingRescanDoesNotKeepTheManager)
{
   operations->Monitor(kVm, 10);
   operations->ProcessPendingWork();
   ASSERT_EQ(1u, clock_.PendingDueTimes().size());
   // An own reference lets the table outlive the manager, so its count can show whether the
   // manager is really gone.
   Ref<VmOpTable> table = operations->_vmOpTable;
   // Drops the fixture's reference while the callback is still on the clock. Had the callback held
   // the manager, the table would count 2 references.
   operations = nullptr;
   // The table's only other holder was the manager.
   EXPECT_EQ(1, table->GetRefCount());
   clock_.Advance(3 * kSecond);
   // Still the one call from the pass before the release, although the clock has reached the due
   // time.
   EXPECT_EQ(1u, placement->Cancelled().size());
}

// The manager's dump contains the table's own dump, indented further, and ends with the rescan
// flag.
TEST_F(VmOperationsManagerTest, DumpShowsTheTableAndTheRescan)
{
   std::ostringstream address;
   address << static_cast<const void*>(operations->_vmOpTable.Get());
   auto dump = [&] {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      operations->Dump(writer.Get(), 2);
      return writer->GetString();
   };
   // With an indent of 2 the members stand at 6, the nested table at 10 and its members at 14, the
   // same step of 4 as in a dump of the table alone.
   auto expected = [&](const char* pending) {
      return "  VmOperationsManager = (object)\n"
             "      _vmOpTable = " + address.str() + "\n"
             "          VmOpTable = (object)\n"
             "              _vmMonitoringConfigProvider = NULL\n"
             "              _daktConfigProvider = NULL\n"
             "              _table = (hash table)\n"
             "      _vmOpTable rescan pending = " + pending + "\n";
   };
   EXPECT_EQ(expected("false"), dump());
   // Sets the flag without an event, so the table part of the text stays the same and the last
   // line alone differs.
   operations->RequestRescan(operations->_rescanDelaySecs);
   EXPECT_EQ(expected("true"), dump());
}

// The pass has to stop at an assertion when no placement manager is set. The path in the expected
// text ties the panic to the manager's own source.
TEST_F(VmOperationsManagerTest, MissingPlacementManagerIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         Ivex::Placement::SetPlacementManager(nullptr);
         operations->ProcessPendingWork();
      },
      "ASSERT agent/policies/vmOperations/VmOperationsManager.cpp");
}

// A placement manager that takes the operations manager's lock and keeps it.
class LockTakingPlacement : public OvoTest::RecordingPlacement {
public:
   // Returns with the lock still held. The cancellation comes after the pass and before the
   // collected work, so the manager meets its check there with the lock taken.
   void CancelPlacement(const VmTypeMultimap&) override { operations->_lock->Lock(); }

   Ref<VmOperationsManager> operations;
};

// Work has to start with the manager's lock free. The first part trips the check through a whole
// pass, the second through each step on its own.
TEST_F(VmOperationsManagerTest, StartingWorkWhileHoldingTheLockIsFatal)
{
   Ref<LockTakingPlacement> taking(new LockTakingPlacement());
   taking->operations = operations;
   Ivex::Placement::SetPlacementManager(taking);
   OVO_EXPECT_PANIC(operations->ProcessPendingWork(), "ASSERT agent/policies/vmOperations/VmOperationsManager.cpp");
   // The placement manager stays installed after this, and its strong reference would keep the
   // operations manager alive with it.
   taking->operations = nullptr;

   // Each work step checks it before it looks at its list.
   struct Case {
      const char* name;
      std::function<void(VmOperationsManager&)> step;
   };
   // The lists are empty on purpose: the check has to fire even when there is nothing to do.
   const std::vector<Case> cases = {
      {"io checks", [](VmOperationsManager& m) { m.PerformIoStatsChecks({}); }},
      {"resets", [](VmOperationsManager& m) { m.PerformResets({}); }},
      {"reservation requests", [](VmOperationsManager& m) { m.PerformVmReservationRequest({}); }},
      {"terminations", [](VmOperationsManager& m) { m.PerformTerminations({}); }},
      {"immediate resets", [](VmOperationsManager& m) { m.PerformImmediateResets({}); }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OVO_EXPECT_PANIC(
         {
            operations->_lock->Lock();
            c.step(*operations);
         },
         "ASSERT ");
   }
}

// Records as its base does. A run of the pending work on the policy queue
// waits in CancelPlacement, after its pass and before it starts the work it
// collected, until a rescan run on the test thread gets there too: a few
// times, each wait bounded.
class MeetingPlacement : public OvoTest::RecordingPlacement {
public:
   // Limits how often the queue thread waits. With 10 s for each wait, it also limits the time
   // lost when no partner comes.
   static constexpr int32_t kMeetings = 5;

   void CancelPlacement(const VmTypeMultimap& vms) override
   {
      // Records before the meeting lock is taken, so every call is counted whether or not it goes
      // on to wait.
      RecordingPlacement::CancelPlacement(vms);
      std::unique_lock<std::mutex> guard(meetingLock_);
      // The rescan side does not wait. If the hook is waiting, it clears the flag, counts the
      // meeting and wakes the hook, and both go on to their work at about the same time.
      if (std::this_thread::get_id() == rescanThread) {
         if (hookWaiting_) {
            hookWaiting_ = false;
            ++meetings_;
            met_.notify_all();
         }
         return;
      }
      // Without a pending rescan nobody would come, and the wait would just run out its 10 s.
      if (meetings_ >= kMeetings || !rescanPending()) {
         return;
      }
      hookWaiting_ = true;
      // The wait gives up the lock, which is how the other thread gets in to clear the flag. The
      // predicate keeps an early wakeup from passing for a meeting.
      met_.wait_for(guard, std::chrono::seconds(10), [&] { return !hookWaiting_; });
      // After a timeout the flag is still set. Clearing it stops a later rescan from counting a
      // meeting with a thread that has left.
      hookWaiting_ = false;
   }

   int32_t Meetings()
   {
      std::lock_guard<std::mutex> guard(meetingLock_);
      return meetings_;
   }

   // The thread that builds the object. That is the test thread, on which moving the clock runs
   // the rescans.
   std::thread::id rescanThread = std::this_thread::get_id();
   // Has to be set before the queue first runs a pass, as calling an empty std::function throws.
   std::function<bool()> rescanPending;

private:
   std::mutex meetingLock_;
   std::condition_variable met_;
   // This flag and the count are read and written by both threads, under meetingLock_.
   bool hookWaiting_ = false;
   int32_t meetings_ = 0;
};

// Heartbeat resets with their I/O checks and immediate resets of 100 VMs on
// the host stand-in, the policy queue's post hook and the rescan running the
// pending work at the same time: each step reaches the host once per VM.
class VmOperationsStressTest : public VmOperationsManagerTest {
protected:
   static constexpr int64_t kTaskDelay = 1000;

   // Hides the base's static method of the same name, so the base's setup has to be called by
   // hand, and first.
   static void SetUpTestSuite()
   {
      InventoryFixture::SetUpTestSuite();
      OvoTest::StartTaskModule();
   }

   void SetUp() override
   {
      OvoTest::StartLroPool();
      const std::string volumes = temp_.Path() + "/volumes";
      // The host is given both directories in its options, so they are made before it is built.
      ASSERT_EQ(0, mkdir(volumes.c_str(), 0755));
      ASSERT_EQ(0, mkdir(journal_.c_str(), 0755));
      OvoStandin::Hal::FakeHost::Options options;
      options.volumesDirectory = volumes;
      options.journalDirectory = journal_;
      options.taskDelayMicros = kTaskDelay;
      host_.reset(new OvoStandin::Hal::FakeHost(options));
      host_->Install();
      ASSERT_TRUE(host_->GetConnection().Connect());
      // Reads `operations` when it is called, not now. It therefore follows the manager that
      // StartPolicyQueue puts in place of the first one.
      meeting_->rescanPending = [this] { return operations->_rescanCallback->IsPending(); };
      // Replaces the recorder of the base fixture, so the checks on `placement` see the calls the
      // meeting object records.
      placement = meeting_;
      Ivex::Placement::SetPlacementManager(placement);
      events_->Install();
      const std::string root = host_->AddDatastore("ds1");
      Ref<Ivex::Inventory::Datastore> datastore = AddDatastore(root, Ivex::Inventory::DATASTORE_TYPE_OTHER);
      // Covers the changes to the datastore and the host, and is released by hand so that the call
      // to the statistics provider runs without it.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      datastore->accessibleHosts.insert(Ivex::Inventory::kLocalHostKey);
      manager_->hosts[Ivex::Inventory::kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
      hold.Release();
      // Connected without the inventory's connect path: the statistics
      // provider is told here, so that its polls run.
      Lattix::RefCast<Ivex::StatsProviderImpl>(manager_->GetStatsProvider())->OnConnect();
   }

   void TearDown() override
   {
      // gtest runs TearDown even when SetUp stopped early, and then there is no queue. Stopping it
      // comes first, because its hook uses the manager and, through it, the host.
      if (policyQueue_) {
         policyQueue_->Stop(false);
      }
      // Waits for the workers before their entry is taken away and the host they may still be
      // calling is destroyed.
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      YoxLroList::SetWorkerEntry(nullptr);
      events_->Uninstall();
      host_.reset();
   }

   // A powered-on VM of the host, in the inventory on the local host; its
   // managed-object id.
   std::string AddRunningVm(const std::string& name, std::string& vmId)
   {
      // Hands the path back through vmId while the return value is the managed-object id; the
      // journal uses one or the other depending on the operation.
      vmId = host_->CreateVmFiles("ds1", name);
      const std::string moId = host_->AddRegisteredVm(vmId);
      host_->SetLocalPowerStates({{vmId, true}});
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {Ivex::Inventory::kLocalHostKey});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = moId;
      vm->moId = moId;
      return moId;
   }

   // The policy queue: one worker, the pending work after every batch.
   void StartPolicyQueue()
   {
      policyQueue_ = new Ivex::WorkQueue("PolicyManager", [this] {
         // Read before the pass, so the number covers items that were finished when the pass
         // began. A count taken afterwards would not prove that the pass had seen them.
         int32_t seen = itemsRun_.load();
         operations->ProcessPendingWork();
         ++hookRuns_;
         // The count is published under the lock that WaitForHook holds while it checks, so a
         // wakeup cannot fall between its check and its wait.
         std::lock_guard<std::mutex> guard(hookLock_);
         hookSawItems_ = seen;
         hookDone_.notify_all();
      });
      // The hook uses `operations`, so the new manager has to be in place before the queue is
      // started.
      operations = new VmOperationsManager(policyQueue_);
      policyQueue_->Start(true);
   }
   void Post(const std::function<void()>& event)
   {
      // Counted before the item is queued, while itemsRun_ goes up after the event has run. The
      // number run can therefore not get ahead of the number posted.
      ++itemsPosted_;
      policyQueue_->Enqueue([this, event] {
         event();
         ++itemsRun_;
      });
   }
   // Until the hook has run after every item posted.
   bool WaitForHook()
   {
      std::unique_lock<std::mutex> guard(hookLock_);
      // Returns false after 30 s. Nothing may be posted meanwhile, or the number to reach would
      // move.
      return hookDone_.wait_for(guard, std::chrono::seconds(30), [&] { return hookSawItems_ == itemsPosted_; });
   }

   // Journal lines of the host that hold the text.
   size_t JournalCount(const std::string& text)
   {
      // Opens the file anew on each call and so sees all that was written up to then; with no file
      // the count is 0. A line counts once, however often it holds the text.
      std::ifstream file(journal_ + "/journal");
      size_t count = 0;
      for (std::string line; std::getline(file, line);) {
         count += line.find(text) != std::string::npos ? 1 : 0;
      }
      return count;
   }

   OvoTest::TempDir temp_;
   // Built from temp_, which has to stay declared before it.
   const std::string journal_ = temp_.Path() + "/journal";
   std::unique_ptr<OvoStandin::Hal::FakeHost> host_;
   Ref<OvoTest::RecordingEventManager> events_{new OvoTest::RecordingEventManager()};
   Ref<MeetingPlacement> meeting_{new MeetingPlacement()};
   Ref<Ivex::WorkQueue> policyQueue_;
   // Atomic because the test thread and the queue's worker both use these counters outside
   // hookLock_.
   std::atomic<int32_t> itemsPosted_{0};
   std::atomic<int32_t> itemsRun_{0};
   std::atomic<size_t> hookRuns_{0};
   std::mutex hookLock_;
   std::condition_variable hookDone_;
   // No number of items matches -1, so a wait cannot succeed before the hook has run once.
   int32_t hookSawItems_ = -1;
};

// Starts resets for 100 VMs while two threads run the pending work, then counts in the host's
// journal that each operation happened once per VM.
TEST_F(VmOperationsStressTest, OverlappingRunsNeverStartWorkTwice)
{
   constexpr int32_t kVms = 100;
   struct Target {
      std::string vmId;
      std::string moId;
      bool heartbeat;
   };
   std::vector<Target> targets;
   for (int32_t index = 0; index < kVms; ++index) {
      Target target;
      target.moId = AddRunningVm("vm" + std::to_string(index), target.vmId);
      // Odd numbers take the heartbeat way and even ones the immediate reset, 50 of each and
      // interleaved.
      target.heartbeat = index % 2 == 1;
      targets.push_back(target);
   }
   // The resets' I/O checks wait for the statistics polls: one a second
   // once the first has read the rate.
   host_->GetPerfManager().SetRefreshRate(1);
   // Replaces the fixture's manager, so the provider has to be set after this call and not before.
   StartPolicyQueue();
   operations->SetVmMonitoringConfigProvider(new OvoTest::TestMonitoringProvider());

   // The events arrive one per item while the clock runs the rescans and
   // ends the host's tasks; an empty item lets the hook run once more.
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
   // Goes on until 100 events have been posted, one for each VM's reset. The first 100 rounds send
   // the VM events, later ones just keep passes and clock moving.
   for (int32_t round = 0; events_->GetPosted().size() < static_cast<size_t>(kVms); ++round) {
      // Measured in real time, since the test clock moves on even when no reset makes progress.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << events_->GetPosted().size() << " resets done";
      if (round < kVms) {
         const Target& target = targets[round];
         if (target.heartbeat) {
            // The item runs later on the queue's thread, so it captures a copy of the target.
            Post([this, target] { operations->MonitorHeartbeat(target.vmId, VmHeartbeat, Red, false); });
         } else {
            Post([this, target] { operations->ImmediateReset(target.vmId); });
         }
      } else {
         Post([] {});
      }
      // Half a second a round, so a rescan with its delay of 3 s comes due about every sixth
      // round.
      clock_.Advance(kSecond / 2);
      // Gives the other threads up to 100 ms of real time to put something on the clock before it
      // is moved again.
      clock_.WaitForPending([](const std::vector<int64_t>& due) { return !due.empty(); },
                            std::chrono::milliseconds(100));
   }
   // After this every posted item has been followed by a complete pass, and the counters below can
   // be compared.
   ASSERT_TRUE(WaitForHook());
   // Every run of the pending work cancels once: the rest were the rescan's.
   EXPECT_GT(hookRuns_.load(), 0u);
   // Every hook run accounts for one cancellation call, so a higher total proves that rescans ran
   // passes as well.
   EXPECT_GT(placement->Cancelled().size(), hookRuns_.load());
   // The two runs were between their pass and their work at the same time,
   // at least once: a meeting still open when the last reset is done can
   // find no rescan to meet.
   EXPECT_GE(meeting_->Meetings(), 1);
   EXPECT_LE(meeting_->Meetings(), MeetingPlacement::kMeetings);

   for (const Target& target : targets) {
      SCOPED_TRACE(target.vmId);
      const std::string host = "HalCall host=" + host_->GetHostId() + " ";
      // The space behind the id keeps it from matching a longer id that begins with the same
      // characters. A second Reset line would mean that both threads had started the same work.
      EXPECT_EQ(1u, JournalCount(host + "op=Reset target=" + target.moId + " "));
      EXPECT_EQ(target.heartbeat ? 1u : 0u, JournalCount(host + "op=CreateScreenshot target=" + target.moId + " "));
      // Statistics are journalled under the VM's path, while the reset and the screenshot go by
      // its managed-object id.
      EXPECT_EQ(target.heartbeat ? 1u : 0u, JournalCount(host + "op=QueryStats target=" + target.vmId + " "));
   }
   // Only the heartbeat resets wait on, for the VMs to recover.
   YoxMutex::ScopedLock hold(operations->_lock.Get());
   // The immediate resets are finished and reaped, which leaves the 50 heartbeat VMs.
   EXPECT_EQ(static_cast<size_t>(kVms / 2), operations->_vmOpTable->_table.size());
   for (const auto& entry : operations->_vmOpTable->_table) {
      auto* reset = dynamic_cast<ResetState*>(entry.second.Get());
      ASSERT_NE(nullptr, reset) << entry.first;
      // The reset has been issued and the state now waits for the VM to recover; a state still in
      // an earlier step would show work left undone.
      EXPECT_EQ(ResetState::AWAITINGRECOVERY, reset->progress) << entry.first;
   }
}

} // namespace
