#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/interfaces/Msg.h"
#include "agent/interfaces/DaktVmReservationManager.h"
#include "agent/dakt/DaktVmReservationRepository.h"
#include "agent/interfaces/VmReservationResult.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmReservationRequest.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "common/YoxMutex.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Dakt {

// Collects reservation requests, batches them into placement with a
// reservation type, turns the outcome into reservations and results, and
// answers each requesting host (peer message 29, or locally on the master).
class DaktVmReservationManagerImpl
   : public DaktVmReservationManager,
     public Notifications::NotificationHandler<Notifications::VmReservationRequest>,
     public Notifications::NotificationHandler<Notifications::VmStateChange>,
     public Notifications::NotificationHandler<Notifications::HostStateChange>,
     public Notifications::NotificationHandler<Notifications::ClusterStateChange>,
     public Notifications::NotificationHandler<Notifications::DumpStateChange> {
public:
   static constexpr int32_t kVmReservationResultMsgType = 29;
   static constexpr int64_t kBatchDelayMicros = 30000000;
   static constexpr int32_t kReservationLifetimeSeconds = 180;
   static constexpr int64_t kCleanupRetryMicros = 10000000;

   // VM id to placement type.
   using PendingPlacements = std::map<std::string, Ivex::PlacementType>;

   DaktVmReservationManagerImpl();

   bool Start() override;
   void GetReservations(ReservationMap& out) override;
   bool CancelReservation(const std::string& vmId) override;
   bool IsDaktReservationType(int32_t placementType) override;
   bool IsDaktReservationTypeName(const std::string& typeName) override;

   void Handle(const Notifications::Notification<Notifications::VmReservationRequest>* notification) override;
   void Handle(const Notifications::Notification<Notifications::VmStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::HostStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::ClusterStateChange>* notification) override;
   void Handle(const Notifications::Notification<Notifications::DumpStateChange>* notification) override;

   void ProcessReservationRequest(const Notifications::VmReservationRequest::PlacementTypes& vms,
                                  const std::string& hostId, int64_t issueTime);

   void ValidateReservationRequests(const Lattix::Ref<Ivex::PlacementRequest>& request,
                                    Placement::NotPlacedList& notPlaced) override;
   bool CheckOneRequest(const std::string& vmId, const std::string& typeName, Lattix::Ref<Plexo::MethodFault>& fault,
                        Lattix::Ref<Inventory::Vm>& vm);
   bool ProcessFtReserveFailover(const Lattix::Ref<Inventory::Vm>& primary, const Placement::TypeMap& types,
                                 Placement::NotPlacedList& notPlaced, Lattix::Ref<Inventory::Vm>& reserveFor) override;
   void CancelReservationsForPlacement(const Lattix::Ref<Ivex::PlacementRequest>& request,
                                       const ReservationMap& reservations, VmIdSet& canceledReservations) override;
   void ProcessRecommendation(const std::string& vmId, const std::string& hostId, const std::string& typeName,
                              ReservationResults& results) override;
   void ProcessFailedReservation(const std::string& vmId, const std::string& typeName,
                                 const Lattix::Ref<Plexo::MethodFault>& fault, bool partitioned,
                                 const Lattix::Ref<Inventory::Vm>& vm, const Lattix::Ref<Inventory::Vm>& pairVm,
                                 VmIdSet& processed, ReservationResults& results) override;
   void SendReservationResults(const ReservationResults& results) override;

   // Message 29: "<count> " then per entry the id as "<length> <bytes>",
   // "<result> ", "<issue time> ".
   static std::string MakeReservationResultText(const Ivex::VmReservationResult& result);
   static Lattix::Ref<MsgLib::Msg> MakeReservationResultMsg(const Ivex::VmReservationResult& result);

protected:
   // Stops the batch callback: it holds no reference to the manager.
   ~DaktVmReservationManagerImpl() override;

private:
   void HandOverPendingRequests();
   void ScheduleCleanup(int64_t delayMicros);
   void ExpiryCleanup();
   bool IsMaster() const { return _isMaster; }

   PendingPlacements _pendingPlacements;
   Lattix::Ref<YoxScheduledSingleCallback> _reservationRequestCallback;
   std::atomic<bool> _isMaster{false};
   Lattix::Ref<YoxMutex> _lock;
   Lattix::Ref<DaktVmReservationRepository> _repository;
   bool _isCleanupScheduled = false;
};

} // namespace Dakt
} // namespace Ivex
