#pragma once

#include <cstdint>

#include "lattix/main/LockableObjectImpl.h"

namespace Lattix {
namespace System {

class Condition;

// A lockable object with a condition from the system factory.
class WaitableObjectImpl : public virtual WaitableObject, public LockableObjectImpl {
public:
   // The factory's default lock rank.
   WaitableObjectImpl();
   explicit WaitableObjectImpl(int32_t lockRank);

   void Lock() override { LockableObjectImpl::Lock(); }
   void Unlock() override { LockableObjectImpl::Unlock(); }
   bool IsLockedByCurrentThread() override { return LockableObjectImpl::IsLockedByCurrentThread(); }

   void Wait() override;
   bool TimedWait(int64_t timeoutMicros) override;
   void Signal() override;
   void Broadcast() override;

protected:
   ~WaitableObjectImpl() override;

private:
   Ref<Condition> condition_;
};

} // namespace System
} // namespace Lattix
