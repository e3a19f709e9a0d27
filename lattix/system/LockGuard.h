#pragma once

#include "lattix/main/Lockable.h"
#include "lattix/system/RankedMutex.h"

namespace Lattix {
namespace System {

// Holds a lock for a block, releasing it through the same kind of lock that took it.
class LockGuard {
public:
   explicit LockGuard(Lockable& lockable) : lock_(&lockable), ranked_(false) { lockable.Lock(); }
   explicit LockGuard(RankedMutex& mutex) : lock_(&mutex), ranked_(true) { mutex.Lock(); }
   ~LockGuard()
   {
      if (ranked_) {
         static_cast<RankedMutex*>(lock_)->Unlock();
      } else {
         static_cast<Lockable*>(lock_)->Unlock();
      }
   }
   LockGuard(const LockGuard&) = delete;
   LockGuard& operator=(const LockGuard&) = delete;

private:
   void* lock_;
   bool ranked_;
};

class ScopedUnlock;
void LockGuardRelock(ScopedUnlock& guard);

// Releases a held lockable for a stretch of code and takes it back when the
// stretch ends, also when it ends by an exception.
class ScopedUnlock {
public:
   explicit ScopedUnlock(Lockable& lockable) : lock_(&lockable), ranked_(false) { lockable.Unlock(); }
   ~ScopedUnlock() { LockGuardRelock(*this); }
   ScopedUnlock(const ScopedUnlock&) = delete;
   ScopedUnlock& operator=(const ScopedUnlock&) = delete;

private:
   friend void LockGuardRelock(ScopedUnlock& guard);
   void* lock_;
   bool ranked_;
};

// Takes the guard's lock again; a ranked mutex validates its rank first.
inline void LockGuardRelock(ScopedUnlock& guard)
{
   if (guard.ranked_) {
      static_cast<RankedMutex*>(guard.lock_)->Lock();
   } else {
      static_cast<Lockable*>(guard.lock_)->Lock();
   }
}

} // namespace System
} // namespace Lattix
