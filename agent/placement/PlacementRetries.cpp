#include <memory>
#include <vector>

#include "agent/interfaces/InventoryManager.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/placement/NotPlacedVms.h"
#include "agent/placement/PlacementFaults.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/placement/RecordRepository.h"
#include "agent/interfaces/EventManager.h"
#include "common/WorkItem.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.event.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

void PlacementManagerImpl::HandleFailedPlacement(Ivex::PlacementType type, const std::string& hostId,
                                                 const FailedVms& failed, const std::string& opId)
{
   PlaceLog(LOG_VERBOSE, "Reset state for %1 vms (opID=[%2])", failed.size(), opId);
   Inventory::VmIdSet failedVms;
   for (const auto& failure : failed) {
      failedVms.insert(failure.first);
   }
   Ref<Inventory::InventoryManager> inventory(Inventory::GetInventoryManager());
   const bool vrekSupported = inventory->IsVrekEnabled();
   Inventory::VmIdSet localLodexVms;
   Inventory::VmIdSet remoteLodexVms;
   Inventory::VmIdSet ftVms;
   if (vrekSupported) {
      inventory->ClassifyLodexPaths(failedVms, localLodexVms, remoteLodexVms, ftVms);
   } else {
      inventory->SelectLocalLodexVms(failedVms, localLodexVms);
      inventory->FilterFtVms(failedVms, ftVms);
   }

   std::vector<std::string> unprotect;
   {
      YoxMutex::ScopedLock requestGuard(requestLock.Get());
      YoxMutex::ScopedLock configGuard(engineConfigLock.Get());
      auto removed = std::make_shared<Inventory::VmIdSet>();
      for (const auto& failure : failed) {
         const std::string& vmId = failure.first;
         const std::string& faultName = failure.second;
         if (faultName.empty()) {
            // A slave may send no fault name: leave the record to the execution time-out.
            PlaceLog(LOG_ERROR, "Ignoring failure without fault name for vm %1 (opID=[%2])", vmId, opId);
            continue;
         }
         RetryDecision decision;
         DecideRetry(type, vmId, localLodexVms, remoteLodexVms, ftVms, faultName, vrekSupported, decision);
         if (decision.remove && !recordRepository->HasRunningExecution(vmId, hostId)) {
            // A late report (another host, or a record already gone) must not remove a
            // record that a later failover made.
            PlaceLog(LOG_VERBOSE, "Ignoring failure of vm %1 from host %2 without a running execution there", vmId,
                     hostId);
         } else if (decision.remove) {
            PlaceLog(LOG_VERBOSE, "Remove %1", vmId);
            removed->insert(vmId);
            if (decision.postMaxRestartEvent) {
               Ref<Zeb::Event::VmEvent> event;
               if (PlacementTypeName(static_cast<int32_t>(type)) == "FtRestartSecondary") {
                  event = MakeVmEvent<Zeb::Event::VmMaxFTRestartCountReached>(vmId);
               } else {
                  event = MakeVmEvent<Zeb::Event::VmMaxRestartCountReached>(vmId);
               }
               Ivex::GetEventManager()->PostEvent(event.Get());
            }
            if (decision.unprotect) {
               PlaceLog(LOG_INFO, "Scheduling unprotect request for vm %1", vmId);
               unprotect.push_back(vmId);
            }
         } else if (decision.waitForLodex) {
            if (recordRepository->CompleteExecution(vmId, hostId, RecordRepository::AwaitingLodexVmChg, faultName,
                                                    decision.counts, decision.withBackoff, decision.delaySecs,
                                                    decision.maxDelaySecs)) {
               PlaceLog(LOG_INFO, "Vm %1 will be retried when a Lodex accessibility change occurs", vmId);
            }
         } else if (recordRepository->CompleteExecution(vmId, hostId, RecordRepository::ToBePlaced, faultName,
                                                        decision.counts, decision.withBackoff, decision.delaySecs,
                                                        decision.maxDelaySecs)) {
            PlaceLog(LOG_INFO, "Vm %1 will be retried %2 backoff, after a failure at host %3, delay = %4 secs", vmId,
                     decision.withBackoff ? "with" : "without", hostId, decision.delaySecs);
         }
      }
      Ref<PlacementManagerImpl> self(this);
      Ref<Lattix::System::ScheduledItem> timer;
      ScheduleTimedWorkItem(
         [self, removed]() {
            YoxMutex::ScopedLock guard(self->requestLock.Get());
            self->recordRepository->RemoveVms(*removed);
         },
         uint64_t(policySettings->_delayRecordRemovalSeconds) * 1000000, timer, false);
      failedExecutionSinceLastEvaluation = true;
   }

   Inventory::VmChangeList changes;
   for (const std::string& vmId : failedVms) {
      if (inventory->HasStmPreferredHost(vmId)) {
         Ref<Notifications::VmStateChange> change(new Notifications::VmStateChange(vmId));
         change->stmVMFailoverPreferredHostId.emplace(std::string());
         change->stmStartTimeUSecs.emplace(int64_t(0));
         changes.push_back(change);
      }
   }
   if (!changes.empty()) {
      Inventory::GetInventoryManager()->QueueVmChanges(changes);
   }
   if (!unprotect.empty()) {
      inventory->RequestUnprotect(unprotect);
   }
}

void PlacementManagerImpl::DecideRetry(Ivex::PlacementType type, const std::string& vmId,
                                       const Inventory::VmIdSet& localLodexVms,
                                       const Inventory::VmIdSet& remoteLodexVms, const Inventory::VmIdSet& ftVms,
                                       const std::string& faultName, bool vrekSupported, RetryDecision& decision)
{
   const Ivex::Cluster::ClusterConfigValues& options = policySettings->_qavOptions;
   int32_t maxCount = 0;
   int32_t maxPeriod = 0;
   const std::string typeName = PlacementTypeName(static_cast<int32_t>(type));
   if (typeName == "VmFailover") {
      maxCount = options.maxVmRestartCount;
      maxPeriod = options.maxVmRestartPeriod;
   } else if (PlacementTypeName(static_cast<int32_t>(type)) == "FtRestartSecondary") {
      maxCount = options.maxFtVmRestartCount;
   } else {
      LATTIX_NOT_REACHED();
   }
   decision.remove = false;
   decision.postMaxRestartEvent = false;
   decision.waitForLodex = false;

   if (maxPeriod > 0 && recordRepository->GetSecondsSinceFirstAttempt(vmId) > uint32_t(maxPeriod)) {
      PlaceLog(LOG_INFO, "Vm %1 reaches max retry period %2 secs", vmId, maxPeriod);
      decision.remove = true;
      return;
   }

   decision.delaySecs = policySettings->retryDelaySeconds;
   decision.withBackoff = false;
   decision.maxDelaySecs = policySettings->maxRetryDelaySeconds;
   decision.counts = true;
   decision.unprotect = false;

   const bool remoteLodex = remoteLodexVms.count(vmId) != 0;
   const bool localLodex = localLodexVms.count(vmId) != 0;
   if ((IsFaultTypeName(faultName, "FileLocked") || IsFaultTypeName(faultName, "Timedout")) && !remoteLodex) {
      decision.withBackoff = true;
   } else if (IsFaultTypeName(faultName, "InvalidOperationOnSecondaryVm")) {
      decision.remove = true;
   } else if (IsFaultTypeName(faultName, "ManagedObjectNotFound") || IsFaultTypeName(faultName, "InvalidKey") ||
              IsFaultTypeName(faultName, "HostConnectFault")) {
      decision.counts = false;
   } else if (IsFaultTypeName(faultName, "FailoverAbort")) {
      PlaceLog(LOG_INFO, "Aborting failover for %1", vmId);
      decision.remove = true;
      decision.unprotect = true;
   } else if ((localLodex || remoteLodex) && ftVms.count(vmId) != 0) {
      decision.counts = false;
      decision.withBackoff = true;
   } else if (localLodex) {
      decision.waitForLodex = true;
      decision.counts = false;
   }
   if (decision.withBackoff) {
      decision.delaySecs = policySettings->_initialExpBackOffSeconds;
   }

   const int32_t attempts = recordRepository->GetAttemptCount(vmId);
   if (simpleEngineInUse) {
      decision.counts = true;
      PlaceLog(LOG_TRIVIA, "Vm %1 has retry attempt %2. Infinitely retrying failover with SPE", vmId, attempts);
      return;
   }
   if ((vrekSupported && remoteLodex) || maxCount <= 0 || attempts < maxCount || !decision.counts) {
      return;
   }
   PlaceLog(LOG_INFO, "Vm %1 reaches max retry count %2", vmId, maxCount);
   decision.remove = true;
   decision.postMaxRestartEvent = true;
}

} // namespace Placement
} // namespace Ivex
