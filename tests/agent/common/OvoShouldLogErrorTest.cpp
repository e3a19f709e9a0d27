#include "agent/common/OvoShouldLogError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TestClock.h"

namespace {

constexpr int64_t kSecond = 1000000;

struct Occurrence {
   int64_t atSeconds;
   bool logged;
   std::string prefix;
};

// Runs the occurrences of one key against limit 5 and interval 60 s, the
// election's settings, in virtual time starting at second 0.
void Expect(const std::vector<Occurrence>& occurrences)
{
   OvoTest::TestClock clock;
   int64_t start = clock.GetMonotonicTimeMicros();
   LogErrorMap entries;
   for (const Occurrence& occurrence : occurrences) {
      clock.Advance(start + occurrence.atSeconds * kSecond - clock.GetMonotonicTimeMicros());
      std::string prefix = "stale";
      bool logged = OvoShouldLogError("198.18.0.2", entries, 5, 60 * kSecond, prefix);
      EXPECT_EQ(occurrence.logged, logged) << "at " << occurrence.atSeconds << " s";
      EXPECT_EQ(occurrence.prefix, prefix) << "at " << occurrence.atSeconds << " s";
   }
}

TEST(OvoShouldLogErrorTest, ABurstPassesItsLimitThenOneLinePerIntervalTellsTheCount)
{
   Expect({{0, true, ""},    {1, true, ""},    {2, true, ""},    {3, true, ""},
           {4, true, ""},    {10, false, ""},  {20, false, ""},  {30, false, ""},
           {40, false, ""},  {50, false, ""},  {60, false, ""},  {70, true, "[7 times] "},
           {75, false, ""},  {131, true, "[2 times] "}});
}

TEST(OvoShouldLogErrorTest, APauseLongerThanTheIntervalStartsTheCountAgainWithoutAPrefix)
{
   Expect({{0, true, ""}, {1, true, ""}, {2, true, ""}, {3, true, ""}, {4, true, ""}, {5, false, ""},
           {6, false, ""}, {200, true, ""}, {201, true, ""}, {202, true, ""}, {203, true, ""},
           {204, true, ""}, {205, false, ""}});
}

TEST(OvoShouldLogErrorTest, KeysAreThrottledApart)
{
   OvoTest::TestClock clock;
   LogErrorMap entries;
   std::string prefix;
   for (int i = 0; i < 6; ++i) {
      OvoShouldLogError("a", entries, 5, 60 * kSecond, prefix);
   }
   EXPECT_FALSE(OvoShouldLogError("a", entries, 5, 60 * kSecond, prefix));
   EXPECT_TRUE(OvoShouldLogError("b", entries, 5, 60 * kSecond, prefix));
   EXPECT_EQ(2u, entries.size());
   EXPECT_EQ(7u, entries["a"]->count);
}

} // namespace
