#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// A host's new state as the inventory manager publishes it; no state: the
// host was removed.
class HostStateChange : public Lattix::ObjectImpl {
public:
   HostStateChange(const std::string& hostId, const std::optional<int32_t>& state) : hostId(hostId), state(state) {}

   std::string hostId;
   // Ivex::SlaveInfo::SlaveState.
   std::optional<int32_t> state;
};

} // namespace Notifications
} // namespace Ivex
