/*
 * Runs cluster elections on a virtual network with a test clock and compares the states they
 * report, often with exact times and election ids, to scripted expectations. TestElectionManager
 * answers what an election asks of its surroundings and records those calls; peers are mostly
 * prebuilt datagrams queued for a virtual time. The usual order is to queue the datagrams, call
 * Init, make the election ready, start it and run the network until a time, then to shut the
 * network down before stopping the election. The last cases check preference, state names and the
 * notification bus without running an election.
 */
#include "agent/cluster/election/ClusterElection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/cluster/election/ElectionLog.h"
#include "agent/notifications/NotificationSupport.h"
#include "lattix/main/StackStringWriter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"

namespace {

using namespace Ivex::Cluster;
using OvoTest::VirtualElectionNetwork;

constexpr int64_t kBuild = 4242;
// Times here are microseconds in int64_t, so 5 * kSecond is five seconds; message fields such as
// remaining use the same unit.
constexpr int64_t kSecond = 1000000;

// The cluster manager, host layer and event manager as the election sees
// them.
class TestElectionManager : public ElectionManager, public ElectionHostServices {
public:
   // One reported state change. The time is taken while the election makes the call, not when a
   // test reads the list, since the expected timelines compare it exactly; masterHostId is empty
   // when the election passed no master record.
   struct Change {
      int64_t time;
      int64_t electionId;
      int32_t state;
      std::string masterHostId;
   };
   struct Connect {
      std::string address;
      int32_t tcpPort;
      int64_t electionId;
      std::string hostId;
   };
   struct Firewall {
      bool open;
      uint32_t tcpPort;
      uint32_t udpPort;
   };

   explicit TestElectionManager(int32_t datastores) : datastores_(datastores) {}

   void ElectionChange(int64_t electionId, int32_t state, const ElectionMsgRecord* master) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      changes_.push_back(Change{GetYoxClock()->GetMonotonicTimeMicros(), electionId, state,
                                master != nullptr ? master->hostId : std::string()});
      // Wakes a WaitFor whose condition looks at the changes; without it the waiter would still
      // see the change, at its next millisecond check.
      changed_.notify_all();
   }
   bool IsIsolated() override { return false; }
   void ClearIsolation() override
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++isolationClears_;
   }
   size_t IsolationClears()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return isolationClears_;
   }
   bool ConnectToMaster(const std::string& address, int32_t tcpPort, int64_t electionId, const std::string& hostId,
                        ElectionMsgRecord& master) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Recorded before the result is known, so Connects() holds refused attempts as well as
      // successful ones.
      connects_.push_back(Connect{address, tcpPort, electionId, hostId});
      master.address = address;
      master.hostId = hostId;
      master.message.electionId = electionId;
      // The attempt just recorded is already counted: after FailConnects(1) the first call
      // compares 1 > 1 and fails, the second 2 > 1 and succeeds. With the default 0 the first
      // attempt succeeds. The master record is filled in either way.
      return connects_.size() > failedConnects_;
   }
   // Marks are recorded and nothing more: an address passed to MarkIPUnreachable is not reported
   // bad here, so a case can watch the election try the same address again.
   bool IsIPBad(const std::string&, int32_t&) override { return false; }
   void ClearIPUnreachable(const std::string& address) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      cleared_.push_back(address);
   }
   void MarkIPUnreachable(const std::string& address) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      marked_.push_back(address);
   }
   void FailConnects(size_t count)
   {
      std::lock_guard<std::mutex> guard(lock_);
      failedConnects_ = count;
   }
   std::vector<std::string> Marked()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return marked_;
   }
   std::vector<std::string> Cleared()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return cleared_;
   }
   // Both kinds of question end in Verify and land in the one list Verified() returns, so a count
   // of verifications takes claims and candidacies together.
   bool VerifyMaster(const ElectionMsgRecord& master) override { return Verify(master, false); }
   bool VerifyCandidacy(const ElectionMsgRecord& candidacy) override { return Verify(candidacy, true); }
   // What the named host answers when asked of the record's election: master
   // of it, or (a candidacy) running it.
   using Answerer = std::function<bool(const ElectionMsgRecord& asked, bool candidacy)>;
   void AnswerWith(Answerer answerer)
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Once set, the answerer decides alone, and SetVerifies and Deny have no more effect. Verify
      // calls it with lock_ held, so it must not call a locking method of this manager: std::mutex
      // is not recursive and the call would never return.
      answerer_ = std::move(answerer);
   }
   // The same constant answers both datastore questions, and it is how a case chooses a host's
   // goodness: a manager made with 2 is preferred to one made with 1.
   int32_t GetLocalAccessibleDatastoreCount() override { return datastores_; }

   bool ConfigureFirewall(bool open, uint32_t tcpPort, uint32_t udpPort) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      firewalls_.push_back(Firewall{open, tcpPort, udpPort});
      bool result = true;
      // Queued results are used up in order, then each call succeeds. After one FailFirewallOnce
      // the next call returns false and the one after it true, which is what lets a second attempt
      // open the firewall.
      if (!firewallResults_.empty()) {
         result = firewallResults_.front();
         firewallResults_.pop_front();
      }
      // Notified for failed calls too, since a case waits for the very call that fails.
      changed_.notify_all();
      return result;
   }
   void PostEvent(const ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return datastores_; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }

   void SetVerifies(bool verifies)
   {
      std::lock_guard<std::mutex> guard(lock_);
      verifies_ = verifies;
   }
   // The host denies every claim made in its name.
   void Deny(const std::string& hostId)
   {
      std::lock_guard<std::mutex> guard(lock_);
      denied_.insert(hostId);
   }
   // Holds a host id for each question asked, in order, whatever the answer was; a host asked 65
   // times is there 65 times.
   std::vector<std::string> Verified()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return verified_;
   }
   void FailFirewallOnce()
   {
      std::lock_guard<std::mutex> guard(lock_);
      firewallResults_.push_back(false);
   }
   std::vector<Change> Changes()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return changes_;
   }
   std::vector<Connect> Connects()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return connects_;
   }
   std::vector<Firewall> Firewalls()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return firewalls_;
   }
   // In real time, for the waits the simulation does not cover; done is
   // also checked every millisecond, for conditions no call here changes.
   bool WaitFor(const std::function<bool()>& done)
   {
      // Measured on the steady clock, because virtual time may stand still while a case waits
      // here. After 30 s the wait gives up and returns false, so a condition that never comes
      // fails the case and does not hang it.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      // done runs with this lock held. It may use FirewallCallCount and LastStateLocked, which
      // take no lock, or ask the election; Changes() or Firewalls() would lock the same mutex
      // again and block for good.
      std::unique_lock<std::mutex> guard(lock_);
      while (!done()) {
         if (std::chrono::steady_clock::now() >= end) {
            return false;
         }
         // Gives the lock up while it sleeps, so that the calls the case waits for can be
         // recorded.
         changed_.wait_for(guard, std::chrono::milliseconds(1));
      }
      return true;
   }
   // Within WaitFor only.
   size_t FirewallCallCount() const { return firewalls_.size(); }
   // -1 means that nothing was reported yet. 0 would not do, as it is the number of the
   // Uninitialized state a case waits for.
   int32_t LastStateLocked() const { return changes_.empty() ? -1 : changes_.back().state; }

private:
   bool Verify(const ElectionMsgRecord& asked, bool candidacy)
   {
      std::lock_guard<std::mutex> guard(lock_);
      // Noted before the answer is worked out, so that denied claims count as verifications as
      // well.
      verified_.push_back(asked.hostId);
      if (answerer_) {
         return answerer_(asked, candidacy);
      }
      return verifies_ && denied_.count(asked.hostId) == 0;
   }

   std::mutex lock_;
   std::condition_variable changed_;
   const int32_t datastores_;
   std::vector<Change> changes_;
   std::vector<Connect> connects_;
   std::vector<Firewall> firewalls_;
   std::deque<bool> firewallResults_;
   // Asked at its address, a claim's host confirms it unless told otherwise.
   bool verifies_ = true;
   std::set<std::string> denied_;
   Answerer answerer_;
   std::vector<std::string> verified_;
   size_t failedConnects_ = 0;
   size_t isolationClears_ = 0;
   std::vector<std::string> marked_;
   std::vector<std::string> cleared_;
};

struct HostEntry {
   std::string hostId;
   std::string address;
};

// Scripted messages carry "fd-1" too, so the default keeps the list and the peers in one fault
// domain. A case that hands over a later list passes a greater version with it.
Lattix::Ref<ClusterHostList> MakeList(const std::vector<HostEntry>& hosts, const std::string& faultDomainId = "fd-1",
                                      int64_t version = 1)
{
   std::vector<Lattix::Ref<Ivex::HostInfo>> infos;
   for (const auto& host : hosts) {
      infos.push_back(OvoTest::MakeHostInfo(host.hostId, "AA:" + host.hostId, {host.address}));
   }
   return ClusterHostList::Create(OvoTest::MakeHostList(faultDomainId, version, infos), "");
}

// A scripted peer's message.
std::vector<uint8_t> PeerMessage(const std::string& hostId, int32_t type, uint64_t goodness, uint32_t remaining,
                                 int64_t electionId = 0, int32_t tcpPort = 8182)
{
   ElectionMsgSource source;
   source.build = kBuild;
   source.tcpPort = tcpPort;
   source.hostId = hostId;
   source.faultDomainId = "fd-1";
   source.goodness = goodness;
   ElectionMsg message;
   BuildElectionMsg(message, type, electionId, source);
   // Set after BuildElectionMsg, so that the scripted value, in microseconds, replaces whatever
   // the builder put there.
   message.remaining = remaining;
   return VirtualElectionNetwork::Bytes(message);
}

// Keeps order and repeats and drops the times, for cases in which the sequence alone counts.
std::vector<int32_t> StatesOf(const std::vector<TestElectionManager::Change>& changes)
{
   std::vector<int32_t> states;
   for (const auto& change : changes) {
      states.push_back(change.state);
   }
   return states;
}

// The host agent connected, the peer listener up and the datastores counted.
void MakeReady(ClusterElection& election)
{
   // 2 is the connected state and 0 the lost one, as the bus case at the end shows. Each of the
   // three calls takes away one reason to stay Uninitialized, so a host that misses one of them
   // does not begin its election.
   election.OnHostAgentCnxChange(2);
   election.ClearFlag(TcpSocketsNotSetup);
   election.OnDatastoreCountChange();
}

// The bus holds an initialised election until it stops: a case that ends
// early stops its elections too.
class StopAtEnd {
public:
   // Declare it after everything its function refers to. Locals are destroyed in reverse order, so
   // the elections are stopped while their managers, the network and any captured list still
   // exist.
   explicit StopAtEnd(std::function<void()> stop) : stop_(std::move(stop)) {}
   // Runs after a normal end as well, when the case has already called Stop; the function given
   // must therefore bear being called on stopped elections.
   ~StopAtEnd() { stop_(); }
   // A copy would run the stop function a second time, perhaps after the things it refers to are
   // gone.
   StopAtEnd(const StopAtEnd&) = delete;
   StopAtEnd& operator=(const StopAtEnd&) = delete;

private:
   std::function<void()> stop_;
};

// host-a's election at 198.18.0.1 on the network, run until the time and
// stopped; the election stays readable.
Lattix::Ref<ClusterElection> RunHostA(TestElectionManager& manager, ElectionParameters parameters,
                                      VirtualElectionNetwork& network, int64_t until)
{
   // The id and build are overwritten here; the caller provides the host list and whatever else
   // the case varies, such as the throttle's level and interval. parameters is a copy, so the
   // caller's own keeps its values.
   parameters.hostId = "host-a";
   parameters.build = kBuild;
   Lattix::Ref<ClusterElection> election(
      new ClusterElection(&manager, &manager, parameters, network.Attach("198.18.0.1")));
   StopAtEnd stopAtEnd([&]() { election->Stop(); });
   // EXPECT and not ASSERT, because the fatal assertions of GoogleTest return without a value and
   // so fit only functions that return void.
   EXPECT_TRUE(election->Init());
   MakeReady(*election);
   election->Start();
   EXPECT_TRUE(network.RunUntil(until));
   // The network goes down first and the election is stopped after it, the order the other cases
   // keep as well.
   network.Shutdown();
   election->Stop();
   return election;
}

size_t Occurrences(const std::string& text, const std::string& line)
{
   size_t found = 0;
   // The search goes on one character after the last hit, so overlapping hits count: "aa" is found
   // twice in "aaa". The log lines searched for here do not overlap themselves, so each line
   // counts once.
   for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++found;
   }
   return found;
}

// Holds one clock and one network for the cases that add members to it. Cases that loop over a
// table make a clock, network and manager per entry and leave these idle, so that no deadline or
// queued datagram of one entry reaches the next.
class ClusterElectionTest : public ::testing::Test {
protected:
   // The election keeps plain pointers to the manager. With the manager declared first, it is
   // destroyed after the member's reference to the election is dropped.
   struct Member {
      std::unique_ptr<TestElectionManager> manager;
      Lattix::Ref<ClusterElection> election;
   };

   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      // A static local, so the module is initialised once for the suite, however often the
      // function runs.
      static bool bus = Ivex::Notifications::InitModule();
      (void)bus;
   }

   ~ClusterElectionTest() override
   {
      // Also the cleanup for a case that left early through a failed ASSERT, which returns from
      // the test body but still destroys the fixture.
      network.Shutdown();
      for (auto& member : members) {
         member.election->Stop();
      }
   }

   // An election over the virtual network; ready unless told otherwise, its
   // goodness the count of datastores.
   Member& Add(const std::string& hostId, const std::string& address, const Lattix::Ref<ClusterHostList>& list,
               int32_t datastores = 1, bool ready = true)
   {
      Member member;
      // On the heap, because the election is given this address and has to find the manager there
      // after the Member is moved into members.
      member.manager.reset(new TestElectionManager(datastores));
      ElectionParameters parameters;
      parameters.hostList = list;
      parameters.hostId = hostId;
      parameters.build = kBuild;
      member.election = Lattix::Ref<ClusterElection>(
         new ClusterElection(member.manager.get(), member.manager.get(), parameters, network.Attach(address)));
      // A plain EXPECT, since this function returns a reference and cannot leave through an
      // ASSERT.
      EXPECT_TRUE(member.election->Init());
      if (ready) {
         MakeReady(*member.election);
      }
      members.push_back(std::move(member));
      return members.back();
   }

   void StartAll()
   {
      for (auto& member : members) {
         member.election->Start();
      }
   }

   // At(2.5) is start + 2500000: seconds since the fixture was made, turned into a time of the
   // test clock.
   int64_t At(double seconds) { return start + static_cast<int64_t>(seconds * kSecond); }

   // The order of these members matters. start reads clock and network takes its address, so clock
   // comes before both; destruction runs backwards, so members goes before the network and the
   // network before the clock.
   OvoTest::RaisedLogLevel level{GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::TestClock clock;
   const int64_t start = clock.GetMonotonicTimeMicros();
   VirtualElectionNetwork network{&clock};
   // A deque, because push_back leaves references to its elements valid. A case may hold the
   // Member& of one Add across the next; in a vector a reallocation would leave the first one
   // dangling.
   std::deque<Member> members;
};

// Startup takes 5 s and a candidacy 10 s, so a host that hears nobody is Master at 5 + 10 = 15 s.
// The run goes on to 30 s to show that no further change follows.
TEST_F(ClusterElectionTest, LoneHostIsCandidateAfterFiveSecondsAndMasterAfterFifteen)
{
   Member& host = Add("host-a", "198.18.0.1", MakeList({{"host-a", "198.18.0.1"}}));
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(30)));

   std::vector<TestElectionManager::Change> changes = host.manager->Changes();
   ASSERT_EQ(StatesOf(changes), (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER}));
   EXPECT_EQ(changes[0].time, At(0));
   EXPECT_EQ(changes[0].electionId, 0);
   EXPECT_EQ(changes[1].time, At(5));
   EXPECT_EQ(changes[2].time, At(15));
   // The election is named by the moment Startup ended.
   EXPECT_EQ(changes[1].electionId, At(5));
   EXPECT_EQ(changes[2].electionId, At(5));
   EXPECT_EQ(host.election->GetElectionId(), At(5));
   // The first call reports the new mastership and clears it, so the second call returns false
   // although the host is still Master.
   EXPECT_TRUE(host.election->TakeNewMastership());
   EXPECT_FALSE(host.election->TakeNewMastership());
   // The firewall was opened once, before the election began.
   std::vector<TestElectionManager::Firewall> firewalls = host.manager->Firewalls();
   ASSERT_EQ(firewalls.size(), 1u);
   EXPECT_TRUE(firewalls[0].open);
   EXPECT_EQ(firewalls[0].tcpPort, 8182u);
   EXPECT_EQ(firewalls[0].udpPort, 8182u);
}

// Two real elections play against each other here, without scripted datagrams. With goodness 1
// against 1 the id decides for host-b; 2 against 1 decides for host-a in spite of its id; a host-b
// whose control channel is up loses even though goodness and id alone would let it win.
TEST_F(ClusterElectionTest, PreferredHostWinsAndTheOtherFollowsIt)
{
   struct Case {
      const char* name;
      int32_t datastoresA;
      int32_t datastoresB;
      bool skarnB;
      bool aWins;
   };
   const Case cases[] = {
      {"equal goodness: greater id", 1, 1, false, false},
      {"more datastores beat a greater id", 2, 1, false, true},
      {"control channel up gives way", 1, 1, true, true},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each entry starts from a fresh clock and network, so its expected times count from
      // caseStart and nothing queued for an earlier entry can arrive.
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      Lattix::Ref<ClusterHostList> list = MakeList({{"host-a", "198.18.0.1"}, {"host-b", "198.18.0.2"}});
      std::vector<std::unique_ptr<TestElectionManager>> managers;
      std::vector<Lattix::Ref<ClusterElection>> elections;
      StopAtEnd stopAtEnd([&]() {
         for (auto& election : elections) {
            election->Stop();
         }
      });
      const HostEntry hosts[] = {{"host-a", "198.18.0.1"}, {"host-b", "198.18.0.2"}};
      for (int i = 0; i < 2; ++i) {
         managers.emplace_back(new TestElectionManager(i == 0 ? c.datastoresA : c.datastoresB));
         ElectionParameters parameters;
         parameters.hostList = list;
         parameters.hostId = hosts[i].hostId;
         parameters.build = kBuild;
         elections.emplace_back(new ClusterElection(managers.back().get(), managers.back().get(), parameters,
                                                    caseNetwork.Attach(hosts[i].address)));
         ASSERT_TRUE(elections.back()->Init());
         MakeReady(*elections.back());
      }
      // Set before either election starts, so that the first message host-b sends can already
      // carry the mark.
      if (c.skarnB) {
         elections[1]->OnSkarnStateChange(true);
      }
      for (auto& election : elections) {
         election->Start();
      }
      // One second past the winner's 15 s, enough for the loser to connect and not so long that a
      // follower without heartbeats, which this case does not send, would give up.
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 16 * kSecond));
      caseNetwork.Shutdown();
      for (auto& election : elections) {
         election->Stop();
      }

      // Index 0 is host-a and 1 is host-b in managers, elections and hosts alike, so 1 - winner
      // picks the other one.
      int winner = c.aWins ? 0 : 1;
      int loser = 1 - winner;
      std::vector<TestElectionManager::Change> won = managers[winner]->Changes();
      std::vector<TestElectionManager::Change> lost = managers[loser]->Changes();
      ASSERT_EQ(StatesOf(won), (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER}));
      EXPECT_EQ(won[1].time, caseStart + 5 * kSecond);
      EXPECT_EQ(won[2].time, caseStart + 15 * kSecond);
      // The winner's Startup ends at 5 s and that moment becomes the election id, which the loser
      // must report too, from ChoseMaster up to Slave.
      const int64_t electionId = caseStart + 5 * kSecond;
      EXPECT_EQ(won[2].electionId, electionId);
      ASSERT_EQ(StatesOf(lost), (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_CHOSE_MASTER,
                                                      ELECTION_SLAVE_CONNECTING, ELECTION_SLAVE}));
      // The loser kept to Startup past its own 5 s until the winner's
      // StartElectionMsg came.
      EXPECT_EQ(lost[1].time, caseStart + 5 * kSecond);
      EXPECT_EQ(lost[1].electionId, electionId);
      EXPECT_EQ(lost[2].time, caseStart + 15 * kSecond);
      EXPECT_EQ(lost[3].electionId, electionId);
      EXPECT_EQ(lost[3].masterHostId, hosts[winner].hostId);
      std::vector<TestElectionManager::Connect> connects = managers[loser]->Connects();
      // Exactly one connect by the loser and none by the winner: a winner that also connected to
      // its peer would have followed it for a while.
      ASSERT_EQ(connects.size(), 1u);
      EXPECT_EQ(connects[0].address, hosts[winner].address);
      EXPECT_EQ(connects[0].tcpPort, 8182);
      EXPECT_EQ(connects[0].hostId, hosts[winner].hostId);
      EXPECT_EQ(connects[0].electionId, electionId);
      EXPECT_TRUE(managers[winner]->Connects().empty());
   }
}

// Both peers have the same goodness as host-a, so the id decides. host-z is better and keeps
// host-a in Startup; host-0 is worse and is ignored, which leaves the normal 5 s.
TEST_F(ClusterElectionTest, BetterStartupMessagesHoldStartupAtMostTwentySeconds)
{
   struct Case {
      const char* peerId;
      double candidateAt;
   };
   // The peer announces itself every second with 5 s left, and never goes on.
   const Case cases[] = {{"host-z", 20}, {"host-0", 5}};
   for (const auto& c : cases) {
      SCOPED_TRACE(c.peerId);
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      // Datagrams at 0.5, 1.5 and so on up to 39.5 s. The one at 15.5 s announces 5 s more and so
      // points to 20.5 s, yet host-a is expected to go on at 20 s: the limit holds although the
      // peer never falls silent.
      for (int second = 0; second < 40; ++second) {
         std::vector<uint8_t> bytes = PeerMessage(c.peerId, StartupMsg, 1, 5 * kSecond);
         caseNetwork.At(caseStart + second * kSecond + 500000, [bytes](VirtualElectionNetwork& net) {
            net.DeliverLocked("198.18.0.9", "198.18.0.1", bytes);
         });
      }
      TestElectionManager manager(1);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {c.peerId, "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 25 * kSecond));
      caseNetwork.Shutdown();
      election->Stop();

      std::vector<TestElectionManager::Change> changes = manager.Changes();
      // Two changes are enough for the check; in the host-0 entry Master follows at 15 s, within
      // the run.
      ASSERT_GE(changes.size(), 2u);
      EXPECT_EQ(changes[0].state, ELECTION_STARTUP);
      EXPECT_EQ(changes[1].state, ELECTION_CANDIDATE);
      EXPECT_EQ(changes[1].time, caseStart + static_cast<int64_t>(c.candidateAt * kSecond));
   }
}

// Without eligibility a candidacy ends in Startup again and the host goes round for ever. Rounds
// of 5 s Startup and 1 s Candidate would bring the 20th change at 59 s; candidacies that waited
// out their 10 s would make only nine changes in 62 s.
TEST_F(ClusterElectionTest, HostThatIsNotMasterEligibleNeverBecomesMaster)
{
   Member& host = Add("host-a", "198.18.0.1", MakeList({{"host-a", "198.18.0.1"}}));
   host.election->SetMasterEligible(false);
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(62)));

   std::vector<int32_t> states = StatesOf(host.manager->Changes());
   ASSERT_GE(states.size(), 20u);
   // Startup has to stand at the even places and Candidate at the odd ones, so a Master or any
   // other state anywhere in the list fails, and the index printed tells where.
   for (size_t i = 0; i < states.size(); ++i) {
      EXPECT_EQ(states[i], i % 2 == 0 ? ELECTION_STARTUP : ELECTION_CANDIDATE) << i;
   }
}

TEST_F(ClusterElectionTest, ForcedMasterSendsOneForceMasterMessage)
{
   Lattix::Ref<ClusterHostList> list = MakeList({{"host-a", "198.18.0.1"}, {"host-b", "198.18.0.2"}});
   // The other host listens before the forced one starts.
   Member& other = Add("host-b", "198.18.0.2", list);
   other.election->Start();
   // Running up to the start time lets host-b enter Startup and listen. Otherwise the forced
   // host's single ForceMasterMsg, sent at that same time, could go out before anyone receives it.
   ASSERT_TRUE(network.RunUntil(At(0)));
   Member& forced = Add("host-a", "198.18.0.1", list);
   // Forced before it starts, the host goes from Startup to Master at time 0, with neither the 5 s
   // of Startup nor the 10 s of a candidacy.
   forced.election->ForceMaster();
   forced.election->Start();
   ASSERT_TRUE(network.RunUntil(At(8)));

   std::vector<TestElectionManager::Change> changes = forced.manager->Changes();
   ASSERT_EQ(StatesOf(changes), (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_MASTER}));
   EXPECT_EQ(changes[1].time, At(0));
   int forceMessages = 0;
   int amMasterMessages = 0;
   for (const auto& sent : network.SentMessages()) {
      // Only the forced host's own messages are counted; host-b sends through the same network.
      if (sent.from == "198.18.0.1") {
         forceMessages += sent.message.type == ForceMasterMsg ? 1 : 0;
         amMasterMessages += sent.message.type == AmMasterMsg ? 1 : 0;
      }
   }
   EXPECT_EQ(forceMessages, 1);
   // An AmMasterMsg goes out about once a second, so 8 s bring at least seven, while the
   // ForceMasterMsg must not be repeated with them.
   EXPECT_GE(amMasterMessages, 7);
   std::vector<TestElectionManager::Change> followed = other.manager->Changes();
   ASSERT_EQ(StatesOf(followed),
             (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_SLAVE_CONNECTING, ELECTION_SLAVE}));
   EXPECT_EQ(followed[2].masterHostId, "host-a");
   // Still at time 0: the follower needs no candidacy and no wait once a forced master speaks.
   EXPECT_EQ(followed[2].time, At(0));
}

// Forced after it chose another candidate, the host is master of election 0,
// the election its forced messages carry, and not of the candidate's.
TEST_F(ClusterElectionTest, ForcedMasterRunsElectionZero)
{
   Lattix::Ref<ClusterHostList> list = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
   Member& forced = Add("host-a", "198.18.0.1", list);
   // Goodness 100 against host-a's 1, so the candidacy is one host-a prefers and would otherwise
   // wait for during its 10 s.
   std::vector<uint8_t> bytes = PeerMessage("host-z", StartElectionMsg, 100, 10 * kSecond, 999);
   ClusterElection* election = forced.election.Get();
   // Asked for 0.1 s before the candidacy arrives. The expected timeline has nothing at 2.4 s: the
   // request waits until the host next acts at 2.5 s, and by then it has entered ChoseMaster with
   // election 999.
   network.At(At(2.4), [election](VirtualElectionNetwork&) { election->ForceMaster(); });
   network.At(At(2.5), [bytes](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.9", "198.18.0.1", bytes); });
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(4)));

   std::vector<TestElectionManager::Change> changes = forced.manager->Changes();
   ASSERT_EQ(StatesOf(changes), (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_CHOSE_MASTER, ELECTION_MASTER}));
   EXPECT_EQ(changes[1].electionId, 999);
   EXPECT_EQ(changes[2].time, At(2.5));
   // The id must go back to 0 on the way to Master; had 999 been kept, the host would claim the
   // election of host-z.
   EXPECT_EQ(changes[2].electionId, 0);
   EXPECT_EQ(forced.election->GetElectionId(), 0);
}

// A new version of the list within the same fault domain leaves a Master in office. A new fault
// domain puts it among other hosts, so it must start over and be elected there.
TEST_F(ClusterElectionTest, NewHostListRestartsMasterOnlyForNewFaultDomain)
{
   struct Case {
      const char* faultDomainId;
      std::vector<int32_t> after;
   };
   const Case cases[] = {
      {"fd-1", {}},
      {"fd-2", {ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.faultDomainId);
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      TestElectionManager manager(1);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 16 * kSecond));
      // Startup, Candidate and Master are the first three changes, so whatever the new list causes
      // begins at index 3.
      ASSERT_EQ(manager.Changes().size(), 3u);
      // Version 2, since the list the election started with has version 1. Only the fault domain
      // differs between the two entries.
      election->SetHostList(MakeList({{"host-a", "198.18.0.1"}}, c.faultDomainId, 2));
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 45 * kSecond));
      caseNetwork.Shutdown();
      election->Stop();

      std::vector<TestElectionManager::Change> changes = manager.Changes();
      std::vector<int32_t> after;
      for (size_t i = 3; i < changes.size(); ++i) {
         // Leaves out changes stamped at the end of the run or later, which could come from
         // shutting down and stopping and not from the new list.
         if (changes[i].time < caseStart + 45 * kSecond) {
            after.push_back(changes[i].state);
         }
      }
      EXPECT_EQ(after, c.after);
      if (!c.after.empty()) {
         // Taken over at the next turn of the Master's loop, a second after
         // its last send.
         EXPECT_EQ(changes[3].time, caseStart + 17 * kSecond);
         // 17 s plus the full 5 s of a new Startup: the host does not carry over any time from its
         // earlier election.
         EXPECT_EQ(changes[4].time, caseStart + 22 * kSecond);
      }
   }
}

// A host whose firewall cannot be opened could neither hear nor be heard, so it must not take
// part. The refused call leaves a single reason, FirewallClosed, which holds until a new host list
// brings another attempt.
TEST_F(ClusterElectionTest, FirewallFailureKeepsTheElectionUninitializedUntilTheNextHostList)
{
   Lattix::Ref<ClusterHostList> list = MakeList({{"host-a", "198.18.0.1"}});
   Member& host = Add("host-a", "198.18.0.1", list);
   host.manager->FailFirewallOnce();
   StartAll();
   // Waits in real time, because the failure happens before the election begins and virtual time
   // is not moved for it.
   ASSERT_TRUE(host.manager->WaitFor([&]() { return host.manager->FirewallCallCount() == 1; }));
   // A second wait, as the flag is set by the election after ConfigureFirewall has returned; the
   // recorded call alone does not show that it is there yet.
   ASSERT_TRUE(host.manager->WaitFor([&]() { return (host.election->GetFlags() & FirewallClosed) != 0; }));
   // Equal to the one flag and not merely containing it: MakeReady removed the other reasons, so
   // no other may be left.
   EXPECT_EQ(host.election->GetFlags(), static_cast<uint32_t>(FirewallClosed));
   EXPECT_TRUE(host.manager->Changes().empty());
   std::string dump;
   {
      // The writer lives in a block of its own, so that it is gone, with whatever it still held,
      // before dump is read.
      Lattix::StackStringWriter out(dump);
      host.election->Dump(&out, "");
   }
   EXPECT_NE(dump.find("   hostListValid=true state=Uninitialized id=0\n   UninitializedReasons: Firewall closed\n"),
             std::string::npos)
      << dump;

   // Virtual time has not moved since the start, so from here the host takes the usual 5 s and 10
   // s and is Master before 16 s.
   host.election->SetHostList(MakeList({{"host-a", "198.18.0.1"}}, "fd-1", 2));
   ASSERT_TRUE(network.RunUntil(At(16)));
   EXPECT_EQ(host.election->GetFlags(), 0u);
   EXPECT_EQ(StatesOf(host.manager->Changes()),
             (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER}));
   std::vector<TestElectionManager::Firewall> firewalls = host.manager->Firewalls();
   // One refused call and one that opened the firewall: neither the wait nor the run in between
   // caused further attempts.
   ASSERT_EQ(firewalls.size(), 2u);
   EXPECT_TRUE(firewalls[1].open);
}

// A Master that loses its host agent first goes to Startup and from there to Uninitialized,
// closing the firewall it had opened. When the agent is back the whole election is run again.
TEST_F(ClusterElectionTest, LostReadinessLeavesMasterForUninitializedAndClosesTheFirewall)
{
   Member& host = Add("host-a", "198.18.0.1", MakeList({{"host-a", "198.18.0.1"}}));
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(16)));
   host.election->OnHostAgentCnxChange(0);
   // Time may now go on up to 20 s, while the case itself waits in real time for the state it
   // needs and does not rely on a fixed moment.
   network.AllowUntil(At(20));
   ASSERT_TRUE(host.manager->WaitFor([&]() { return host.manager->LastStateLocked() == ELECTION_UNINITIALIZED; }));
   EXPECT_EQ(StatesOf(host.manager->Changes()),
             (std::vector<int32_t>{ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER, ELECTION_STARTUP,
                                   ELECTION_UNINITIALIZED}));
   std::vector<TestElectionManager::Firewall> firewalls = host.manager->Firewalls();
   ASSERT_EQ(firewalls.size(), 2u);
   EXPECT_FALSE(firewalls[1].open);

   host.election->OnHostAgentCnxChange(2);
   // Begun again at 20 s at the latest, the host needs 15 s to be Master, which 40 s covers.
   ASSERT_TRUE(network.RunUntil(At(40)));
   std::vector<int32_t> states = StatesOf(host.manager->Changes());
   // The five changes from before plus Startup, Candidate and Master. The eighth being Master
   // shows that the lost readiness left nothing behind that would hold the new election up.
   ASSERT_EQ(states.size(), 8u);
   EXPECT_EQ(states[5], ELECTION_STARTUP);
   EXPECT_EQ(states[7], ELECTION_MASTER);
}

// host-z has the same goodness as host-a and a greater id, so it is the better master by
// preference. Preference alone must not move host-a: in the first entry host-z does not confirm
// its claim and host-a stays Master to the end.
TEST_F(ClusterElectionTest, MasterYieldsOnlyToAVerifiedBetterMaster)
{
   struct Case {
      bool verifies;
      std::vector<int32_t> states;
      size_t reports;
   };
   // A rival master with a greater id announces itself every second from 16 s on.
   const Case cases[] = {
      {false, {ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER}, 2},
      {true, {ELECTION_STARTUP, ELECTION_CANDIDATE, ELECTION_MASTER, ELECTION_STARTUP, ELECTION_SLAVE_CONNECTING,
              ELECTION_SLAVE},
       1},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.verifies);
      OvoTest::CapturedLog log;
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      // From 16.5 s on, when host-a has been Master for 1.5 s, and past the end of the run, so the
      // announcements do not stop during it.
      for (int second = 16; second < 100; ++second) {
         std::vector<uint8_t> bytes = PeerMessage("host-z", AmMasterMsg, 1, 10 * kSecond);
         caseNetwork.At(caseStart + second * kSecond + 500000, [bytes](VirtualElectionNetwork& net) {
            net.DeliverLocked("198.18.0.9", "198.18.0.1", bytes);
         });
      }
      TestElectionManager manager(1);
      manager.SetVerifies(c.verifies);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      // Nobody answers the peer's heartbeats, so a slave would time out at 27 s.
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 80 * kSecond + 700000));
      // Copied before the network and the election stop, so that nothing they report on the way
      // down is in the list.
      std::vector<TestElectionManager::Change> changes = manager.Changes();
      caseNetwork.Shutdown();
      election->Stop();

      std::vector<int32_t> states;
      for (const auto& change : changes) {
         // Compared up to 18 s only. In the second entry host-a becomes a slave whose heartbeats
         // nobody sends, and its later timeouts are not what this case is about.
         if (change.time <= caseStart + 18 * kSecond) {
            states.push_back(change.state);
         }
      }
      EXPECT_EQ(states, c.states);
      std::string text = log.Text();
      size_t reports = 0;
      // Looks first for the whole text with both goodness values, then counts the repeats by their
      // beginning.
      for (size_t at = text.find("A better master was detected at host-z with goodness value 1. My goodness value is 1");
           at != std::string::npos; at = text.find("A better master was detected at host-z", at + 1)) {
         ++reports;
      }
      // Once a minute at most: at 16.5 s and 77.5 s.
      EXPECT_EQ(reports, c.reports);
      if (c.verifies) {
         // The claim was put to host-z before host-a gave way, and index 3, the return to Startup,
         // carries the time of the first announcement.
         EXPECT_EQ(manager.Verified().front(), "host-z");
         EXPECT_EQ(changes[3].time, caseStart + 16 * kSecond + 500000);
         EXPECT_EQ(changes[5].masterHostId, "host-z");
      } else {
         // Each announcement from 16.5 s to 80.5 s was put to verification.
         EXPECT_EQ(manager.Verified().size(), 65u);
      }
   }
}

// Announcements do not stand in for heartbeats. host-z announces itself every second in all three
// entries, yet a slave stays a slave only where MasterHeartbeatSeen is called as well.
TEST_F(ClusterElectionTest, SlaveFollowsItsMasterUntilTheConnectionOrItsHeartbeatsEnd)
{
   enum Action { kNothing, kShutdownAtThree, kHeartbeats };
   struct Case {
      const char* name;
      size_t failedConnects;
      Action action;
      // (seconds, state) of the changes up to 30 s; without heartbeats a
      // slave gives up a second after its 10 s run out.
      std::vector<std::pair<double, int32_t>> changes;
   };
   // In the first entry the refused connect sends host-a back to Startup at 0.5 s and the next
   // announcement, at 1.5 s, succeeds. With no heartbeat the slave gives up 11 s later, at 12.5 s,
   // and the announcement at 13.5 s begins the next round. In the second entry the shutdown told
   // at 3 s shows at 3.5 s.
   const Case cases[] = {
      {"connection refused", 1, kNothing,
       {{0, ELECTION_STARTUP}, {0.5, ELECTION_SLAVE_CONNECTING}, {0.5, ELECTION_STARTUP},
        {1.5, ELECTION_SLAVE_CONNECTING}, {1.5, ELECTION_SLAVE}, {12.5, ELECTION_STARTUP},
        {13.5, ELECTION_SLAVE_CONNECTING}, {13.5, ELECTION_SLAVE}, {24.5, ELECTION_STARTUP},
        {25.5, ELECTION_SLAVE_CONNECTING}, {25.5, ELECTION_SLAVE}}},
      {"master shut down", 0, kShutdownAtThree,
       {{0, ELECTION_STARTUP}, {0.5, ELECTION_SLAVE_CONNECTING}, {0.5, ELECTION_SLAVE}, {3.5, ELECTION_STARTUP},
        {4.5, ELECTION_SLAVE_CONNECTING}, {4.5, ELECTION_SLAVE}, {15.5, ELECTION_STARTUP},
        {16.5, ELECTION_SLAVE_CONNECTING}, {16.5, ELECTION_SLAVE}, {27.5, ELECTION_STARTUP},
        {28.5, ELECTION_SLAVE_CONNECTING}, {28.5, ELECTION_SLAVE}}},
      {"heartbeats", 0, kHeartbeats,
       {{0, ELECTION_STARTUP}, {0.5, ELECTION_SLAVE_CONNECTING}, {0.5, ELECTION_SLAVE}}},
   };
   for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      TestElectionManager manager(1);
      manager.FailConnects(c.failedConnects);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      ClusterElection* raw = election.Get();
      for (int second = 0; second < 40; ++second) {
         std::vector<uint8_t> bytes = PeerMessage("host-z", AmMasterMsg, 1, 10 * kSecond);
         // c is captured by reference; it is an element of cases, which outlives the run in which
         // these actions are carried out.
         caseNetwork.At(caseStart + second * kSecond + 500000, [bytes, raw, &c](VirtualElectionNetwork& net) {
            net.DeliverLocked("198.18.0.9", "198.18.0.1", bytes);
            if (c.action == kHeartbeats) {
               raw->MasterHeartbeatSeen();
            }
         });
      }
      if (c.action == kShutdownAtThree) {
         caseNetwork.At(caseStart + 3 * kSecond, [raw](VirtualElectionNetwork&) { raw->MasterShutdown(); });
      }
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 30 * kSecond));
      std::vector<TestElectionManager::Change> changes = manager.Changes();
      caseNetwork.Shutdown();
      election->Stop();

      std::vector<std::pair<double, int32_t>> seen;
      for (const auto& change : changes) {
         // Announcements come on half seconds, and halves are exact in a double, so whole pairs
         // can be compared with ==.
         seen.emplace_back(static_cast<double>(change.time - caseStart) / kSecond, change.state);
      }
      EXPECT_EQ(seen, c.changes);
      // A refused connect marks the address once, so the list has as many entries as refusals: one
      // in the first entry, none in the others.
      EXPECT_EQ(manager.Marked(), std::vector<std::string>(c.failedConnects, "198.18.0.9"));
      EXPECT_FALSE(manager.Cleared().empty());
      EXPECT_EQ(manager.Cleared().front(), "198.18.0.9");
   }
}

// Pairs of seconds since start and state. The expected times here are whole or half seconds, which
// a double holds exactly, so a list can be compared with == and a failure prints both timelines in
// full.
std::vector<std::pair<double, int32_t>> Timeline(const std::vector<TestElectionManager::Change>& changes,
                                                 int64_t start)
{
   std::vector<std::pair<double, int32_t>> seen;
   for (const auto& change : changes) {
      seen.emplace_back(static_cast<double>(change.time - start) / kSecond, change.state);
   }
   return seen;
}

// Datagrams are not authenticated: an announcement in host-z's name is
// followed only from one of host-z's addresses and once host-z confirms it,
// and then at the port every member listens on, whatever port it names; only
// there does a failed connect mark the address.
TEST_F(ClusterElectionTest, AStartingHostConnectsOnlyToAConfirmedClaimAtTheAgentsPort)
{
   // verifications and connects are exact counts for a single announcement. The address is checked
   // first, then the claim is verified and only then is a connection tried, so each entry stops
   // one step further on than the one before.
   struct Case {
      const char* name;
      const char* source;
      int32_t tcpPort;
      bool denied;
      size_t verifications;
      size_t connects;
      const char* line;
   };
   const Case cases[] = {
      {"a stranger's address", "198.18.0.66", 8182, false, 0, 0,
       "Master host-z announced from 198.18.0.66, not one of its addresses - ignored"},
      {"host-z's address, a claim host-z denies", "198.18.0.9", 8182, true, 1, 0, nullptr},
      {"host-z's address, another port", "198.18.0.9", 1, false, 1, 1, nullptr},
      {"host-z's address at the agents' port", "198.18.0.9", 8182, false, 1, 1, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      TestElectionManager manager(1);
      // More refusals than the run can use, so each connect fails. That makes the marking visible:
      // an address may be marked only where a connect was really tried.
      manager.FailConnects(100);
      if (c.denied) {
         manager.Deny("host-z");
      }
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      std::vector<uint8_t> bytes = PeerMessage("host-z", AmMasterMsg, 1, 10 * kSecond, 77, c.tcpPort);
      const std::string source = c.source;
      // One announcement at 0.5 s, so that a second one cannot add to the counts.
      caseNetwork.At(caseStart + 500000, [bytes, source](VirtualElectionNetwork& net) {
         net.DeliverLocked(source, "198.18.0.1", bytes);
      });
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 2 * kSecond));
      caseNetwork.Shutdown();
      election->Stop();

      EXPECT_EQ(c.verifications, manager.Verified().size());
      std::vector<TestElectionManager::Connect> connects = manager.Connects();
      EXPECT_EQ(c.connects, connects.size());
      if (!connects.empty()) {
         EXPECT_EQ("198.18.0.9", connects[0].address);
         // Holds in the entry whose message names port 1 too: the port comes from the agents' own
         // configuration and not from the datagram.
         EXPECT_EQ(8182, connects[0].tcpPort);
      }
      if (c.line != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      }
      // No connect means an empty list: an ignored or denied claim must not make a member's
      // address look unreachable.
      EXPECT_EQ(manager.Marked(), std::vector<std::string>(c.connects, "198.18.0.9"));
      // Whatever came of it, the host is in Startup.
      EXPECT_EQ(ELECTION_STARTUP, StatesOf(manager.Changes()).back());
   }
}

// Claims that their host does not confirm, from its address or a stranger's,
// every second: a lone host still is Candidate at 5 s and Master at 15 s, and
// a host that chose a candidate keeps to its choice and follows its master.
TEST_F(ClusterElectionTest, UnconfirmedClaimsKeepEveryStateToItsDeadline)
{
   struct Case {
      const char* name;
      const char* source;
      int32_t type;
      bool candidate;
      std::vector<std::pair<double, int32_t>> changes;
   };
   // The timeline of a host that hears nobody. Using it as the expectation says that the claims
   // change nothing at all, neither a state nor a deadline.
   const std::vector<std::pair<double, int32_t>> alone = {
      {0, ELECTION_STARTUP}, {5, ELECTION_CANDIDATE}, {15, ELECTION_MASTER}};
   // host-y's candidacy arrives at 1 s with 8 s left, so the wait ends at 9 s, and its AmMasterMsg
   // at 9.5 s makes host-a its slave.
   const std::vector<std::pair<double, int32_t>> follows = {{0, ELECTION_STARTUP},
                                                            {1, ELECTION_CHOSE_MASTER},
                                                            {9, ELECTION_SLAVE_CONNECTING},
                                                            {9.5, ELECTION_SLAVE}};
   const Case cases[] = {
      {"AmMasterMsg from a stranger's address", "198.18.0.66", AmMasterMsg, false, alone},
      {"AmMasterMsg from host-z's address, denied", "198.18.0.9", AmMasterMsg, false, alone},
      {"ForceMasterMsg from host-z's address, denied", "198.18.0.9", ForceMasterMsg, false, alone},
      {"ForceMasterMsg from a stranger's address", "198.18.0.66", ForceMasterMsg, false, alone},
      {"AmMasterMsg while host-y's candidacy is chosen", "198.18.0.9", AmMasterMsg, true, follows},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      auto at = [caseStart](double seconds) { return caseStart + static_cast<int64_t>(seconds * kSecond); };
      VirtualElectionNetwork caseNetwork(&caseClock);
      TestElectionManager manager(1);
      // host-z denies whatever is said in its name, while host-y, which is not on the denied list,
      // confirms its candidacy and its mastership.
      manager.Deny("host-z");
      ElectionParameters parameters;
      parameters.hostList =
         MakeList({{"host-a", "198.18.0.1"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      const std::string source = c.source;
      // Sent at 0.2, 1.2 and so on up to 19.2 s, off the whole and half seconds at which the
      // expected changes fall; a change caused by one of these claims would show a time of its
      // own.
      for (int tenth = 2; tenth < 200; tenth += 10) {
         // An AmMasterMsg names an election, and a ForceMasterMsg carries election 0 as a forced
         // master's messages do.
         std::vector<uint8_t> bytes = PeerMessage("host-z", c.type, 9, 10 * kSecond, c.type == AmMasterMsg ? 4242 : 0);
         caseNetwork.At(at(tenth / 10.0), [bytes, source](VirtualElectionNetwork& net) {
            net.DeliverLocked(source, "198.18.0.1", bytes);
         });
      }
      if (c.candidate) {
         std::vector<uint8_t> candidacy = PeerMessage("host-y", StartElectionMsg, 5, 8 * kSecond, 111);
         std::vector<uint8_t> master = PeerMessage("host-y", AmMasterMsg, 5, 10 * kSecond, 111);
         caseNetwork.At(at(1), [candidacy](VirtualElectionNetwork& net) {
            net.DeliverLocked("198.18.0.8", "198.18.0.1", candidacy);
         });
         caseNetwork.At(at(9.5), [master](VirtualElectionNetwork& net) {
            net.DeliverLocked("198.18.0.8", "198.18.0.1", master);
         });
      }
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      ASSERT_TRUE(caseNetwork.RunUntil(at(19.5)));
      caseNetwork.Shutdown();
      election->Stop();
      EXPECT_EQ(c.changes, Timeline(manager.Changes(), caseStart));
      // In the entries where host-a is alone the list must be empty, which the exact timeline
      // already demands; in the last one host-y is the only host it may connect to.
      for (const auto& connect : manager.Connects()) {
         EXPECT_EQ("host-y", connect.hostId);
      }
   }
}

// A stranger's announcements in a member's name neither start a verification
// nor make the master give way, however preferred the member would be.
TEST_F(ClusterElectionTest, MasterVerifiesOnlyAnnouncementsFromTheNamedHostsAddress)
{
   // verified says whether the announcement may reach the verification at all; the manager would
   // confirm each claim, so giving way depends on the address alone.
   struct Case {
      const char* name;
      const char* source;
      int32_t type;
      bool verified;
   };
   const Case cases[] = {
      {"AmMasterMsg from a stranger's address", "198.18.0.66", AmMasterMsg, false},
      {"ForceMasterMsg from a stranger's address", "198.18.0.66", ForceMasterMsg, false},
      {"AmMasterMsg from host-z's address", "198.18.0.9", AmMasterMsg, true},
      {"ForceMasterMsg from host-z's address", "198.18.0.9", ForceMasterMsg, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      const std::string source = c.source;
      // Four announcements, from 16.5 to 19.5 s, when host-a has been Master since 15 s.
      for (int second = 16; second < 20; ++second) {
         std::vector<uint8_t> bytes = PeerMessage("host-z", c.type, 1, 10 * kSecond);
         caseNetwork.At(caseStart + second * kSecond + 500000, [bytes, source](VirtualElectionNetwork& net) {
            net.DeliverLocked(source, "198.18.0.1", bytes);
         });
      }
      TestElectionManager manager(1);
      manager.SetVerifies(true);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 20 * kSecond));
      caseNetwork.Shutdown();
      election->Stop();

      std::vector<int32_t> states = StatesOf(manager.Changes());
      ASSERT_GE(states.size(), 3u);
      // Index 2 is Master in each entry, which makes sure that the announcements met a Master and
      // not a host still in its election.
      EXPECT_EQ(ELECTION_MASTER, states[2]);
      if (c.verified) {
         EXPECT_FALSE(manager.Verified().empty());
         // More than the three changes of a lone election: host-a left Master after the confirmed
         // claim.
         EXPECT_GT(states.size(), 3u);
      } else {
         EXPECT_TRUE(manager.Verified().empty());
         EXPECT_EQ(3u, states.size());
         EXPECT_EQ(ELECTION_MASTER, election->GetState());
         // The report about a better master belongs to a claim worth checking, so a message from
         // elsewhere must not cause it either; it has a line of its own.
         EXPECT_EQ(std::string::npos, log.Text().find("A better master was detected")) << log.Text();
         EXPECT_NE(std::string::npos,
                   log.Text().find("Master host-z announced from 198.18.0.66, not one of its addresses - not verified"))
            << log.Text();
      }
   }
}

// A scripted candidate's StartElectionMsg of the given election.
std::vector<uint8_t> Candidacy(const std::string& hostId, uint64_t goodness, int64_t electionId, uint32_t remaining)
{
   // Mind the order: here the election id comes before the remaining time, in PeerMessage after
   // it.
   return PeerMessage(hostId, StartElectionMsg, goodness, remaining, electionId);
}


// host-a (goodness 1) is a Candidate from 5 s; a worse candidacy at 5.5 s
// leaves it one, a better one at 6.5 s with 8 s left is chosen. Nobody
// becomes master: the choice times out at 14.5 s, and with no master message
// for the 10 s of SlaveConnecting the host starts over, as when the chosen
// candidate dies mid-election.
TEST_F(ClusterElectionTest, CandidateChoosesABetterCandidateAndStartsOverWhenItNeverBecomesMaster)
{
   OvoTest::CapturedLog log;
   Member& host = Add("host-a", "198.18.0.1",
                      MakeList({{"host-a", "198.18.0.1"}, {"host-0", "198.18.0.8"}, {"host-z", "198.18.0.9"}}));
   // Goodness 0 loses to host-a's 1 whatever the ids, so this message must leave the Candidate as
   // it is; goodness 7 wins.
   std::vector<uint8_t> worse = Candidacy("host-0", 0, 111, 9 * kSecond);
   std::vector<uint8_t> better = Candidacy("host-z", 7, 222, 8 * kSecond);
   network.At(At(5.5), [worse](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.8", "198.18.0.1", worse); });
   network.At(At(6.5), [better](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.9", "198.18.0.1", better); });
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(26)));

   std::vector<TestElectionManager::Change> changes = host.manager->Changes();
   const std::vector<std::pair<double, int32_t>> expected = {
      {0, ELECTION_STARTUP},        {5, ELECTION_CANDIDATE}, {6.5, ELECTION_CHOSE_MASTER},
      {14.5, ELECTION_SLAVE_CONNECTING}, {24.5, ELECTION_STARTUP},
   };
   EXPECT_EQ(expected, Timeline(changes, start));
   ASSERT_EQ(5u, changes.size());
   // The id of the chosen election stays with the host through ChoseMaster and SlaveConnecting and
   // is dropped to 0 when it starts over, so that the dead election is not carried into the next
   // one.
   EXPECT_EQ(222, changes[2].electionId);
   EXPECT_EQ(222, changes[3].electionId);
   EXPECT_EQ(0, changes[4].electionId);
   // No host ever said that it was master, so there was nobody to connect to.
   EXPECT_TRUE(host.manager->Connects().empty());
   const std::string text = log.Text();
   // The log has to give the reason for each step, as this is what an administrator has to go by
   // when an election fails.
   for (const char* line : {"Election State Change Candidate => ChoseMaster : NodeGoodnessBetter", "ChoseMaster timeout",
                            "Election State Change ChoseMaster => SlaveConnecting : ChoseMasterStateFunc",
                            "Didn't get any master message - back to startup",
                            "Election State Change SlaveConnecting => Startup : SlaveConnectingStateFunc"}) {
      EXPECT_NE(std::string::npos, text.find(line)) << line;
   }
}

// Chosen at 1.5 s with 4 s left, host-y gives way at 3 s to host-z, whose
// 6 s restart the wait; a worse candidacy at 4 s changes nothing. The choice
// times out at 9 s and host-a follows host-z's AmMasterMsg at 9.5 s.
TEST_F(ClusterElectionTest, ChoseMasterSwitchesToABetterCandidateAndWaitsItsTime)
{
   OvoTest::CapturedLog log;
   Member& host = Add("host-a", "198.18.0.1",
                      MakeList({{"host-a", "198.18.0.1"},
                                {"host-x", "198.18.0.7"},
                                {"host-y", "198.18.0.8"},
                                {"host-z", "198.18.0.9"}}));
   std::vector<uint8_t> first = Candidacy("host-y", 5, 111, 4 * kSecond);
   std::vector<uint8_t> better = Candidacy("host-z", 9, 222, 6 * kSecond);
   // Goodness 1 with 20 s left. Taken over by mistake, it would move the deadline from 9 s to 24 s
   // and the timeline below would end in ChoseMaster.
   std::vector<uint8_t> worse = Candidacy("host-x", 1, 333, 20 * kSecond);
   std::vector<uint8_t> master = PeerMessage("host-z", AmMasterMsg, 9, 10 * kSecond, 222, 8183);
   network.At(At(1.5), [first](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.8", "198.18.0.1", first); });
   network.At(At(3), [better](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.9", "198.18.0.1", better); });
   network.At(At(4), [worse](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.7", "198.18.0.1", worse); });
   network.At(At(9.5), [master](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.9", "198.18.0.1", master); });
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(10)));

   std::vector<TestElectionManager::Change> changes = host.manager->Changes();
   // The change from host-y to host-z has no entry of its own: the state stays ChoseMaster. It
   // shows in the deadline, 3 + 6 = 9 s and not 1.5 + 4 = 5.5 s, and in the election id reported
   // at 9 s.
   const std::vector<std::pair<double, int32_t>> expected = {
      {0, ELECTION_STARTUP}, {1.5, ELECTION_CHOSE_MASTER}, {9, ELECTION_SLAVE_CONNECTING}, {9.5, ELECTION_SLAVE}};
   EXPECT_EQ(expected, Timeline(changes, start));
   ASSERT_EQ(4u, changes.size());
   EXPECT_EQ(111, changes[1].electionId);
   EXPECT_EQ(222, changes[2].electionId);
   EXPECT_EQ("host-z", changes[3].masterHostId);
   std::vector<TestElectionManager::Connect> connects = host.manager->Connects();
   ASSERT_EQ(1u, connects.size());
   EXPECT_EQ("198.18.0.9", connects[0].address);
   // The agents' port: the message's 8183 is anyone's word.
   EXPECT_EQ(8182, connects[0].tcpPort);
   EXPECT_EQ(222, connects[0].electionId);
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos,
             text.find("Changed from election host-y (198.18.0.8) to election host-z (198.18.0.9)"));
   EXPECT_EQ(std::string::npos, text.find("to election host-x"));
   EXPECT_NE(std::string::npos, text.find("ChoseMaster timeout"));
}

// Candidacies are anyone's datagrams too. One in host-z's name from a
// stranger's address moves no state and ends no isolation; one from host-z's
// address that host-z confirms, with 71 minutes left (the most its 32 bits
// hold), is waited for only as long as a candidacy lasts, the election
// time-out, and a host that chose a real candidate keeps to it.
TEST_F(ClusterElectionTest, ForgedCandidaciesHoldNoHostPastACandidatesTime)
{
   // One datagram to host-a: when, from which address and what.
   struct Delivery {
      double at;
      const char* source;
      std::vector<uint8_t> bytes;
   };
   struct Case {
      const char* name;
      std::vector<Delivery> deliveries;
      double runUntil;
      std::vector<std::pair<double, int32_t>> changes;
      bool clearsIsolation;
      const char* line;
   };
   // As microseconds this is 4294.967295 s, which the expected log line gives as 4294 s.
   const uint32_t forever = 0xFFFFFFFFu;
   const std::vector<uint8_t> forged = Candidacy("host-z", 9, 4242, forever);
   const std::vector<uint8_t> hostY = Candidacy("host-y", 5, 111, 8 * kSecond);
   const std::vector<uint8_t> hostYMaster = PeerMessage("host-y", AmMasterMsg, 5, 10 * kSecond, 111);
   std::vector<Delivery> everySecond;
   // From 0.5 to 19.5 s, so that the datagrams meet host-a in Startup, as Candidate and as Master.
   for (int tenth = 5; tenth < 200; tenth += 10) {
      everySecond.push_back(Delivery{tenth / 10.0, "198.18.0.66", forged});
   }
   std::vector<Delivery> whileChosen = {{1, "198.18.0.8", hostY}, {9.5, "198.18.0.8", hostYMaster}};
   // From 2 to 8 s, inside the time in which host-a waits for host-y, from 1 to 9 s.
   for (int second = 2; second < 9; ++second) {
      whileChosen.push_back(Delivery{static_cast<double>(second), "198.18.0.66", forged});
   }
   // With the wait cut to 10 s, the candidacy of 1 s ends at 11 s, SlaveConnecting at 21 s, the
   // new Startup at 26 s and the candidacy at 36 s. In the third entry host-z replaces host-y at 2
   // s, which gives 12, 22 and 27 s by the same sums.
   const Case cases[] = {
      {"every second from a stranger's address, in Startup and Candidate", everySecond, 19.5,
       {{0, ELECTION_STARTUP}, {5, ELECTION_CANDIDATE}, {15, ELECTION_MASTER}}, false,
       "Candidate host-z announced from 198.18.0.66, not one of its addresses - ignored"},
      {"once from host-z's address in Startup", {{1, "198.18.0.9", forged}}, 50,
       {{0, ELECTION_STARTUP},
        {1, ELECTION_CHOSE_MASTER},
        {11, ELECTION_SLAVE_CONNECTING},
        {21, ELECTION_STARTUP},
        {26, ELECTION_CANDIDATE},
        {36, ELECTION_MASTER}},
       true, "Candidate host-z at 198.18.0.9 announces 4294 s left, more than a candidacy lasts - waiting 10 s"},
      {"from host-z's address while host-y's candidacy is chosen", {{1, "198.18.0.8", hostY}, {2, "198.18.0.9", forged}},
       35,
       {{0, ELECTION_STARTUP},
        {1, ELECTION_CHOSE_MASTER},
        {12, ELECTION_SLAVE_CONNECTING},
        {22, ELECTION_STARTUP},
        {27, ELECTION_CANDIDATE}},
       true, "Changed from election host-y (198.18.0.8) to election host-z (198.18.0.9)"},
      {"from a stranger's address while host-y's candidacy is chosen", whileChosen, 10,
       {{0, ELECTION_STARTUP}, {1, ELECTION_CHOSE_MASTER}, {9, ELECTION_SLAVE_CONNECTING}, {9.5, ELECTION_SLAVE}},
       true, nullptr},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      auto at = [caseStart](double seconds) { return caseStart + static_cast<int64_t>(seconds * kSecond); };
      VirtualElectionNetwork caseNetwork(&caseClock);
      for (const Delivery& delivery : c.deliveries) {
         // Copied into the action, so that what is queued does not depend on the table entry.
         const std::string source = delivery.source;
         const std::vector<uint8_t> bytes = delivery.bytes;
         caseNetwork.At(at(delivery.at), [source, bytes](VirtualElectionNetwork& net) {
            net.DeliverLocked(source, "198.18.0.1", bytes);
         });
      }
      TestElectionManager manager(1);
      ElectionParameters parameters;
      parameters.hostList =
         MakeList({{"host-a", "198.18.0.1"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}});
      RunHostA(manager, parameters, caseNetwork, at(c.runUntil));
      EXPECT_EQ(c.changes, Timeline(manager.Changes(), caseStart));
      // Hearing a confirmed candidate shows that the host is not cut off, so isolation is cleared
      // there. A datagram from an address that is not the member's proves no such thing and must
      // not clear it.
      EXPECT_EQ(c.clearsIsolation, manager.IsolationClears() > 0);
      if (c.line != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      }
      // host-z never becomes master in these entries, so a connect to it would mean that a
      // candidacy was taken for a mastership.
      for (const auto& connect : manager.Connects()) {
         EXPECT_EQ("host-y", connect.hostId);
      }
   }
}

// What Startup and ChoseMaster take from a member's name: a candidacy only
// when its host confirms it (a better one from host-z's address, which host-z
// denies, switches no choice and restarts no wait) and, in Startup, only one
// this host prefers (a worse candidate finds this host's own candidacy); a
// StartupMsg extends Startup only from its host's own address, and then
// only as far as the latest deadline.
TEST_F(ClusterElectionTest, CandidaciesAndStartupsAreTakenOnlyAsTheirHostConfirmsAndThisHostPrefers)
{
   struct Delivery {
      double at;
      const char* source;
      std::vector<uint8_t> bytes;
   };
   // datastores sets host-a's goodness, and an empty denied means that each host confirms what is
   // said in its name.
   struct Case {
      const char* name;
      int32_t datastores;
      const char* denied;
      std::vector<Delivery> deliveries;
      double runUntil;
      std::vector<std::pair<double, int32_t>> changes;
   };
   const std::vector<uint8_t> hostY = Candidacy("host-y", 5, 111, 8 * kSecond);
   const std::vector<uint8_t> hostYMaster = PeerMessage("host-y", AmMasterMsg, 5, 10 * kSecond, 111);
   std::vector<Delivery> whileChosen = {{1, "198.18.0.8", hostY}, {9.5, "198.18.0.8", hostYMaster}};
   for (int second = 2; second < 9; ++second) {
      // Each candidacy names another election, 4244 to 4250, and has goodness 9 against host-y's
      // 5. Each is therefore new and preferred, and only host-z's denial keeps host-a with its
      // choice.
      whileChosen.push_back(Delivery{static_cast<double>(second), "198.18.0.9", Candidacy("host-z", 9, 4242 + second, 10 * kSecond)});
   }
   std::vector<Delivery> startupsFromStranger;
   std::vector<Delivery> startupsFromHostZ;
   // The same StartupMsgs are queued from both addresses, so the two entries that use them differ
   // only in the source.
   for (int second = 0; second < 30; ++second) {
      const std::vector<uint8_t> startup = PeerMessage("host-z", StartupMsg, 9, 5 * kSecond);
      startupsFromStranger.push_back(Delivery{second + 0.5, "198.18.0.66", startup});
      startupsFromHostZ.push_back(Delivery{second + 0.5, "198.18.0.9", startup});
   }
   const std::vector<std::pair<double, int32_t>> alone = {
      {0, ELECTION_STARTUP}, {5, ELECTION_CANDIDATE}, {15, ELECTION_MASTER}};
   // In the second entry host-a has goodness 2 against 1, so it stays with its own election though
   // host-z confirms its candidacy. In the last one Startup is stretched from 5 s to its limit of
   // 20 s, and Master follows 10 s later, at 30 s.
   const Case cases[] = {
      {"better candidacies host-z denies, while host-y's is chosen", 1, "host-z", whileChosen, 10,
       {{0, ELECTION_STARTUP}, {1, ELECTION_CHOSE_MASTER}, {9, ELECTION_SLAVE_CONNECTING}, {9.5, ELECTION_SLAVE}}},
      {"a worse candidacy, confirmed, in Startup", 2, "", {{1, "198.18.0.9", Candidacy("host-z", 1, 999, 9 * kSecond)}},
       16, alone},
      {"better StartupMsgs from a stranger's address", 1, "", startupsFromStranger, 16, alone},
      {"better StartupMsgs from host-z's address", 1, "", startupsFromHostZ, 31,
       {{0, ELECTION_STARTUP}, {20, ELECTION_CANDIDATE}, {30, ELECTION_MASTER}}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      auto at = [caseStart](double seconds) { return caseStart + static_cast<int64_t>(seconds * kSecond); };
      VirtualElectionNetwork caseNetwork(&caseClock);
      for (const Delivery& delivery : c.deliveries) {
         const std::string source = delivery.source;
         const std::vector<uint8_t> bytes = delivery.bytes;
         caseNetwork.At(at(delivery.at), [source, bytes](VirtualElectionNetwork& net) {
            net.DeliverLocked(source, "198.18.0.1", bytes);
         });
      }
      TestElectionManager manager(c.datastores);
      if (*c.denied != '\0') {
         manager.Deny(c.denied);
      }
      ElectionParameters parameters;
      parameters.hostList =
         MakeList({{"host-a", "198.18.0.1"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}});
      RunHostA(manager, parameters, caseNetwork, at(c.runUntil));
      EXPECT_EQ(c.changes, Timeline(manager.Changes(), caseStart));
      // Covers all the entries: the log line for a switch of elections may not name host-z, either
      // because it was denied or because nothing was chosen before.
      EXPECT_EQ(std::string::npos, log.Text().find("to election host-z")) << log.Text();
      for (const auto& connect : manager.Connects()) {
         EXPECT_EQ("host-y", connect.hostId);
      }
   }
}

// Rising versions in two members' names from their own addresses, a hundred
// a second: each member gets one fetch a message period, and at most two
// fetches run at once (a fetch runs until its version is taken or the fetch
// time-out passes), so that versions buy no more connections than that.
TEST_F(ClusterElectionTest, ForgedVersionsStartOneFetchAPeriodPerMemberAndTwoAtOnce)
{
   struct Fetch {
      int64_t time;
      std::string hostId;
      int32_t type;
      int64_t version;
   };
   struct Case {
      const char* name;
      // The fetch stores its version at once.
      bool completes;
      size_t atMost;
   };
   // The flood lasts 10 s. At one fetch a second a member can get 11, counting both ends, hence 22
   // for two members. Fetches that never end hold their places until the time-out, so far fewer
   // get through: at most six for each of the two places.
   const Case cases[] = {{"fetches that never end", false, 2 * 6}, {"fetches that end at once", true, 2 * 11}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      int64_t version = 100;
      // 1600 to 2599 hundredths are 16.00 to 25.99 s: a hundred datagrams a second from each of
      // the two members.
      for (int hundredth = 1600; hundredth < 2600; ++hundredth) {
         for (const HostEntry& member : {HostEntry{"host-y", "198.18.0.8"}, HostEntry{"host-z", "198.18.0.9"}}) {
            ElectionMsgSource source;
            source.build = kBuild;
            source.tcpPort = 8182;
            source.hostId = member.hostId;
            source.faultDomainId = "fd-1";
            // All the version fields rise with every datagram, across both members, so each
            // message seems to offer something newer than the last and none can be dismissed as
            // already known.
            for (int64_t& each : source.versions) {
               each = ++version;
            }
            ElectionMsg message;
            BuildElectionMsg(message, StartupMsg, 0, source);
            std::vector<uint8_t> bytes = VirtualElectionNetwork::Bytes(message);
            const std::string address = member.address;
            caseNetwork.At(caseStart + hundredth * 10000, [bytes, address](VirtualElectionNetwork& net) {
               net.DeliverLocked(address, "198.18.0.1", bytes);
            });
         }
      }
      TestElectionManager manager(1);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}});
      parameters.hostId = "host-a";
      parameters.build = kBuild;
      Lattix::Ref<ClusterElection> election(
         new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
      std::mutex lock;
      std::vector<Fetch> fetches;
      ClusterElection* raw = election.Get();
      const bool completes = c.completes;
      election->SetVersionCallback([&, raw, completes](int32_t type, int64_t fetched, const std::string& hostId,
                                                       const ElectionMsgRecord&, int32_t) {
         {
            std::lock_guard<std::mutex> guard(lock);
            fetches.push_back(Fetch{GetYoxClock()->GetMonotonicTimeMicros(), hostId, type, fetched});
         }
         // Called after the block above has released lock, so the election is entered without
         // holding the test's mutex.
         if (completes) {
            raw->SetPendingVersion(type, fetched);
         }
      });
      // Declared after lock and fetches, which the callback uses by reference, so the election is
      // stopped before they are destroyed.
      StopAtEnd stopAtEnd([&]() { election->Stop(); });
      ASSERT_TRUE(election->Init());
      MakeReady(*election);
      election->Start();
      // Master from 15 s, where every version is compared; the flood from 16 s to 26 s.
      ASSERT_TRUE(caseNetwork.RunUntil(caseStart + 27 * kSecond));
      caseNetwork.Shutdown();
      election->Stop();

      std::lock_guard<std::mutex> guard(lock);
      // The lower bound shows that the flood did cause fetches; without it an election that
      // fetched nothing would pass.
      EXPECT_GE(fetches.size(), 2u);
      EXPECT_LE(fetches.size(), c.atMost);
      std::map<std::string, int64_t> lastOf;
      for (size_t i = 0; i < fetches.size(); ++i) {
         const Fetch& fetch = fetches[i];
         auto last = lastOf.find(fetch.hostId);
         if (last != lastOf.end()) {
            // Two fetches from one member have to lie at least a message period apart, whatever
            // the version numbers do. The map keeps the time of the last one for each member.
            EXPECT_GE(fetch.time - last->second, parameters.electionMsgFrequency) << fetch.hostId << " " << i;
         }
         lastOf[fetch.hostId] = fetch.time;
         if (!c.completes) {
            // Those granted within the fetch time-out before it still run.
            size_t running = 0;
            for (size_t j = 0; j < i; ++j) {
               running += fetch.time - fetches[j].time < parameters.fetchTimeout ? 1 : 0;
            }
            // Counts only the earlier fetches that were still running, so it must be below the
            // limit and not equal to it: with two places at most one may be taken when a new fetch
            // starts. Entries whose fetches end at once need no such count.
            EXPECT_LT(running, static_cast<size_t>(ClusterElection::kMaxConcurrentFetches)) << i;
         }
      }
   }
}

// A slave fetches from its master over the connection it holds: forged
// versions in two other members' names, whose fetches never end, fill the
// fetch places, and the master's own new version is still fetched at its
// next datagram.
TEST_F(ClusterElectionTest, ASlavesFetchFromItsMasterTakesNoPlaceForgedVersionsCanFill)
{
   OvoTest::TestClock caseClock;
   const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
   auto at = [caseStart](double seconds) { return caseStart + static_cast<int64_t>(seconds * kSecond); };
   VirtualElectionNetwork caseNetwork(&caseClock);
   auto versioned = [](const std::string& hostId, int32_t type, int64_t electionId, int64_t version) {
      ElectionMsgSource source;
      source.build = kBuild;
      source.tcpPort = 8182;
      source.hostId = hostId;
      source.faultDomainId = "fd-1";
      source.goodness = 5;
      // This host has the host list's version 1 and none of the others.
      for (int32_t type = 1; type < kElectionVersionCount; ++type) {
         source.versions[type] = version;
      }
      // Index 0 is the host list's version. The master sends 1, which host-a has, so a fetch from
      // the master can only come from the other versions.
      source.versions[0] = type == AmMasterMsg ? 1 : version;
      ElectionMsg message;
      BuildElectionMsg(message, type, electionId, source);
      message.remaining = 10 * kSecond;
      return VirtualElectionNetwork::Bytes(message);
   };
   for (int second = 0; second < 20; ++second) {
      // Versions of 0 offer nothing new for the first ten seconds. The datagram at 10.5 s is the
      // first with 50, long after the other two members' versions began.
      std::vector<uint8_t> master = versioned("host-y", AmMasterMsg, 111, second < 10 ? 0 : 50);
      caseNetwork.At(at(second + 0.5), [master](VirtualElectionNetwork& net) {
         net.DeliverLocked("198.18.0.8", "198.18.0.1", master);
      });
   }
   int64_t forgedVersion = 100;
   // From 2 s on, when host-a has been a slave for 1.5 s, a hundred a second from each of two
   // members until the run is over.
   for (int hundredth = 200; hundredth < 2000; ++hundredth) {
      for (const HostEntry& member : {HostEntry{"host-x", "198.18.0.7"}, HostEntry{"host-z", "198.18.0.9"}}) {
         std::vector<uint8_t> forged = versioned(member.hostId, StartupMsg, 0, ++forgedVersion);
         const std::string address = member.address;
         caseNetwork.At(at(hundredth / 100.0), [forged, address](VirtualElectionNetwork& net) {
            net.DeliverLocked(address, "198.18.0.1", forged);
         });
      }
   }
   TestElectionManager manager(1);
   ElectionParameters parameters;
   parameters.hostList = MakeList(
      {{"host-a", "198.18.0.1"}, {"host-x", "198.18.0.7"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}},
      "fd-1", 1);
   parameters.hostId = "host-a";
   parameters.build = kBuild;
   Lattix::Ref<ClusterElection> election(
      new ClusterElection(&manager, &manager, parameters, caseNetwork.Attach("198.18.0.1")));
   ClusterElection* raw = election.Get();
   // Heartbeats on every whole second keep host-a a slave beyond the 11 s after which it would
   // otherwise give up.
   for (int second = 1; second < 20; ++second) {
      caseNetwork.At(at(second), [raw](VirtualElectionNetwork&) { raw->MasterHeartbeatSeen(); });
   }
   std::mutex lock;
   std::vector<std::pair<double, std::string>> fetches;
   // Notes the fetch and never reports a version as taken, so each fetch keeps running until its
   // time-out.
   election->SetVersionCallback(
      [&](int32_t, int64_t, const std::string& hostId, const ElectionMsgRecord&, int32_t) {
         std::lock_guard<std::mutex> guard(lock);
         fetches.emplace_back(static_cast<double>(GetYoxClock()->GetMonotonicTimeMicros() - caseStart) / kSecond,
                              hostId);
      });
   StopAtEnd stopAtEnd([&]() { election->Stop(); });
   ASSERT_TRUE(election->Init());
   MakeReady(*election);
   election->Start();
   ASSERT_TRUE(caseNetwork.RunUntil(at(12)));
   caseNetwork.Shutdown();
   election->Stop();
   EXPECT_EQ(ELECTION_SLAVE, StatesOf(manager.Changes()).back());
   std::lock_guard<std::mutex> guard(lock);
   std::vector<double> fromMaster;
   size_t forged = 0;
   for (const auto& fetch : fetches) {
      if (fetch.second == "host-y") {
         fromMaster.push_back(fetch.first);
      } else {
         ++forged;
      }
   }
   // Checked first, because the case proves something only if the other members' fetches were
   // really using the places.
   EXPECT_GE(forged, 4u) << "the forged versions filled the places";
   ASSERT_FALSE(fromMaster.empty());
   // Exactly the time of the first datagram with version 50. A master's fetch that had to wait for
   // a place would come later.
   EXPECT_EQ(10.5, fromMaster.front());
}

// Bursts of six short datagrams from one address at 1, 5 and 13 s: the
// throttle passes its level per burst, then one line per interval.
TEST_F(ClusterElectionTest, DatagramErrorLinesAreThrottledByTheConfiguredLevelAndInterval)
{
   struct Case {
      const char* name;
      uint32_t level;
      uint32_t interval;
      size_t lines;
      const char* summary;
   };
   // In the second entry the burst at 1 s writes two lines and holds back four; the one at 5 s
   // holds back six. At 13 s more than 10 s have passed, so its first datagram writes the third
   // line and counts itself: 4 + 6 + 1 = 11.
   const Case cases[] = {
      {"defaults: five, then one a minute", 5, 60 * kSecond, 5, nullptr},
      {"two, then one per 10 s", 2, 10 * kSecond, 3, "[11 times] Bad msg length (311 != 312) from 198.18.0.9"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CapturedLog log;
      OvoTest::TestClock caseClock;
      const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
      VirtualElectionNetwork caseNetwork(&caseClock);
      std::vector<uint8_t> shortBytes = PeerMessage("host-z", StartupMsg, 1, 5 * kSecond);
      // One byte short of the 312 a message has, so the length check refuses it before any field
      // is read.
      shortBytes.pop_back();
      for (int64_t second : {1, 5, 13}) {
         caseNetwork.At(caseStart + second * kSecond, [shortBytes](VirtualElectionNetwork& net) {
            for (int i = 0; i < 6; ++i) {
               net.DeliverLocked("198.18.0.9", "198.18.0.1", shortBytes);
            }
         });
      }
      TestElectionManager manager(1);
      ElectionParameters parameters;
      parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
      parameters.ipErrorLogThrottleLevel = c.level;
      parameters.ipErrorLogInterval = c.interval;
      RunHostA(manager, parameters, caseNetwork, caseStart + 14 * kSecond);

      const std::string text = log.Text();
      EXPECT_EQ(c.lines, Occurrences(text, "Bad msg length (311 != 312) from 198.18.0.9")) << text;
      if (c.summary != nullptr) {
         EXPECT_NE(std::string::npos, text.find(c.summary)) << text;
      }
   }
}

// Every source of a bad datagram gets a throttle entry, and a stranger forges
// sources at will: 3,000 of them within one interval keep the entries at the
// throttle's bound (and the listed addresses, which keep their own) and log no
// more than the bound's keys and one shared count would; a listed member's own
// bad datagrams, sent while the forged sources fill the map, get their five
// lines as they would alone.
TEST_F(ClusterElectionTest, ForgedSourcesKeepTheDatagramThrottleBoundedWhileAMembersLinesPass)
{
   OvoTest::CapturedLog log;
   OvoTest::TestClock caseClock;
   const int64_t caseStart = caseClock.GetMonotonicTimeMicros();
   VirtualElectionNetwork caseNetwork(&caseClock);
   std::vector<uint8_t> shortBytes = PeerMessage("host-z", StartupMsg, 1, 5 * kSecond);
   shortBytes.pop_back();
   caseNetwork.At(caseStart + kSecond, [shortBytes](VirtualElectionNetwork& net) {
      for (int source = 0; source < 3000; ++source) {
         // 250 host numbers under each of twelve third octets give 3,000 different sources, all at
         // 1 s and thus within one interval of the throttle.
         net.DeliverLocked("198.19." + std::to_string(source / 250) + "." + std::to_string(source % 250 + 1),
                           "198.18.0.1", shortBytes);
      }
   });
   TestElectionManager manager(1);
   ElectionParameters parameters;
   parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-z", "198.18.0.9"}});
   // Six datagrams, from 2 to 7 s, after the other sources have filled the map. Five of them get a
   // line and the sixth is held back, the same as for a member in quiet times.
   for (int second = 2; second < 8; ++second) {
      caseNetwork.At(caseStart + second * kSecond,
                     [shortBytes](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.9", "198.18.0.1", shortBytes); });
   }
   Lattix::Ref<ClusterElection> election = RunHostA(manager, parameters, caseNetwork, caseStart + 9 * kSecond);

   // The forged sources' bound, and the two listed addresses.
   EXPECT_LE(election->ThrottledSourceCount(), LogErrorThrottle::kDefaultMaxKeys + 2);
   const std::string text = log.Text();
   // One datagram from each forged source: a line for each key the map keeps,
   // and the shared count's level for all the others.
   EXPECT_LE(Occurrences(text, "Bad msg length (311 != 312) from 198.19."),
             LogErrorThrottle::kDefaultMaxKeys + parameters.ipErrorLogThrottleLevel);
   EXPECT_EQ(5u, Occurrences(text, "Bad msg length (311 != 312) from 198.18.0.9"));
}

TEST_F(ClusterElectionTest, DumpShowsStateTimeoutsVersionsAndPeers)
{
   Member& host = Add("host-a", "198.18.0.1",
                      MakeList({{"host-a", "198.18.0.1"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}}));
   StartAll();
   ASSERT_TRUE(network.RunUntil(At(16)));
   // Index 2 is the vm-metadata version, as the expected text shows; it stays pending because no
   // fetch ends in this case.
   host.election->SetPendingVersion(2, 7);
   // The new id is only pending too: the dump has to show host-a as the id in use and host-b as
   // the new one.
   host.election->SetHostId("host-b");
   std::string dump;
   {
      Lattix::StackStringWriter out(dump);
      host.election->Dump(&out, "> ");
   }
   std::string sendTo;
   for (const auto& peer : {"198.18.0.8", "198.18.0.9"}) {
      sendTo += std::string(">       ") + peer + "\n";
   }
   // This text is named start as well and hides the fixture's time of that name; At(5) still uses
   // the fixture's.
   const std::string start = "> ClusterElection:\n"
                             ">    hostListValid=true state=Master id=" + std::to_string(At(5)) + "\n"
                             ">    Timeouts: startup=5 delay=5 master=10 election 10\n"
                             ">    electionMsgFrequency=1000000 hostId=host-a udpPort=8182 tcpPort=8182\n"
                             ">    newHostId: host-b\n"
                             ">    version change pending:>       newVersion[hostlist]: 1>       newVersion[vm-metadata]: 7"
                             ">    version[hostlist]: 1\n"
                             ">    version[cluster-config]: 0\n"
                             ">    version[vm-metadata]: 0\n"
                             ">    version[kv-store]: 0\n"
                             ">    SendToList:\n";
   EXPECT_EQ(dump.substr(0, start.size()), start);
   // std::min keeps substr from throwing when the dump is shorter than expected, so the case fails
   // with a readable message.
   std::string rest = dump.substr(std::min(dump.size(), start.size()));
   // The send list follows the host list's own order.
   EXPECT_TRUE(rest == sendTo + ">    NodeGoodness: 1, NewGoodness: 1\n" ||
               rest == ">       198.18.0.9\n>       198.18.0.8\n>    NodeGoodness: 1, NewGoodness: 1\n")
      << rest;
}

// Hosts on one virtual network, each verifying its peers as their responders
// would answer (master of the asked election, or running it); a host that is
// cut off answers nobody and reaches nobody. Masters send heartbeats, so that
// slaves stay slaves until their master is cut off.
class StrangerRun {
public:
   // What one run yields: who is Master at the end, since when, and how many addresses were marked
   // by all the members together.
   struct Outcome {
      // When the expected master last became Master; -1 when it did not stay so.
      double masterAt = -1;
      // Running, reachable hosts that were Master at the end.
      std::vector<std::string> masters;
      size_t marked = 0;
      std::vector<std::pair<double, int32_t>> winnerTimeline;
   };

   // Hosts that are listed but not running get no election. The others see them in the host list
   // and never hear them, and a question about them is answered with no, as from a host that is
   // down.
   StrangerRun(const std::vector<HostEntry>& listed, const std::vector<std::string>& running)
      : listed_(listed), start_(clock_.GetMonotonicTimeMicros())
   {
      Lattix::Ref<ClusterHostList> list = MakeList(listed);
      for (const HostEntry& host : listed) {
         if (std::find(running.begin(), running.end(), host.hostId) == running.end()) {
            continue;
         }
         // A std::map does not move its elements, so the manager and election set up here stay put
         // while further members are added.
         Member& member = members_[host.hostId];
         member.address = host.address;
         member.manager.reset(new TestElectionManager(1));
         const std::string asker = host.hostId;
         // The answerer keeps this, so a StrangerRun has to stay where it was built. It asks the
         // other host's election for its state, not its manager, and so takes no second manager's
         // lock.
         member.manager->AnswerWith(
            [this, asker](const ElectionMsgRecord& asked, bool candidacy) { return Answer(asker, asked, candidacy); });
         ElectionParameters parameters;
         parameters.hostList = list;
         parameters.hostId = host.hostId;
         parameters.build = kBuild;
         member.election = Lattix::Ref<ClusterElection>(new ClusterElection(
            member.manager.get(), member.manager.get(), parameters, network_.Attach(host.address)));
         EXPECT_TRUE(member.election->Init());
         MakeReady(*member.election);
      }
   }
   // Run has normally stopped everything already; this is for a run that never got that far.
   ~StrangerRun()
   {
      network_.Shutdown();
      for (auto& member : members_) {
         member.second.election->Stop();
      }
   }

   // Turns a clock time into seconds since the start, the opposite of the fixture's At; Time below
   // goes from seconds to clock time.
   double At(int64_t time) const { return static_cast<double>(time - start_) / kSecond; }
   int64_t Time(double seconds) const { return start_ + static_cast<int64_t>(seconds * kSecond); }

   // From `from` to `until`, every second, each datagram type in every listed
   // member's name: from the member's own address, and ten times as many from
   // the stranger's; each with the best goodness, a new election id and
   // rising versions.
   void Forge(double from, double until)
   {
      for (int second = static_cast<int>(from); second < until; ++second) {
         std::vector<std::pair<std::string, std::vector<uint8_t>>> datagrams;
         for (const HostEntry& named : listed_) {
            // Five kinds for each listed member, each sent 1 + 10 times: with three members
            // listed, 165 datagrams a second for each target, less the 15 that bear the target's
            // own address.
            for (const auto& bytes : ForgedSet(named.hostId, second)) {
               datagrams.emplace_back(named.address, bytes);
               for (int copy = 0; copy < 10; ++copy) {
                  datagrams.emplace_back("198.18.0.66", bytes);
               }
            }
         }
         std::vector<std::string> targets;
         for (const auto& member : members_) {
            targets.push_back(member.second.address);
         }
         // At 0.3 s past each second, away from the heartbeats and the cut on whole seconds, so
         // that their order does not depend on which was queued first.
         network_.At(Time(second + 0.3), [datagrams, targets](VirtualElectionNetwork& net) {
            for (const auto& datagram : datagrams) {
               for (const std::string& target : targets) {
                  // A host is not sent datagrams from its own address, so the flood reaches it
                  // only under other members' addresses and the stranger's.
                  if (target != datagram.first) {
                     net.DeliverLocked(datagram.first, target, datagram.second);
                  }
               }
            }
         });
      }
   }

   // The master's heartbeats reach its slaves every second.
   void Heartbeats(double until)
   {
      for (int second = 1; second < until; ++second) {
         network_.At(Time(second), [this](VirtualElectionNetwork&) {
            for (auto& member : members_) {
               // A heartbeat goes only to a host that is a slave and can be reached, and below
               // only if the master it last reported is reachable. Once that master is cut off the
               // heartbeats stop and the slave times out, which starts the failover.
               if (member.second.election->GetState() != ELECTION_SLAVE || IsCut(member.first)) {
                  continue;
               }
               std::vector<TestElectionManager::Change> changes = member.second.manager->Changes();
               if (!changes.empty() && !IsCut(changes.back().masterHostId)) {
                  member.second.election->MasterHeartbeatSeen();
               }
            }
         });
      }
   }

   // At the time the host's address stops carrying anything, and the host
   // answers nobody.
   void CutAt(double seconds, const std::string& hostId)
   {
      // Looked up at once, so the name of a host that is not running throws here and not in the
      // middle of the run.
      const std::string address = members_.at(hostId).address;
      network_.At(Time(seconds), [this, hostId, address](VirtualElectionNetwork& net) {
         // Two things have to end together: the network carries nothing for the address, and
         // Answer treats the host as silent. With the first alone, peers would still get claims
         // confirmed by a host they cannot reach.
         net.CutLocked(address);
         std::lock_guard<std::mutex> guard(cutLock_);
         cut_.insert(hostId);
      });
   }

   // Works once for each object, since it shuts the network down and stops the elections at the
   // end.
   Outcome Run(double until, const std::string& winner)
   {
      for (auto& member : members_) {
         member.second.election->Start();
      }
      EXPECT_TRUE(network_.RunUntil(Time(until)));
      network_.Shutdown();
      Outcome outcome;
      for (auto& member : members_) {
         member.second.election->Stop();
         std::vector<TestElectionManager::Change> changes = member.second.manager->Changes();
         outcome.marked += member.second.manager->Marked().size();
         // A host that was cut off may still take itself for Master, as nobody can tell it
         // otherwise, so it is left out.
         if (!IsCut(member.first) && !changes.empty() && changes.back().state == ELECTION_MASTER) {
            outcome.masters.push_back(member.first);
         }
         if (member.first == winner) {
            outcome.winnerTimeline = Timeline(changes, start_);
            if (!changes.empty() && changes.back().state == ELECTION_MASTER) {
               // The time of the last change. A winner that lost and regained mastership counts
               // from the second time, so trouble in mid-run shows up as a later time.
               outcome.masterAt = At(changes.back().time);
            }
         }
      }
      return outcome;
   }

private:
   struct Member {
      std::string address;
      std::unique_ptr<TestElectionManager> manager;
      Lattix::Ref<ClusterElection> election;
   };

   // The datagrams for one second: the election ids and versions depend on it, so each second
   // brings values not seen before, and goodness is the greatest a uint64_t holds.
   static std::vector<std::vector<uint8_t>> ForgedSet(const std::string& hostId, int second)
   {
      std::vector<std::vector<uint8_t>> set;
      const std::pair<int32_t, int64_t> kinds[] = {{StartupMsg, 0},
                                                   {StartElectionMsg, 1000 + second},
                                                   {AmMasterMsg, 2000 + second},
                                                   {ForceMasterMsg, 0},
                                                   {HostListVersionMsg, 0}};
      for (const auto& kind : kinds) {
         ElectionMsgSource source;
         source.build = kBuild;
         source.tcpPort = 443;
         source.hostId = hostId;
         source.faultDomainId = "fd-1";
         source.goodness = ~0ULL;
         for (int64_t& version : source.versions) {
            version = 100 + second;
         }
         ElectionMsg message;
         BuildElectionMsg(message, kind.first, kind.second, source);
         // A candidacy gets a believable 10 s, so that it is taken at its word and not cut down;
         // the other kinds claim the longest time the field can hold.
         message.remaining = kind.first == StartElectionMsg ? 10 * kSecond : 0xFFFFFFFFu;
         set.push_back(VirtualElectionNetwork::Bytes(message));
      }
      return set;
   }

   bool IsCut(const std::string& hostId)
   {
      std::lock_guard<std::mutex> guard(cutLock_);
      return cut_.count(hostId) != 0;
   }

   bool Answer(const std::string& asker, const ElectionMsgRecord& asked, bool candidacy)
   {
      auto found = members_.find(asked.hostId);
      // An unknown host, a silent one and an asker who is cut off himself all come to the same: no
      // confirmation.
      if (found == members_.end() || IsCut(asked.hostId) || IsCut(asker)) {
         return false;
      }
      const int64_t electionId = found->second.election->GetElectionId();
      const bool master = found->second.election->GetState() == ELECTION_MASTER;
      if (candidacy) {
         // A host with election id 0 runs no election of its own, so a candidacy naming election 0
         // must not be confirmed by the two zeros being equal.
         return electionId != 0 && electionId == asked.message.electionId;
      }
      // For a mastership the state has to be Master as well, so a candidate does not confirm the
      // claim that it has already won.
      return master && electionId == asked.message.electionId;
   }

   const std::vector<HostEntry> listed_;
   // Declared before start_ and network_, which are initialised from it in the order of
   // declaration.
   OvoTest::TestClock clock_;
   const int64_t start_;
   VirtualElectionNetwork network_{&clock_};
   std::map<std::string, Member> members_;
   // Guards cut_ alone, as it is written by a network action and read in the answers to the
   // elections.
   std::mutex cutLock_;
   std::set<std::string> cut_;
};

// A stranger sends every election datagram type, forged from every member's
// address once a second and from its own ten times as often, each with the
// best goodness, a new election id and rising versions. A candidacy or claim
// is followed only once its host confirms it, so the stranger delays a master
// by at most one Startup extension (15 s), against the same run without it:
// within the 35 s an election may lose to forged datagrams. The better host
// still wins, a failover still happens, and nothing is marked.
TEST(ClusterElectionStranger, ForgedDatagramsOfEveryTypeDelayAMasterAtMostTheirBound)
{
   OvoTest::RaisedLogLevel quiet{GetElectionLogger(), Lattix::Service::LOG_WARNING};
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   static bool bus = Ivex::Notifications::InitModule();
   (void)bus;
   struct Case {
      const char* name;
      std::vector<std::string> running;
      // The host whose address is cut off, and when; none when empty.
      const char* cut;
      double cutAt;
      const char* winner;
      double until;
   };
   const std::vector<HostEntry> listed = {{"host-a", "198.18.0.1"}, {"host-b", "198.18.0.2"}, {"host-c", "198.18.0.3"}};
   const Case cases[] = {
      {"a lone host", {"host-a"}, "", 0, "host-a", 100},
      {"two hosts, the third down", {"host-a", "host-b"}, "", 0, "host-b", 100},
      {"three hosts", {"host-a", "host-b", "host-c"}, "", 0, "host-c", 100},
      {"three hosts, the master cut off at 60 s", {"host-a", "host-b", "host-c"}, "host-c", 60, "host-b", 180},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      double control = 0;
      // The run without the stranger comes first and gives control; the second run of the same
      // entry is measured against it.
      for (bool stranger : {false, true}) {
         SCOPED_TRACE(stranger ? "with the stranger" : "without");
         StrangerRun run(listed, c.running);
         run.Heartbeats(c.until);
         if (stranger) {
            run.Forge(0, c.until);
         }
         if (*c.cut != '\0') {
            run.CutAt(c.cutAt, c.cut);
         }
         StrangerRun::Outcome outcome = run.Run(c.until, c.winner);
         // The expected winner has to be the only Master among the reachable hosts, so a second
         // one that the datagrams talked into office fails the case too.
         EXPECT_EQ(std::vector<std::string>{c.winner}, outcome.masters);
         EXPECT_EQ(0u, outcome.marked);
         // masterAt is -1 when the winner did not end as Master. This has to stop the case here,
         // because -1 would pass the upper limit below.
         ASSERT_GE(outcome.masterAt, 0) << ::testing::PrintToString(outcome.winnerTimeline);
         if (!stranger) {
            control = outcome.masterAt;
            continue;
         }
         // A lone host is Master at 15 s without the stranger, so it must be by 50 s with it. In
         // the entry with the cut, control already contains the failover.
         EXPECT_LE(outcome.masterAt, control + 35) << ::testing::PrintToString(outcome.winnerTimeline);
      }
   }
}

// 10,000 datagrams of each kind a stranger can send, over ten seconds, from a
// member's address, from the stranger's own and from forged sources that
// change with every datagram, each with a new election id and version: at the
// agent's default level the master writes at most the throttle's level of
// lines per source (and a few that name none), a member's own lines still
// appear meanwhile, and the version answer goes to a listed address at most
// once a message period, to all other sources together as often.
TEST(ClusterElectionStranger, TenThousandDatagramsOfEachKindWriteAFewLinesPerSource)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   static bool bus = Ivex::Notifications::InitModule();
   (void)bus;
   OvoTest::RaisedLogLevel agentDefault{GetElectionLogger(), Lattix::Service::LOG_VERBOSE};
   struct Case {
      const char* name;
      double floodAt;
      int32_t stateMeanwhile;
   };
   // The same flood meets a host in Startup, from the first moment, and a Master one second after
   // its election.
   const Case cases[] = {{"in Startup", 0, ELECTION_STARTUP}, {"at the master", 16, ELECTION_MASTER}};
   for (const Case& c : cases) {
   SCOPED_TRACE(c.name);
   OvoTest::CapturedLog log;
   OvoTest::TestClock clock;
   const int64_t start = clock.GetMonotonicTimeMicros();
   VirtualElectionNetwork network(&clock);
   auto message = [](const std::string& hostId, int32_t type, int64_t serial) {
      ElectionMsgSource source;
      source.build = kBuild;
      source.tcpPort = 443;
      source.hostId = hostId;
      source.faultDomainId = "fd-1";
      source.goodness = ~0ULL;
      for (int64_t& version : source.versions) {
         version = 100 + serial;
      }
      ElectionMsg built;
      BuildElectionMsg(built, type, 1000 + serial, source);
      built.remaining = 0xFFFFFFFFu;
      return built;
   };
   // Thirteen datagrams per step. Besides the message types there are ones with an older host
   // list, a byte too few, another build, another fault domain, a name not on the list, the
   // receiver's own name and an id length that does not fit the id.
   auto kinds = [&](int64_t serial) {
      std::vector<std::vector<uint8_t>> all;
      for (int32_t type : std::vector<int32_t>{StartupMsg, StartElectionMsg, AmMasterMsg, ForceMasterMsg, HostListVersionMsg, 9}) {
         all.push_back(VirtualElectionNetwork::Bytes(message("host-z", type, serial)));
      }
      ElectionMsg older = message("host-z", StartupMsg, serial);
      // Host list version 0 is older than the 5 this host has, which is what calls for the version
      // answer counted at the end.
      older.versions[0] = 0;
      all.push_back(VirtualElectionNetwork::Bytes(older));
      std::vector<uint8_t> shortBytes = VirtualElectionNetwork::Bytes(message("host-z", StartupMsg, serial));
      shortBytes.pop_back();
      all.push_back(shortBytes);
      ElectionMsg otherBuild = message("host-z", StartupMsg, serial);
      otherBuild.build = kBuild + 1;
      all.push_back(VirtualElectionNetwork::Bytes(otherBuild));
      ElectionMsg otherDomain = message("host-z", StartupMsg, serial);
      SetElectionMsgFaultDomainId(otherDomain, "fd-2");
      all.push_back(VirtualElectionNetwork::Bytes(otherDomain));
      all.push_back(VirtualElectionNetwork::Bytes(message("host-q", AmMasterMsg, serial)));
      all.push_back(VirtualElectionNetwork::Bytes(message("host-a", AmMasterMsg, serial)));
      ElectionMsg longId = message("host-z", StartupMsg, serial);
      longId.hostIdLength = 101;
      all.push_back(VirtualElectionNetwork::Bytes(longId));
      return all;
   };
   const int64_t floodStart = start + static_cast<int64_t>(c.floodAt * kSecond);
   for (int64_t serial = 0; serial < 10000; ++serial) {
      // In turn the member's address, the stranger's and one made from the serial number, which
      // differs for each of the 10,000 steps; the last kind makes 3,333 different sources.
      std::string source = serial % 3 == 0   ? std::string("198.18.0.9")
                           : serial % 3 == 1 ? std::string("198.18.0.66")
                                             : "198.19." + std::to_string(serial / 250 % 250) + "." +
                                                  std::to_string(serial % 250 + 1);
      std::vector<std::vector<uint8_t>> datagrams = kinds(serial);
      // One step each millisecond, from 1 ms to 10 s after the flood begins.
      network.At(floodStart + 1000 + serial * 1000, [source, datagrams](VirtualElectionNetwork& net) {
         for (const auto& bytes : datagrams) {
            net.DeliverLocked(source, "198.18.0.1", bytes);
         }
      });
   }
   // A member's own bad datagrams once the forged sources fill the throttle's
   // map (its 1,024 keys by 3.1 s).
   std::vector<uint8_t> memberShort = VirtualElectionNetwork::Bytes(message("host-y", StartupMsg, 0));
   memberShort.pop_back();
   // Six datagrams, from 4 to 9 s, each half a millisecond after a step of the flood: one more
   // than the throttle's level, so the level is reached exactly.
   for (int second = 4; second < 10; ++second) {
      network.At(floodStart + second * kSecond + 500,
                 [memberShort](VirtualElectionNetwork& net) { net.DeliverLocked("198.18.0.8", "198.18.0.1", memberShort); });
   }
   TestElectionManager manager(1);
   manager.Deny("host-z");
   ElectionParameters parameters;
   parameters.hostList = MakeList({{"host-a", "198.18.0.1"}, {"host-y", "198.18.0.8"}, {"host-z", "198.18.0.9"}}, "fd-1", 5);
   parameters.hostId = "host-a";
   parameters.build = kBuild;
   Lattix::Ref<ClusterElection> election(
      new ClusterElection(&manager, &manager, parameters, network.Attach("198.18.0.1")));
   StopAtEnd stopAtEnd([&]() { election->Stop(); });
   ASSERT_TRUE(election->Init());
   MakeReady(*election);
   election->Start();
   ASSERT_TRUE(network.RunUntil(floodStart));
   // Only what is written from here on belongs to the flood; the lines of the start and of the
   // earlier election are cut off.
   const size_t before = log.Text().size();
   ASSERT_TRUE(network.RunUntil(floodStart + 10 * kSecond + kSecond));
   const std::string flood = log.Text().substr(before);
   // In Startup the better StartupMsgs from host-z's address stretch the 5 s, up to 20 s, so the
   // host is still there after 11 s. As Master it stays because host-z denies every claim.
   EXPECT_EQ(c.stateMeanwhile, election->GetState());
   network.Shutdown();
   election->Stop();
   EXPECT_TRUE(manager.Marked().empty());

   std::istringstream lines(flood);
   std::map<std::string, size_t> bySource;
   size_t forgedSources = 0;
   std::vector<std::string> unnamed;
   for (std::string line; std::getline(lines, line);) {
      // The beginning that all the addresses of this case share, so a line that has it names a
      // source, and the others are collected to be counted by themselves.
      size_t at = line.find("198.1");
      if (at == std::string::npos) {
         unnamed.push_back(line);
         continue;
      }
      // Takes the digits and dots that follow. If the address ends the line, end is npos and
      // substr stops at the end of the line.
      const size_t end = line.find_first_not_of("0123456789.", at);
      const std::string source = line.substr(at, end - at);
      bySource[source] += 1;
      forgedSources += source.rfind("198.19.", 0) == 0 ? 1 : 0;
   }
   const size_t level = parameters.ipErrorLogThrottleLevel;
   for (const auto& source : bySource) {
      EXPECT_LE(source.second, level) << source.first;
   }
   // The upper limits would hold for an empty log too; this one makes sure that the member, the
   // stranger and at least one other source did write lines.
   EXPECT_GE(bySource.size(), 3u);
   // 3,333 forged sources, each sending one datagram of each kind: the map's
   // bound of keys, the throttle's level each, and the shared count's level.
   EXPECT_LE(forgedSources, (LogErrorThrottle::kDefaultMaxKeys + 1) * level);
   // Equal and not just below: host-y's lines must neither be lost to the many other sources nor
   // exceed its own level.
   EXPECT_EQ(level, bySource["198.18.0.8"]) << "the member's own lines";
   // At the master, once a minute: the better master's report and its
   // verification's; in Startup the state changes.
   EXPECT_LE(unnamed.size(), 2u) << ::testing::PrintToString(unnamed);

   std::map<std::string, size_t> answers;
   for (const auto& sent : network.SentMessages()) {
      if (sent.from == "198.18.0.1" && sent.message.type == HostListVersionMsg) {
         // Answers to addresses off the list are put together, because they share one allowance,
         // while a listed address has its own.
         answers[sent.to.rfind("198.19.", 0) == 0 || sent.to == "198.18.0.66" ? "others" : sent.to] += 1;
      }
   }
   // One a second over the 10 s of the flood, with one more for the end points, makes 11 at most.
   // The lower limit of 9 shows that a member does get its answers while others fill the line.
   EXPECT_LE(answers["198.18.0.9"], 11u);
   EXPECT_LE(answers["others"], 11u);
   EXPECT_GE(answers["198.18.0.9"], 9u);
   }
}

// The reference has goodness 2 and id "host-m". Goodness decides before the id, so 1 with "host-z"
// loses; with equal goodness the greater id wins, and an equal id is not better. The marked host
// loses with 9 against 2.
TEST(ClusterElectionPreference, IsBetterComparesGoodnessThenIdAndYieldsToNoControlChannelHost)
{
   struct Case {
      uint64_t goodness;
      const char* hostId;
      uint8_t skarn;
      bool better;
   };
   // Against goodness 2, "host-m", no control-channel mark.
   const Case cases[] = {
      {3, "host-a", 0, true},  {1, "host-z", 0, false},  {2, "host-n", 0, true},
      {2, "host-l", 0, false}, {2, "host-m", 0, false},  {9, "host-z", 1, false},
      {0xffffffffffffffffULL, "a", 0, true},
   };
   ElectionMsgSource source;
   source.hostId = "host-m";
   source.goodness = 2;
   ElectionMsg reference;
   BuildElectionMsg(reference, StartupMsg, 0, source);
   for (const auto& c : cases) {
      SCOPED_TRACE(c.hostId);
      ElectionMsgSource other;
      other.hostId = c.hostId;
      other.goodness = c.goodness;
      other.skarnInitialized = c.skarn != 0;
      ElectionMsg candidate;
      BuildElectionMsg(candidate, StartupMsg, 0, other);
      EXPECT_EQ(ClusterElection::IsBetter(candidate, reference), c.better);
   }
}

// 0 to 6 are the states; the numbers just outside, 7 and -1, have to give a text as well and not
// read past a table.
TEST(ClusterElectionNames, StatesPrintTheirNames)
{
   const std::pair<int32_t, const char*> cases[] = {
      {0, "Uninitialized"}, {1, "Startup"},   {2, "ChoseMaster"}, {3, "SlaveConnecting"},
      {4, "Slave"},         {5, "Candidate"}, {6, "Master"},      {7, "Bad state"},
      {-1, "Bad state"},
   };
   for (const auto& c : cases) {
      EXPECT_EQ(ClusterElection::StateToString(c.first), c.second);
   }
}

// Builds the change, lets the caller fill it in and sends it over the bus. The case below looks at
// the flags right after this returns, so it relies on Dispatch having reached the listeners by
// then.
template <class T>
void Publish(const std::function<void(T&)>& fill)
{
   Lattix::Ref<T> change(new T);
   fill(*change);
   Lattix::Ref<Ivex::Notifications::Notification<T>> notification(new Ivex::Notifications::Notification<T>(change));
   notification->Dispatch();
}

void PublishHostAgent(int32_t state)
{
   Publish<Ivex::Notifications::HostAgentCnxChange>(
      [state](Ivex::Notifications::HostAgentCnxChange& change) { change.state = state; });
}

void PublishSkarn(int32_t state)
{
   Publish<Ivex::Notifications::SkarnStateChange>(
      [state](Ivex::Notifications::SkarnStateChange& change) { change.state = state; });
}

// From Init until Stop the bus hands the election the host agent's connection
// and the control channel's state; it keeps the election only as long.
TEST_F(ClusterElectionTest, TheBusReachesTheElectionFromInitUntilStop)
{
   using HostAgentBus = Ivex::Notifications::Notification<Ivex::Notifications::HostAgentCnxChange>;
   using SkarnBus = Ivex::Notifications::Notification<Ivex::Notifications::SkarnStateChange>;
   // Taken before this election exists, so that the checks are about the difference and listeners
   // left by others do not matter.
   const size_t hostAgentListeners = HostAgentBus::GetListenerCount();
   const size_t skarnListeners = SkarnBus::GetListenerCount();
   TestElectionManager manager(1);
   ElectionParameters parameters;
   parameters.hostList = MakeList({{"host-a", "198.18.0.1"}});
   parameters.hostId = "host-a";
   parameters.build = kBuild;
   Lattix::Ref<ClusterElection> election(
      new ClusterElection(&manager, &manager, parameters, network.Attach("198.18.0.1")));
   // Sent before Init on purpose: the election must not hear it, so the flag of a missing host
   // agent stays set.
   PublishHostAgent(2);
   EXPECT_NE(election->GetFlags() & KelpdNotConnected, 0u) << "not listening before Init";
   StopAtEnd stopAtEnd([&]() { election->Stop(); });
   ASSERT_TRUE(election->Init());
   EXPECT_EQ(HostAgentBus::GetListenerCount(), hostAgentListeners + 1);
   EXPECT_EQ(SkarnBus::GetListenerCount(), skarnListeners + 1);

   struct Case {
      const char* name;
      std::function<void()> publish;
      bool connected;
   };
   // The entries run in this order on one election, and each starts from the flags the last one
   // left. Either an agent in state 2 or an initialized control channel counts as a connection.
   // The last entry leaves the election unconnected for the check after Stop.
   const Case cases[] = {
      {"host agent connected", []() { PublishHostAgent(2); }, true},
      {"host agent lost", []() { PublishHostAgent(0); }, false},
      {"control channel not initialized", []() { PublishSkarn(0); }, false},
      {"control channel initialized", []() { PublishSkarn(1); }, true},
      {"lost again", []() { PublishHostAgent(0); }, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      c.publish();
      EXPECT_EQ((election->GetFlags() & KelpdNotConnected) == 0, c.connected);
   }

   election->Stop();
   EXPECT_EQ(HostAgentBus::GetListenerCount(), hostAgentListeners);
   EXPECT_EQ(SkarnBus::GetListenerCount(), skarnListeners);
   // The one reference left is this case's own, so the bus holds none that would keep a stopped
   // election alive.
   EXPECT_EQ(election->GetRefCount(), 1) << "the bus let the election go";
   // The flag is set at this point, and either of these two messages would clear it if it still
   // arrived, as the table shows.
   PublishHostAgent(2);
   PublishSkarn(1);
   EXPECT_NE(election->GetFlags() & KelpdNotConnected, 0u) << "nothing reaches a stopped election";
}

} // namespace
