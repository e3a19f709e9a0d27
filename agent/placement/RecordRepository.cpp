#include "agent/placement/RecordRepository.h"

#include <algorithm>
#include <limits>

#include "agent/interfaces/OvoPostEvent.h"
#include "agent/placement/PlacementClock.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/interfaces/PlacementTypes.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/DataArray.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

namespace {

bool IsPending(const Ref<RecordRepository::VmRecord>& record)
{
   return !record->history.empty() && record->history.back()->finishTime == 0;
}

std::string TimedoutName()
{
   return Zeb::Fault::Timedout::GetStaticType()->GetName();
}

} // namespace

const char* RecordRepository::GetStatusName(int32_t status)
{
   switch (status) {
   case ToBePlaced:
      return "ToBePlaced";
   case BeingPlaced:
      return "BeingPlaced";
   case AwaitingRrc:
      return "AwaitingRrc";
   case AwaitingLodexVmChg:
      return "AwaitingLodexVmChg";
   default:
      return "Unknown";
   }
}

Ref<RecordRepository::VmRecord> RecordRepository::FindVm(const std::string& vmId)
{
   auto found = vmRecords.find(vmId);
   return found == vmRecords.end() ? Ref<VmRecord>() : found->second;
}

bool RecordRepository::AddVm(int32_t placementType, const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      vmRecords[vmId] = Ref<VmRecord>(new VmRecord(placementType));
      PlaceLog(LOG_TRIVIA, "%1 is added with type %2", vmId, PlacementTypeName(placementType));
      return true;
   }
   if (record->placementType != placementType) {
      PlaceLog(LOG_VERBOSE, "%1 has a type change %2 => %3", vmId, PlacementTypeName(record->placementType),
               PlacementTypeName(placementType));
      record->placementType = placementType;
      if (!IsPending(record)) {
         record->status = ToBePlaced;
         PlaceLog(LOG_TRIVIA, "%1 changes to TO_BE_PLACED", vmId);
      }
   }
   return false;
}

void RecordRepository::UpdateVm(int32_t placementType, const std::string& vmId, int32_t status,
                                int64_t nextAttemptTime)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      PlaceLog(LOG_VERBOSE, "Record for vm %1 does not exist", vmId);
      AddVm(placementType, vmId);
      record = FindVm(vmId);
   }
   record->placementType = placementType;
   record->status = status;
   record->nextAttemptTime = nextAttemptTime;
   int64_t now = NowMicros();
   PlaceLog(LOG_VERBOSE,
            "Record for vm %1 is updated: placementType %2 placementStatus %3 nextAttemptTime: %4 curTime: %5, "
            "delayInSecs: %6 ",
            vmId, placementType, status, nextAttemptTime, now, (nextAttemptTime - now) / kMicrosPerSecond);
}

bool RecordRepository::SetStatus(const std::string& vmId, int32_t status)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      PlaceLog(LOG_VERBOSE, "Record for vm %1 does not exist", vmId);
      return false;
   }
   PlaceLog(LOG_TRIVIA, "%1 changes to %2", vmId, GetStatusName(status));
   record->status = status;
   return true;
}

bool RecordRepository::GetStatusAndType(const std::string& vmId, int32_t& status, int32_t& placementType)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return false;
   }
   status = record->status;
   placementType = record->placementType;
   return true;
}

bool RecordRepository::IsFaultRecorded(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   LATTIX_ASSERT(record.Get() != nullptr);
   return record->faultRecorded;
}

void RecordRepository::MarkFaultRecorded(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   LATTIX_ASSERT(record.Get() != nullptr);
   record->faultRecorded = true;
}

Ref<Zeb::Event::Event> RecordRepository::GetLastResourceEvent(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   return record ? record->lastResourceEvent : Ref<Zeb::Event::Event>();
}

void RecordRepository::SetLastResourceEvent(const std::string& vmId, const Ref<Zeb::Event::Event>& event)
{
   LATTIX_ASSERT(event.Get() != nullptr);
   Ref<VmRecord> record = FindVm(vmId);
   if (record) {
      record->lastResourceEvent = event;
   }
}

bool RecordRepository::GetResourceTimeout(const std::string& vmId, int64_t& value)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return false;
   }
   value = record->resourceTimeout;
   return true;
}

bool RecordRepository::SetResourceTimeout(const std::string& vmId, int64_t value)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return false;
   }
   record->resourceTimeout = value;
   return true;
}

int32_t RecordRepository::GetAttemptCount(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   return record ? record->attemptCount : -1;
}

uint32_t RecordRepository::GetSecondsSinceFirstAttempt(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return std::numeric_limits<uint32_t>::max();
   }
   if (record->firstAttemptTime == -1 || record->firstAttemptTime == 0) {
      return 0;
   }
   return static_cast<uint32_t>((NowMicros() - record->firstAttemptTime) / kMicrosPerSecond);
}

bool RecordRepository::AddPendingExecution(const std::string& vmId, const std::string& host,
                                           const std::string& typeName)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return false;
   }
   if (IsPending(record)) {
      const Ref<ExecutionRecord>& current = record->history.back();
      PlaceLog(LOG_TRIVIA, "%1 already has a pending execution on %2, type = %3", vmId, current->placementHost,
               PlacementTypeName(current->placementType));
      return false;
   }
   Ivex::PlacementType type;
   // An unknown name is a broken invariant: the callers check it first.
   LATTIX_ASSERT(PlacementTypeFromName(typeName, type));
   PlaceLog(LOG_TRIVIA, "Add a pending execution for %1 on %2", vmId, host);
   Ref<ExecutionRecord> execution(new ExecutionRecord);
   execution->placementHost = host;
   execution->placementType = static_cast<int32_t>(type);
   record->history.push_back(execution);
   record->lastAttemptTime = NowMicros();
   record->attemptCount += 1;
   if (record->firstAttemptTime == -1) {
      record->firstAttemptTime = 0;
   }
   record->status = BeingPlaced;
   return true;
}

bool RecordRepository::SetExecutionHost(const std::string& vmId, const std::string& host)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record || record->history.empty()) {
      return false;
   }
   const Ref<ExecutionRecord>& current = record->history.back();
   LATTIX_ASSERT(current->finishTime == 0);
   LATTIX_ASSERT(!current->placementHost.empty());
   current->executionHost = host;
   return true;
}

bool RecordRepository::HasRunningExecution(const std::string& vmId, const std::string& reportingHost)
{
   Ref<VmRecord> record = FindVm(vmId);
   return record && IsPending(record) &&
          (reportingHost.empty() || reportingHost == record->history.back()->executionHost);
}

bool RecordRepository::CompleteExecution(const std::string& vmId, const std::string& reportingHost,
                                         int32_t newStatus, const std::string& faultName, bool counts,
                                         bool withBackoff, int32_t delaySecs, int32_t maxDelaySecs)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      PlaceLog(LOG_VERBOSE, "Record for vm %1 does not exist", vmId);
      return false;
   }
   LATTIX_ASSERT(!faultName.empty());
   if (!IsPending(record)) {
      PlaceLog(LOG_TRIVIA, "%1 has no running execution record", vmId);
      return false;
   }
   Ref<ExecutionRecord> current = record->history.back();
   if (!reportingHost.empty() && reportingHost != current->executionHost) {
      PlaceLog(LOG_VERBOSE,
               "Receive an update for %1 from an unexpected host (%2 != %3) possibly because of master failure. "
               "Ignore this update",
               vmId, reportingHost, current->executionHost);
      return false;
   }
   int64_t now = NowMicros();
   if (counts) {
      LATTIX_ASSERT(delaySecs >= 0);
      int32_t delay = delaySecs;
      if (withBackoff) {
         if (record->backoffDelaySecs == 0) {
            record->backoffDelaySecs = delay;
         }
         delay = record->backoffDelaySecs;
         record->backoffDelaySecs = static_cast<int32_t>(std::min<int64_t>(int64_t{2} * delay, maxDelaySecs));
      }
      record->nextAttemptTime = now + int64_t{delay} * kMicrosPerSecond;
      current->fault = faultName;
      current->finishTime = now;
      if (record->firstAttemptTime == 0) {
         record->firstAttemptTime = now;
      }
      PlaceLog(LOG_VERBOSE,
               "Added current execution record to VM record history, VM: %1, attemptCount: %2, nextAttempt: %3, "
               "newStatus: %4",
               vmId, record->attemptCount, record->nextAttemptTime, GetStatusName(newStatus));
      auto last = std::prev(record->history.end());
      for (auto older = record->history.begin(); older != last; ++older) {
         if ((*older)->executionHost == current->executionHost) {
            PlaceLog(LOG_VERBOSE, "Erased duplicate execution record for VM %1, host %2", vmId,
                     current->executionHost);
            record->history.erase(older);
            break;
         }
      }
   } else {
      PlaceLog(LOG_VERBOSE,
               "Removed current execution record from the VM record history, VM: %1, attemptCount: %2, "
               "nextAttempt: %3, newStatus: %4",
               vmId, record->attemptCount, record->nextAttemptTime, GetStatusName(newStatus));
      record->history.pop_back();
      record->attemptCount -= 1;
   }
   record->status = newStatus;
   return true;
}

bool RecordRepository::GetPendingExecution(const std::string& vmId, std::string& host, int32_t& placementType)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record || !IsPending(record)) {
      return false;
   }
   LATTIX_ASSERT(record->status == BeingPlaced);
   host = record->history.back()->placementHost;
   placementType = record->history.back()->placementType;
   return true;
}

bool RecordRepository::HasPendingExecution(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   return record && IsPending(record);
}

void RecordRepository::GetPendingExecutions(PendingExecutions& out)
{
   out.clear();
   for (const auto& entry : vmRecords) {
      if (IsPending(entry.second)) {
         const Ref<ExecutionRecord>& current = entry.second->history.back();
         PlaceLog(LOG_TRIVIA, "%1 has pending execution on %2, type = %3", entry.first, current->placementHost,
                  PlacementTypeName(current->placementType));
         out[entry.first] =
            std::make_pair(current->placementHost, static_cast<Ivex::PlacementType>(current->placementType));
      }
   }
}

void RecordRepository::GetVmsWithoutPendingExecution(PendingExecutions& out)
{
   out.clear();
   for (const auto& entry : vmRecords) {
      if (!IsPending(entry.second)) {
         PlaceLog(LOG_TRIVIA, "%1 has no pending execution", entry.first);
         out[entry.first] = std::make_pair(std::string(),
                                           static_cast<Ivex::PlacementType>(entry.second->placementType));
      }
   }
}

void RecordRepository::GetFailedHosts(const std::string& vmId, int32_t placementType, HostIdSet& out)
{
   out.clear();
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return;
   }
   for (const auto& execution : record->history) {
      if (execution->finishTime != 0 && execution->placementType == placementType &&
          !execution->executionHost.empty()) {
         out.insert(execution->placementHost);
      }
   }
}

bool RecordRepository::ClearExecutionHistory(const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      PlaceLog(LOG_VERBOSE, "Vm Record for vm %1 not found", vmId);
      return false;
   }
   record->history.clear();
   record->attemptCount = 0;
   record->firstAttemptTime = -1;
   return true;
}

void RecordRepository::ClearAllExecutionHistory()
{
   for (const auto& entry : vmRecords) {
      entry.second->history.clear();
      entry.second->attemptCount = 0;
      entry.second->firstAttemptTime = -1;
   }
}

int32_t RecordRepository::ResetStatus(int32_t status)
{
   int32_t count = 0;
   for (const auto& entry : vmRecords) {
      const Ref<VmRecord>& record = entry.second;
      if (IsPending(record)) {
         continue;
      }
      if (record->status == status) {
         record->status = ToBePlaced;
         PlaceLog(LOG_TRIVIA, "%1 changed to TO_BE_PLACED", entry.first);
         ++count;
      }
      record->resourceTimeout = 0;
   }
   PlaceLog(LOG_VERBOSE, "%1 Vms have been updated", count);
   return count;
}

void RecordRepository::ResetVms(const VmIdSet& vmIds)
{
   for (const auto& vmId : vmIds) {
      Ref<VmRecord> record = FindVm(vmId);
      if (!record) {
         PlaceLog(LOG_VERBOSE, "Record for vm %1 does not exist", vmId);
         continue;
      }
      record->status = ToBePlaced;
      record->nextAttemptTime = 0;
      PlaceLog(LOG_VERBOSE, "Record for vm %1 is updated: nextAttemptTime: 0", vmId);
   }
}

int32_t RecordRepository::ResetTimedOutExecutions(int32_t timeoutSeconds, bool resetWhenHistoryEmpty)
{
   return ResetExecutions(timeoutSeconds, HostIdSet(), resetWhenHistoryEmpty);
}

int32_t RecordRepository::ResetExecutionsOnHosts(const HostIdSet& hosts)
{
   return ResetExecutions(std::nullopt, hosts, false);
}

int32_t RecordRepository::ResetExecutions(const std::optional<int32_t>& timeoutSeconds, const HostIdSet& hosts,
                                          bool resetWhenHistoryEmpty)
{
   int64_t deadline = timeoutSeconds ? NowMicros() - int64_t{*timeoutSeconds} * kMicrosPerSecond : -1;
   const std::string timedout = TimedoutName();
   int32_t count = 0;
   // Collected first: CompleteExecution looks records up by id.
   std::vector<std::pair<std::string, Ref<VmRecord>>> beingPlaced;
   for (const auto& entry : vmRecords) {
      if (entry.second->status == BeingPlaced) {
         beingPlaced.emplace_back(entry.first, entry.second);
      }
   }
   for (const auto& entry : beingPlaced) {
      const std::string& vmId = entry.first;
      const Ref<VmRecord>& record = entry.second;
      if (record->lastAttemptTime >= deadline) {
         if (!hosts.empty() && IsPending(record) && hosts.count(record->history.back()->placementHost) != 0) {
            std::string host = record->history.back()->placementHost;
            CompleteExecution(vmId, host, ToBePlaced, timedout, true, false, 0, 0);
            ++count;
         }
         continue;
      }
      bool completed = CompleteExecution(vmId, std::string(), ToBePlaced, timedout, true, false, 0, 0);
      // A VM sent to an engine that got no outcome has no running execution,
      // whether or not it has a history: without the reset it would wait forever.
      if (!completed && resetWhenHistoryEmpty) {
         if (record->history.empty()) {
            PlaceLog(LOG_VERBOSE,
                     "History for vm %1 is empty and execution timeout is reached. Resetting the vm state to "
                     "TO_BE_PLACED",
                     vmId);
         } else {
            PlaceLog(LOG_VERBOSE,
                     "Vm %1 has no running execution and execution timeout is reached. Resetting the vm state to "
                     "TO_BE_PLACED",
                     vmId);
         }
         if (SetStatus(vmId, ToBePlaced)) {
            record->lastAttemptTime = 0;
            record->nextAttemptTime = 0;
            ++count;
         } else {
            PlaceLog(LOG_ERROR, "Failed to reset state of vm %1 to TO_BE_PLACED", vmId);
         }
         continue;
      }
      ++count;
   }
   if (!vmRecords.empty()) {
      PlaceLog(LOG_VERBOSE, "Reset %1 Vms. Records = %2", count, vmRecords.size());
   }
   return count;
}

int32_t RecordRepository::RemoveVms(const VmIdSet& vmIds)
{
   int32_t count = 0;
   for (const auto& vmId : vmIds) {
      if (vmRecords.erase(vmId) != 0) {
         PlaceLog(LOG_VERBOSE, " %1 is removed from record repository", vmId);
         ++count;
      }
   }
   return count;
}

bool RecordRepository::RemoveVmIfType(int32_t placementType, const std::string& vmId)
{
   Ref<VmRecord> record = FindVm(vmId);
   if (!record) {
      return false;
   }
   if (record->placementType != placementType) {
      PlaceLog(LOG_TRIVIA, "%1 is not removed, %2 != %3", vmId, record->placementType, placementType);
      return false;
   }
   vmRecords.erase(vmId);
   PlaceLog(LOG_VERBOSE, "%1 is removed from record repository", vmId);
   return true;
}

bool RecordRepository::CountByStatus(int32_t& toBePlaced, int32_t& beingPlaced, int32_t& awaitingRrc,
                                     int32_t& awaitingLodexVmChg)
{
   toBePlaced = beingPlaced = awaitingRrc = awaitingLodexVmChg = 0;
   for (const auto& entry : vmRecords) {
      const Ref<VmRecord>& record = entry.second;
      if (record->placementType != 0 && record->placementType != 1) {
         continue;
      }
      switch (record->status) {
      case ToBePlaced:
         ++toBePlaced;
         break;
      case BeingPlaced:
         ++beingPlaced;
         break;
      case AwaitingRrc:
         ++awaitingRrc;
         break;
      case AwaitingLodexVmChg:
         ++awaitingLodexVmChg;
         break;
      default:
         break;
      }
   }
   return toBePlaced + beingPlaced + awaitingRrc + awaitingLodexVmChg > 0;
}

void RecordRepository::CollectEntries(PlacementPolicySettings* settings,
                                      Plexo::DataArray<Ivex::PlacementRequestEntry>& entries)
{
   LATTIX_ASSERT(settings != nullptr);
   const bool haEnabled = settings->_isFailoverEnabled;
   const bool monitoringEnabled = settings->_isHostMonitoringEnabled;
   int32_t disabled = 0;
   int32_t beingPlaced = 0;
   int32_t awaitingResources = 0;
   int32_t awaitingLodex = 0;
   int32_t delayed = 0;
   VmIdSet toRemove;
   int64_t now = NowMicros();
   for (const auto& entry : vmRecords) {
      const std::string& vmId = entry.first;
      const Ref<VmRecord>& record = entry.second;
      if (record->status == BeingPlaced) {
         ++beingPlaced;
         continue;
      }
      if (record->status == AwaitingRrc) {
         ++awaitingResources;
         continue;
      }
      if (record->status == AwaitingLodexVmChg) {
         ++awaitingLodex;
         continue;
      }
      if (record->status != ToBePlaced) {
         continue;
      }
      if (now < record->nextAttemptTime) {
         PlaceLog(LOG_TRIVIA, "Vm %1 should be attempted later", vmId);
         ++delayed;
         continue;
      }
      if (record->placementType == 0 || record->placementType == 2) {
         bool restartDisabled = settings->GetVmRestartPriority(vmId) == 0;
         if (!haEnabled || !monitoringEnabled || restartDisabled) {
            std::string reason;
            if (restartDisabled) {
               reason += "VM is HA disabled";
               ++disabled;
               OvoPostEvent(vmId, "com.quandrel.dw.HA.VMIsHADisabledRestartEvent", "info", nullptr, nullptr);
               toRemove.insert(vmId);
            }
            if (!haEnabled) {
               reason += "HA is disabled";
            }
            if (!monitoringEnabled) {
               reason += "Host monitoring is disabled";
            }
            PlaceLog(LOG_VERBOSE, "Vm %1 will not be restarted because %2:", vmId, reason);
            continue;
         }
      }
      Ref<Ivex::PlacementRequestEntry> requestEntry(Ivex::PlacementRequestEntry::Create());
      requestEntry->SetTypeField(PlacementTypeName(record->placementType));
      requestEntry->SetVmCfgPath(vmId);
      entries.Append(requestEntry.Get());
   }
   if (disabled > 0 || beingPlaced > 0 || awaitingResources > 0 || delayed > 0 ||
       (!vmRecords.empty() && (!haEnabled || !monitoringEnabled))) {
      PlaceLog(LOG_INFO,
               "%1 total VMs with some excluded: %2 VM disabled; %3 VMs being placed; %4 VMs waiting resources; %5 "
               "VMs awaiting Lodex VM access change; %6 VMs in time delay;%7%8",
               vmRecords.size(), disabled, beingPlaced, awaitingResources, awaitingLodex, delayed,
               haEnabled ? "" : " HA disabled;", monitoringEnabled ? "" : " host monitoring disabled");
   }
   RemoveVms(toRemove);
}

bool RecordRepository::BuildPlacementRequest(PlacementPolicySettings* settings, Ref<Ivex::PlacementRequest>& request)
{
   Ref<Ivex::PlacementRequest> built(Ivex::PlacementRequest::Create());
   Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>> entries(Ivex::PlacementRequestEntry::CreateArray());
   CollectEntries(settings, *entries);
   if (entries->GetLength() == 0) {
      return false;
   }
   built->SetEntries(entries.Get());
   built->SetRequestId(nextRequestId.fetch_add(1));
   request = built;
   return true;
}

void RecordRepository::RegisterRequest(const Ref<Ivex::PlacementRequest>& request, int32_t engineId)
{
   LATTIX_ASSERT(request.Get() != nullptr);
   LATTIX_ASSERT(requestRecords.count(request->GetRequestId()) == 0);
   Ref<RequestRecord> requestRecord(new RequestRecord);
   requestRecord->requestId = request->GetRequestId();
   requestRecord->engineId = engineId;
   int64_t now = NowMicros();
   requestRecord->issueTime = now;
   Plexo::DataArray<Ivex::PlacementRequestEntry>* entries = request->GetEntries();
   int32_t length = entries != nullptr ? entries->GetLength() : 0;
   for (int32_t index = 0; index < length; ++index) {
      Ivex::PlacementRequestEntry* entry = entries->GetAt(index);
      Ref<VmRecord> record = FindVm(entry->GetVmCfgPath());
      if (!record) {
         continue;
      }
      PlaceLog(LOG_TRIVIA, "%1 changes to BEING_PLACED, request = %2", entry->GetVmCfgPath(),
               requestRecord->requestId);
      requestRecord->vms.insert(entry->GetVmCfgPath());
      record->status = BeingPlaced;
      Ivex::PlacementType type;
      if (PlacementTypeFromName(entry->GetTypeField(), type)) {
         record->placementType = static_cast<int32_t>(type);
      }
      record->currentRequest = requestRecord;
      record->lastAttemptTime = now;
      record->nextAttemptTime = now;
   }
   requestRecords[requestRecord->requestId] = requestRecord;
}

bool RecordRepository::RemoveRequest(int32_t requestId, bool resetVms)
{
   auto found = requestRecords.find(requestId);
   if (found == requestRecords.end()) {
      PlaceLog(LOG_TRIVIA, "%1 is removed", requestId);
      return false;
   }
   if (resetVms) {
      for (const auto& vmId : found->second->vms) {
         Ref<VmRecord> record = FindVm(vmId);
         if (record && record->currentRequest.Get() == found->second.Get()) {
            PlaceLog(LOG_TRIVIA, "%1 changes TO_BE_PLACED", vmId);
            record->status = ToBePlaced;
            record->currentRequest = nullptr;
         }
      }
   }
   requestRecords.erase(found);
   return true;
}

void RecordRepository::Clear()
{
   vmRecords.clear();
   requestRecords.clear();
}

void RecordRepository::Dump(Lattix::Writer* writer)
{
   LATTIX_ASSERT(writer != nullptr);
   int64_t now = NowMicros();
   Lattix::FormatToWriter(writer, "\n Record Repository \n");
   Lattix::FormatToWriter(writer, "\n Vms\n");
   for (const auto& entry : vmRecords) {
      const Ref<VmRecord>& record = entry.second;
      Lattix::FormatToWriter(writer, "\t VmId = %1 \n", entry.first);
      Lattix::FormatToWriter(writer, "\t\t Type = %1, Status = %2, numAtt = %3",
                             PlacementTypeName(record->placementType), GetStatusName(record->status),
                             record->attemptCount);
      if (record->placementType == 0) {
         int64_t delay = record->nextAttemptTime > now ? (record->nextAttemptTime - now) / kMicrosPerSecond : 0;
         Lattix::FormatToWriter(writer, ", delaySecs = %1\n", delay);
      } else {
         Lattix::FormatToWriter(writer, "\n");
      }
      Lattix::FormatToWriter(writer, "attemptCount = %1, firstAttemptTime = %2\n", record->attemptCount,
                             record->firstAttemptTime);
      for (const auto& execution : record->history) {
         Lattix::FormatToWriter(writer, "\t\t Finish = %1, pHost = %2, 3Host = %3, Fault = %4\n",
                                execution->finishTime, execution->placementHost, execution->executionHost,
                                execution->fault.empty() ? std::string("N/A") : execution->fault);
      }
   }
   Lattix::FormatToWriter(writer, "\n Requests\n");
   for (const auto& entry : requestRecords) {
      Lattix::FormatToWriter(writer, "\t\t Id = %1, IssueTime = %2, Vms = %3\n", entry.first,
                             entry.second->issueTime, entry.second->vms.size());
      for (const auto& vmId : entry.second->vms) {
         Lattix::FormatToWriter(writer, "\t\t\t VmId = %1\n", vmId);
      }
   }
}

} // namespace Placement
} // namespace Ivex
