#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/InventoryManager.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/CompatListChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/placement/FaultWithHostInfo.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "common/ClusterConfigValues.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Dakt {
class DaktVmReservationManager;
} // namespace Dakt

class VmReservationResult;

namespace Placement {

class PlacementPolicySettings;
class PlacementServiceImpl;
class PreemptibleFaultHandler;
class RecordRepository;

// The master's placement: one record per VM to place, evaluation passes that
// turn due records into requests, and the handling of their outcome.
class PlacementManagerImpl : public PlacementManager,
                             public Lattix::ObjectImpl,
                             public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
                             public Notifications::NotificationHandler<Notifications::HostStateChange>,
                             public Notifications::NotificationHandler<Notifications::DumpStateChange>,
                             public Notifications::NotificationHandler<Notifications::ClusterConfigChange>,
                             public Notifications::NotificationHandler<Notifications::CompatListChange>,
                             public Notifications::NotificationHandler<Notifications::DsStateChange> {
public:
   class PlacementDataSourceImpl;

   // Reservation results per requesting host.
   using ReservationResults = std::unordered_map<std::string, Lattix::Ref<Ivex::VmReservationResult>>;

   // What DecideRetry decides for one failed VM.
   struct RetryDecision {
      bool remove = false;
      bool withBackoff = false;
      bool postMaxRestartEvent = false;
      bool counts = true;
      bool unprotect = false;
      bool waitForLodex = false;
      int32_t delaySecs = 0;
      int32_t maxDelaySecs = 0;
   };

   PlacementManagerImpl();

   // Reads the settings and registers the notification handlers.
   bool Init();

   void AddVmsToPlace(const VmTypes& vms) override;
   void AddDelayedVms(const VmTypes& vms, int32_t delaySeconds) override;
   void AddDelayedVmsAt(const VmTypes& vms, int32_t delaySeconds, int64_t now) override;
   void PlaceVmsNow(const std::set<std::string>& vmIds) override;
   void CancelPlacement(const VmTypeMultimap& vms) override;
   void GetRestartPriority(Ivex::PlacementType type, const std::string& vmId, bool& enabled,
                           int32_t& priority) override;
   void HandleFailedPlacement(Ivex::PlacementType type, const std::string& hostId, const FailedVms& failed,
                              const std::string& opId) override;
   void GetVmsBeingPlaced(VmsBeingPlaced& out) override;
   bool SetVmExecutionHost(const std::string& vmId, const std::string& hostId) override;
   void PostResourceEvents(const ResourceFaults& faults) override;
   Lattix::Ref<Ivex::ConfigInfoEx> GetEngineConfig() override;
   Ivex::Cluster::ClusterConfigValues GetConfigValues() override;
   void OnHostStateChanges(const std::vector<Lattix::Ref<Notifications::HostStateChange>>& changes) override;
   void HandleTerminateResults(const VmIdSet& completed, const FailedVms& failed, const std::string& hostId) override;
   void SetEngineConfig(const Lattix::Ref<Ivex::ConfigInfoEx>& config) override;

   void Handle(const Notifications::Notification<Notifications::HostStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::CompatListChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::DsStateChange>* notification) override;

   // Evaluation passes.
   void ScheduleReevaluation();
   // full: the periodic pass.
   void EvaluatePlacement(bool full);
   void IssueFailoverProgressEvents();

   // Used by the placement service and the engines.
   bool ApplyRecommendation(const Lattix::Ref<Ivex::SimpleHostRecommendation>& recommendation,
                            ReservationResults& results);
   void HandleNotPlacedVms(const Lattix::Ref<Plexo::DataArray<Ivex::NotPlacedVmInfo>>& notPlaced,
                           ReservationResults& results);
   void OnRequestEnded(int32_t requestId, bool failed);
   void GetVmsWaitingForPreemption(std::set<std::string>& vms);
   // Virtual: the simple engine's tests answer these from tables.
   virtual bool ClearVmExecutionHistory(const std::string& vmId);
   void ClearAllExecutionHistory();
   virtual bool HasNoFailoverAttempts(const std::string& vmId);
   virtual std::string GetTerminationHost(const std::string& vmId);
   virtual bool CanRetryTermination(const std::string& vmId);
   std::atomic<bool>& SimpleEngineInUse() { return simpleEngineInUse; }
   int32_t GetClusterState() const { return clusterState.load(); }
   Lattix::Ref<PlacementDataSourceImpl> GetDataSource();

   // Unplaced VMs: false when the VM has no record or its time-out cannot be kept.
   bool DecideNotPlacedState(const std::string& vmId, const Lattix::Ref<Plexo::MethodFault>& fault,
                             int32_t& newState, bool& waitsForResources);

protected:
   ~PlacementManagerImpl() override;

private:
   bool IsMaster() const { return clusterState.load() == static_cast<int32_t>(Ivex::ClusterInfo::ClusterState::Master); }

   // The placement tests' fixture reads and sets records through it.
   friend class PlacementManagerProbe;

   // Failed executions; with the request and engine-configuration locks held.
   void DecideRetry(Ivex::PlacementType type, const std::string& vmId, const Inventory::VmIdSet& localLodexVms,
                    const Inventory::VmIdSet& remoteLodexVms, const Inventory::VmIdSet& ftVms,
                    const std::string& faultName, bool vrekSupported, RetryDecision& decision);

   // The pre-emptible feature switch ("PreemptibleVMs").
   static bool PreemptibleVmsEnabled();
   // Step 8 of the configuration intake.
   void UpdatePreemptibleVms(const Lattix::Ref<Ivex::ConfigInfoEx>& config);

   Lattix::Ref<RecordRepository> recordRepository;
   Lattix::Ref<PlacementPolicySettings> policySettings;
   Lattix::Ref<YoxMutex> requestLock;
   Lattix::Ref<YoxMutex> engineLock;
   Lattix::Ref<YoxMutex> engineConfigLock;
   int32_t lastReportedPendingCount = 0;
   bool failoverInProgress = false;
   std::atomic<bool> failedExecutionSinceLastEvaluation{false};
   std::atomic<bool> simpleEngineInUse{false};
   Lattix::Ref<PlacementServiceImpl> placementService;
   std::atomic<int32_t> clusterState{static_cast<int32_t>(Ivex::ClusterInfo::ClusterState::Startup)};
   Lattix::Ref<PlacementDataSourceImpl> dataSource;
   Lattix::Ref<Dakt::DaktVmReservationManager> reservationManager;
   Lattix::Ref<PreemptibleFaultHandler> preemptibleFaultHandler;
   Lattix::Ref<Ivex::ConfigInfoEx> engineConfig;
};

// The process-wide manager narrowed to the implementation; fatal when none
// is installed or it is another implementation.
Lattix::Ref<PlacementManagerImpl> GetPlacementManagerImpl();

// The placement module's start: logger, the remote-engine time-outs, the
// manager (with the reservation manager and the placement service), Init,
// then the process-wide reference. False when a step fails.
bool InitModule();

} // namespace Placement
} // namespace Ivex
