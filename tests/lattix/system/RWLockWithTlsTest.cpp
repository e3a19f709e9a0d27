#include "lattix/system/RWLockWithTls.h"

#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/RWLockGuard.h"

#include "tests/support/CapturedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Lattix::Ref;
using Lattix::System::FairRWLockObject;
using Lattix::System::ReadLockGuard;
using Lattix::System::UnfairRWLockObject;
using Lattix::System::WriteLockGuard;

enum class Flavour { FAIR, UNFAIR };

Ref<Lattix::System::RWLockableObject> MakeLock(Flavour flavour, int32_t rank = 0)
{
   if (flavour == Flavour::FAIR) {
      return Ref<Lattix::System::RWLockableObject>(new FairRWLockObject(rank));
   }
   return Ref<Lattix::System::RWLockableObject>(new UnfairRWLockObject(rank));
}

// Spins until the flag is set; the waits here end within microseconds.
void AwaitFlag(const std::atomic<bool>& flag)
{
   while (!flag.load()) {
      std::this_thread::yield();
   }
}

class RWLockTest : public ::testing::TestWithParam<Flavour> {
protected:
   Ref<Lattix::System::RWLockableObject> lock_ = MakeLock(GetParam(), 100);
};

TEST_P(RWLockTest, RecursiveReadsNeedAsManyUnlocks)
{
   for (int i = 0; i < 3; ++i) {
      lock_->LockRead();
   }
   for (int i = 0; i < 2; ++i) {
      lock_->Unlock();
      EXPECT_TRUE(lock_->IsReadLocked());
   }
   lock_->Unlock();
   EXPECT_TRUE(lock_->IsNotLocked());
   lock_->LockWrite();
   EXPECT_TRUE(lock_->IsWriteLocked());
   lock_->Unlock();
}

TEST_P(RWLockTest, QueriesAnswerForTheCallingThreadOnly)
{
   lock_->LockRead();
   bool otherSeesRead = true;
   std::thread([&] { otherSeesRead = lock_->IsReadLocked(); }).join();
   EXPECT_FALSE(otherSeesRead);
   lock_->Unlock();
}

TEST_P(RWLockTest, UpgradeFromSingleReadAndDowngrade)
{
   lock_->LockRead();
   ASSERT_TRUE(lock_->TryUpgrade());
   EXPECT_TRUE(lock_->IsWriteLocked());
   lock_->Downgrade();
   EXPECT_TRUE(lock_->IsReadLocked());
   // Other readers enter while the thread still reads.
   std::atomic<bool> otherRead(false);
   std::thread([&] {
      ReadLockGuard guard(lock_.Get());
      otherRead = true;
   }).join();
   EXPECT_TRUE(otherRead.load());
   lock_->Unlock();
   EXPECT_TRUE(lock_->IsNotLocked());
   std::thread([&] { WriteLockGuard guard(lock_.Get()); }).join();
}

TEST_P(RWLockTest, OfTwoReadersUpgradingExactlyOneFails)
{
   std::atomic<int> readersIn(0);
   std::atomic<int> failures(0);
   std::atomic<int> successes(0);
   std::vector<std::thread> threads;
   for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
         lock_->LockRead();
         ++readersIn;
         while (readersIn.load() < 2) {
            std::this_thread::yield();
         }
         if (lock_->TryUpgrade()) {
            ++successes;
            EXPECT_TRUE(lock_->IsWriteLocked());
         } else {
            ++failures;
            EXPECT_TRUE(lock_->IsReadLocked());
         }
         lock_->Unlock();
      });
   }
   for (std::thread& t : threads) {
      t.join();
   }
   EXPECT_EQ(1, failures.load());
   EXPECT_EQ(1, successes.load());
}

TEST_P(RWLockTest, OneThreadHoldsElevenLocks)
{
   std::vector<Ref<Lattix::System::RWLockableObject> > locks;
   for (int i = 0; i < 11; ++i) {
      locks.push_back(MakeLock(GetParam(), 1000 + i));
      if (i % 2 == 0) {
         locks.back()->LockRead();
      } else {
         locks.back()->LockWrite();
      }
   }
   for (int i = 0; i < 11; ++i) {
      EXPECT_EQ(i % 2 == 0, locks[i]->IsReadLocked()) << i;
      EXPECT_EQ(i % 2 == 1, locks[i]->IsWriteLocked()) << i;
   }
   for (int i = 10; i >= 0; --i) {
      locks[i]->Unlock();
      EXPECT_TRUE(locks[i]->IsNotLocked()) << i;
   }
   for (int i = 0; i < 10; ++i) {
      EXPECT_TRUE(locks[i]->IsNotLocked()) << i;
   }
}

TEST_P(RWLockTest, WriterExcludesReaders)
{
   lock_->LockWrite();
   std::atomic<bool> started(false);
   std::atomic<bool> readerIn(false);
   std::thread reader([&] {
      started = true;
      ReadLockGuard guard(lock_.Get());
      readerIn = true;
   });
   AwaitFlag(started);
   Lattix::System::SleepMicros(20000);
   EXPECT_FALSE(readerIn.load());
   lock_->Unlock();
   reader.join();
   EXPECT_TRUE(readerIn.load());
}

// A reader holds the lock and a writer waits: a second reader waits behind the writer on
// the fair lock and enters at once on the unfair one.
TEST_P(RWLockTest, SecondReaderAndWaitingWriter)
{
   bool fair = GetParam() == Flavour::FAIR;
   lock_->LockRead();
   std::atomic<bool> writerStarted(false);
   std::atomic<bool> writerIn(false);
   std::atomic<bool> secondReaderIn(false);
   std::atomic<bool> writerSawSecondReader(false);
   std::thread writer([&] {
      writerStarted = true;
      lock_->LockWrite();
      writerIn = true;
      writerSawSecondReader = secondReaderIn.load();
      lock_->Unlock();
   });
   AwaitFlag(writerStarted);
   // Let the writer reach its wait.
   Lattix::System::SleepMicros(20000);
   std::thread secondReader([&] {
      lock_->LockRead();
      secondReaderIn = true;
      lock_->Unlock();
   });
   if (fair) {
      Lattix::System::SleepMicros(20000);
      EXPECT_FALSE(secondReaderIn.load());
      lock_->Unlock();
      writer.join();
      secondReader.join();
      EXPECT_TRUE(writerIn.load());
      EXPECT_FALSE(writerSawSecondReader.load());
   } else {
      secondReader.join();
      EXPECT_TRUE(secondReaderIn.load());
      EXPECT_FALSE(writerIn.load());
      lock_->Unlock();
      writer.join();
   }
}

// Readers check an invariant written under the write lock; writers and upgraders add to a
// counter. No update is lost and no reader sees a half-done write.
TEST_P(RWLockTest, StressKeepsEveryUpdate)
{
   const int kRounds = 2000;
   int64_t counter = 0;
   int64_t shadow = 0;
   std::atomic<bool> torn(false);
   std::atomic<int> upgrades(0);
   std::vector<std::thread> threads;
   for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds; ++i) {
            WriteLockGuard guard(lock_.Get());
            ++counter;
            ++shadow;
         }
      });
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds; ++i) {
            ReadLockGuard guard(lock_.Get());
            if (counter != shadow) {
               torn = true;
            }
         }
      });
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds / 4; ++i) {
            lock_->LockRead();
            if (lock_->TryUpgrade()) {
               ++counter;
               ++shadow;
               ++upgrades;
               lock_->Unlock();
            } else {
               lock_->Unlock();
               WriteLockGuard guard(lock_.Get());
               ++counter;
               ++shadow;
            }
         }
      });
   }
   for (std::thread& t : threads) {
      t.join();
   }
   EXPECT_FALSE(torn.load());
   EXPECT_EQ(3 * kRounds + 3 * (kRounds / 4), counter);
   EXPECT_GT(upgrades.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Flavours, RWLockTest, ::testing::Values(Flavour::FAIR, Flavour::UNFAIR),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                            return info.param == Flavour::FAIR ? std::string("Fair") : std::string("Unfair");
                         });

// Writers keep getting in on the fair lock while readers stream in without pause.
TEST(FairRWLock, WritersProgressUnderSteadyReaders)
{
   Ref<Lattix::System::RWLockableObject> lock = MakeLock(Flavour::FAIR);
   std::atomic<bool> stop(false);
   std::atomic<int> reads(0);
   std::vector<std::thread> readers;
   for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
         while (!stop.load()) {
            ReadLockGuard guard(lock.Get());
            reads.fetch_add(1);
            std::this_thread::yield();
         }
      });
   }
   // The readers are streaming before the first write.
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (reads.load() < 40 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
   }
   EXPECT_GE(reads.load(), 40);
   const int readsBefore = reads.load();
   int writes = 0;
   int readsAtLastWrite = readsBefore;
   // Writes go on past 200 until a reader got in between two of them: on a loaded
   // machine the readers may not have queued during the first 200.
   deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (writes < 200 || (readsAtLastWrite == readsBefore && std::chrono::steady_clock::now() < deadline)) {
      WriteLockGuard guard(lock.Get());
      ++writes;
      readsAtLastWrite = reads.load();
   }
   stop = true;
   for (std::thread& t : readers) {
      t.join();
   }
   EXPECT_GE(writes, 200);
   // Readers that queued behind one write got in before the next.
   EXPECT_GT(readsAtLastWrite, readsBefore);
}

TEST(RWLockDeath, MisuseAborts)
{
   struct Case {
      const char* name;
      void (*misuse)(Lattix::System::RWLockableObject* lock);
   };
   const Case cases[] = {
      {"write while reading", [](Lattix::System::RWLockableObject* l) { l->LockRead(); l->LockWrite(); }},
      {"read while writing", [](Lattix::System::RWLockableObject* l) { l->LockWrite(); l->LockRead(); }},
      {"write twice", [](Lattix::System::RWLockableObject* l) { l->LockWrite(); l->LockWrite(); }},
      {"unlock unheld", [](Lattix::System::RWLockableObject* l) { l->Unlock(); }},
      {"upgrade double read", [](Lattix::System::RWLockableObject* l) { l->LockRead(); l->LockRead(); l->TryUpgrade(); }},
      {"upgrade unheld", [](Lattix::System::RWLockableObject* l) { l->TryUpgrade(); }},
      {"downgrade read", [](Lattix::System::RWLockableObject* l) { l->LockRead(); l->Downgrade(); }},
   };
   for (const Case& c : cases) {
      for (Flavour flavour : {Flavour::FAIR, Flavour::UNFAIR}) {
         Ref<Lattix::System::RWLockableObject> lock = MakeLock(flavour);
         OVO_EXPECT_PANIC(c.misuse(lock.Get()), "ASSERT") << c.name;
      }
   }
}

TEST(RWLockDeath, RankingAppliesToTheOutermostHold)
{
   Ref<Lattix::System::RWLockableObject> high = MakeLock(Flavour::FAIR, 50);
   Ref<Lattix::System::RWLockableObject> low = MakeLock(Flavour::UNFAIR, 40);
   high->LockRead();
   // A recursive read is not checked again.
   high->LockRead();
   high->Unlock();
   OVO_EXPECT_PANIC(low->LockRead(), "ASSERT");
   high->Unlock();
   low->LockRead();
   high->LockWrite();
   high->Unlock();
   low->Unlock();
}

} // namespace
