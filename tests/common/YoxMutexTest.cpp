/*
 * Pins down the locking rules of YoxMutex with real threads. A lock is accepted when its rank is
 * below that of the mutex the thread took last, and releases must go in reverse; YoxTls::heldMutex
 * records the innermost held mutex per thread, so helper threads open a YoxThreadContext before
 * they touch a lock. Breaches end the process, so they run under OVO_EXPECT_PANIC, which matches
 * the source file named in the assert. The waiting tests line threads up with atomics and
 * Eventually, then take the mutex to be sure that a waiter has let it go inside Wait.
 */
#include "common/YoxMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "common/YoxTls.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/system/ThreadState.h"
#include "lattix/main/StaticInit.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"
#include "tests/support/ThreadMarkers.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Lattix::Ref;
using OvoTest::Eventually;
using OvoTest::MarkersOf;

Ref<YoxMutex> NewMutex(const char* name, int32_t rank)
{
   return Ref<YoxMutex>(new YoxMutex(name, rank));
}

class YoxMutexTest : public ::testing::Test {
protected:
   void SetUp() override { OvoTest::CommonTestApp::Get(); }
};

TEST_F(YoxMutexTest, NestsInFallingRankAndUnwindsInReverse)
{
   // Ranks must fall strictly from lock to lock, here 10, then 5, then -10. A negative rank is an
   // ordinary rank that sorts below the others.
   Ref<YoxMutex> outer = NewMutex("outer", 10);
   Ref<YoxMutex> inner = NewMutex("inner", 5);
   Ref<YoxMutex> negative = NewMutex("negative", -10);
   EXPECT_TRUE(YoxMutex::NoneHeldByCurrentThread());
   outer->Lock();
   EXPECT_FALSE(YoxMutex::NoneHeldByCurrentThread());
   inner->Lock();
   negative->Lock();
   EXPECT_EQ(negative.Get(), YoxTls::Get()->heldMutex);
   EXPECT_TRUE(inner->IsLockedByCurrentThread());
   negative->Unlock();
   inner->Unlock();
   // Two releases have walked the record back from negative through inner to outer. That works
   // because each mutex remembers its predecessor or an equal chain is kept.
   EXPECT_EQ(outer.Get(), YoxTls::Get()->heldMutex);
   EXPECT_FALSE(inner->IsLockedByCurrentThread());
   outer->Unlock();
   EXPECT_TRUE(YoxMutex::NoneHeldByCurrentThread());
   EXPECT_EQ(nullptr, YoxTls::Get()->heldMutex);
}

TEST_F(YoxMutexTest, NoneHeldIsPerThread)
{
   Ref<YoxMutex> mutex = NewMutex("perThread", 1);
   YoxMutex::ScopedLock hold(mutex.Get());
   // A plain bool is enough, since join() orders the other thread's write before the read below.
   bool freshThreadHoldsNone = false;
   std::thread other([&] {
      OvoTest::YoxThreadContext context;
      freshThreadHoldsNone = YoxMutex::NoneHeldByCurrentThread();
   });
   other.join();
   EXPECT_TRUE(freshThreadHoldsNone);
   EXPECT_FALSE(YoxMutex::NoneHeldByCurrentThread());
}

// Does not use the fixture, so every body sets up its own process: static initialisation is marked
// complete and the thread gets its record before a rule is broken.
TEST(YoxMutexDeathTest, BreakingTheRulesIsFatal)
{
   struct Case {
      const char* name;
      void (*body)();
   };
   const Case cases[] = {
      {"higher rank under lower",
       [] {
          Ref<YoxMutex> outer = NewMutex("outer", 5);
          Ref<YoxMutex> inner = NewMutex("inner", 10);
          outer->Lock();
          inner->Lock();
       }},
      {"equal ranks",
       [] {
          Ref<YoxMutex> outer = NewMutex("outer", 5);
          Ref<YoxMutex> inner = NewMutex("inner", 5);
          outer->Lock();
          inner->Lock();
       }},
      {"the same mutex twice",
       [] {
          Ref<YoxMutex> mutex = NewMutex("twice", 5);
          mutex->Lock();
          mutex->Lock();
       }},
      {"outer released first",
       [] {
          Ref<YoxMutex> a = NewMutex("a", 10);
          Ref<YoxMutex> b = NewMutex("b", 5);
          a->Lock();
          b->Lock();
          a->Unlock();
       }},
      {"unlock without holding", [] { NewMutex("unheld", 1)->Unlock(); }},
      {"signal without holding", [] { NewMutex("unheld", 1)->Signal(); }},
      {"broadcast without holding", [] { NewMutex("unheld", 1)->Broadcast(); }},
      {"wait on a no-wait mutex",
       [] {
          Ref<YoxMutex> mutex(new YoxMutex(std::string("noWait"), 1, 1, 1));
          mutex->Lock();
          mutex->Wait(10);
       }},
   };
   for (const Case& c : cases) {
      OVO_EXPECT_PANIC(
         {
            Lattix::SetStaticInitCompleted();
            YoxTls::OnThreadStart();
            c.body();
         },
         "ASSERT common/YoxMutex.cpp:[0-9]+")
         << c.name;
   }
   // Leaves out OnThreadStart on purpose. The assert then comes from YoxTls.cpp instead of
   // YoxMutex.cpp, which shows that the missing thread record is caught before any rank check.
   OVO_EXPECT_PANIC(
      {
         Lattix::SetStaticInitCompleted();
         NewMutex("bare", 1)->Lock();
      },
      "ASSERT common/YoxTls.cpp:[0-9]+")
      << "no thread record";
}

// Uses a raw pointer with one counted reference instead of a Ref, so that DecRef drops the last
// reference at a chosen moment, while the lock is still held.
TEST_F(YoxMutexTest, DestroyingAHeldMutexWhileThePoolRunsIsFatal)
{
   OVO_EXPECT_PANIC(
      {
         // The panic is logged by a copy of the process, which hangs when a pool
         // thread was inside malloc or the log at that moment: let the pool's
         // threads finish starting first.
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         YoxMutex* mutex = new YoxMutex("doomed", 1);
         mutex->IncRef();
         mutex->Lock();
         mutex->DecRef();
      },
      "ASSERT common/YoxMutex.cpp:[0-9]+");
}

TEST_F(YoxMutexTest, UntimedWaitReturnsOnlyWhenWoken)
{
   // The first round wakes one waiter with Signal, the second wakes two with a single Broadcast.
   // Each round has a fresh mutex and fresh counters.
   for (bool broadcast : {false, true}) {
      Ref<YoxMutex> mutex = NewMutex("untimed", 1);
      std::atomic<int> returned{0};
      std::atomic<int> waiting{0};
      auto waiter = [&] {
         OvoTest::YoxThreadContext context;
         mutex->Lock();
         // Raised while the mutex is held. Once the test has seen the full count and then gets the
         // mutex itself, the waiters can have released it in no other way than by entering Wait.
         ++waiting;
         // A timeout of 0 means no time limit, so the one good outcome is true, with the mutex
         // held again and back in the thread's record.
         bool woken = mutex->Wait(0);
         EXPECT_TRUE(woken);
         EXPECT_TRUE(mutex->IsLockedByCurrentThread());
         EXPECT_EQ(mutex.Get(), YoxTls::Get()->heldMutex);
         mutex->Unlock();
         ++returned;
      };
      int waiters = broadcast ? 2 : 1;
      std::thread first(waiter);
      std::thread second;
      if (broadcast) {
         second = std::thread(waiter);
      }
      ASSERT_TRUE(Eventually([&] { return waiting == waiters; }));
      // Holding the mutex proves every waiter is inside its wait.
      mutex->Lock();
      mutex->Unlock();
      // Gives a wait that wrongly treats 0 as "do not wait" time to return and raise the counter
      // before it is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(0, returned.load());
      mutex->Lock();
      if (broadcast) {
         mutex->Broadcast();
      } else {
         mutex->Signal();
      }
      mutex->Unlock();
      first.join();
      if (broadcast) {
         second.join();
      }
      EXPECT_EQ(waiters, returned.load());
   }
}

TEST_F(YoxMutexTest, TimedWaitRunsOutAndHoldsTheMutexAgain)
{
   Ref<YoxMutex> outer = NewMutex("outer", 10);
   Ref<YoxMutex> mutex = NewMutex("timed", 1);
   outer->Lock();
   mutex->Lock();
   auto start = std::chrono::steady_clock::now();
   // Waits with a higher-ranked mutex still held: only the innermost one is given up. The upper
   // bound of five seconds is loose, so a busy machine does not fail the test.
   EXPECT_FALSE(mutex->Wait(50));
   auto elapsed = std::chrono::steady_clock::now() - start;
   EXPECT_GE(elapsed, std::chrono::milliseconds(50));
   EXPECT_LT(elapsed, std::chrono::seconds(5));
   EXPECT_TRUE(mutex->IsLockedByCurrentThread());
   EXPECT_EQ(mutex.Get(), YoxTls::Get()->heldMutex);
   // A negative timeout ends like one that ran out: false, with the mutex held, as the Unlock that
   // follows requires.
   EXPECT_FALSE(mutex->Wait(-1));
   mutex->Unlock();
   EXPECT_EQ(outer.Get(), YoxTls::Get()->heldMutex);
   outer->Unlock();
}

TEST_F(YoxMutexTest, TimedWaitReadsTheLibraryClock)
{
   OvoTest::TestClock clock;
   Ref<YoxMutex> mutex = NewMutex("clocked", 1);
   std::atomic<bool> done{false};
   bool result = true;
   std::thread waiter([&] {
      OvoTest::YoxThreadContext context;
      YoxMutex::ScopedLock hold(mutex.Get());
      result = mutex->Wait(50);
      done = true;
   });
   ASSERT_TRUE(Eventually([&] { return clock.WaitingCount() == 1; }));
   // The clock counts microseconds, so the 50 ms wait ends at 50000. At 49999 it must still be
   // waiting, and the last single step ends it.
   clock.Advance(49999);
   // Real time passes here while the test clock stands still, so a wait that read the system clock
   // would run out and set done.
   std::this_thread::sleep_for(std::chrono::milliseconds(50));
   EXPECT_FALSE(done.load());
   clock.Advance(1);
   waiter.join();
   EXPECT_FALSE(result);

   // Signalled before the clock moves: woken.
   std::thread signalled([&] {
      OvoTest::YoxThreadContext context;
      YoxMutex::ScopedLock hold(mutex.Get());
      // The result is false from the first wait and the clock no longer moves, so true can come
      // from the signal alone.
      result = mutex->Wait(50);
   });
   ASSERT_TRUE(Eventually([&] { return clock.WaitingCount() == 1; }));
   {
      YoxMutex::ScopedLock hold(mutex.Get());
      mutex->Signal();
   }
   signalled.join();
   EXPECT_TRUE(result);
}

TEST_F(YoxMutexTest, ThreadStatesNameTheMutex)
{
   Ref<YoxMutex> mutex = NewMutex("contended", 1);
   std::atomic<int64_t> threadId{0};
   // Handshake between the threads: 1 means about to lock, 2 means the lock was obtained, and 3
   // allows the wait. Spinning at 2 keeps the other thread in the locked state while its markers
   // are read.
   std::atomic<int> step{0};
   mutex->Lock();
   std::thread other([&] {
      OvoTest::YoxThreadContext context;
      threadId = Lattix::System::GetCurrentThreadId();
      step = 1;
      mutex->Lock();
      step = 2;
      while (step != 3) {
         std::this_thread::yield();
      }
      mutex->Wait(0);
      mutex->Unlock();
   });
   ASSERT_TRUE(Eventually([&] { return step == 1; }));
   ASSERT_TRUE(Eventually([&] { return MarkersOf(threadId).count("LOCKING_YOX_MUTEX::contended") == 1; }));
   mutex->Unlock();
   ASSERT_TRUE(Eventually([&] { return step == 2; }));
   // Compares the whole set, so the LOCKING marker must be gone once the lock is obtained. The
   // check after step 3 does the same for LOCKED when the wait begins.
   EXPECT_EQ(std::set<std::string>{"LOCKED_YOX_MUTEX::contended"}, MarkersOf(threadId));
   step = 3;
   ASSERT_TRUE(Eventually([&] { return MarkersOf(threadId).count("WAITING_YOX_MUTEX::contended") == 1; }));
   EXPECT_EQ(std::set<std::string>{"WAITING_YOX_MUTEX::contended"}, MarkersOf(threadId));
   mutex->Lock();
   mutex->Signal();
   mutex->Unlock();
   other.join();
}

TEST_F(YoxMutexTest, LongNamesAreCutInTheirMarker)
{
   Ref<YoxMutex> mutex(new YoxMutex(std::string(300, 'n'), 1));
   YoxMutex::ScopedLock hold(mutex.Get());
   std::set<std::string> markers = MarkersOf(Lattix::System::GetCurrentThreadId());
   // A marker is cut at 255 characters in total. The prefix takes 18, which leaves 237 of the 300
   // characters of the name.
   EXPECT_EQ(1u, markers.count("LOCKED_YOX_MUTEX::" + std::string(255 - 18, 'n')));
}

} // namespace
