#pragma once

#include <cstdint>

#include "lattix/system/Backtrace.h"

namespace Lattix {
namespace System {

enum class CaptureMethod {
   UNWIND,       // the unwinder
   FRAME_WALK,   // the C library's backtrace()
};

// Up to maxFrames (at most 62) return addresses of the calling thread, none skipped.
void CaptureStackFrames(StackFrames& record, uint32_t maxFrames, CaptureMethod method);

} // namespace System
} // namespace Lattix
