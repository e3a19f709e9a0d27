/*
 * Checks weak links to reference-counted objects: a link yields a strong reference while its
 * target lives, and null once the last strong reference is gone. A target counts its destruction
 * in an atomic owned by the test, which shows whether it was destroyed once and not too early. The
 * rules are tried in one thread, in a race with the last release, and on a target that has no
 * reference yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/WeakLink.h"
#include "tests/support/PanicToStandardError.h"

namespace {

// Adds one to the given counter when destroyed. The counter is held by reference, so it must be
// declared before the Ref that owns the target.
class Target : public Lattix::WeakLinkableImpl<Lattix::ObjectImpl> {
public:
   explicit Target(std::atomic<int>& destroyed) : destroyed_(destroyed) {}

protected:
   ~Target() override { ++destroyed_; }

private:
   std::atomic<int>& destroyed_;
};

class LockableTarget : public Lattix::WeakLinkableImpl<Lattix::System::LockableObjectImpl> {
public:
   LockableTarget() : WeakLinkableImpl(0) {}
};

TEST(WeakLinkTest, YieldsTheObjectWhileItLives)
{
   std::atomic<int> destroyed(0);
   Lattix::Ref<Target> target(new Target(destroyed));
   Lattix::Ref<Lattix::WeakLink> link;
   target->GetWeakLink(link);
   EXPECT_TRUE(target->IsOwnLink(link.Get()));
   EXPECT_FALSE(link->IsExpired());

   Lattix::Ref<Target> strong;
   EXPECT_TRUE(link->GetStrongRef(strong));
   EXPECT_EQ(target.Get(), strong.Get());
   // One count belongs to target, the other to strong; the link adds none.
   EXPECT_EQ(2, target->GetRefCount());
}

TEST(WeakLinkTest, YieldsNullAfterTheLastStrongReference)
{
   std::atomic<int> destroyed(0);
   Lattix::Ref<Target> target(new Target(destroyed));
   Lattix::Ref<Lattix::WeakLink> link;
   target->GetWeakLink(link);
   target.Release();
   EXPECT_EQ(1, destroyed.load());
   EXPECT_TRUE(link->IsExpired());

   // Holds the link itself at first, so the null below shows that a failed call clears its
   // argument. That also gives up this extra reference and brings the link's count back to 1.
   Lattix::Ref<Lattix::Object> strong(link.Get());
   EXPECT_FALSE(link->GetStrongRef(strong));
   EXPECT_TRUE(strong.IsNull());
   EXPECT_EQ(1, link->GetRefCount());
}

TEST(WeakLinkTest, OwnLinkOnlyForItsOwnObject)
{
   Lattix::Ref<LockableTarget> first(new LockableTarget());
   Lattix::Ref<LockableTarget> second(new LockableTarget());
   Lattix::Ref<Lattix::WeakLink> firstLink;
   Lattix::Ref<Lattix::WeakLink> secondLink;
   first->GetWeakLink(firstLink);
   second->GetWeakLink(secondLink);
   EXPECT_TRUE(first->IsOwnLink(firstLink.Get()));
   EXPECT_FALSE(first->IsOwnLink(secondLink.Get()));
   // Locking is tried after a link was made, to see that both work in the same object.
   first->Lock();
   EXPECT_TRUE(first->IsLockedByCurrentThread());
   first->Unlock();
}

// A reader on another thread never gets an object whose last release has begun.
TEST(WeakLinkTest, RacingTheLastReleaseNeverResurrects)
{
   for (int round = 0; round < 50; ++round) {
      std::atomic<int> destroyed(0);
      Lattix::Ref<Target> target(new Target(destroyed));
      Lattix::Ref<Lattix::WeakLink> link;
      target->GetWeakLink(link);
      std::atomic<bool> started(false);
      std::thread reader([&] {
         started = true;
         Lattix::Ref<Target> strong;
         // strong is released in each pass; otherwise the reader would keep the target alive and
         // the loop would not end.
         while (link->GetStrongRef(strong)) {
            EXPECT_EQ(0, destroyed.load());
            strong.Release();
         }
      });
      // Waits for the reader to run, so that the release meets its loop and not the thread's
      // startup.
      while (!started.load()) {
         std::this_thread::yield();
      }
      target.Release();
      reader.join();
      // Either thread may have dropped the last reference, so this is checked after the join.
      EXPECT_EQ(1, destroyed.load());
      EXPECT_TRUE(link->IsExpired());
   }
}

TEST(WeakLinkDeathTest, LinkOfAnUnreferencedObjectIsFatal)
{
   // The block runs in a child process, which the abort ends. The message pattern is matched
   // against standard error, so panics have to be sent there first.
   EXPECT_EXIT(
      {
         OvoTest::LogPanicsToStandardError();
         std::atomic<int> destroyed(0);
         Target* target = new Target(destroyed);
         Lattix::Ref<Lattix::WeakLink> link;
         target->GetWeakLink(link);
      },
      testing::KilledBySignal(SIGABRT), "Panic: ASSERT lattix/main/WeakLink.h:");
}

} // namespace
