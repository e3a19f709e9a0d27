#include <atomic>

#include "common/YoxClock.h"
#include "lattix/main/App.h"
#include "lattix/posix/Time.h"

namespace {

class YoxClockImpl : public YoxClock {
public:
   int64_t GetMonotonicTimeMicros() override { return Lattix::System::GetMonotonicTimeMicros(); }

   int64_t GetUtcTimeMicros() override { return Lattix::System::GetSystemTimeMicros(); }

   bool TimedWait(Lattix::System::WaitableObject* waitable, int64_t timeoutMicros) override
   {
      return waitable->TimedWait(timeoutMicros);
   }

   void ScheduleIoWork(const Lattix::System::ThreadPool::ScheduledFunctor& functor, int64_t delayMicros,
                       Lattix::Ref<Lattix::System::ScheduledItem>& out) override
   {
      Lattix::Service::GetApp()->GetThreadPool()->ScheduleIO(functor, delayMicros, out);
   }
};

std::atomic<YoxClock*> installedClock{nullptr};

YoxClock* SystemClock()
{
   static YoxClockImpl clock;
   return &clock;
}

} // namespace

YoxClock* GetYoxClock()
{
   YoxClock* clock = installedClock.load(std::memory_order_acquire);
   return clock != nullptr ? clock : SystemClock();
}

void SetYoxClock(YoxClock* clock)
{
   installedClock.store(clock, std::memory_order_release);
}
