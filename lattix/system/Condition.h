#pragma once

#include "lattix/main/Lockable.h"
#include "lattix/main/Object.h"

#include <cstdint>

namespace Lattix {
namespace System {

// A condition used with a caller's lock: a wait releases the lock and takes it again.
// Spurious wake-ups never end a wait, and a signal given while nobody waits is lost.
class Condition : public virtual Object {
public:
   // The caller must hold the lock.
   virtual bool Wait(LockableObject* lock) = 0;
   // False when the time ran out; a negative time-out returns false at once.
   virtual bool TimedWait(LockableObject* lock, int64_t timeoutMicros) = 0;
   virtual void Signal() = 0;
   virtual void Broadcast() = 0;

protected:
   virtual ~Condition() = default;
};

} // namespace System
} // namespace Lattix
