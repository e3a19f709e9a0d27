#pragma once

#include <cstdint>

#include "lattix/main/Panic.h"
#include "lattix/system/Backtrace.h"
#include "lib/coreDump/BacktraceCapture.h"

namespace Lattix {
namespace System {

enum class CaptureMethod {
   UNWIND,       // the unwinder
   FRAME_WALK,   // the C library's backtrace()
};

// Up to maxFrames (at most 62) return addresses of the calling thread, none skipped.
// Inline, so that no frame of its own lies between the caller and the capture: the
// frame walker pays for every frame it passes.
__attribute__((always_inline)) inline void CaptureStackFrames(StackFrames& record, uint32_t maxFrames,
                                                              CaptureMethod method)
{
   LATTIX_ASSERT(maxFrames <= static_cast<uint32_t>(StackFrames::MAX_FRAMES));
   record.reserved = 0;
   static_assert(sizeof(uintptr_t) == sizeof(uint64_t), "frames are held as 64-bit addresses");
   uintptr_t* frames = reinterpret_cast<uintptr_t*>(record.frames);
   int count = 0;
   if (method == CaptureMethod::UNWIND) {
      Backtrace_CaptureUnwind(0, static_cast<int>(maxFrames), frames, &count);
   } else {
      Backtrace_Capture(0, static_cast<int>(maxFrames), frames, &count);
   }
   record.count = count;
}

} // namespace System
} // namespace Lattix
