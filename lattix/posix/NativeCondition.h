#pragma once

#include "lattix/system/NativeMutex.h"

#include <pthread.h>
#include <cstdint>

namespace Lattix {
namespace System {

// A POSIX condition on the monotonic clock that keeps NativeMutex's owner right across a wait.
class NativeCondition {
public:
   NativeCondition() = default;
   NativeCondition(const NativeCondition&) = delete;
   NativeCondition& operator=(const NativeCondition&) = delete;

   // Errors throw Lattix::SystemException.
   void Init();
   void Destroy();

   // The calling thread must own the mutex.
   void Wait(NativeMutex& mutex);
   // True when woken, false when the time ran out (at once for a negative time).
   bool TimedWait(NativeMutex& mutex, int64_t micros);
   void Signal();
   void Broadcast();

private:
   pthread_cond_t cond_;
};

} // namespace System
} // namespace Lattix
