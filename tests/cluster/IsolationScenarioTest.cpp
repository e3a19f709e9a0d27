#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/support/RunCommand.h"

// Hosts cut off from the others and from their gateway, with the default
// timers: the isolation decision, the rival masters that meet again, forged
// election datagrams, and the isolation-address monitor's events, read from
// the stand-ins' journals (IsolationChange lines, posted events, role reports).
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::ElectionDatagram;
using OvoCluster::JournalLine;
using OvoCluster::ManagementClient;
using OvoCluster::MonotonicMicros;
using OvoCluster::PeerInjector;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;
using OvoCluster::Oracle::Bound;
using OvoCluster::Oracle::Timers;

using IsolationScenario = OvoCluster::ClusterScenario;

// The default timers: H the host time-out, P the main loop's pass, I the
// pings' time-out, S the allowance a loaded machine adds.
const Timers kTimers;

int Milliseconds(int64_t micros)
{
   return static_cast<int>(micros / 1000);
}

constexpr uint16_t kElectionPort = 8182;
constexpr int kUnknownState = -1;
constexpr int kStartupState = 1;
constexpr int kSlaveState = 2;
constexpr int kMasterState = 3;
constexpr int kDead = 2;

bool HaveNft()
{
   return !OvoTest::RunCommand("command -v nft 2>/dev/null").empty();
}

// The lines after a time that start with the text.
std::vector<JournalLine> LinesAfter(const std::vector<JournalLine>& journal, const std::string& text, int64_t after)
{
   std::vector<JournalLine> lines;
   std::copy_if(journal.begin(), journal.end(), std::back_inserter(lines), [&](const JournalLine& line) {
      return line.monotonicMicros > after && StartsWith(line.Text(), text);
   });
   return lines;
}

// The role the host's last report gave, or kUnknownState. A report counts
// only from the agent's latest start.
int LastClusterState(const std::vector<JournalLine>& journal)
{
   int state = kUnknownState;
   for (const JournalLine& line : journal) {
      if (line.event == "start") {
         state = kUnknownState;
      } else if (line.event == "ClusterState") {
         state = std::atoi(line.rest.c_str() + std::string("state=").size());
      }
   }
   return state;
}

// Hosts whose last report is the state.
std::vector<int> HostsIn(const ClusterRun& run, int state)
{
   std::vector<int> hosts;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (LastClusterState(run.Journal(index)) == state) {
         hosts.push_back(index);
      }
   }
   return hosts;
}

// Waits until exactly one host reports Master and every other Slave; the
// master's index or -1.
int WaitOneMaster(ClusterRun& run, int timeoutMs)
{
   const int64_t deadline = MonotonicMicros() + static_cast<int64_t>(timeoutMs) * 1000;
   int master = -1;
   for (int index = 0; index < run.HostCount(); ++index) {
      // Each host's journal in turn, until its own deadline share is used.
      run.WaitJournal(index, [&](const std::vector<JournalLine>&) {
         std::vector<int> masters = HostsIn(run, kMasterState);
         std::vector<int> slaves = HostsIn(run, kSlaveState);
         master = masters.size() == 1 && static_cast<int>(slaves.size()) == run.HostCount() - 1 ? masters[0] : -1;
         return master >= 0;
      }, static_cast<int>(std::max<int64_t>(0, (deadline - MonotonicMicros()) / 1000)));
      if (master >= 0) {
         return master;
      }
   }
   return -1;
}

std::string DescribeRoles(const ClusterRun& run)
{
   std::string text;
   for (int index = 0; index < run.HostCount(); ++index) {
      text += " " + run.Host(index).id + "=" + std::to_string(LastClusterState(run.Journal(index)));
   }
   return text;
}

// The same configuration given to every host, so that each applies one and
// takes its isolation addresses from it and its gateway, whatever the
// replication does.
void ConfigureCluster(ClusterRun& run, const std::vector<std::pair<std::string, std::string>>& options)
{
   const std::string domain = OvoCluster::RunFaultDomain(run);
   for (int index = 0; index < run.HostCount(); ++index) {
      const ManagementClient client(run.Host(index).directory);
      ASSERT_EQ(client.SetClusterConfig(*OvoCluster::MakeClusterConfig(domain, 1, options)), "ok");
      EXPECT_TRUE(OvoCluster::WaitPersistedVersion(run, index, "clusterconfig", 1,
                                                   Milliseconds(kTimers.clusterPollInterval + kTimers.allowance)))
         << run.Host(index).id;
   }
}

double Seconds(int64_t from, int64_t to) { return (to - from) / 1e6; }

// The stamp lies within the bound of a moment the harness knows to lie
// between before and after.
void ExpectWithin(int64_t before, int64_t after, int64_t stamp, const Bound& bound)
{
   EXPECT_GE(stamp - after, bound.earliest) << Seconds(after, stamp) << " s";
   EXPECT_LE(stamp - before, bound.latest) << Seconds(before, stamp) << " s";
}

// (c) The master cut off (its election needs an accessible datastore, so the
// shared ones stay; no datastore heartbeats run here): it sees both slaves
// Dead (silent for H, then I of unanswered pings), pings its gateway
// unanswered for more than I and declares itself isolated, once, and drops
// to Startup; the other two elect a master. Healed: isolated false once, and
// one master remains with every other host its slave.
TEST_F(IsolationScenario, CutOffMasterDeclaresItselfIsolatedAndOneMasterRemainsAfterTheHeal)
{
   if (!HaveNft()) {
      GTEST_SKIP() << "the partitions need nft (scripts/setup installs nftables)";
   }
   RunOptions options;
   options.cluster = true;
   ClusterRun& run = NewRun("isolated-master", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   ConfigureCluster(run, {});

   const int64_t H = kTimers.hostTimeout;
   const int64_t P = kTimers.clusterPollInterval;
   const int64_t I = kTimers.icmpPingTimeout;
   const int64_t S = kTimers.allowance;
   // A slave's last reply up to a pass before the cut; each state change at
   // a pass, up to one late.
   const Bound dead{H - P + I, H + P + I + S};
   // The isolation pings start at the pass after the last Dead.
   const Bound isolation{dead.earliest + I, dead.latest + 2 * P + I + S};
   const int64_t cutBefore = MonotonicMicros();
   ASSERT_TRUE(run.PartitionHost(master)) << run.Error();
   const int64_t cutAfter = MonotonicMicros();
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return !LinesAfter(journal, "IsolationChange isolated=1", cutBefore).empty();
   }, Milliseconds(isolation.latest + S))) << "the cut-off master never declared itself isolated";
   std::vector<JournalLine> journal = run.Journal(master);
   const JournalLine isolated = LinesAfter(journal, "IsolationChange isolated=1", cutBefore).front();
   std::cout << "[cluster] isolated " << Seconds(cutBefore, isolated.monotonicMicros) << " s after the cut"
             << std::endl;
   ExpectWithin(cutBefore, cutAfter, isolated.monotonicMicros, isolation);
   int64_t lastDead = 0;
   for (int index : slaves) {
      const std::string deadReport = "SlaveState host=" + run.Host(index).id + " state=" + std::to_string(kDead);
      std::vector<JournalLine> lines = LinesAfter(journal, deadReport, cutBefore);
      ASSERT_FALSE(lines.empty()) << run.Host(index).id << " never Dead";
      ExpectWithin(cutBefore, cutAfter, lines.front().monotonicMicros, dead);
      lastDead = std::max(lastDead, lines.front().monotonicMicros);
   }
   EXPECT_GT(isolated.monotonicMicros - lastDead, I - P)
      << "isolated " << Seconds(lastDead, isolated.monotonicMicros) << " s after the last Dead slave";
   EXPECT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& lines) {
      return !LinesAfter(lines, "ClusterState state=" + std::to_string(kStartupState), cutBefore).empty();
   }, Milliseconds(P + S))) << "the isolated master did not drop to Startup";

   // The two others, still joined, elect one of themselves: each slave's
   // election times out on its master and runs a new one.
   std::vector<int> others = slaves;
   bool elected = false;
   const int64_t electionDeadline =
      cutBefore + H + OvoCluster::Oracle::kSlaveRead + kTimers.EPrime() + 2 * S;
   while (!elected && MonotonicMicros() < electionDeadline) {
      for (int index : others) {
         elected = elected || run.WaitJournal(index, [&](const std::vector<JournalLine>& lines) {
            return LastClusterState(lines) == kMasterState &&
                   !LinesAfter(lines, "ClusterState state=" + std::to_string(kMasterState), cutBefore).empty();
         }, 1000);
      }
   }
   EXPECT_TRUE(elected) << "no new master among the others:" << DescribeRoles(run);

   const int64_t healed = MonotonicMicros();
   ASSERT_TRUE(run.HealHost(master)) << run.Error();
   EXPECT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& lines) {
      return !LinesAfter(lines, "IsolationChange isolated=0", healed).empty();
   }, Milliseconds(kTimers.EPrime() + 2 * S))) << "no isolated=0 after the heal";
   const int single = WaitOneMaster(run, Milliseconds(kTimers.EPrime() + 2 * S));
   EXPECT_GE(single, 0) << "not one master after the heal:" << DescribeRoles(run);
   journal = run.Journal(master);
   EXPECT_EQ(LinesAfter(journal, "IsolationChange isolated=1", cutBefore).size(), 1u);
   EXPECT_EQ(LinesAfter(journal, "IsolationChange isolated=0", cutBefore).size(), 1u);
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// (d) Isolation detection off (no gateway reported, no address configured):
// a slave split off makes itself master; healed, the two masters meet, the
// less preferred verifies the other and steps down: one master within 5 s,
// every host its slave within 10 s, each of a loaded machine's allowance later.
TEST_F(IsolationScenario, SplitHostRejoinsAndTheLessPreferredMasterStepsDown)
{
   if (!HaveNft()) {
      GTEST_SKIP() << "the partitions need nft (scripts/setup installs nftables)";
   }
   RunOptions options;
   options.cluster = true;
   ClusterRun& run = NewRun("split-masters", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "gateway", "none");
   }
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   ConfigureCluster(run, {});

   const int split = slaves[0];
   const int64_t cut = MonotonicMicros();
   ASSERT_TRUE(run.PartitionHost(split)) << run.Error();
   ASSERT_TRUE(run.WaitJournal(split, [&](const std::vector<JournalLine>& journal) {
      return !LinesAfter(journal, "ClusterState state=" + std::to_string(kMasterState), cut).empty();
   }, Milliseconds(kTimers.hostTimeout + OvoCluster::Oracle::kSlaveRead + kTimers.EPrime() + 3 * kTimers.allowance)))
      << "the split host never made itself master:" << DescribeRoles(run);
   EXPECT_TRUE(LinesAfter(run.Journal(split), "IsolationChange", cut).empty()) << "detection is off";

   const int64_t healed = MonotonicMicros();
   ASSERT_TRUE(run.HealHost(split)) << run.Error();
   const int64_t oneMaster = OvoCluster::Oracle::kHealOneMaster + kTimers.allowance;
   const int64_t everySlave = OvoCluster::Oracle::kHealSlaves + kTimers.allowance;
   const int single = WaitOneMaster(run, Milliseconds(everySlave));
   const double took = Seconds(healed, MonotonicMicros());
   ASSERT_GE(single, 0) << "not one master with every host its slave:" << DescribeRoles(run);
   std::cout << "[cluster] one master, every host its slave, " << took << " s after the heal" << std::endl;
   // The first moment only one host was master.
   int64_t lastStepDown = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index == single) {
         continue;
      }
      for (const JournalLine& line : LinesAfter(run.Journal(index), "ClusterState state=", healed)) {
         if (!StartsWith(line.rest, "state=" + std::to_string(kMasterState))) {
            lastStepDown = std::max(lastStepDown, line.monotonicMicros);
            break;
         }
      }
   }
   if (lastStepDown > 0) {
      EXPECT_LE(lastStepDown - healed, oneMaster)
         << "two masters for " << Seconds(healed, lastStepDown) << " s after the heal";
   }
   EXPECT_LE(took, everySlave / 1e6);
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// (d) Forged election datagrams from inside a slave's namespace: a better
// AmMasterMsg every second in another member's name, from an address that is
// not the named host's, leaves the master in place; it is never verified,
// so it posts no "InvalidMaster" against the named host; a forged
// ForceMasterMsg changes nothing either.
TEST_F(IsolationScenario, ForgedMasterDatagramsLeaveTheMasterInPlace)
{
   RunOptions options;
   options.cluster = true;
   options.configXml = "<ovo><masterInvalidTimeout>5</masterInvalidTimeout></ovo>";
   ClusterRun& run = NewRun("forged-masters", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "gateway", "none");
   }
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   const std::string& masterId = run.Host(master).id;
   std::vector<CapturedDatagram> captured = run.Datagrams();
   auto own = std::find_if(captured.rbegin(), captured.rend(), [&](const CapturedDatagram& datagram) {
      return datagram.fromHost && datagram.message.type == OvoCluster::kAmMasterMsg &&
             datagram.message.hostId == masterId;
   });
   ASSERT_NE(own, captured.rend()) << "no AmMasterMsg of the master captured";
   const int forger = slaves[0];
   const int named = slaves[1];
   ElectionDatagram claim = own->message;
   claim.hostId = run.Host(named).id;
   claim.hostIdLength = static_cast<int32_t>(claim.hostId.size());
   claim.goodness = std::numeric_limits<uint64_t>::max();
   claim.electionId = own->message.electionId + 1;
   PeerInjector injector(run.Host(forger).holder);
   const int64_t start = MonotonicMicros();
   for (int second = 0; second < 20; ++second) {
      claim.sequence = own->message.sequence + 1000 + second;
      std::string error;
      EXPECT_TRUE(injector.SendDatagram(run.Host(master).address, kElectionPort, EncodeElectionDatagram(claim), error))
         << error;
      run.WaitJournal(master, [](const std::vector<JournalLine>&) { return false; }, 1000);
   }
   std::vector<JournalLine> journal = run.Journal(master);
   EXPECT_TRUE(LinesAfter(journal, "ClusterState", start).empty()) << "the master's role changed";
   EXPECT_TRUE(LinesAfter(journal, "Event type=com.quandrel.dw.HA.InvalidMaster", start).empty())
      << "a claim from another host's address counted against the named host";

   ElectionDatagram force = claim;
   force.type = OvoCluster::kForceMasterMsg;
   force.electionId = 0;
   const int64_t forced = MonotonicMicros();
   for (int index = 0; index < 3; ++index) {
      force.sequence = claim.sequence + 1 + index;
      std::string error;
      EXPECT_TRUE(injector.SendDatagram(run.Host(master).address, kElectionPort, EncodeElectionDatagram(force), error))
         << error;
   }
   EXPECT_FALSE(run.WaitJournal(master, [&](const std::vector<JournalLine>& lines) {
      return !LinesAfter(lines, "ClusterState", forced).empty();
   }, 8000)) << "a forged ForceMasterMsg moved the master";
   for (int index : slaves) {
      EXPECT_EQ(LastClusterState(run.Journal(index)), kSlaveState) << run.Host(index).id;
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

// (e) Poll interval 30: the gateway silenced, each host's isolation-address
// monitor posts one HostIsolationIpPingFailedEvent; restored, one
// "AllIsoAddrsPingable".
TEST_F(IsolationScenario, SilencedGatewayPostsOnePingFailureAndOneRecovery)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   options.configXml = "<ovo><isolationPollInterval>30</isolationPollInterval></ovo>";
   ClusterRun& run = NewRun("gateway-monitor", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   ConfigureCluster(run, {});

   const std::string failed = "Event type=HostIsolationIpPingFailedEvent severity=warning isolationIp=" + run.Gateway();
   const std::string pingable = "Event type=com.quandrel.dw.HA.AllIsoAddrsPingable";
   const int64_t silenced = MonotonicMicros();
   ASSERT_TRUE(run.SilenceGateway()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.WaitJournal(index, [&](const std::vector<JournalLine>& journal) {
         return !LinesAfter(journal, failed, silenced).empty();
      }, 45000)) << run.Host(index).id << " posted no ping failure";
   }
   const int64_t restored = MonotonicMicros();
   ASSERT_TRUE(run.RestoreGateway()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.WaitJournal(index, [&](const std::vector<JournalLine>& journal) {
         return !LinesAfter(journal, pingable, restored).empty();
      }, 15000)) << run.Host(index).id << " posted no recovery";
   }
   // A few retry periods more: nothing else.
   run.WaitJournal(master, [](const std::vector<JournalLine>&) { return false; }, 11000);
   for (int index = 0; index < run.HostCount(); ++index) {
      std::vector<JournalLine> journal = run.Journal(index);
      EXPECT_EQ(LinesAfter(journal, failed, silenced).size(), 1u) << run.Host(index).id;
      EXPECT_EQ(LinesAfter(journal, pingable, silenced).size(), 1u) << run.Host(index).id;
      EXPECT_TRUE(LinesAfter(journal, "IsolationChange", silenced).empty()) << "the peers still hear each other";
   }
}

// The value of "name=" in a journal line, up to the next blank.
std::string Field(const std::string& text, const std::string& name)
{
   const std::string marker = " " + name + "=";
   size_t at = text.find(marker);
   if (at == std::string::npos) {
      return std::string();
   }
   at += marker.size();
   return text.substr(at, text.find(' ', at) - at);
}

// The agent's own event manager on both hosts: the slave's ping failure goes
// to the master as message 17 and is published there with the slave's change
// tag and a key of the master's own sequence.
TEST_F(IsolationScenario, SlaveEventsReachTheMasterWithTheirTags)
{
   RunOptions options;
   options.cluster = true;
   options.hosts = 2;
   options.configXml = "<ovo><isolationPollInterval>30</isolationPollInterval></ovo>";
   options.environment = {{"OVO_STANDIN_REAL_EVENTS", "1"}};
   ClusterRun& run = NewRun("event-forwarding", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(run, slaves, why);
   ASSERT_GE(master, 0) << why;
   ASSERT_EQ(slaves.size(), 1u);
   const int slave = slaves[0];
   ConfigureCluster(run, {});

   const std::string address = "isolationIp=" + run.Gateway();
   auto pingFailures = [&](const std::vector<JournalLine>& journal) {
      std::vector<JournalLine> lines;
      for (const JournalLine& line : journal) {
         const std::string text = line.Text();
         if (StartsWith(text, "Event type=") && text.find("HostIsolationIpPingFailedEvent") != std::string::npos &&
             text.find(address) != std::string::npos) {
            lines.push_back(line);
         }
      }
      return lines;
   };
   ASSERT_TRUE(run.SilenceGateway()) << run.Error();
   ASSERT_TRUE(run.WaitJournal(slave, [&](const std::vector<JournalLine>& journal) {
      return !pingFailures(journal).empty();
   }, 45000)) << "the slave posted no ping failure";
   const std::string slaveText = pingFailures(run.Journal(slave)).front().Text();
   const std::string slaveTag = Field(slaveText, "tag");
   ASSERT_TRUE(StartsWith(slaveTag, run.Host(slave).id + ":")) << slaveText;

   const std::string masterPrefix = run.Host(master).id + ":";
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      bool fromSlave = false;
      bool own = false;
      for (const JournalLine& line : pingFailures(journal)) {
         const std::string tag = Field(line.Text(), "tag");
         fromSlave = fromSlave || tag == slaveTag;
         own = own || StartsWith(tag, masterPrefix);
      }
      return fromSlave && own;
   }, 45000)) << "the master holds not both ping failures";
   ASSERT_TRUE(run.RestoreGateway()) << run.Error();

   // On the master every published event has a key of one rising sequence:
   // its own ping failure and the slave's, each with its own host's tag.
   std::vector<long long> keys;
   bool ownSeen = false;
   for (const JournalLine& line : run.Journal(master)) {
      const std::string text = line.Text();
      if (!StartsWith(text, "Event type=")) {
         continue;
      }
      const std::string key = Field(text, "key");
      ASSERT_FALSE(key.empty()) << text;
      keys.push_back(std::atoll(key.c_str()));
      const std::string tag = Field(text, "tag");
      if (text.find(address) != std::string::npos && StartsWith(tag, masterPrefix)) {
         ownSeen = true;
      }
   }
   EXPECT_TRUE(ownSeen) << "the master's own ping failure";
   for (size_t i = 1; i < keys.size(); ++i) {
      EXPECT_LT(keys[i - 1], keys[i]) << "key " << i;
   }
}

} // namespace
