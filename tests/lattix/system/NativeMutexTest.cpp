#include "lattix/system/NativeMutex.h"

#include "lattix/posix/Time.h"

#include "tests/support/CapturedLog.h"

#include "tests/support/TestEvent.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <ctime>
#include <thread>

namespace {

// Seconds added to every wall-clock reading of this process: a wall clock read
// just before it is stepped back by that much.
std::atomic<int64_t> wallClockAheadSeconds{0};

} // namespace

// Takes the place of the C library's function in this test program, so that a
// test can move the wall clock without stepping the machine's.
extern "C" int clock_gettime(clockid_t clock, struct timespec* time) noexcept
{
   using ClockGetTime = int (*)(clockid_t, struct timespec*);
   static ClockGetTime next = reinterpret_cast<ClockGetTime>(dlsym(RTLD_NEXT, "clock_gettime"));
   int result = next(clock, time);
   if (result == 0 && clock == CLOCK_REALTIME) {
      time->tv_sec += static_cast<time_t>(wallClockAheadSeconds.load());
   }
   return result;
}

namespace {

using Lattix::System::GetHeldLockCount;
using Lattix::System::GetMonotonicTimeMicros;
using Lattix::System::NativeMutex;

TEST(NativeMutex, TracksOwnerAndHeldLockCount)
{
   NativeMutex mutex;
   EXPECT_FALSE(mutex.IsLocked());
   int32_t before = GetHeldLockCount();
   {
      NativeMutex::ScopedLock guard(mutex);
      EXPECT_TRUE(mutex.IsLocked());
      EXPECT_EQ(before + 1, GetHeldLockCount());
      bool lockedElsewhere = true;
      std::thread([&] { lockedElsewhere = mutex.IsLocked(); }).join();
      EXPECT_FALSE(lockedElsewhere);
   }
   EXPECT_FALSE(mutex.IsLocked());
   EXPECT_EQ(before, GetHeldLockCount());
}

TEST(NativeMutexDeath, MisuseAborts)
{
   OVO_EXPECT_PANIC(
      {
         NativeMutex mutex;
         mutex.Lock();
         mutex.Lock();
      },
      "ASSERT");
   OVO_EXPECT_PANIC(
      {
         NativeMutex mutex;
         std::thread([&] { mutex.Lock(); }).join();
         mutex.Unlock();
      },
      "ASSERT");
   OVO_EXPECT_PANIC(Lattix::System::NoteLockReleased(), "ASSERT");
}

TEST(NativeMutexDeath, SleepWhileHoldingLockPanics)
{
   OVO_EXPECT_PANIC(
      {
         NativeMutex mutex;
         mutex.Lock();
         Lattix::System::Sleep(10, nullptr, 0);
      },
      "Sleep while holding lock detected\\.");
   OVO_EXPECT_PANIC(
      {
         NativeMutex mutex;
         mutex.Lock();
         Lattix::System::Sleep(10, "worker.cpp", 12);
      },
      "Sleep while holding lock detected in worker.cpp:12");
}

// Another thread holds the mutex until the test lets it go.
class HeldElsewhere {
public:
   explicit HeldElsewhere(NativeMutex& mutex)
      : holder_([this, &mutex] {
           mutex.Lock();
           locked_.Raise();
           release_.WaitFor();
           mutex.Unlock();
        })
   {
      EXPECT_TRUE(locked_.WaitFor());
   }
   ~HeldElsewhere()
   {
      Release();
      holder_.join();
   }
   void Release() { release_.Raise(); }

private:
   OvoTest::TestEvent locked_;
   OvoTest::TestEvent release_;
   std::thread holder_;
};

TEST(NativeMutex, TryLockForTakesTheLockOnceAnotherThreadLetsItGo)
{
   NativeMutex mutex;
   HeldElsewhere holder(mutex);
   holder.Release();
   ASSERT_TRUE(mutex.TryLockFor(60 * 1000000LL));
   EXPECT_TRUE(mutex.IsLocked());
   EXPECT_FALSE(mutex.TryLockFor(60 * 1000000LL)) << "the owner's own attempt fails at once";
   mutex.Unlock();
}

TEST(NativeMutex, TryLockForWaitIsNotStretchedByAWallClockStepBack)
{
   NativeMutex mutex;
   HeldElsewhere holder(mutex);
   // The wall clock reads half a minute ahead, as when it is stepped back by
   // that much right after the wait began.
   wallClockAheadSeconds.store(30);
   int64_t start = GetMonotonicTimeMicros();
   bool locked = mutex.TryLockFor(100 * 1000);
   int64_t waited = GetMonotonicTimeMicros() - start;
   wallClockAheadSeconds.store(0);
   EXPECT_FALSE(locked) << "the wait ran on the wall clock until the holder gave the lock up";
   EXPECT_GE(waited, 100 * 1000);
   EXPECT_LT(waited, 15 * 1000000LL) << "the wait ran on the wall clock";
   if (locked) {
      // A mutex is never destroyed locked; the failure is the expectation's.
      mutex.Unlock();
   }
}

TEST(NativeMutex, SleepsOnceTheLockIsReleased)
{
   NativeMutex mutex;
   mutex.Lock();
   mutex.Unlock();
   int64_t start = GetMonotonicTimeMicros();
   Lattix::System::Sleep(2000, nullptr, 0);
   EXPECT_GE(GetMonotonicTimeMicros() - start, 2000);
}

} // namespace
