// The small per-VM sets: powering off, power-off file retries, FT and
// storage-migration marks, the FT VM table, the protected-list filter and the
// agent VMs of the configuration.
#include "agent/common/OvoConfigStore.h"
#include "agent/common/OvoUtil.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmSnapshotRequest.h"
#include "common/WorkItem.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Inventory {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

constexpr int64_t kDefaultCleanupTimeoutSecs = 900;
constexpr uint64_t kMicrosPerSecond = 1000000;

bool IsFtRole(int32_t ftRole)
{
   return ftRole == FT_PRIMARY || ftRole == FT_SECONDARY;
}

// Runs body with the lock held, taking it only when this thread does not
// hold it already.
template <class Body>
auto WithLock(YoxMutex* lock, Body body)
{
   // Some callers already hold the lock and others do not, so ownership is asked first. A thread
   // that held it on entry still holds it afterwards; otherwise the lock covers body and is let go
   // on return.
   if (lock->IsLockedByCurrentThread()) {
      return body();
   }
   YoxMutex::ScopedLock hold(lock);
   return body();
}

// Withdraws a mark's pending cleanup and forgets the mark; false when the VM
// was not marked.
bool DropMark(std::unordered_map<std::string, TimerHandle>& marks, const std::string& vmId)
{
   auto mark = marks.find(vmId);
   if (mark == marks.end()) {
      return false;
   }
   LATTIX_ASSERT(mark->second);
   // Cancelled before the entry goes, because the map holds the handle of the cleanup; a cleanup
   // left scheduled could later clear a newer mark of the same VM. UnmarkFT and UnmarkSGlissen
   // also arrive here from the timer's own work item, so the timer may already have fired.
   mark->second->Cancel();
   marks.erase(mark);
   return true;
}

uint64_t CleanupTimeoutSecs(const char* key)
{
   int64_t seconds = OvoConfigStore::GetInstance()->GetLong(kDefaultCleanupTimeoutSecs, key);
   // The range check has to come before the cast: a negative setting cast straight to uint64_t
   // would become an enormous timeout, -1 turning into 18446744073709551615 seconds.
   return static_cast<uint64_t>(SettingInRange(key, seconds, kDefaultCleanupTimeoutSecs, kNonNegativeSetting));
}

} // namespace

void InventoryManagerImpl::AddToPoweringOffSet(const std::string& vmId)
{
   InvtLog(LOG_VERBOSE, "Adding %1 to powering off set", vmId);
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   poweringOffVms.insert(vmId);
}

void InventoryManagerImpl::RemoveFromPoweringOffSet(const std::string& vmId)
{
   bool removed = WithLock(inventoryLock.Get(), [&]() { return poweringOffVms.erase(vmId) != 0; });
   if (removed) {
      InvtLog(LOG_VERBOSE, "Removed %1 from powering off set", vmId);
   }
}

bool InventoryManagerImpl::IsPoweringOff(const std::string& vmId)
{
   // The caller must hold the lock, so that the answer still stands while it acts on it.
   AssertLockHeld();
   return poweringOffVms.count(vmId) != 0;
}

void InventoryManagerImpl::AddToRetryCreatePowerOffSet(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   // A second add of the same VM is fatal here, in contrast to the powering-off set, where a
   // repeat has no effect.
   if (!retryCreatePowerOffVms.insert(vmId).second) {
      InvtLog(LOG_ERROR, "Vm %1 already in retryCreatePowerOff set", vmId);
      LATTIX_ASSERT(false);
   }
   InvtLog(LOG_VERBOSE, "Adding vm %1 to retryCreatePowerOff set", vmId);
}

void InventoryManagerImpl::RemoveFromRetryCreatePowerOffSet(const std::string& vmId)
{
   // While a VM is in this set, ProcessVmChanges holds back most of its changes. Leaving the set
   // therefore queues a snapshot request, which sends the current state; a VM that was not in the
   // set causes no request.
   WithLock(inventoryLock.Get(), [&]() {
      if (retryCreatePowerOffVms.erase(vmId) == 0) {
         return;
      }
      InvtLog(LOG_VERBOSE, "Removing vm %1 from retryCreatePowerOff set", vmId);
      // The state held back while the file was missing goes out again.
      QueueVmSnapshotRequest(new Notifications::VmSnapshotRequest(vmId));
   });
}

bool InventoryManagerImpl::IsRetryCreatePowerOff(const std::string& vmId)
{
   AssertLockHeld();
   return retryCreatePowerOffVms.count(vmId) != 0;
}

// Marks the VM and schedules its own unmarking. Marking again drops the old timer first, so the
// timeout starts over: marked at 0 and again at 600 seconds with the default of 900, the mark
// lasts until 1500 unless UnmarkFT is called sooner.
void InventoryManagerImpl::MarkFT(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   DropMark(ftMarkedVms, vmId);
   uint64_t seconds = CleanupTimeoutSecs("ovo.ftCleanupTimeout");
   InvtLog(LOG_VERBOSE, "Cleanup timeout is %1 seconds for vm %2", seconds, vmId);
   // The reference captured by the work item keeps the manager alive for as long as the cleanup is
   // pending.
   Lattix::Ref<InventoryManagerImpl> self(this);
   TimerHandle timer;
   ScheduleTimedWorkItem([self, vmId]() { self->UnmarkFT(vmId); }, seconds * kMicrosPerSecond, timer, false);
   // Still under the lock taken at the top: UnmarkFT needs the same lock, so a timer that fires at
   // once cannot look for the mark before it is stored.
   ftMarkedVms[vmId] = timer;
}

// Queues the snapshot request even when the VM was not marked, unlike UnmarkSGlissen, which leaves
// early without one.
void InventoryManagerImpl::UnmarkFT(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   DropMark(ftMarkedVms, vmId);
   hold.Release();
   QueueVmSnapshotRequest(new Notifications::VmSnapshotRequest(vmId));
}

bool InventoryManagerImpl::IsFtMarked(const std::string& vmId)
{
   return WithLock(inventoryLock.Get(), [&]() { return ftMarkedVms.count(vmId) != 0; });
}

void InventoryManagerImpl::MarkSGlissen(const std::string& vmId)
{
   InvtLog(LOG_VERBOSE, "Set %1 sGlissening", vmId);
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   if (sGlissenVms.count(vmId) != 0) {
      InvtLog(LOG_VERBOSE, "Cancel scheduled workItem for %1", vmId);
      DropMark(sGlissenVms, vmId);
   }
   uint64_t seconds = CleanupTimeoutSecs("ovo.storageGlissenCleanupTimeout");
   Lattix::Ref<InventoryManagerImpl> self(this);
   TimerHandle timer;
   ScheduleTimedWorkItem([self, vmId]() { self->UnmarkSGlissen(vmId); }, seconds * kMicrosPerSecond, timer, false);
   sGlissenVms[vmId] = timer;
}

void InventoryManagerImpl::UnmarkSGlissen(const std::string& vmId)
{
   InvtLog(LOG_VERBOSE, "Unset %1 sGlissening", vmId);
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   // Covers the second of two unmarkings, for instance a cleanup that fires while an explicit call
   // is already removing the mark.
   if (sGlissenVms.count(vmId) == 0) {
      InvtLog(LOG_VERBOSE, "Skip vm %1 as it's not in sGlissening map", vmId);
      return;
   }
   InvtLog(LOG_VERBOSE, "Erase %1 from sGlissening map", vmId);
   DropMark(sGlissenVms, vmId);
   hold.Release();
   QueueVmSnapshotRequest(new Notifications::VmSnapshotRequest(vmId));
}

bool InventoryManagerImpl::IsSGlissening(const std::string& vmId)
{
   AssertLockHeld();
   return sGlissenVms.count(vmId) != 0;
}

// Hands out new Vm objects copied under the lock, so the caller does not read the live records. A
// VM without a pair, or whose pair is not in the inventory, gets a null second element, and keys
// already present in pairs keep their value.
void InventoryManagerImpl::GetFtVmPairs(std::map<std::string, std::pair<Lattix::Ref<Vm>, Lattix::Ref<Vm>>>& pairs)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   size_t visited = 0;
   for (const auto& entry : ftVms) {
      const Lattix::Ref<Vm>& vm = entry.second;
      if (!vm) {
         InvtLog(LOG_VERBOSE, "Skipping FT VM (%1) with empty VM ref.", entry.first);
         continue;
      }
      ++visited;
      std::string pairId = vm->ftPair.value_or(std::string());
      Lattix::Ref<Vm> pair = pairId.empty() ? Lattix::Ref<Vm>() : LookupEntry(pairId);
      // The health is refreshed in the live records first, so that the copies made below carry it.
      UpdateComponentHealth(vm);
      if (pair) {
         UpdateComponentHealth(pair);
      }
      if (pairs.count(entry.first) == 0) {
         pairs[entry.first] = std::make_pair(Lattix::Ref<Vm>(new Vm(*vm)),
                                             pair ? Lattix::Ref<Vm>(new Vm(*pair)) : Lattix::Ref<Vm>());
      }
      InvtLog(LOG_VERBOSE, "Inserted %1 FT VM and pair %2 into the map", entry.first, pairId);
   }
   InvtLog(LOG_VERBOSE, "Inserted %1 FT VMs into the map", visited);
}

void InventoryManagerImpl::FilterFtVms(const VmIdSet& vmIds, VmIdSet& ftVmIds)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const std::string& vmId : vmIds) {
      Lattix::Ref<Vm> vm = LookupEntry(vmId);
      if (vm && IsFtRole(vm->ftRole)) {
         ftVmIds.insert(vmId);
      }
   }
}

void InventoryManagerImpl::FilterProtectedVms(const std::map<std::string, int32_t>& candidates,
                                              std::map<std::string, int32_t>& protectedVms)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const auto& entry : candidates) {
      const std::string& vmId = entry.first;
      Lattix::Ref<Vm> vm = LookupEntry(vmId);
      if (!vm) {
         InvtLog(LOG_WARNING, "VM ID %1: not in inventory, dropping %2 from list", vmId, entry.second);
         continue;
      }
      if (vm->desiredProtected) {
         if (preemptibleVms.count(vmId) != 0) {
            InvtLog(LOG_WARNING, "VM ID %1: is preemptive VM, dropping %2 from list", vmId, entry.second);
         } else {
            protectedVms.insert(entry);
         }
         continue;
      }
      if (IsFtRole(vm->ftRole)) {
         // An FT VM is kept when its pair is protected; a broken pair only drops this entry.
         if (!vm->ftPair || *vm->ftPair == vmId) {
            InvtLog(LOG_WARNING, "VM ID %1 is an FT VM but it has an invalid ftPairConfig: %2", vmId,
                    vm->ftPair.value_or(std::string()));
            continue;
         }
         // A pair missing from the inventory counts as unprotected and falls through to the drop
         // below. If A is a secondary without protection of its own and its pair B is protected, A
         // stays in the list.
         Lattix::Ref<Vm> pair = LookupEntry(*vm->ftPair);
         if (pair && pair->desiredProtected) {
            InvtLog(LOG_WARNING, "VM ID %1: not protected, but its FT pair %2 is protected. Assuming VM is protected",
                    vmId, *vm->ftPair);
            protectedVms.insert(entry);
            continue;
         }
      }
      InvtLog(LOG_WARNING, "VM ID %1: not protected, dropping %2 from list", vmId, entry.second);
   }
}

void InventoryManagerImpl::SetAgentVms(const Lattix::Ref<Ivex::ConfigInfoEx>& config)
{
   LATTIX_ASSERT(config);
   // Filled outside the lock and swapped in later, so readers see the whole old table or the whole
   // new one. VMs absent from the new configuration disappear, a null list empties the table, and
   // of two entries with the same path the later one wins.
   std::unordered_map<std::string, std::string> table;
   Plexo::DataArray<Ivex::AgentVmInfo>* list = config->GetAgentVmList();
   for (int32_t index = 0; list != nullptr && index < list->GetLength(); ++index) {
      Ivex::AgentVmInfo* info = list->GetAt(index);
      if (info == nullptr) {
         continue;
      }
      InvtLog(LOG_VERBOSE, "Adding agent vm %1(%2)", info->GetVmCfgFilePath(), info->GetHostId());
      table[info->GetVmCfgFilePath()] = info->GetHostId();
   }
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   agentVms.swap(table);
   // A configuration without the number leaves the earlier requirement in force.
   if (config->IsSetNumRequiredAgentVms()) {
      requiredAgentVms = static_cast<uint32_t>(config->GetNumRequiredAgentVms());
      InvtLog(LOG_VERBOSE, "Number of required agents vms changed to %1", requiredAgentVms);
   }
}

bool InventoryManagerImpl::GetAgentVmInfo(const std::string& vmId, std::string& info)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   auto entry = agentVms.find(vmId);
   if (entry == agentVms.end()) {
      info.clear();
      return false;
   }
   info = entry->second;
   return true;
}

bool InventoryManagerImpl::IsJemtVm(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   Lattix::Ref<Vm> vm = vmId.empty() ? Lattix::Ref<Vm>() : LookupEntry(vmId);
   bool jemt = vm && vm->IsJemtVm();
   InvtLog(LOG_VERBOSE, "[jemt-ha] Check for JEMT VM returned %1 for Vm %2.", jemt, vmId);
   return jemt;
}

void InventoryManagerImpl::GetJemtVmHosts(std::set<std::string>& hostIds)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   for (const auto& entry : vms) {
      if (!entry.second->IsJemtVm()) {
         continue;
      }
      // The keys of hostMoIds are the host ids; the set folds together hosts that have several
      // such VMs, and entries already in hostIds stay.
      for (const auto& host : entry.second->hostMoIds) {
         hostIds.insert(host.first);
      }
   }
}

} // namespace Inventory
} // namespace Ivex
