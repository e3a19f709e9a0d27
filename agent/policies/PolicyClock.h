#pragma once

#include <cstdint>

#include "common/YoxClock.h"
#include "lattix/system/DateTime.h"

// The policies read time only through the agent's clock seam (YoxClock): the
// states' timers and windows, the I/O statistics window and the rescan
// callback. Tests move it with their TestClock.
namespace Ivex {
namespace Policies {

constexpr int64_t kMicrosPerSecond = 1000000;

// Monotonic microseconds.
inline int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

// The wall clock in UTC: the window of an I/O statistics query only.
inline Lattix::System::DateTime UtcNow()
{
   return GetYoxClock()->GetUtcNow();
}

} // namespace Policies
} // namespace Ivex
