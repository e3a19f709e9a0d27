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

} // namespace System
} // namespace Lattix
