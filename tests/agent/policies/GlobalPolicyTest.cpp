// The master's failure policy on a real VM operations manager and the real
// inventory: what each VM change asks of the operation table, how the policy
// follows the notification bus while enabled, and a dead slave's protected
// VMs travelling through power monitoring to placement on the test clock.

#include "agent/policies/GlobalPolicy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/common/WorkQueue.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "common/YoxConfig.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/OutOfRangeLine.h"
#include "tests/support/execution/RecordingPlacement.h"
#include "tests/support/policies/TestMonitoringProvider.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

using Ivex::Inventory::FT_PRIMARY;
using Ivex::Inventory::FT_SECONDARY;
using Ivex::Inventory::POWER_STATE_UNKNOWN;
using Ivex::Inventory::POWERED_OFF;
using Ivex::Inventory::POWERED_ON;
using Ivex::Inventory::TRI_STATE_UNSET;
using Ivex::Inventory::TriState;
using Ivex::Notifications::Notification;
using Ivex::Notifications::VmStateChange;
using Ivex::Policies::ClusterConfigCache;
using Ivex::Policies::GlobalPolicy;
using Ivex::Policies::VmOperations::MonitorState;
using Ivex::Policies::VmOperations::PlaceState;
using Ivex::Policies::VmOperations::VmOperationsManager;
using Lattix::Ref;

// The monitor states and the test clock count in microseconds, so 30 * kSecond is a watch of 30
// seconds.
constexpr int64_t kSecond = 1000000;
constexpr Ivex::PlacementType kFailover = Ivex::Policies::VmOperations::kVmFailover;
constexpr Ivex::PlacementType kSecondary = Ivex::Policies::VmOperations::kFtRestartSecondary;
// Zeb::VirtualMachine::FaultToleranceState.
constexpr int32_t kNotConfigured = 0;
constexpr int32_t kDisabled = 1;
constexpr int32_t kEnabled = 2;
constexpr int32_t kNeedSecondary = 3;
constexpr int32_t kStarting = 4;
constexpr int32_t kRunning = 5;

const std::string kPlain = "/ulmo/volumes/ds1/plain/plain.cfg";
// The VM path below is built from this root, so registering a datastore under the root is enough
// to make that VM a Lodex one. The other VMs sit on ds1 and ds2 and keep the ordinary period.
const std::string kLodexRoot = "/ulmo/volumes/lodex1";
const std::string kLodexVm = kLodexRoot + "/vm/vm.cfg";
const std::string kPrimary = "/ulmo/volumes/ds1/pri/pri.cfg";
const std::string kSecondaryVm = "/ulmo/volumes/ds2/sec/sec.cfg";

using Requests = std::map<std::string, std::string>;

// A VM change built field by field; what is not set stays unset.
class ChangeOf {
public:
   // The default host is the one AddPlainVm and the FT primary use. Changes for the FT secondary
   // keep it too, although AddFtPair places that VM on host-3.
   explicit ChangeOf(const std::string& vmId, const std::string& host = "host-2")
      : change_(new VmStateChange(vmId, host))
   {
   }
   ChangeOf& Power(int32_t state)
   {
      change_->pwrState = state;
      return *this;
   }
   // Present; nullopt is the null value.
   ChangeOf& Clean(std::optional<bool> clean)
   {
      change_->cleanPwrOff = clean;
      return *this;
   }
   ChangeOf& Role(int32_t role)
   {
      change_->type = role;
      return *this;
   }
   ChangeOf& FtState(int32_t state)
   {
      change_->ftState = state;
      return *this;
   }
   ChangeOf& Protected(bool value)
   {
      change_->isProtected = value;
      return *this;
   }
   ChangeOf& DesireProtected(bool value)
   {
      change_->desireProtected = value;
      return *this;
   }
   ChangeOf& MoId(const std::string& moId)
   {
      change_->moId = moId;
      return *this;
   }
   // Lets a finished chain stand directly in a case table or a change list. The Ref points at the
   // builder's own object, so a setter called afterwards would still alter a change that was
   // already handed out.
   operator Ref<VmStateChange>() const { return change_; }

private:
   Ref<VmStateChange> change_;
};

// An FT half as the inventory holds it.
struct FtVm {
   // The defaults describe a healthy half: powered on, FT running, and neither tri-state known.
   int32_t power = POWERED_ON;
   int32_t ftState = kRunning;
   TriState cleanPowerOff = TRI_STATE_UNSET;
   TriState isCptFt = TRI_STATE_UNSET;
};

// The two tri-states take 1, 0 or unset. Half(POWERED_OFF, kNeedSecondary, 1, 0) is a half that
// went down cleanly and is marked as not compatible, while leaving out the last argument keeps
// compatibility unset.
FtVm Half(int32_t power, int32_t ftState, TriState cleanPowerOff = TRI_STATE_UNSET, TriState isCptFt = TRI_STATE_UNSET)
{
   FtVm half;
   half.power = power;
   half.ftState = ftState;
   half.cleanPowerOff = cleanPowerOff;
   half.isCptFt = isCptFt;
   return half;
}

std::string TypeWord(Ivex::PlacementType type)
{
   // A type other than the two known ones appears as its number, so an unexpected request makes
   // the comparison fail with readable text instead of passing as one of the words.
   return type == kFailover ? "failover" : type == kSecondary ? "secondary" : std::to_string(static_cast<int>(type));
}

// "place failover, cancel secondary": a placement state's requests in type order.
std::string RequestText(const PlaceState::Requests& requests)
{
   std::string text;
   for (const auto& request : requests) {
      // The mapped flag is true for a cancellation and false for a placement: {failover: true,
      // secondary: false} becomes "cancel failover, place secondary". The std::string around the
      // verb is needed because the operand before it is a plain character pointer.
      text += (text.empty() ? "" : ", ") + std::string(request.second ? "cancel " : "place ") + TypeWord(request.first);
   }
   return text;
}

// "monitor N" for a watch of N seconds, followed by its fallback when events
// changed it; a placement state's requests; else the state's own text.
std::string Describe(const Ref<Ivex::Policies::VmOperations::State>& state)
{
   if (auto* monitor = dynamic_cast<MonitorState*>(state.Get())) {
      // The period is expiry minus creation, so it does not depend on when the table is read. The
      // division drops fractions: 30000000 microseconds give "monitor 30", and so would 30999999.
      std::string text = "monitor " + std::to_string((monitor->_expirationTime - monitor->_creationTime) / kSecond);
      const PlaceState::Requests fallback = monitor->next->requests;
      // A watch that would simply place a failover when it ends is the ordinary one and gets no
      // suffix. That makes a bare "monitor 30" a strict expectation: a cancellation or a secondary
      // restart merged into the fallback changes the text and fails the comparison.
      if (fallback != PlaceState::Requests{{kFailover, false}}) {
         text += " then " + RequestText(fallback);
      }
      return text;
   }
   if (auto* place = dynamic_cast<PlaceState*>(state.Get())) {
      return RequestText(place->requests);
   }
   return state->Describe();
}

// The policy queue is built but not started. A test that calls HandleChanges directly runs the
// policy on its own thread, and the requests stay in the operation table to be inspected. Once
// StartPolicyQueue has run, the hook processes the table after each batch, so such tests look at
// what reached placement instead.
class GlobalPolicyTest : public OvoTest::Inventory::InventoryFixture {
protected:
   GlobalPolicyTest()
   {
      // The placement manager is installed globally, so the recording one goes in before anything
      // that may use it is built, and the destructor takes it out again for the next test.
      Ivex::Placement::SetPlacementManager(placement_);
      operations_ = new VmOperationsManager(queue_);
      cache_ = new ClusterConfigCache(queue_);
      policy_ = new GlobalPolicy(queue_, operations_, cache_);
   }
   ~GlobalPolicyTest() override
   {
      // Disabling first removes the listener, so no new lists arrive while the queue empties. What
      // is already queued then runs while the fixture's members still exist. The IsStarted check
      // matters because without a worker the marker would never run and the drain would wait out
      // its 30 seconds and fail.
      if (policy_->IsEnabled()) {
         policy_->Disable();
      }
      if (queue_->IsStarted()) {
         DrainPolicyQueue();
         queue_->Stop(false);
      }
      Ivex::Placement::SetPlacementManager(nullptr);
   }

   void StartPolicyQueue() { ASSERT_TRUE(queue_->Start()); }

   // Every item queued so far has run, and so has the hook of its batch.
   void DrainPolicyQueue()
   {
      // The promise is shared with the queued marker because this function may give up and return
      // before the marker has run.
      auto seen = std::make_shared<std::promise<int64_t>>();
      std::future<int64_t> reached = seen->get_future();
      queue_->Enqueue([this, seen]() {
         // The count is read inside the marker, not by the caller, because the hook of an earlier
         // batch could still finish after a caller's reading and end the wait too soon. If the
         // marker reads 4, the hook of its own batch raises the count to 5, and the wait below
         // asks for more than 4.
         std::lock_guard<std::mutex> guard(hookLock_);
         seen->set_value(hookRuns_);
      });
      ASSERT_EQ(std::future_status::ready, reached.wait_for(std::chrono::seconds(30)))
         << "the policy queue did not reach the marker";
      const int64_t before = reached.get();
      std::unique_lock<std::mutex> guard(hookLock_);
      // The predicate is tested before waiting, so a hook that finished between the marker and
      // this line is not missed.
      ASSERT_TRUE(hookDone_.wait_for(guard, std::chrono::seconds(30), [&]() { return hookRuns_ > before; }))
         << "the hook of the marker's batch did not run";
   }

   // The queue's post hook: the manager's pending work, then the count.
   void RunHook()
   {
      // The work is done before the count goes up, so whoever sees the new count also sees the
      // results of that work. It runs outside hookLock_, which guards the counter alone.
      operations_->ProcessPendingWork();
      // Notified under the lock: a drained fixture is never touched after it.
      std::lock_guard<std::mutex> guard(hookLock_);
      ++hookRuns_;
      hookDone_.notify_all();
   }

   // Bypasses the bus and the queue: the change is handled on the calling thread, and its effect
   // is in the table when this returns.
   void Handle(const Ref<VmStateChange>& change) { policy_->HandleChanges(GlobalPolicy::Changes{change}); }

   // The operation table, one description per VM.
   Requests TableRequests()
   {
      Requests requests;
      // The queue's worker may be changing the table, so it is turned into text under the
      // manager's lock. The returned map is independent of later changes, and a VM without an
      // entry is simply absent from it.
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      for (const auto& entry : operations_->_vmOpTable->_table) {
         requests[entry.first] = Describe(entry.second);
      }
      return requests;
   }

   // Drops the entries without processing them, so the requests of one case neither reach
   // placement nor merge with those of the next.
   void ClearTable()
   {
      YoxMutex::ScopedLock hold(operations_->_lock.Get());
      operations_->_vmOpTable->_table.clear();
   }

   void ClearInventory()
   {
      // The VM maps and the datastore maps go together under one lock, so the by-host index keeps
      // no VM that the main map has lost and a Lodex datastore does not lengthen the period of a
      // later case. FT marks are not touched here; whoever sets one has to remove it.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vms.clear();
      manager_->vmsByHost.clear();
      manager_->datastores.clear();
      manager_->datastoresByMoId.clear();
   }

   void AddPlainVm(const std::string& vmId, int32_t power)
   {
      Ref<Ivex::Inventory::Vm> vm = AddVm(vmId, {"host-2"});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->powerState = power;
      // This is the inventory's wish for protection. It is separate from the protection flags a
      // change carries, which is why a change without those flags can still be treated as
      // unprotected.
      vm->desiredProtected = true;
   }

   // Each half names the other as its pair, since the policy looks across the pair in both
   // directions. Both VMs are added before either is filled in, and both are filled under a single
   // hold of the inventory lock.
   void AddFtPair(const FtVm& primary, const FtVm& secondary)
   {
      Ref<Ivex::Inventory::Vm> first = AddVm(kPrimary, {"host-2"});
      Ref<Ivex::Inventory::Vm> second = AddVm(kSecondaryVm, {"host-3"});
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      auto fill = [](Ivex::Inventory::Vm& vm, const FtVm& half, int32_t role, const std::string& pair) {
         vm.ftRole = role;
         vm.ftPair = pair;
         vm.powerState = half.power;
         vm.ftState = half.ftState;
         vm.cleanPowerOff = half.cleanPowerOff;
         vm.isCptFt = half.isCptFt;
         vm.desiredProtected = true;
      };
      fill(*first, primary, FT_PRIMARY, kSecondaryVm);
      fill(*second, secondary, FT_SECONDARY, kPrimary);
   }

   // Every VM id that a cancellation pass named, with its type.
   std::multimap<std::string, Ivex::PlacementType> CancelledRequests()
   {
      // A multimap keeps repeats: a VM cancelled twice for the same type has two entries. Tests
      // rely on this to show that a later list added no further cancellation.
      std::multimap<std::string, Ivex::PlacementType> all;
      for (const auto& pass : placement_->Cancelled()) {
         all.insert(pass.begin(), pass.end());
      }
      return all;
   }

   int64_t Now() { return clock_.GetMonotonicTimeMicros(); }

   Ref<OvoTest::RecordingPlacement> placement_{new OvoTest::RecordingPlacement()};
   Ref<VmOperationsManager> operations_;
   // The policy queue: one worker, its hook runs the manager's pending work.
   std::mutex hookLock_;
   std::condition_variable hookDone_;
   int64_t hookRuns_ = 0;
   // Declared after the lock, the condition and the counter, so these are constructed before the
   // queue whose hook uses them. The hook also needs operations_, which the constructor body sets
   // before a test can start the queue.
   Ref<Ivex::WorkQueue> queue_{new Ivex::WorkQueue("PolicyManager", [this]() { RunHook(); })};
   Ref<ClusterConfigCache> cache_;
   Ref<GlobalPolicy> policy_;
};

// Each change against a small inventory: the requests it leaves in the
// operation table (Place, Cancel, Monitor with its period) and a line it logs.
TEST_F(GlobalPolicyTest, ChangesBecomePlaceCancelAndMonitorRequests)
{
   struct Case {
      const char* name;
      // Run inside the loop after both clears, not while the table is being built; otherwise the
      // cases would pile their VMs into one inventory.
      std::function<void()> inventory;
      Ref<VmStateChange> change;
      // Compared with the whole table, so a request left for a VM that is not named here fails the
      // case as well. An empty map means that the change must ask for nothing.
      Requests expected;
      // A line that must be logged, at this level; empty: none checked.
      std::string logged;
      std::string level;
   };
   auto plainOn = [this]() { AddPlainVm(kPlain, POWERED_ON); };
   auto plainOff = [this]() { AddPlainVm(kPlain, POWERED_OFF); };
   // Returns a closure that holds copies of both halves, because the parameters are gone by the
   // time the case runs.
   auto pair = [this](const FtVm& primary, const FtVm& secondary) {
      return [this, primary, secondary]() { AddFtPair(primary, secondary); };
   };
   const FtVm running = Half(POWERED_ON, kRunning);
   const FtVm needing = Half(POWERED_ON, kNeedSecondary);
   // The last argument is the clean power-off flag: 1 for clean here, 0 for unclean in the next
   // one. The two halves differ in nothing else, so cases that use one or the other isolate that
   // flag.
   const FtVm offClean = Half(POWERED_OFF, kNeedSecondary, 1);
   const FtVm offUnclean = Half(POWERED_OFF, kNeedSecondary, 0);
   const std::vector<Case> cases = {
      // Power state.
      {"powered on cancels both placements", plainOn, ChangeOf(kPlain).Power(POWERED_ON),
       {{kPlain, "cancel failover, cancel secondary"}}, "", ""},
      {"a protected clean power-off is watched", plainOff,
       ChangeOf(kPlain).Power(POWERED_OFF).Clean(true).Protected(true).DesireProtected(true),
       {{kPlain, "monitor 30"}}, "", ""},
      {"an unprotected clean power-off is only logged", plainOff,
       ChangeOf(kPlain).Power(POWERED_OFF).Clean(true).Protected(false), {},
       "Ignoring clean power off of VM " + kPlain, "trivia"},
      {"a null clean power-off of an unprotected VM is clean", plainOff,
       ChangeOf(kPlain).Power(POWERED_OFF).Clean(std::nullopt).Protected(false), {},
       "Ignoring clean power off of VM " + kPlain, "trivia"},
      {"a null clean power-off of a protected VM is watched", plainOff,
       ChangeOf(kPlain).Power(POWERED_OFF).Clean(std::nullopt).Protected(true), {{kPlain, "monitor 30"}}, "", ""},
      {"a power-off without the clean value is clean", plainOff, ChangeOf(kPlain).Power(POWERED_OFF), {},
       "Ignoring clean power off of VM " + kPlain, "trivia"},
      {"an unclean power-off is watched without protection", plainOff,
       ChangeOf(kPlain).Power(POWERED_OFF).Clean(false), {{kPlain, "monitor 30"}}, "", ""},
      {"an unknown power state is watched", plainOn, ChangeOf(kPlain).Power(POWER_STATE_UNKNOWN),
       {{kPlain, "monitor 10"}}, "", ""},
      {"an unknown power state on a Lodex datastore is watched longer",
       [this]() {
          // The power state and the change match the previous case; the datastore type alone turns
          // its 10 seconds into 32.
          AddPlainVm(kLodexVm, POWERED_ON);
          AddDatastore(kLodexRoot, Ivex::Inventory::DATASTORE_TYPE_LODEX);
       },
       ChangeOf(kLodexVm).Power(POWER_STATE_UNKNOWN), {{kLodexVm, "monitor 32"}}, "", ""},
      {"an unknown FT VM is watched with its pair", pair(running, running),
       ChangeOf(kPrimary).Power(POWER_STATE_UNKNOWN), {{kPrimary, "monitor 10"}, {kSecondaryVm, "monitor 10"}}, "",
       ""},
      {"an unknown power state value is logged", plainOn, ChangeOf(kPlain).Power(7), {},
       "Received unknown VM power state value: 7", "error"},
      // Unclean power-offs of FT VMs.
      {"an FT primary powered off uncleanly is watched with its secondary", pair(offUnclean, running),
       ChangeOf(kPrimary).Power(POWERED_OFF).Clean(false), {{kPrimary, "monitor 30"}, {kSecondaryVm, "monitor 30"}},
       "", ""},
      {"an unclean FT secondary whose primary runs is ignored", pair(running, offUnclean),
       ChangeOf(kSecondaryVm).Power(POWERED_OFF).Clean(false), {},
       "Ignoring uncleanly powered off FT secondary VM " + kSecondaryVm, "info"},
      {"a protected unclean FT secondary is watched with its primary", pair(running, offUnclean),
       ChangeOf(kSecondaryVm).Power(POWERED_OFF).Clean(false).Protected(true),
       {{kPrimary, "monitor 30"}, {kSecondaryVm, "monitor 30"}},
       "Ignoring uncleanly powered off FT secondary VM " + kSecondaryVm, "info"},
      {"an unclean FT secondary whose primary went down cleanly is ignored", pair(offClean, offUnclean),
       ChangeOf(kSecondaryVm).Power(POWERED_OFF).Clean(false), {},
       "Ignoring uncleanly powered off FT secondary VM " + kSecondaryVm, "info"},
      {"an unclean FT secondary whose primary went down uncleanly watches the primary", pair(offUnclean, offUnclean),
       ChangeOf(kSecondaryVm).Power(POWERED_OFF).Clean(false),
       {{kPrimary, "monitor 30"}, {kSecondaryVm, "monitor 30"}},
       "Requesting primary VM " + kPrimary + " power monitoring as its secondary VM " + kSecondaryVm +
          " was also uncleanly powered off",
       "info"},
      // Protection wanted no longer.
      {"desireProtected false only cancels", plainOff,
       ChangeOf(kPlain).Power(POWERED_OFF).Clean(false).FtState(kNeedSecondary).DesireProtected(false),
       {{kPlain, "cancel failover, cancel secondary"}},
       "VM " + kPlain + " is now in unprotected state. Ignoring other changes.", "trivia"},
      // FT states.
      {"needSecondary asks for a secondary restart", pair(needing, offClean),
       ChangeOf(kPrimary).FtState(kNeedSecondary),
       {{kPrimary, "place secondary"}},
       "VM " + kPrimary + " has changed its FT state to needSecondary. Requesting a secondary restart.", "verbose"},
      {"needSecondary while powered on: cancelled failover, one secondary restart", pair(needing, offClean),
       ChangeOf(kPrimary).Power(POWERED_ON).FtState(kNeedSecondary), {{kPrimary, "cancel failover, place secondary"}},
       "", ""},
      {"needSecondary while powered off cancels the secondary restart", pair(offClean, offClean),
       ChangeOf(kPrimary).Power(POWERED_OFF).Clean(true).FtState(kNeedSecondary), {{kPrimary, "cancel secondary"}},
       "primary VM " + kPrimary +
          " power state is powered off. Cancelling any outstanding restarts of its secondary vm.",
       "verbose"},
      {"needSecondary while unknown watches the pair and cancels the secondary restart", pair(needing, offClean),
       ChangeOf(kPrimary).Power(POWER_STATE_UNKNOWN).FtState(kNeedSecondary),
       {{kPrimary, "monitor 10 then place failover, cancel secondary"}, {kSecondaryVm, "monitor 10"}},
       "primary VM " + kPrimary + " power state is unknown.", "verbose"},
      {"needSecondary on a pair whose secondary is not compatible",
       pair(needing, Half(POWERED_OFF, kNeedSecondary, 1, 0)),
       ChangeOf(kPrimary).FtState(kNeedSecondary), {}, "", ""},
      {"needSecondary on a VM that is not compatible itself",
       pair(Half(POWERED_ON, kNeedSecondary, TRI_STATE_UNSET, 0), offClean),
       ChangeOf(kPrimary).FtState(kNeedSecondary), {}, "", ""},
      {"running cancels both placements", pair(running, running), ChangeOf(kPrimary).FtState(kRunning),
       {{kPrimary, "cancel failover, cancel secondary"}}, "", ""},
      {"disabled cancels the secondary restart", pair(running, running), ChangeOf(kPrimary).FtState(kDisabled),
       {{kPrimary, "cancel secondary"}},
       "VM " + kPrimary +
          " has changed its FT state to disabled or notConfigured. Cancelling any outstanding restarts of its "
          "secondary vm.",
       "trivia"},
      {"notConfigured cancels the secondary restart", plainOn, ChangeOf(kPlain).FtState(kNotConfigured),
       {{kPlain, "cancel secondary"}}, "", ""},
      {"enabled asks for nothing", pair(running, offClean), ChangeOf(kPrimary).FtState(kEnabled), {},
       "VM " + kPrimary + " has changed its FT state to enabled.", "verbose"},
      {"starting asks for nothing", pair(running, running), ChangeOf(kPrimary).FtState(kStarting), {},
       "VM " + kPrimary + " is synchronizing its state with the other VM in the FT pair.", "verbose"},
      // A VM that became the secondary.
      {"a new secondary whose primary needs one restarts it on the primary", pair(needing, running),
       ChangeOf(kSecondaryVm).Role(FT_SECONDARY),
       {{kSecondaryVm, "cancel failover, cancel secondary"}, {kPrimary, "place secondary"}},
       "VM " + kSecondaryVm +
          " has changed to a FT secondary but is not powered on. Request a secondary restart on the primary again",
       "verbose"},
      {"a new secondary whose primary went down uncleanly restarts the primary", pair(offUnclean, running),
       ChangeOf(kSecondaryVm).Role(FT_SECONDARY),
       {{kSecondaryVm, "cancel failover, cancel secondary"}, {kPrimary, "place failover"}},
       "Requesting restart of FT primary " + kPrimary + " for FT secondary " + kSecondaryVm +
          " as its power state is unknown and it was uncleanly powered-off",
       "info"},
      {"a new secondary whose primary went down cleanly only cancels", pair(offClean, running),
       ChangeOf(kSecondaryVm).Role(FT_SECONDARY), {{kSecondaryVm, "cancel failover, cancel secondary"}},
       "VM " + kSecondaryVm +
          " has changed to a FT secondary. Cancelling any outstanding placement requests for this vm.",
       "verbose"},
      {"a new secondary whose primary is in an FT operation only cancels",
       [this, needing, running]() {
          // The same pair without the mark leads to "place secondary" on the primary, as an
          // earlier case shows. Marking the primary has to suppress that request and leave just
          // the cancellations on the secondary.
          AddFtPair(needing, running);
          manager_->MarkFT(kPrimary);
       },
       ChangeOf(kSecondaryVm).Role(FT_SECONDARY), {{kSecondaryVm, "cancel failover, cancel secondary"}}, "", ""},
      {"a new secondary of an incompatible pair only cancels", pair(Half(POWERED_ON, kNeedSecondary, 1, 0), running),
       ChangeOf(kSecondaryVm).Role(FT_SECONDARY), {{kSecondaryVm, "cancel failover, cancel secondary"}}, "", ""},
      {"a new secondary ends the FT handling of its change", pair(offClean, running),
       ChangeOf(kSecondaryVm).Role(FT_SECONDARY).FtState(kNeedSecondary),
       {{kSecondaryVm, "cancel failover, cancel secondary"}}, "", ""},
      {"a new secondary outside an FT pair ends the FT handling too", plainOn,
       ChangeOf(kPlain).Role(FT_SECONDARY).FtState(kNeedSecondary), {{kPlain, "cancel failover, cancel secondary"}},
       "", ""},
   };

   // The level is raised for the whole test because many of the checked lines are written at
   // trivia and would otherwise not reach the captured log.
   OvoTest::RaisedLogLevel trivia(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA);
   // A disabled policy drops the lists it is given, so it has to be enabled even though the cases
   // bypass the bus.
   ASSERT_TRUE(policy_->Enable());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ClearTable();
      ClearInventory();
      c.inventory();
      // Capturing starts after the inventory is set up, so a line found in the text comes from
      // handling the change.
      OvoTest::CapturedLog log;
      Handle(c.change);
      EXPECT_EQ(c.expected, TableRequests());
      const std::string text = log.Text();
      EXPECT_EQ("trivia", OvoTest::LevelOf(text, "Received a list of 1 changes")) << text;
      EXPECT_EQ("trivia", OvoTest::LevelOf(text, "Processing VmStateChange ")) << text;
      if (!c.logged.empty()) {
         EXPECT_EQ(c.level, OvoTest::LevelOf(text, c.logged)) << text;
      }
      // The mark survives ClearInventory and would silence the restart requests of later cases
      // with this primary. It is removed at the end of each round, whichever case set it.
      if (manager_->IsFtMarked(kPrimary)) {
         manager_->UnmarkFT(kPrimary);
      }
   }
}

// A change list is handled in list order: a later change of the same VM
// sees the requests of the earlier one.
TEST_F(GlobalPolicyTest, ListsAreHandledInOrder)
{
   AddPlainVm(kPlain, POWERED_OFF);
   ASSERT_TRUE(policy_->Enable());
   // The unclean power-off first leaves a 30 second watch, which the power-on then replaces with
   // its two cancellations.
   policy_->HandleChanges({ChangeOf(kPlain).Power(POWERED_OFF).Clean(false), ChangeOf(kPlain).Power(POWERED_ON)});
   // Running again ends the watch.
   EXPECT_EQ((Requests{{kPlain, "cancel failover, cancel secondary"}}), TableRequests());

   ClearTable();
   // In the reverse order the watch replaces the cancellations. The text has no "then" part, so
   // the earlier cancellations did not survive in the watch's fallback either.
   policy_->HandleChanges({ChangeOf(kPlain).Power(POWERED_ON), ChangeOf(kPlain).Power(POWERED_OFF).Clean(false)});
   EXPECT_EQ((Requests{{kPlain, "monitor 30"}}), TableRequests());
}

// The three periods are the cache's, which reads them from the "ovo.policy"
// keys: no period is built into the policy.
TEST_F(GlobalPolicyTest, MonitorPeriodsComeFromTheCache)
{
   const std::vector<std::pair<std::string, std::string>> keys = {
      {"ovo.policy.uncleanPowerOffMonitorPeriod", "41"},
      {"ovo.policy.unknownStateMonitorPeriod", "17"},
      {"ovo.policy.unknownStateMonitorPeriodForLodexVm", "53"},
   };
   // Matched with the keys by position, so the two lists have to keep the same order.
   const std::vector<std::string> defaults = {"30", "10", "32"};
   for (const auto& key : keys) {
      YoxConfig::SetString(key.first, key.second);
   }
   // The cache picks up the keys while it is constructed, so the settings can be put back straight
   // away. They are shared by the whole process, and a value left behind would change the periods
   // of later tests.
   Ref<ClusterConfigCache> configured(new ClusterConfigCache(queue_));
   for (size_t i = 0; i < keys.size(); ++i) {
      YoxConfig::SetString(keys[i].first, defaults[i]);
   }
   // A second policy on the same operations manager, so its requests show up in TableRequests. The
   // fixture's destructor disables just its own policy_, hence the explicit Disable further down.
   Ref<GlobalPolicy> policy(new GlobalPolicy(queue_, operations_, configured));
   AddPlainVm(kPlain, POWERED_OFF);
   AddPlainVm(kLodexVm, POWERED_ON);
   AddDatastore(kLodexRoot, Ivex::Inventory::DATASTORE_TYPE_LODEX);
   const std::string other = "/ulmo/volumes/ds1/other/other.cfg";
   // A VM has a single entry in the table, so each of the three periods needs a VM of its own.
   AddPlainVm(other, POWERED_ON);
   ASSERT_TRUE(policy->Enable());
   policy->HandleChanges({ChangeOf(kPlain).Power(POWERED_OFF).Clean(false),
                          ChangeOf(other).Power(POWER_STATE_UNKNOWN), ChangeOf(kLodexVm).Power(POWER_STATE_UNKNOWN)});
   ASSERT_TRUE(policy->Disable());
   EXPECT_EQ((Requests{{kPlain, "monitor 41"}, {other, "monitor 17"}, {kLodexVm, "monitor 53"}}), TableRequests());
}

// A period outside its range never reaches the operation table: negative or
// beyond an int32, it is logged and watched for its default; zero is a watch
// that ends at once.
TEST_F(GlobalPolicyTest, MonitorPeriodsOutsideTheirRangeWatchForTheirDefault)
{
   AddPlainVm(kPlain, POWERED_OFF);
   AddPlainVm(kLodexVm, POWERED_ON);
   AddDatastore(kLodexRoot, Ivex::Inventory::DATASTORE_TYPE_LODEX);
   const std::string other = "/ulmo/volumes/ds1/other/other.cfg";
   AddPlainVm(other, POWERED_ON);
   struct Key {
      const char* key;
      const char* defaultValue;
      // The VM whose watch is governed by this key; the other two must keep their defaults.
      std::string vm;
   };
   const std::vector<Key> keys = {
      {"ovo.policy.uncleanPowerOffMonitorPeriod", "30", kPlain},
      {"ovo.policy.unknownStateMonitorPeriod", "10", other},
      {"ovo.policy.unknownStateMonitorPeriodForLodexVm", "32", kLodexVm},
   };
   for (const Key& key : keys) {
      // The values sit at the edges: -1 is just below the range and 0 is its accepted lower end.
      // 4294967295 would turn into -1 if cut to 32 bits, and 9223372036854775807, the largest
      // int64, would overflow when multiplied into microseconds.
      for (const std::string value : {"-1", "0", "4294967295", "9223372036854775807"}) {
         SCOPED_TRACE(std::string(key.key) + "=" + value);
         ClearTable();
         YoxConfig::SetString(key.key, value);
         // Opened before the cache is built, so the log covers both the reading of the setting and
         // the handling of the changes.
         OvoTest::CapturedLog log;
         Ref<ClusterConfigCache> configured(new ClusterConfigCache(queue_));
         YoxConfig::SetString(key.key, key.defaultValue);
         Ref<GlobalPolicy> policy(new GlobalPolicy(queue_, operations_, configured));
         ASSERT_TRUE(policy->Enable());
         policy->HandleChanges({ChangeOf(kPlain).Power(POWERED_OFF).Clean(false),
                                ChangeOf(other).Power(POWER_STATE_UNKNOWN),
                                ChangeOf(kLodexVm).Power(POWER_STATE_UNKNOWN)});
         ASSERT_TRUE(policy->Disable());
         const std::string watched = value == "0" ? "0" : key.defaultValue;
         Requests expected = {{kPlain, "monitor 30"}, {other, "monitor 10"}, {kLodexVm, "monitor 32"}};
         // For "ovo.policy.unknownStateMonitorPeriod" set to -1, the entry of the other VM stays
         // "monitor 10"; set to 0, it becomes "monitor 0". The remaining two entries are the same
         // in both rounds.
         expected[key.vm] = "monitor " + watched;
         EXPECT_EQ(expected, TableRequests());
         const std::string line = OvoTest::OutOfRangeLine(key.key, value, std::stoll(key.defaultValue));
         // An empty level stands for a line that is absent: zero is in range and must not be
         // reported.
         EXPECT_EQ(value == "0" ? "" : "error", OvoTest::LevelOf(log.Text(), line)) << log.Text();
      }
   }
}

// Through the bus and the policy queue: nothing while disabled, the changes
// while enabled, and a list queued before the policy was disabled is stale.
TEST_F(GlobalPolicyTest, FollowsTheBusOnlyWhileEnabled)
{
   OvoTest::RaisedLogLevel verbose(Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_VERBOSE);
   StartPolicyQueue();
   const std::multimap<std::string, Ivex::PlacementType> bothCancelled = {{kPlain, kFailover}, {kPlain, kSecondary}};
   auto publish = []() {
      Notification<VmStateChange>(Ref<VmStateChange>(ChangeOf(kPlain).Power(POWERED_ON))).Dispatch();
   };
   // Later counts are compared with this one, so listeners registered elsewhere do not disturb the
   // test.
   const size_t listeners = Notification<VmStateChange>::GetListenerCount();

   publish();
   // Draining before looking makes the empty result meaningful: a list that had been wrongly
   // queued would have run by now.
   DrainPolicyQueue();
   EXPECT_TRUE(CancelledRequests().empty());

   {
      OvoTest::CapturedLog log;
      ASSERT_TRUE(policy_->Enable());
      EXPECT_EQ("verbose", OvoTest::LevelOf(log.Text(), "Enabling global failure processing policy."));
   }
   EXPECT_EQ(listeners + 1, Notification<VmStateChange>::GetListenerCount());
   publish();
   DrainPolicyQueue();
   // The hook ran the manager's work: the cancellations reached placement.
   EXPECT_EQ(bothCancelled, CancelledRequests());
   // The hook has consumed the entries, so the requests are visible in the recording placement and
   // no longer in the table.
   EXPECT_TRUE(TableRequests().empty());

   // The worker is held while a list waits behind it and the policy goes.
   auto release = std::make_shared<std::promise<void>>();
   // The worker waits on this future. Should an assertion end the test early, destroying the
   // promise makes the future ready as well, so the worker is not left blocked when the fixture
   // drains the queue.
   std::shared_future<void> released = release->get_future().share();
   auto held = std::make_shared<std::promise<void>>();
   std::future<void> holding = held->get_future();
   queue_->Enqueue([held, released]() {
      held->set_value();
      released.wait();
   });
   // From here on the worker is known to be inside the blocking item, so the list published next
   // cannot run before the policy is disabled.
   ASSERT_EQ(std::future_status::ready, holding.wait_for(std::chrono::seconds(30)));
   publish();
   {
      OvoTest::CapturedLog log;
      // Disable has to return while the worker is still held, since the release comes after it; a
      // Disable that waited for the queue would hang here.
      ASSERT_TRUE(policy_->Disable());
      release->set_value();
      DrainPolicyQueue();
      EXPECT_EQ("verbose", OvoTest::LevelOf(log.Text(), "Disabling global failure processing policy."));
      EXPECT_EQ("info", OvoTest::LevelOf(log.Text(), "Received stale notification")) << log.Text();
   }
   EXPECT_EQ(listeners, Notification<VmStateChange>::GetListenerCount());
   // Still two entries: had the stale list been handled, its cancellations would have made it
   // four.
   EXPECT_EQ(bothCancelled, CancelledRequests());

   publish();
   DrainPolicyQueue();
   EXPECT_EQ(bothCancelled, CancelledRequests());
}

// Publishes the two switching hooks so that a test can call them without the base's state change
// around them, which holds open a moment that otherwise passes within Enable or Disable.
class SwitchablePolicy : public GlobalPolicy {
public:
   using GlobalPolicy::GlobalPolicy;
   using GlobalPolicy::OnDisable;
   using GlobalPolicy::OnEnable;

protected:
   // Not public, so an instance cannot live on the stack; it is created with new and held by a
   // Ref.
   ~SwitchablePolicy() override = default;
};

// The base marks the policy ENABLED only after OnEnable has returned and
// DISABLED only after OnDisable: a list that the queue runs in between is
// handled once the listener is in, and dropped, not fatal, once it is out.
TEST_F(GlobalPolicyTest, ListsRunningWhileThePolicySwitchesAreSafe)
{
   Ref<SwitchablePolicy> policy(new SwitchablePolicy(queue_, operations_, cache_));
   AddPlainVm(kPlain, POWERED_ON);
   ASSERT_TRUE(policy->OnEnable());
   // Confirms that the policy is really in the gap: the hook has returned, but the base has not
   // marked it enabled.
   ASSERT_FALSE(policy->IsEnabled());
   policy->HandleChanges({ChangeOf(kPlain).Power(POWERED_ON)});
   EXPECT_EQ((Requests{{kPlain, "cancel failover, cancel secondary"}}), TableRequests());

   ClearTable();
   ASSERT_TRUE(policy->OnDisable());
   OvoTest::CapturedLog log;
   // A handled list would leave "monitor 10" here, so the empty table shows that it was dropped.
   policy->HandleChanges({ChangeOf(kPlain).Power(POWER_STATE_UNKNOWN)});
   EXPECT_TRUE(TableRequests().empty());
   EXPECT_EQ("info",
             OvoTest::LevelOf(log.Text(), "Dropping a list of 1 changes received while the global policy is disabled"));
}

// The FT state comes in a slave's message as any number: one outside the
// enumeration is logged and only that change's FT handling is skipped. Its
// power state is still handled, and so is the rest of the list.
TEST_F(GlobalPolicyTest, FtStateOutsideTheEnumerationIsLoggedAndSkipped)
{
   const std::string other = "/ulmo/volumes/ds1/other/other.cfg";
   AddPlainVm(kPlain, POWERED_OFF);
   AddPlainVm(other, POWERED_ON);
   ASSERT_TRUE(policy_->Enable());
   // 6 is the first value past kRunning, -1 lies below the enumeration, and 2147483647 is the
   // largest int32.
   for (const int32_t state : {6, -1, 255, 2147483647}) {
      SCOPED_TRACE(state);
      ClearTable();
      // As the master reads it off the wire.
      std::string text;
      Ref<VmStateChange>(ChangeOf(kPlain).MoId("vm-1").Power(POWERED_OFF).Clean(false).FtState(state))->Serialize(text);
      Ref<VmStateChange> received;
      ASSERT_TRUE(VmStateChange::Create(text, received)) << text;
      // The number passes through the message unchanged, so it is the policy that has to cope with
      // it.
      ASSERT_EQ(state, received->ftState);
      OvoTest::CapturedLog log;
      // The first change also carries an unclean power-off, which must still give a 30 second
      // watch. The second belongs to another VM and must still give its cancellation, so the bad
      // number affects neither.
      policy_->HandleChanges({received, ChangeOf(other).FtState(kNotConfigured)});
      EXPECT_EQ((Requests{{kPlain, "monitor 30"}, {other, "cancel secondary"}}), TableRequests());
      EXPECT_EQ("error", OvoTest::LevelOf(log.Text(), "Received unknown VM FT state value: " + std::to_string(state)))
         << log.Text();
   }
}

// The policy's own lines, the listener's dump and the base's lines, members
// four blanks deeper than their object.
TEST_F(GlobalPolicyTest, DumpWritesItsMembersAndBothBases)
{
   struct Case {
      const char* name;
      Ref<GlobalPolicy> policy;
      bool enable;
      std::string manager;
      std::string state;
   };
   const std::vector<Case> cases = {
      {"enabled", policy_, true, Ivex::Policies::AddressText(operations_.Get()), "ENABLED"},
      {"without a manager", new GlobalPolicy(queue_, Ref<VmOperationsManager>(), cache_), false, "NULL", "DISABLED"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.enable) {
         ASSERT_TRUE(c.policy->Enable());
      }
      Ref<Lattix::StringWriter> listener(Lattix::CreateStringWriter());
      // The listener's part is produced by calling that base directly and is then spliced into the
      // expected text. The indent is 10 because the object is dumped at 2, its members stand at 6,
      // and the base's text is four deeper again.
      c.policy->Ivex::Notifications::QueueingListener<VmStateChange>::Dump(listener.Get(), 10);
      const std::string expected = "  GlobalPolicy = (object)\n"
                                   "      _vmOpManager = " + c.manager + "\n"
                                   "      _workQueue = " + Ivex::Policies::AddressText(queue_.Get()) + "\n"
                                   "      base class = QueueingListener<VmStateChange>\n" + listener->GetString() +
                                   "      base class = Policy\n"
                                   "          Policy = (object)\n"
                                   "              _state = " + c.state + "\n";
      Ref<Lattix::StringWriter> dump(Lattix::CreateStringWriter());
      c.policy->Dump(dump.Get(), 2);
      EXPECT_EQ(expected, dump->GetString());
      // The spliced text would match itself even if the listener wrote nothing, so its presence is
      // checked separately.
      EXPECT_NE(std::string::npos, listener->GetString().find("QueueingListener<change_t>"));
   }
}

// A slave that dies: the inventory marks its VMs unknown, the policy watches
// them for "ovo.policy.unknownStateMonitorPeriod", and only then does the
// manager hand the protected ones to placement.
TEST_F(GlobalPolicyTest, DeadHostSendsItsProtectedVmsToPlacementAfterTheUnknownStatePeriod)
{
   const std::string vmA = "/ulmo/volumes/ds1/a/a.cfg";
   const std::string vmB = "/ulmo/volumes/ds2/b/b.cfg";
   const std::string unprotected = "/ulmo/volumes/ds1/u/u.cfg";
   const std::string elsewhere = "/ulmo/volumes/ds1/e/e.cfg";
   Ivex::Hal::SetChangeApplier(&OvoStandin::Hal::GetStandinChangeApplier());
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // The role is set before the inventory manager starts, so it is already the master when the
      // slave changes below arrive.
      manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   }
   ASSERT_TRUE(manager_->Start());
   StartPolicyQueue();
   ASSERT_TRUE(policy_->Enable());

   manager_->QueueSlaveStateChange("host-2", Ivex::Inventory::SLAVE_LIVE);
   manager_->QueueSlaveStateChange("host-3", Ivex::Inventory::SLAVE_LIVE);
   auto running = [](const std::string& vmId, const std::string& host, const std::string& moId, bool isProtected) {
      // Both protection flags follow one argument, so the unprotected VM is neither protected nor
      // wanted to be.
      return Ref<VmStateChange>(
         ChangeOf(vmId, host).MoId(moId).Power(POWERED_ON).Protected(isProtected).DesireProtected(isProtected));
   };
   manager_->QueueVmChanges({running(vmA, "host-2", "vm-1", true), running(vmB, "host-2", "vm-2", true),
                             running(unprotected, "host-2", "vm-3", false),
                             running(elsewhere, "host-3", "vm-4", true)});
   Drain();
   // The inventory is drained first because its work is what puts lists on the policy queue. In
   // the other order the policy queue could be found empty before those lists had arrived.
   DrainPolicyQueue();
   ASSERT_TRUE(placement_->Placed().empty());
   // The power-on changes asked for cancellations, which the hook has already consumed. The
   // watches seen later therefore come from the dead host alone.
   ASSERT_TRUE(TableRequests().empty());

   const int64_t deadAt = Now();
   manager_->QueueSlaveStateChange("host-2", Ivex::Inventory::SLAVE_DEAD);
   Drain();
   DrainPolicyQueue();
   // The unprotected VM is watched too, since protection decides only what happens when the watch
   // ends. The VM on host-3 has no entry because its host is still live.
   EXPECT_EQ((Requests{{vmA, "monitor 10"}, {vmB, "monitor 10"}, {unprotected, "monitor 10"}}), TableRequests());

   // The rescans until then, and a batch of the queue just before the end.
   clock_.Advance(10 * kSecond - 1);
   DrainPolicyQueue();
   EXPECT_TRUE(placement_->Placed().empty());
   // The clock moves only through Advance, so the watch has run 9999999 of its 10000000
   // microseconds, and nothing may have been placed yet.
   EXPECT_EQ(deadAt + 10 * kSecond - 1, Now());

   clock_.Advance(1);
   DrainPolicyQueue();
   // The outer list has one element: both VMs travel in a single placement pass. The last
   // microsecond was enough, so a watch ends when the clock reaches its expiry, not after passing
   // it.
   const std::vector<Ivex::Placement::PlacementManager::VmTypes> placed = {{{vmA, kFailover}, {vmB, kFailover}}};
   EXPECT_EQ(placed, placement_->Placed());
   // The unprotected VM's watch has ended as well, without a placement.
   EXPECT_TRUE(TableRequests().empty());
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   // The recording placement does not restart anything, so the VM stays unknown in the inventory
   // after it has been handed over.
   EXPECT_EQ(POWER_STATE_UNKNOWN, manager_->vms.at(vmA)->powerState);
   EXPECT_EQ(POWERED_ON, manager_->vms.at(elsewhere)->powerState);
}

} // namespace
