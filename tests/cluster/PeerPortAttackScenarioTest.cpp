#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/Oracle.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/cluster/harness/oracle/Timers.h"

// An attacker on the run's bridge, in a namespace of its own that no host list
// names, against the peer port and the election port of a formed cluster:
// connections that never speak, connections that hold a message almost whole,
// and what every agent refuses. The cluster stays formed with its one master,
// a host that joins meanwhile is Live as soon as it is without the attacker, no
// agent ends, and the master's memory comes back once the attacker is gone.
// Read from the stand-ins' journals, the captured datagrams, the hosts' files
// and the kernel's process table, never from the agents' logs.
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
using OvoCluster::MonotonicMicros;
using OvoCluster::PeerInjector;
using OvoCluster::ResidentKilobytes;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;

constexpr uint16_t kPeerPort = 8182;
constexpr uint16_t kElectionPort = 8182;
// Where the attacker would take a connection a forged datagram sent a host to.
constexpr uint16_t kAttackerPort = 18182;
// The allowance a loaded machine adds to the agents' timers.
const int kAllowanceMs = static_cast<int>(OvoCluster::Oracle::Timers().allowance / 1000);
// A refused connection is closed as its message is read: up to the allowance.
const int kCloseWaitMs = kAllowanceMs;
// How long a lured host has to connect to the attacker.
constexpr int kLureWaitMs = 6000;
// A joining host may take up to the allowance longer than it did without the attacker.
const int64_t kJoinSlackMs = kAllowanceMs;
// The agents' bound of unregistered connections from one address.
constexpr int kPerAddressBound = 16;
// The last connections held within that bound end at the agents' read time-out (60 s).
constexpr int kReadTimeoutWaitMs = 75000;
// Beyond the master's resident memory before the attacks, once the attacker
// left: the allocator keeps some of what a thousand handshakes freed on the
// I/O threads (about 15 MB after one round of 1,100, no more after three).
constexpr int64_t kMemorySlackKb = 32 * 1024;
// A sanitizer's allocator keeps freed blocks in quarantine and pads every block, so the agent's
// resident size says nothing of its own allocations there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentSizeTells = false;
#else
constexpr bool kResidentSizeTells = true;
#endif

std::string Describe(const std::vector<JournalLine>& lines)
{
   std::string text;
   for (const JournalLine& line : lines) {
      text += "\n  " + line.Text();
   }
   return text;
}

// The master's reports of the host after the time, in order.
std::vector<JournalLine> SlaveReportsSince(const std::vector<JournalLine>& journal, const std::string& hostId,
                                           int64_t since)
{
   std::vector<JournalLine> reports;
   for (const JournalLine& line : journal) {
      if (line.monotonicMicros >= since && line.event == "SlaveState" && StartsWith(line.rest, "host=" + hostId + " ")) {
         reports.push_back(line);
      }
   }
   return reports;
}

class PeerPortAttackScenario : public OvoCluster::ClusterScenario {
protected:
   // The master (the greatest id) and one slave formed; the third host, the
   // joiner, joined once to time it and was stopped again; the attacker's
   // namespace is on the bridge and the election capture runs.
   bool Form(const std::string& name, const std::string& configXml)
   {
      RunOptions options;
      options.cluster = true;
      options.configXml = configXml;
      run_ = &NewRun(name, options);
      if (!run_->Ready() || !run_->StartCapture(kElectionPort)) {
         ADD_FAILURE() << run_->Error();
         return false;
      }
      std::vector<int> byId = {0, 1, 2};
      std::sort(byId.begin(), byId.end(), [&](int left, int right) { return Id(left) < Id(right); });
      master_ = byId[2];
      slave_ = byId[0];
      joiner_ = byId[1];
      for (int index : byId) {
         run_->SetControl(index, "hostagent", "2");
      }
      if (!run_->StartAgent(master_) || !run_->StartAgent(slave_)) {
         ADD_FAILURE() << run_->Error();
         return false;
      }
      if (!run_->WaitJournal(master_, [&](const std::vector<JournalLine>& journal) {
             return Has(journal, kMasterReport) && Has(journal, LiveReport(Id(slave_)));
          }, 60000)) {
         ADD_FAILURE() << "no master " << Id(master_) << " with " << Id(slave_) << " Live";
         return false;
      }
      if (!run_->WaitJournal(slave_, [](const std::vector<JournalLine>& journal) { return Has(journal, kSlaveReport); },
                             20000)) {
         ADD_FAILURE() << "no Slave report from " << Id(slave_);
         return false;
      }
      baselineJoinMs_ = Join("without the attacker");
      if (baselineJoinMs_ < 0 || !StopJoiner()) {
         return false;
      }
      RecordProperty("baseline_join_ms", std::to_string(baselineJoinMs_));
      formedAt_ = MonotonicMicros();
      attacker_ = run_->AddStranger();
      if (attacker_ < 0) {
         ADD_FAILURE() << "no attacker namespace: " << run_->Error();
         return false;
      }
      injector_.reset(new PeerInjector(run_->Stranger(attacker_).holder));
      residentBeforeKb_ = ResidentKilobytes(run_->Host(master_).agent);
      return true;
   }

   std::string Id(int index) const { return run_->Host(index).id; }
   const std::string& MasterAddress() const { return run_->Host(master_).address; }

   // Starts the joiner's agent; the milliseconds until the master reported it
   // Live, -1 (a failure added) when that took more than 60 s.
   int64_t Join(const std::string& when)
   {
      const int64_t start = MonotonicMicros();
      if (!run_->StartAgent(joiner_)) {
         ADD_FAILURE() << when << ": " << run_->Error();
         return -1;
      }
      int64_t live = -1;
      run_->WaitJournal(master_, [&](const std::vector<JournalLine>& journal) {
         for (const JournalLine& line : SlaveReportsSince(journal, Id(joiner_), start)) {
            if (line.Text() == LiveReport(Id(joiner_))) {
               live = line.monotonicMicros;
               return true;
            }
         }
         return false;
      }, 60000);
      if (live < 0) {
         ADD_FAILURE() << when << ": " << Id(joiner_) << " not Live 60 s after its start";
         return -1;
      }
      return (live - start) / 1000;
   }

   // The joiner joins as fast as it did without the attacker.
   void ExpectJoinInUsualTime(const std::string& when, const std::string& property)
   {
      const int64_t took = Join(when);
      RecordProperty(property, std::to_string(took));
      EXPECT_GE(took, 0) << when;
      EXPECT_LE(took, baselineJoinMs_ + kJoinSlackMs) << when << ": the join took " << took << " ms, "
                                                      << baselineJoinMs_ << " ms without the attacker";
   }

   // The joiner's agent killed, and the master no longer holding it Live.
   bool StopJoiner()
   {
      const int64_t stopped = MonotonicMicros();
      run_->KillAgent(joiner_);
      if (!run_->WaitJournal(master_, [&](const std::vector<JournalLine>& journal) {
             return !SlaveReportsSince(journal, Id(joiner_), stopped).empty();
          }, 30000)) {
         ADD_FAILURE() << "the master still holds " << Id(joiner_) << " Live 30 s after its agent was killed";
         return false;
      }
      return true;
   }

   // Frames that end their connection, sent over plain TCP (tls false) or over
   // TLS with the credentials; each connection is ended by the master.
   void ExpectRefused(const std::vector<std::pair<std::string, std::string>>& frames,
                      const OvoCluster::PeerCredentials* tls)
   {
      for (const auto& frame : frames) {
         SCOPED_TRACE(frame.first);
         PeerInjector::Exchange exchange =
            tls != nullptr ? injector_->SendOverTls(MasterAddress(), kPeerPort, *tls, frame.second, kCloseWaitMs)
                           : injector_->SendOverTcp(MasterAddress(), kPeerPort, frame.second, kCloseWaitMs);
         EXPECT_TRUE(exchange.connected) << exchange.error;
         EXPECT_TRUE(exchange.closedByPeer) << "the master kept the connection";
      }
   }

   // The master's latest AmMaster datagram, for forged copies of it.
   bool MastersDatagram(ElectionDatagram& out)
   {
      if (!OvoCluster::LatestMasterClaim(run_->Datagrams(), Id(master_), out)) {
         ADD_FAILURE() << "no AmMasterMsg of the master captured";
         return false;
      }
      return true;
   }

   void SendToEveryHost(const std::string& bytes, const std::string& what)
   {
      for (int index = 0; index < run_->HostCount(); ++index) {
         std::string error;
         EXPECT_TRUE(injector_->SendDatagram(run_->Host(index).address, kElectionPort, bytes, error)) << what << ": "
                                                                                                     << error;
      }
   }

   // Malformed, foreign and random election datagrams, each of which would
   // otherwise be a listed host claiming mastership with the greatest goodness.
   void SendRefusedDatagrams(std::mt19937_64& random)
   {
      ElectionDatagram claim;
      if (!MastersDatagram(claim)) {
         return;
      }
      claim.hostId = Id(slave_);
      claim.hostIdLength = static_cast<int32_t>(claim.hostId.size());
      claim.goodness = std::numeric_limits<uint64_t>::max();
      claim.sequence = 1;
      for (const auto& datagram : OvoCluster::RefusedElectionDatagrams(claim, run_->Stranger(attacker_).id)) {
         SendToEveryHost(datagram.second, datagram.first);
      }
      for (int i = 0; i < 20; ++i) {
         // Half of them the record's size, the others of any size.
         size_t size = i % 2 == 0 ? OvoCluster::kElectionRecordSize : 1 + random() % 600;
         std::string bytes(size, '\0');
         for (char& byte : bytes) {
            byte = static_cast<char>(random());
         }
         SendToEveryHost(bytes, "random datagram " + std::to_string(i));
      }
   }

   // What names the receiver itself, from the attacker: a slave message in the
   // master's own name (over TLS with the master's own certificate, the only
   // one that passes the handshake's check), and election datagrams in the
   // receiver's own name or a third member's, advertising a newer host list or
   // a better master at the attacker's address. The master keeps running and
   // no host connects to the attacker.
   void ExpectOwnIdsRefused(bool tls)
   {
      ElectionDatagram claim;
      if (!MastersDatagram(claim)) {
         return;
      }
      const std::string masterId = Id(master_);
      const std::string slaveMessage = EncodeFrame(
         OvoCluster::kSlaveMessage,
         EncodeSlaveMessagePayload(masterId, static_cast<int32_t>(masterId.size()), claim.electionId));
      const OvoCluster::PeerCredentials masters = MemberCredentials(run_->Host(master_).directory);
      ExpectRefused({{"a slave message in the master's own name", slaveMessage}}, tls ? &masters : nullptr);
      int status = 0;
      EXPECT_FALSE(run_->WaitAgent(master_, 3000, status)) << "the master ended with status " << status;

      auto naming = [&](const std::string& hostId, int32_t type) {
         ElectionDatagram message = claim;
         message.type = type;
         message.hostId = hostId;
         message.hostIdLength = static_cast<int32_t>(hostId.size());
         message.tcpPort = kAttackerPort;
         message.sequence = 1;
         message.versions[0] += 100;
         return EncodeElectionDatagram(message);
      };
      ElectionDatagram better = claim;
      better.tcpPort = kAttackerPort;
      better.sequence = 1;
      better.goodness = std::numeric_limits<uint64_t>::max();
      struct Lure {
         const char* name;
         int target;
         std::vector<std::string> datagrams;
      };
      const Lure lures[] = {
         {"to the master, a newer host list and a better master in its own name", master_,
          {naming(masterId, OvoCluster::kHostListVersionMsg), EncodeElectionDatagram(better)}},
         {"to the master, a newer host list in a third member's name", master_,
          {naming(Id(slave_), OvoCluster::kHostListVersionMsg)}},
         {"to a slave, a newer host list in its own name", slave_, {naming(Id(slave_), OvoCluster::kHostListVersionMsg)}},
      };
      for (const Lure& lure : lures) {
         std::string error;
         const int connections = injector_->SendDatagramsAndCountConnections(
            run_->Host(lure.target).address, kElectionPort, lure.datagrams, kAttackerPort, kLureWaitMs, error);
         EXPECT_EQ(0, connections) << lure.name << ": " << error;
      }
   }

   // Connections the attacker holds; after StopHolding(waitMs), every one was
   // ended by the master.
   void ExpectAllEnded(const PeerInjector::HoldReport& report, const std::string& what)
   {
      EXPECT_EQ(report.failed, 0) << what << ": " << report.error;
      EXPECT_EQ(report.endedByPeer, report.opened) << what << ": the master kept "
                                                   << report.opened - report.endedByPeer << " of " << report.opened;
   }

   // Connections that each hold a nearly whole message: past the budget of unregistered
   // connections the master refuses them while their message comes in, which fails the
   // attacker's write; every one that was opened is ended by the master.
   void ExpectHeldEnded(const PeerInjector::HoldReport& report, const std::string& what)
   {
      EXPECT_GT(report.opened, 0) << what << ": " << report.error;
      EXPECT_EQ(report.endedByPeer, report.opened) << what << ": the master kept "
                                                   << report.opened - report.endedByPeer << " of " << report.opened;
   }

   // Once the attacker left: the master's resident memory back to about where it was.
   void ExpectMemoryBack()
   {
      const pid_t agent = run_->Host(master_).agent;
      int64_t resident = ResidentKilobytes(agent);
      for (int64_t deadline = MonotonicMicros() + 30000000;
           kResidentSizeTells && resident > residentBeforeKb_ + kMemorySlackKb && MonotonicMicros() < deadline;) {
         // Nothing tells when the allocator gave its pages back: the figure is sampled.
         std::this_thread::sleep_for(std::chrono::milliseconds(500));
         resident = ResidentKilobytes(agent);
      }
      RecordProperty("master_resident_kb_before", std::to_string(residentBeforeKb_));
      RecordProperty("master_resident_kb_after", std::to_string(resident));
      if (kResidentSizeTells) {
         EXPECT_LE(resident, residentBeforeKb_ + kMemorySlackKb) << "KB resident, " << residentBeforeKb_ << " before";
      }
   }

   // The cluster as it was formed: the master's role and the slave's never
   // changed, the slave never left Live, the joiner is Live and Slave, and
   // every agent runs.
   void ExpectStillFormed()
   {
      std::vector<JournalLine> masterJournal = run_->Journal(master_);
      std::vector<JournalLine> changes;
      for (const JournalLine& line : ClusterReports(masterJournal)) {
         if (line.monotonicMicros >= formedAt_ && line.event == "ClusterState") {
            changes.push_back(line);
         }
      }
      EXPECT_TRUE(changes.empty()) << "the master's role changed:" << Describe(changes);
      std::vector<JournalLine> slaveReports = SlaveReportsSince(masterJournal, Id(slave_), formedAt_);
      EXPECT_TRUE(slaveReports.empty()) << Id(slave_) << " left Live:" << Describe(slaveReports);
      std::vector<JournalLine> slaveRoles;
      for (const JournalLine& line : ClusterReports(run_->Journal(slave_))) {
         if (line.monotonicMicros >= formedAt_ && line.event == "ClusterState") {
            slaveRoles.push_back(line);
         }
      }
      EXPECT_TRUE(slaveRoles.empty()) << Id(slave_) << " left Slave:" << Describe(slaveRoles);
      std::vector<JournalLine> joinerReports = SlaveReportsSince(masterJournal, Id(joiner_), formedAt_);
      ASSERT_FALSE(joinerReports.empty());
      EXPECT_EQ(joinerReports.back().Text(), LiveReport(Id(joiner_)));
      std::vector<JournalLine> joinerRoles = ClusterReports(run_->Journal(joiner_));
      auto lastRole = std::find_if(joinerRoles.rbegin(), joinerRoles.rend(),
                                   [](const JournalLine& line) { return line.event == "ClusterState"; });
      ASSERT_NE(lastRole, joinerRoles.rend());
      EXPECT_TRUE(StartsWith(lastRole->Text(), kSlaveReport)) << lastRole->Text();
      // Only the master claims mastership on the wire.
      const int64_t recent = MonotonicMicros() - 5000000;
      EXPECT_TRUE(run_->WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
         return std::any_of(datagrams.begin(), datagrams.end(), [&](const CapturedDatagram& datagram) {
            return datagram.monotonicMicros >= recent && datagram.fromHost &&
                   datagram.message.type == OvoCluster::kAmMasterMsg && datagram.message.hostId == Id(master_);
         });
      }, 5000)) << "no AmMasterMsg from the master lately";
      for (const CapturedDatagram& datagram : run_->Datagrams()) {
         if (datagram.monotonicMicros >= formedAt_ && datagram.fromHost &&
             datagram.message.type == OvoCluster::kAmMasterMsg) {
            EXPECT_EQ(datagram.message.hostId, Id(master_)) << "another host claimed mastership";
         }
      }
      for (int index = 0; index < run_->HostCount(); ++index) {
         EXPECT_TRUE(run_->AgentRunning(index)) << Id(index) << " ended";
      }
   }

   ClusterRun* run_ = nullptr;
   std::unique_ptr<PeerInjector> injector_;
   int master_ = -1;
   int slave_ = -1;
   int joiner_ = -1;
   int attacker_ = -1;
   int64_t baselineJoinMs_ = -1;
   int64_t formedAt_ = 0;
   int64_t residentBeforeKb_ = 0;
};

// With TLS: peers that connect and never start their handshake, four at a
// time while a host joins and then 1,100 at once, end at the handshake
// time-out or when newer ones from their address come; a member's certificate
// naming a third host, the master's own naming the master, plain bytes where
// the handshake belongs and forged election datagrams are refused.
TEST_F(PeerPortAttackScenario, IdleAndRefusedPeersOverTlsLeaveTheClusterFormed)
{
   ASSERT_TRUE(Form("peer-attack-tls", ""));
   std::string error;

   // Four that never speak, each opened again as soon as the master ends it.
   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 4, "", true, error)) << error;
   ExpectJoinInUsualTime("four idle connections", "join_ms_four_idle");
   PeerInjector::HoldReport four = injector_->StopHolding(0);
   EXPECT_EQ(four.failed, 0) << four.error;
   ASSERT_TRUE(StopJoiner());

   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 1100, "", false, error)) << error;
   ExpectJoinInUsualTime("1,100 idle connections", "join_ms_1100_idle");
   // Those past the bound go at once, the rest at the handshake time-out.
   ExpectAllEnded(injector_->StopHolding(40000), "1,100 idle connections");

   const OvoCluster::PeerCredentials slaveCredentials = MemberCredentials(run_->Host(slave_).directory);
   const std::string joinerId = Id(joiner_);
   ExpectRefused({{"a member's certificate naming a third host",
                   EncodeFrame(OvoCluster::kSlaveMessage,
                               EncodeSlaveMessagePayload(joinerId, static_cast<int32_t>(joinerId.size())))}},
                 &slaveCredentials);
   std::mt19937_64 random(run_->Seed());
   std::string garbage(4096, '\0');
   for (char& byte : garbage) {
      byte = static_cast<char>(random());
   }
   ExpectRefused({{"random bytes for a handshake", garbage}}, nullptr);
   SendRefusedDatagrams(random);
   ExpectOwnIdsRefused(true);

   ExpectMemoryBack();
   ExpectStillFormed();
}

// Without TLS: 200 connections that each hold a message of 2,000,000 bytes
// but its last thousand, and 1,100 that never speak, are bounded per address
// and ended at the read time-out; random bytes, cut and oversized messages, a
// slave message of an unknown host or in the master's own name are refused,
// and so are malformed, foreign, random and forged election datagrams.
TEST_F(PeerPortAttackScenario, IdleHeldAndRefusedPeersWithoutTlsLeaveTheClusterFormed)
{
   ASSERT_TRUE(Form("peer-attack-plain", "<ovo><useSSL>false</useSSL></ovo>"));
   std::string error;

   const std::string almostWhole = EncodeFrame(2000000, OvoCluster::kPingMessage, std::string(2000000 - 8 - 1000, 'p'));
   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 200, almostWhole, false, error)) << error;
   const int64_t heldKb = ResidentKilobytes(run_->Host(master_).agent);
   RecordProperty("master_resident_kb_holding", std::to_string(heldKb));
   // At most the bound's worth of messages is held, not the 400 MB sent.
   if (kResidentSizeTells) {
      EXPECT_LE(heldKb, residentBeforeKb_ + 2 * kPerAddressBound * 2000000 / 1024) << "KB resident while held";
   }
   ExpectHeldEnded(injector_->StopHolding(kReadTimeoutWaitMs), "200 held messages");

   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 1100, "", false, error)) << error;
   ExpectJoinInUsualTime("1,100 idle connections", "join_ms_1100_idle");
   ExpectAllEnded(injector_->StopHolding(kReadTimeoutWaitMs), "1,100 idle connections");

   std::mt19937_64 random(run_->Seed());
   std::string garbage(4096, '\0');
   for (char& byte : garbage) {
      byte = static_cast<char>(random());
   }
   // A header whose length is out of range, whatever else the bytes are.
   garbage.replace(0, 4, std::string("\xff\xff\xff\x7f", 4));
   const std::string unknownId = run_->Stranger(attacker_).id;
   ExpectRefused({
                    {"random bytes", garbage},
                    {"length 7", EncodeFrame(7, OvoCluster::kPingMessage, "")},
                    {"length 2,000,001", EncodeFrame(2000001, OvoCluster::kPingMessage, "")},
                    {"length -1", EncodeFrame(-1, OvoCluster::kPingMessage, "")},
                    {"length INT_MAX", EncodeFrame(INT_MAX, OvoCluster::kPingMessage, "")},
                    {"type 100", EncodeFrame(100, "")},
                    {"a slave message of 31 bytes",
                     EncodeFrame(OvoCluster::kSlaveMessage, EncodeSlaveMessagePayload("", 0).substr(0, 31))},
                    {"a slave message of an unknown host",
                     EncodeFrame(OvoCluster::kSlaveMessage,
                                 EncodeSlaveMessagePayload(unknownId, static_cast<int32_t>(unknownId.size())))},
                 },
                 nullptr);
   // Messages cut short by the attacker, who leaves at once.
   for (int32_t cut : {4, 8, 20, 500}) {
      const std::string bytes = EncodeFrame(OvoCluster::kPingMessage, std::string(1000, 'c')).substr(0, cut);
      PeerInjector::Exchange exchange = injector_->SendOverTcp(MasterAddress(), kPeerPort, bytes, 0);
      EXPECT_TRUE(exchange.connected) << exchange.error;
   }
   SendRefusedDatagrams(random);
   ExpectOwnIdsRefused(false);

   ExpectMemoryBack();
   ExpectStillFormed();
}

} // namespace

namespace {

// Source addresses of the attacker: more than the agents' bound in all (512) takes
// from one address's bound (16), so the bound in all is what they press on.
constexpr int kAttackerAddresses = 40;
// Beyond the master's resident memory before, while unregistered connections hold
// nearly whole messages: their budget (16 MB), every connection's allowance and
// receive buffer (512 × 26 KB), and the allocator's own slack.
constexpr int64_t kHeldMessagesSlackKb = 48 * 1024;

class ManyAddressesAttackScenario : public PeerPortAttackScenario {
protected:
   bool AddAttackerAddresses()
   {
      sources_ = run_->AddStrangerAddresses(attacker_, kAttackerAddresses);
      if (sources_.size() != static_cast<size_t>(kAttackerAddresses)) {
         ADD_FAILURE() << "no attacker addresses: " << run_->Error();
         return false;
      }
      return true;
   }

   std::vector<std::string> sources_;
};

// Without TLS, from forty addresses: 600 connections that each hold a message of
// 2,000,000 bytes but its last thousand cost the master no more than the budget of
// unregistered connections, and 600 that never speak, opened again as soon as they
// are closed, push out one another, never a joining member, which is Live in its
// usual time.
TEST_F(ManyAddressesAttackScenario, ManyAddressesNeitherHoldMemoryNorPushOutAJoinerWithoutTls)
{
   ASSERT_TRUE(Form("peer-attack-many-plain", "<ovo><useSSL>false</useSSL></ovo>"));
   ASSERT_TRUE(AddAttackerAddresses());
   std::string error;

   const std::string almostWhole = EncodeFrame(2000000, OvoCluster::kPingMessage, std::string(2000000 - 8 - 1000, 'p'));
   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 600, almostWhole, false, error, sources_)) << error;
   const int64_t heldKb = ResidentKilobytes(run_->Host(master_).agent);
   RecordProperty("master_resident_kb_holding_many", std::to_string(heldKb));
   if (kResidentSizeTells) {
      EXPECT_LE(heldKb, residentBeforeKb_ + kHeldMessagesSlackKb) << "KB resident while held, "
                                                                  << residentBeforeKb_ << " before";
   }
   ExpectHeldEnded(injector_->StopHolding(kReadTimeoutWaitMs), "600 held messages from many addresses");

   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 600, "", true, error, sources_)) << error;
   ExpectJoinInUsualTime("600 idle connections from many addresses", "join_ms_600_idle_many");
   ExpectAllEnded(injector_->StopHolding(kReadTimeoutWaitMs), "600 idle connections from many addresses");

   ExpectMemoryBack();
   ExpectStillFormed();
}

// With TLS, from forty addresses: 1,100 connections that never start their handshake,
// opened again as soon as they are closed, while a member joins: its connection, once
// its certificate is trusted, is out of the bound they press on, and it is Live in its
// usual time.
TEST_F(ManyAddressesAttackScenario, ManyAddressesDoNotPushOutAJoinerOverTls)
{
   ASSERT_TRUE(Form("peer-attack-many-tls", ""));
   ASSERT_TRUE(AddAttackerAddresses());
   std::string error;

   ASSERT_TRUE(injector_->StartHolding(MasterAddress(), kPeerPort, 1100, "", true, error, sources_)) << error;
   ExpectJoinInUsualTime("1,100 idle connections from many addresses", "join_ms_1100_idle_many");
   ExpectAllEnded(injector_->StopHolding(40000), "1,100 idle connections from many addresses");

   ExpectMemoryBack();
   ExpectStillFormed();
}

} // namespace
