#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Ivex {
namespace Notifications {

// This host's new isolation decision: 1 isolated, 0 not.
class IsolationChange : public Lattix::ObjectImpl {
public:
   explicit IsolationChange(int32_t state) : state(state) {}

   int32_t state;
};

} // namespace Notifications
} // namespace Ivex
