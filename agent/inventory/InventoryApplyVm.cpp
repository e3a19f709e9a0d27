#include <map>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryApply.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;
using Notifications::VmStateChange;

namespace {

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

template <class T>
std::string ValueText(const T& value)
{
   return std::to_string(value);
}

std::string ValueText(const std::string& value)
{
   return value;
}

std::string ValueText(bool value)
{
   return BoolText(value);
}

template <class T>
std::string NullableText(const std::optional<T>& value)
{
   return value ? ValueText(*value) : std::string("(null)");
}

void RemovePowerOffFile(const std::string& vmId)
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      cluster->RemovePowerOffFile(vmId);
   }
}

// A nullable record value against an optional entry value: null and unset are the same.
template <class T>
bool DiffersFrom(const std::optional<T>& value, const std::optional<T>& entry)
{
   return value != entry;
}

// The key objects themselves, in order, with the same swap-only flags.
bool SameDatastoreObjects(const Vm::DatastoresInUse& record, const Vm::DatastoresInUse& entry)
{
   if (record.size() != entry.size()) {
      return false;
   }
   auto other = entry.begin();
   for (const auto& element : record) {
      if (element.first.get() != other->first.get() || element.second != other->second) {
         return false;
      }
      ++other;
   }
   return true;
}

// The FT VM moves between hosts: running on two, or powered off cleanly here
// while running on one other.
bool IsUnderGlissen(const Vm& entry)
{
   const int32_t count = entry.GetPowerOnCount();
   return count == 2 ||
          (count == 1 && entry.localPowerState && *entry.localPowerState == POWERED_OFF && entry.cleanPowerOff == 1);
}

std::string DvsMapText(const Vm::DvsSwitchMap* map)
{
   std::string text;
   if (map != nullptr) {
      for (const auto& element : *map) {
         text += " [" + std::to_string(element.first) + " : " + element.second.first + " : " + element.second.second +
                 "]";
      }
   }
   return text;
}

std::string VnicMapText(const Vm::VnicResInfo* map)
{
   std::string text;
   if (map != nullptr) {
      for (const auto& element : *map) {
         if (!element.second) {
            continue;
         }
         text += " [" + std::to_string(element.first) + " : " + element.second->backingId + " : " +
                 std::to_string(element.second->reservation) + " : " +
                 NetworkTypeName(element.second->switchType) + "]";
      }
   }
   return text;
}

std::map<std::string, int64_t> SumPerNetwork(const Vm::VnicResInfo* map)
{
   std::map<std::string, int64_t> sums;
   if (map != nullptr) {
      for (const auto& element : *map) {
         if (element.second) {
            sums[element.second->backingId] += element.second->reservation;
         }
      }
   }
   return sums;
}

// The fault-tolerance values of a record; false when a value was suppressed
// or nothing changed.
struct FtFields {
   InventoryManagerImpl& manager;
   VmStateChange& change;
   Vm& entry;
   const std::string& reporter;
   bool protChanged;
   std::string& text;

   bool ApplyFtState()
   {
      if (!change.ftState || *change.ftState == entry.ftState) {
         return false;
      }
      const int32_t value = *change.ftState;
      bool counted = false;
      const int32_t count = entry.GetPowerOnCount();
      const bool otherSide = !entry.IsOnHost(reporter) || (entry.localPowerState && *entry.localPowerState != 0);
      if (count == 1 && value == 2 && otherSide) {
         InvtLog(LOG_INFO, "Suppress enabled state from host %1, since the FT VM %2 is running somewhere else",
                 reporter, change.id);
         change.ftState.reset();
         return false;
      }
      if (IsUnderGlissen(entry) && value == 0) {
         InvtLog(LOG_INFO, "Suppress nonConfigured state from host %1, since the FT VM %2 is under glissen", reporter,
                 change.id);
         change.ftState.reset();
         return false;
      }
      text += " ftState=" + std::to_string(value);
      entry.ftState = value;
      counted = true;
      if (manager.IsFtMarked(change.id) && value == 3) {
         InvtLog(LOG_INFO, "Suppress needSecondary state since DW is starting secondary for vm %1", change.id);
         change.ftState.reset();
      }
      return counted;
   }

   bool ApplyFtPair()
   {
      if (!change.ftPaircfg || !DiffersFrom(*change.ftPaircfg, entry.ftPair)) {
         return false;
      }
      if (protChanged && entry.ftPair) {
         change.ftPaircfg.reset();
         InvtLog(LOG_TRIVIA, "Vm %1 CM ft pair cfg is ignored", change.id);
         return false;
      }
      if (!change.ftPaircfg->has_value() && IsUnderGlissen(entry)) {
         InvtLog(LOG_INFO, "Suppress (null) ftPaircfg state from host %1, since the FT VM %2 is under glissen",
                 reporter, change.id);
         change.ftPaircfg.reset();
         return false;
      }
      text += " ftPaircfg=" + NullableText(*change.ftPaircfg);
      entry.ftPair = *change.ftPaircfg;
      return true;
   }

   bool ApplyFtRole()
   {
      if (!change.type || *change.type == entry.ftRole) {
         return false;
      }
      const int32_t role = *change.type;
      if (role == NON_FT && IsUnderGlissen(entry)) {
         InvtLog(LOG_INFO, "Suppress non-ft vmType change from host %1, since the FT VM %2 is under glissen", reporter,
                 change.id);
         change.type.reset();
         return false;
      }
      text += " vmType=" + FtRoleName(role);
      if (role == NON_FT) {
         text += " noLongerFtVm";
         entry.ftPair.reset();
         entry.isCptFt = TRI_STATE_UNSET;
      }
      entry.ftRole = role;
      return true;
   }
};

// The reservation and failover values; true when one changed.
bool ApplyResourceFields(VmStateChange& change, Vm& entry, bool& vnicResvDec, std::string& text)
{
   bool changed = false;
   auto takeReservation = [&](const Notifications::NullableOptional<int64_t>& value, int64_t& field,
                              const char* name) {
      if (value && (!value->has_value() || **value != field)) {
         field = value->value_or(0);
         text += std::string(" ") + name + "=" + NullableText(*value);
         changed = true;
      }
   };
   takeReservation(change.memRes, entry.memRes, "memRes");
   takeReservation(change.cpuRes, entry.cpuRes, "cpuRes");
   if (change.overhead && *change.overhead != entry.memOvrd) {
      text += " overhead=" + std::to_string(*change.overhead);
      entry.memOvrd = *change.overhead;
      changed = true;
   }
   if (change.dvsSwitchMap && change.dvsSwitchMap->get() != entry.dvsSwitchMap.get()) {
      const std::shared_ptr<Vm::DvsSwitchMap>& map = *change.dvsSwitchMap;
      text += " dvsSwitchMap=" + DvsMapText(map.get());
      if (map) {
         for (const auto& element : *map) {
            InvtLog(LOG_TRIVIA, "Dvs switch uuid %1 (%2)", element.second.second, element.second.first);
         }
      }
      entry.dvsSwitchMap = map;
      changed = true;
   }
   if (change.vnicResInfo && change.vnicResInfo->get() != entry.vnicResInfo.get()) {
      vnicResvDec = VnicReservationDecreased(change, entry);
      text += std::string(" vnicResvDec=") + BoolText(vnicResvDec) + " vnicResInfo=" +
              VnicMapText(change.vnicResInfo->get());
      entry.vnicResInfo = *change.vnicResInfo;
      changed = true;
   }
   if (change.numCpu && change.numCpu != entry.numCpu) {
      text += " numCpu=" + std::to_string(*change.numCpu);
      entry.numCpu = change.numCpu;
      changed = true;
   }
   if (change.configuredMemoryMB && *change.configuredMemoryMB != entry.configuredMemoryMB) {
      text += " configuredMemoryMB=" + std::to_string(*change.configuredMemoryMB);
      entry.configuredMemoryMB = *change.configuredMemoryMB;
      changed = true;
   }
   if (SaveVmFaultDomainId(change, entry, text)) {
      changed = true;
   }
   if (change.stmVMFailoverPreferredHostId &&
       DiffersFrom(*change.stmVMFailoverPreferredHostId, entry.stmVMFailoverPreferredHostId)) {
      text += " stmVMFailoverPreferredHostId=" + NullableText(*change.stmVMFailoverPreferredHostId);
      entry.stmVMFailoverPreferredHostId = *change.stmVMFailoverPreferredHostId;
      changed = true;
   }
   if (change.stmStartTimeUSecs && DiffersFrom(*change.stmStartTimeUSecs, entry.stmStartTimeUSecs)) {
      text += " stmStartTimeUSecs=" + NullableText(*change.stmStartTimeUSecs);
      entry.stmStartTimeUSecs = *change.stmStartTimeUSecs;
      changed = true;
   }
   if (change.pmemFailoverEnabled != TRI_STATE_UNSET && change.pmemFailoverEnabled != entry.pmemFailoverEnabled) {
      text += std::string(" pMemFailoverEnabled=") + BoolText(change.pmemFailoverEnabled == 1);
      entry.pmemFailoverEnabled = change.pmemFailoverEnabled;
      changed = true;
   }
   return changed;
}

bool ApplyCleanPowerOff(InventoryManagerImpl& manager, VmStateChange& change, Vm& entry, std::string& text)
{
   if (!change.cleanPwrOff) {
      return false;
   }
   const std::optional<bool>& value = *change.cleanPwrOff;
   const TriState asTriState = value ? (*value ? 1 : 0) : TRI_STATE_UNSET;
   if (asTriState == entry.cleanPowerOff) {
      return false;
   }
   text += " cleanPwrOff=" + NullableText(value);
   entry.cleanPowerOff = asTriState;
   if (asTriState == 1) {
      manager.RemoveFromRetryCreatePowerOffSet(change.id);
   }
   return true;
}

// Fills what the listeners of a changed record need from the entry.
void CompleteForListeners(InventoryManagerImpl& manager, VmStateChange& change, const Vm& entry, bool existed,
                          bool notify, bool protectedExisting)
{
   if (existed && notify && change.pwrState && *change.pwrState == POWERED_ON) {
      InvtLog(LOG_VERBOSE, "Initialize VmStateChange from inventory for poweredOn vm %1", change.id);
      change.FillFromVm(entry);
   }
   if (protectedExisting) {
      InvtLog(LOG_TRIVIA, "For protected vm %1, set power state, unclean power off, ft state and vm type", change.id);
      if (!change.pwrState) {
         change.pwrState = entry.powerState;
      }
      if (!change.cleanPwrOff && entry.cleanPowerOff != TRI_STATE_UNSET) {
         change.cleanPwrOff = std::optional<bool>(entry.cleanPowerOff == 1);
      }
      if (!change.ftState) {
         change.ftState = entry.ftState;
      }
      if (!change.type) {
         change.type = entry.ftRole;
      }
      if (!change.datastoresInUse) {
         change.datastoresInUse = entry.datastoresInUse;
      }
   }
   if (manager.IsFtMarked(change.id) && change.ftState && *change.ftState == 3) {
      InvtLog(LOG_INFO, "Suppress needSecondary state since DW is starting secondary for vm %1", change.id);
      change.ftState.reset();
   }
}

} // namespace

bool SaveVmFaultDomainId(const VmStateChange& change, Vm& entry, std::string& text)
{
   if (!change.vmFaultDomainId || change.vmFaultDomainId == entry.vmFaultDomainId) {
      return false;
   }
   text += " vmFdId=" + *change.vmFaultDomainId;
   InvtLog(LOG_TRIVIA, "SaveToInventory vmFdId change = %1", *change.vmFaultDomainId);
   entry.vmFaultDomainId = change.vmFaultDomainId;
   return true;
}

bool VnicReservationDecreased(const VmStateChange& change, const Vm& entry)
{
   const Vm::VnicResInfo* recordMap = change.vnicResInfo ? change.vnicResInfo->get() : nullptr;
   const std::map<std::string, int64_t> now = SumPerNetwork(recordMap);
   for (const auto& before : SumPerNetwork(entry.vnicResInfo.get())) {
      auto found = now.find(before.first);
      if (found != now.end() && found->second < before.second) {
         return true;
      }
   }
   return false;
}

bool ApplyVmStateChange(VmStateChange& change, bool& vnicResvDec)
{
   vnicResvDec = false;
   Ref<InventoryManagerImpl> managerRef = GetInventoryManagerImpl();
   if (!managerRef) {
      return false;
   }
   InventoryManagerImpl& manager = *managerRef;
   manager.AssertLockHeld();

   const std::string reporter = change.host.empty() ? std::string(kLocalHostKey) : change.host;
   Ref<Vm> entry = manager.LookupEntry(change.id);
   const bool existed = static_cast<bool>(entry);
   const int32_t logLevel = manager.logVmStateChange ? LOG_INFO : LOG_TRIVIA;
   if (existed) {
      InvtLog(logLevel, "Processing update from host %1 for existing vm (moId=%2): %3", reporter, entry->moId,
              change.ToString());
   } else {
      InvtLog(logLevel, "Processing update from host %1 for new vm: %2", reporter, change.ToString());
   }

   const bool protectedExisting = change.isProtected.value_or(false) && existed;
   LATTIX_ASSERT(!(change.isProtected && !*change.isProtected && change.pwrState && *change.pwrState == POWERED_ON));

   if (!existed) {
      if (change.isProtected && !*change.isProtected) {
         return true;
      }
      entry = new Vm(change.id);
      entry->ftRole = FT_UNKNOWN;
      InvtLog(LOG_VERBOSE, "New vm for InvMgr: %1", change.id);
   }

   if (change.removed == 1) {
      const bool gone = manager.RemoveVmFromHost(change.id, reporter, false);
      if (gone || !change.host.empty()) {
         InvtLog(LOG_VERBOSE, "Vm %1 removed from %2", change.id, reporter);
         return gone;
      }
      InvtLog(LOG_VERBOSE, "Vm %1 gone from local host but still present in cluster", change.id);
      change.removed = TRI_STATE_UNSET;
      change.pwrLocalHost = false;
      return true;
   }

   std::string text;
   bool changed = false;
   bool protChanged = false;
   PowerStateOutcome power;

   if (change.agentVmType && *change.agentVmType != entry->agentVmType) {
      entry->agentVmType = *change.agentVmType;
      const std::string value = entry->agentVmType ? std::to_string(*entry->agentVmType) : std::string("<unset>");
      InvtLog(LOG_TRIVIA, "[jemt-ha] SaveToInventory - Agent Vm Type=%1 for VM %2 ", value, change.id);
      text += " agentVmType=" + NullableText(*change.agentVmType);
      changed = true;
   }

   if (change.isProtected) {
      // Protection records come from the cluster manager of this host only.
      LATTIX_ASSERT(change.host.empty());
      const bool value = *change.isProtected;
      const bool flagChanged = entry->actualProtected != value;
      entry->actualProtected = value;
      if (existed && !value && entry->hostMoIds.empty()) {
         InvtLog(LOG_VERBOSE, "Removing unprotected vm %1 (not on any host)", change.id);
         const bool removed = manager.RemoveVmFromHost(change.id, std::string(), false);
         LATTIX_ASSERT(removed);
         return true;
      }
      if (!existed && value) {
         manager.AddVm(entry, std::string(), std::string());
      }
      if (flagChanged) {
         text += std::string(" actualProtected=") + BoolText(value);
         protChanged = true;
         power.notify = true;
         changed = true;
      }
   }

   if (change.desireProtected && *change.desireProtected != entry->desiredProtected) {
      const bool value = *change.desireProtected;
      text += std::string(" desireProtected=") + BoolText(value);
      entry->desiredProtected = value;
      if (value && !existed) {
         manager.AddVm(entry, std::string(), std::string());
      }
      if (!value) {
         RemovePowerOffFile(change.id);
      }
   }

   if (change.cnxState && change.cnxState != entry->connectionState) {
      text += " cnxState=" + ConnectionStateName(*change.cnxState);
      entry->connectionState = change.cnxState;
   }

   if (change.host.empty() && !change.moId.empty() && change.moId != entry->moId) {
      text += " localKelpdMoId=" + change.moId;
      entry->moId = change.moId;
   }

   if (change.datastoresInUse) {
      if (entry->datastoresInUse && SameDatastoreObjects(*change.datastoresInUse, *entry->datastoresInUse)) {
         change.datastoresInUse.reset();
      } else {
         text += " datastoresInUse changed";
         entry->datastoresInUse = change.datastoresInUse;
         changed = true;
      }
   }

   if (ApplyPowerState(manager, change, entry, reporter, existed, protChanged, change.isProtected.has_value(),
                       power)) {
      SaveVmFaultDomainId(change, *entry, text);
      if (!text.empty()) {
         InvtLog(LOG_VERBOSE, "Vm %1 from %2 inventory changes %3", change.id, reporter, text);
      }
      return power.stop;
   }
   changed = changed || power.notify;

   if (ApplyCleanPowerOff(manager, change, *entry, text)) {
      changed = true;
   }
   FtFields ft{manager, change, *entry, reporter, protChanged, text};
   const bool ftStateChanged = ft.ApplyFtState();
   const bool ftPairChanged = ft.ApplyFtPair();
   if (ftStateChanged || ftPairChanged) {
      changed = true;
   }
   if (change.isCptFt != TRI_STATE_UNSET && change.isCptFt != entry->isCptFt) {
      text += std::string(" isCptFt=") + BoolText(change.isCptFt == 1);
      entry->isCptFt = change.isCptFt;
      changed = true;
   }
   if (ft.ApplyFtRole()) {
      changed = true;
   }
   if (ApplyResourceFields(change, *entry, vnicResvDec, text)) {
      changed = true;
   }

   if (!text.empty()) {
      InvtLog(LOG_VERBOSE, "vm %1 from %2 changed inventory %3", change.id, reporter, text);
   }
   if (!changed) {
      return false;
   }

   CompleteForListeners(manager, change, *entry, existed, power.notify, protectedExisting);

   const bool inaccessible = entry->IsInaccessible();
   const bool mask = inaccessible && manager.maskCleanShutdownForInaccessibleVms;
   if (inaccessible) {
      InvtLog(LOG_VERBOSE, "%1 send notifications for inaccessible vm %2", mask ? "Will" : "Will not", change.id);
   }
   if (entry->connectionState && *entry->connectionState != 0 && change.host.empty() && !protChanged && !mask &&
       !power.agentPoweredOff) {
      InvtLog(LOG_INFO, "Not sending notifications for invalid vm %1", change.id);
      return false;
   }
   if (!protChanged && manager.IsSGlissening(change.id)) {
      InvtLog(LOG_INFO, "Not sending notifications for storage glissening vm %1", change.id);
      return false;
   }
   if (power.notify) {
      return true;
   }
   if (entry->powerState == POWERED_ON) {
      return changed;
   }
   return entry->cleanPowerOff == 0;
}

} // namespace Inventory
} // namespace Ivex
