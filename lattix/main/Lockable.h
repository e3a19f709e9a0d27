#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// Something that can be locked exclusively.
class Lockable {
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   virtual bool IsLockedByCurrentThread() = 0;

protected:
   ~Lockable() = default;
};

class LockableObject : public Lockable, public virtual Object {
};

// Something that can be locked for reading or for writing.
class RwLockable {
public:
   virtual void LockRead() = 0;
   virtual void LockWrite() = 0;
   virtual void Unlock() = 0;
   virtual bool TryUpgrade() = 0;
   virtual void Downgrade() = 0;
   virtual bool IsReadLocked() = 0;
   virtual bool IsWriteLocked() = 0;
   virtual bool IsNotLocked() = 0;

protected:
   ~RwLockable() = default;
};

class RWLockableObject : public RwLockable, public virtual Object {
};

// A lockable object with a condition; the caller of the waits holds its lock.
class WaitableObject : public virtual LockableObject {
public:
   virtual void Wait() = 0;
   // True when woken by Signal or Broadcast, false when the time ran out
   // (at once for a negative time-out).
   virtual bool TimedWait(int64_t timeoutMicros) = 0;
   virtual void Signal() = 0;
   virtual void Broadcast() = 0;
};

} // namespace System
} // namespace Lattix
