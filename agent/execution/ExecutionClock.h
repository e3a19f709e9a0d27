#pragma once

#include <cstdint>

// The execution module reads time and waits only through the agent's clock
// seam (YoxClock), so tests move it with their TestClock.
namespace Ivex {
namespace Execution {

constexpr int64_t kMicrosPerSecond = 1000000;

// Monotonic microseconds of the seam.
int64_t NowMicros();
// Blocks the calling thread for micros of the seam's time: a timed wait that
// nobody signals (a test sees it in TestClock::WaitingCount).
void PauseOnClock(int64_t micros);

} // namespace Execution
} // namespace Ivex
