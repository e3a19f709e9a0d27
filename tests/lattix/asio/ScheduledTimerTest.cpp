/*
 * Checks that each arming of a ScheduledTimer leads to exactly one handler call, either with
 * success or with operation_aborted. The timers run on a context served by its own thread, so the
 * handlers run apart from the test, which waits on a counter before reading results. Cancelling,
 * re-arming and a race between cancel and expiry are covered, as is the clock used for the delay.
 */
#include "lattix/asio/ScheduledTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/lattix/asio/PoolTestSupport.h"
#include "tests/lattix/asio/ServedIoContext.h"

namespace {

using Lattix::Ref;
using Lattix::System::ScheduledTimer;

using OvoTest::ServedIoContext;

// What the handlers of one timer were called with.
struct Outcomes {
   // Handlers point to this object, so a test waits for the expected calls before it goes out of
   // scope.
   OvoTest::Counter calls;
   std::atomic<int> successes{0};
   std::atomic<int> aborted{0};

   ScheduledTimer::Handler Handler()
   {
      return [this](const boost::system::error_code& error) {
         if (!error) {
            successes += 1;
         } else if (error == boost::asio::error::operation_aborted) {
            aborted += 1;
         }
         // Raised last, so a test that saw the count also sees the outcome.
         calls.Add();
      };
   }
};

TEST(ScheduledTimer, ArmingCancellingAndRearming)
{
   ServedIoContext io;
   struct Case {
      const char* name;
      bool rearm;
      bool cancel;
      int successes;
      int aborted;
   };
   const Case cases[] = {
      {"fires", false, false, 1, 0},
      {"cancelled", false, true, 0, 1},
      {"re-armed", true, false, 1, 1},
   };
   for (const Case& c : cases) {
      Ref<ScheduledTimer> timer(new ScheduledTimer(io.Get()));
      Outcomes outcomes;
      // 60 seconds is long enough for the cancel or the re-arming to come first. Re-arming aborts
      // the first wait and the second fires at once: one abort plus one success, two calls.
      timer->ExpiresFromNow(c.cancel || c.rearm ? 60000000 : 0, outcomes.Handler());
      if (c.rearm) {
         timer->ExpiresFromNow(0, outcomes.Handler());
      }
      if (c.cancel) {
         EXPECT_TRUE(timer->Cancel()) << c.name;
      }
      int expected = c.successes + c.aborted;
      ASSERT_TRUE(outcomes.calls.WaitFor(expected)) << c.name;
      EXPECT_EQ(c.successes, outcomes.successes.load()) << c.name;
      EXPECT_EQ(c.aborted, outcomes.aborted.load()) << c.name;
      // The handler has run by now, so there is nothing left to cancel.
      EXPECT_FALSE(timer->Cancel()) << c.name;
   }
}

TEST(ScheduledTimer, CancelOnAnIdleTimerDoesNothing)
{
   ServedIoContext io;
   Ref<ScheduledTimer> timer(new ScheduledTimer(io.Get()));
   EXPECT_FALSE(timer->Cancel());
}

TEST(ScheduledTimer, HandlerRunsOncePerArmingWhenCancelRacesExpiry)
{
   ServedIoContext io;
   Ref<ScheduledTimer> timer(new ScheduledTimer(io.Get()));
   const int armings = 2000;
   Outcomes outcomes;
   int cancelled = 0;
   for (int i = 0; i < armings; ++i) {
      // Delays of 0 to 39 microseconds let the cancel land before, around and after expiry.
      timer->ExpiresFromNow(static_cast<uint64_t>(i % 40), outcomes.Handler());
      if (timer->Cancel()) {
         cancelled += 1;
      }
   }
   ASSERT_TRUE(outcomes.calls.WaitFor(armings));
   EXPECT_EQ(armings, outcomes.successes.load() + outcomes.aborted.load());
   // A true Cancel withdrew that arming's wait, so its handler saw the abort.
   EXPECT_LE(cancelled, outcomes.aborted.load());
   // WaitFor() accepts a higher count too, so equality is checked separately to catch an extra
   // call.
   EXPECT_EQ(armings, outcomes.calls.Get());
}

TEST(ScheduledTimer, DelayIsMeasuredOnTheMonotonicClock)
{
   ServedIoContext io;
   Ref<ScheduledTimer> timer(new ScheduledTimer(io.Get()));
   OvoTest::Counter fired;
   int64_t start = Lattix::System::GetMonotonicTimeMicros();
   int64_t firedAt = 0;
   // firedAt needs no atomic: it is written before Add() and read after WaitFor(), which lock the
   // same mutex.
   timer->ExpiresFromNow(20000, [&](const boost::system::error_code&) {
      firedAt = Lattix::System::GetMonotonicTimeMicros();
      fired.Add();
   });
   ASSERT_TRUE(fired.WaitFor(1));
   EXPECT_GE(firedAt - start, 20000);
}

} // namespace
