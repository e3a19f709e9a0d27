#pragma once

#include <cstdint>

// The framework's sleep, with the caller's source location: sleeping while
// holding a lock ends the process ("Sleep while holding lock detected in ...").
void YoxOsSleep(int64_t milliseconds, const char* file = __builtin_FILE(), int line = __builtin_LINE());

// Flushes the logs twice and the C streams, then ends the process with the
// status without running destructors.
[[noreturn]] void YoxQuickExit(int32_t status);
