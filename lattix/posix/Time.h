#pragma once

#include <cstdint>

namespace Lattix {
namespace System {

// Wall-clock microseconds since 1970-01-01 00:00:00 UTC.
int64_t GetSystemTimeMicros();

// Microseconds of the monotonic clock; every duration and time-out is measured on it.
int64_t GetMonotonicTimeMicros();

// The C utility library's system timer in microseconds.
uint64_t GetSystemTimerMicros();

} // namespace System
} // namespace Lattix
