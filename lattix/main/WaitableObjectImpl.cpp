/*
 * Joins the lock of the lockable base with one condition from the system factory: both waits hand
 * the base's mutex to that condition, while waking passes no mutex.
 */
#include "lattix/main/WaitableObjectImpl.h"

#include "lattix/system/Condition.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

WaitableObjectImpl::WaitableObjectImpl() : WaitableObjectImpl(GetSystemFactory()->GetDefaultLockRank())
{
}

WaitableObjectImpl::WaitableObjectImpl(int32_t lockRank) : LockableObjectImpl(lockRank)
{
   GetSystemFactory()->CreateCondition(condition_);
}

WaitableObjectImpl::~WaitableObjectImpl()
{
   // Let go here, while the base part still exists; it is destroyed after this body.
   condition_.Release();
}

void WaitableObjectImpl::Wait()
{
   condition_->Wait(GetMutex());
}

bool WaitableObjectImpl::TimedWait(int64_t timeoutMicros)
{
   return condition_->TimedWait(GetMutex(), timeoutMicros);
}

void WaitableObjectImpl::Signal()
{
   condition_->Signal();
}

void WaitableObjectImpl::Broadcast()
{
   condition_->Broadcast();
}

} // namespace System
} // namespace Lattix
