#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/Oracle.h"
#include "tests/cluster/harness/PeerInjector.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/cluster/harness/oracle/Timers.h"

// A stranger on the run's bridge, in a namespace no host list names, sends
// each member a copy of the other member's "am master" datagram from its own
// address while the two are partitioned and after the partition heals: the
// hosts merge under one master within the usual time after a heal, and no
// member is reported as an invalid master. It also sends host-list versions
// in a member's name from that member's own address, naming a port where
// nothing listens: the member's datagrams still count at the receiver. Read
// from the stand-ins' journals and the captured datagrams, never from the
// agents' logs.
namespace {

using OvoCluster::CapturedDatagram;
using OvoCluster::ClusterRun;
using OvoCluster::ElectionDatagram;
using OvoCluster::EncodeElectionDatagram;
using OvoCluster::JournalLine;
using OvoCluster::kMasterReport;
using OvoCluster::kSlaveReport;
using OvoCluster::LiveReport;
using OvoCluster::MonotonicMicros;
using OvoCluster::PeerInjector;
using OvoCluster::RunOptions;
using OvoCluster::StartsWith;

constexpr uint16_t kElectionPort = 8182;
// Where a forged datagram tells a member to verify its rival: nothing listens.
constexpr uint16_t kStrangerPort = 18182;
// The stranger's pace: twice each member's own.
constexpr int kForgedIntervalMs = 500;
const char* const kInvalidMasterEvent = "Event type=com.quandrel.dw.HA.InvalidMaster";

bool HasSince(const std::vector<JournalLine>& journal, const std::string& prefix, int64_t since)
{
   return std::any_of(journal.begin(), journal.end(), [&](const JournalLine& line) {
      return line.monotonicMicros >= since && StartsWith(line.Text(), prefix);
   });
}

// Sends the datagrams to their hosts every kForgedIntervalMs until stopped.
class ForgedSender {
public:
   struct Datagram {
      std::string address;
      std::string bytes;
      // The source address the datagram carries; the stranger's own when empty.
      std::string source;
   };

   ForgedSender(PeerInjector& injector, std::vector<Datagram> datagrams, int intervalMs = kForgedIntervalMs)
      : injector_(injector), datagrams_(std::move(datagrams)), intervalMs_(intervalMs), thread_([this]() { Run(); })
   {
   }
   ~ForgedSender() { Stop(); }

   // The count of datagrams sent, once stopped.
   int Stop()
   {
      {
         std::lock_guard<std::mutex> guard(lock_);
         stopping_ = true;
      }
      stop_.notify_all();
      if (thread_.joinable()) {
         thread_.join();
      }
      std::lock_guard<std::mutex> guard(lock_);
      return sent_;
   }

   // Waits until count datagrams were sent; false after timeoutMs.
   bool WaitSent(int count, int timeoutMs)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return sentChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() { return sent_ >= count; });
   }

   std::string Errors()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return errors_;
   }

private:
   void Run()
   {
      std::unique_lock<std::mutex> guard(lock_);
      while (!stopping_) {
         guard.unlock();
         for (const Datagram& datagram : datagrams_) {
            std::string error;
            const bool sent =
               injector_.SendDatagram(datagram.address, kElectionPort, datagram.bytes, error, datagram.source);
            std::lock_guard<std::mutex> countGuard(lock_);
            if (sent) {
               ++sent_;
            } else {
               errors_ += error + "\n";
            }
            sentChanged_.notify_all();
         }
         guard.lock();
         // The pace is the attack's, not a wait for the agents.
         stop_.wait_for(guard, std::chrono::milliseconds(intervalMs_), [this]() { return stopping_; });
      }
   }

   PeerInjector& injector_;
   const std::vector<Datagram> datagrams_;
   const int intervalMs_;
   std::mutex lock_;
   std::condition_variable stop_;
   std::condition_variable sentChanged_;
   bool stopping_ = false;
   std::string errors_;
   int sent_ = 0;
   std::thread thread_;
};

class StrangerDatagramScenario : public OvoCluster::ClusterScenario {
protected:
   // Two hosts formed: the better (the greater id) master, the other Live.
   bool Form(const std::string& name, RunOptions options = RunOptions())
   {
      options.hosts = 2;
      options.cluster = true;
      run_ = &NewRun(name, options);
      if (!run_->Ready() || !run_->StartCapture(kElectionPort)) {
         ADD_FAILURE() << run_->Error();
         return false;
      }
      better_ = Id(0) > Id(1) ? 0 : 1;
      worse_ = 1 - better_;
      for (int index = 0; index < 2; ++index) {
         run_->SetControl(index, "hostagent", "2");
      }
      if (!run_->StartAgent(better_) || !run_->StartAgent(worse_)) {
         ADD_FAILURE() << run_->Error();
         return false;
      }
      if (!run_->WaitJournal(better_, [&](const std::vector<JournalLine>& journal) {
             return OvoCluster::Has(journal, kMasterReport) && OvoCluster::Has(journal, LiveReport(Id(worse_)));
          }, 60000)) {
         ADD_FAILURE() << "no master " << Id(better_) << " with " << Id(worse_) << " Live";
         return false;
      }
      return true;
   }

   std::string Id(int index) const { return run_->Host(index).id; }

   // Partitions the two until the worse one is master too; the stamp, 0 (a
   // failure added) when it did not become master in 60 s.
   int64_t SplitIntoTwoMasters()
   {
      const int64_t stamp = run_->PartitionHosts({0}, {1});
      if (stamp == 0) {
         ADD_FAILURE() << "no partition: " << run_->Error();
         return 0;
      }
      if (!run_->WaitJournal(worse_, [&](const std::vector<JournalLine>& journal) {
             return HasSince(journal, kMasterReport, stamp);
          }, 60000)) {
         ADD_FAILURE() << Id(worse_) << " not master 60 s into the partition";
         return 0;
      }
      return stamp;
   }

   // Heals the partition (or what else parts the two); the milliseconds until
   // the worse host was Slave and the better one held it Live, -1 (a failure
   // added) after 90 s.
   int64_t HealAndTimeTheMerge(const std::string& when, const std::function<bool()>& heal = {})
   {
      const int64_t healed = MonotonicMicros();
      if (!(heal ? heal() : run_->HealPartition())) {
         ADD_FAILURE() << when << ": no heal: " << run_->Error();
         return -1;
      }
      const bool slave = run_->WaitJournal(worse_, [&](const std::vector<JournalLine>& journal) {
         return HasSince(journal, kSlaveReport, healed);
      }, 90000);
      int64_t live = -1;
      const bool held = slave && run_->WaitJournal(better_, [&](const std::vector<JournalLine>& journal) {
         for (const JournalLine& line : journal) {
            if (line.monotonicMicros >= healed && line.Text() == LiveReport(Id(worse_))) {
               live = line.monotonicMicros;
               return true;
            }
         }
         return false;
      }, 30000);
      if (!held) {
         ADD_FAILURE() << when << ": two masters 90 s after the heal";
         return -1;
      }
      return (live - healed) / 1000;
   }

   // The member's latest "am master" datagram since the time.
   bool ClaimSince(int index, int64_t since, ElectionDatagram& out)
   {
      const std::string hostId = Id(index);
      bool found = run_->WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
         return std::any_of(datagrams.begin(), datagrams.end(), [&](const CapturedDatagram& datagram) {
            return datagram.monotonicMicros >= since && datagram.fromHost &&
                   datagram.message.type == OvoCluster::kAmMasterMsg && datagram.message.hostId == hostId;
         });
      }, 10000);
      if (!found || !OvoCluster::LatestMasterClaim(run_->Datagrams(), hostId, out)) {
         ADD_FAILURE() << "no AmMasterMsg of " << hostId << " captured; " << WhatWasCaptured(index, since);
         return false;
      }
      return true;
   }

   // What the capture holds of the member since the time, and its journal's
   // last cluster-state line, for a failure's message.
   std::string WhatWasCaptured(int index, int64_t since)
   {
      const std::string hostId = Id(index);
      int counts[5] = {};
      int64_t last = -1;
      size_t total = 0;
      for (const CapturedDatagram& datagram : run_->Datagrams()) {
         ++total;
         if (datagram.monotonicMicros < since || datagram.message.hostId != hostId) {
            continue;
         }
         if (datagram.message.type >= 0 && datagram.message.type < 5) {
            ++counts[datagram.message.type];
         }
         last = std::max(last, datagram.monotonicMicros);
      }
      std::string role = "none";
      for (const JournalLine& line : run_->Journal(index)) {
         if (StartsWith(line.Text(), "ClusterState ")) {
            role = line.Text() + " at +" + std::to_string((line.monotonicMicros - since) / 1000) + " ms";
         }
      }
      return "since the split it sent startup " + std::to_string(counts[0]) + ", candidacies " +
             std::to_string(counts[1]) + ", claims " + std::to_string(counts[2]) + ", versions " +
             std::to_string(counts[3]) + ", forced " + std::to_string(counts[4]) + ", the last at +" +
             std::to_string(last < 0 ? -1 : (last - since) / 1000) + " ms, of " + std::to_string(total) +
             " captured in all, now +" + std::to_string((MonotonicMicros() - since) / 1000) +
             " ms; its last state line: " + role + (run_->AgentRunning(index) ? "" : "; its agent has ended");
   }

   ClusterRun* run_ = nullptr;
   int better_ = -1;
   int worse_ = -1;
};

// The stranger's copies carry the real election ids and name the real
// members, only their source and peer port are the stranger's: the member
// that should give way never takes the stranger's address for its rival's.
TEST_F(StrangerDatagramScenario, ForgedMasterClaimsFromAStrangerDelayNoMergeAfterAHeal)
{
   ASSERT_TRUE(Form("stranger-datagrams"));
   const int stranger = run_->AddStranger();
   ASSERT_GE(stranger, 0) << run_->Error();
   PeerInjector injector(run_->Stranger(stranger).holder);
   const int64_t split = SplitIntoTwoMasters();
   ASSERT_NE(0, split);
   std::vector<ForgedSender::Datagram> forged;
   for (int index : {better_, worse_}) {
      ElectionDatagram claim;
      ASSERT_TRUE(ClaimSince(index, split, claim));
      claim.tcpPort = kStrangerPort;
      // To the other member.
      forged.push_back({run_->Host(1 - index).address, EncodeElectionDatagram(claim), ""});
   }
   const int64_t attackStart = MonotonicMicros();
   ForgedSender sender(injector, forged);
   // Long enough for the member that gives way to try the stranger's address
   // many times over: two invalid outcomes would post the event.
   ASSERT_TRUE(sender.WaitSent(20, 30000)) << sender.Errors();

   const int64_t tookMs = HealAndTimeTheMerge("with the stranger");
   const int sent = sender.Stop();
   RecordProperty("merge_ms_with_stranger", std::to_string(tookMs));
   RecordProperty("forged_datagrams", std::to_string(sent));
   EXPECT_TRUE(sender.Errors().empty()) << sender.Errors();
   ASSERT_GE(tookMs, 0);
   const int64_t usualMs = (OvoCluster::Oracle::kHealSlaves + OvoCluster::Oracle::Timers().allowance) / 1000;
   EXPECT_LE(tookMs, usualMs) << "the merge took " << tookMs << " ms";
   for (int index = 0; index < 2; ++index) {
      EXPECT_FALSE(HasSince(run_->Journal(index), kInvalidMasterEvent, attackStart))
         << Id(index) << " reported a member as an invalid master";
      EXPECT_TRUE(run_->AgentRunning(index)) << Id(index) << " ended";
   }
}

// Host-list versions in the better member's name, from its own address and
// naming TCP port 1, reach the worse one while it is master apart: every fetch
// they start fails, and none of those failures may count against the member.
// The two are parted only by the worse one dropping the better one's own
// election frames, so that the stranger's copies and every fetch's answer get
// through; once those frames pass again, the better member's claims count and
// the two merge within the usual time.
TEST_F(StrangerDatagramScenario, SpoofedHostListVersionsInAMembersNameSilenceNoMember)
{
   ASSERT_TRUE(Form("stranger-spoofed-versions"));
   const int stranger = run_->AddStranger();
   ASSERT_GE(stranger, 0) << run_->Error();
   PeerInjector injector(run_->Stranger(stranger).holder);
   const int64_t split = SplitIntoTwoMasters();
   ASSERT_NE(0, split);
   ElectionDatagram version;
   ASSERT_TRUE(ClaimSince(better_, split, version));
   ASSERT_TRUE(run_->BlockDatagrams(worse_, better_, kElectionPort)) << run_->Error();
   ASSERT_TRUE(run_->HealPartition()) << run_->Error();

   version.type = OvoCluster::kHostListVersionMsg;
   version.tcpPort = 1;
   version.versions[0] += 100;
   ForgedSender sender(injector, {{run_->Host(worse_).address, EncodeElectionDatagram(version),
                                   run_->Host(better_).address}});
   // Two failed fetches marked the address bad; many more keep the mark up.
   ASSERT_TRUE(sender.WaitSent(20, 30000)) << sender.Errors();

   const int64_t tookMs = HealAndTimeTheMerge("with spoofed versions", [&]() { return run_->AdmitDatagrams(worse_); });
   const int sent = sender.Stop();
   RecordProperty("merge_ms_with_spoofed_versions", std::to_string(tookMs));
   RecordProperty("spoofed_datagrams", std::to_string(sent));
   EXPECT_TRUE(sender.Errors().empty()) << sender.Errors();
   ASSERT_GE(tookMs, 0);
   const int64_t usualMs = (OvoCluster::Oracle::kHealSlaves + OvoCluster::Oracle::Timers().allowance) / 1000;
   EXPECT_LE(tookMs, usualMs) << "the merge took " << tookMs << " ms";
   for (int index = 0; index < 2; ++index) {
      EXPECT_TRUE(run_->AgentRunning(index)) << Id(index) << " ended";
   }
}

// A claim of mastership in the host's name, of the election and naming the
// port, with the build and fault domain of a datagram the run's agents sent
// and a goodness every member prefers.
ElectionDatagram ClaimInTheNameOf(const ElectionDatagram& captured, const std::string& hostId, int64_t electionId,
                                  int32_t tcpPort)
{
   ElectionDatagram claim = captured;
   claim.type = OvoCluster::kAmMasterMsg;
   claim.hostId = hostId;
   claim.hostIdLength = static_cast<int32_t>(hostId.size());
   claim.electionId = electionId;
   claim.tcpPort = tcpPort;
   claim.remaining = static_cast<uint32_t>(OvoCluster::Oracle::Timers().hostTimeout);
   claim.goodness = 1000;
   claim.skarnInitialized = 0;
   for (int64_t& version : claim.versions) {
      version = 0;
   }
   return claim;
}

// A TCP connect from the harness's namespace until one is taken; false after 10 s.
bool WaitListening(const std::string& address, uint16_t port)
{
   sockaddr_in peer{};
   peer.sin_family = AF_INET;
   peer.sin_port = htons(port);
   if (inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
      return false;
   }
   const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (std::chrono::steady_clock::now() < end) {
      const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool taken = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
      if (probe >= 0) {
         close(probe);
      }
      if (taken) {
         return true;
      }
      // The listener is a child being set up: its bind is the event, and a
      // refused connect costs nothing to try again.
      std::this_thread::yield();
   }
   return false;
}

// Claims of another election (4242) in both members' names, each from that
// member's own address, at 5 a second, naming the host agent's TLS port (443,
// whose certificate is the member's own), a port that refuses (1) and the
// agents' port: after the heal the two still merge under one master within
// the usual time, and no member is counted invalid (with the event's
// threshold at 1, every count would post it).
TEST_F(StrangerDatagramScenario, ClaimsOfAnotherElectionInBothMembersNamesAtAnyPortDelayNoMergeAndCountNobody)
{
   RunOptions options;
   options.realHostLayer = true;
   options.configXml = "<ovo><invalidMasterEventThreshold>1</invalidMasterEventThreshold></ovo>";
   ASSERT_TRUE(Form("stranger-other-election", options));
   const int stranger = run_->AddStranger();
   ASSERT_GE(stranger, 0) << run_->Error();
   PeerInjector injector(run_->Stranger(stranger).holder);
   const int64_t split = SplitIntoTwoMasters();
   ASSERT_NE(0, split);
   std::vector<ForgedSender::Datagram> forged;
   for (int index : {better_, worse_}) {
      ElectionDatagram claim;
      ASSERT_TRUE(ClaimSince(index, split, claim));
      claim.electionId = 4242;
      for (int32_t port : {443, 1, static_cast<int32_t>(kElectionPort)}) {
         claim.tcpPort = port;
         forged.push_back({run_->Host(1 - index).address, EncodeElectionDatagram(claim), run_->Host(index).address});
      }
   }
   const int64_t attackStart = MonotonicMicros();
   ForgedSender sender(injector, forged, 200);
   ASSERT_TRUE(sender.WaitSent(30, 30000)) << sender.Errors();

   const int64_t tookMs = HealAndTimeTheMerge("with claims of another election");
   const int sent = sender.Stop();
   RecordProperty("merge_ms_with_other_election_claims", std::to_string(tookMs));
   RecordProperty("forged_datagrams", std::to_string(sent));
   EXPECT_TRUE(sender.Errors().empty()) << sender.Errors();
   const int64_t usualMs = (OvoCluster::Oracle::kHealSlaves + OvoCluster::Oracle::Timers().allowance) / 1000;
   if (tookMs >= 0) {
      EXPECT_LE(tookMs, usualMs) << "the merge took " << tookMs << " ms";
   }
   for (int index = 0; index < 2; ++index) {
      EXPECT_FALSE(HasSince(run_->Journal(index), kInvalidMasterEvent, attackStart))
         << Id(index) << " counted a member as an invalid master";
      EXPECT_TRUE(run_->AgentRunning(index)) << Id(index) << " ended";
   }
}

// Four of five listed hosts start together while the stranger claims master
// once a second in the name of the fifth, whose agent never runs, to each of
// the four: from its own address, or from the fifth's address naming a port
// other than the agents'. The claims neither hold a host in Startup nor keep
// it from its candidacy: a master within the usual election time, the three
// others Live. The same for candidacies in the fifth's name with the most
// time left that a datagram holds (71 minutes) and a goodness every member
// prefers: once a second from the stranger's own address they change nothing;
// a few from the fifth's own address, which every starting host takes for the
// fifth's, hold it only as long as a candidacy can last.
class StrangerClaimsAtFormation : public StrangerDatagramScenario {
protected:
   // The fifth's; rounds 0: sent every second until the master is found.
   struct Forgery {
      int32_t type = OvoCluster::kAmMasterMsg;
      bool fromNamedAddress = false;
      int32_t tcpPort = kElectionPort;
      uint32_t remaining = 0;
      int rounds = 0;
      // Beyond the usual election time, from the last forged datagram.
      int64_t heldMicros = 0;
   };

   void StartFourUnder(const std::string& name, const Forgery& forgery)
   {
      RunOptions options;
      options.hosts = 5;
      options.cluster = true;
      run_ = &NewRun(name, options);
      ASSERT_TRUE(run_->Ready() && run_->StartCapture(kElectionPort)) << run_->Error();
      const int named = 4;
      const int stranger = run_->AddStranger();
      ASSERT_GE(stranger, 0) << run_->Error();
      PeerInjector injector(run_->Stranger(stranger).holder);
      for (int index = 0; index < named; ++index) {
         run_->SetControl(index, "hostagent", "2");
      }
      ASSERT_TRUE(run_->StartAgent(0)) << run_->Error();
      ASSERT_TRUE(HeardFrom({0})) << "no datagram of " << Id(0);
      ElectionDatagram first;
      for (const CapturedDatagram& datagram : run_->Datagrams()) {
         if (datagram.fromHost) {
            first = datagram.message;
            break;
         }
      }
      ElectionDatagram claim = ClaimInTheNameOf(first, Id(named), 4242, forgery.tcpPort);
      claim.type = forgery.type;
      if (forgery.remaining != 0) {
         claim.remaining = forgery.remaining;
      }
      std::vector<ForgedSender::Datagram> forged;
      for (int index = 0; index < named; ++index) {
         forged.push_back({run_->Host(index).address, EncodeElectionDatagram(claim),
                           forgery.fromNamedAddress ? run_->Host(named).address : std::string()});
      }
      std::unique_ptr<ForgedSender> sender;
      if (forgery.rounds == 0) {
         sender.reset(new ForgedSender(injector, forged, 1000));
      }
      for (int index = 1; index < named; ++index) {
         ASSERT_TRUE(run_->StartAgent(index)) << run_->Error();
      }
      const int64_t started = MonotonicMicros();
      int sent = 0;
      if (forgery.rounds != 0) {
         // Every host reads by then, in Startup: each takes the candidacy.
         ASSERT_TRUE(HeardFrom({0, 1, 2, 3})) << "not every host sent a datagram";
         sender.reset(new ForgedSender(injector, forged, 500));
         ASSERT_TRUE(sender->WaitSent(named * forgery.rounds, 30000)) << sender->Errors();
         sent = sender->Stop();
      }
      const int64_t lastForged = MonotonicMicros();
      int greatest = 0;
      for (int index = 1; index < named; ++index) {
         if (Id(index) > Id(greatest)) {
            greatest = index;
         }
      }
      // The election's 15 s, the others' joining, and the allowance.
      const OvoCluster::Oracle::Timers timers;
      const int64_t usualMs =
         ((lastForged - started) + forgery.heldMicros + timers.E() + OvoCluster::Oracle::kHealSlaves +
          timers.allowance) / 1000;
      const bool formed = run_->WaitJournal(greatest, [&](const std::vector<JournalLine>& journal) {
         if (!OvoCluster::Has(journal, kMasterReport)) {
            return false;
         }
         for (int index = 0; index < named; ++index) {
            if (index != greatest && !OvoCluster::Has(journal, LiveReport(Id(index)))) {
               return false;
            }
         }
         return true;
      }, static_cast<int>(usualMs));
      if (forgery.rounds == 0) {
         sent = sender->Stop();
      }
      RecordProperty("formation_ms", std::to_string((MonotonicMicros() - started) / 1000));
      RecordProperty("forged_datagrams", std::to_string(sent));
      EXPECT_TRUE(formed) << "no master " << Id(greatest) << " with the three others Live " << usualMs
                          << " ms after the start";
      EXPECT_TRUE(sender->Errors().empty()) << sender->Errors();
      for (int index = 0; index < named; ++index) {
         EXPECT_TRUE(run_->AgentRunning(index)) << Id(index) << " ended";
      }
   }

   // Whether a datagram of each host was captured within 30 s.
   bool HeardFrom(const std::vector<int>& hosts)
   {
      std::vector<std::string> ids;
      for (int index : hosts) {
         ids.push_back(Id(index));
      }
      return run_->WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
         return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
            return std::any_of(datagrams.begin(), datagrams.end(), [&](const CapturedDatagram& datagram) {
               return datagram.fromHost && datagram.message.hostId == id;
            });
         });
      }, 30000);
   }

   static Forgery Claims(bool fromNamedAddress)
   {
      Forgery forgery;
      forgery.fromNamedAddress = fromNamedAddress;
      forgery.tcpPort = fromNamedAddress ? kStrangerPort : kElectionPort;
      return forgery;
   }

   static Forgery Candidacies(bool fromNamedAddress)
   {
      Forgery forgery;
      forgery.type = OvoCluster::kStartElectionMsg;
      forgery.fromNamedAddress = fromNamedAddress;
      forgery.remaining = 0xFFFFFFFFu;
      if (fromNamedAddress) {
         // Three rounds; then ChoseMaster's longest wait (the election's
         // longest Startup, 20 s) and SlaveConnecting's (the host time-out).
         const OvoCluster::Oracle::Timers timers;
         forgery.rounds = 3;
         forgery.heldMicros = timers.EPrime() - timers.electionTimeout + timers.hostTimeout;
      }
      return forgery;
   }
};

TEST_F(StrangerClaimsAtFormation, ClaimsFromTheStrangersOwnAddressKeepNoHostFromBeingElected)
{
   StartFourUnder("stranger-formation-own-address", Claims(false));
}

TEST_F(StrangerClaimsAtFormation, ClaimsFromAMembersAddressAtAnotherPortKeepNoHostFromBeingElected)
{
   StartFourUnder("stranger-formation-member-address", Claims(true));
}

TEST_F(StrangerClaimsAtFormation, CandidaciesFromTheStrangersOwnAddressKeepNoHostFromBeingElected)
{
   StartFourUnder("stranger-candidacy-own-address", Candidacies(false));
}

TEST_F(StrangerClaimsAtFormation, CandidaciesFromAMembersAddressHoldTheHostsOnlyAsLongAsACandidacyLasts)
{
   StartFourUnder("stranger-candidacy-member-address", Candidacies(true));
}

// A slave restarts while the stranger claims master ten times a second in the
// real master's name, of another election and naming another port than the
// agents', from its own address and from the master's: the slave is the real
// master's again within the usual time, and nothing connects to the named
// port at the master's address (a listener of the harness's there counts).
TEST_F(StrangerDatagramScenario, ARestartingSlaveRejoinsUnderForgedClaimsAndConnectsOnlyToTheAgentsPort)
{
   RunOptions options;
   options.hosts = 3;
   options.cluster = true;
   run_ = &NewRun("stranger-restarting-slave", options);
   ASSERT_TRUE(run_->Ready() && run_->StartCapture(kElectionPort)) << run_->Error();
   std::vector<int> slaves;
   std::string why;
   const int master = OvoCluster::FormCluster(*run_, slaves, why);
   ASSERT_GE(master, 0) << why;
   ASSERT_FALSE(slaves.empty());
   const int slave = slaves[0];
   const int stranger = run_->AddStranger();
   ASSERT_GE(stranger, 0) << run_->Error();
   PeerInjector injector(run_->Stranger(stranger).holder);
   ElectionDatagram claim;
   ASSERT_TRUE(ClaimSince(master, 0, claim));
   claim.electionId = 4242;
   claim.tcpPort = kStrangerPort;

   // Long enough for the restart and the rejoin.
   constexpr int kCountWindowMs = 40000;
   PeerInjector counter(run_->Host(master).holder);
   std::string counterError;
   // Its future waits for the count on every way out.
   std::future<int> counted = std::async(std::launch::async, [&]() {
      return counter.SendDatagramsAndCountConnections(run_->Host(slave).address, kElectionPort, {}, kStrangerPort,
                                                      kCountWindowMs, counterError);
   });
   // The probe is the one connection the count may hold.
   ASSERT_TRUE(WaitListening(run_->Host(master).address, kStrangerPort)) << "no listener at the named port";

   const std::string claimBytes = EncodeElectionDatagram(claim);
   // Ten rounds a second: the restarted slave's first datagram is the
   // stranger's, not its master's, all but surely.
   ForgedSender sender(injector, {{run_->Host(slave).address, claimBytes, run_->Host(master).address},
                                  {run_->Host(slave).address, claimBytes, ""}},
                       100);
   ASSERT_TRUE(sender.WaitSent(4, 30000)) << sender.Errors();
   const int64_t restarted = MonotonicMicros();
   ASSERT_TRUE(run_->RestartAgent(slave)) << run_->Error();
   const int64_t usualMs = (OvoCluster::Oracle::kHealSlaves + OvoCluster::Oracle::Timers().allowance) / 1000;
   const bool slaveAgain = run_->WaitJournal(slave, [&](const std::vector<JournalLine>& journal) {
      return HasSince(journal, kSlaveReport, restarted);
   }, static_cast<int>(usualMs));
   const bool live = slaveAgain && run_->WaitJournal(master, [&](const std::vector<JournalLine>& journal) {
      return std::any_of(journal.begin(), journal.end(), [&](const JournalLine& line) {
         return line.monotonicMicros >= restarted && line.Text() == LiveReport(Id(slave));
      });
   }, static_cast<int>(usualMs));
   RecordProperty("rejoin_ms", std::to_string((MonotonicMicros() - restarted) / 1000));
   const int sent = sender.Stop();
   RecordProperty("forged_datagrams", std::to_string(sent));
   EXPECT_TRUE(slaveAgain) << Id(slave) << " not Slave " << usualMs << " ms after its restart";
   EXPECT_TRUE(live) << Id(master) << " never held " << Id(slave) << " Live again";
   EXPECT_TRUE(sender.Errors().empty()) << sender.Errors();
   const int connections = counted.get();
   EXPECT_EQ(1, connections) << "connections to port " << kStrangerPort << " of the master's address, the probe's "
                             << "among them " << counterError;
   for (int index = 0; index < run_->HostCount(); ++index) {
      EXPECT_TRUE(run_->AgentRunning(index)) << Id(index) << " ended";
   }
}

} // namespace
