#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Dakt {

// The master's reservation requests and granted reservations, by VM id. No
// lock of its own: the reservation manager holds its lock for every call.
class DaktVmReservationRepository : public Lattix::ObjectImpl {
public:
   static constexpr int64_t kRequestWindowMicros = 300000000;

   struct Reservation {
      // Monotonic microseconds.
      int64_t reservationTime = 0;
      std::string hostId;
      int32_t placementType = 0;
   };
   struct Request {
      std::string hostId;
      // Microseconds, as the requesting host gave it.
      int64_t issueTime = 0;
      int32_t placementType = 0;
   };
   using Reservations = std::unordered_map<std::string, Reservation>;
   using Requests = std::unordered_map<std::string, Request>;
   using IdSet = std::unordered_set<std::string>;

   void AddRequest(const std::string& vmId, const std::string& hostId, int64_t issueTime, int32_t placementType);
   bool GetRequest(const std::string& vmId, Request& out);
   // With a host id: a request of that host issued at most 300 s before time.
   bool HasRequest(const std::string& vmId, const std::string& hostId = std::string(), int64_t time = 0);
   bool RemoveRequest(const std::string& vmId);
   bool AddReservation(const std::string& vmId, const std::string& hostId, int32_t placementType);
   bool GetReservation(const std::string& vmId, std::string& hostId, int32_t& placementType);
   // True when a reservation was erased; the request goes in any case.
   bool CancelReservation(const std::string& vmId);
   void CancelReservations(const IdSet& vmIds);
   void RemoveRequestsFromHosts(const IdSet& hostIds);
   // Answers whether reservations remain.
   bool RemoveExpired(int32_t lifetimeSeconds, bool& removedAny);
   void CopyReservations(Reservations& out);
   void CopyRequests(Requests& out);
   void Clear();

private:
   Reservations reservations;
   Requests requests;
};

} // namespace Dakt
} // namespace Ivex
