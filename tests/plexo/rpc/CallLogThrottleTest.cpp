#include "plexo/rpc/CallLogThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The throttle of the lines that callers without credentials cause.

namespace {

constexpr int64_t kSecond = 1000000;

// A flood of one key lets its burst through, then one line an interval that
// counts what it stands for; another key has its own burst; a key quiet for
// an interval starts a new burst.
TEST(LogThrottleTest, AFloodLetsItsBurstThroughThenOneLineAnIntervalThatCountsTheRest)
{
   Plexo::LogThrottle throttle(3, 10 * kSecond);
   struct Case {
      const char* key;
      int64_t at;
      bool logged;
      const char* prefix;
   };
   const Case cases[] = {
      {"a", 0, true, ""},
      {"a", 1, true, ""},
      {"a", 2, true, ""},
      {"a", 3, false, ""},
      {"b", 4, true, ""},
      {"a", 9 * kSecond, false, ""},
      {"a", 10 * kSecond + 2, false, ""},
      {"a", 10 * kSecond + 3, true, "[4 times] "},
      {"a", 10 * kSecond + 4, false, ""},
      {"a", 20 * kSecond + 4, true, "[2 times] "},
      {"a", 40 * kSecond, true, ""},
      {"a", 40 * kSecond + 1, true, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.at));
      std::string prefix = "left over";
      EXPECT_EQ(c.logged, throttle.ShouldLog(c.key, c.at, prefix));
      EXPECT_EQ(c.prefix, prefix);
   }
}

} // namespace
