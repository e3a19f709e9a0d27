#pragma once

#include "lattix/main/Lockable.h"
#include "lattix/main/Object.h"
#include "lattix/system/CoreRWLock.h"
#include "lattix/system/LockRanking.h"

#include <cstdint>

namespace Lattix {
namespace System {

// The calling thread's holdings of reader/writer locks: -1 held for writing, n > 0 read n times.
namespace RWLockHoldings {

const int32_t kWriteHold = -1;

// The thread's hold of the lock; 0 when it holds none.
int32_t GetHold(const void* lock);
// Sets the hold, adding or removing the thread's entry as needed.
void SetHold(const void* lock, int32_t hold);

} // namespace RWLockHoldings

// A core lock with a rank and the per-thread bookkeeping: recursion, misuse and the
// "held by me" queries are answered from the calling thread's own table.
template <class Core>
class RWLockWithTls {
public:
   explicit RWLockWithTls(Ranking::LockRank rank) : rank_(rank) {}
   RWLockWithTls(const RWLockWithTls&) = delete;
   RWLockWithTls& operator=(const RWLockWithTls&) = delete;

   void LockRead();
   void LockWrite();
   void Unlock();
   bool TryUpgrade();
   void Downgrade();
   bool IsReadLocked() const { return RWLockHoldings::GetHold(&core_) > 0; }
   bool IsWriteLocked() const { return RWLockHoldings::GetHold(&core_) == RWLockHoldings::kWriteHold; }
   bool IsNotLocked() const { return RWLockHoldings::GetHold(&core_) == 0; }

private:
   Core core_;
   Ranking::LockRank rank_;
};

// The reference-counted lock object that the system factory hands out.
template <class Lock>
class RWLockObjImpl : public virtual RWLockableObject, public ObjectImpl {
public:
   explicit RWLockObjImpl(Ranking::LockRank rank) : lock_(rank) {}

   void LockRead() override { lock_.LockRead(); }
   void LockWrite() override { lock_.LockWrite(); }
   void Unlock() override { lock_.Unlock(); }
   bool TryUpgrade() override { return lock_.TryUpgrade(); }
   void Downgrade() override { lock_.Downgrade(); }
   bool IsReadLocked() override { return lock_.IsReadLocked(); }
   bool IsWriteLocked() override { return lock_.IsWriteLocked(); }
   bool IsNotLocked() override { return lock_.IsNotLocked(); }

protected:
   ~RWLockObjImpl() override = default;

private:
   Lock lock_;
};

typedef RWLockObjImpl<RWLockWithTls<FairRWLockImpl> > FairRWLockObject;
typedef RWLockObjImpl<RWLockWithTls<UnfairRWLockImpl> > UnfairRWLockObject;

extern template class RWLockWithTls<FairRWLockImpl>;
extern template class RWLockWithTls<UnfairRWLockImpl>;

} // namespace System
} // namespace Lattix
