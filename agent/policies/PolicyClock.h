#pragma once

#include <cstdint>

#include "common/YoxClock.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"
#include "lattix/system/DateTime.h"

// The policies read time only through the agent's clock seam (YoxClock): the
// states' timers and windows, the I/O statistics window and the rescan
// callback. Tests move it with their TestClock.
namespace Ivex {
namespace Policies {

constexpr int64_t kMicrosPerSecond = 1000000;

// Monotonic microseconds.
inline int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

// The wall clock in UTC: the window of an I/O statistics query only.
inline Lattix::System::DateTime UtcNow()
{
   return GetYoxClock()->GetUtcNow();
}

// Blocks the calling thread for micros of the seam's clock: a timed wait on a
// waitable nobody signals. A wait that ends early without the time running
// out (a spurious wake-up) waits for the rest.
inline void SleepMicros(int64_t micros)
{
   if (micros <= 0) {
      return;
   }
   Lattix::Ref<Lattix::System::WaitableObjectImpl> pause(new Lattix::System::WaitableObjectImpl());
   const int64_t now = NowMicros();
   const int64_t until = micros > INT64_MAX - now ? INT64_MAX : now + micros;
   pause->Lock();
   for (int64_t left = micros; left > 0; left = until - NowMicros()) {
      if (!GetYoxClock()->TimedWait(pause.Get(), left)) {
         break;
      }
   }
   pause->Unlock();
}

} // namespace Policies
} // namespace Ivex
