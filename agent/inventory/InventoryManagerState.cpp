// The work items that apply changes of role and of host and VM state.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmSnapshotRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "common/YoxQavHelpers.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;

namespace {

const char kConnectedToMasterEvent[] = "com.quandrel.dw.HA.ConnectedToMaster";

// Takes the name from the schema's enum type; a value outside its range, or a missing type, comes
// back as plain digits, so the log line still shows it.
std::string ClusterStateName(int32_t state)
{
   const auto* type = dynamic_cast<const Plexo::EnumType*>(Plexo::StaticType<Ivex::ClusterInfo::ClusterState>::Get());
   if (type == nullptr || state < 0 || state >= type->GetValueCount()) {
      return std::to_string(state);
   }
   return type->GetValueName(state);
}

// Each element followed by one space.
template <class Container>
std::string ListText(const Container& elements)
{
   std::string text;
   for (const std::string& element : elements) {
      text += element + " ";
   }
   return text;
}

// Empty when there is no cluster manager; callers check for that before they compare, and they
// call this before taking the inventory lock.
std::string OwnClusterHostId()
{
   std::string hostId;
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   if (manager) {
      manager->GetHostId(hostId);
   }
   return hostId;
}

std::vector<Ref<Vm>> VmsOf(std::unordered_map<std::string, std::unordered_set<Ref<Vm>>>& vmsByHost,
                          const std::string& hostKey)
{
   // The lookup leaves an empty set behind for a host without VMs.
   const std::unordered_set<Ref<Vm>>& vmSet = vmsByHost[hostKey];
   // Callers apply changes to these VMs as they loop. The copy keeps such a loop valid if
   // vmsByHost is altered on the way, and its references keep each VM alive.
   return std::vector<Ref<Vm>>(vmSet.begin(), vmSet.end());
}

void PostConnectedToMaster(Cluster::ClusterManager& manager, const Cluster::MasterConnection& master)
{
   Ref<Ivex::HostInfo> masterHost;
   if (!manager.GetHostInfo(master.GetHostId(), masterHost) || !masterHost) {
      InvtLog(LOG_VERBOSE, "Master host %1 not in hostlist", master.GetHostId());
      return;
   }
   Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
   argument->SetKey("masterHostName");
   argument->SetValue(Plexo::Primitive<std::string>::Create(masterHost->GetHostName()));
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments(Plexo::KeyAnyValue::CreateArray());
   arguments->Append(argument.Get());
   OvoPostEvent(std::string(), kConnectedToMasterEvent, "info", arguments, Ref<Plexo::MethodFault>());
}

// Drops every host but the own one, with its VMs and datastores, and every
// protection mark.
void TrimToLocalHost(InventoryManagerImpl& manager)
{
   manager.AssertLockHeld();
   // Collected into a map of their own first, so that RemoveHosts is not working on the hosts
   // table while it is being iterated.
   std::map<std::string, Ref<Host>> others;
   for (const auto& entry : manager.hosts) {
      if (entry.first != kLocalHostKey) {
         others.insert(entry);
      }
   }
   manager.RemoveHosts(others, kLockHeld);
   for (const auto& entry : manager.datastores) {
      entry.second->masterOwned = false;
   }
   // Ids are gathered in one pass and removed in a second, as removing a VM inside the loop could
   // invalidate its iterator.
   std::vector<std::string> notLocal;
   for (const auto& entry : manager.vms) {
      entry.second->actualProtected = false;
      entry.second->desiredProtected = false;
      if (!entry.second->IsOnHost(kLocalHostKey)) {
         notLocal.push_back(entry.first);
      }
   }
   for (const std::string& vmId : notLocal) {
      manager.RemoveVmFromHost(vmId, kLocalHostKey, true);
   }
}

// Relies on OnClusterStateChange having trimmed the inventory before the lists were built: a
// second host in them would trip the assertion. Datastores go ahead of VMs, the order also used
// when both are published locally.
void SendCompleteState(const Ref<Cluster::MasterConnection>& master, const VmChangeList& vmChanges,
                       const DsChangeList& dsChanges, const HostChangeList& hostChanges)
{
   // A slave knows only its own host.
   LATTIX_ASSERT(hostChanges.size() == 1 && hostChanges.front()->hostId == kLocalHostKey);
   for (const Ref<Notifications::DsStateChange>& change : dsChanges) {
      change->SendToMaster(master);
   }
   for (const Ref<Notifications::VmStateChange>& change : vmChanges) {
      change->SendToMaster(master);
   }
   for (const Ref<Notifications::HostStateChange>& change : hostChanges) {
      change->SendToMaster(master);
   }
}

// The VMs' power state and health, and the datastores, of a host in its new slave state.
void ApplySlaveState(InventoryManagerImpl& manager, const std::string& hostKey, int32_t slaveState,
                     VmChangeList& vmChanges)
{
   manager.AssertLockHeld();
   const std::string stateName = SlaveStateName(slaveState);
   InvtLog(LOG_TRIVIA, "Slave state of %1 changed to %2", hostKey, stateName);
   // Both states void the power state recorded for the host's VMs; only changes whose Apply
   // returns true are passed on for publishing.
   if (slaveState == SLAVE_LIVE || slaveState == SLAVE_DEAD) {
      for (const Ref<Vm>& vm : VmsOf(manager.vmsByHost, hostKey)) {
         Ref<Notifications::VmStateChange> unknown(new Notifications::VmStateChange(vm->id, hostKey));
         unknown->pwrState = POWER_STATE_UNKNOWN;
         if (unknown->Apply()) {
            vmChanges.push_back(unknown);
         }
      }
   }
   if (slaveState == SLAVE_OVO_UNREACHABLE) {
      auto hostDatastores = manager.datastoresByHost.find(hostKey);
      if (hostDatastores != manager.datastoresByHost.end()) {
         // The ids are copied out because RemoveDatastoreFromHost may change the very set being
         // walked.
         std::vector<std::string> datastoreIds;
         for (const Ref<Datastore>& datastore : hostDatastores->second) {
            datastoreIds.push_back(datastore->id);
         }
         for (const std::string& datastoreId : datastoreIds) {
            manager.RemoveDatastoreFromHost(datastoreId, hostKey);
         }
      }
   }
   if (slaveState == SLAVE_LIVE) {
      return;
   }
   std::vector<Ref<Vm>> hostVms = VmsOf(manager.vmsByHost, hostKey);
   InvtLog(LOG_VERBOSE, "Get %1 VMs on host %2 in %3 state", hostVms.size(), hostKey, stateName);
   for (const Ref<Vm>& vm : hostVms) {
      InvtLog(LOG_VERBOSE, "Set %1 VM's Component health status to false", vm->id);
      // Written straight into the record and not added to vmChanges, so the lost health alone
      // publishes nothing from here.
      vm->componentHealth = false;
   }
}

// The VM's health on the first of its hosts the inventory knows; a VM on two
// or more hosts becomes a duplicate candidate.
void UpdateHealthAndDuplicates(InventoryManagerImpl& manager, const Ref<Vm>& vm,
                               std::map<std::string, HostIdSet>& duplicates)
{
   manager.AssertLockHeld();
   HostIdSet vmHosts;
   vm->CollectHostIds(vmHosts);
   InvtLog(LOG_TRIVIA, "Got vmHosts of size %1 for VM (%2)", vmHosts.size(), vm->id);
   // The first known host decides; which one that is follows the set's iteration order. If none is
   // known, the flag keeps its value. UpdateComponentHealth differs in that it weighs each host of
   // the VM.
   for (const std::string& hostId : vmHosts) {
      auto moId = vm->hostMoIds.find(hostId);
      InvtLog(LOG_TRIVIA, "Got VM's (%1) 1st running host as %2 (%3)", vm->id, hostId,
              moId != vm->hostMoIds.end() ? moId->second : std::string());
      Ref<Host> host;
      manager.LookupHost(hostId, host);
      if (!host) {
         continue;
      }
      InvtLog(LOG_TRIVIA, "Picking hostId %1 for VM %2 (dropping rest)", hostId, vm->id);
      if (host->state == SLAVE_LIVE) {
         vm->componentHealth = manager.IsVmAccessible(hostId, vm->id, true);
         InvtLog(vm->componentHealth ? LOG_TRIVIA : LOG_VERBOSE, "Healthstatus of VM %1 on live hostId %2 : %3", vm->id,
                 hostId, vm->componentHealth);
      } else {
         InvtLog(LOG_VERBOSE, "hostId %1 (state : %2); Set component health status of VM %3 to false", hostId,
                 SlaveStateName(host->state), vm->id);
         vm->componentHealth = false;
      }
      break;
   }
   // Counts every host id, including ones LookupHost did not find: a VM on two hosts of which one
   // is unknown is still a candidate. A later change for the same VM in one batch overwrites the
   // host set with the newer one.
   if (vmHosts.size() >= 2 && manager.IsDupVmDetectionApplicable(vm->id)) {
      duplicates[vm->id] = vmHosts;
   }
}

void UpdateFtVms(InventoryManagerImpl& manager, const Notifications::VmStateChange& change, const Ref<Vm>& vm)
{
   manager.AssertLockHeld();
   // The type must be set, since reading an empty optional is undefined; ProcessVmChanges checks
   // it before calling.
   const int32_t type = *change.type;
   const bool remove = type == NON_FT;
   InvtLog(LOG_VERBOSE, "%1 VM %2 (%3) %4 FT VMs list. changeVmType: %5", remove ? "Remove" : "Add", change.id,
           FtRoleName(type), remove ? "from" : "to", type);
   // Removal goes by id alone and works with a null vm, whereas adding needs the record. Roles
   // other than primary and secondary leave the table as it is.
   if (remove) {
      manager.ftVms.erase(change.id);
   } else if ((type == FT_PRIMARY || type == FT_SECONDARY) && vm) {
      manager.ftVms[change.id] = vm;
   }
}

} // namespace

// Switches the role under the lock and tells the outside after releasing it. The order matters:
// set the state, trim, collect the full state, release, send to the master, publish the role, post
// the event, publish datastores and VMs.
void InventoryManagerImpl::OnClusterStateChange(int32_t newState)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   if (newState == clusterState) {
      return;
   }
   InvtLog(LOG_INFO, "Cluster state changed to %1", ClusterStateName(newState));
   const int32_t oldState = clusterState;
   clusterState = newState;
   // Any role but master keeps only the own host. This has to precede GetAllState, or the lists
   // could still hold other hosts' entries.
   if (newState != Notifications::CLUSTER_MASTER) {
      TrimToLocalHost(*this);
   }
   // The full state goes out on leaving CLUSTER_UNINITIALIZED and on becoming slave or master.
   // Going from master to a role that is neither publishes only the role change.
   const bool republish = oldState == Notifications::CLUSTER_UNINITIALIZED ||
                          newState == Notifications::CLUSTER_SLAVE || newState == Notifications::CLUSTER_MASTER;
   VmChangeList vmChanges;
   DsChangeList dsChanges;
   HostChangeList hostChanges;
   if (republish) {
      GetAllState(vmChanges, dsChanges, hostChanges);
   }
   // Released before the cluster manager, the master connection and the subscribers are called, so
   // none of that runs with the inventory locked.
   hold.Release();

   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   Ref<Cluster::MasterConnection> master;
   if (newState == Notifications::CLUSTER_SLAVE) {
      if (manager) {
         manager->GetMaster(master);
      }
      if (master) {
         SendCompleteState(master, vmChanges, dsChanges, hostChanges);
      } else {
         InvtLog(LOG_ERROR, "There is no master");
      }
   }
   Publish(std::vector<Ref<Notifications::ClusterStateChange>>{new Notifications::ClusterStateChange(newState)});
   if (master) {
      PostConnectedToMaster(*manager, *master);
   }
   if (republish) {
      Publish(dsChanges, true);
      Publish(vmChanges, true);
   }
}

void InventoryManagerImpl::OnSlaveStateChange(const Ref<Notifications::HostStateChange>& change)
{
   const std::string ownHostId = OwnClusterHostId();
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   // The cluster knows this host by its cluster id, the inventory by kLocalHostKey. The id is
   // rewritten before hostKey is used, or the lookups below would miss the own host's VMs. An
   // unknown own id leaves the change as it came.
   if (!ownHostId.empty() && change->hostId == ownHostId) {
      change->hostId = kLocalHostKey;
   }
   const std::string& hostKey = change->hostId;
   VmChangeList vmChanges;
   // VMs are handled before change->Apply touches the host, while vmsByHost still lists them under
   // it.
   if (change->removed) {
      std::vector<Ref<Vm>> hostVms = VmsOf(vmsByHost, hostKey);
      InvtLog(LOG_VERBOSE, "Get %1 vms on removed host %2", hostVms.size(), hostKey);
      for (const Ref<Vm>& vm : hostVms) {
         Ref<Notifications::VmStateChange> removal(new Notifications::VmStateChange(vm->id, hostKey));
         removal->removed = Notifications::MakeTriState(true);
         if (removal->Apply()) {
            vmChanges.push_back(removal);
         }
      }
   } else if (change->state) {
      ApplySlaveState(*this, hostKey, *change->state, vmChanges);
   }

   HostChangeList hostChanges;
   if (change->Apply()) {
      hostChanges.push_back(change);
      if (clusterState == Notifications::CLUSTER_SLAVE) {
         change->SendToMaster();
      }
   }
   hold.Release();
   if (!hostChanges.empty()) {
      Publish(hostChanges);
   }
   if (!vmChanges.empty()) {
      Publish(vmChanges);
   }
}

void InventoryManagerImpl::ProcessPartitionedHostChange(const Ref<Cluster::PartitionedHostStateChange>& change)
{
   const std::string& hostId = change->hostId;
   const std::string ownHostId = OwnClusterHostId();
   // Both spellings of the own host are refused, as a master is not partitioned from itself.
   if (hostId == kLocalHostKey || (!ownHostId.empty() && hostId == ownHostId)) {
      InvtLog(LOG_ERROR, "Process partition for master's host %1. Skipping update", hostId);
      return;
   }
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Ref<Host> host;
   LookupHost(hostId, host);
   if (!host) {
      InvtLog(LOG_ERROR, "Host %1 should be in the inventory. Skipping update", hostId);
      return;
   }
   // A version below zero is never newer than one applied.
   if (change->listVersion < 0 || host->powerOnListVersion >= static_cast<uint64_t>(change->listVersion)) {
      InvtLog(LOG_TRIVIA, "Version %1 has already been applied for host %2", change->listVersion, hostId);
      return;
   }
   InvtLog(LOG_VERBOSE, "Processing version %1 for host %2", change->listVersion, hostId);
   // Raised before the changes are worked out, so a repeat of the same list is turned away above.
   // With version 7 applied, 7 is skipped and 8 goes through; -1 is stopped by its sign, since the
   // cast would turn it into the largest value.
   host->powerOnListVersion = static_cast<uint64_t>(change->listVersion);

   HostChangeList hostChanges;
   // A state change is needed only when the isolation flag and the recorded state disagree:
   // isolated with SLAVE_LIVE gives SLAVE_ISOLATED, not isolated with SLAVE_ISOLATED gives
   // SLAVE_PARTITIONED. A host that is not isolated and is recorded in another state keeps it.
   if (change->isolated != (host->state == SLAVE_ISOLATED)) {
      Ref<Notifications::HostStateChange> stateChange(new Notifications::HostStateChange(
         hostId, change->isolated ? SLAVE_ISOLATED : SLAVE_PARTITIONED));
      if (stateChange->Apply()) {
         hostChanges.push_back(stateChange);
      }
   }
   VmIdSet poweredOnVms(change->poweredOnVms.begin(), change->poweredOnVms.end());
   VmChangeList implied;
   // The changes that the power-on list implies come back in implied; the loop below applies them
   // and keeps those whose Apply returns true.
   ReconcilePowerOnList(hostId, poweredOnVms, implied);
   VmChangeList vmChanges;
   for (const Ref<Notifications::VmStateChange>& vmChange : implied) {
      if (vmChange->Apply()) {
         vmChanges.push_back(vmChange);
      }
   }
   hold.Release();
   if (!hostChanges.empty()) {
      Publish(hostChanges);
   }
   if (!vmChanges.empty()) {
      Publish(vmChanges);
   }
}

void InventoryManagerImpl::ProcessVmChanges(const VmChangeList& changes)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   const bool isSlave = clusterState == Notifications::CLUSTER_SLAVE;
   VmChangeList published;
   std::map<std::string, HostIdSet> duplicates;
   bool vnicReservationsLowered = false;
   for (const Ref<Notifications::VmStateChange>& change : changes) {
      Ref<Vm> vm = LookupEntry(change->id);
      if (vm && change->pwrState == POWERED_ON && HasStmPreferredHost(change->id, kLockHeld)) {
         // Present but unset: applying it clears both in the record, here and on the master.
         change->stmVMFailoverPreferredHostId.emplace();
         change->stmStartTimeUSecs.emplace();
      }
      bool lowered = false;
      const bool applied = change->ApplyEx(lowered);
      vnicReservationsLowered = vnicReservationsLowered || lowered;
      const bool retryingPowerOffFile = IsRetryCreatePowerOff(change->id);
      if (vm) {
         UpdateHealthAndDuplicates(*this, vm, duplicates);
      }
      if (change->type) {
         UpdateFtVms(*this, *change, vm);
      }
      // A change is passed on when it altered something and the VM is not waiting for its
      // power-off file. An unprotect request or either preferred-host field goes out in any case,
      // so a cleared preferred host is sent on even if ApplyEx reported no change.
      const bool notify = (applied && !retryingPowerOffFile) || change->unProtectReq.has_value() ||
                          change->stmVMFailoverPreferredHostId.has_value() || change->stmStartTimeUSecs.has_value();
      if (notify) {
         published.push_back(change);
         if (isSlave) {
            change->SendToMaster();
         }
         continue;
      }
      InvtLog(logVmStateChange || retryingPowerOffFile ? LOG_VERBOSE : LOG_TRIVIA, "Not notifying vm change for %1 %2",
              change->id, retryingPowerOffFile ? "since PM needs to retry creating power-off file" : "");
   }
   hold.Release();

   // The candidates were gathered under the lock and are handed over after it, one entry per VM;
   // without a remediator they are only logged.
   Ref<DuplicateVmRemediator> remediator = GetDuplicateVmRemediator();
   for (const auto& candidate : duplicates) {
      InvtLog(LOG_VERBOSE, "Adding duplicate VM for remediation; vm: %1, runningHosts: %2", candidate.first,
              ListText(candidate.second));
      if (remediator) {
         remediator->Insert(candidate.first, candidate.second, false);
      }
   }
   Publish(published);
   if (vnicReservationsLowered && clusterState == Notifications::CLUSTER_MASTER) {
      InvtLog(LOG_VERBOSE, "Notify placement manager that unreserved pnic bandwidth has increased");
      // One notice covers the whole batch, however many reservations fell. It names the own host
      // and sets only the capacity flag, as a signal rather than a new state of that host.
      Ref<Notifications::HostStateChange> capacity(new Notifications::HostStateChange(kLocalHostKey));
      capacity->capacityIncreased = true;
      Publish(HostChangeList{capacity});
   }
}

bool InventoryManagerImpl::IsDupVmDetectionApplicable(const std::string& vmId)
{
   AssertLockHeld();
   // Only the master looks for duplicates, since the inventory of any other role is trimmed to its
   // own host.
   if (!dupVmDetectionEnabled || clusterState != Notifications::CLUSTER_MASTER) {
      return false;
   }
   Ref<Datastore> datastore = LookupDatastore(GetDatastoreRootPath(vmId));
   return datastore && datastore->datastoreType != DATASTORE_TYPE_OTHER;
}

// The change is built from the inventory as it is when the request is processed, so several queued
// requests for one VM each send the state of that moment. Nothing is applied here, and the change
// goes out whether or not anything is new.
void InventoryManagerImpl::ProcessVmSnapshotRequest(const Ref<Notifications::VmSnapshotRequest>& request)
{
   const std::string& vmId = request->vmId;
   Ref<Vm> vm;
   const bool known = GetVm(vmId, vm);
   Ref<Notifications::VmStateChange> change;
   // A VM without hosts is reported as removed, just like an unknown one. The known flag is tested
   // first because vm may be null otherwise.
   if (known && !vm->hostMoIds.empty()) {
      change = new Notifications::VmStateChange(*vm);
      change->pwrLocalHost = vm->localPowerState && *vm->localPowerState == POWERED_ON;
      InvtLog(LOG_VERBOSE, "Construct VmStatechange with vm snapshot: %1", change->ToString());
   } else {
      change = new Notifications::VmStateChange(vmId);
      change->removed = Notifications::MakeTriState(true);
      change->pwrLocalHost = false;
      InvtLog(LOG_VERBOSE,
              known ? "VM %1 is not on any host in the cluster - sending removed notification"
                    : "VM %1 doesn't exist in local inventory - sending removed notification",
              vmId);
   }
   change->SendToMaster();
   Publish(VmChangeList{change});
}

bool InventoryManagerImpl::HasPartitionedHost()
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const auto& entry : hosts) {
      if (entry.second->state == SLAVE_PARTITIONED) {
         return true;
      }
   }
   return false;
}

} // namespace Inventory
} // namespace Ivex
