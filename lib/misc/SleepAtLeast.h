#pragma once

#include <cstdint>

// Sleeps until at least the given time has passed on the monotonic clock (usleep may wake early).
void Util_SleepAtLeast(uint64_t microseconds);
