/*
 * Pushes and pops named markers on threads and checks the outcome from the outside: a test finds a
 * thread's record in the process-wide registry and copies its slots with ReadSnapshot. Most cases
 * run their body on a new thread that is joined before the test goes on, which gives them an empty
 * record and makes results written by the body readable afterwards without locks. The registry
 * hands out a strong reference while the record lives, so the same lookup also shows that ended
 * threads are gone.
 */
#include "lattix/system/ThreadState.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "lattix/main/StaticInit.h"
#include "lattix/posix/ThreadId.h"
#include "tests/support/CapturedLog.h"

using namespace Lattix::System;

namespace {

class ThreadStateTest : public ::testing::Test {
protected:
   void SetUp() override { Lattix::SetStaticInitCompleted(); }
};

// The calling thread's record as the registry holds it.
Lattix::Ref<ThreadState> RecordOf(int64_t threadId)
{
   Lattix::Ref<ThreadState> found;
   for (const auto& entry : GetThreadStateRegistry()->GetEntries()) {
      Lattix::Ref<ThreadState> record;
      // A matching id is not enough: an entry can outlast its record, and then GetStrongRef fails
      // and the entry is passed over. With no live match the caller gets a null reference.
      if (entry.first == threadId && entry.second->GetStrongRef(record)) {
         found = record;
      }
   }
   return found;
}

Lattix::Ref<ThreadState> CallingRecord()
{
   return RecordOf(Lattix::System::GetCurrentThreadId());
}

// Runs body on a fresh thread, so that its record starts empty.
template <class Body>
void OnFreshThread(Body body)
{
   std::thread thread(body);
   thread.join();
}

TEST_F(ThreadStateTest, SlotsAndSequencesFollowPushesAndPops)
{
   OnFreshThread([] {
      struct Case {
         const char* action;
         const char* name;
         uint64_t slot;
         uint64_t expectedSlot;
         uint64_t expectedSequence;
      };
      // B is popped from slot 1 while C still holds slot 2, so D goes into the gap at slot 1 but
      // takes the next sequence, 4. Once the last marker is popped the numbering starts over, and
      // E gets slot 0 and sequence 1. A popped slot reads back as sequence 0.
      const Case cases[] = {
         {"push", "A", 0, 0, 1},
         {"push", "B", 0, 1, 2},
         {"push", "C", 0, 2, 3},
         {"pop", nullptr, 1, 1, 0},
         {"push", "D", 0, 1, 4},
         {"pop", nullptr, 0, 0, 0},
         {"pop", nullptr, 1, 1, 0},
         {"pop", nullptr, 2, 2, 0},
         {"push", "E", 0, 0, 1},
      };
      // A first push is needed before the lookup below, so that the thread has a record to find.
      // Popping it again leaves nothing held, which is why A still starts at sequence 1.
      PushThreadStateMarker("warm-up");
      PopThreadStateMarker(0);
      Lattix::Ref<ThreadState> record = CallingRecord();
      ASSERT_FALSE(record.IsNull());
      for (const Case& c : cases) {
         SCOPED_TRACE(std::string(c.action) + " " + (c.name ? c.name : std::to_string(c.slot)));
         uint64_t slot = c.slot;
         if (std::string(c.action) == "push") {
            slot = PushThreadStateMarker(c.name);
            EXPECT_EQ(c.expectedSlot, slot);
         } else {
            PopThreadStateMarker(c.slot);
         }
         ThreadState::Slot slots[kThreadStateSlots];
         uint64_t overflow = 0;
         ASSERT_TRUE(record->ReadSnapshot(slots, overflow));
         EXPECT_EQ(c.expectedSequence, slots[c.expectedSlot].sequence);
         if (c.name != nullptr) {
            EXPECT_STREQ(c.name, slots[slot].name);
         }
      }
   });
}

TEST_F(ThreadStateTest, LongNameKeepsItsFirst255Characters)
{
   OnFreshThread([] {
      std::string name(300, 'x');
      // Index 254 is the last character kept. Marking it makes a cut that is one too short show up
      // as a missing 'y', and one too long as an extra 'x'.
      name[254] = 'y';
      uint64_t slot = PushThreadStateMarker(name.c_str());
      ThreadState::Slot slots[kThreadStateSlots];
      uint64_t overflow = 0;
      ASSERT_TRUE(CallingRecord()->ReadSnapshot(slots, overflow));
      EXPECT_EQ(name.substr(0, 255), std::string(slots[slot].name));
   });
}

TEST_F(ThreadStateTest, SeventeenthPushOverflows)
{
   OnFreshThread([] {
      for (uint64_t i = 0; i < kThreadStateSlots; ++i) {
         EXPECT_EQ(i, PushThreadStateMarker("held"));
      }
      // With every slot taken, the push returns kThreadStateSlots, one past the last index, and is
      // merely counted. Popping that same value takes the count back down and leaves the held
      // slots alone.
      EXPECT_EQ(kThreadStateSlots, PushThreadStateMarker("over"));
      ThreadState::Slot slots[kThreadStateSlots];
      uint64_t overflow = 0;
      Lattix::Ref<ThreadState> record = CallingRecord();
      ASSERT_TRUE(record->ReadSnapshot(slots, overflow));
      EXPECT_EQ(1u, overflow);
      PopThreadStateMarker(kThreadStateSlots);
      ASSERT_TRUE(record->ReadSnapshot(slots, overflow));
      EXPECT_EQ(0u, overflow);
   });
}

TEST_F(ThreadStateTest, RegistryHoldsOnlyLiveRecords)
{
   int64_t threadId = 0;
   bool foundWhileRunning = false;
   OnFreshThread([&] {
      threadId = GetCurrentThreadId();
      PopThreadStateMarker(PushThreadStateMarker("x"));
      foundWhileRunning = !CallingRecord().IsNull();
   });
   EXPECT_TRUE(foundWhileRunning);
   EXPECT_TRUE(RecordOf(threadId).IsNull());
}

// Threads that come and go (an election started again and again) leave no
// entries behind, and a thread that stays keeps its record through the sweeps.
TEST_F(ThreadStateTest, EndedThreadsLeaveTheRegistry)
{
   std::promise<int64_t> started;
   std::promise<void> release;
   std::shared_future<void> released = release.get_future().share();
   std::thread staying([&] {
      PopThreadStateMarker(PushThreadStateMarker("staying"));
      started.set_value(GetCurrentThreadId());
      released.wait();
   });
   // Waiting for the id ensures that the staying thread has pushed its marker, and so is
   // registered, before the passing threads begin.
   const int64_t stayingId = started.get_future().get();
   const size_t ended = 1000;
   for (size_t i = 0; i < ended; ++i) {
      OnFreshThread([] { PopThreadStateMarker(PushThreadStateMarker("passing")); });
   }
   const size_t entries = GetThreadStateRegistry()->GetEntries().size();
   const bool stayingFound = !RecordOf(stayingId).IsNull();
   release.set_value();
   staying.join();
   // Some dead entries may remain between sweeps, so the bound is loose: fewer than 250 after 1000
   // threads.
   EXPECT_LT(entries, ended / 4);
   EXPECT_TRUE(stayingFound);
}

using ThreadStateDeathTest = ThreadStateTest;

TEST_F(ThreadStateDeathTest, MisusedPopsAbort)
{
   OVO_EXPECT_PANIC(PopThreadStateMarker(PushThreadStateMarker("twice")); PopThreadStateMarker(0), "ASSERT");
   // The overflow value may be popped only while an overflowed push is outstanding; here there is
   // none.
   OVO_EXPECT_PANIC(PopThreadStateMarker(kThreadStateSlots), "ASSERT");
   OVO_EXPECT_PANIC(PopThreadStateMarker(17), "ASSERT");
}

} // namespace
