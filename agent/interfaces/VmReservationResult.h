#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"

namespace Ivex {

// The master's answer to one host's reservation requests.
class VmReservationResult : public Lattix::ObjectImpl {
public:
   enum ResultValue : int32_t {
      ENOUGH_RESOURCE = 0,
      NOT_ENOUGH_RESOURCE = 1,
      UNKNOWN_RESOURCE = 2,
      INVALID_REQUEST = 3,
   };

   struct Entry {
      std::string vmId;
      int32_t result = ENOUGH_RESOURCE;
      // Microseconds, as the requesting host gave it.
      int64_t requestIssueTime = 0;
   };

   std::vector<Entry> entries;
};

} // namespace Ivex
