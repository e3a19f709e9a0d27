#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/system/Backtrace.h"
#include "lattix/system/Stacktrace.h"

namespace Lattix {
namespace System {

// A backtrace captured at construction; immutable afterwards.
class BacktraceImpl : public virtual Backtrace, public ObjectImpl {
public:
   // Inline with the capture, so that the walk starts in the caller's frame.
   __attribute__((always_inline)) explicit BacktraceImpl(CaptureMethod method)
   {
      CaptureStackFrames(frames_, StackFrames::MAX_FRAMES, method);
   }

   const StackFrames* GetFrames() const override { return &frames_; }
   // The full text with symbols of all frames.
   std::string ToString() const override;
   std::string ToString(ResolveType resolve, int32_t first, int32_t count,
                        FormatType format) const override;

private:
   StackFrames frames_{};
};

} // namespace System
} // namespace Lattix
