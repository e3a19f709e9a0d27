/*
 * Builds a condition on a native one by counting waiters and granted wake-ups under an internal
 * lock. Signal and Broadcast add grants, and a waiter returns true only by taking one, so a
 * spurious native wake-up goes unnoticed by the caller.
 */
#include "lattix/posix/ConditionPosix.h"

#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace System {

namespace {

// Leaving a wait: the waiter count goes down under the internal lock, then the internal
// lock is released before the caller's lock is taken again, also when the wait throws.
class WaitScope {
public:
   WaitScope(NativeMutex& internal, LockableObject* callerLock, int64_t& waiters, int64_t& pending)
      : internal_(internal), callerLock_(callerLock), waiters_(waiters), pending_(pending)
   {
      internal_.Lock();
      // The internal lock is already held here, so a Signal sent once the caller's lock is free
      // cannot run before this waiter is counted.
      callerLock_->Unlock();
      ++waiters_;
   }
   ~WaitScope()
   {
      LATTIX_ASSERT(waiters_ > 0 && pending_ < waiters_);
      --waiters_;
      internal_.Unlock();
      callerLock_->Lock();
   }
   WaitScope(const WaitScope&) = delete;
   WaitScope& operator=(const WaitScope&) = delete;

private:
   NativeMutex& internal_;
   LockableObject* callerLock_;
   int64_t& waiters_;
   int64_t& pending_;
};

} // namespace

ConditionPosix::ConditionPosix()
{
   cond_.Init();
}

ConditionPosix::~ConditionPosix()
{
   cond_.Destroy();
}

bool ConditionPosix::Wait(LockableObject* lock)
{
   return WaitLocked(lock, false, 0);
}

bool ConditionPosix::TimedWait(LockableObject* lock, int64_t timeoutMicros)
{
   if (timeoutMicros < 0) {
      return false;
   }
   return WaitLocked(lock, true, timeoutMicros);
}

bool ConditionPosix::WaitLocked(LockableObject* lock, bool timed, int64_t timeoutMicros)
{
   LATTIX_ASSERT(lock->IsLockedByCurrentThread());
   WaitScope scope(lock_, lock, waiters_, pending_);
   if (!timed) {
      while (pending_ == 0) {
         cond_.Wait(lock_);
      }
      --pending_;
      return true;
   }
   int64_t start = GetMonotonicTimeMicros();
   int64_t remaining = timeoutMicros;
   for (;;) {
      cond_.TimedWait(lock_, remaining);
      if (pending_ > 0) {
         --pending_;
         return true;
      }
      // The time left is measured from the start, so early wake-ups do not lengthen the wait: of
      // 1000 microseconds, one after 400 leaves 600.
      remaining = timeoutMicros - (GetMonotonicTimeMicros() - start);
      if (remaining < 0) {
         return false;
      }
   }
}

void ConditionPosix::Signal()
{
   lock_.Lock();
   // Capped at the waiter count: with two waiters, three signals give 1, 2, 2. With none it stays
   // 0, so a signal is not saved for a later waiter.
   pending_ = pending_ + 1 < waiters_ ? pending_ + 1 : waiters_;
   try {
      cond_.Signal();
   } catch (...) {
      lock_.Unlock();
      throw;
   }
   lock_.Unlock();
}

void ConditionPosix::Broadcast()
{
   lock_.Lock();
   pending_ = waiters_;
   try {
      cond_.Broadcast();
   } catch (...) {
      lock_.Unlock();
      throw;
   }
   lock_.Unlock();
}

} // namespace System
} // namespace Lattix
