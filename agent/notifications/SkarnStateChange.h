#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// The VM control channel's support: state 1 once it has loaded the control
// channel's libraries and started polling the VMs.
class SkarnStateChange : public Lattix::ObjectImpl {
public:
   int32_t state = 0;
};

} // namespace Notifications
} // namespace Ivex
