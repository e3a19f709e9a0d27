#pragma once

#include <cstdint>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

// Gives a class a lock of its own, made by the system factory with the
// class's lock rank, so that callers and scoped guards can lock the object.
class LockableObjectImpl : public virtual LockableObject, public ObjectImpl {
public:
   // The factory's default rank (0: not ranked).
   LockableObjectImpl();
   explicit LockableObjectImpl(int32_t lockRank);

   void Lock() override;
   void Unlock() override;
   bool IsLockedByCurrentThread() override;

protected:
   ~LockableObjectImpl() override;

   // The mutex object itself, for the waits of a condition.
   LockableObject* GetMutex() const { return mutex_.Get(); }

private:
   Ref<LockableObject> mutex_;
};

} // namespace System
} // namespace Lattix
