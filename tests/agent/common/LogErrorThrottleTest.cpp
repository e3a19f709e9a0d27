#include "agent/common/LogErrorThrottle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestClock.h"

namespace {

constexpr int64_t kSecond = 1000000;

// Several threads log one key at once: the burst's limit passes, no more, and the
// line after the interval tells how many it stands for.
TEST(LogErrorThrottleTest, ThreadsLoggingOneKeyShareItsCount)
{
   OvoTest::TestClock clock;
   LogErrorThrottle throttle(5, 60 * kSecond);
   std::atomic<int> logged{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&]() {
         std::string prefix;
         for (int i = 0; i < 2000; ++i) {
            if (throttle.ShouldLog("198.18.0.2 stream truncated", prefix)) {
               ++logged;
            }
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_EQ(5, logged.load());
   clock.Advance(30 * kSecond);
   std::string prefix;
   ASSERT_FALSE(throttle.ShouldLog("198.18.0.2 stream truncated", prefix));
   clock.Advance(31 * kSecond);
   ASSERT_TRUE(throttle.ShouldLog("198.18.0.2 stream truncated", prefix));
   EXPECT_EQ("[15997 times] ", prefix);
}

TEST(LogErrorThrottleTest, KeysAreBoundedDroppingTheQuietFirst)
{
   struct Case {
      const char* name;
      std::vector<std::pair<int64_t, std::string>> occurrences;  // second, key
      size_t keysAfter;
      std::string stillThrottled;  // a key that must have kept its count
   };
   const Case cases[] = {
      {"full of busy keys: the quietest goes",
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}},
       3,
       "c"},
      {"keys quiet for longer than the interval all go",
       {{0, "a"}, {1, "b"}, {100, "c"}, {101, "d"}},
       2,
       "c"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::TestClock clock;
      const int64_t start = clock.GetMonotonicTimeMicros();
      LogErrorThrottle throttle(1, 60 * kSecond, 3);
      std::string prefix;
      for (const auto& occurrence : c.occurrences) {
         clock.Advance(start + occurrence.first * kSecond - clock.GetMonotonicTimeMicros());
         EXPECT_TRUE(throttle.ShouldLog(occurrence.second, prefix)) << occurrence.second;
      }
      EXPECT_EQ(c.keysAfter, throttle.KeyCount());
      EXPECT_FALSE(throttle.ShouldLog(c.stillThrottled, prefix));
   }
}

// Ten thousand addresses, each failing once: the map never holds more than its bound.
TEST(LogErrorThrottleTest, ManyAddressesNeverGrowTheMapPastItsBound)
{
   OvoTest::TestClock clock;
   LogErrorThrottle throttle(5, 60 * kSecond, 256);
   std::string prefix;
   for (int i = 0; i < 10000; ++i) {
      EXPECT_TRUE(throttle.ShouldLog("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), prefix));
      ASSERT_LE(throttle.KeyCount(), 256u);
   }
}

} // namespace
