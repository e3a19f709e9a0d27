/*
 * Feeds a fixed sequence of error codes to one recorder and checks after each the current error,
 * the previous one and the time of failure, on a clock the test moves by hand.
 */
#include "agent/cluster/datastore/IOError.h"

#include <errno.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"

namespace {

class Recorder : public Ivex::Cluster::IOError {};

TEST(IOErrorTest, AnErrorLastsUntilASuccessAndBusyCountsAsOne)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::TestClock clock;
   struct Step {
      int32_t recorded;
      int32_t current;
      int32_t last;
      bool currentTimed;
   };
   const std::vector<Step> steps = {
      {0, 0, 0, false},
      {EIO, EIO, 0, true},
      {ENOSPC, ENOSPC, 0, true},  // a second error replaces the first
      {EBUSY, 0, ENOSPC, false},  // another holder's lock is no failure
      {EACCES, EACCES, ENOSPC, true},
      {0, 0, EACCES, false},
      {0, 0, EACCES, false},
   };
   Recorder record;
   for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      clock.Advance(1000);
      const int64_t now = clock.GetMonotonicTimeMicros();
      record.Record(steps[i].recorded);
      EXPECT_EQ(steps[i].current, record.GetIOError());
      EXPECT_EQ(steps[i].last, record.GetLastIOError());
      EXPECT_EQ(steps[i].currentTimed ? now : 0, record.GetIOFailTime());
   }
   // The previous error keeps the time it happened.
   EXPECT_EQ(clock.GetMonotonicTimeMicros() - 2000, record.GetLastIOFailTime());
}

} // namespace
