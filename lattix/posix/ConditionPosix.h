#pragma once

#include "lattix/main/Object.h"
#include "lattix/posix/NativeCondition.h"
#include "lattix/system/Condition.h"
#include "lattix/system/NativeMutex.h"

#include <cstdint>

namespace Lattix {
namespace System {

// The system factory's condition: wake-ups are granted explicitly.
class ConditionPosix : public Condition, public ObjectImpl {
public:
   // A condition error throws Lattix::SystemException.
   ConditionPosix();

   bool Wait(LockableObject* lock) override;
   bool TimedWait(LockableObject* lock, int64_t timeoutMicros) override;
   void Signal() override;
   void Broadcast() override;

protected:
   ~ConditionPosix() override;

private:
   bool WaitLocked(LockableObject* lock, bool timed, int64_t timeoutMicros);

   NativeMutex lock_;
   NativeCondition cond_;
   int64_t waiters_ = 0;
   // Wake-ups granted and not yet taken; never more than waiters_.
   int64_t pending_ = 0;
};

} // namespace System
} // namespace Lattix
