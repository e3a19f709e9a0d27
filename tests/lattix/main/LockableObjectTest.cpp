/*
 * Checks the lock, reader-writer and wait primitives through bare subclasses that add nothing to
 * the library implementations. One group asks a lock which state it is in and who holds it. The
 * other runs waiters and signallers on threads of their own and relies on Wait giving up the lock
 * while it sleeps, so a thread that gets the lock knows the waiter is already waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/RWLockableObjectImpl.h"
#include "lattix/main/WaitableObjectImpl.h"

namespace {

class Guarded : public Lattix::System::LockableObjectImpl {};

class Shared : public Lattix::System::RWLockableObjectImpl {
public:
   Shared() = default;
   // Passes the lock kind on to the implementation; the default constructor above leaves that
   // choice to the base class.
   explicit Shared(uint32_t lockKind) : RWLockableObjectImpl(0, lockKind) {}
};

void ExpectReaderWriterStates(const Lattix::Ref<Shared>& shared);

class Waitable : public Lattix::System::WaitableObjectImpl {};

TEST(LockableObjectTest, LockedOnlyByTheThreadThatLocked)
{
   Lattix::Ref<Guarded> guarded(new Guarded());
   EXPECT_FALSE(guarded->IsLockedByCurrentThread());
   guarded->Lock();
   EXPECT_TRUE(guarded->IsLockedByCurrentThread());
   // Starts as true so that the check below passes only if the other thread really stored false;
   // the join makes that store visible here.
   bool lockedElsewhere = true;
   std::thread([&] { lockedElsewhere = guarded->IsLockedByCurrentThread(); }).join();
   EXPECT_FALSE(lockedElsewhere);
   guarded->Unlock();
   EXPECT_FALSE(guarded->IsLockedByCurrentThread());
}

TEST(LockableObjectTest, ReaderWriterStates)
{
   // Both explicit kinds and the default constructor must go through the same sequence of states.
   for (uint32_t kind : {0u, 3u}) {
      SCOPED_TRACE(kind);
      ExpectReaderWriterStates(Lattix::Ref<Shared>(new Shared(kind)));
   }
   ExpectReaderWriterStates(Lattix::Ref<Shared>(new Shared()));
}

void ExpectReaderWriterStates(const Lattix::Ref<Shared>& shared)
{
   EXPECT_TRUE(shared->IsNotLocked());
   shared->LockRead();
   EXPECT_TRUE(shared->IsReadLocked());
   EXPECT_FALSE(shared->IsWriteLocked());
   // The caller is the sole reader here, so the upgrade can succeed without waiting for another
   // reader to leave.
   EXPECT_TRUE(shared->TryUpgrade());
   EXPECT_TRUE(shared->IsWriteLocked());
   // After the downgrade one read lock is left, so a single Unlock frees the object.
   shared->Downgrade();
   EXPECT_TRUE(shared->IsReadLocked());
   shared->Unlock();
   EXPECT_TRUE(shared->IsNotLocked());
   shared->LockWrite();
   EXPECT_TRUE(shared->IsWriteLocked());
   shared->Unlock();
}

TEST(LockableObjectTest, TimedWaitWithoutSignalTimesOut)
{
   Lattix::Ref<Waitable> waitable(new Waitable());
   // Zero and negative timeouts must return false at once and not be taken as an endless wait. The
   // lock is held again on return, which is why the loop still has to unlock.
   for (int64_t timeout : {int64_t(0), int64_t(-1), int64_t(-1000000)}) {
      waitable->Lock();
      EXPECT_FALSE(waitable->TimedWait(timeout)) << timeout;
      EXPECT_TRUE(waitable->IsLockedByCurrentThread());
      waitable->Unlock();
   }
}

TEST(LockableObjectTest, SignalWakesATimedWaiter)
{
   Lattix::Ref<Waitable> waitable(new Waitable());
   waitable->Lock();
   // The signaller can take the lock only once the waiter is inside the wait.
   std::thread signaller([&] {
      waitable->Lock();
      waitable->Signal();
      waitable->Unlock();
   });
   // The lock was taken before the signaller started, so the signal cannot be sent before this
   // wait begins and be lost.
   EXPECT_TRUE(waitable->TimedWait(30 * 1000000LL));
   waitable->Unlock();
   signaller.join();
}

TEST(LockableObjectTest, BroadcastWakesEveryWaiter)
{
   Lattix::Ref<Waitable> waitable(new Waitable());
   std::atomic<int> waiting(0);
   std::atomic<int> woken(0);
   std::thread waiters[3];
   for (std::thread& waiter : waiters) {
      waiter = std::thread([&] {
         waitable->Lock();
         ++waiting;
         waitable->Wait();
         ++woken;
         waitable->Unlock();
      });
   }
   // A waiter counts itself under the lock and releases it only inside Wait.
   for (;;) {
      waitable->Lock();
      if (waiting.load() == 3) {
         waitable->Broadcast();
         waitable->Unlock();
         break;
      }
      // Must be released in each round, or waiters that have not yet counted themselves could not
      // get in and the count would stay below 3.
      waitable->Unlock();
      std::this_thread::yield();
   }
   for (std::thread& waiter : waiters) {
      waiter.join();
   }
   EXPECT_EQ(3, woken.load());
}

} // namespace
