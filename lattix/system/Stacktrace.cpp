#include "lattix/system/Stacktrace.h"

#include <execinfo.h>
#include <unwind.h>

#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

namespace {

constexpr int UNWIND_MAX_VISITED = 100;

struct UnwindState {
   uint32_t maxFrames;
   uintptr_t lowestFrame;
   int visited;
   uint32_t collected;
   uint64_t* frames;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* data)
{
   UnwindState& state = *static_cast<UnwindState*>(data);
   ++state.visited;
   if (_Unwind_GetCFA(context) >= state.lowestFrame) {
      state.frames[state.collected++] = _Unwind_GetIP(context);
      if (state.maxFrames != 0 && state.collected >= state.maxFrames) {
         return _URC_END_OF_STACK;
      }
   }
   if (state.visited > UNWIND_MAX_VISITED - 1) {
      return _URC_END_OF_STACK;
   }
   return _URC_NO_REASON;
}

// Kept out of line so that its own frame marks where the caller's frames begin.
__attribute__((noinline)) uint32_t CaptureUnwind(uint64_t* frames, uint32_t maxFrames)
{
   volatile int marker = 0;
   UnwindState state = {maxFrames, reinterpret_cast<uintptr_t>(&marker), 0, 0, frames};
   _Unwind_Backtrace(CollectFrame, &state);
   return state.collected;
}

uint32_t CaptureFrameWalk(uint64_t* frames, uint32_t maxFrames)
{
   void* addresses[StackFrames::MAX_FRAMES];
   int found = backtrace(addresses, static_cast<int>(maxFrames));
   for (int i = 0; i < found; ++i) {
      frames[i] = reinterpret_cast<uintptr_t>(addresses[i]);
   }
   return found < 0 ? 0 : static_cast<uint32_t>(found);
}

} // namespace

void CaptureStackFrames(StackFrames& record, uint32_t maxFrames, CaptureMethod method)
{
   LATTIX_ASSERT(maxFrames <= static_cast<uint32_t>(StackFrames::MAX_FRAMES));
   record.reserved = 0;
   uint32_t count = method == CaptureMethod::UNWIND ? CaptureUnwind(record.frames, maxFrames)
                                                    : CaptureFrameWalk(record.frames, maxFrames);
   if (count < maxFrames) {
      record.frames[count] = 0;
   }
   record.count = static_cast<int32_t>(count);
}

} // namespace System
} // namespace Lattix
