#include "agent/dakt/DaktVmReservationRepository.h"

#include "agent/dakt/DaktLog.h"
#include "agent/placement/PlacementClock.h"

namespace Ivex {
namespace Dakt {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;

void DaktVmReservationRepository::AddRequest(const std::string& vmId, const std::string& hostId, int64_t issueTime,
                                             int32_t placementType)
{
   Request& request = requests[vmId];
   request.hostId = hostId;
   request.issueTime = issueTime;
   request.placementType = placementType;
}

bool DaktVmReservationRepository::GetRequest(const std::string& vmId, Request& out)
{
   auto found = requests.find(vmId);
   if (found == requests.end()) {
      return false;
   }
   out = found->second;
   return true;
}

bool DaktVmReservationRepository::HasRequest(const std::string& vmId, const std::string& hostId, int64_t time)
{
   auto found = requests.find(vmId);
   if (found == requests.end()) {
      return false;
   }
   if (hostId.empty()) {
      return true;
   }
   const Request& request = found->second;
   // Difference in unsigned form: a request issued after time is not "before" it.
   return request.hostId == hostId && request.issueTime <= time &&
          static_cast<uint64_t>(time) - static_cast<uint64_t>(request.issueTime) <=
             static_cast<uint64_t>(kRequestWindowMicros);
}

bool DaktVmReservationRepository::RemoveRequest(const std::string& vmId)
{
   if (requests.erase(vmId) == 0) {
      return false;
   }
   DaktLog(LOG_VERBOSE, "Remove VM reservation request: %1", vmId);
   return true;
}

bool DaktVmReservationRepository::AddReservation(const std::string& vmId, const std::string& hostId,
                                                 int32_t placementType)
{
   if (reservations.count(vmId) != 0) {
      DaktLog(LOG_ERROR, "There is already a reservation for VM %1. skip", vmId);
      return false;
   }
   auto request = requests.find(vmId);
   if (request == requests.end()) {
      DaktLog(LOG_VERBOSE, "Can't find the reservation request for VM %1. skip", vmId);
      return false;
   }
   if (request->second.placementType != placementType) {
      DaktLog(LOG_INFO, "The type of reservation request %1 is different from the original type %2 for VM %3. skip",
              placementType, request->second.placementType, vmId);
      return false;
   }
   Reservation& reservation = reservations[vmId];
   reservation.reservationTime = Placement::NowMicros();
   reservation.hostId = hostId;
   reservation.placementType = request->second.placementType;
   DaktLog(LOG_VERBOSE, "Add VM reservation: VM %1 host %2 type %3", vmId, hostId, reservation.placementType);
   return true;
}

bool DaktVmReservationRepository::GetReservation(const std::string& vmId, std::string& hostId,
                                                 int32_t& placementType)
{
   auto found = reservations.find(vmId);
   if (found == reservations.end()) {
      return false;
   }
   hostId = found->second.hostId;
   placementType = found->second.placementType;
   return true;
}

bool DaktVmReservationRepository::CancelReservation(const std::string& vmId)
{
   RemoveRequest(vmId);
   if (reservations.erase(vmId) == 0) {
      return false;
   }
   DaktLog(LOG_VERBOSE, "Cancel VM reservation: %1", vmId);
   return true;
}

void DaktVmReservationRepository::CancelReservations(const IdSet& vmIds)
{
   for (const std::string& vmId : vmIds) {
      CancelReservation(vmId);
   }
}

void DaktVmReservationRepository::RemoveRequestsFromHosts(const IdSet& hostIds)
{
   for (auto request = requests.begin(); request != requests.end();) {
      if (hostIds.count(request->second.hostId) == 0) {
         ++request;
         continue;
      }
      DaktLog(LOG_VERBOSE, "Remove VM reservation request for VM %1 from host %2", request->first,
              request->second.hostId);
      reservations.erase(request->first);
      request = requests.erase(request);
   }
}

bool DaktVmReservationRepository::RemoveExpired(int32_t lifetimeSeconds, bool& removedAny)
{
   removedAny = false;
   const int64_t now = Placement::NowMicros();
   const int64_t lifetime = static_cast<int64_t>(lifetimeSeconds) * Placement::kMicrosPerSecond;
   for (auto reservation = reservations.begin(); reservation != reservations.end();) {
      if (now - reservation->second.reservationTime < lifetime) {
         ++reservation;
         continue;
      }
      DaktLog(LOG_INFO, "Remove expired reservation for VM %1", reservation->first);
      RemoveRequest(reservation->first);
      reservation = reservations.erase(reservation);
      removedAny = true;
   }
   return !reservations.empty();
}

void DaktVmReservationRepository::CopyReservations(Reservations& out)
{
   out = reservations;
}

void DaktVmReservationRepository::CopyRequests(Requests& out)
{
   out = requests;
}

void DaktVmReservationRepository::Clear()
{
   reservations.clear();
   requests.clear();
}

} // namespace Dakt
} // namespace Ivex
