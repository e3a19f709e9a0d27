/*
 * Checks the clock that GetYoxClock returns, both the system clock and the TestClock that takes
 * its place. A TestClock is in force from its construction to its destruction, and its time moves
 * by Advance, so due times can be tested to the microsecond without waiting. The last test runs
 * against real time and needs the application, whose pool runs the work.
 */
#include "common/YoxClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/posix/Time.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"

namespace {

TEST(YoxClock, SystemClockIsTheDefault)
{
   YoxClock* clock = GetYoxClock();
   int64_t before = Lattix::System::GetMonotonicTimeMicros();
   int64_t reading = clock->GetMonotonicTimeMicros();
   // Two direct readings enclose the clock's own, which shows that both use the same time base.
   EXPECT_LE(before, reading);
   EXPECT_LE(reading, Lattix::System::GetMonotonicTimeMicros());
   int64_t utcSeconds = clock->GetUtcTimeMicros() / 1000000;
   // The two times are sampled at different moments and cut to whole seconds, hence the tolerance.
   EXPECT_LE(std::abs(utcSeconds - static_cast<int64_t>(time(nullptr))), 2);
   EXPECT_EQ(utcSeconds, clock->GetUtcNow().ToMicros() / 1000000);
}

TEST(YoxClock, InstalledClockReplacesTheSystemClockUntilRemoved)
{
   YoxClock* system = GetYoxClock();
   {
      OvoTest::TestClock test;
      EXPECT_NE(system, GetYoxClock());
      int64_t monotonic = GetYoxClock()->GetMonotonicTimeMicros();
      int64_t utc = GetYoxClock()->GetUtcTimeMicros();
      test.Advance(2500000);
      EXPECT_EQ(monotonic + 2500000, GetYoxClock()->GetMonotonicTimeMicros());
      EXPECT_EQ(utc + 2500000, GetYoxClock()->GetUtcTimeMicros());
   }
   EXPECT_EQ(system, GetYoxClock());
}

TEST(YoxClock, DelayedWorkRunsWhenItsTimeComes)
{
   OvoTest::TestClock clock;
   std::vector<std::string> ran;
   Lattix::Ref<Lattix::System::ScheduledItem> late;
   Lattix::Ref<Lattix::System::ScheduledItem> early;
   Lattix::Ref<Lattix::System::ScheduledItem> cancelled;
   clock.ScheduleIoWork([&](Lattix::System::ScheduledItem*) { ran.push_back("late"); }, 5000000, late);
   clock.ScheduleIoWork([&](Lattix::System::ScheduledItem*) { ran.push_back("early"); }, 1000000, early);
   clock.ScheduleIoWork([&](Lattix::System::ScheduledItem*) { ran.push_back("cancelled"); }, 2000000, cancelled);
   EXPECT_TRUE(cancelled->Cancel());
   // Stops one microsecond short of the late item: the one due at 1000000 has run, the one due at
   // 5000000 has not. The next step of 1 reaches it exactly, so an item runs once its time is
   // reached, not passed.
   clock.Advance(4999999);
   EXPECT_EQ(std::vector<std::string>{"early"}, ran);
   clock.Advance(1);
   EXPECT_EQ((std::vector<std::string>{"early", "late"}), ran);
   // Cancel returns false once the work has run.
   EXPECT_FALSE(late->Cancel());
}

TEST(YoxClock, SystemClockRunsDelayedWorkOnTheApplicationPool)
{
   OvoTest::CommonTestApp::Get();
   std::mutex mutex;
   std::condition_variable done;
   bool ran = false;
   Lattix::Ref<Lattix::System::ScheduledItem> item;
   Lattix::Ref<Lattix::System::ScheduledItem> cancelled;
   bool cancelledRan = false;
   // Taken before scheduling, so the measured span can't come out shorter than the delay.
   auto start = std::chrono::steady_clock::now();
   GetYoxClock()->ScheduleIoWork(
      [&](Lattix::System::ScheduledItem*) {
         std::lock_guard<std::mutex> guard(mutex);
         ran = true;
         done.notify_all();
      },
      20000, item);
   // Due at 10 ms, ahead of the 20 ms item, so had the cancel failed, this work would be expected
   // to run before the wait below ends.
   GetYoxClock()->ScheduleIoWork([&](Lattix::System::ScheduledItem*) { cancelledRan = true; }, 10000, cancelled);
   EXPECT_TRUE(cancelled->Cancel());
   std::unique_lock<std::mutex> guard(mutex);
   // The predicate covers work that finished before the wait began, as well as spurious wake-ups.
   ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(10), [&] { return ran; }));
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
   EXPECT_FALSE(cancelledRan);
}

} // namespace
