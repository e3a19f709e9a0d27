#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/placement/PlacementDataSource.h"
#include "agent/placement/PlacementEngine.h"
#include "agent/placement/PlacementService.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Dakt {
class DaktVmReservationManager;
} // namespace Dakt

namespace Placement {

class FaultWithHostInfo;

class PlacementServiceImpl : public PlacementService, public Lattix::ObjectImpl {
public:
   static constexpr int32_t kNoRequest = -1;

   PlacementServiceImpl();

   bool ReceivePlacementUpdate(int32_t requestId, const Lattix::Ref<Ivex::PlacementUpdate>& update) override;
   bool SetPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) override;
   bool AppendPlacementRequestEntries(
      const Lattix::Ref<Plexo::DataArray<Ivex::PlacementRequestEntry>>& entries) override;
   Lattix::Ref<Ivex::PlacementRequest> GetPlacementRequest() override;
   void Initialize(const Lattix::Ref<PlacementDataSource>& dataSource) override;
   void CompletePlacementRequest(const Lattix::Ref<Ivex::PlacementUpdate>& update) override;
   Lattix::Ref<PlacementEngine> GetPlacementEngine() override;
   void RecordHeartBeat() override;
   void FallBackToSimpleEngine(const std::string& reason) override;
   void FailOverToSimpleEngine(const Lattix::Ref<PlacementRequestInfo>& info) override;
   std::string GetPlacementKey(const Inventory::Vm& vm, const TypeMap& types) override;

   int32_t RegisterPlacementEngine(const Lattix::Ref<PlacementEngine>& engine, bool simple, bool remote);
   bool PlacementUpdateCb(int32_t engineId, const Lattix::Ref<Ivex::PlacementUpdate>& update);
   bool IsManagementServerAvailable();
   // Fatal for an id without an entry; none for -1.
   Lattix::Ref<PlacementEngine> GetEngineById(int32_t engineId);

private:
   // Drives the preparation steps in the tests.
   friend class PreparationProbe;

   // Per VM path: how far its priority tier is from ready.
   struct ReadinessRecord {
      int32_t priorityTier = 0;
      bool ready = false;
      int32_t postReadyDelay = 0;
      int32_t restartPriorityTimeout = 0;
      // Monotonic microseconds, 0: not started.
      int64_t tierStartTime = 0;
      int64_t postDelayStartTime = 0;
   };
   using PriorityTiers = std::map<int32_t, InventoryVms>;
   using VmPathSet = std::set<std::string>;

   // The request loop.
   bool ScheduleRequestLoop();
   void RequestLoop();
   void ProcessRequest(const Lattix::Ref<Ivex::PlacementRequest>& request);

   // Request preparation.
   bool PrepareAndPlace(const Lattix::Ref<Ivex::PlacementRequest>& request, NotPlacedList& notPlaced);
   void CollectVmsToPlace(const Lattix::Ref<Ivex::PlacementRequest>& request, bool hostsAvailable,
                          const std::unordered_set<std::string>& canceledReservations, NotPlacedList& notPlaced,
                          InventoryVms& agentVms, InventoryVms& jemtVms, InventoryVms& otherVms, TypeMap& types);
   bool ValidateRequestEntry(const std::string& path, const std::string& type, const VmPathSet& waiting,
                             Lattix::Ref<Inventory::Vm>& vm, Lattix::Ref<Plexo::MethodFault>& fault);
   // VM path to accessible.
   std::map<std::string, bool> CheckLodexVmAccess(const Lattix::Ref<Ivex::PlacementRequest>& request);
   void OrderByRestartPriority(const TypeMap& types, const std::unordered_set<std::string>& canceledReservations,
                               InventoryVms& otherVms, NotPlacedList& notPlaced, const VmPathSet& waiting);
   void ApplyPriorityTiers(PriorityTiers& tiers, NotPlacedList& notPlaced, const VmPathSet& waiting);
   void UpdateReadiness(const PriorityTiers& tiers);
   void AddReadinessRecord(int32_t priority, const std::string& path);
   bool AreDependenciesReady(const std::string& vmId);
   void MarkTierStart(const std::string& path);
   void CountVmsWaitingForPreemption(const VmPathSet& waiting);
   void ComputeCompatibleHosts(const InventoryVms& vms, const LiveHostMap& liveHosts, bool restart,
                               CompatibleHostMap& out);
   InventoryVms AddFtAndReservationVms(const InventoryVms& vms, const TypeMap& types, const LiveHostMap& liveHosts,
                                       NotPlacedList& notPlaced, CompatibleHostMap& compatibleHosts);
   bool MakeFtSecondaryVm(const std::string& type, const TypeMap& types, const LiveHostMap& liveHosts,
                          const Lattix::Ref<Inventory::Vm>& primary, NotPlacedList& notPlaced,
                          CompatibleHostMap& compatibleHosts, Lattix::Ref<Inventory::Vm>& secondary);

   Lattix::Ref<YoxMutex> requestLock;
   Lattix::Ref<YoxMutex> engineLock;
   Lattix::Ref<YoxMutex> heartBeatLock;
   std::unordered_map<int32_t, Lattix::Ref<PlacementEngine>> engines;
   int32_t simpleEngineId = -1;
   int32_t remoteEngineId = -1;
   // UTC microseconds since the epoch.
   int64_t lastHeartBeat = 0;
   Lattix::Ref<PlacementDataSource> dataSource;
   Lattix::Ref<Dakt::DaktVmReservationManager> reservationManager;
   Lattix::Ref<Ivex::PlacementRequest> pendingRequest;
   int32_t requestInProgress = kNoRequest;
   // Kept across requests; used only by the request loop's thread.
   std::map<std::string, ReadinessRecord> readinessRecords;
   std::array<int32_t, 6> tierCounters{};
   bool loopScheduled = false;
};

// The process-wide service; null until the placement manager creates it.
Lattix::Ref<PlacementServiceImpl> GetPlacementService();
// Tests install their own; null clears it.
void SetPlacementService(const Lattix::Ref<PlacementServiceImpl>& service);

// Kept in microseconds by the module start ("ovo.RpePlacementTimeout",
// "ovo.RpeDWAvailabilityTimeout"); 15 s and 95 s until then.
int64_t GetRemotePlacementTimeoutMicros();
int64_t GetManagementServerAvailabilityTimeoutMicros();
void SetRemoteEngineTimeouts(int64_t placementTimeoutMicros, int64_t availabilityTimeoutMicros);
// Reads both from the configuration (module start); a value outside its
// range is read as its default.
void ReadRemoteEngineTimeouts();

} // namespace Placement
} // namespace Ivex
