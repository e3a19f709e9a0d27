/*
 * Checks how long formation, failover and isolation may take, by comparing the bounds computed
 * from a Timers value with literal figures in seconds. The timers are either the defaults or read
 * from a configuration text by Timers::FromConfigXml, which also reports what it could not read.
 * FiguresOf gathers the bounds and ExpectFigures compares them, so one table row states a whole
 * set. Further tests cover unreadable values, the master's age at which the placement timeout
 * stops counting, and the message for a stamp outside its bound.
 */
#include "tests/cluster/harness/oracle/Timers.h"

#include <gtest/gtest.h>

namespace OvoCluster {
namespace Oracle {
namespace {

// Filled by position, in FiguresOf and in the tables, so the order of the fields matters: several
// share a type, and a swap would still compile. The two WithF fields keep the latest end alone, 68
// s beside a deadSlave of 27 to 53 s at the defaults.
struct Figures {
   int64_t formation;
   Bound deadSlave;
   int64_t deadSlaveWithF;
   Bound deadMaster;
   int64_t deadMasterWithF;
   Bound decision;
   Bound powerOff;
   int64_t powerOn;
};

Figures FiguresOf(const Timers& timers)
{
   return Figures{FormationLatest(timers),
                  DeadSlaveBound(timers, false),
                  DeadSlaveBound(timers, true).latest,
                  DeadMasterBound(timers, false),
                  DeadMasterBound(timers, true).latest,
                  IsolationDecisionBound(timers),
                  IsolationPowerOffBound(timers),
                  IsolationPowerOnLatest(timers)};
}

// EXPECT carries on after a mismatch, so one run shows which figures, and which end of a bound,
// have moved.
void ExpectFigures(const Figures& actual, const Figures& expected)
{
   EXPECT_EQ(actual.formation, expected.formation);
   EXPECT_EQ(actual.deadSlave.earliest, expected.deadSlave.earliest);
   EXPECT_EQ(actual.deadSlave.latest, expected.deadSlave.latest);
   EXPECT_EQ(actual.deadSlaveWithF, expected.deadSlaveWithF);
   EXPECT_EQ(actual.deadMaster.earliest, expected.deadMaster.earliest);
   EXPECT_EQ(actual.deadMaster.latest, expected.deadMaster.latest);
   EXPECT_EQ(actual.deadMasterWithF, expected.deadMasterWithF);
   EXPECT_EQ(actual.decision.earliest, expected.decision.earliest);
   EXPECT_EQ(actual.decision.latest, expected.decision.latest);
   EXPECT_EQ(actual.powerOff.earliest, expected.powerOff.earliest);
   EXPECT_EQ(actual.powerOff.latest, expected.powerOff.latest);
   EXPECT_EQ(actual.powerOn, expected.powerOn);
}

// The unit is the microsecond: S(27) is 27000000, and a "+ 1" or "- 1" beside it moves a stamp by
// a single microsecond.
constexpr int64_t S(int64_t seconds) { return seconds * kSecond; }

TEST(Bounds, AtTheDefaultTimers)
{
   // 45; 27 to 53 (68); 49 to 86 (101); isolated 14 to 27 s; 79 to 132; 216.
   ExpectFigures(FiguresOf(Timers()),
                 Figures{S(45), {S(27), S(53)}, S(68), {S(49), S(86)}, S(101), {S(14), S(27)}, {S(79), S(132)},
                         S(216)});
   EXPECT_EQ(Timers().AmMasterWindow(), S(2));
}

TEST(Bounds, FollowTheKeysARunChanges)
{
   struct Case {
      const char* name;
      std::string xml;
      // With F at 30 s instead of 15 s the WithF figures stand 30 s above the latest ends: 73 + 30
      // = 103 and 91 + 30 = 121.
      Figures expected;
   } cases[] = {
      // H 20, U 15, L 40 s, the isolation delay below its floor, a power-on list written every 60 s.
      {"host timeout and policy periods",
       "<?xml version=\"1.0\"?><ovo><hostTimeout>20</hostTimeout><!-- a note -->"
       "<policy><unknownStateMonitorPeriod>15</unknownStateMonitorPeriod></policy>"
       "<lockLeaseTimeoutUS>40000000</lockLeaseTimeoutUS><isolationPolicyDelaySec>10</isolationPolicyDelaySec>"
       "<masterInvalidTimeout>5</masterInvalidTimeout></ovo>"
       "<powerOnListWriteInterval>60</powerOnListWriteInterval>",
       Figures{S(55), {S(32), S(58)}, S(73), {S(59), S(106)}, S(121), {S(24), S(37)}, {S(99), S(152)}, S(271)}},
      // D 45 s above its floor, C 20 s, the election 8 + 12 s, F 30 s.
      {"isolation delay, heartbeat checks and election",
       "<ovo><isolationPolicyDelaySec>45</isolationPolicyDelaySec>"
       "<datastoreHeartbeatCheckInterval>20</datastoreHeartbeatCheckInterval>"
       "<startupTimeout>8</startupTimeout><electionTimeout>12</electionTimeout>"
       "<RpePlacementTimeout>30</RpePlacementTimeout></ovo>",
       Figures{S(50), {S(37), S(73)}, S(103), {S(54), S(91)}, S(121), {S(14), S(32)}, {S(94), S(152)}, S(246)}},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      std::vector<std::string> problems;
      Timers timers = Timers::FromConfigXml(test.xml, problems);
      // The XML declaration, the note and the element after </ovo> must not count as problems
      // either.
      EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
      ExpectFigures(FiguresOf(timers), test.expected);
   }
}

TEST(Bounds, KeepTheDefaultForAValueTheAgentCannotRead)
{
   struct Case {
      const char* name;
      std::string xml;
      // The default, 10 s, wherever the text gives no usable number. 99999999999999 s would be
      // about 1e20 µs, more than an int64_t holds (about 9.2e18).
      int64_t hostTimeout;
      std::string problem;
   } cases[] = {
      {"blanks before and a sign", "<ovo><hostTimeout>  +12</hostTimeout></ovo>", S(12), ""},
      {"empty", "<ovo><hostTimeout></hostTimeout></ovo>", S(10), ""},
      {"no number", "<ovo><hostTimeout>ten</hostTimeout></ovo>", S(10), "ovo.hostTimeout is not a number: \"ten\""},
      {"a unit after it", "<ovo><hostTimeout>12s</hostTimeout></ovo>", S(10), "is not a number"},
      {"too large in µs", "<ovo><hostTimeout>99999999999999</hostTimeout></ovo>", S(10), "is out of range"},
      {"not closed", "<ovo><hostTimeout>12</ovo>", S(10), "<hostTimeout> not closed"},
      {"an unknown entity", "<ovo><hostTimeout>&nbsp;12</hostTimeout></ovo>", S(10), "an unknown entity"},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      std::vector<std::string> problems;
      Timers timers = Timers::FromConfigXml(test.xml, problems);
      EXPECT_EQ(timers.hostTimeout, test.hostTimeout);
      // An empty element falls back to the default without a word; the other fallbacks must name
      // their cause.
      if (test.problem.empty()) {
         EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
      } else {
         // ASSERT, since problems[0] is read next.
         ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
         EXPECT_NE(problems[0].find(test.problem), std::string::npos) << problems[0];
      }
   }
}

TEST(Bounds, ThePlacementTimeoutWhileTheMasterIsYoung)
{
   const Timers timers;
   struct Case {
      int64_t masterStart;
      int64_t placement;
      bool withF;
   } cases[] = {
      {S(100), S(100) + S(27), true},
      {S(100), S(100) + S(95) - 1, true},
      {S(100), S(100) + S(95), false},
      {S(100), S(400), false},
   };
   for (const Case& test : cases) {
      // Labels a failure with the master's age at placement, in microseconds.
      SCOPED_TRACE(test.placement - test.masterStart);
      // The limit itself is excluded: one microsecond short of 95 s the timeout still counts, at
      // 95 s it no longer does.
      EXPECT_EQ(WithPlacementTimeout(timers, test.masterStart, test.placement), test.withF);
   }
}

TEST(Bounds, NameAStampOutsideTheBound)
{
   const Bound bound = DeadSlaveBound(Timers(), false);
   const int64_t kill = S(1000);
   // Both ends belong to the bound: 27 s and 53 s after the kill pass, while 26 s and one
   // microsecond past 53 s are named.
   EXPECT_TRUE(CheckWithin("power-on", kill, kill + S(27), bound).empty());
   EXPECT_TRUE(CheckWithin("power-on", kill, kill + S(53), bound).empty());
   std::vector<std::string> early = CheckWithin("power-on of vm-1", kill, kill + S(26), bound);
   ASSERT_EQ(early.size(), 1u);
   EXPECT_EQ(early[0], "power-on of vm-1 26000 ms after, outside 27000 to 53000 ms");
   EXPECT_EQ(CheckWithin("power-on", kill, kill + S(53) + 1, bound).size(), 1u);
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
