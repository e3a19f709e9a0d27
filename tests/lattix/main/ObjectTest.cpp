/*
 * Exercises the intrusive reference counting of Lattix objects through small subclasses whose
 * hooks and destructors bump counters owned by the test. A test hands a raw new object to a Ref,
 * which takes the first reference, then copies, moves or releases Refs and compares the counts
 * with those counters. The death test runs its misuse cases in child processes, because a failed
 * assertion aborts the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <typeinfo>
#include <vector>

#include "lattix/main/Format.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "tests/support/PanicToStandardError.h"

namespace {

// Records its hooks and its destruction.
class Tracked : public Lattix::ObjectImpl {
public:
   // Lives outside the object, so the counts can still be read after the last release has
   // destroyed it.
   struct Events {
      int firstRefs = 0;
      int lastRefs = 0;
      int destroyed = 0;
   };

   explicit Tracked(Events& events, bool throwOnFirstRef = false)
      : events_(events), throwOnFirstRef_(throwOnFirstRef) {}

protected:
   // Protected, so a test can't delete a Tracked itself; it has to go through the reference count.
   ~Tracked() override { ++events_.destroyed; }
   void OnFirstRef() override
   {
      // Counted before the throw, so a refused first reference still shows up as one hook call.
      ++events_.firstRefs;
      if (throwOnFirstRef_) {
         throw std::runtime_error("first reference refused");
      }
   }
   void OnLastRef() override
   {
      // Only the destructor raises destroyed, so zero here proves that the hook runs while the
      // object is still whole.
      EXPECT_EQ(0, events_.destroyed);
      ++events_.lastRefs;
   }

private:
   Events& events_;
   bool throwOnFirstRef_;
};

class Plain : public Lattix::ObjectImpl {
public:
   // Public, unlike Tracked's, so that tests can delete a Plain without a Ref.
   ~Plain() override = default;
};

// Unrelated to Plain, which makes a checked cast from a Plain to this type fail.
class Other : public Lattix::ObjectImpl {};

class Light : public Lattix::CommonObject {
public:
   explicit Light(int& destroyed) : destroyed_(destroyed) {}

protected:
   ~Light() override { ++destroyed_; }

private:
   int& destroyed_;
};

TEST(ObjectTest, LastReleaseRunsHookThenDestructorOnce)
{
   Tracked::Events events;
   Lattix::Ref<Tracked> first(new Tracked(events));
   EXPECT_EQ(1, events.firstRefs);
   {
      Lattix::Ref<Tracked> second = first;
      EXPECT_EQ(2, first->GetRefCount());
   }
   // The inner Ref took the count from 1 to 2 and back to 1; the last-reference hook must wait for
   // 0.
   EXPECT_EQ(0, events.lastRefs);
   EXPECT_EQ(1, first->GetRefCount());
   first.Release();
   EXPECT_TRUE(first.IsNull());
   EXPECT_EQ(1, events.firstRefs);
   EXPECT_EQ(1, events.lastRefs);
   EXPECT_EQ(1, events.destroyed);
}

TEST(ObjectTest, NewObjectHasCountZeroAndMayBeDestroyedDirectly)
{
   Plain* plain = new Plain();
   EXPECT_EQ(0, plain->GetRefCount());
   delete plain;
}

TEST(ObjectTest, ThrowingFirstReferenceHookDestroysTheObject)
{
   Tracked::Events events;
   // The Ref's constructor throws, so its destructor never runs. The failed first reference must
   // therefore destroy the object itself, and it does so without the last-reference hook.
   EXPECT_THROW(Lattix::Ref<Tracked> ref(new Tracked(events, true)), std::runtime_error);
   EXPECT_EQ(1, events.firstRefs);
   EXPECT_EQ(0, events.lastRefs);
   EXPECT_EQ(1, events.destroyed);
}

TEST(ObjectTest, CountIsAtomicUnderConcurrentCopies)
{
   Tracked::Events events;
   Lattix::Ref<Tracked> shared(new Tracked(events));
   std::atomic<bool> start(false);
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
         // Holds the threads back until all have been created, so that their loops overlap.
         while (!start.load()) {
         }
         // Each round takes and drops its references in balance, so after 8 x 20000 rounds a
         // single lost update would leave a count other than 1.
         for (int i = 0; i < 20000; ++i) {
            Lattix::Ref<Tracked> copy = shared;
            Lattix::Ref<Tracked> another(copy);
            copy = another;
         }
      });
   }
   start = true;
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(1, shared->GetRefCount());
   EXPECT_EQ(0, events.destroyed);
   shared.Release();
   EXPECT_EQ(1, events.destroyed);
}

TEST(ObjectTest, AssignmentCountsTheNewObjectBeforeReleasingTheOld)
{
   Tracked::Events events;
   Lattix::Ref<Tracked> ref(new Tracked(events));
   Tracked* raw = ref.Get();
   // The Ref already holds this object with count 1. Releasing before counting would reach 0 and
   // destroy the very object being assigned.
   ref = raw;
   ref = ref;
   EXPECT_EQ(1, ref->GetRefCount());
   EXPECT_EQ(0, events.destroyed);

   Tracked::Events otherEvents;
   Lattix::Ref<Tracked> moved(new Tracked(otherEvents));
   // The move hands over the reference without adding one: the old object dies, the new one stays
   // at 1 and the source becomes null.
   ref = std::move(moved);
   EXPECT_TRUE(moved.IsNull());
   EXPECT_EQ(1, events.destroyed);
   EXPECT_EQ(0, otherEvents.destroyed);
   EXPECT_EQ(1, ref->GetRefCount());
}

TEST(ObjectTest, NullRefMayBeReleased)
{
   Lattix::Ref<Plain> ref;
   ref.Release();
   ref = nullptr;
   EXPECT_TRUE(ref.IsNull());
   EXPECT_EQ(nullptr, ref.Get());
}

TEST(ObjectTest, PrintsTypeAndAddress)
{
   Lattix::Ref<Plain> ref(new Plain());
   std::string expected = std::string("[") + typeid(Plain).name() + ":0x" +
                          Lattix::FormatArg(static_cast<const void*>(ref.Get())).ToString() + "]";
   EXPECT_EQ(expected, ref->ToString());
   // The 21 characters around the type name are "[" (1), ":0x" (3), 16 address digits and "]" (1).
   EXPECT_EQ(std::string(typeid(Plain).name()).size() + 21, ref->ToString().size());

   int destroyed = 0;
   Lattix::Ref<Light> light(new Light(destroyed));
   std::string address = Lattix::FormatArg(static_cast<const void*>(light.Get())).ToString();
   EXPECT_EQ(std::string("[") + typeid(Light).name() + ":0x" + address + "]", light->ToString());
}

TEST(ObjectTest, CommonObjectCountsAndDeletes)
{
   int destroyed = 0;
   Lattix::Ref<Light> first(new Light(destroyed));
   Lattix::Ref<Light> second = first;
   EXPECT_EQ(2, second->GetRefCount());
   first.Release();
   EXPECT_EQ(0, destroyed);
   second.Release();
   EXPECT_EQ(1, destroyed);
}

TEST(ObjectTest, CheckedCastKeepsTheObject)
{
   Lattix::Ref<Lattix::Object> object(new Plain());
   Lattix::Ref<Plain> plain = Lattix::RefCast<Plain>(object);
   EXPECT_EQ(object.Get(), static_cast<Lattix::Object*>(plain.Get()));
   EXPECT_EQ(2, plain->GetRefCount());
   // Casting a null Ref gives a null Ref; only a non-null object of the wrong type is fatal.
   EXPECT_TRUE(Lattix::RefCast<Plain>(Lattix::Ref<Lattix::Object>()).IsNull());
}

TEST(ObjectDeathTest, MisuseIsFatal)
{
   struct Case {
      const char* name;
      void (*misuse)();
   };
   const Case cases[] = {
      {"dereferencing a null Ref",
       [] {
          Lattix::Ref<Plain> ref;
          ref->GetRefCount();
       }},
      {"first reference on another thread",
       [] {
          // A new object's first reference must be taken on the thread that created it.
          Plain* plain = new Plain();
          std::thread([plain] { Lattix::Ref<Plain> ref(plain); }).join();
       }},
      {"destroying a referenced object",
       [] {
          Plain* plain = new Plain();
          // With the count at 1 a direct delete aborts, while the same delete at count 0 is
          // allowed.
          plain->IncRef();
          delete plain;
       }},
      {"failed checked cast",
       [] {
          Lattix::Ref<Lattix::Object> object(new Plain());
          Lattix::RefCast<Other>(object);
       }},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The statement runs in a child, so the loop survives each abort. Panics are sent to
      // standard error first, since that is the text the pattern is matched against.
      EXPECT_EXIT(
         {
            OvoTest::LogPanicsToStandardError();
            c.misuse();
         },
         testing::KilledBySignal(SIGABRT), "Panic: ASSERT lattix/main/(Ref.h|Object.cpp):");
   }
}

} // namespace
