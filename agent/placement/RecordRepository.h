#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Placement {

class PlacementPolicySettings;

// The master's placement records: one per VM to place and one per request at
// an engine. No lock of its own: every caller holds the placement manager's
// request lock. Times are monotonic microseconds.
class RecordRepository : public Lattix::ObjectImpl {
public:
   enum Status : int32_t {
      ToBePlaced = 0,
      BeingPlaced = 1,
      AwaitingRrc = 2,
      AwaitingLodexVmChg = 3,
   };

   // One failover execution of a VM.
   class ExecutionRecord : public Lattix::ObjectImpl {
   public:
      std::string placementHost;
      // Set when the command goes out.
      std::string executionHost;
      int32_t placementType = 0;
      // Type name of the fault that ended it; empty while running.
      std::string fault;
      // 0 while running.
      int64_t finishTime = 0;
   };

   class RequestRecord : public Lattix::ObjectImpl {
   public:
      int32_t requestId = 0;
      int32_t engineId = 0;
      int64_t issueTime = 0;
      std::set<std::string> vms;
   };

   class VmRecord : public Lattix::ObjectImpl {
   public:
      explicit VmRecord(int32_t placementType) : placementType(placementType) {}

      int32_t placementType;
      int32_t status = ToBePlaced;
      int32_t backoffDelaySecs = 0;
      // Oldest first; the last one is the current one.
      std::list<Lattix::Ref<ExecutionRecord>> history;
      Lattix::Ref<RequestRecord> currentRequest;
      int64_t lastAttemptTime = 0;
      int64_t nextAttemptTime = 0;
      bool faultRecorded = false;
      Lattix::Ref<Zeb::Event::Event> lastResourceEvent;
      int64_t resourceTimeout = 0;
      int32_t attemptCount = 0;
      // -1: no attempt; 0: first attempt pending; else when it finished.
      int64_t firstAttemptTime = -1;
   };

   using VmIdSet = std::unordered_set<std::string>;
   using HostIdSet = std::unordered_set<std::string>;
   // VM id to (host id, type).
   using PendingExecutions = PlacementManager::VmsBeingPlaced;

   // "ToBePlaced", "BeingPlaced", "AwaitingRrc", "AwaitingLodexVmChg", else "Unknown".
   static const char* GetStatusName(int32_t status);

   bool AddVm(int32_t placementType, const std::string& vmId);
   void UpdateVm(int32_t placementType, const std::string& vmId, int32_t status, int64_t nextAttemptTime);
   bool SetStatus(const std::string& vmId, int32_t status);
   bool GetStatusAndType(const std::string& vmId, int32_t& status, int32_t& placementType);
   bool IsFaultRecorded(const std::string& vmId);
   void MarkFaultRecorded(const std::string& vmId);
   Lattix::Ref<Zeb::Event::Event> GetLastResourceEvent(const std::string& vmId);
   void SetLastResourceEvent(const std::string& vmId, const Lattix::Ref<Zeb::Event::Event>& event);
   bool GetResourceTimeout(const std::string& vmId, int64_t& value);
   bool SetResourceTimeout(const std::string& vmId, int64_t value);
   int32_t GetAttemptCount(const std::string& vmId);
   uint32_t GetSecondsSinceFirstAttempt(const std::string& vmId);
   bool AddPendingExecution(const std::string& vmId, const std::string& host, const std::string& typeName);
   bool SetExecutionHost(const std::string& vmId, const std::string& host);
   // True when the VM's last execution is still running and, with a reporting
   // host given, runs there.
   bool HasRunningExecution(const std::string& vmId, const std::string& reportingHost);
   bool CompleteExecution(const std::string& vmId, const std::string& reportingHost, int32_t newStatus,
                          const std::string& faultName, bool counts, bool withBackoff, int32_t delaySecs,
                          int32_t maxDelaySecs);
   bool GetPendingExecution(const std::string& vmId, std::string& host, int32_t& placementType);
   bool HasPendingExecution(const std::string& vmId);
   void GetPendingExecutions(PendingExecutions& out);
   void GetVmsWithoutPendingExecution(PendingExecutions& out);
   void GetFailedHosts(const std::string& vmId, int32_t placementType, HostIdSet& out);
   bool ClearExecutionHistory(const std::string& vmId);
   void ClearAllExecutionHistory();
   int32_t ResetStatus(int32_t status);
   void ResetVms(const VmIdSet& vmIds);
   int32_t ResetTimedOutExecutions(int32_t timeoutSeconds, bool resetWhenHistoryEmpty);
   int32_t ResetExecutionsOnHosts(const HostIdSet& hosts);
   int32_t RemoveVms(const VmIdSet& vmIds);
   bool RemoveVmIfType(int32_t placementType, const std::string& vmId);
   // To be placed, being placed, waiting for resources, waiting for Lodex.
   bool CountByStatus(int32_t& toBePlaced, int32_t& beingPlaced, int32_t& awaitingRrc,
                      int32_t& awaitingLodexVmChg);
   // The entries of the VMs that are due; drops the records of VMs whose restart is disabled.
   void CollectEntries(PlacementPolicySettings* settings, Plexo::DataArray<Ivex::PlacementRequestEntry>& entries);
   bool BuildPlacementRequest(PlacementPolicySettings* settings, Lattix::Ref<Ivex::PlacementRequest>& request);
   void RegisterRequest(const Lattix::Ref<Ivex::PlacementRequest>& request, int32_t engineId);
   bool RemoveRequest(int32_t requestId, bool resetVms);
   void Clear();
   void Dump(Lattix::Writer* writer);

private:
   // The placement tests' fixture reads the request records through it.
   friend class PlacementManagerProbe;

   // The walk behind ResetTimedOutExecutions and ResetExecutionsOnHosts.
   int32_t ResetExecutions(const std::optional<int32_t>& timeoutSeconds, const HostIdSet& hosts,
                           bool resetWhenHistoryEmpty);
   Lattix::Ref<VmRecord> FindVm(const std::string& vmId);

   std::unordered_map<std::string, Lattix::Ref<VmRecord>> vmRecords;
   std::unordered_map<int32_t, Lattix::Ref<RequestRecord>> requestRecords;
   std::atomic<int32_t> nextRequestId{0};
};

} // namespace Placement
} // namespace Ivex
