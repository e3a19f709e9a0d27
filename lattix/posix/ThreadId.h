#pragma once

#include <cstdint>

namespace Lattix {
namespace System {

// The kernel thread id of the calling thread (asked once per thread).
int64_t GetCurrentThreadId();

} // namespace System
} // namespace Lattix
