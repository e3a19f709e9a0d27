#pragma once

#include <cstdint>

// The return addresses of the calling thread, innermost first. When fewer than the maximum are
// found, the entry after the last one is set to 0. The count out may be null.

// Through the C library's backtrace(); at most 100 frames, skipped ones included.
void Backtrace_Capture(int skip, int maxCount, uintptr_t* addresses, int* countOut);
// Through the unwinder; the unwinder's own frames are not collected, and it stops after the
// 100th frame visited.
void Backtrace_CaptureUnwind(int skip, int maxCount, uintptr_t* addresses, int* countOut);
