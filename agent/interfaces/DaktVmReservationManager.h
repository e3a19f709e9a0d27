#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Dakt {

// The master's side of component-protection reservations.
class DaktVmReservationManager : public Lattix::ObjectImpl {
public:
   // VM id to (reserved host id, placement type).
   using ReservationMap = std::unordered_map<std::string, std::pair<std::string, int32_t>>;

   virtual bool Start() = 0;
   virtual void GetReservations(ReservationMap& out) = 0;
   virtual bool CancelReservation(const std::string& vmId) = 0;
   virtual bool IsDaktReservationType(int32_t placementType) = 0;
   virtual bool IsDaktReservationTypeName(const std::string& typeName) = 0;
};

class DaktVmReservationManagerImpl;

// The process-wide manager; null until InitModule.
Lattix::Ref<DaktVmReservationManagerImpl> GetDaktVmReservationManager();
// Tests install their own; null clears it.
void SetDaktVmReservationManager(const Lattix::Ref<DaktVmReservationManagerImpl>& manager);
// Creates the manager (once), the logger "Dakt", and starts it.
bool InitModule();

} // namespace Dakt
} // namespace Ivex
