/*
 * Collects the calling thread's return addresses in two ways that share Finish for the terminator
 * and the count. Backtrace_Capture asks the C library for all frames and drops the skipped ones;
 * Backtrace_CaptureUnwind filters frame by frame in a callback, with its progress in an
 * UnwindState on the stack.
 */
#include "lib/coreDump/BacktraceCapture.h"

#include <execinfo.h>
#include <unwind.h>

namespace {

constexpr int CAPTURE_MAX_FRAMES = 100;

struct UnwindState {
   int skip;
   int maxCount;
   uintptr_t lowestFrame;
   int visited;
   int eligible;  // frames above the capture's own
   int collected;
   uintptr_t* addresses;
};

_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* context, void* data)
{
   UnwindState& state = *static_cast<UnwindState*>(data);
   ++state.visited;
   // The stack grows downwards, so frames below the marker belong to the capture itself. The short
   // circuit keeps them out of eligible: with skip 2, the first two frames above the marker are
   // dropped and the third is stored.
   if (_Unwind_GetCFA(context) >= state.lowestFrame && state.eligible++ >= state.skip) {
      state.addresses[state.collected++] = _Unwind_GetIP(context);
      // A maxCount of 0 sets no limit here; only the visited count then ends the walk.
      if (state.maxCount != 0 && state.collected >= state.maxCount) {
         return _URC_END_OF_STACK;
      }
   }
   if (state.visited > CAPTURE_MAX_FRAMES - 1) {
      return _URC_END_OF_STACK;
   }
   return _URC_NO_REASON;
}

void Finish(int found, int maxCount, uintptr_t* addresses, int* countOut)
{
   if (found < maxCount) {
      addresses[found] = 0;
   }
   if (countOut != nullptr) {
      *countOut = found;
   }
}

} // namespace

__attribute__((noinline)) void Backtrace_Capture(int skip, int maxCount, uintptr_t* addresses,
                                                 int* countOut)
{
   int found = 0;
   if (skip <= 0) {
      found = backtrace(reinterpret_cast<void**>(addresses), maxCount);
   } else {
      void* local[CAPTURE_MAX_FRAMES];
      int wanted = skip + maxCount < CAPTURE_MAX_FRAMES ? skip + maxCount : CAPTURE_MAX_FRAMES;
      int total = backtrace(local, wanted);
      // With skip 3 and maxCount 10, 13 frames are requested; if 8 come back, 5 are copied and
      // addresses[5] becomes 0.
      found = total > skip ? total - skip : 0;
      for (int i = 0; i < found; ++i) {
         addresses[i] = reinterpret_cast<uintptr_t>(local[skip + i]);
      }
   }
   Finish(found < 0 ? 0 : found, maxCount, addresses, countOut);
}

// Kept out of line so that its own frame marks where the caller's frames begin.
__attribute__((noinline)) void Backtrace_CaptureUnwind(int skip, int maxCount,
                                                       uintptr_t* addresses, int* countOut)
{
   volatile int marker = 0;
   UnwindState state = {skip, maxCount, reinterpret_cast<uintptr_t>(&marker), 0, 0, 0,
                       addresses};
   _Unwind_Backtrace(CollectFrame, &state);
   Finish(state.collected, maxCount, addresses, countOut);
}
