#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace Lattix {
namespace System {

// A POSIX mutex (not recursive) that tracks its owner. Misuse is fatal.
class NativeMutex {
public:
   NativeMutex();
   ~NativeMutex();
   NativeMutex(const NativeMutex&) = delete;
   NativeMutex& operator=(const NativeMutex&) = delete;

   void Lock();
   // Waits at most micros; false when the time ran out or the calling thread holds it already.
   bool TryLockFor(int64_t micros);
   void Unlock();
   bool IsLocked() const { return pthread_equal(_owner.load(std::memory_order_relaxed), pthread_self()) != 0; }

   class ScopedLock {
   public:
      explicit ScopedLock(NativeMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
      ~ScopedLock() { mutex_.Unlock(); }
      ScopedLock(const ScopedLock&) = delete;
      ScopedLock& operator=(const ScopedLock&) = delete;

   private:
      NativeMutex& mutex_;
   };

private:
   friend class NativeCondition;

   pthread_mutex_t mutex_;
   // Read by other threads while they wait for the lock; only the owner stores its own id.
   std::atomic<pthread_t> _owner;
};

// The calling thread's count of held locks; a thread must not sleep while it is above 0.
void NoteLockAcquired();
void NoteLockReleased();
int32_t GetHeldLockCount();

// Sleeps, or panics when the calling thread holds a lock (file may be null).
void Sleep(uint64_t micros, const char* file, int line);
// Sleeps the whole time, resuming after signals.
void SleepMicros(int64_t micros);

} // namespace System
} // namespace Lattix
