#pragma once

#include <cstdint>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

// Gives a class a reader/writer lock of its own, made by the system factory.
class RWLockableObjectImpl : public virtual RWLockableObject, public ObjectImpl {
public:
   // Lock kind 0 is the unfair lock, 1 to 3 the fair one.
   static constexpr uint32_t FAIR_LOCK = 3;

   // The factory's default rank (0: not ranked) and the fair lock.
   RWLockableObjectImpl();
   explicit RWLockableObjectImpl(int32_t lockRank, uint32_t lockKind = FAIR_LOCK);

   void LockRead() override;
   void LockWrite() override;
   void Unlock() override;
   bool TryUpgrade() override;
   void Downgrade() override;
   bool IsReadLocked() override;
   bool IsWriteLocked() override;
   bool IsNotLocked() override;

protected:
   ~RWLockableObjectImpl() override;

private:
   Ref<RWLockableObject> lock_;
};

} // namespace System
} // namespace Lattix
