/*
 * Wraps a pthread mutex with an owner id and keeps a per-thread count of held locks, which Sleep
 * consults before it sleeps. Lock and TryLockFor raise the count and store the owner, and Unlock
 * undoes both. Code outside the class can take part in the same count through NoteLockAcquired and
 * NoteLockReleased, whose calls must balance on each thread.
 */
#include "lattix/system/NativeMutex.h"

#include "lattix/main/Panic.h"

#include <cerrno>
#include <ctime>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

namespace Lattix {
namespace System {

namespace {

thread_local int32_t heldLockCount = 0;

// The thread sanitizer does not intercept pthread_mutex_clocklock: without
// being told, it never sees the bounded wait take the lock, and reports the
// later unlock and everything the lock guards.
int ClockLock(pthread_mutex_t* mutex, const struct timespec* deadline)
{
#ifdef __SANITIZE_THREAD__
   __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
   int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, deadline);
#ifdef __SANITIZE_THREAD__
   __tsan_mutex_post_lock(mutex, result == 0 ? __tsan_mutex_try_lock
                                             : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                          0);
#endif
   return result;
}

} // namespace

NativeMutex::NativeMutex() : _owner(0)
{
   int result = pthread_mutex_init(&mutex_, nullptr);
   LATTIX_ASSERT(result == 0);
}

NativeMutex::~NativeMutex()
{
   LATTIX_ASSERT(_owner.load(std::memory_order_relaxed) == 0);
   int result = pthread_mutex_destroy(&mutex_);
   LATTIX_ASSERT(result == 0);
}

void NativeMutex::Lock()
{
   NoteLockAcquired();
   // Must come before the pthread call, since relocking a default pthread mutex by its owner is
   // undefined.
   LATTIX_ASSERT(!IsLocked());
   int result = pthread_mutex_lock(&mutex_);
   LATTIX_ASSERT(result == 0);
   LATTIX_ASSERT(_owner.load(std::memory_order_relaxed) == 0);
   // Relaxed order is enough: a thread finds its own id here only if it stored it itself, and the
   // mutex orders the guarded data.
   _owner.store(pthread_self(), std::memory_order_relaxed);
}

bool NativeMutex::TryLockFor(int64_t micros)
{
   if (IsLocked()) {
      return false;
   }
   if (micros < 0) {
      micros = 0;
   }
   // The monotonic clock, so that a step of the wall clock during the wait
   // neither stretches nor cuts it.
   struct timespec deadline;
   clock_gettime(CLOCK_MONOTONIC, &deadline);
   // Nanoseconds can carry into seconds: 2700000 micros from tv_nsec 500000000 gives 1200000000,
   // so tv_sec grows by 2 + 1 and tv_nsec becomes 200000000.
   int64_t nanos = deadline.tv_nsec + micros % 1000000 * 1000;
   deadline.tv_sec += static_cast<time_t>(micros / 1000000 + nanos / 1000000000);
   deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
   int result = ClockLock(&mutex_, &deadline);
   if (result == ETIMEDOUT) {
      return false;
   }
   LATTIX_ASSERT(result == 0);
   // Counted only after success, so a timeout leaves the thread's count unchanged.
   NoteLockAcquired();
   LATTIX_ASSERT(_owner.load(std::memory_order_relaxed) == 0);
   _owner.store(pthread_self(), std::memory_order_relaxed);
   return true;
}

void NativeMutex::Unlock()
{
   LATTIX_ASSERT(IsLocked());
   // Cleared while the mutex is still held; after the unlock, this store could erase the next
   // owner's id.
   _owner.store(0, std::memory_order_relaxed);
   int result = pthread_mutex_unlock(&mutex_);
   LATTIX_ASSERT(result == 0);
   NoteLockReleased();
}

void NoteLockAcquired()
{
   ++heldLockCount;
}

void NoteLockReleased()
{
   LATTIX_ASSERT(heldLockCount > 0);
   --heldLockCount;
}

int32_t GetHeldLockCount()
{
   return heldLockCount;
}

void Sleep(uint64_t micros, const char* file, int line)
{
   if (heldLockCount > 0) {
      if (file != nullptr) {
         Panic("Sleep while holding lock detected in %s:%d", file, line);
      }
      Panic("Sleep while holding lock detected.");
   }
   SleepMicros(static_cast<int64_t>(micros));
}

void SleepMicros(int64_t micros)
{
   LATTIX_ASSERT(micros >= 0);
   struct timespec remaining;
   remaining.tv_sec = micros / 1000000;
   remaining.tv_nsec = micros % 1000000 * 1000;
   // An interrupted nanosleep writes the unslept time back into the same struct, so the next round
   // waits only for the rest.
   while (nanosleep(&remaining, &remaining) != 0) {
      LATTIX_ASSERT(errno == EINTR);
   }
}

} // namespace System
} // namespace Lattix
