#include "lattix/system/LockRanking.h"

#include "lattix/main/Ref.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/MutexImpl.h"
#include "lattix/system/RankedMutex.h"
#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

using Lattix::Ref;
using Lattix::System::LockGuard;
using Lattix::System::MutexImpl;
using Lattix::System::RankedMutex;
using Lattix::System::ScopedUnlock;
namespace Ranking = Lattix::System::Ranking;

TEST(LockRanking, IncreasingRanksAndUnrankedLocksPass)
{
   Ref<MutexImpl> low(new MutexImpl(10));
   Ref<MutexImpl> high(new MutexImpl(20));
   Ref<MutexImpl> unrankedA(new MutexImpl(0));
   Ref<MutexImpl> unrankedB(new MutexImpl(0));
   unrankedB->Lock();
   low->Lock();
   unrankedA->Lock();
   high->Lock();
   EXPECT_TRUE(high->IsLockedByCurrentThread());
   high->Unlock();
   unrankedA->Unlock();
   low->Unlock();
   unrankedB->Unlock();
   // Released in reverse: the same order works again.
   low->Lock();
   high->Lock();
   high->Unlock();
   low->Unlock();
}

TEST(LockRanking, GuardOnRankedMutexPopsItsRankWhenTheBlockThrows)
{
   RankedMutex mutex(2000000006);
   try {
      LockGuard guard(mutex);
      EXPECT_TRUE(mutex.IsLocked());
      throw std::runtime_error("leave");
   } catch (const std::runtime_error&) {
   }
   EXPECT_FALSE(mutex.IsLocked());
   // Had the rank stayed on the stack, a lower rank would now be refused.
   RankedMutex lower(2000000005);
   LockGuard lowerGuard(lower);
   LockGuard again(mutex);
}

TEST(LockRanking, GuardOnLockableReleasesThroughTheObject)
{
   Ref<MutexImpl> mutex(new MutexImpl(40));
   {
      LockGuard guard(*mutex);
      EXPECT_TRUE(mutex->IsLockedByCurrentThread());
   }
   EXPECT_FALSE(mutex->IsLockedByCurrentThread());
   RankedMutex lower(30);
   LockGuard lowerGuard(lower);
   EXPECT_TRUE(lower.IsLocked());
}

TEST(LockRanking, EachThreadHasItsOwnStack)
{
   RankedMutex high(30);
   LockGuard guard(high);
   bool lowTaken = false;
   std::thread([&lowTaken] {
      RankedMutex low(10);
      LockGuard lowGuard(low);
      lowTaken = low.IsLocked();
   }).join();
   EXPECT_TRUE(lowTaken);
}

TEST(LockRanking, UnlockGuardReleasesForAStretchAndTakesTheLockBack)
{
   Ref<MutexImpl> stream(new MutexImpl(2000000006));
   RankedMutex lower(2000000005);
   RankedMutex higher(2000000007);
   {
      LockGuard guard(*stream);
      {
         ScopedUnlock unlock(*stream);
         EXPECT_FALSE(stream->IsLockedByCurrentThread());
         // Its rank is off the stack for the stretch.
         LockGuard lowerGuard(lower);
      }
      EXPECT_TRUE(stream->IsLockedByCurrentThread());
      LockGuard higherGuard(higher);
   }
   // Released in the end: the stack is [0] again.
   LockGuard lowerGuard(lower);
}

TEST(LockRanking, UnlockGuardTakesTheLockBackWhenTheStretchThrows)
{
   Ref<MutexImpl> stream(new MutexImpl(2000000006));
   LockGuard guard(*stream);
   try {
      ScopedUnlock unlock(*stream);
      throw std::runtime_error("leave");
   } catch (const std::runtime_error&) {
   }
   EXPECT_TRUE(stream->IsLockedByCurrentThread());
}

TEST(LockRankingDeath, TheRelockIsCheckedAgainstTheRanksHeldAtThatTime)
{
   OVO_EXPECT_PANIC(
      {
         Ref<MutexImpl> serverSocket(new MutexImpl(2000000005));
         Ref<MutexImpl> stream(new MutexImpl(2000000006));
         LockGuard guard(*serverSocket);
         ScopedUnlock unlock(*serverSocket);
         stream->Lock();
      },
      "\\] Lock ranking violation\\. Lock stack:\n"
      "[^\n]*\\] 0\n"
      "[^\n]*\\] 2000000006\n"
      "[^\n]*\\] 2000000005 <-- FAILED! \n"
      "(.|\n)*Panic: ASSERT");
   // Taken back, the rank is on top of the stack again.
   OVO_EXPECT_PANIC(
      {
         Ref<MutexImpl> stream(new MutexImpl(2000000006));
         RankedMutex lower(2000000005);
         LockGuard guard(*stream);
         { ScopedUnlock unlock(*stream); }
         lower.Lock();
      },
      "[^\n]*\\] 0\n"
      "[^\n]*\\] 2000000006\n"
      "[^\n]*\\] 2000000005 <-- FAILED! \n");
}

TEST(LockRankingDeath, DecreasingRankLogsTheStackAndAborts)
{
   OVO_EXPECT_PANIC(
      {
         Ref<MutexImpl> high(new MutexImpl(20));
         Ref<MutexImpl> low(new MutexImpl(10));
         high->Lock();
         low->Lock();
      },
      "\\] Lock ranking violation\\. Lock stack:\n"
      "[^\n]*\\] 0\n"
      "[^\n]*\\] 20\n"
      "[^\n]*\\] 10 <-- FAILED! \n"
      "[^\n]*\\[backtrace begin\\](.|\n)*\\[backtrace end\\]"
      "(.|\n)*Panic: ASSERT");
}

TEST(LockRankingDeath, SameRankTwiceAborts)
{
   OVO_EXPECT_PANIC(
      {
         RankedMutex first(15);
         RankedMutex second(15);
         first.Lock();
         second.Lock();
      },
      "\\] 15\n[^\n]*\\] 15 <-- FAILED! (.|\n)*Panic: ASSERT");
}

TEST(LockRankingDeath, MisuseAborts)
{
   // Out of order release.
   OVO_EXPECT_PANIC(
      {
         RankedMutex a(10);
         RankedMutex b(20);
         a.Lock();
         b.Lock();
         a.Unlock();
      },
      "ASSERT");
   // Re-locking an unranked mutex object.
   OVO_EXPECT_PANIC(
      {
         Ref<MutexImpl> mutex(new MutexImpl(0));
         mutex->Lock();
         mutex->Lock();
      },
      "ASSERT");
   // A negative rank is always below the bottom entry.
   OVO_EXPECT_PANIC(Ranking::ValidateAndPushRank(-5), "ASSERT");
   OVO_EXPECT_PANIC(Ranking::PopRank(7), "ASSERT");
}

} // namespace
