#include "lattix/main/LockableObjectImpl.h"

#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

LockableObjectImpl::LockableObjectImpl() : LockableObjectImpl(GetSystemFactory()->GetDefaultLockRank())
{
}

LockableObjectImpl::LockableObjectImpl(int32_t lockRank)
{
   GetSystemFactory()->CreateMutex(lockRank, mutex_);
}

LockableObjectImpl::~LockableObjectImpl()
{
}

void LockableObjectImpl::Lock()
{
   mutex_->Lock();
}

void LockableObjectImpl::Unlock()
{
   mutex_->Unlock();
}

bool LockableObjectImpl::IsLockedByCurrentThread()
{
   return mutex_->IsLockedByCurrentThread();
}

} // namespace System
} // namespace Lattix
