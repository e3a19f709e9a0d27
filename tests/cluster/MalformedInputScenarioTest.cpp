#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/cluster/harness/oracle/Timers.h"

// Peers that send what no agent writes, from inside a member's namespace with
// the injector's own encoders.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::ElectionDatagram;
using OvoCluster::EncodeElectionDatagram;
using OvoCluster::EncodeFrame;
using OvoCluster::EncodeSlaveMessagePayload;
using OvoCluster::JournalLine;
using OvoCluster::StartsWith;
using OvoCluster::LiveReport;
using OvoCluster::Has;
using OvoCluster::ClusterReports;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::MemberCredentials;
using OvoCluster::PeerInjector;
using OvoCluster::RunOptions;

using MalformedInputScenario = OvoCluster::ClusterScenario;

// The default timers, and the allowance a loaded machine adds.
const OvoCluster::Oracle::Timers kTimers;
// The injector's heartbeats on the master's certificate, one per period.
constexpr int kHeartbeatPeriodMs = 500;

constexpr uint16_t kPeerPort = 8182;
constexpr uint16_t kElectionPort = 8182;
constexpr int kCloseWaitMs = 5000;

std::string Describe(const std::vector<JournalLine>& lines, size_t from)
{
   std::string text;
   for (size_t i = from; i < lines.size(); ++i) {
      text += "\n  " + lines[i].Text();
   }
   return text;
}

// Three hosts with a master and two Live slaves. From one slave's namespace:
// frames over TLS with a member's certificate to the master's peer port, plain
// TCP garbage and malformed or foreign election datagrams to every host; each
// frame's connection is taken (a test ping answered) and then ended by the
// master. Afterwards nothing of the cluster changed. Then the master's link is
// cut while the other slave gets a master heartbeat every 0.5 s on a
// connection of the injector's with the master's own certificate: that slave
// answers none and leaves Slave within 11.5 s of the cut.
TEST_F(MalformedInputScenario, MalformedPeerInputChangesNothingAndOnlyTheMastersConnectionCountsForASlave)
{
   RunOptions options;
   options.cluster = true;
   ClusterRun& run = NewRun("malformed-input", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture(kElectionPort)) << run.Error();
   int master = 0;
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "hostagent", "2");
      if (std::strcmp(run.Host(index).id.c_str(), run.Host(master).id.c_str()) > 0) {
         master = index;
      }
   }
   std::vector<int> slaves;
   for (int index = 0; index < run.HostCount(); ++index) {
      if (index != master) {
         slaves.push_back(index);
      }
      ASSERT_TRUE(run.StartAgent(index)) << run.Error();
   }
   const int kept = slaves[0];
   const int injecting = slaves[1];
   const std::string& masterId = run.Host(master).id;
   const std::string& masterAddress = run.Host(master).address;
   ASSERT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return Has(journal, kMasterReport) && Has(journal, LiveReport(run.Host(kept).id)) &&
             Has(journal, LiveReport(run.Host(injecting).id));
   }, 60000)) << "no master " << masterId << " with both slaves Live";
   for (int index : slaves) {
      ASSERT_TRUE(run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
         return Has(journal, kSlaveReport);
      }, 20000)) << "no Slave report from " << run.Host(index).id;
   }
   std::vector<size_t> before;
   for (int index = 0; index < run.HostCount(); ++index) {
      before.push_back(ClusterReports(run.Journal(index)).size());
   }

   PeerInjector injector(run.Host(injecting).holder);
   const OvoCluster::PeerCredentials member = MemberCredentials(run.Host(injecting).directory);
   struct FrameCase {
      const char* name;
      std::string bytes;
   };
   const std::string keptId = run.Host(kept).id;
   const FrameCase frameCases[] = {
      {"length 7", EncodeFrame(7, OvoCluster::kPingMessage, "")},
      {"length 2,000,001", EncodeFrame(2000001, OvoCluster::kPingMessage, "")},
      {"type 100", EncodeFrame(100, "")},
      {"slave message of 31 bytes", EncodeFrame(OvoCluster::kSlaveMessage, EncodeSlaveMessagePayload("", 0).substr(0, 31))},
      {"slave message naming another member",
       EncodeFrame(OvoCluster::kSlaveMessage, EncodeSlaveMessagePayload(keptId, static_cast<int32_t>(keptId.size())))},
      {"slave message of an unlisted host", EncodeFrame(OvoCluster::kSlaveMessage, EncodeSlaveMessagePayload("host-unlisted", 13))},
   };
   for (const FrameCase& frameCase : frameCases) {
      SCOPED_TRACE(frameCase.name);
      PeerInjector::Exchange exchange = injector.SendOverTls(masterAddress, kPeerPort, member, frameCase.bytes, kCloseWaitMs);
      EXPECT_TRUE(exchange.connected) << exchange.error;
      EXPECT_TRUE(exchange.pingAnswered) << exchange.error;
      EXPECT_TRUE(exchange.closedByPeer) << "the master kept the connection";
   }
   // A plaintext master heartbeat and garbage where a TLS handshake belongs.
   const std::string garbage = EncodeFrame(OvoCluster::kHeartbeatMessage, "") + std::string(64, '\xa5');
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE("plain TCP to " + run.Host(index).id);
      PeerInjector::Exchange exchange = injector.SendOverTcp(run.Host(index).address, kPeerPort, garbage, kCloseWaitMs);
      EXPECT_TRUE(exchange.connected) << exchange.error;
      EXPECT_TRUE(exchange.closedByPeer) << "the handshake was not refused";
   }

   // Each datagram, were it taken, would be a listed host claiming mastership
   // with the greatest goodness; only one field makes each foreign or malformed.
   ElectionDatagram claim;
   ASSERT_TRUE(OvoCluster::LatestMasterClaim(run.Datagrams(), masterId, claim)) << "no AmMasterMsg of the master captured";
   claim.hostId = run.Host(injecting).id;
   claim.hostIdLength = static_cast<int32_t>(claim.hostId.size());
   claim.goodness = std::numeric_limits<uint64_t>::max();
   claim.sequence = 1;
   for (const auto& datagram : OvoCluster::RefusedElectionDatagrams(claim, "host-unlisted")) {
      for (int index = 0; index < run.HostCount(); ++index) {
         std::string error;
         EXPECT_TRUE(injector.SendDatagram(run.Host(index).address, kElectionPort, datagram.second, error))
            << datagram.first << ": " << error;
      }
   }
   // The capture's own decoder reads them as sent, to both other hosts.
   auto injected = [&](const CapturedDatagram& datagram) {
      return datagram.fromHost && datagram.link == injecting && datagram.message.goodness == claim.goodness;
   };
   EXPECT_TRUE(run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      return std::count_if(datagrams.begin(), datagrams.end(), injected) == 2 * 5;
   }, 5000)) << "the 312-byte datagrams did not reach the wire as encoded";
   for (const CapturedDatagram& datagram : run.Datagrams()) {
      if (injected(datagram)) {
         const ElectionDatagram& message = datagram.message;
         EXPECT_TRUE(message.hostIdLength == -1 || message.hostIdLength == 101 || message.build == claim.build + 1 ||
                     message.faultDomainId == "fd-other" || message.hostId == "host-unlisted")
            << "an injected datagram decoded as none of the cases: " << message.hostId;
      }
   }

   // A few liveness rounds: no report of any kind, on any host.
   EXPECT_FALSE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return ClusterReports(journal).size() != before[master];
   }, 5000)) << Describe(ClusterReports(run.Journal(master)), before[master]);
   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      std::vector<JournalLine> reports = ClusterReports(run.Journal(index));
      EXPECT_EQ(reports.size(), before[index]) << Describe(reports, before[index]);
      EXPECT_TRUE(run.AgentRunning(index));
   }

   // The master's own certificate on another connection than the slave's to
   // the master: its heartbeats are not the master's.
   std::string error;
   ASSERT_TRUE(injector.StartRepeating(run.Host(kept).address, kPeerPort, MemberCredentials(run.Host(master).directory),
                                       EncodeFrame(OvoCluster::kHeartbeatMessage, ""), kHeartbeatPeriodMs, error))
      << error;
   const size_t keptReports = ClusterReports(run.Journal(kept)).size();
   const int64_t cut = OvoCluster::MonotonicMicros();
   ASSERT_TRUE(run.CutLink(master)) << run.Error();
   // The slave's election gives its master up once it has heard nothing of it
   // for H, at its next one-second read.
   const int64_t latest = kTimers.hostTimeout + OvoCluster::Oracle::kSlaveRead + kTimers.allowance;
   JournalLine left;
   const bool changed = run.WaitJournal(kept, [&](const std::vector<JournalLine>& journal) {
      std::vector<JournalLine> reports = ClusterReports(journal);
      for (size_t i = keptReports; i < reports.size(); ++i) {
         if (reports[i].event == "ClusterState" && reports[i].monotonicMicros >= cut) {
            left = reports[i];
            return true;
         }
      }
      return false;
   }, static_cast<int>((latest + kTimers.allowance) / 1000));
   PeerInjector::RepeatReport report = injector.StopRepeating();
   ASSERT_TRUE(changed) << run.Host(kept).id << " still Slave " << (latest + kTimers.allowance) / 1000000
                        << " s after its master's link was cut";
   RecordProperty("cut_to_not_slave_ms", std::to_string((left.monotonicMicros - cut) / 1000));
   EXPECT_FALSE(StartsWith(left.Text(), kSlaveReport)) << left.Text();
   EXPECT_LE(left.monotonicMicros - cut, latest) << left.Text();
   EXPECT_TRUE(report.connected && report.pingAnswered) << report.error;
   // The injector keeps to its period, catching up when it ran late; it may
   // be as late as the allowance when stopped.
   EXPECT_GE(report.framesWritten, (left.monotonicMicros - cut - kTimers.allowance) / (kHeartbeatPeriodMs * 1000))
      << "fewer heartbeats than one per period";
   EXPECT_EQ(report.framesReceived[OvoCluster::kHeartbeatReplyMessage], 0) << "heartbeats answered off the master connection";
   EXPECT_FALSE(report.closedByPeer) << "the heartbeats went nowhere";
   for (int index = 0; index < run.HostCount(); ++index) {
      EXPECT_TRUE(run.AgentRunning(index)) << run.Host(index).id;
   }
}

} // namespace
