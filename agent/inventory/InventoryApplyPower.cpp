/*
 * Decides what a VM's reported power state means for the inventory and for the listeners.
 * ApplyPowerState runs the rules, which first settle whether a power-off is clean, then deal with
 * protection updates, and last split into local and remote reports. The entry has a local state
 * and a global one, and only some reports move the global one. A rule returns true when it
 * consumed the record, with outcome.stop as the answer to publish; otherwise outcome.notify tells
 * whether the power state stays in the record. The inventory lock must be held.
 */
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
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;
using Notifications::VmStateChange;

namespace {

// pwrStateReason values.
constexpr int32_t kUserAction = 0;
// Set on the record when the local power-off was the agent's own, and tested again when a remote
// host reports it.
constexpr int32_t kAgentPowerOff = 1;

void RemovePowerOffFile(const std::string& vmId)
{
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      cluster->RemovePowerOffFile(vmId);
   }
}

bool StartsWith(const std::string& text, const char* prefix)
{
   // Searching backwards from position 0 can match only at the start: "4.1" has the prefix "4.",
   // while "14.1" does not.
   return text.rfind(prefix, 0) == 0;
}

// The masking option turns a clean local power-off of a VM whose storage is
// gone into an unclean one, except on hosts of the old 3.x and 4.x lines.
void MaskCleanPowerOff(InventoryManagerImpl& manager, VmStateChange& change, const Vm& entry)
{
   // Either sign is enough to go on: the entry marked inaccessible, or the local host unable to
   // reach the VM.
   if (!entry.IsInaccessible() && manager.IsVmAccessible(kLocalHostKey, change.id, false)) {
      return;
   }
   Ref<Host> host;
   manager.LookupHost(kLocalHostKey, host);
   // Without the host its version is unknown, so the report stays as it came.
   if (!host) {
      InvtLog(LOG_ERROR, "Can't find host for inaccessible vm %1. Leave cleanPowerOff as is", change.id);
      return;
   }
   if (StartsWith(host->version, "3.") || StartsWith(host->version, "4.")) {
      return;
   }
   InvtLog(LOG_INFO, "Treating power off as unclean for inaccessible vm %1", change.id);
   change.cleanPwrOff = std::optional<bool>(false);
}

// Handles the local host's own report and never consumes the record. A local change updates the
// host association and the fault-domain id; the global state is a separate decision below.
bool ApplyLocal(InventoryManagerImpl& manager, VmStateChange& change, const Ref<Vm>& entry,
                const std::string& reporter, int32_t newState, bool clean, PowerStateOutcome& outcome)
{
   std::string text;
   if (!entry->localPowerState || *entry->localPowerState != newState) {
      text = "local power state=" + PowerStateToString(newState);
      if (newState == POWERED_ON) {
         RemovePowerOffFile(change.id);
         // A VM that runs again must not be unprotected because of an earlier power-off.
         change.unProtectReq = false;
         change.moId = entry->moId;
      } else if (newState == POWERED_OFF) {
         // The VM's place in the powering-off set marks the power-off as the agent's own. It is
         // taken out at once, so that the next power-off is judged anew.
         if (manager.IsPoweringOff(change.id)) {
            outcome.agentPoweredOff = true;
            manager.RemoveFromPoweringOffSet(change.id);
         }
         // Only a clean change from on to off gets a reason. An unclean one, or one with no former
         // state, leaves pwrStateReason as it came.
         if (entry->localPowerState && *entry->localPowerState == POWERED_ON && clean) {
            if (outcome.agentPoweredOff) {
               change.pwrStateReason = kAgentPowerOff;
            } else if (entry->GetPowerOnCount() == 1) {
               text += "; assuming user power off";
               change.pwrStateReason = kUserAction;
               RemovePowerOffFile(change.id);
               // Unprotecting is asked for only where protection was wanted, and not for an FT
               // secondary.
               if (entry->desiredProtected && entry->ftRole != FT_SECONDARY) {
                  change.unProtectReq = true;
               }
            }
         }
      }
      // Assigned only after the checks above, which need the former state to recognise a change
      // from on to off.
      entry->localPowerState = newState;
      change.pwrLocalHost = newState == POWERED_ON;
      manager.AddVm(entry, reporter, entry->moId);
      SavePowerChange(manager, change, reporter);
   }
   // A power-off here does not make the VM globally off while it is listed on more than one host:
   // with two hosts the global state stays as it is. A power-on always counts.
   if ((entry->hostMoIds.size() <= 1 || newState == POWERED_ON) && newState != entry->powerState) {
      text += "; global power state=" + PowerStateToString(newState);
      entry->powerState = newState;
      outcome.notify = true;
   }
   if (!text.empty()) {
      InvtLog(LOG_VERBOSE, "Vm %1 localhost: %2", change.id, text);
   }
   return false;
}

bool ApplyRemotePowerOff(InventoryManagerImpl& manager, VmStateChange& change, const Ref<Vm>& entry,
                         const std::string& reporter, bool existed, bool clean, PowerStateOutcome& outcome)
{
   const int32_t count = entry->GetPowerOnCount();
   // The reporter must hold the one powered-on instance; a user's power-off on another host says
   // nothing about the VM that runs.
   if (change.pwrStateReason && *change.pwrStateReason == kUserAction && count == 1 && entry->IsOnHost(reporter) &&
       entry->desiredProtected && entry->ftRole != FT_SECONDARY) {
      InvtLog(LOG_VERBOSE, "Requesting unprotect for vm %1 powered off by user on %2", change.id, reporter);
      change.unProtectReq = true;
   }
   // A clean power-off, or one of several powered-on instances, only ends the link to the
   // reporter. RemoveVmFromHost then decides whether the record is published.
   if (clean || count > 1) {
      // The VM was not in the inventory before this record, so there is nothing to take back:
      // consumed and not published.
      if (!existed) {
         outcome.stop = false;
         return true;
      }
      InvtLog(LOG_VERBOSE, "Removing vm %1 from host %2: cleanPowerOff=%3, powerOnCount=%4", change.id, reporter,
              clean, count);
      outcome.stop = manager.RemoveVmFromHost(change.id, reporter, false);
      if (entry->powerState == POWER_STATE_UNKNOWN && change.pwrStateReason &&
          *change.pwrStateReason == kAgentPowerOff) {
         change.pwrState = POWER_STATE_UNKNOWN;
      }
      return true;
   }
   // Already off globally, so an unclean report adds nothing.
   if (entry->powerState == POWERED_OFF) {
      return false;
   }
   // The VM may have failed. If only host A runs it and A reports an unclean power-off, it leaves
   // A and its state becomes unknown. The same report from host B ends at the last log line and
   // changes nothing.
   if (count == 0 || (count == 1 && entry->IsOnHost(reporter))) {
      InvtLog(LOG_VERBOSE, "Vm %1 uncleanly powered off; alreadyCreated=%2", change.id, existed);
      if (count == 1) {
         LATTIX_ASSERT(entry->hostMoIds.size() <= 2);
         manager.RemoveVmFromHost(change.id, reporter, false);
      } else if (entry->hostMoIds.size() > 1 || entry->IsOnHost(reporter)) {
         // A peer's report must not end the process: the record is dropped.
         InvtLog(LOG_ERROR, "Vm %1 is on %2 hosts but counts as powered off; ignoring power off from %3", change.id,
                 entry->hostMoIds.size(), reporter);
         return false;
      }
      if (existed) {
         entry->powerState = POWER_STATE_UNKNOWN;
         // Keeps pwrState in the record, which ApplyPowerState would otherwise clear.
         outcome.notify = true;
         return false;
      }
      InvtLog(LOG_TRIVIA, "Ignoring VM %1 from remote host because it is not protected", change.id);
      outcome.stop = false;
      return true;
   }
   InvtLog(LOG_VERBOSE, "Ignoring unclean power off change for vm %1: powerOnCount=%2", change.id, count);
   return false;
}

bool ApplyRemote(InventoryManagerImpl& manager, VmStateChange& change, const Ref<Vm>& entry,
                 const std::string& reporter, bool existed, int32_t newState, bool clean, PowerStateOutcome& outcome)
{
   if (newState == POWERED_ON) {
      // The association is renewed even when the VM already counts as on, since the reporter may
      // be another host than before.
      manager.AddVm(entry, reporter, change.moId);
      SavePowerChange(manager, change, reporter);
      if (entry->powerState != POWERED_ON) {
         InvtLog(LOG_TRIVIA, "Vm %1 powered on", change.id);
         entry->powerState = POWERED_ON;
         outcome.notify = true;
         change.unProtectReq = false;
      }
      return false;
   }
   if (newState == POWERED_OFF) {
      return ApplyRemotePowerOff(manager, change, entry, reporter, existed, clean, outcome);
   }
   // What is left is neither on nor off. With several powered-on instances only the reporter's
   // link goes; otherwise the VM itself becomes unknown and loses its remote hosts.
   const int32_t count = entry->GetPowerOnCount();
   if (count > 1) {
      InvtLog(LOG_VERBOSE, "Vm %1 is on %2 other host(s). Removing vm association with %3", change.id, count,
              reporter);
      manager.RemoveVmFromHost(change.id, reporter, false);
   } else if (entry->powerState != POWER_STATE_UNKNOWN) {
      InvtLog(LOG_VERBOSE, "Vm %1 power state changed to %2", change.id, PowerStateToString(POWER_STATE_UNKNOWN));
      entry->powerState = POWER_STATE_UNKNOWN;
      // A copy, because RemoveVmFromHost may change the entry's map during the loop.
      const Vm::HostMoIds hosts = entry->hostMoIds;
      for (const auto& host : hosts) {
         if (host.first != kLocalHostKey) {
            manager.RemoveVmFromHost(change.id, host.first, false);
         }
      }
      outcome.notify = true;
   }
   return false;
}

bool ApplyPowerStateRules(InventoryManagerImpl& manager, VmStateChange& change, const Ref<Vm>& entry,
                          const std::string& reporter, bool existed, bool protChanged, bool protSet,
                          PowerStateOutcome& outcome)
{
   const int32_t newState = *change.pwrState;
   bool clean = false;
   if (newState == POWERED_OFF) {
      // A missing or null value becomes true here, which also makes the dereference below valid.
      if (!change.cleanPwrOff || !change.cleanPwrOff->has_value()) {
         InvtLog(LOG_INFO, "Treating power off as clean for vm %1", change.id);
         change.cleanPwrOff = std::optional<bool>(true);
      }
      // Only local reports are masked, and only after the default is in place, so that the mask
      // has the last word.
      if (manager.maskCleanShutdownForInaccessibleVms && change.host.empty()) {
         MaskCleanPowerOff(manager, change, *entry);
      }
      clean = **change.cleanPwrOff;
   }
   const int32_t level = newState != entry->powerState && !protChanged ? LOG_INFO : LOG_TRIVIA;
   InvtLog(level, "Vm %1 curPwrState=%2 curPowerOnCount=%3 newPwrState=%4 clnPwrOff=%5 hostReporting=%6", change.id,
           PowerStateToString(entry->powerState), entry->GetPowerOnCount(), PowerStateToString(newState),
           clean ? 1 : 0, change.host.empty() ? std::string(kLocalHostKey) : change.host);
   if (protChanged) {
      // The cluster manager's protection update carries power state unknown.
      LATTIX_ASSERT(newState == POWER_STATE_UNKNOWN);
      LATTIX_ASSERT(outcome.notify);
      if (existed) {
         InvtLog(LOG_TRIVIA, "Existing vm %1 is %2. Ignoring unknown power state change from CM", change.id,
                 PowerStateToString(entry->powerState));
         // Cleared by hand: notify is set in this branch, so ApplyPowerState would leave the
         // unknown state in the record.
         change.pwrState.reset();
      } else {
         InvtLog(LOG_TRIVIA, "Vm %1 is in unknown power state", change.id);
         entry->powerState = POWER_STATE_UNKNOWN;
      }
      return false;
   }
   // The protection was set already, so the record brings nothing new: it is consumed and not
   // published.
   if (protSet) {
      LATTIX_ASSERT(newState == POWER_STATE_UNKNOWN);
      InvtLog(LOG_TRIVIA, "Vm %1 is already protected hence ignoring this change", change.id);
      outcome.stop = false;
      return true;
   }
   if (change.host.empty()) {
      return ApplyLocal(manager, change, entry, reporter, newState, clean, outcome);
   }
   return ApplyRemote(manager, change, entry, reporter, existed, newState, clean, outcome);
}

} // namespace

void SavePowerChange(InventoryManagerImpl& manager, VmStateChange& change, const std::string& reporter)
{
   std::string hostId = reporter;
   // The local key is replaced by the host's cluster id, since fault domains are looked up by that
   // id. Without an id the record is left as it is.
   if (reporter == kLocalHostKey) {
      hostId.clear();
      Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
      if (cluster) {
         cluster->GetHostId(hostId);
      }
   }
   if (hostId.empty()) {
      return;
   }
   change.vmFaultDomainId = manager.GetFaultDomainIdForHost(hostId);
   InvtLog(LOG_TRIVIA, "SavePowerChange for VM %1, adding vmFdId %2", change.id, *change.vmFaultDomainId);
}

bool ApplyPowerState(InventoryManagerImpl& manager, VmStateChange& change, const Ref<Vm>& entry,
                     const std::string& reporter, bool existed, bool protChanged, bool protSet,
                     PowerStateOutcome& outcome)
{
   manager.AssertLockHeld();
   if (!change.pwrState) {
      return false;
   }
   const bool consumed = ApplyPowerStateRules(manager, change, entry, reporter, existed, protChanged, protSet, outcome);
   // A consumed record keeps its power state, and so does one with notify set, even if it was set
   // before this step.
   if (!consumed && !outcome.notify) {
      // Listeners see no power-state change.
      change.pwrState.reset();
   }
   return consumed;
}

} // namespace Inventory
} // namespace Ivex
