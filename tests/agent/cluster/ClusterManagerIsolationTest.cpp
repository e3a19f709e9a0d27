/*
 * Checks how a cluster manager decides that its host is isolated, from the choice of ping
 * addresses to the published decision. IsolationFixture runs the real main loop against a test
 * clock, fake ping sockets and a scan result set by the test, one pass per second.
 * GatewayInventory supplies the default gateways, CountingMasterRole tells when a pass has run,
 * and IsolationRecorder keeps each notification with its thread. Gateways have to be set before
 * ConnectHostAgent, which builds the addresses and the pinger from them. An election state then
 * makes the passes evaluate isolation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "lattix/main/Exception.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterConfigValues;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Ivex::Notifications::IsolationChange;
using Ivex::Notifications::Notification;
using Ivex::Notifications::NotificationHandler;
using Lattix::Ref;
using OvoTest::FakePingSockets;

// The clock counts in microseconds; a pass advances it by this amount.
constexpr int64_t kSecond = 1000000;
const char* const kGateway = "192.0.2.1";

// The host layer's default gateways, or none, or a failure.
class GatewayInventory : public FakeInventory {
public:
   // Has three outcomes: an exception, no route configuration, or a pair in which an empty string
   // is an unset gateway. A requested failure wins even when gateways are set.
   std::optional<std::pair<std::string, std::string>> GetDefaultGateways() override
   {
      std::lock_guard<std::mutex> guard(gatewayLock_);
      if (fails) {
         throw Lattix::InvalidArgumentException("no host connection");
      }
      return gateways;
   }
   // The failure flag is replaced on every call, so a plain Set also ends an earlier failure.
   void Set(const std::optional<std::pair<std::string, std::string>>& value, bool failing = false)
   {
      std::lock_guard<std::mutex> guard(gatewayLock_);
      gateways = value;
      fails = failing;
   }

private:
   std::mutex gatewayLock_;
   std::optional<std::pair<std::string, std::string>> gateways;
   bool fails = false;
};

// The reachable count of the scan is the test's; every pass is counted.
class CountingMasterRole : public FakeMasterRole {
public:
   // The base implementation still runs for its own bookkeeping; its result is dropped in favour
   // of the test's count.
   int32_t ScanSlaves(const Ivex::Cluster::ClusterHostList& hostList) override
   {
      FakeMasterRole::ScanSlaves(hostList);
      return reachable.load();
   }
   // Serves as the pass counter the fixture waits on, and reports no new slaves.
   bool HasNewSlavesLocked() override
   {
      ++passes;
      return false;
   }
   // Written by the test thread and read by the main loop, hence atomic.
   std::atomic<int32_t> reachable{0};
   std::atomic<int> passes{0};
};

// Every isolation decision published, with what the manager answered when the
// listener called back into it.
class IsolationRecorder : public NotificationHandler<IsolationChange>, public Lattix::ObjectImpl {
public:
   // The manager is held by a plain pointer, so the recorder must be taken off the listeners
   // before the manager goes.
   explicit IsolationRecorder(ClusterManagerImpl* manager) : manager_(manager) {}
   void Handle(const Notification<IsolationChange>* notification) override
   {
      std::set<std::string> addresses;
      // Calls back into the manager before taking the recorder's own lock. If the manager
      // published while holding a lock that this call needs, the test would hang here.
      manager_->GetIsolationAddresses(addresses);
      std::lock_guard<std::mutex> guard(lock_);
      // The three entries are added under one lock, so the same index in the three lists belongs
      // to the same notification.
      published_.push_back(notification->GetChange()->state != 0);
      answered_.push_back(manager_->IsIsolated());
      threads_.push_back(manager_->IsMainLoopThread() ? "main loop" : std::this_thread::get_id() == testThread_
                                                                          ? "test"
                                                                          : "other");
   }
   // The thread each notification was delivered on.
   std::vector<std::string> Threads()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return threads_;
   }
   std::vector<bool> Published()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return published_;
   }
   std::vector<bool> Answered()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return answered_;
   }

private:
   ClusterManagerImpl* manager_;
   // Taken at construction, which happens in the fixture's constructor on the test thread, and
   // used to name that thread in Handle.
   const std::thread::id testThread_ = std::this_thread::get_id();
   std::mutex lock_;
   std::vector<bool> published_;
   std::vector<bool> answered_;
   std::vector<std::string> threads_;
};

// A cluster manager (host-b) whose election never gets ready: the test sets
// the manager's election state and moves the main loop one poll interval at a
// time in test-clock time.
class IsolationFixture : public ManagerFixture<GatewayInventory, CountingMasterRole> {
protected:
   explicit IsolationFixture(const std::vector<Host>& hosts) : ManagerFixture(hosts)
   {
      CreateManager();
      // The recorder needs the manager's pointer, so it is created second. Registering it before
      // Start means that no decision is missed.
      recorder_ = new IsolationRecorder(manager_.Get());
      Notification<IsolationChange>::AddListener(recorder_.Get());
   }
   ~IsolationFixture() override
   {
      // Unregistered first, so that nothing published during the stop reaches a recorder that
      // calls back into the manager.
      Notification<IsolationChange>::RemoveListener(recorder_.Get());
      StopManager();
   }

   void Start()
   {
      manager_->Start();
      // One waiter on the clock means the main loop has finished its pass and is parked. Advancing
      // earlier could move the time under a loop that is still working.
      ASSERT_TRUE(WaitUntil([&]() { return masterRole_.passes.load() > 0 && clock_.WaitingCount() == 1; }));
   }

   // The host agent connects: the addresses and the pinger are rebuilt.
   void ConnectHostAgent()
   {
      // Runs the manager's handler on the test thread. The gateways are read from the inventory as
      // part of this, so a later Set has no effect until the next update.
      Ref<Ivex::Notifications::HostAgentCnxChange> change(new Ivex::Notifications::HostAgentCnxChange);
      change->state = 2;
      Ref<Notification<Ivex::Notifications::HostAgentCnxChange>> notification(
         new Notification<Ivex::Notifications::HostAgentCnxChange>(change));
      manager_->Handle(notification.Get());
   }

   // The main loop takes the state in a pass of its own.
   void EnterState(int32_t state, int64_t electionId)
   {
      // The counter is read before the change is queued; read afterwards, it might already include
      // the pass being waited for.
      int before = masterRole_.passes.load();
      manager_->QueueElectionChange(electionId, state, nullptr);
      WaitForPass(before);
   }

   void WaitForPass(int before)
   {
      // Needs both a new pass and a parked loop, since the counter rises in the middle of a pass,
      // before its remaining work is done.
      ASSERT_TRUE(WaitUntil([&]() { return masterRole_.passes.load() > before && clock_.WaitingCount() == 1; }))
         << log_.Text();
   }

   // One poll interval: the pings due go out and the loop runs one pass.
   void Pass()
   {
      int before = masterRole_.passes.load();
      clock_.Advance(kSecond);
      WaitForPass(before);
   }

   // Answers every echo request sent so far.
   void AnswerPings()
   {
      // Taking the requests also empties the list, so none is answered twice.
      for (const FakePingSockets::Sent& sent : pingSockets_.TakeSent()) {
         pingSockets_.Deliver(sent.socket, FakePingSockets::Ipv4ReplyTo(sent.message));
      }
   }

   std::vector<bool> WaitForPublished(size_t count)
   {
      // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result
      // may hold more than count entries, so callers compare the whole list.
      EXPECT_TRUE(WaitUntil([&]() { return recorder_->Published().size() >= count; })) << log_.Text();
      return recorder_->Published();
   }

   Ref<IsolationRecorder> recorder_;
};

// With a peer in the cluster, having no reachable slave can mean isolation.
class TwoHostIsolation : public IsolationFixture {
protected:
   TwoHostIsolation()
      : IsolationFixture({{"host-a", OvoTest::HostThumbprint(), "127.0.0.1"},
                          {"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}})
   {
   }
};

// Has this host as its sole member, so there is no peer whose loss could matter.
class OneHostIsolation : public IsolationFixture {
protected:
   OneHostIsolation() : IsolationFixture({{"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}}) {}
};

ClusterConfigValues Values(const std::set<std::string>& configured, bool useDefault)
{
   ClusterConfigValues values;
   values.isolationAddresses = configured;
   values.useDefaultIsolationAddress = useDefault;
   return values;
}

// Runs the address update over configured addresses, gateways and failures, and compares the
// resulting set and the log lines.
TEST_F(TwoHostIsolation, IsolationAddressesAreTheValidCandidatesUpToTenInSetOrder)
{
   using Gateways = std::optional<std::pair<std::string, std::string>>;
   struct Case {
      const char* name;
      std::set<std::string> configured;
      bool useDefault;
      Gateways gateways;
      bool fails;
      std::set<std::string> expected;
      std::vector<std::string> logged;
   };
   std::set<std::string> ten;
   for (int i = 0; i < 10; ++i) {
      ten.insert("10.0.0." + std::to_string(i));
   }
   std::set<std::string> withName = ten;
   withName.insert("1.example");
   // With nothing configured the gateways are used even though useDefault is false. With
   // useDefault true, a missing route configuration or a failing host layer leaves the set empty,
   // configured addresses included.
   const Case cases[] = {
      {"configured only, a host name skipped", {"10.0.0.1", "gateway.example"}, false, Gateways(), false,
       {"10.0.0.1"},
       {"Adding isolation address 10.0.0.1", "Isolation address gateway.example is not currently valid! Skipped!"}},
      {"no configured address: both gateways", {}, false, Gateways({"192.168.1.1", "fe80::1"}), false,
       {"192.168.1.1", "fe80::1"},
       {"Adding isolation address 192.168.1.1", "Adding isolation address fe80::1"}},
      {"configured and the default gateway", {"10.0.0.1"}, true, Gateways({"192.168.1.1", ""}), false,
       {"10.0.0.1", "192.168.1.1"},
       {"Adding isolation address 192.168.1.1"}},
      {"no route configuration empties even the configured ones", {"10.0.0.1"}, true, Gateways(), false, {},
       {"HAL layer returned null ip route config. Can not update isolation address"}},
      {"a failing host layer empties them too", {"10.0.0.1"}, true, Gateways({"192.168.1.1", ""}), true, {},
       {"Exception getting default isolation address: no host connection"}},
      // Twelve candidates: the first ten in text order; "192.168.1.1" and
      // "fe80::1" sort after the configured ones.
      {"ten configured and two gateways", ten, true, Gateways({"192.168.1.1", "fe80::1"}), false, ten, {}},
      // "1.example" sorts first.
      {"a host name takes no place", withName, false, Gateways(), false, ten,
       {"Isolation address 1.example is not currently valid! Skipped!"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case starts from a filled set: the update replaces it whole.
      inventory_.Set(Gateways({"192.0.2.200", ""}));
      manager_->UpdateIsolationAddresses(Values({}, true));
      inventory_.Set(c.gateways, c.fails);
      // Lines logged while the set was being filled lie before this offset and cannot match.
      const size_t logStart = log_.Text().size();
      manager_->UpdateIsolationAddresses(Values(c.configured, c.useDefault));
      std::set<std::string> addresses;
      manager_->GetIsolationAddresses(addresses);
      EXPECT_EQ(c.expected, addresses);
      for (const std::string& line : c.logged) {
         EXPECT_NE(std::string::npos, log_.Text().find(line, logStart)) << line;
      }
   }
}

TEST_F(TwoHostIsolation, PingerIsBuiltOverTheAddressesOrDroppedWhenThereAreNone)
{
   inventory_.Set(std::make_pair(std::string(kGateway), std::string()));
   manager_->UpdateIsolationAddresses(Values({"10.0.0.1"}, true));
   manager_->CreateIsolationPinger();
   Ref<Ivex::Cluster::HostPinger> pinger = manager_->GetIsolationPinger();
   ASSERT_TRUE(pinger);
   EXPECT_EQ("isolationAddress", pinger->GetName());
   ASSERT_EQ(2u, pinger->GetAddresses().size());
   EXPECT_EQ("10.0.0.1", pinger->GetAddresses()[0]->address);
   EXPECT_EQ(kGateway, pinger->GetAddresses()[1]->address);
   // Creating the pinger does not start it; that is left to the main loop's passes.
   EXPECT_FALSE(pinger->IsRunning());
   EXPECT_NE(std::string::npos, log_.Text().find("Created isolation pinger " + std::to_string(pinger->GetId())));

   // The default gateway unset and nothing configured: detection is off.
   inventory_.Set(std::make_pair(std::string(), std::string()));
   manager_->UpdateIsolationAddresses(Values({}, true));
   // A second creation with an empty set has to drop the pinger made above, not keep it.
   manager_->CreateIsolationPinger();
   EXPECT_FALSE(manager_->GetIsolationPinger());
   EXPECT_NE(std::string::npos, log_.Text().find("No isolation addresses! Isolation detection disabled"));
}

// Walks a master through losing its slaves, isolation and recovery, and checks that only the two
// changes of state are published.
TEST_F(TwoHostIsolation, MasterWhoseSlavesDiedIsIsolatedOnceAfterFiveSilentSecondsAndFreedByALiveSlave)
{
   inventory_.Set(std::make_pair(std::string(kGateway), std::string()));
   Start();
   ConnectHostAgent();
   masterRole_.reachable.store(1);
   EnterState(Ivex::Cluster::ELECTION_MASTER, 77);
   // With a slave the gateway is not pinged.
   Pass();
   // A reachable slave already proves the network works, so no ping is needed.
   EXPECT_TRUE(pingSockets_.TakeSent().empty());
   EXPECT_FALSE(manager_->GetIsolationPinger()->IsRunning());

   // The slaves are gone: pinging starts in the next pass.
   masterRole_.reachable.store(0);
   Pass();
   ASSERT_TRUE(manager_->GetIsolationPinger()->IsRunning());
   EXPECT_NE(std::string::npos, log_.Text().find("Beginning isolation ICMP pings every 1 seconds with pinger"));
   // Five seconds without a reply are not yet isolation; the sixth pass is.
   for (int second = 1; second <= 5; ++second) {
      Pass();
      EXPECT_FALSE(manager_->IsIsolated()) << second;
   }
   // Shows that requests did go out, so the silence comes from missing replies and not from a
   // pinger that sent nothing.
   EXPECT_FALSE(pingSockets_.TakeSent().empty());
   Pass();
   EXPECT_TRUE(manager_->IsIsolated());
   EXPECT_NE(std::string::npos, log_.Text().find("Waited 5 seconds for isolation icmp ping reply. Isolated"));
   EXPECT_EQ(std::vector<bool>{true}, WaitForPublished(1));
   // Still alone, the pings go on and confirm it without a second notification.
   for (int second = 0; second < 8; ++second) {
      Pass();
   }
   EXPECT_TRUE(manager_->IsIsolated());

   // A slave is Live again.
   masterRole_.reachable.store(1);
   Pass();
   EXPECT_FALSE(manager_->IsIsolated());
   EXPECT_FALSE(manager_->GetIsolationPinger()->IsRunning());
   EXPECT_EQ((std::vector<bool>{true, false}), WaitForPublished(2));
   // The listener could call back into the manager and saw each decision.
   EXPECT_EQ((std::vector<bool>{true, false}), recorder_->Answered());
   // Further passes with a live slave must not publish "not isolated" again.
   for (int second = 0; second < 3; ++second) {
      Pass();
   }
   EXPECT_EQ(2u, recorder_->Published().size());
}

TEST_F(TwoHostIsolation, StartupHostWithAnAnsweringGatewayIsNeverIsolated)
{
   inventory_.Set(std::make_pair(std::string(kGateway), std::string()));
   Start();
   ConnectHostAgent();
   EnterState(Ivex::Cluster::ELECTION_STARTUP, 0);
   int replies = 0;
   // Twenty seconds would be enough for isolation several times over if the replies were ignored.
   for (int second = 0; second < 20; ++second) {
      Pass();
      std::vector<FakePingSockets::Sent> sent = pingSockets_.TakeSent();
      // Counts the seconds that had a request, not the requests themselves.
      replies += sent.empty() ? 0 : 1;
      for (const FakePingSockets::Sent& request : sent) {
         pingSockets_.Deliver(request.socket, FakePingSockets::Ipv4ReplyTo(request.message));
      }
      EXPECT_FALSE(manager_->IsIsolated()) << second;
   }
   // Every reply stopped the pinger and the next pass started it again.
   EXPECT_GE(replies, 9);
   EXPECT_NE(std::string::npos, log_.Text().find("Not isolated since we got a ping reply"));
   EXPECT_TRUE(recorder_->Published().empty());
}

// Both cases run on the same manager, the second starting from the cleared state the first one
// left.
TEST_F(TwoHostIsolation, StartupHostWithASilentGatewayIsIsolatedUntilItHearsAPeerOrAReply)
{
   struct Case {
      const char* name;
      bool byReply;
   };
   const Case cases[] = {{"a peer heard in Startup", false}, {"a late ping reply", true}};
   inventory_.Set(std::make_pair(std::string(kGateway), std::string()));
   Start();
   ConnectHostAgent();
   EnterState(Ivex::Cluster::ELECTION_STARTUP, 0);
   // Carries the number of notifications across the cases: each adds one for the isolation and one
   // for its end, so it goes from 0 to 4.
   size_t published = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // One pass starts the pinger and six more run out the wait.
      for (int second = 0; second < 7; ++second) {
         Pass();
         // Unanswered requests are thrown away, so that the later AnswerPings replies to none of
         // these.
         pingSockets_.TakeSent();
      }
      EXPECT_TRUE(manager_->IsIsolated());
      published = WaitForPublished(published + 1).size();
      if (c.byReply) {
         // The pinger restarted in the pass after the decision; its next
         // request is answered.
         Pass();
         ASSERT_TRUE(manager_->GetIsolationPinger()->IsRunning());
         Pass();
         AnswerPings();
      } else {
         manager_->ClearIsolation();
      }
      EXPECT_FALSE(manager_->IsIsolated());
      // Either way of ending the isolation must also stop the pinger.
      EXPECT_FALSE(manager_->GetIsolationPinger()->IsRunning());
      published = WaitForPublished(published + 1).size();
   }
   EXPECT_EQ((std::vector<bool>{true, false, true, false}), recorder_->Published());
}

// Each decision reaches the listeners on the thread that took it, before the
// deciding call returns: the main loop's check, the election's clearing and a
// ping reply.
TEST_F(TwoHostIsolation, ListenersRunOnTheDecidingThreadBeforeTheCallReturns)
{
   inventory_.Set(std::make_pair(std::string(kGateway), std::string()));
   Start();
   ConnectHostAgent();
   EnterState(Ivex::Cluster::ELECTION_STARTUP, 0);
   // Brings the host to isolation by seven silent passes; it is used twice, so the second run also
   // covers isolation after a clearing.
   auto isolate = [&]() {
      for (int second = 0; second < 7; ++second) {
         Pass();
         pingSockets_.TakeSent();
      }
      ASSERT_TRUE(manager_->IsIsolated());
   };
   isolate();
   // Read without waiting, on purpose of the check: once the pass is over, the listener must
   // already have run.
   EXPECT_EQ(std::vector<bool>{true}, recorder_->Published());
   EXPECT_EQ(std::vector<std::string>{"main loop"}, recorder_->Threads());

   manager_->ClearIsolation();
   // Also read at once. Delivery from another thread could still be outstanding here and would be
   // recorded under a different name.
   EXPECT_EQ((std::vector<bool>{true, false}), recorder_->Published());
   EXPECT_EQ((std::vector<std::string>{"main loop", "test"}), recorder_->Threads());

   isolate();
   // The pinger restarted in the pass after the decision; a reply to it
   // clears the decision.
   Pass();
   Ref<Ivex::Cluster::HostPinger> pinger = manager_->GetIsolationPinger();
   ASSERT_TRUE(pinger->IsRunning());
   // The reply is handed over directly on the test thread, so that is the thread the recorder must
   // see.
   manager_->PingReply(pinger.Get(), "isolationAddress");
   EXPECT_FALSE(manager_->IsIsolated());
   EXPECT_EQ((std::vector<bool>{true, false, true, false}), recorder_->Published());
   EXPECT_EQ((std::vector<std::string>{"main loop", "test", "main loop", "test"}), recorder_->Threads());
}

// The reachable count is 0, as for the isolated master with a peer; the cluster size of one makes
// the difference.
TEST_F(OneHostIsolation, LoneMasterIsNeverIsolated)
{
   inventory_.Set(std::make_pair(std::string(kGateway), std::string()));
   Start();
   ConnectHostAgent();
   EnterState(Ivex::Cluster::ELECTION_MASTER, 77);
   // Twelve passes go well beyond the seven that isolate a host in the larger cluster.
   for (int second = 0; second < 12; ++second) {
      Pass();
   }
   EXPECT_FALSE(manager_->IsIsolated());
   EXPECT_FALSE(manager_->GetIsolationPinger()->IsRunning());
   EXPECT_TRUE(pingSockets_.TakeSent().empty());
   // The logged line shows what the decision was based on: a cluster of one host, with no slaves
   // known or reachable.
   EXPECT_NE(std::string::npos,
             log_.Text().find("Election state 6, clusterSize 1, slaveMap size 0, networkReachableSlaveCount 0"));
   EXPECT_TRUE(recorder_->Published().empty());
}

// A silent network is no evidence when there is nothing to ping, so Startup without addresses must
// not end in isolation.
TEST_F(TwoHostIsolation, WithoutIsolationAddressesTheHostIsNeverIsolated)
{
   // No configured address and the default gateway unset.
   inventory_.Set(std::make_pair(std::string(), std::string()));
   Start();
   ConnectHostAgent();
   EXPECT_NE(std::string::npos, log_.Text().find("No isolation addresses! Isolation detection disabled"));
   EnterState(Ivex::Cluster::ELECTION_STARTUP, 0);
   // Long enough for a decision if one were going to be taken. The pinger itself is not queried
   // afterwards, because without addresses there is none.
   for (int second = 0; second < 12; ++second) {
      Pass();
   }
   EXPECT_FALSE(manager_->IsIsolated());
   EXPECT_TRUE(pingSockets_.TakeSent().empty());
   EXPECT_TRUE(recorder_->Published().empty());
}

} // namespace
