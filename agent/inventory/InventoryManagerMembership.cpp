// Which hosts hold which VMs and datastores: the shrinking side, power-on
// list reconciliation, VM accessibility and the membership accessors.
#include <set>

#include "agent/common/OvoUtil.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxConfig.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

const char* VmWord(const Vm& vm)
{
   return vm.IsJemtVm() ? "JEMT-Vm" : "Vm";
}

bool IsFtRole(int32_t ftRole)
{
   return ftRole == FT_PRIMARY || ftRole == FT_SECONDARY;
}

[[noreturn]] void ThrowInvalidKey(const std::string& key)
{
   Lattix::Ref<Zeb::Fault::InvalidKey> fault(Zeb::Fault::InvalidKey::Create());
   fault->SetKey(key);
   throw Zeb::Fault::InvalidKey::Exception(fault.Get());
}

// A VM that leaves the local host keeps no local host-agent facts.
void ForgetLocalFacts(Vm& vm)
{
   vm.moId.clear();
   vm.localPowerState.reset();
   vm.connectionState.reset();
   vm.toolsStatus = 0;
   vm.guestHB = 0;
   vm.appHB = 0;
   vm.appState = 0;
   vm.componentHealth = false;
}

Lattix::Ref<Notifications::VmStateChange> MakePowerChange(const std::string& vmId, const std::string& hostKey,
                                                         int32_t powerState)
{
   Lattix::Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId, hostKey));
   change->pwrState = powerState;
   return change;
}

bool IsReachableFrom(const Lattix::Ref<Datastore>& datastore, const std::string& hostKey)
{
   return datastore && datastore->accessibleHosts.count(hostKey) != 0;
}

} // namespace

Lattix::Ref<Datastore> InventoryManagerImpl::FindDatastore(const std::string& datastoreId)
{
   return LookupDatastore(datastoreId);
}

Lattix::Ref<Datastore> InventoryManagerImpl::FindDatastoreByMoId(const std::string& moId)
{
   AssertLockHeld();
   auto entry = datastoresByMoId.find(moId);
   return entry == datastoresByMoId.end() ? Lattix::Ref<Datastore>() : entry->second;
}

void InventoryManagerImpl::InsertHosts(const HostList& records)
{
   AssertLockHeld();
   for (const Lattix::Ref<Host>& record : records) {
      LATTIX_ASSERT(!record->id.empty());
      hosts[record->id] = record;
   }
}

void InventoryManagerImpl::InsertVm(const std::string& vmId, const Lattix::Ref<Vm>& vm)
{
   AssertLockHeld();
   vms[vmId] = vm;
   if (IsFtRole(vm->ftRole)) {
      InvtLog(LOG_VERBOSE, "Adding vm %1 to list of FT VMs", vmId);
      ftVms[vmId] = vm;
   }
}

void InventoryManagerImpl::EraseVm(const std::string& vmId)
{
   AssertLockHeld();
   // The caller may pass the key of the entry that goes.
   const std::string id = vmId;
   ftVms.erase(id);
   InvtLog(LOG_VERBOSE, "Removed vm %1 from list of FT VMs", id);
   vms.erase(id);
}

bool InventoryManagerImpl::RemoveVmFromHost(const std::string& vmIdArgument, const std::string& hostKey,
                                            bool eraseWhenGone)
{
   AssertLockHeld();
   const std::string vmId = vmIdArgument;
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm) {
      return true;
   }
   const char* word = VmWord(*vm);
   if (!hostKey.empty()) {
      auto hostVms = vmsByHost.find(hostKey);
      if (hostVms == vmsByHost.end()) {
         InvtLog(LOG_VERBOSE, "Host %1 not in inventory, so no need to remove %2: %3 from it", hostKey, word, vmId);
         return false;
      }
      bool wasInHostSet = hostVms->second.erase(vm) != 0;
      if (!vm->RemoveHost(hostKey)) {
         // In the host's set without naming the host: the tables disagree.
         LATTIX_ASSERT(!wasInHostSet);
         return false;
      }
      const char* protection = vm->actualProtected ? "protected" : "not protected";
      if (hostKey == kLocalHostKey) {
         InvtLog(LOG_INFO, "%1: %2 (%3) removed from local host; on %4 hosts", word, vmId, protection,
                 vm->hostMoIds.size());
         ForgetLocalFacts(*vm);
      } else {
         InvtLog(LOG_INFO, "%1: %2 (%3) removed from host %4; on %5 hosts", word, vmId, protection, hostKey,
                 vm->hostMoIds.size());
      }
   }
   if (vm->hostMoIds.empty()) {
      if (eraseWhenGone) {
         InvtLog(LOG_TRIVIA, "Removed %1 %2 from inventory", word, vmId);
         EraseVm(vmId);
      } else if (vm->desiredProtected) {
         // A protected VM stays known so that it can be restarted.
         InvtLog(LOG_VERBOSE, "Marking protected %1 %2 as in unknown power state", word, vmId);
         vm->powerState = POWER_STATE_UNKNOWN;
      } else {
         InvtLog(LOG_VERBOSE, "Unprotected %1 %2 gone from the cluster", word, vmId);
         EraseVm(vmId);
      }
      return true;
   }
   if (vm->hostMoIds.size() == 1 && vm->hostMoIds.begin()->first == kLocalHostKey) {
      LATTIX_ASSERT(vm->localPowerState);
      InvtLog(LOG_VERBOSE, "%1 %2 still on local host. Updating power state from %3 to %4", word, vmId,
              PowerStateToString(vm->powerState), PowerStateToString(*vm->localPowerState));
      vm->powerState = *vm->localPowerState;
   }
   return false;
}

bool InventoryManagerImpl::RemoveDatastoreFromHost(const std::string& datastoreIdArgument, const std::string& hostKey)
{
   AssertLockHeld();
   const std::string datastoreId = datastoreIdArgument;
   InvtLog(LOG_VERBOSE, "Removing datastore %1 from host %2", datastoreId, hostKey);
   auto hostDatastores = datastoresByHost.find(hostKey);
   if (hostDatastores == datastoresByHost.end()) {
      InvtLog(LOG_ERROR, "Could not find host %1", hostKey);
      LATTIX_ASSERT(false);
   }
   Lattix::Ref<Datastore> datastore = LookupDatastore(datastoreId);
   if (!datastore) {
      InvtLog(LOG_ERROR, "Could not find datastore %1 for host %2", datastoreId, hostKey);
      LATTIX_ASSERT(false);
   }
   if (hostDatastores->second.erase(datastore) == 0) {
      InvtLog(LOG_ERROR, "Datastore %1 is not in the datastore set of host %2", datastoreId, hostKey);
      LATTIX_ASSERT(false);
   }
   if (hostDatastores->second.empty()) {
      datastoresByHost.erase(hostDatastores);
   }
   size_t removedHosts = datastore->hosts.erase(hostKey);
   LATTIX_ASSERT(removedHosts == 1);
   if (datastore->hosts.empty()) {
      datastoresByMoId.erase(datastore->moId);
      datastores.erase(datastoreId);
      InvtLog(LOG_VERBOSE, "Removed %1 from inventory", datastoreId);
      return true;
   }
   datastore->accessibleHosts.erase(hostKey);
   InvtLog(LOG_VERBOSE, "Datastore %1 still on %2 hosts", datastoreId, datastore->hosts.size());
   return false;
}

void InventoryManagerImpl::RemoveHosts(const std::map<std::string, Lattix::Ref<Host>>& removed)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   RemoveHosts(removed, kLockHeld);
}

void InventoryManagerImpl::RemoveHosts(const std::map<std::string, Lattix::Ref<Host>>& removed, LockHeld)
{
   AssertLockHeld();
   for (const auto& entry : removed) {
      const std::string& hostKey = entry.first;
      VmList hostVms;
      GetVmsOfHost(hostKey, hostVms, kLockHeld);
      for (const Lattix::Ref<Vm>& vm : hostVms) {
         RemoveVmFromHost(vm->id, hostKey, true);
      }
      DatastoreList hostDatastores;
      GetDatastoresOfHost(hostKey, hostDatastores, kLockHeld);
      std::set<std::string> datastoreIds;
      for (const Lattix::Ref<Datastore>& datastore : hostDatastores) {
         datastoreIds.insert(datastore->id);
      }
      for (const std::string& datastoreId : datastoreIds) {
         RemoveDatastoreFromHost(datastoreId, hostKey);
      }
      hosts.erase(hostKey);
      vmsByHost.erase(hostKey);
   }
}

void InventoryManagerImpl::ReconcilePowerOnList(const std::string& hostKey, const VmIdSet& poweredOnVms,
                                                VmChangeList& changes)
{
   AssertLockHeld();
   std::unordered_set<Lattix::Ref<Vm>> notListed;
   auto hostVms = vmsByHost.find(hostKey);
   if (hostVms != vmsByHost.end()) {
      notListed = hostVms->second;
   }
   size_t poweredOnCount = 0;
   size_t mayHaveFailedCount = 0;
   for (const std::string& vmId : poweredOnVms) {
      Lattix::Ref<Vm> vm = LookupEntry(vmId);
      if (!vm || !vm->IsOnHost(hostKey)) {
         InvtLog(LOG_VERBOSE, "Inventory update for VM %1 (registered host = %2)", vmId, hostKey);
         changes.push_back(MakePowerChange(vmId, hostKey, POWERED_ON));
         continue;
      }
      if (notListed.empty()) {
         continue;
      }
      if (notListed.erase(vm) == 0) {
         InvtLog(LOG_ERROR, "VM %1 missing from host %2 set in the inventory", vmId, hostKey);
         LATTIX_ASSERT(false);
      }
      ++poweredOnCount;
   }
   for (const Lattix::Ref<Vm>& vm : notListed) {
      if (vm->powerState != POWERED_ON) {
         continue;
      }
      InvtLog(LOG_VERBOSE, "VM %1 may have failed", vm->id);
      changes.push_back(MakePowerChange(vm->id, hostKey, POWER_STATE_UNKNOWN));
      ++mayHaveFailedCount;
   }
   if (poweredOnCount > 0 || mayHaveFailedCount > 0) {
      InvtLog(LOG_VERBOSE, "Host %1 has %2 powered on VMs and %3 may have failed", hostKey, poweredOnCount,
              mayHaveFailedCount);
   }
}

bool InventoryManagerImpl::IsVmAccessible(const std::string& hostKey, const std::string& vmId, bool ftPeerCheck)
{
   AssertLockHeld();
   Lattix::Ref<Host> host;
   LookupHost(hostKey, host);
   if (!host) {
      InvtLog(LOG_WARNING, "Host (%1) doesn't exist. Return false", hostKey);
      return false;
   }
   // Only a live host's view of the datastores is known.
   if (host->state != SLAVE_LIVE) {
      return true;
   }
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm) {
      InvtLog(LOG_WARNING, "VM (%1) doesn't exist. Return false", vmId);
      return false;
   }
   bool swapOnlyCheck = YoxConfig::GetBool(true, "ovo.enableSwapOnlyCheck");
   bool noDatastoresInUse = !vm->datastoresInUse || vm->datastoresInUse->empty();
   if (swapOnlyCheck || noDatastoresInUse) {
      std::string homePath = GetDatastoreRootPath(vmId);
      Lattix::Ref<Datastore> home = FindDatastore(homePath);
      if (!IsReachableFrom(home, hostKey)) {
         InvtLog(LOG_VERBOSE, "Host %1 cannot access VM's home datastore: %2 %3 ", hostKey, homePath,
                 home ? "" : "as the datastore isn't in inventory");
         return false;
      }
      if (noDatastoresInUse) {
         return true;
      }
   }
   // An unset persistent-memory switch counts as off.
   bool pmemFailover = vm->pmemFailoverEnabled > 0;
   for (const auto& entry : *vm->datastoresInUse) {
      bool swapOnly = entry.second;
      if (swapOnlyCheck && swapOnly) {
         continue;
      }
      std::string moId = entry.first ? entry.first->GetKey() : std::string();
      Lattix::Ref<Datastore> datastore = FindDatastoreByMoId(moId);
      if (!datastore) {
         InvtLog(LOG_VERBOSE, "Can't find datastore with moId %1 on host %2 for VM %3", moId, hostKey, vmId);
         return false;
      }
      if (pmemFailover && datastore->datastoreType == DATASTORE_TYPE_PMEM) {
         InvtLog(LOG_VERBOSE, "Skipped checking accessibility of PMem datastore: %1; host %2; VM %3", datastore->id,
                 hostKey, vmId);
         continue;
      }
      if (!IsReachableFrom(datastore, hostKey)) {
         InvtLog(LOG_VERBOSE, "Datastore %1 inaccessible for host %2", datastore->id, hostKey);
         return false;
      }
   }
   if (ftPeerCheck && vm->isCptFt > 0 && vm->ftPair) {
      Lattix::Ref<Datastore> peerHome = FindDatastore(GetDatastoreRootPath(*vm->ftPair));
      if (!IsReachableFrom(peerHome, hostKey)) {
         InvtLog(LOG_VERBOSE, "Unable to access FT peer VM's config %1 on host %2 for VM %3", *vm->ftPair, hostKey,
                 vmId);
         return false;
      }
   }
   return true;
}

bool InventoryManagerImpl::CanHostReachVmDatastores(const std::string& hostKey, const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   // The VM's own datastores only, not its FT peer's configuration.
   return IsVmAccessible(hostKey, vmId, false);
}

void InventoryManagerImpl::GetHostsAndVms(std::unordered_map<std::string, Lattix::Ref<Host>>& hostCopies,
                                          std::unordered_map<std::string, VmList>& vmCopiesByHost,
                                          std::unordered_map<std::string, std::string>& agentVmCopies)
{
   hostCopies.clear();
   vmCopiesByHost.clear();
   agentVmCopies.clear();
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const auto& entry : hosts) {
      const std::string& hostKey = entry.first;
      hostCopies[hostKey] = new Host(*entry.second);
      auto hostVms = vmsByHost.find(hostKey);
      if (hostVms == vmsByHost.end()) {
         continue;
      }
      VmList& copies = vmCopiesByHost[hostKey];
      for (const Lattix::Ref<Vm>& vm : hostVms->second) {
         if (hostKey == kLocalHostKey) {
            LATTIX_ASSERT(vm->localPowerState);
            if (*vm->localPowerState == POWERED_OFF) {
               InvtLog(LOG_TRIVIA, "Ignoring vm %1 that is on master's host and powered off", vm->id);
               continue;
            }
         }
         if (vm->connectionState && *vm->connectionState != 0) {
            InvtLog(LOG_WARNING, "Including invalid powered on vm: %1", vm->id);
         }
         copies.emplace_back(new Vm(*vm));
      }
   }
   agentVmCopies = agentVms;
}

void InventoryManagerImpl::GetVmsOfHost(const std::string& hostKey, VmList& copies)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   GetVmsOfHost(hostKey, copies, kLockHeld);
}

void InventoryManagerImpl::GetVmsOfHost(const std::string& hostKey, VmList& copies, LockHeld)
{
   AssertLockHeld();
   auto hostVms = vmsByHost.find(hostKey);
   if (hostVms == vmsByHost.end()) {
      return;
   }
   for (const Lattix::Ref<Vm>& vm : hostVms->second) {
      copies.emplace_back(new Vm(*vm));
   }
}

void InventoryManagerImpl::GetVms(const std::vector<std::string>& vmIds,
                                  std::unordered_map<std::string, Lattix::Ref<Vm>>& copies)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const std::string& vmId : vmIds) {
      Lattix::Ref<Vm> vm = LookupEntry(vmId);
      if (vm) {
         copies[vmId] = new Vm(*vm);
      }
   }
}

bool InventoryManagerImpl::GetRegisteredVm(const std::string& vmId, Lattix::Ref<Vm>& copy)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm || vm->moId.empty()) {
      return false;
   }
   copy = new Vm(*vm);
   return true;
}

bool InventoryManagerImpl::GetLocalPowerState(const std::string& vmId, std::optional<int32_t>& powerState)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm || vm->moId.empty()) {
      powerState = POWER_STATE_UNKNOWN;
      return false;
   }
   powerState = vm->localPowerState;
   return true;
}

bool InventoryManagerImpl::GetFtVm(const std::string& vmId, Lattix::Ref<Vm>& copy)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   if (!vm || !IsFtRole(vm->ftRole)) {
      return false;
   }
   copy = new Vm(*vm);
   return true;
}

int32_t InventoryManagerImpl::GetLocalDatastoreCount()
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   auto localDatastores = datastoresByHost.find(kLocalHostKey);
   return localDatastores == datastoresByHost.end() ? 0 : static_cast<int32_t>(localDatastores->second.size());
}

void InventoryManagerImpl::GetDatastoresOfHost(const std::string& hostKey, DatastoreList& copies)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   GetDatastoresOfHost(hostKey, copies, kLockHeld);
}

void InventoryManagerImpl::GetDatastoresOfHost(const std::string& hostKey, DatastoreList& copies, LockHeld)
{
   AssertLockHeld();
   auto hostDatastores = datastoresByHost.find(hostKey);
   if (hostDatastores == datastoresByHost.end()) {
      return;
   }
   for (const Lattix::Ref<Datastore>& datastore : hostDatastores->second) {
      copies.emplace_back(new Datastore(*datastore));
   }
}

bool InventoryManagerImpl::GetDatastoreByMoId(const std::string& moId, Lattix::Ref<Datastore>& datastore)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Datastore> live = FindDatastoreByMoId(moId);
   if (!live) {
      return false;
   }
   datastore = live;
   return true;
}

std::string InventoryManagerImpl::GetHostMoId(const std::string& hostKey)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Host> host;
   LookupHost(hostKey, host);
   if (!host) {
      hold.Release();
      ThrowInvalidKey(hostKey);
   }
   return host->moId;
}

std::string InventoryManagerImpl::GetDatastoreMoId(const std::string& datastoreId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Datastore> datastore = LookupDatastore(datastoreId);
   if (!datastore) {
      hold.Release();
      ThrowInvalidKey(datastoreId);
   }
   return datastore->moId;
}

bool InventoryManagerImpl::HasStmPreferredHost(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   return HasStmPreferredHost(vmId, kLockHeld);
}

bool InventoryManagerImpl::HasStmPreferredHost(const std::string& vmId, LockHeld)
{
   AssertLockHeld();
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   return vm && vm->stmVMFailoverPreferredHostId.has_value();
}

bool InventoryManagerImpl::IsPmemFailoverEnabled(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> vm = LookupEntry(vmId);
   return vm && vm->pmemFailoverEnabled > 0;
}

} // namespace Inventory
} // namespace Ivex
