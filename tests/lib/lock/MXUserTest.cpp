/*
 * Checks the MXUser locks: rank order, nesting depth, ownership, reports of misuse and one-time
 * creation. Violations end the process, so they are provoked in death-test children whose stderr
 * is matched against a pattern, and the locks in the parent stay as they were. The permitted
 * sequences run in the parent itself, where a lock must be released before it is destroyed. The
 * last two tests use real threads to check mutual exclusion and racing creation.
 */
#include "lib/lock/MXUser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/string/Str.h"

namespace {

// Each death test runs in a fresh child, so the locks it leaves held never leak into another test.
class MXUserDeathTest : public testing::Test {
protected:
   // In the threadsafe style the child starts the test binary again and runs this test from its
   // beginning to the death statement. Locks created or taken before that statement therefore
   // exist in the child too.
   void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MXUserDeathTest, RankOrderIsEnforced)
{
   struct Case {
      uint32_t firstRank;
      uint32_t secondRank;
      bool fatal;
   };
   // Ranks must rise strictly while locks are held: msgLock then logLock passes, the reverse or an
   // equal rank does not. RANK_UNRANKED is let through on either side.
   const Case cases[] = {
      {RANK_logLock, RANK_msgLock, true},        // "msgLock" under "logLock"
      {RANK_msgLock, RANK_logLock, false},       // the reverse is fine
      {RANK_msgLock, RANK_msgLock, true},        // equal ranks conflict too
      {RANK_UNRANKED, RANK_preferenceLock, false},
      {RANK_logLock, RANK_UNRANKED, false},      // unranked locks are exempt
   };
   for (const Case& c : cases) {
      MXUserRecLock* first = MXUser_CreateRecLock("first", c.firstRank);
      MXUserRecLock* second = MXUser_CreateRecLock("second", c.secondRank);
      auto takeBoth = [&] {
         MXUser_AcquireRecLock(first);
         MXUser_AcquireRecLock(second);
         MXUser_ReleaseRecLock(second);
         MXUser_ReleaseRecLock(first);
      };
      if (c.fatal) {
         char expected[64];
         // The message names the highest rank already held. Only the first lock is held at that
         // point, so this is the first rank.
         Str_Snprintf(expected, sizeof expected, "rank violation maxRank=0x%x", c.firstRank);
         EXPECT_DEATH(takeBoth(), expected);
      } else {
         takeBoth();
      }
      MXUser_DestroyRecLock(second);
      MXUser_DestroyRecLock(first);
   }
}

TEST_F(MXUserDeathTest, ViolationListsTheHeldLocks)
{
   MXUserRecLock* logLock = MXUser_CreateRecLock("logLock", RANK_logLock);
   MXUserRecLock* msgLock = MXUser_CreateRecLock("msgLock", RANK_msgLock);
   // Only logLock appears in the held list, because the check stops the thread before msgLock is
   // taken. The report then describes the refused lock and ends with the rank that blocked it.
   EXPECT_DEATH(
      {
         MXUser_AcquireRecLock(logLock);
         MXUser_AcquireRecLock(msgLock);
      },
      "lock rank violation by thread host-[0-9]+\n.*locks held:\n"
      "\tMXUser lock logLock \\(@0x[0-9A-F]+\\) rank 0xff000002\n"
      ".*Recursive lock @ .*name msgLock.*"
      "MXUserAcquisitionTracking: rank violation maxRank=0xff000002");
   // The acquisitions happened in the child alone, so both locks are free here and may be
   // destroyed.
   MXUser_DestroyRecLock(msgLock);
   MXUser_DestroyRecLock(logLock);
}

TEST_F(MXUserDeathTest, RecursiveLockNestsSixteenLevels)
{
   MXUserRecLock* lock = MXUser_CreateRecLock("nested", RANK_msgLock);
   MXUserRecLock* higher = MXUser_CreateRecLock("higher", RANK_logLock);
   // Taken again while a higher-ranked lock is held: already held, so no rank check.
   MXUser_AcquireRecLock(lock);
   MXUser_AcquireRecLock(higher);
   // Starts at 2 because level 1 was taken above; the 15 rounds bring the depth to 16, and the
   // next acquisition must fail.
   for (int level = 2; level <= 16; level++) {
      MXUser_AcquireRecLock(lock);
   }
   EXPECT_TRUE(MXUser_RecLockHeldHere(lock));
   EXPECT_DEATH(MXUser_AcquireRecLock(lock), "ASSERT .*MXRecLock.cpp:[0-9]+");
   // Released before the lock that was taken first: locks need not be given back in reverse order.
   MXUser_ReleaseRecLock(higher);
   // Each acquisition needs its own release, so the lock is free only after the sixteenth.
   for (int level = 1; level <= 16; level++) {
      MXUser_ReleaseRecLock(lock);
   }
   EXPECT_FALSE(MXUser_RecLockHeldHere(lock));
   MXUser_DestroyRecLock(higher);
   MXUser_DestroyRecLock(lock);
}

TEST_F(MXUserDeathTest, ThirtyThirdHeldLockIsFatal)
{
   std::vector<MXUserExclLock*> locks;
   for (int index = 0; index < 33; index++) {
      // Ranks 1 to 33 rise with the index, so taking the locks in order breaks no rank rule and
      // the number held is the only limit that can be hit.
      locks.push_back(MXUser_CreateExclLock(nullptr, static_cast<uint32_t>(index + 1)));
   }
   for (int index = 0; index < 32; index++) {
      MXUser_AcquireExclLock(locks[index]);
   }
   EXPECT_DEATH(MXUser_AcquireExclLock(locks[32]), "VERIFY .*MXUser.cpp:[0-9]+");
   // The index is signed so that the countdown can pass 0 and end at -1.
   for (int index = 31; index >= 0; index--) {
      MXUser_ReleaseExclLock(locks[index]);
   }
   for (MXUserExclLock* lock : locks) {
      MXUser_DestroyExclLock(lock);
   }
}

TEST_F(MXUserDeathTest, MisuseIsFatal)
{
   // An unnamed lock is named after its address.
   MXUserExclLock* lock = MXUser_CreateExclLock(nullptr, RANK_UNRANKED);
   // The prefix of the generated name shows the kind of lock: X- for an exclusive one, R- for the
   // recursive one further down.
   EXPECT_DEATH(MXUser_ReleaseExclLock(lock),
                "Exclusive lock @ [0-9A-F]+\n.*name X-[0-9A-F]+\n"
                ".*MXUser_ReleaseExclLock: Release of an unacquired exclusive lock");
   EXPECT_DEATH(
      {
         MXUser_AcquireExclLock(lock);
         MXUser_AcquireExclLock(lock);
      },
      "MXUser_AcquireExclLock: Acquire on an acquired exclusive lock");
   EXPECT_DEATH(
      {
         MXUser_AcquireExclLock(lock);
         MXUser_DestroyExclLock(lock);
      },
      "MXUser_DestroyExclLock: Destroy of an acquired exclusive lock");

   // Taken outside the death statement, so the child's main thread is the owner when a second
   // thread tries the release. The parent still holds the lock afterwards and has to release it.
   MXUser_AcquireExclLock(lock);
   EXPECT_DEATH(std::thread([&] { MXUser_ReleaseExclLock(lock); }).join(),
                "Non-owner release of a exclusive lock");
   MXUser_ReleaseExclLock(lock);
   MXUser_DestroyExclLock(lock);

   MXUserRecLock* recursive = MXUser_CreateRecLock(nullptr, RANK_UNRANKED);
   EXPECT_DEATH(MXUser_ReleaseRecLock(recursive),
                "Recursive lock @ [0-9A-F]+\n.*name R-[0-9A-F]+\n"
                ".*Release of an unacquired recursive lock");
   EXPECT_DEATH(
      {
         MXUser_AcquireRecLock(recursive);
         MXUser_DestroyRecLock(recursive);
      },
      "MXUserCondDestroyRecLock: Destroy of an acquired recursive lock");
   MXUser_DestroyRecLock(recursive);
}

TEST_F(MXUserDeathTest, DamagedLockIsReported)
{
   MXUserExclLock* lock = MXUser_CreateExclLock("damaged", RANK_UNRANKED);
   // The header comes first: name, then the signature.
   struct Header {
      char* name;
      uint32_t signature;
   };
   // Flipping the lowest bit leaves the leading digit alone, which is why both the expected and
   // the observed signature start with 0x4. The change is made in the child's memory only, so the
   // parent can still destroy its lock.
   EXPECT_DEATH(
      {
         reinterpret_cast<Header*>(lock)->signature ^= 0x1;
         MXUser_AcquireExclLock(lock);
      },
      "MXUserValidateHeader: signature failure! expected 0x4[0-9A-F]+ observed 0x4");
   MXUser_DestroyExclLock(lock);
}

TEST_F(MXUserDeathTest, PanicModeSkipsRankChecks)
{
   // Taking msgLock under logLock is fatal in normal mode, so reaching exit at all shows that the
   // check was skipped. Code 7 also requires MXUser_Panicking to be true. The panic state ends
   // with the child.
   EXPECT_EXIT(
      {
         MXUserRecLock* logLock = MXUser_CreateRecLock("logLock", RANK_logLock);
         MXUserRecLock* msgLock = MXUser_CreateRecLock("msgLock", RANK_msgLock);
         MXUser_SetInPanic();
         MXUser_AcquireRecLock(logLock);
         MXUser_AcquireRecLock(msgLock);
         exit(MXUser_Panicking() ? 7 : 0);
      },
      testing::ExitedWithCode(7), "");
}

TEST(MXUser, ExclusiveLockExcludesOtherThreads)
{
   MXUserExclLock* lock = MXUser_CreateExclLock("counter", RANK_fileSimpleRandomLock);
   // A plain long, not an atomic: without the lock, increments from the four threads could
   // overwrite each other and the total could miss 4 * 10000.
   long counter = 0;
   std::vector<std::thread> threads;
   for (int thread = 0; thread < 4; thread++) {
      threads.emplace_back([&] {
         for (int round = 0; round < 10000; round++) {
            MXUser_AcquireExclLock(lock);
            counter++;
            MXUser_ReleaseExclLock(lock);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(counter, 40000);
   MXUser_DestroyExclLock(lock);
}

TEST(MXUser, LockOnceCreatesOneLock)
{
   std::atomic<MXUserRecLock*> storage{nullptr};
   // Sized before the threads start, so the vector does not reallocate while they write. Each
   // thread stores into its own element and needs no lock for that.
   std::vector<MXUserRecLock*> seen(8);
   std::vector<std::thread> threads;
   for (size_t thread = 0; thread < seen.size(); thread++) {
      // The index is captured by value, since the loop changes its variable while earlier threads
      // may still be running.
      threads.emplace_back([&, thread] {
         seen[thread] = MXUser_RecLockOnce(&storage, "preferenceLock", RANK_preferenceLock);
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   // Whichever thread won the race, all eight must have received the pointer that ended up in the
   // storage.
   for (MXUserRecLock* lock : seen) {
      EXPECT_EQ(lock, storage.load());
   }
   std::atomic<MXUserExclLock*> exclusive{nullptr};
   MXUserExclLock* first = MXUser_ExclLockOnce(&exclusive, "getSafeTmpDirLock",
                                               RANK_getSafeTmpDirLock);
   EXPECT_EQ(MXUser_ExclLockOnce(&exclusive, "getSafeTmpDirLock", RANK_getSafeTmpDirLock),
             first);
   // The storage variables still hold the old pointers after this, which is harmless only because
   // neither is used again.
   MXUser_DestroyExclLock(first);
   MXUser_DestroyRecLock(storage.load());
}

} // namespace
