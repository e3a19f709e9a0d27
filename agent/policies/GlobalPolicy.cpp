/*
 * Decides, for each VM change taken off the work queue, whether placements of that VM are
 * cancelled, requested, or preceded by a spell of power monitoring. A change that withdraws
 * protection only cancels. Any other change goes through the power-state rules and then the FT
 * rules, so one change can lead to requests from both. The inventory supplies what a change lacks,
 * chiefly the other VM of an FT pair, and it is read while the policy's lock is not held.
 * Monitoring periods come from the cluster configuration cache at the moment of use.
 */
#include "agent/policies/GlobalPolicy.h"

#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/Notification.h"
#include "agent/policies/DumpText.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {

namespace {

using Notifications::VmStateChange;
using VmOperations::kFtRestartSecondary;
using VmOperations::kVmFailover;
using FtState = Zeb::VirtualMachine::FaultToleranceState;

// Changes and inventory records carry the FT state as a plain integer. Being constexpr, the result
// can also serve as a case label.
constexpr int32_t Value(FtState state)
{
   return static_cast<int32_t>(state);
}

// The assert lets callers use the result without a null test.
Ref<Inventory::InventoryManager> TheInventory()
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory);
   return inventory;
}

// Null and unset both count as clean: only an explicit false is unclean.
bool IsUncleanPowerOff(const VmStateChange& change)
{
   return change.cleanPwrOff && *change.cleanPwrOff && !**change.cleanPwrOff;
}

// Any value other than 0 is not taken as unclean.
bool IsUncleanlyPoweredOff(const Inventory::Vm& vm)
{
   return vm.cleanPowerOff == 0;
}

bool IsPoweredOn(const Inventory::Vm& vm)
{
   return vm.powerState == Inventory::POWERED_ON;
}

} // namespace

GlobalPolicy::GlobalPolicy(const Ref<WorkQueue>& workQueue, const Ref<VmOperations::VmOperationsManager>& vmOpManager,
                           const Ref<ClusterConfigCache>& clusterConfigCache)
   : Notifications::QueueingListener<VmStateChange>(workQueue),
     _workQueue(workQueue),
     _vmOpManager(vmOpManager),
     _clusterConfigCache(clusterConfigCache),
     _lock(new YoxMutex("GlobalPolicy", 3))
{
}

GlobalPolicy::~GlobalPolicy() = default;

bool GlobalPolicy::OnEnable()
{
   PolicyLog(LOG_VERBOSE, "Enabling global failure processing policy.");
   // Set before the listener is added: a list delivered right after that would otherwise be
   // dropped by HandleChanges.
   _listening.store(true);
   Notifications::Notification<VmStateChange>::AddListener(this);
   return true;
}

bool GlobalPolicy::OnDisable()
{
   PolicyLog(LOG_VERBOSE, "Disabling global failure processing policy.");
   Notifications::Notification<VmStateChange>::RemoveListener(this);
   _listening.store(false);
   return true;
}

void GlobalPolicy::HandleChanges(const Changes& changes)
{
   // The queue drops what was queued before the last switch; a list that was
   // already running its stale check when the policy was disabled ends here.
   if (!_listening.load()) {
      PolicyLog(LOG_INFO, "Dropping a list of %1 changes received while the global policy is disabled",
                changes.size());
      return;
   }
   PolicyLog(LOG_TRIVIA, "Received a list of %1 changes", changes.size());
   for (const Ref<VmStateChange>& change : changes) {
      LATTIX_ASSERT(change);
      if (PolicyLogEnabled(LOG_TRIVIA)) {
         PolicyLog(LOG_TRIVIA, "Processing VmStateChange %1", change->ToString());
      }
      // An absent flag counts as protected, so it takes an explicit false to reach the cancelling
      // branch below.
      if (!change->desireProtected || *change->desireProtected) {
         // Power comes before FT on purpose. For a change with POWERED_ON and needSecondary, the
         // first call cancels old placements and the second requests a secondary restart; in the
         // other order the new request would be cancelled at once.
         HandlePowerStateChange(*change);
         HandleFtStateChange(*change);
         continue;
      }
      CancelPlacements(change->id);
      PolicyLog(LOG_TRIVIA, "VM %1 is now in unprotected state. Ignoring other changes.", change->id);
   }
}

// Powered on cancels outstanding placements, an unknown state starts monitoring, and powered off
// starts it unless the power-off can be ignored. A change without a power state, or with an
// unrecognised one, requests nothing here.
void GlobalPolicy::HandlePowerStateChange(const VmStateChange& change)
{
   if (!change.pwrState) {
      return;
   }
   const std::string& vmId = change.id;
   switch (*change.pwrState) {
   case Inventory::POWERED_ON:
      CancelPlacements(vmId);
      return;
   case Inventory::POWER_STATE_UNKNOWN:
      // A VM on a Lodex datastore has a monitoring period of its own for the unknown state.
      MonitorPowerState(vmId, TheInventory()->IsLodexDatastore(vmId)
                                 ? _clusterConfigCache->_unknownStateMonitorPeriodForLodexVm.load()
                                 : _clusterConfigCache->_unknownStateMonitorPeriod.load());
      return;
   case Inventory::POWERED_OFF:
      break;
   default:
      PolicyLog(LOG_ERROR, "Received unknown VM power state value: %1", *change.pwrState);
      return;
   }

   const int64_t uncleanPeriod = _clusterConfigCache->_uncleanPowerOffMonitorPeriod.load();
   const bool clean = !IsUncleanPowerOff(change);
   bool ftSecondary = false;
   if (!clean) {
      Ref<Inventory::Vm> vm;
      // An FT secondary that went down uncleanly is normally left alone. If its primary is also
      // off and uncleanly so, the primary is monitored, and MonitorPowerState then includes the
      // secondary as the primary's pair.
      if (TheInventory()->GetVmCopy(vmId, vm) && vm && vm->ftRole == Inventory::FT_SECONDARY) {
         ftSecondary = true;
         Ref<Inventory::Vm> self;
         Ref<Inventory::Vm> pair;
         if (GetFtPair(vmId, self, pair) == FT_PAIR_FOUND && !IsPoweredOn(*pair) && IsUncleanlyPoweredOff(*pair)) {
            PolicyLog(LOG_INFO,
                      "Requesting primary VM %1 power monitoring as its secondary VM %2 was also uncleanly powered off",
                      pair->id, vmId);
            MonitorPowerState(pair->id, uncleanPeriod);
         } else {
            PolicyLog(LOG_INFO, "Ignoring uncleanly powered off FT secondary VM %1", vmId);
         }
      }
   }
   const bool isProtected = change.isProtected && *change.isProtected;
   // An explicit isProtected overrides both grounds for ignoring. A clean power-off with
   // isProtected true is still monitored, an unclean one of an ordinary VM is monitored whatever
   // the flag says, and an unclean one of an FT secondary with the flag unset stops here.
   if ((clean || ftSecondary) && !isProtected) {
      PolicyLog(LOG_TRIVIA, "Ignoring clean power off of VM %1", vmId);
      return;
   }
   MonitorPowerState(vmId, uncleanPeriod);
}

void GlobalPolicy::HandleFtStateChange(const VmStateChange& change)
{
   const std::string& vmId = change.id;
   Ref<Inventory::Vm> vm;
   Ref<Inventory::Vm> pair;
   const int32_t found = GetFtPair(vmId, vm, pair);
   // True when either copy at hand has isCptFt equal to 0. It stays false for FT_PAIR_NOT_FT, so a
   // VM the inventory does not yet know as FT can still get a secondary restart below.
   const bool notCptFt =
      found != FT_PAIR_NOT_FT && ((vm && vm->isCptFt == 0) || (pair && pair->isCptFt == 0));

   if (change.type && *change.type == Inventory::FT_SECONDARY) {
      PolicyLog(LOG_VERBOSE,
                "VM %1 has changed to a FT secondary. Cancelling any outstanding placement requests for this vm.",
                vmId);
      CancelPlacements(vmId);
      // The order of the tests matters: `pair` is dereferenced only after FT_PAIR_FOUND.
      if (found != FT_PAIR_FOUND || notCptFt || TheInventory()->IsFtMarked(pair->id)) {
         return;
      }
      // Both requests name the primary, not the changed VM. A running primary in needSecondary
      // gets a secondary restart; one that is off and uncleanly so gets a failover; in any other
      // case nothing is placed.
      if (pair->ftState == Value(FtState::needSecondary) && IsPoweredOn(*pair)) {
         PolicyLog(LOG_VERBOSE,
                   "VM %1 has changed to a FT secondary but is not powered on. Request a secondary restart on the "
                   "primary again",
                   vmId);
         _vmOpManager->Place(pair->id, kFtRestartSecondary);
      } else if (!IsPoweredOn(*pair) && IsUncleanlyPoweredOff(*pair)) {
         PolicyLog(LOG_INFO,
                   "Requesting restart of FT primary %1 for FT secondary %2 as its power state is unknown and it was "
                   "uncleanly powered-off",
                   pair->id, vmId);
         _vmOpManager->Place(pair->id, kVmFailover);
      }
      // A change to secondary ends here, so an FT state carried by the same change is not looked
      // at.
      return;
   }
   if (!change.ftState) {
      return;
   }

   // CancelPlacements takes this same lock itself, so the cases below call the manager directly.
   YoxMutex::ScopedLock hold(_lock.Get());
   switch (*change.ftState) {
   case Value(FtState::enabled):
      PolicyLog(LOG_VERBOSE,
                "VM %1 has changed its FT state to enabled. This implies that one of the VMs in the FT pair is powered "
                "off. Policy does not react to this state.",
                vmId);
      break;
   case Value(FtState::needSecondary):
      // Only an explicit state other than POWERED_ON cancels. With no power state in the change,
      // the primary is taken to be running and the restart is requested.
      if (change.pwrState && *change.pwrState != Inventory::POWERED_ON) {
         PolicyLog(LOG_VERBOSE,
                   "primary VM %1 power state is %2. Cancelling any outstanding restarts of its secondary vm.", vmId,
                   Inventory::PowerStateToString(*change.pwrState));
         _vmOpManager->Cancel(vmId, kFtRestartSecondary);
      } else if (!notCptFt) {
         PolicyLog(LOG_VERBOSE, "VM %1 has changed its FT state to needSecondary. Requesting a secondary restart.",
                   vmId);
         _vmOpManager->Place(vmId, kFtRestartSecondary);
      }
      break;
   case Value(FtState::starting):
      PolicyLog(LOG_VERBOSE,
                "VM %1 is synchronizing its state with the other VM in the FT pair. Policy does not react to this "
                "state.",
                vmId);
      break;
   case Value(FtState::running):
      PolicyLog(LOG_VERBOSE,
                "VM %1 has changed its FT state to running. Cancelling any outstanding placement requests for this vm.",
                vmId);
      _vmOpManager->Cancel(vmId, kVmFailover);
      _vmOpManager->Cancel(vmId, kFtRestartSecondary);
      break;
   case Value(FtState::notConfigured):
   case Value(FtState::disabled):
      PolicyLog(LOG_TRIVIA,
                "VM %1 has changed its FT state to disabled or notConfigured. Cancelling any outstanding restarts of "
                "its secondary vm.",
                vmId);
      // A failover request is left standing, since the VM may still need one without FT.
      _vmOpManager->Cancel(vmId, kFtRestartSecondary);
      break;
   default:
      // A slave's message can carry any value: skip the FT handling only.
      PolicyLog(LOG_ERROR, "Received unknown VM FT state value: %1", *change.ftState);
      break;
   }
}

// Both kinds go under one hold of the lock, so no other holder's request can fall between the two
// cancels.
void GlobalPolicy::CancelPlacements(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   _vmOpManager->Cancel(vmId, kVmFailover);
   _vmOpManager->Cancel(vmId, kFtRestartSecondary);
}

void GlobalPolicy::MonitorPowerState(const std::string& vmId, int64_t seconds)
{
   // The inventory is read before the lock is taken.
   Ref<Inventory::Vm> vm;
   Ref<Inventory::Vm> pair;
   const bool paired = GetFtPair(vmId, vm, pair) == FT_PAIR_FOUND;
   YoxMutex::ScopedLock hold(_lock.Get());
   // The pair is monitored for the same time as the VM, even where that period was chosen by the
   // VM's own datastore.
   _vmOpManager->Monitor(vmId, seconds);
   if (paired) {
      _vmOpManager->Monitor(pair->id, seconds);
   }
}

// With an indentation of 0, the header line starts at column 0, the members at 4, and the base
// classes are asked to write at 8.
void GlobalPolicy::Dump(Lattix::Writer* writer, int32_t indentation)
{
   YoxMutex::ScopedLock hold(_lock.Get());
   const std::string members = Indent(indentation + 4);
   Lattix::FormatToWriter(writer, kDumpLine, Indent(indentation), "GlobalPolicy", "(object)");
   Lattix::FormatToWriter(writer, kDumpLine, members, "_vmOpManager", AddressText(_vmOpManager.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "_workQueue", AddressText(_workQueue.Get()));
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "QueueingListener<VmStateChange>");
   Notifications::QueueingListener<VmStateChange>::Dump(writer, indentation + 8);
   Lattix::FormatToWriter(writer, kDumpLine, members, "base class", "Policy");
   Policy::Dump(writer, indentation + 8);
}

} // namespace Policies
} // namespace Ivex
