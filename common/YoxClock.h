#pragma once

#include <cstdint>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"

// Where the shared library reads time: monotonic and UTC readings, timed
// condition waits and delayed work. The system clock is the default; tests
// install a clock they move themselves, and the multi-host harness offsets
// the default clock's UTC readings of one host (OVO_UTC_OFFSET_FILE,
// YoxClockImpl.cpp).
class YoxClock {
public:
   // Microseconds of the monotonic clock.
   virtual int64_t GetMonotonicTimeMicros() = 0;
   // Microseconds since 1970-01-01 00:00:00 UTC.
   virtual int64_t GetUtcTimeMicros() = 0;
   // With waitable's lock held: waits on its condition for at most timeoutMicros of
   // this clock. True when woken, false when the time ran out (at once for a
   // negative time-out).
   virtual bool TimedWait(Lattix::System::WaitableObject* waitable, int64_t timeoutMicros) = 0;
   // Runs the functor once, after the delay, on the application pool's IO queue;
   // out can cancel it before it starts.
   virtual void ScheduleIoWork(const Lattix::System::ThreadPool::ScheduledFunctor& functor,
                               int64_t delayMicros, Lattix::Ref<Lattix::System::ScheduledItem>& out) = 0;

   Lattix::System::DateTime GetUtcNow() { return Lattix::System::DateTime(GetUtcTimeMicros(), false); }

protected:
   ~YoxClock() = default;
};

// The installed clock, or the system clock.
YoxClock* GetYoxClock();
// Null restores the system clock. The clock must outlive every use of it.
void SetYoxClock(YoxClock* clock);
