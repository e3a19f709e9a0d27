#pragma once

#include "lattix/main/Lockable.h"
#include "lattix/main/Object.h"
#include "lattix/system/LockRanking.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace System {

// The system factory's ranked, non-recursive mutex object.
class MutexImpl : public virtual LockableObject, public ObjectImpl {
public:
   explicit MutexImpl(Ranking::LockRank rank) : rank_(rank) {}

   void Lock() override;
   void Unlock() override;
   bool IsLockedByCurrentThread() override { return mutex_.IsLocked(); }

protected:
   // Fatal when the calling thread holds it.
   ~MutexImpl() override;

private:
   NativeMutex mutex_;
   Ranking::LockRank rank_;
};

} // namespace System
} // namespace Lattix
