/*
 * Tests the map of bad addresses against a clock moved by hand and a captured log. Most rules are
 * covered by a table of scenarios, each a list of timed steps replayed on a fresh map; separate
 * tests cover the long-term credential warning, the configured thresholds and the dump text.
 * Expected log lines are part of the contract checked here, so rewording a message in the map
 * breaks these tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cluster/BadIPMap.h"
#include "agent/cluster/ClusterLog.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::Cluster::BadIPMap;
using Ivex::Cluster::BadIPThresholds;

// One second in the test clock's unit, microseconds.
constexpr int64_t kSecond = 1000000;
const char* const kAddress = "198.18.0.5";

enum class Step { MarkUnreachable, MarkInvalidCredentials, ClearUnreachable, ClearInvalidCredentials, Check };

// One step of a scenario. The defaults suit steps that expect neither a bad address nor a log
// line.
struct Action {
   // Relative to the previous step, not to the scenario's start.
   int64_t afterSeconds;  // the clock moves this far first
   Step step;
   bool bad = false;      // for Check
   int32_t reason = -1;   // for a bad Check
   // Empty means that the log is not checked for this step.
   std::string line = ""; // logged by this action
};

struct Scenario {
   const char* what;
   std::vector<Action> actions;
   // Whether an entry remains, which differs from being bad: an address may be listed while a
   // check answers false.
   bool inMapAtEnd;
};

class BadIPMapTest : public ::testing::Test {
protected:
   // The comma expression calls Get for its effect and stores true. As started_ is the first
   // member, the application exists before the clock, log and level members are built.
   BadIPMapTest() : started_((OvoTest::CommonTestApp::Get(), true)) {}

   // Gives an empty text for a map without entries, which the scenarios use to see whether an
   // entry is left.
   std::string Dump(BadIPMap& map)
   {
      Lattix::Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      map.Dump(writer.Get(), "  ", "     ");
      return writer->GetString();
   }

   bool started_;
   OvoTest::TestClock clock_;
   OvoTest::CapturedLog log_;
   // Raises the cluster logger's level so that the lines the scenarios expect reach the captured
   // log.
   OvoTest::RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), 7};
};

// The limits are inclusive: 60 seconds after the last mark an address is still bad, at 61 it is
// not. In the first scenario the marks fall at 0 and 59 seconds, so the check at 119 answers bad
// and the one at 120 good. The new mark that follows counts as a first one, which leaves the
// address listed but not bad.
TEST_F(BadIPMapTest, ReasonsCountAsBadForTheirTimes)
{
   // The second scenario marks at 0 and 61 seconds and is still bad: with no check in between, the
   // first mark has not expired. In the third, expired credentials leave the entry in place, so
   // the same line is logged again at 1061 seconds.
   const Scenario scenarios[] = {
      {"two unreachable marks within 60 s, gone 61 s after the last",
       {{0, Step::MarkUnreachable, false, -1, "IP 198.18.0.5 marked bad for reason Unreachable IP"},
        {0, Step::Check, false},
        {59, Step::MarkUnreachable},
        {0, Step::Check, true, BadIPMap::UNREACHABLE},
        {60, Step::Check, true, BadIPMap::UNREACHABLE},
        {1, Step::Check, false, -1, "61 seconds since IP 198.18.0.5 declared bad - removing from bad ip map"},
        {0, Step::MarkUnreachable},
        {0, Step::Check, false}},  // counting starts again
       true},
      {"an unreachable reason expires only when checked",
       {{0, Step::MarkUnreachable}, {61, Step::MarkUnreachable}, {0, Step::Check, true, BadIPMap::UNREACHABLE},
        {61, Step::Check, false, -1, "IP 198.18.0.5 no longer bad for reason Unreachable IP"}},
       false},
      {"invalid credentials bad for 60 s, then declared good until cleared",
       {{0, Step::MarkInvalidCredentials, false, -1, "Blacklisting ip address 198.18.0.5 for 60 seconds"},
        {0, Step::Check, true, BadIPMap::INVALID_CREDENTIALS},
        {60, Step::Check, true, BadIPMap::INVALID_CREDENTIALS},
        {1, Step::Check, false, -1, "198.18.0.5 has been in bad ip map long enough so declaring good"},
        {1000, Step::Check, false, -1, "198.18.0.5 has been in bad ip map long enough so declaring good"}},
       true},
      {"a success clears invalid credentials",
       {{0, Step::MarkInvalidCredentials},
        {1, Step::ClearInvalidCredentials, false, -1, "IP 198.18.0.5 no longer bad for reason Invalid Credentials"},
        {0, Step::Check, false},
        {0, Step::ClearInvalidCredentials}},
       false},
      {"both reasons answer invalid credentials first",
       {{0, Step::MarkUnreachable}, {0, Step::MarkUnreachable}, {0, Step::MarkInvalidCredentials},
        {0, Step::Check, true, BadIPMap::INVALID_CREDENTIALS}, {0, Step::ClearInvalidCredentials},
        {0, Step::Check, true, BadIPMap::UNREACHABLE}, {0, Step::ClearUnreachable}},
       false},
      {"expired unreachable beside invalid credentials keeps the entry",
       {{0, Step::MarkUnreachable}, {0, Step::MarkUnreachable}, {0, Step::MarkInvalidCredentials},
        {61, Step::Check, false, -1, "61 seconds since IP 198.18.0.5 declared bad - removing from bad ip map"},
        {0, Step::MarkInvalidCredentials}, {0, Step::Check, true, BadIPMap::INVALID_CREDENTIALS}},
       true},
   };
   for (const Scenario& scenario : scenarios) {
      SCOPED_TRACE(scenario.what);
      // The map is new for each scenario, but clock and log carry on, so steps must not rely on
      // absolute times.
      BadIPMap map{BadIPThresholds()};
      for (size_t index = 0; index < scenario.actions.size(); ++index) {
         const Action& action = scenario.actions[index];
         SCOPED_TRACE(index);
         clock_.Advance(action.afterSeconds * kSecond);
         // Remembers where the log ends, so that a line from an earlier step cannot satisfy this
         // one.
         size_t logged = log_.Text().size();
         switch (action.step) {
         case Step::MarkUnreachable: map.MarkIPUnreachable(kAddress); break;
         case Step::MarkInvalidCredentials: map.MarkIPInvalidCredentials(kAddress); break;
         case Step::ClearUnreachable: map.ClearIPUnreachable(kAddress); break;
         case Step::ClearInvalidCredentials: map.ClearIPInvalidCredentials(kAddress); break;
         case Step::Check: {
            int32_t reason = -1;
            EXPECT_EQ(map.IsIPBad(kAddress, reason), action.bad);
            // The reason is compared for a bad address alone.
            if (action.bad) {
               EXPECT_EQ(reason, action.reason);
            }
            break;
         }
         }
         if (!action.line.empty()) {
            EXPECT_NE(log_.Text().substr(logged).find(action.line), std::string::npos) << log_.Text().substr(logged);
         }
      }
      EXPECT_EQ(!Dump(map).empty(), scenario.inMapAtEnd) << Dump(map);
      // An address that was not marked is not bad, and the caller's reason keeps its value.
      int32_t untouched = 7;
      EXPECT_FALSE(map.IsIPBad("198.18.0.99", untouched));
      EXPECT_EQ(untouched, 7);
   }
}

// Marks fall at 0, 299, 300 and 500 seconds. The warning appears at exactly 300, although its text
// says "more than", and the mark at 500 adds no second one.
TEST_F(BadIPMapTest, LongTermCredentialFailuresWarnOnce)
{
   BadIPMap map{BadIPThresholds()};
   const std::string warning = "IP 198.18.0.5 has had invalid credentials for more than 300 seconds";
   auto warnings = [&]() {
      std::string text = log_.Text();
      size_t count = 0;
      for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
         ++count;
      }
      return count;
   };
   // Comparing with a starting count makes the test independent of what the log held before.
   size_t before = warnings();
   map.MarkIPInvalidCredentials(kAddress);
   clock_.Advance(299 * kSecond);
   map.MarkIPInvalidCredentials(kAddress);
   EXPECT_EQ(warnings(), before);
   clock_.Advance(1 * kSecond);
   map.MarkIPInvalidCredentials(kAddress);
   EXPECT_EQ(warnings(), before + 1);
   clock_.Advance(200 * kSecond);
   map.MarkIPInvalidCredentials(kAddress);
   EXPECT_EQ(warnings(), before + 1);
}

TEST_F(BadIPMapTest, ThresholdsComeFromTheSettings)
{
   OvoTest::CommonTestApp::Get().Rewrite("<ovo><hostBlacklistTime>5</hostBlacklistTime>"
                                         "<unreachableIPCountThreshold>3</unreachableIPCountThreshold>"
                                         "<maxUnreachableIPTime>20</maxUnreachableIPTime></ovo>");
   BadIPThresholds thresholds = BadIPThresholds::Read();
   // Restores the empty settings before the expectations, so a failing one cannot leave the
   // changed values to later tests. The thresholds already read keep their values.
   OvoTest::CommonTestApp::Get().Rewrite("");
   EXPECT_EQ(thresholds.hostBlacklistTime, 5 * kSecond);
   // Not among the settings written above, so it shows the default.
   EXPECT_EQ(thresholds.badHostLogThreshold, 300 * kSecond);
   EXPECT_EQ(thresholds.unreachableIPCountThreshold, 3);
   EXPECT_EQ(thresholds.maxUnreachableIPTime, 20 * kSecond);
   // A new read sees the restored settings and gives the default of 60 seconds.
   EXPECT_EQ(BadIPThresholds::Read().hostBlacklistTime, 60 * kSecond);

   BadIPMap map(thresholds);
   int32_t reason = -1;
   map.MarkIPUnreachable(kAddress);
   map.MarkIPUnreachable(kAddress);
   // Two marks would be enough by default; with a threshold of 3 it takes the third.
   EXPECT_FALSE(map.IsIPBad(kAddress, reason));
   map.MarkIPUnreachable(kAddress);
   EXPECT_TRUE(map.IsIPBad(kAddress, reason));
   map.MarkIPInvalidCredentials("198.18.0.6");
   // Six seconds exceed the configured 5, while under the default of 60 the address would still be
   // bad.
   clock_.Advance(6 * kSecond);
   EXPECT_FALSE(map.IsIPBad("198.18.0.6", reason));
}

// The unreachable mark is 10 + 3 = 13 seconds old and the credentials mark 3. Credentials come
// first although they were marked second, and a single unreachable mark is already shown, before
// it would count as bad in a check.
TEST_F(BadIPMapTest, DumpShowsEachReason)
{
   BadIPMap map{BadIPThresholds()};
   EXPECT_EQ(Dump(map), "");
   map.MarkIPUnreachable(kAddress);
   clock_.Advance(10 * kSecond);
   map.MarkIPInvalidCredentials(kAddress);
   clock_.Advance(3 * kSecond);
   EXPECT_EQ(Dump(map),
             "  Bad IPs:\n"
             "  198.18.0.5 bad\n"
             "     Invalid Credentials for 3 seconds, last time 3 seconds ago\n"
             "     Unreachable for 13 seconds, last time 13 seconds ago\n");
}

} // namespace
