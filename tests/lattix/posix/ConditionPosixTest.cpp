/*
 * Checks that the condition wakes the right number of waiters, honours timeouts and returns with
 * the caller's lock held. Waiting threads take the lock, raise a counter and wait; the test thread
 * uses AwaitWaiters to be sure they are inside the wait before it signals, because a signal with
 * no waiter is lost. The last test runs the native condition directly against the monotonic clock.
 */
#include "lattix/posix/ConditionPosix.h"

#include "lattix/main/Ref.h"
#include "lattix/posix/NativeCondition.h"
#include "lattix/posix/Time.h"
#include "lattix/system/MutexImpl.h"
#include "lattix/system/NativeMutex.h"

#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using Lattix::Ref;
using Lattix::System::ConditionPosix;
using Lattix::System::GetMonotonicTimeMicros;
using Lattix::System::MutexImpl;

struct Waitable {
   Ref<MutexImpl> lock{new MutexImpl(0)};
   Ref<ConditionPosix> condition{new ConditionPosix};
};

// Waits until the condition has the given number of waiters inside a wait.
void AwaitWaiters(Waitable& w, std::atomic<int>& entered, int count)
{
   // The counter is raised with the lock held, so reaching it does not yet mean that the thread
   // waits. Taking the lock afterwards succeeds only once the last entrant has given it up inside
   // its wait.
   while (entered.load() < count) {
      std::this_thread::yield();
   }
   // Entered threads release the caller's lock only inside the wait.
   w.lock->Lock();
   w.lock->Unlock();
}

TEST(ConditionPosix, SignalWithoutWaiterIsLost)
{
   Waitable w;
   w.condition->Signal();
   w.lock->Lock();
   // The earlier signal is not stored, so this wait runs its full 20 ms and times out. The lock is
   // taken again even then.
   EXPECT_FALSE(w.condition->TimedWait(w.lock.Get(), 20000));
   EXPECT_TRUE(w.lock->IsLockedByCurrentThread());
   w.lock->Unlock();
}

TEST(ConditionPosix, OneSignalReleasesExactlyOneOfTwoWaiters)
{
   Waitable w;
   std::atomic<int> entered(0);
   std::atomic<int> woken(0);
   std::vector<std::thread> waiters;
   for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
         w.lock->Lock();
         ++entered;
         w.condition->Wait(w.lock.Get());
         ++woken;
         w.lock->Unlock();
      });
   }
   AwaitWaiters(w, entered, 2);
   w.condition->Signal();
   while (woken.load() < 1) {
      std::this_thread::yield();
   }
   // The second waiter stays inside its wait.
   Lattix::System::SleepMicros(50000);
   // The 50 ms pause gives a second waiter, if wrongly released, time to show itself in the count.
   EXPECT_EQ(1, woken.load());
   // Frees the remaining waiter; without it the joins below would not return.
   w.condition->Broadcast();
   for (std::thread& t : waiters) {
      t.join();
   }
   EXPECT_EQ(2, woken.load());
}

TEST(ConditionPosix, BroadcastReleasesAllWaiters)
{
   Waitable w;
   std::atomic<int> entered(0);
   std::vector<std::thread> waiters;
   for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
         w.lock->Lock();
         ++entered;
         // The 10 second limit turns a missed wake-up into a failed expectation instead of a test
         // that hangs.
         EXPECT_TRUE(w.condition->TimedWait(w.lock.Get(), 10000000));
         w.lock->Unlock();
      });
   }
   AwaitWaiters(w, entered, 3);
   w.condition->Broadcast();
   for (std::thread& t : waiters) {
      t.join();
   }
}

TEST(ConditionPosix, TimedWaitHonoursTheTimeout)
{
   Waitable w;
   w.lock->Lock();
   // A negative or zero timeout simply reports a timeout, with the lock still held on return.
   EXPECT_FALSE(w.condition->TimedWait(w.lock.Get(), -1));
   EXPECT_TRUE(w.lock->IsLockedByCurrentThread());
   EXPECT_FALSE(w.condition->TimedWait(w.lock.Get(), 0));
   int64_t start = GetMonotonicTimeMicros();
   EXPECT_FALSE(w.condition->TimedWait(w.lock.Get(), 100000));
   // Only a lower limit is checked, since scheduling can delay the return past 100 ms.
   EXPECT_GE(GetMonotonicTimeMicros() - start, 100000);
   w.lock->Unlock();
}

TEST(ConditionPosix, SignalledTimedWaitReturnsTrue)
{
   Waitable w;
   std::atomic<int> entered(0);
   bool result = false;
   std::thread waiter([&] {
      w.lock->Lock();
      ++entered;
      result = w.condition->TimedWait(w.lock.Get(), 5000000);
      w.lock->Unlock();
   });
   AwaitWaiters(w, entered, 1);
   w.condition->Signal();
   waiter.join();
   // The plain bool can be read here because the join orders the waiter's write before it.
   EXPECT_TRUE(result);
}

// The caller must hold the lock when it starts to wait; breaking that rule stops the process
// through an assertion.
TEST(ConditionPosixDeath, WaitWithoutTheLockAborts)
{
   Waitable w;
   OVO_EXPECT_PANIC(w.condition->Wait(w.lock.Get()), "ASSERT");
}

TEST(NativeCondition, TimedWaitRunsOnTheMonotonicClock)
{
   Lattix::System::NativeMutex mutex;
   Lattix::System::NativeCondition cond;
   cond.Init();
   mutex.Lock();
   int64_t start = GetMonotonicTimeMicros();
   EXPECT_FALSE(cond.TimedWait(mutex, 30000));
   int64_t waited = GetMonotonicTimeMicros() - start;
   // The two limits catch a deadline taken from one clock and waited for on another: it would
   // already have passed and return too early, or lie far ahead and exceed 2 seconds.
   EXPECT_GE(waited, 30000);
   EXPECT_LT(waited, 2000000);
   EXPECT_TRUE(mutex.IsLocked());
   EXPECT_FALSE(cond.TimedWait(mutex, -5));
   mutex.Unlock();
   // Destroyed only after the last wait has returned, matching the explicit Init above.
   cond.Destroy();
}

} // namespace
