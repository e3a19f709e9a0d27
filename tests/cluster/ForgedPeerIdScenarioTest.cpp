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
#include "tests/cluster/harness/PersistedFiles.h"
#include "tests/cluster/harness/oracle/Timers.h"

// Peers that name a host they are not: this host itself, or a third member,
// in a slave message or an election datagram, sent from inside a member's
// namespace with the injector's own encoders.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterReports;
using OvoCluster::ClusterRun;
using OvoCluster::ElectionDatagram;
using OvoCluster::EncodeElectionDatagram;
using OvoCluster::EncodeFrame;
using OvoCluster::EncodeSlaveMessagePayload;
using OvoCluster::Has;
using OvoCluster::JournalLine;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::LiveReport;
using OvoCluster::MemberCredentials;
using OvoCluster::PeerInjector;
using OvoCluster::RunOptions;

using ForgedPeerIdScenario = OvoCluster::ClusterScenario;

constexpr uint16_t kPeerPort = 8182;
constexpr uint16_t kElectionPort = 8182;
// Where a forged datagram sends a fetch or a verification: the injector's own
// listener, beside the member's agent.
constexpr uint16_t kLurePort = 8191;
// The default timers, and the allowance a loaded machine adds.
const OvoCluster::Oracle::Timers kTimers;
constexpr int Milliseconds(int64_t micros)
{
   return static_cast<int>(micros / 1000);
}
// A refused connection is closed as its message is read: up to the allowance.
const int kCloseWaitMs = Milliseconds(kTimers.allowance);
// What must not happen is given a few of the agents' passes to show.
constexpr int kLureWaitMs = 6000;
constexpr int kSettleMs = 5000;
constexpr int kSlaveWaitMs = 3000;

// Every host's persisted host list and cluster configuration, as the harness
// decodes them: what a fetch from a forged peer would replace.
std::vector<std::string> PersistedState(ClusterRun& run, const std::vector<int>& hosts)
{
   std::vector<std::string> state;
   for (int index : hosts) {
      for (const char* name : {"hostlist", "clusterconfig"}) {
         const OvoCluster::PersistedFile file = OvoCluster::ReadPersistedFile(run.ConfigDirectory(index), name);
         state.push_back(run.Host(index).id + " " + name + ": " +
                         (!file.exists ? "absent" : file.decoded ? file.ownId + "\n" + file.text : "undecoded " + file.error));
      }
   }
   return state;
}

// The master's journal lines of the event naming the host ("<event> host=<id> ...").
std::vector<JournalLine> LinesNaming(const std::vector<JournalLine>& journal, const std::string& event,
                                const std::string& hostId)
{
   std::vector<JournalLine> lines;
   for (const JournalLine& line : journal) {
      if (line.event == event && line.rest.find("host=" + hostId + " ") == 0) {
         lines.push_back(line);
      }
   }
   return lines;
}

std::string Describe(const std::vector<JournalLine>& lines, size_t from)
{
   std::string text;
   for (size_t i = from; i < lines.size(); ++i) {
      text += "\n  " + lines[i].Text();
   }
   return text;
}

std::string SlaveMessage(const std::string& hostId, int64_t electionId)
{
   return EncodeFrame(OvoCluster::kSlaveMessage,
                      EncodeSlaveMessagePayload(hostId, static_cast<int32_t>(hostId.size()), electionId));
}

// Host indices by host id, smallest first.
std::vector<int> ById(ClusterRun& run)
{
   std::vector<int> order;
   for (int index = 0; index < run.HostCount(); ++index) {
      order.push_back(index);
   }
   std::sort(order.begin(), order.end(), [&](int left, int right) {
      return std::strcmp(run.Host(left).id.c_str(), run.Host(right).id.c_str()) < 0;
   });
   return order;
}

// The agents on the hosts started, the greatest id master with every other
// one Live and reporting Slave.
bool Form(ClusterRun& run, const std::vector<int>& agents, int master)
{
   for (int index : agents) {
      run.SetControl(index, "hostagent", "2");
      if (!run.StartAgent(index)) {
         ADD_FAILURE() << run.Error();
         return false;
      }
   }
   if (!run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
          bool formed = Has(journal, kMasterReport);
          for (int index : agents) {
             formed = formed && (index == master || Has(journal, LiveReport(run.Host(index).id)));
          }
          return formed;
       }, Milliseconds(kTimers.EPrime() + 3 * kTimers.allowance))) {
      ADD_FAILURE() << "no master " << run.Host(master).id << " with every other host Live";
      return false;
   }
   for (int index : agents) {
      if (index != master && !run.WaitJournal(index, [](const std::vector<JournalLine>& journal) {
             return Has(journal, kSlaveReport);
          }, Milliseconds(2 * kTimers.allowance))) {
         ADD_FAILURE() << "no Slave report from " << run.Host(index).id;
         return false;
      }
   }
   return true;
}

std::vector<size_t> ReportCounts(ClusterRun& run, const std::vector<int>& agents)
{
   std::vector<size_t> counts(static_cast<size_t>(run.HostCount()), 0);
   for (int index : agents) {
      counts[static_cast<size_t>(index)] = ClusterReports(run.Journal(index)).size();
   }
   return counts;
}

// A few liveness rounds later: every agent runs and none reported a change.
void ExpectNothingChanged(ClusterRun& run, const std::vector<int>& agents, int master,
                          const std::vector<size_t>& before)
{
   EXPECT_FALSE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return ClusterReports(journal).size() != before[static_cast<size_t>(master)];
   }, kSettleMs)) << Describe(ClusterReports(run.Journal(master)), before[static_cast<size_t>(master)]);
   for (int index : agents) {
      SCOPED_TRACE(run.Host(index).id);
      EXPECT_TRUE(run.AgentRunning(index));
      std::vector<JournalLine> reports = ClusterReports(run.Journal(index));
      EXPECT_EQ(reports.size(), before[static_cast<size_t>(index)]) << Describe(reports, before[static_cast<size_t>(index)]);
   }
}

// The master's latest AmMaster datagram: the build, fault domain, election id
// and versions a forgery repeats.
bool FindClaim(ClusterRun& run, int master, ElectionDatagram& claim)
{
   std::vector<CapturedDatagram> captured = run.Datagrams();
   auto own = std::find_if(captured.rbegin(), captured.rend(), [&](const CapturedDatagram& datagram) {
      return datagram.fromHost && datagram.message.type == OvoCluster::kAmMasterMsg &&
             datagram.message.hostId == run.Host(master).id;
   });
   if (own == captured.rend()) {
      return false;
   }
   claim = own->message;
   claim.sequence = 1;
   return true;
}

ElectionDatagram Naming(const ElectionDatagram& claim, const std::string& hostId, int32_t type)
{
   ElectionDatagram message = claim;
   message.type = type;
   message.hostId = hostId;
   message.hostIdLength = static_cast<int32_t>(hostId.size());
   message.tcpPort = kLurePort;
   return message;
}

// Without TLS nothing tells the peers apart, yet what names the receiving
// host itself is never taken: the slave message in the master's own name
// (which, admitted, would end the master) is refused as an unlisted host's,
// and the election datagrams in the receiver's own name (a newer host list,
// a better master) lead to no connection to the address they came from. A
// newer host list advertised in a third member's name from another
// member's address is not fetched there either. The cluster stays as it was.
TEST_F(ForgedPeerIdScenario, WithoutTlsTheReceiversOwnIdOrAThirdHostsIdChangesNothing)
{
   RunOptions options;
   options.cluster = true;
   options.configXml = "<ovo><useSSL>false</useSSL></ovo>";
   ClusterRun& run = NewRun("forged-peer-id-plain", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture(kElectionPort)) << run.Error();
   const std::vector<int> order = ById(run);
   const int master = order.back();
   const int kept = order[0];
   const int injecting = order[1];
   ASSERT_TRUE(Form(run, order, master));
   const std::string& masterId = run.Host(master).id;
   const std::string& keptId = run.Host(kept).id;
   ElectionDatagram claim;
   ASSERT_TRUE(FindClaim(run, master, claim)) << "no AmMasterMsg of the master captured";
   const std::vector<size_t> before = ReportCounts(run, order);
   const std::vector<std::string> persisted = PersistedState(run, order);

   PeerInjector injector(run.Host(injecting).holder);
   ElectionDatagram newerList = claim;
   newerList.versions[0] += 100;
   ElectionDatagram betterMaster = Naming(claim, masterId, OvoCluster::kAmMasterMsg);
   betterMaster.goodness = std::numeric_limits<uint64_t>::max();
   // Each from a namespace of its own: a failed fetch marks its address
   // unreachable on the receiver, which would then drop the next case unread.
   struct LureCase {
      const char* name;
      int from;
      int target;
      std::vector<std::string> datagrams;
   };
   const LureCase cases[] = {
      {"to the master, a newer host list and a better master in its own name", kept, master,
       {EncodeElectionDatagram(Naming(newerList, masterId, OvoCluster::kHostListVersionMsg)),
        EncodeElectionDatagram(betterMaster)}},
      {"to the master, a newer host list in a third member's name", injecting, master,
       {EncodeElectionDatagram(Naming(newerList, keptId, OvoCluster::kHostListVersionMsg))}},
      {"to a slave, a newer host list in its own name", injecting, kept,
       {EncodeElectionDatagram(Naming(newerList, keptId, OvoCluster::kHostListVersionMsg))}},
   };
   for (const LureCase& lure : cases) {
      SCOPED_TRACE(lure.name);
      std::string error;
      const int connections = PeerInjector(run.Host(lure.from).holder)
                                 .SendDatagramsAndCountConnections(run.Host(lure.target).address, kElectionPort,
                                                                   lure.datagrams, kLurePort, kLureWaitMs, error);
      EXPECT_EQ(0, connections) << error;
   }
   {
      SCOPED_TRACE("slave message naming the master, over plain TCP");
      PeerInjector::Exchange exchange = injector.SendOverTcp(run.Host(master).address, kPeerPort,
                                                             SlaveMessage(masterId, claim.electionId), kCloseWaitMs);
      EXPECT_TRUE(exchange.connected) << exchange.error;
      // A slave taken keeps its connection for the master's heartbeats.
      EXPECT_TRUE(exchange.closedByPeer) << "the master kept the connection";
      // Admitted, it would be reported in the master's next pass, a second on,
      // and the report in its own name ends the master.
      int status = 0;
      EXPECT_FALSE(run.WaitAgent(master, 3000, status)) << "the master ended with status " << status;
   }
   ExpectNothingChanged(run, order, master, before);
   const std::vector<JournalLine> journal = run.Journal(master);
   EXPECT_TRUE(LinesNaming(journal, "SlaveState", masterId).empty()) << Describe(LinesNaming(journal, "SlaveState", masterId), 0);
   EXPECT_FALSE(Has(journal, "SlaveState own host reported"));
   EXPECT_EQ(persisted, PersistedState(run, order)) << "a host list or cluster configuration changed";
}

// With TLS a listed member's own certificate is taken at the handshake, but
// it speaks only for its own host: a slave message naming a third member,
// or the master itself, is refused and the member named stays as it was;
// taken as the slave it is, its request in a third member's name is dropped.
TEST_F(ForgedPeerIdScenario, AMembersCertificateNamingAThirdHostIsRefused)
{
   RunOptions options;
   options.hosts = 4;
   options.cluster = true;
   ClusterRun& run = NewRun("forged-peer-id-tls", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   ASSERT_TRUE(run.StartCapture(kElectionPort)) << run.Error();
   const std::vector<int> order = ById(run);
   // The smallest id runs no agent: its namespace and certificate send.
   const int sender = order[0];
   const std::vector<int> agents(order.begin() + 1, order.end());
   const int master = order.back();
   const int third = order[1];
   ASSERT_TRUE(Form(run, agents, master));
   ElectionDatagram claim;
   ASSERT_TRUE(FindClaim(run, master, claim)) << "no AmMasterMsg of the master captured";
   const std::vector<size_t> before = ReportCounts(run, agents);
   const std::vector<std::string> persisted = PersistedState(run, agents);

   PeerInjector injector(run.Host(sender).holder);
   const OvoCluster::PeerCredentials own = MemberCredentials(run.Host(sender).directory);
   struct Case {
      const char* name;
      std::string hostId;
   };
   const Case cases[] = {
      {"a third member", run.Host(third).id},
      {"the master itself", run.Host(master).id},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      PeerInjector::Exchange exchange = injector.SendOverTls(run.Host(master).address, kPeerPort, own,
                                                             SlaveMessage(c.hostId, claim.electionId), kCloseWaitMs);
      EXPECT_TRUE(exchange.connected) << exchange.error;
      EXPECT_TRUE(exchange.pingAnswered) << "the member's connection was not taken: " << exchange.error;
      EXPECT_TRUE(exchange.closedByPeer) << "the master kept the connection";
   }
   ExpectNothingChanged(run, agents, master, before);
   EXPECT_EQ(persisted, PersistedState(run, agents)) << "a host list or cluster configuration changed";

   // As the slave it is, a reservation request in the third member's name,
   // whose answer would go there, is dropped; the same request in its own
   // name, sent after it on the same connection, is taken.
   const std::string& senderId = run.Host(sender).id;
   auto request = [](const std::string& vmId, const std::string& hostId) {
      return EncodeFrame(OvoCluster::kReservationRequestMessage,
                         OvoCluster::EncodeReservationRequestPayload({{vmId, OvoCluster::kVmReservationPlacement}},
                                                                     hostId, OvoCluster::MonotonicMicros()));
   };
   const std::string forgedVm = "/ulmo/volumes/ds1/vm-r/vm-r.cfg";
   const std::string ownVm = "/ulmo/volumes/ds1/vm-s/vm-s.cfg";
   const PeerInjector::SlaveSession session =
      injector.SendAsSlave(run.Host(master).address, kPeerPort, own, senderId, claim.electionId,
                           {request(forgedVm, run.Host(third).id), request(ownVm, senderId)}, kSlaveWaitMs);
   EXPECT_TRUE(session.confirmed) << session.error;
   EXPECT_EQ(2, session.framesWritten);
   EXPECT_TRUE(run.AgentRunning(master));
   // Taken as it is read: up to the allowance.
   EXPECT_TRUE(run.WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return Has(journal, "VmReservationRequest host=" + senderId + " vms=" + ownVm);
   }, Milliseconds(kTimers.allowance))) << "the request in the slave's own name was not taken";
   const std::vector<JournalLine> journal = run.Journal(master);
   EXPECT_TRUE(LinesNaming(journal, "VmReservationRequest", run.Host(third).id).empty())
      << Describe(LinesNaming(journal, "VmReservationRequest", run.Host(third).id), 0);
   for (const JournalLine& line : LinesNaming(journal, "SlaveState", run.Host(third).id)) {
      EXPECT_EQ(line.rest, "host=" + run.Host(third).id + " state=0") << "the member named left Live";
   }
}

} // namespace
