#include "agent/placement/PreemptibleFaultHandler.h"

#include "agent/common/OvoUtil.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementLog.h"
#include "common/WorkItem.h"
#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Placement {

PreemptibleFaultHandler::PreemptibleFaultHandler()
   : lock(new YoxMutex("PreemptiveVMTermination", 1)),
     expirySeconds(static_cast<int32_t>(GetSettingInRange("ovo.preemptionExpirySec", 60, kPositiveSetting)))
{
}

// Several monitored VMs of one update are handled one after the other, each
// as if it came alone.
void PreemptibleFaultHandler::HandlePreemptibleFault(const std::vector<std::string>& vms)
{
   for (const std::string& monitoredVm : vms) {
      if (IsWaitingForPreemption(monitoredVm)) {
         PlaceLog(LOG_VERBOSE, "VM is already waiting for preemption; VM: %1", monitoredVm);
         continue;
      }
      Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
      const std::string paired = inventory->GetPreemptibleVm(monitoredVm);
      if (!paired.empty()) {
         TriggerTerminateVm(monitoredVm, paired, true);
         continue;
      }
      Inventory::VmIdSet candidates;
      inventory->GetPreemptibleVms(candidates);
      for (const std::string& candidate : candidates) {
         if (TriggerTerminateVm(monitoredVm, candidate, false)) {
            break;
         }
      }
   }
}

bool PreemptibleFaultHandler::TriggerTerminateVm(const std::string& monitoredVm, const std::string& preemptibleVm,
                                                 bool isMonitoredVm)
{
   if (!IsNotBeingTerminated(preemptibleVm)) {
      return false;
   }
   const std::string hostId = Inventory::GetInventoryManager()->GetPoweredOnHostOfVm(preemptibleVm);
   if (hostId.empty()) {
      return false;
   }
   RecordTermination(monitoredVm, preemptibleVm, hostId, isMonitoredVm);
   ScheduleWorkItem([preemptibleVm, hostId]() {
      Execution::GetExecutionManager()->TerminateVmOnHost(preemptibleVm, hostId);
   });
   return true;
}

void PreemptibleFaultHandler::ScheduleTerminationTimeout(const std::string& preemptibleVm, uint64_t attemptId)
{
   Ref<PreemptibleFaultHandler> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem([self, preemptibleVm, attemptId]() { self->OnTerminationTimeout(preemptibleVm, attemptId); },
                         uint64_t(expirySeconds) * uint64_t(kMicrosPerSecond), timer, false);
}

void PreemptibleFaultHandler::OnTerminationTimeout(const std::string& preemptibleVm, uint64_t attemptId)
{
   if (EndTermination(preemptibleVm, attemptId)) {
      PlaceLog(LOG_INFO, "Terminate of VM has been timed out; VM: %1", preemptibleVm);
   }
}

void PreemptibleFaultHandler::OnTerminateResults(const VmIdSet& terminated, const FailedVms& failed,
                                                 const std::string& hostId)
{
   for (const std::string& vm : terminated) {
      ClearTermination(vm);
      PlaceLog(LOG_INFO, "VM is terminated on host; vm: %1, host: %2", vm, hostId);
   }
   for (const auto& entry : failed) {
      EndTermination(entry.first);
      PlaceLog(LOG_INFO, "VM failed to get terminated; vm: %1, host: %2, fault: %3", entry.first, hostId,
               entry.second);
   }
}

std::string PreemptibleFaultHandler::GetTerminationHost(const std::string& preemptibleVm)
{
   YoxMutex::ScopedLock hold(lock.Get());
   auto found = terminationRecords.find(preemptibleVm);
   return found == terminationRecords.end() ? std::string() : found->second.hostId;
}

bool PreemptibleFaultHandler::CanRetryTermination(const std::string& preemptibleVm)
{
   YoxMutex::ScopedLock hold(lock.Get());
   auto found = terminationRecords.find(preemptibleVm);
   return found == terminationRecords.end() || found->second.attempts < kMaxTerminationAttempts;
}

void PreemptibleFaultHandler::GetVmsWaitingForPreemption(std::set<std::string>& vms)
{
   YoxMutex::ScopedLock hold(lock.Get());
   for (const auto& entry : waitingRecords) {
      if (entry.second.waiting) {
         vms.insert(entry.first);
      }
   }
}

void PreemptibleFaultHandler::EraseVmRecords(const std::vector<std::string>& vms)
{
   YoxMutex::ScopedLock hold(lock.Get());
   for (const std::string& monitoredVm : vms) {
      auto waiting = waitingRecords.find(monitoredVm);
      if (waiting == waitingRecords.end()) {
         continue;
      }
      const std::string preemptibleVm = waiting->second.preemptibleVm;
      auto termination = terminationRecords.find(preemptibleVm);
      if (termination != terminationRecords.end() && termination->second.monitoredVm == monitoredVm) {
         terminationRecords.erase(termination);
      }
      PlaceLog(LOG_INFO, "Erased VM records; monitoredVm: %1, preemptiveVm: %2", monitoredVm, preemptibleVm);
      waitingRecords.erase(waiting);
   }
}

void PreemptibleFaultHandler::ClearStalePreemptibleVms(const VmIdSet& preemptibleVms)
{
   YoxMutex::ScopedLock hold(lock.Get());
   for (auto entry = terminationRecords.begin(); entry != terminationRecords.end();) {
      if (preemptibleVms.count(entry->first) != 0) {
         ++entry;
         continue;
      }
      PlaceLog(LOG_INFO, "Cleared VM records for stale preemptive VMs; VM: %1", entry->first);
      waitingRecords.erase(entry->second.monitoredVm);
      entry = terminationRecords.erase(entry);
   }
}

bool PreemptibleFaultHandler::IsWaitingForPreemption(const std::string& monitoredVm)
{
   YoxMutex::ScopedLock hold(lock.Get());
   auto found = waitingRecords.find(monitoredVm);
   return found != waitingRecords.end() && found->second.waiting;
}

bool PreemptibleFaultHandler::IsNotBeingTerminated(const std::string& preemptibleVm)
{
   YoxMutex::ScopedLock hold(lock.Get());
   auto found = terminationRecords.find(preemptibleVm);
   return found == terminationRecords.end() || !found->second.terminating;
}

void PreemptibleFaultHandler::RecordTermination(const std::string& monitoredVm, const std::string& preemptibleVm,
                                                const std::string& hostId, bool isMonitoredVm)
{
   uint64_t attemptId = 0;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      waitingRecords[monitoredVm] = WaitingRecord{preemptibleVm, true};
      auto found = terminationRecords.find(preemptibleVm);
      const int32_t attempts = found == terminationRecords.end() ? 1 : found->second.attempts + 1;
      attemptId = ++lastAttemptId;
      terminationRecords[preemptibleVm] = TerminationRecord{monitoredVm, hostId, true, attempts, attemptId};
      PlaceLog(LOG_INFO,
               "Initiating terminate of preemptive VM; VM: %1, host: %2, isMonitoredVM: %3, terminatingAttempt: %4",
               preemptibleVm, hostId, isMonitoredVm, attempts);
   }
   ScheduleTerminationTimeout(preemptibleVm, attemptId);
}

bool PreemptibleFaultHandler::EndTermination(const std::string& preemptibleVm, std::optional<uint64_t> attemptId)
{
   int32_t attempts = 0;
   {
      YoxMutex::ScopedLock hold(lock.Get());
      auto found = terminationRecords.find(preemptibleVm);
      if (found == terminationRecords.end() || !found->second.terminating ||
          (attemptId && *attemptId != found->second.attemptId)) {
         return false;
      }
      found->second.terminating = false;
      attempts = found->second.attempts;
      ClearWaiting(found->second.monitoredVm);
   }
   if (attempts == kMaxTerminationAttempts) {
      OvoPostEvent(preemptibleVm, "com.quandrel.dw.HA.PreemptionFailedWithMaxRetry", "info", nullptr, nullptr);
   }
   return true;
}

void PreemptibleFaultHandler::ClearTermination(const std::string& preemptibleVm)
{
   YoxMutex::ScopedLock hold(lock.Get());
   auto found = terminationRecords.find(preemptibleVm);
   if (found == terminationRecords.end()) {
      return;
   }
   found->second.terminating = false;
   found->second.attempts = 0;
   ClearWaiting(found->second.monitoredVm);
}

void PreemptibleFaultHandler::ClearWaiting(const std::string& monitoredVm)
{
   LATTIX_ASSERT(lock->IsLockedByCurrentThread());
   auto found = waitingRecords.find(monitoredVm);
   if (found != waitingRecords.end()) {
      found->second.waiting = false;
   }
}

} // namespace Placement
} // namespace Ivex
