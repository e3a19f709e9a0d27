#pragma once

#include <cstdint>

#include "common/YoxClock.h"

// Placement reads time only through the agent's clock seam (YoxClock); its
// waits are timed work items, which the seam's clock runs. Tests move it with
// their TestClock.
namespace Ivex {
namespace Placement {

constexpr int64_t kMicrosPerSecond = 1000000;

// Monotonic microseconds.
inline int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

// Wall-clock microseconds since the epoch, UTC: the management server's
// heartbeat only.
inline int64_t UtcNowMicros()
{
   return GetYoxClock()->GetUtcTimeMicros();
}

} // namespace Placement
} // namespace Ivex
