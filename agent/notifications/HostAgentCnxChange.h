#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// The connection to the local host agent: 2 when it came up, 0 when it went down.
class HostAgentCnxChange : public Lattix::ObjectImpl {
public:
   enum : int32_t {
      DISCONNECTED = 0,
      CONNECTED = 2,
   };

   HostAgentCnxChange() = default;
   explicit HostAgentCnxChange(int32_t state) : state(state) {}

   int32_t state = DISCONNECTED;
};

} // namespace Notifications
} // namespace Ivex
