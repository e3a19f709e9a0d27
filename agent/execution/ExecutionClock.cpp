#include "agent/execution/ExecutionClock.h"

#include "common/YoxClock.h"
#include "lattix/main/WaitableObjectImpl.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Execution {

int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

void PauseOnClock(int64_t micros)
{
   Lattix::Ref<Lattix::System::WaitableObjectImpl> pause(new Lattix::System::WaitableObjectImpl());
   const int64_t until = NowMicros() + micros;
   pause->Lock();
   for (int64_t left = micros; left > 0; left = until - NowMicros()) {
      GetYoxClock()->TimedWait(pause.Get(), left);
   }
   pause->Unlock();
}

} // namespace Execution
} // namespace Ivex
