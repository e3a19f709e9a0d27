// The growing side of membership (a VM or datastore joins a host), datastore
// change batches, protected lists handed over by the cluster manager and
// datastore lock states.
#include "agent/cluster/ClusterInventory.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InitialProtectedList.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxQavHelpers.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::DsStateChange;
using Notifications::InvtLog;

namespace {

// The datastore change each reported lock state stands for; 0 for a state
// that is ignored.
int32_t LockStateChangeType(int32_t lockState)
{
   // States 0 to 4 are the whole expected range. Any other value trips the assertion, and the
   // closing return of 0 makes the caller treat it as ignored if execution goes on.
   switch (lockState) {
   case 0:
      return 0;
   case 1:
      return DsStateChange::Locked;
   case 2:
      return DsStateChange::LockedRemotely;
   case 3:
      return DsStateChange::Unlocked;
   case 4:
      return DsStateChange::LockedError;
   default:
      LATTIX_ASSERT(false);
   }
   return 0;
}

std::string JemtAttributeText(const std::optional<int32_t>& agentVmType)
{
   return agentVmType ? std::to_string(*agentVmType) : std::string("unset");
}

// A protected-list value travels only when the list holds one, so that an
// unrecorded value never clears what the inventory knows.
template <class T>
Notifications::NullableOptional<T> CarriedWhenSet(const std::optional<T>& value)
{
   // A reservation of 0 counts as set and is carried; only an optional without a value gives the
   // default-constructed result.
   return value ? Notifications::NullableOptional<T>(value) : Notifications::NullableOptional<T>();
}

} // namespace

// Three cases: without a host the VM is only registered by id; on a host it already has, at most
// the moId is refreshed; on a new host the membership is recorded in both directions and hosts
// that are gone are dropped. The caller must hold the inventory lock and pass a VM with a
// non-empty id.
void InventoryManagerImpl::AddVm(const Lattix::Ref<Vm>& vm, const std::string& hostId, const std::string& moId)
{
   AssertLockHeld();
   LATTIX_ASSERT(vm);
   LATTIX_ASSERT(!vm->id.empty());
   const std::string vmId = vm->id;
   if (hostId.empty()) {
      if (!LookupEntry(vmId)) {
         InvtLog(LOG_VERBOSE, "Adding vm %1 (no host association)", vmId);
         InsertVm(vmId, vm);
      }
      return;
   }
   auto known = vm->hostMoIds.find(hostId);
   // An entry in hostMoIds means the VM is already in this host's set, so only a different moId
   // needs storing: going from "12" to "15" overwrites the entry and leaves vmsByHost alone.
   if (known != vm->hostMoIds.end()) {
      if (known->second != moId) {
         known->second = moId;
         InvtLog(LOG_VERBOSE, "MoId of vm %1 on host %2 changed to %3", vmId, hostId, moId);
      }
      return;
   }
   InvtLog(LOG_INFO, "Adding vm %1 to host %2 (moId on host=%3)", vmId, hostId, moId);
   // Both sides must change together: hostMoIds lists the hosts of a VM, vmsByHost the VMs of a
   // host, and the early return above relies on their agreement.
   vm->hostMoIds[hostId] = moId;
   vmsByHost[hostId].insert(vm);
   InsertVm(vmId, vm);
   InvtLog(LOG_TRIVIA, "[jemt-ha] Add VM : JEMT VM attrib of VM %1 is %2.", vmId, JemtAttributeText(vm->agentVmType));
   // A VM seen on a new host has left the hosts that are gone.
   Vm::HostMoIds others = vm->hostMoIds;
   // The loop walks a copy, so RemoveVmFromHost may erase entries from vm->hostMoIds without
   // upsetting the iteration. For a VM on A (dead) and B (reachable) that is now added to C, A is
   // removed, B stays and C is skipped.
   for (const auto& other : others) {
      const std::string& otherHostId = other.first;
      if (otherHostId == hostId) {
         continue;
      }
      Lattix::Ref<Host> host;
      LookupHost(otherHostId, host);
      if (!host) {
         InvtLog(LOG_ERROR, "Could not find host %1", otherHostId);
         LATTIX_ASSERT(false);
      }
      if (host->state == SLAVE_OVO_UNREACHABLE || host->state == SLAVE_DEAD) {
         InvtLog(LOG_TRIVIA, "Removing vm from host %1 (state=%2)", otherHostId, SlaveStateName(host->state));
         RemoveVmFromHost(vmId, otherHostId, false);
      }
   }
}

// Replaces an element of records with the registered object when its id is already known, so the
// caller's list afterwards points at the shared records. Elements without an id or moId are
// skipped but stay in the list. Needs the inventory lock.
void InventoryManagerImpl::AddDatastoreToHost(DatastoreList& records, const std::string& hostId)
{
   AssertLockHeld();
   std::unordered_set<Lattix::Ref<Datastore>>& hostDatastores = datastoresByHost[hostId];
   for (Lattix::Ref<Datastore>& record : records) {
      if (record->id.empty() || record->moId.empty()) {
         InvtLog(LOG_WARNING, "Invalid id (%1) or hostMoId (%2) for datastore %3. Skip", record->id, record->moId,
                 record);
         continue;
      }
      InvtLog(LOG_VERBOSE, "Adding %1 (%2) datastore to host %3", record->id, record->moId, hostId);
      Lattix::Ref<Datastore> existing = LookupDatastore(record->id);
      if (!existing) {
         datastores[record->id] = record;
         datastoresByMoId[record->moId] = record;
      } else {
         existing->moId = record->moId;
         // record is a reference into the caller's list, so the assignment swaps the element
         // there, and the two inserts below work on the one shared object instead of a duplicate.
         record = existing;
      }
      // The host set names every host that has the record in its set.
      record->hosts.insert(hostId);
      hostDatastores.insert(record);
   }
   // Looking up the host's set above created an entry if there was none. When every record was
   // skipped it may still be empty, and it is then taken out again.
   if (hostDatastores.empty()) {
      datastoresByHost.erase(hostId);
   }
}

// Applies the batch in order under the inventory lock and publishes just the changes whose Apply
// returned true. The role is read once, so the whole batch follows one rule about forwarding to
// the master.
void InventoryManagerImpl::ProcessDsChanges(const DsChangeList& changes)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   bool isSlave = clusterState == Notifications::CLUSTER_SLAVE;
   DsChangeList applied;
   for (const Lattix::Ref<DsStateChange>& change : changes) {
      if (!change->Apply()) {
         InvtLog(LOG_INFO, "DsStateChange (%1) with type (%2) is suppressed", change->path, change->changeType);
         continue;
      }
      applied.push_back(change);
      if (isSlave) {
         change->SendToMaster();
      }
   }
   // Released first so that Publish is not called with the inventory lock held. A batch in which
   // every change was suppressed publishes nothing.
   hold.Release();
   if (!applied.empty()) {
      Publish(applied);
   }
}

// Turns a protected list into two queued items: the ids for the datastore, and a batch with one VM
// change per entry. Each entry must already be marked protected; an empty list queues neither.
void InventoryManagerImpl::AddProtectedVmsForDatastore(const std::string& datastoreId,
                                                       const std::vector<Ivex::Cluster::InventoryVm>& entries)
{
   InvtLog(LOG_VERBOSE, "Adding %1 vms for datastore %2", entries.size(), datastoreId);
   if (entries.empty()) {
      return;
   }
   std::vector<std::string> vmIds;
   VmChangeList changes;
   for (const Ivex::Cluster::InventoryVm& entry : entries) {
      LATTIX_ASSERT(entry.isProtected);
      vmIds.push_back(entry.vmId);
      Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(entry.vmId));
      change->pwrState = POWER_STATE_UNKNOWN;
      change->memRes = CarriedWhenSet(entry.memReservation);
      change->cpuRes = CarriedWhenSet(entry.cpuReservation);
      change->overhead = entry.memOverhead;
      change->vmFaultDomainId = entry.vmFdId;
      change->stmVMFailoverPreferredHostId = CarriedWhenSet(entry.stmVMFailoverPreferredHostId);
      change->stmStartTimeUSecs = CarriedWhenSet(entry.stmStartTimeUSecs);
      change->ftPaircfg = CarriedWhenSet(entry.ftPaircfg);
      change->isCptFt = entry.isCptFt;
      change->agentVmType = CarriedWhenSet(entry.agentVmType);
      change->pmemFailoverEnabled = entry.pmemFailoverEnabled;
      change->isProtected = true;
      change->desireProtected = true;
      changes.push_back(change);
   }
   // Queued first, so the list's listeners hear of it before its VMs change.
   Lattix::Ref<Notifications::InitialProtectedList> list(new Notifications::InitialProtectedList(datastoreId, vmIds));
   Lattix::Ref<Notifications::Notification<Notifications::InitialProtectedList>> notification(
      new Notifications::Notification<Notifications::InitialProtectedList>(list));
   QueueInitialProtectedList(notification);
   QueueVmChanges(changes);
}

// Ignored states are dropped and the rest go out as one batch, in order of datastore id because
// the map is sorted by key.
void InventoryManagerImpl::UpdateDatastoreLockStates(const std::map<std::string, int32_t>& lockStates)
{
   DsChangeList changes;
   for (const auto& entry : lockStates) {
      const std::string& datastoreId = entry.first;
      int32_t lockState = entry.second;
      InvtLog(LOG_VERBOSE, "Lock state change to %1 for datastore %2", lockState, datastoreId);
      int32_t changeType = LockStateChangeType(lockState);
      if (changeType == 0) {
         InvtLog(LOG_VERBOSE, "Ignoring lockstate change(%1) on datastore(%2)", lockState, datastoreId);
         continue;
      }
      changes.emplace_back(new DsStateChange(datastoreId, changeType, DATASTORE_TYPE_OTHER, std::string()));
   }
   QueueDsChanges(changes);
}

} // namespace Inventory
} // namespace Ivex
