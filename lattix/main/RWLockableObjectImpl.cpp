/*
 * Implements a reader/writer lockable object by forwarding each lock call and state query to one
 * lock obtained at construction.
 */
#include "lattix/main/RWLockableObjectImpl.h"

#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

// Delegates so that the lock is created in one place; the kind is the default argument, FAIR_LOCK.
RWLockableObjectImpl::RWLockableObjectImpl() : RWLockableObjectImpl(GetSystemFactory()->GetDefaultLockRank())
{
}

RWLockableObjectImpl::RWLockableObjectImpl(int32_t lockRank, uint32_t lockKind)
{
   // The factory hands the lock back through lock_, which later calls dereference; Ref panics
   // there if it is null.
   GetSystemFactory()->CreateRWLock(lockKind, lockRank, lock_);
}

RWLockableObjectImpl::~RWLockableObjectImpl()
{
}

void RWLockableObjectImpl::LockRead()
{
   lock_->LockRead();
}

void RWLockableObjectImpl::LockWrite()
{
   lock_->LockWrite();
}

void RWLockableObjectImpl::Unlock()
{
   lock_->Unlock();
}

bool RWLockableObjectImpl::TryUpgrade()
{
   return lock_->TryUpgrade();
}

void RWLockableObjectImpl::Downgrade()
{
   lock_->Downgrade();
}

bool RWLockableObjectImpl::IsReadLocked()
{
   return lock_->IsReadLocked();
}

bool RWLockableObjectImpl::IsWriteLocked()
{
   return lock_->IsWriteLocked();
}

bool RWLockableObjectImpl::IsNotLocked()
{
   return lock_->IsNotLocked();
}

} // namespace System
} // namespace Lattix
