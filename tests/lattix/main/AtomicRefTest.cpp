/*
 * Checks that a slot shared between threads hands out counted references correctly and drops
 * replaced objects at the right time. Counted raises and lowers liveObjects as it is built and
 * destroyed, so a leak or double release shows as a wrong total. One case runs single-threaded
 * sets and gets, two run eight racing threads, and one has a destructor that reads the slot again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lattix/main/AtomicRef.h"
#include "lattix/main/Object.h"

namespace {

// Counted objects alive; the lazy case's object stays for the process, so
// cases compare with the count they began with.
std::atomic<int> liveObjects(0);

class Counted : public Lattix::ObjectImpl {
public:
   explicit Counted(int value) : value(value) { ++liveObjects; }
   const int value;

protected:
   ~Counted() override { --liveObjects; }
};

// Reads the slot it lives in from its destructor: that would deadlock (or
// trip the mutex's owner check) if the release ran under the stripe lock.
class ReadsSlotOnDestruction : public Lattix::ObjectImpl {
public:
   explicit ReadsSlotOnDestruction(Lattix::AtomicRef<Lattix::Object>& slot) : slot_(slot) {}

protected:
   ~ReadsSlotOnDestruction() override { slot_.Get(); }

private:
   Lattix::AtomicRef<Lattix::Object>& slot_;
};

TEST(AtomicRefTest, StripeOfAddress)
{
   struct Case {
      uint64_t address;
      int stripe;
   };
   const Case cases[] = {{0x1000, 21}, {0x1008, 17}, {0, 0}};
   for (const Case& c : cases) {
      EXPECT_EQ(c.stripe, Lattix::Detail::AtomicRefStripeIndex(c.address)) << std::hex << c.address;
   }
}

TEST(AtomicRefTest, GetAndSet)
{
   const int before = liveObjects.load();
   Lattix::AtomicRef<Counted> slot;
   EXPECT_TRUE(slot.Get().IsNull());

   Lattix::Ref<Counted> first(new Counted(1));
   slot.Set(first);
   // One count belongs to first and one to the slot.
   EXPECT_EQ(2, first->GetRefCount());
   EXPECT_EQ(1, slot.Get()->value);

   Lattix::Ref<Counted> second(new Counted(2));
   slot.Set(std::move(second));
   // Setting from an rvalue hands the caller's reference over, so second ends up null, and the
   // slot's count on the first object is dropped.
   EXPECT_TRUE(second.IsNull());
   EXPECT_EQ(1, first->GetRefCount());
   EXPECT_EQ(2, slot.Get()->value);

   slot.Clear();
   EXPECT_TRUE(slot.Get().IsNull());
   first.Release();
   EXPECT_EQ(before, liveObjects.load());
}

TEST(AtomicRefTest, ReleasesThePreviousObjectOutsideTheLock)
{
   Lattix::AtomicRef<Lattix::Object> slot;
   // The slot holds the sole reference, so the next Set runs the destructor while that call is
   // still in progress.
   slot.Set(Lattix::Ref<Lattix::Object>(new ReadsSlotOnDestruction(slot)));
   slot.Set(Lattix::Ref<Lattix::Object>());
   EXPECT_TRUE(slot.Get().IsNull());
}

TEST(AtomicRefTest, ConcurrentReadersAndWritersKeepCountsRight)
{
   const int before = liveObjects.load();
   {
      Lattix::AtomicRef<Counted> slot(Lattix::Ref<Counted>(new Counted(0)));
      std::vector<std::thread> threads;
      for (int t = 0; t < 8; ++t) {
         threads.emplace_back([&slot, t] {
            for (int i = 0; i < 2000; ++i) {
               if (t % 2 == 0) {
                  slot.Set(Lattix::Ref<Counted>(new Counted(i)));
               } else {
                  Lattix::Ref<Counted> seen = slot.Get();
                  // seen can't be null: the slot starts filled and the writers store new objects,
                  // not empty references.
                  EXPECT_GE(seen->GetRefCount(), 1);
               }
            }
         });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      // Once the threads are joined, just the last stored object is left.
      EXPECT_EQ(before + 1, liveObjects.load());
   }
   EXPECT_EQ(before, liveObjects.load());
}

} // namespace

namespace {

TEST(AtomicRefTest, LazyRefInstallsTheFirstObjectOnly)
{
   static Lattix::LazyRef<Counted> lazy;
   int before = liveObjects.load();
   std::atomic<bool> start(false);
   std::vector<std::thread> threads;
   std::vector<Counted*> seen(8, nullptr);
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
         // Spinning until start is set makes the eight first calls to Get overlap.
         while (!start.load()) {
         }
         seen[t] = lazy.Get([t] { return new Counted(t); });
      });
   }
   start = true;
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (Counted* object : seen) {
      EXPECT_EQ(lazy.Get(), object);
   }
   // Up to eight objects may be built, but one survives, held by lazy alone because seen stores
   // raw pointers.
   EXPECT_EQ(before + 1, liveObjects.load());
   EXPECT_EQ(1, lazy.Get()->GetRefCount());
}

} // namespace
