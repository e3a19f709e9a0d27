#pragma once

#include "lattix/main/Lockable.h"

namespace Lattix {
namespace System {

// A read/write lockable object that is told before each write hold ends, so
// that it can hand on what it recorded under that hold.
class RWLockableNotifiedObject : public virtual RWLockableObject {
public:
   virtual void BeforeWriteLockRelease() = 0;
   // Whether the lock calls BeforeWriteLockRelease; true for every lock so far.
   virtual bool NotifiesBeforeWriteLockRelease() = 0;
};

} // namespace System
} // namespace Lattix
