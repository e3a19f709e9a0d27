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
      std::vector<bool> logged;
      size_t keysAfter;
      std::string stillThrottled;  // a key that must have kept its count
   };
   const Case cases[] = {
      {"full of busy keys: new ones share one count",
       {{0, "a"}, {1, "b"}, {2, "c"}, {3, "d"}, {4, "e"}},
       {true, true, true, true, false},
       3,
       "c"},
      {"keys quiet for longer than the interval all go",
       {{0, "a"}, {1, "b"}, {100, "c"}, {101, "d"}},
       {true, true, true, true},
       2,
       "c"},
      {"a key quiet for longer than the interval makes room",
       {{0, "a"}, {30, "b"}, {31, "c"}, {32, "d"}, {61, "e"}, {62, "f"}},
       {true, true, true, true, true, false},
       3,
       "e"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::TestClock clock;
      const int64_t start = clock.GetMonotonicTimeMicros();
      LogErrorThrottle throttle(1, 60 * kSecond, 3);
      std::string prefix;
      for (size_t i = 0; i < c.occurrences.size(); ++i) {
         const auto& occurrence = c.occurrences[i];
         clock.Advance(start + occurrence.first * kSecond - clock.GetMonotonicTimeMicros());
         EXPECT_EQ(c.logged[i], throttle.ShouldLog(occurrence.second, prefix)) << occurrence.second;
      }
      EXPECT_EQ(c.keysAfter, throttle.KeyCount());
      EXPECT_FALSE(throttle.ShouldLog(c.stillThrottled, prefix));
   }
}

// Ten thousand addresses, each failing once and then again a minute later: the map never
// holds more than its bound, and past it the addresses log as one key would, their lines
// marked as such.
TEST(LogErrorThrottleTest, ManyAddressesLogAsTheBoundsKeysAndOneMore)
{
   OvoTest::TestClock clock;
   LogErrorThrottle throttle(5, 60 * kSecond, 256);
   for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "the first burst" : "a minute later");
      int logged = 0;
      std::string prefix;
      std::string lastPrefix;
      for (int i = 0; i < 10000; ++i) {
         if (throttle.ShouldLog("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), prefix)) {
            ++logged;
            lastPrefix = prefix;
         }
         ASSERT_LE(throttle.KeyCount(), 256u);
      }
      EXPECT_EQ(256 + 5, logged);
      EXPECT_EQ("[1 times among others] ", lastPrefix);
      clock.Advance(61 * kSecond);
   }
}

// Forged sources fill the map with busy keys; a reserved key (a member's address)
// still gets its own count, so its lines pass as they would alone, while every other
// new key shares the one count.
TEST(LogErrorThrottleTest, AReservedKeyKeepsItsOwnCountWhileOthersFillTheMap)
{
   OvoTest::TestClock clock;
   LogErrorThrottle throttle(5, 60 * kSecond, 64);
   std::string prefix;
   int othersLogged = 0;
   int memberLogged = 0;
   for (int i = 0; i < 20000; ++i) {
      if (throttle.ShouldLog("198.19." + std::to_string(i / 250) + "." + std::to_string(i % 250), prefix)) {
         ++othersLogged;
      }
      if (i % 1000 == 999 && throttle.ShouldLog("198.18.0.9", prefix, true)) {
         ++memberLogged;
      }
   }
   EXPECT_EQ(64 + 5, othersLogged);
   // Twenty lines of the member's within the interval: the level, as with no flood.
   EXPECT_EQ(5, memberLogged);
   EXPECT_EQ(65u, throttle.KeyCount());
   clock.Advance(61 * kSecond);
   ASSERT_TRUE(throttle.ShouldLog("198.18.0.9", prefix, true));
   EXPECT_EQ("", prefix) << "a new burst after a quiet interval";
}

} // namespace
