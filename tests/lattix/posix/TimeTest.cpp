/*
 * Checks that the three clock readers count in microseconds, the wall clock against time() and the
 * other two against CLOCK_MONOTONIC.
 */
#include "lattix/posix/Time.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

using namespace Lattix::System;

TEST(Clocks, CountMicroseconds)
{
   int64_t wall = GetSystemTimeMicros();
   int64_t seconds = static_cast<int64_t>(time(nullptr));
   EXPECT_LE(wall / 1000000 - seconds, 1);
   EXPECT_GE(wall / 1000000 - seconds, -1);

   int64_t monotonic = GetMonotonicTimeMicros();
   uint64_t timer = GetSystemTimerMicros();
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   // Taken after both readings, so neither may exceed it; a reading in another unit would miss the
   // one-second window below.
   int64_t reference = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
   EXPECT_LE(monotonic, reference);
   EXPECT_GT(monotonic, reference - 1000000);
   EXPECT_LE(static_cast<int64_t>(timer), reference);
   EXPECT_GT(static_cast<int64_t>(timer), reference - 1000000);
   EXPECT_LE(monotonic, GetMonotonicTimeMicros());
}

} // namespace
