#include "tests/cluster/harness/oracle/AgentCpu.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/cluster/harness/oracle/Processes.h"

namespace OvoCluster {
namespace Oracle {
namespace {

constexpr int64_t kSpan = 60 * 1000000LL;

// Shares of one core over a minute, as spans.
std::vector<CpuSpan> Spans(const std::vector<std::pair<std::string, double>>& shares)
{
   std::vector<CpuSpan> spans;
   for (const auto& entry : shares) {
      spans.push_back({entry.first, static_cast<int64_t>(entry.second * kSpan), kSpan});
   }
   return spans;
}

TEST(AgentCpu, EachAttackedAgentIsHeldAgainstTheControlsAgentOfItsRank)
{
   struct Case {
      const char* name;
      std::vector<std::pair<std::string, double>> attacked;
      std::vector<std::pair<std::string, double>> control;
      std::vector<std::string> named;
   };
   const std::vector<Case> cases = {
      {"the same shares", {{"h1", 0.05}, {"h2", 0.02}}, {{"h1", 0.05}, {"h2", 0.02}}, {}},
      // The master is h3 in one run and h1 in the other: ranks, not hosts.
      {"roles on other hosts", {{"h1", 0.02}, {"h3", 0.06}}, {{"h1", 0.05}, {"h3", 0.02}}, {}},
      {"just within the margin", {{"h1", 0.149}, {"h2", 0.02}}, {{"h1", 0.05}, {"h2", 0.02}}, {}},
      {"the master over", {{"h1", 0.16}, {"h2", 0.02}}, {{"h1", 0.05}, {"h2", 0.02}}, {"h1"}},
      // A slave that took the master's place at the top pairs with the
      // control's master, and the master then with the control's slave.
      {"a slave over", {{"h1", 0.05}, {"h2", 0.20}}, {{"h1", 0.05}, {"h2", 0.02}}, {"h2"}},
      {"both over by rank", {{"h1", 0.14}, {"h2", 0.20}}, {{"h1", 0.05}, {"h2", 0.02}}, {"h2", "h1"}},
      {"every agent over", {{"h1", 0.30}, {"h2", 0.25}}, {{"h1", 0.05}, {"h2", 0.02}}, {"h1", "h2"}},
      {"below the control", {{"h1", 0.01}, {"h2", 0.01}}, {{"h1", 0.05}, {"h2", 0.02}}, {}},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      const std::vector<std::string> violations =
         CpuAboveControl("formation", Spans(test.attacked), Spans(test.control), 0.10);
      ASSERT_EQ(violations.size(), test.named.size()) << (violations.empty() ? "" : violations.front());
      for (size_t number = 0; number < violations.size(); ++number) {
         EXPECT_EQ(violations[number].rfind("formation: the agent of " + test.named[number] + " took ", 0), 0u)
            << violations[number];
      }
   }
}

TEST(AgentCpu, AnotherCountOfAgentsIsNamed)
{
   const std::vector<std::string> violations =
      CpuAboveControl("failover", Spans({{"h2", 0.01}}), Spans({{"h2", 0.01}, {"h3", 0.01}}), 0.10);
   ASSERT_EQ(violations.size(), 1u);
   EXPECT_EQ(violations[0], "failover: 1 agents measured against 2 of the control");
}

TEST(AgentCpu, AProcessesCpuTimeGrowsWithTheWorkItDoesAndIsNoneOnceItIsGone)
{
   const int64_t before = ProcessCpuMicros(getpid());
   ASSERT_GE(before, 0);
   // A quarter second of this thread's own CPU time, read from its own clock.
   timespec start;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
   volatile uint64_t sum = 0;
   for (;;) {
      for (int i = 0; i < 100000; ++i) {
         sum = sum + static_cast<uint64_t>(i);
      }
      timespec now;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) >= 250000000LL) {
         break;
      }
   }
   const int64_t after = ProcessCpuMicros(getpid());
   // The kernel counts in ticks: a tick either way.
   EXPECT_GE(after - before, 250000 - 20000);
   EXPECT_EQ(ProcessCpuMicros(0), -1);
   EXPECT_EQ(ProcessCpuMicros(4194304 + 1), -1);
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
