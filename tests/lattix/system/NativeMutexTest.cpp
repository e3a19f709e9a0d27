#include "lattix/system/NativeMutex.h"

#include "lattix/posix/Time.h"

#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <thread>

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
