#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/ElectionStranger.h"
#include "tests/cluster/harness/KeptLogs.h"
#include "tests/cluster/harness/oracle/AgentCpu.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/Timers.h"

// A stranger on the election segment that forges every type of election
// datagram, on the real stack (the shipped agent over stand-in host agents)
// at the default timers: a cluster still forms, fails over and heals within
// the stranger's bounded cost, its agents' CPU stays near a control's, and a
// flood as fast as the stranger's socket sends leaves each agent's log the
// lines it wrote before.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::RunOptions;
using OvoCluster::Oracle::kSecond;
using OvoCluster::Oracle::MonotonicMicros;

using StrangerElectionScenario = OvoCluster::ClusterScenario;

constexpr uint16_t kElectionPort = 8182;
constexpr uint64_t kFloodDatagrams = 2000000;
// The span in which one AmMaster sender alone makes a master.
constexpr int64_t kSenderSpan = 3 * kSecond;

TEST_F(StrangerElectionScenario, AClusterFormsFailsOverAndHealsInItsBoundsWhileAStrangerForgesEveryDatagram)
{
   OvoCluster::Failover::ScenarioOptions options;
   options.realStack = true;
   const OvoCluster::Failover::ScenarioResult result =
      OvoCluster::Failover::RunScenario(OvoCluster::Failover::Kind::StrangerDatagrams, options);
   if (result.skipped) {
      GTEST_SKIP() << result.why;
   }
   RecordProperty("failover_seed", std::to_string(result.seed));
   EXPECT_EQ(result.violations, std::vector<std::string>())
      << "VM seed " << result.seed << ", run seed " << result.runSeed;
}

// The one AmMaster sender of the last span, once it came after from; -1 after the time.
int OneMaster(ClusterRun& run, int64_t from, int timeoutMs)
{
   int master = -1;
   run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      if (datagrams.empty()) {
         return false;
      }
      const int64_t last = datagrams.back().monotonicMicros;
      const std::set<int> senders =
         OvoCluster::Oracle::AmMasterSenders(datagrams, run.HostCount(), last - kSenderSpan, last + 1);
      if (last - from < kSenderSpan || senders.size() != 1) {
         return false;
      }
      master = *senders.begin();
      return true;
   }, timeoutMs);
   return master;
}

// Two million forged datagrams as fast as the stranger's socket sends them:
// from its own address, the members' and addresses no host has, in the
// members' names and one no list holds, every type, each a new election with
// versions above and below the cluster's. Each agent's kept log still holds
// the first line it wrote before, each agent runs, and there is one master.
TEST_F(StrangerElectionScenario, AFloodOfTwoMillionForgedDatagramsLeavesEachAgentsKeptLogItsFirstLine)
{
   RunOptions options;
   options.hosts = 2;
   options.shippedAgent = true;
   ClusterRun& run = NewRun("stranger-flood", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture(kElectionPort, [](const CapturedDatagram& datagram) {
      return datagram.fromHost && datagram.message.type != OvoCluster::kHostListVersionMsg;
   })) << run.Error();
   const int number = run.AddStranger();
   ASSERT_GE(number, 0) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   const int64_t started = MonotonicMicros();
   const OvoCluster::Oracle::Timers timers;
   const int electionMs = static_cast<int>((timers.EPrime() + 2 * timers.allowance) / 1000);
   ASSERT_GE(OneMaster(run, started, electionMs), 0) << "no master before the flood";

   OvoCluster::StrangerPlan plan;
   plan.model = run.Datagrams().front().message;
   for (int index = 0; index < run.HostCount(); ++index) {
      plan.members.push_back({run.Host(index).id, run.Host(index).address});
   }
   plan.ownAddress = run.Stranger(number).address;
   // Addresses of the run's range no host or stranger has.
   const std::string range = plan.ownAddress.substr(0, plan.ownAddress.rfind('.') + 1);
   for (int last = 230; last < 246; ++last) {
      plan.unlistedSources.push_back(range + std::to_string(last));
   }
   plan.unlistedId = "host-unlisted";
   std::vector<std::string> firstLines;
   std::vector<int64_t> cpuBefore;
   for (int index = 0; index < run.HostCount(); ++index) {
      std::string line;
      ASSERT_TRUE(OvoCluster::FirstKeptLogLine(run.Host(index).directory + "/log/ovo", "ovo", line))
         << run.Host(index).id << " has no log line";
      firstLines.push_back(line);
      cpuBefore.push_back(OvoCluster::Oracle::ProcessCpuMicros(run.Host(index).agent));
   }

   OvoCluster::ElectionStranger stranger(plan);
   std::string error;
   ASSERT_TRUE(stranger.Open(run.Stranger(number).holder, error)) << error;
   const int64_t floodStart = MonotonicMicros();
   const uint64_t sent = stranger.Flood(kFloodDatagrams, error);
   const int64_t floodEnd = MonotonicMicros();
   EXPECT_EQ(sent, kFloodDatagrams) << error;
   const double seconds = static_cast<double>(floodEnd - floodStart) / 1e6;
   std::vector<OvoCluster::Oracle::CpuSpan> spans;
   for (int index = 0; index < run.HostCount(); ++index) {
      spans.push_back({run.Host(index).id,
                       OvoCluster::Oracle::ProcessCpuMicros(run.Host(index).agent) - cpuBefore[index],
                       floodEnd - floodStart});
   }
   std::cout << "[cluster] " << sent << " datagrams in " << seconds << " s ("
             << static_cast<int64_t>(static_cast<double>(sent) / seconds) << " a second); the agents' CPU: "
             << OvoCluster::Oracle::CpuShares(spans) << std::endl;
   RecordProperty("flood_datagrams_per_second", std::to_string(static_cast<int64_t>(sent / seconds)));

   EXPECT_GE(OneMaster(run, floodEnd, electionMs), 0) << "no master after the flood";
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      EXPECT_TRUE(run.AgentRunning(index));
      EXPECT_TRUE(OvoCluster::KeptLogsHold(run.Host(index).directory + "/log/ovo", "ovo", firstLines[index]))
         << "the kept log lost its first line: " << firstLines[index];
   }
}

} // namespace
