#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "agent/interfaces/VmReservationResult.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Dakt {

// The master's side of component-protection reservations.
class DaktVmReservationManager : public Lattix::ObjectImpl {
public:
   // VM id to (reserved host id, placement type).
   using ReservationMap = std::unordered_map<std::string, std::pair<std::string, int32_t>>;
   // Requesting host to its results.
   using ReservationResults = std::unordered_map<std::string, Lattix::Ref<Ivex::VmReservationResult>>;
   using VmIdSet = std::unordered_set<std::string>;

   virtual bool Start() = 0;
   virtual void GetReservations(ReservationMap& out) = 0;
   virtual bool CancelReservation(const std::string& vmId) = 0;
   virtual bool IsDaktReservationType(int32_t placementType) = 0;
   virtual bool IsDaktReservationTypeName(const std::string& typeName) = 0;

   // Placement's calls while a placement request is prepared and its outcome
   // processed. Rejected reservation entries leave the request for the
   // not-placed list.
   virtual void ValidateReservationRequests(const Lattix::Ref<Ivex::PlacementRequest>& request,
                                            Placement::NotPlacedList& notPlaced) = 0;
   // False (with a not-placed entry) when the primary's secondary cannot be reserved for.
   virtual bool ProcessFtReserveFailover(const Lattix::Ref<Inventory::Vm>& primary, const Placement::TypeMap& types,
                                         Placement::NotPlacedList& notPlaced, Lattix::Ref<Inventory::Vm>& reserveFor) = 0;
   virtual void CancelReservationsForPlacement(const Lattix::Ref<Ivex::PlacementRequest>& request,
                                               const ReservationMap& reservations,
                                               VmIdSet& canceledReservations) = 0;
   virtual void ProcessRecommendation(const std::string& vmId, const std::string& hostId,
                                      const std::string& typeName, ReservationResults& results) = 0;
   virtual void ProcessFailedReservation(const std::string& vmId, const std::string& typeName,
                                         const Lattix::Ref<Plexo::MethodFault>& fault, bool partitioned,
                                         const Lattix::Ref<Inventory::Vm>& vm, const Lattix::Ref<Inventory::Vm>& pairVm,
                                         VmIdSet& processed, ReservationResults& results) = 0;
   virtual void SendReservationResults(const ReservationResults& results) = 0;
};

// The process-wide manager; null until InitModule.
Lattix::Ref<DaktVmReservationManager> GetDaktVmReservationManager();
// Tests install their own; null clears it.
void SetDaktVmReservationManager(const Lattix::Ref<DaktVmReservationManager>& manager);
// Creates the manager (once), the logger "Dakt", and starts it.
bool InitModule();

} // namespace Dakt
} // namespace Ivex
