#include "agent/cluster/ClusterManagerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/StringWriter.h"
#include "tests/agent/cluster/ClusterManagerTestSupport.h"
#include "tests/support/AgentHome.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PeerListener.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterManagerImpl;
using Ivex::Cluster::ClusterManagerParts;
using Lattix::Ref;

constexpr const char* kOwnId = "host-b";

size_t Occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

inline std::string PortConfig(int port, const std::string& more)
{
   return "<ovo><tcpPort>" + std::to_string(port) + "</tcpPort>" + more + "</ovo>";
}

// A cluster manager initialised over host-a, host-b (this one) and host-c, all
// on loopback. host-a and host-b present the test's host certificate;
// host-c's entry names another certificate. Its election sits on a virtual
// network that never runs.
class ClusterManagerFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartProcess(); }

   static std::vector<Host> Hosts()
   {
      return {{"host-a", OvoTest::HostThumbprint(), "127.0.0.1"},
              {kOwnId, OvoTest::HostThumbprint(), "127.0.0.2"},
              {"host-c", SslTest::Certificates::Get().Thumbprint("client"), "127.0.0.3"}};
   }

   explicit ClusterManagerFixture(const std::string& moreConfig = "", const std::vector<Host>& hosts = Hosts(),
                                  bool busyPort = false)
      : port_(busyPort), home_(kOwnId, hosts, PortConfig(port_.Port(), moreConfig))
   {
      ClusterManagerParts parts;
      parts.inventory = &inventory_;
      parts.masterRole = &masterRole_;
      parts.messageHandlers = &handlers_;
      parts.electionDatagram = [this]() { return network_.Attach("127.0.0.2"); };
      parts.peerPort = [this]() { return peerPort_ != 0 ? peerPort_ : port_.Port(); };
      manager_ = new ClusterManagerImpl(parts);
      manager_->Init();
      MsgLib::Start();
   }
   ~ClusterManagerFixture() override
   {
      network_.Shutdown();
      manager_->Stop();
   }

   // A peer on the manager's listener, over TLS unless "ovo.useSSL" is off.
   std::unique_ptr<OvoTest::RawPeer> Peer(bool tls = true)
   {
      manager_->Listen();
      return std::unique_ptr<OvoTest::RawPeer>(new OvoTest::RawPeer(manager_->GetListenPort(), tls));
   }

   struct AdmissionCase {
      std::string bytes;
      // Empty: refused.
      std::string admittedHost;
      std::string line;
   };

   // One slave message on a connection of its own. An admitted one reaches the
   // master role without a UUID (no MAC address can be read out of one here)
   // and its connection stays open; a refused one is closed.
   void ExpectAdmission(const AdmissionCase& c, bool tls = true)
   {
      std::unique_ptr<OvoTest::RawPeer> peer = Peer(tls);
      size_t before = masterRole_.AdmittedHosts().size();
      peer->Write(c.bytes);
      ASSERT_TRUE(log_.WaitForText(c.line)) << log_.Text();
      if (c.admittedHost.empty()) {
         EXPECT_EQ("", peer->ReadExactly(1));
         EXPECT_EQ(before, masterRole_.AdmittedHosts().size());
         return;
      }
      ASSERT_TRUE(masterRole_.WaitFor([&]() { return masterRole_.admissions.size() == before + 1; }));
      EXPECT_EQ(c.admittedHost, masterRole_.AdmittedHosts().back());
      EXPECT_FALSE(masterRole_.LastAdmission().hasUuid);
      // Still open: a test ping is answered.
      peer->Write(MessageBytes(15, std::string(16, 's')));
      EXPECT_EQ(MessageBytes(16, std::string(16, 's')), peer->ReadExactly(24));
   }

   OvoTest::RaisedLogLevel level_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::WatchedLog log_;
   // The listener's "ovo.tcpPort".
   HeldPort port_;
   // Where the manager connects to a master; 0: its own port.
   int32_t peerPort_ = 0;
   ManagerHome home_;
   OvoTest::TestClock clock_;
   OvoTest::VirtualElectionNetwork network_{&clock_};
   OvoTest::FakePingSockets pingSockets_;
   FakeInventory inventory_;
   FakeMasterRole masterRole_;
   FakeMessageHandlers handlers_;
   Ref<ClusterManagerImpl> manager_;
};

using ClusterManagerLocks = ClusterManagerFixture;

TEST_F(ClusterManagerLocks, ClusterLockThenHostlistLockIsAcceptedTheReverseEndsTheProcess)
{
   {
      YoxMutex::ScopedLock hold(manager_->GetClusterLock());
      std::string hostId;
      manager_->GetHostId(hostId);
      EXPECT_EQ(kOwnId, hostId);
   }
   OVO_EXPECT_PANIC(
      {
         YoxMutex::ScopedLock hold(manager_->GetHostlistLock());
         std::set<std::string> addresses;
         manager_->GetIsolationAddresses(addresses);
      },
      "ASSERT");
}

class ListenOnBusyPort : public ClusterManagerFixture {
protected:
   ListenOnBusyPort() : ClusterManagerFixture("", Hosts(), true) {}
};

TEST_F(ListenOnBusyPort, FailsWithTheLineKeepsTheElectionBackAndTheNextListenTriesAgain)
{
   const int port = port_.Port();
   manager_->Listen();
   EXPECT_NE(std::string::npos,
             log_.Text().find("Going to Uninitialized state - unable to listen for connections on port " +
                              std::to_string(port) + ", error "))
      << log_.Text();
   EXPECT_EQ(0, manager_->GetListenPort());
   EXPECT_NE(0u, manager_->GetElection()->GetFlags() & Ivex::Cluster::TcpSocketsNotSetup);

   port_.Release();
   manager_->Listen();
   EXPECT_EQ(port, manager_->GetListenPort());
   EXPECT_EQ(0u, manager_->GetElection()->GetFlags() & Ivex::Cluster::TcpSocketsNotSetup);
   OvoTest::RawPeer peer(port, true);
   peer.Write(MessageBytes(18, std::string(520, 'p')));
   EXPECT_TRUE(handlers_.WaitFor([&]() { return handlers_.handled.size() == 1; }));
}

using ClusterManagerMessages = ClusterManagerFixture;

TEST_F(ClusterManagerMessages, DatastoreAndStoreMessagesOutsideTheirSizesAreDroppedWithTheConnectionKeptOpen)
{
   struct Case {
      int32_t type;
      std::string badPayload;
      std::string goodPayload;
      std::string line;
   };
   auto heartbeatReply = [](uint32_t declared, size_t length) {
      std::string payload(length, 't');
      std::memcpy(&payload[8], &declared, 4);
      return payload;
   };
   auto filler = [](size_t length) { return std::string(length, 'p'); };
   const Case cases[] = {
      {18, filler(519), filler(520), "Bad length (519 != 520) for OVO_DATASTORE_RELEASED_MSG message"},
      {18, filler(521), filler(520), "Bad length (521 != 520) for OVO_DATASTORE_RELEASED_MSG message"},
      {19, filler(523), filler(524), "Bad length (523 != 524) for OVO_SM_ACQUIRE_DATASTORE_MSG message"},
      {19, filler(525), filler(524), "Bad length (525 != 524) for OVO_SM_ACQUIRE_DATASTORE_MSG message"},
      {20, filler(535), filler(600), "Bad length (535 != 536) for OVO_SM_ACQUIRE_DATASTORE_REPLY message"},
      {23, filler(519), filler(520), "Bad length (519 != 520) for OVO_SM_LOST_LOCK_MSG message"},
      {25, std::string(11, 'p'), heartbeatReply(3, 15), "Bad length (11 < 12) for OVO_SM_READ_HB_REPLY message"},
      {25, heartbeatReply(5, 12), heartbeatReply(0, 12), "Bad length (12 != 17) for OVO_SM_READ_HB_REPLY message"},
      {25, heartbeatReply(0xFFFFFFFFu, 12), heartbeatReply(4, 16),
       "Bad length (12 != 4294967307) for OVO_SM_READ_HB_REPLY message"},
   };
   std::unique_ptr<OvoTest::RawPeer> peer = Peer();
   size_t handled = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.line);
      peer->Write(MessageBytes(c.type, c.badPayload));
      peer->Write(MessageBytes(c.type, c.goodPayload));
      ++handled;
      ASSERT_TRUE(handlers_.WaitFor([&]() { return handlers_.handled.size() == handled; })) << log_.Text();
      EXPECT_EQ(std::make_pair(c.type, static_cast<int32_t>(c.goodPayload.size())), handlers_.Handled().back());
      EXPECT_NE(std::string::npos, log_.Text().find(c.line)) << log_.Text();
   }
   EXPECT_EQ(cases[0].type, handlers_.Handled().front().first);
}

TEST_F(ClusterManagerMessages, ASlaveMessageIsAdmittedOnlyForAnotherListedHostWithItsOwnCertificate)
{
   // The 31-byte message carries a header that tells its own length.
   std::string shortMessage = SlaveMessage("host-a").substr(0, 8 + 31);
   const int32_t shortLength = 8 + 31;
   std::memcpy(&shortMessage[0], &shortLength, 4);
   const AdmissionCase cases[] = {
      {SlaveMessage("host-a"), "host-a", "OVO_SM_SLAVE_MSG with id host-a (127.0.0.1)"},
      {SlaveMessage("host-a", std::nullopt, true), "host-a",
       "Couldn't get mac addr out of UUID for host host-a - ignoring since not on 5.0+ host"},
      {SlaveMessage("host-x"), "", "Unknown host host-x - closing connection"},
      {SlaveMessage(std::string("host\n-\0x", 8)), "", "Unknown host host\\x0a-\\x00x - closing connection"},
      // This host's own id, under the certificate the host list holds for it.
      {SlaveMessage(kOwnId), "", "Slave message from 127.0.0.1 names this host host-b - closing connection"},
      // host-c is listed, but under another certificate than the one presented.
      {SlaveMessage("host-c"), "", "Host host-c (127.0.0.1) presented the certificate"},
      {shortMessage, "", "OVO_SM_SLAVE_MSG with bad host id length: 0 != -1"},
      {SlaveMessage("host-a", 5), "", "OVO_SM_SLAVE_MSG with bad host id length: 5 != 6"},
      {SlaveMessage("host-a", -1), "", "OVO_SM_SLAVE_MSG with bad host id length: -1 != 6"},
   };
   for (const AdmissionCase& c : cases) {
      SCOPED_TRACE(c.line);
      ExpectAdmission(c);
   }
   EXPECT_NE(std::string::npos, log_.Text().find("No UUID for host host-a"));
   EXPECT_EQ(std::string::npos, log_.Text().find("Peer connections are not authenticated"));
}

// With TLS a listed host's connections are out of the bound of unregistered connections
// once its certificate is found trusted, before it has said who it is: strangers from more
// addresses than the bound in all (512) holds, one connection each that never starts its
// handshake, push out one another, never the member, though its address holds the most
// (two connections, the oldest).
TEST_F(ClusterManagerMessages, ATrustedPeerIsNotPushedOutByStrangersFromManyAddresses)
{
   constexpr int kStrangers = 600;
   constexpr int kBoundInAll = 512;
   const std::string ping = MessageBytes(15, std::string(16, 's'));
   const std::string pong = MessageBytes(16, std::string(16, 's'));
   std::vector<std::unique_ptr<OvoTest::RawPeer>> member;
   for (int i = 0; i < 2; ++i) {
      member.push_back(Peer());
      // Answered once its connection was accepted and its certificate checked.
      member.back()->Write(ping);
      ASSERT_EQ(pong, member.back()->ReadExactly(24));
   }

   std::vector<int> strangers;
   for (int i = 0; i < kStrangers; ++i) {
      const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
      strangers.push_back(OvoTest::ConnectIdleFrom(source.c_str(), manager_->GetListenPort()));
      ASSERT_GE(strangers.back(), 0) << source;
   }
   // Every stranger was admitted once as many of them as passed the bound were pushed out.
   std::set<int> ended;
   ASSERT_TRUE(OvoTest::WaitUntil([&]() {
      for (int fd : strangers) {
         if (ended.count(fd) == 0 && OvoTest::EndedWithin(fd, 0)) {
            ended.insert(fd);
         }
      }
      return ended.size() >= static_cast<size_t>(kStrangers - kBoundInAll);
   }, std::chrono::seconds(30))) << ended.size() << " strangers pushed out";

   for (size_t i = 0; i < member.size(); ++i) {
      std::string answer;
      try {
         member[i]->Write(ping);
         answer = member[i]->ReadExactly(24);
      } catch (const Lattix::Exception& failure) {
         answer = failure.what();
      }
      EXPECT_EQ(pong, answer) << "the member's connection " << i << " was pushed out";
   }
   for (int fd : strangers) {
      close(fd);
   }
}

TEST_F(ClusterManagerMessages, TheHostAgentIsHandedTheNewThumbprintsAndThoseNoLongerListed)
{
   struct Case {
      std::vector<Host> newHosts;
      std::set<std::string> added;
      std::set<std::string> removed;
   };
   const std::string own = OvoTest::HostThumbprint();
   const std::string client = SslTest::Certificates::Get().Thumbprint("client");
   const Case cases[] = {
      // Renamed hosts with the same certificates: nothing removed, the whole set pushed.
      {{{"host-1", own, "127.0.0.1"}, {"host-2", client, "127.0.0.3"}}, {own, client}, {}},
      {{{"host-1", own, "127.0.0.1"}}, {own}, {client}},
   };
   Ref<Ivex::Cluster::ClusterHostList> oldList;
   manager_->GetHostList(oldList);
   for (const Case& c : cases) {
      std::vector<Ref<Ivex::HostInfo>> infos;
      for (const Host& host : c.newHosts) {
         infos.push_back(OvoTest::MakeHostInfo(host.hostId, host.thumbprint, {host.address}));
      }
      Ref<Ivex::HostList> newList = OvoTest::MakeHostList("fd-1", 4, infos);
      inventory_.pushes.clear();
      manager_->UpdateSslThumbprints(newList->GetHosts(), oldList.Get());
      ASSERT_EQ(1u, inventory_.pushes.size());
      EXPECT_EQ(c.added, inventory_.pushes[0].first);
      EXPECT_EQ(c.removed, inventory_.pushes[0].second);
   }
   EXPECT_NE(std::string::npos, log_.Text().find("2 thumbprints are to be added, 0 thumbprints are to be removed, "
                                                 "number thumbprints changes from 2 to 2"))
      << log_.Text();
}

// A listener whose host list trusts no certificate the test's peers present.
class UntrustedPeer : public ClusterManagerFixture {
protected:
   UntrustedPeer()
      : ClusterManagerFixture("",
                              {{"host-a", SslTest::Certificates::Get().Thumbprint("client"), "127.0.0.1"},
                               {kOwnId, SslTest::Certificates::Get().Thumbprint("self"), "127.0.0.2"}})
   {
   }
};

TEST_F(UntrustedPeer, IsRefusedAndItsAddressMarkedBadForInvalidCredentials)
{
   std::unique_ptr<OvoTest::RawPeer> peer = Peer();
   ASSERT_TRUE(log_.WaitForText("Failed to verify host  (127.0.0.1) - closing connection")) << log_.Text();
   EXPECT_NE(std::string::npos, log_.Text().find("Untrusted thumbprint (" + OvoTest::HostThumbprint() +
                                                 ") for host  (127.0.0.1)- failing verify"));
   EXPECT_EQ("", peer->ReadExactly(1));
   int32_t reason = -1;
   EXPECT_TRUE(manager_->IsIPBad("127.0.0.1", reason));
   EXPECT_EQ(0, reason);
}

// A stranger's certificate passes the handshake as often as it connects: twenty refused
// connections from one address log each line of the refusal the throttle's five times.
TEST_F(UntrustedPeer, AFloodOfUntrustedPeersLogsTheThrottlesLinesOnly)
{
   for (int i = 0; i < 20; ++i) {
      std::unique_ptr<OvoTest::RawPeer> peer = Peer();
      EXPECT_EQ("", peer->ReadExactly(1)) << "connection " << i;
   }
   const char* const lines[] = {"Untrusted thumbprint (", "Failed to verify host ", "Finish Accept failed: "};
   ASSERT_TRUE(WaitUntil([&]() {
      const std::string text = log_.Text();
      return std::all_of(std::begin(lines), std::end(lines), [&](const char* line) { return Occurrences(text, line) >= 5; });
   })) << log_.Text();
   const std::string text = log_.Text();
   for (const char* line : lines) {
      EXPECT_EQ(5u, Occurrences(text, line)) << line;
   }
}

// Without TLS no certificate tells the hosts apart: every listed host id but
// this host's own is taken.
class PlainTransport : public ClusterManagerFixture {
protected:
   PlainTransport() : ClusterManagerFixture("<useSSL>false</useSSL>") {}
};

TEST_F(PlainTransport, AdmitsAnyOtherListedHost)
{
   const AdmissionCase cases[] = {
      {SlaveMessage("host-c"), "host-c", "OVO_SM_SLAVE_MSG with id host-c (127.0.0.1)"},
      {SlaveMessage("host-x"), "", "Unknown host host-x - closing connection"},
      {SlaveMessage(kOwnId), "", "Slave message from 127.0.0.1 names this host host-b - closing connection"},
   };
   for (const AdmissionCase& c : cases) {
      SCOPED_TRACE(c.line);
      ExpectAdmission(c, false);
   }
}

TEST_F(PlainTransport, WarnsOnceAtStartThatPeersAreNotAuthenticated)
{
   const std::string line = "Peer connections are not authenticated: ovo.useSSL is false";
   std::unique_ptr<OvoTest::RawPeer> peer = Peer(false);
   peer->Write(MessageBytes(15, std::string(16, 's')));
   EXPECT_EQ(MessageBytes(16, std::string(16, 's')), peer->ReadExactly(24));
   const std::string text = log_.Text();
   const size_t first = text.find(line);
   ASSERT_NE(std::string::npos, first) << text;
   EXPECT_EQ(std::string::npos, text.find(line, first + 1)) << text;
   EXPECT_NE(std::string::npos, log_.LineWith(line).find(" warning ")) << log_.LineWith(line);
}

using ClusterManagerStateLog = ClusterManagerFixture;

TEST_F(ClusterManagerStateLog, WritesTheStateLineOnceMoreThanTheIntervalAfterTheLast)
{
   Ref<Ivex::Cluster::ClusterHostList> hostList;
   manager_->GetHostList(hostList);
   const std::string line = "hostId=host-b state=Uninitialized master=None isolated=false host-list-version=3 "
                            "config-version=0 vm-metadata-version=0 slv-mst-tdiff-sec=0";
   auto count = [&]() {
      std::string text = log_.Text();
      size_t found = 0;
      for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
         ++found;
      }
      return found;
   };
   clock_.Advance(600 * 1000000LL);
   manager_->LogClusterState(kOwnId, *hostList);
   EXPECT_EQ(0u, count());
   clock_.Advance(1);
   manager_->LogClusterState(kOwnId, *hostList);
   manager_->LogClusterState(kOwnId, *hostList);
   EXPECT_EQ(1u, count()) << log_.Text();
}

// The manager as a slave connecting to a master played by the test.
class ConnectToMaster : public ClusterManagerFixture {
protected:
   ConnectToMaster() { peerPort_ = listener_.Port(); }

   bool Connect(const std::string& masterId, const std::string& certificate,
                std::unique_ptr<OvoTest::AcceptedPeer>& master)
   {
      std::future<bool> connected = std::async(std::launch::async, [&]() {
         OvoTest::YoxThreadContext context;
         Ivex::Cluster::ElectionMsgRecord record;
         return manager_->ConnectToMaster("127.0.0.1", listener_.Port(), 55, masterId, record);
      });
      master = listener_.Accept(certificate);
      return connected.get();
   }

   OvoTest::PeerListener listener_;
};

TEST_F(ConnectToMaster, AMismatchedCertificateBlacklistsTheAddressUntilTheNextSuccess)
{
   std::unique_ptr<OvoTest::AcceptedPeer> master;
   EXPECT_FALSE(Connect("host-a", "self", master));
   EXPECT_NE(std::string::npos, log_.Text().find("Couldn't connect to master: ")) << log_.Text();
   EXPECT_NE(std::string::npos, log_.Text().find(". Blacklisting IP 127.0.0.1")) << log_.Text();
   int32_t reason = -1;
   EXPECT_TRUE(manager_->IsIPBad("127.0.0.1", reason));
   EXPECT_EQ(0, reason);

   EXPECT_TRUE(Connect("host-a", "server", master));
   ASSERT_TRUE(master);
   EXPECT_FALSE(manager_->IsIPBad("127.0.0.1", reason));
   EXPECT_NE(std::string::npos, log_.Text().find("Connected to master @ host-a"));
   // The slave message: election id, no UUID (flag and 16 bytes zero), padding, the id.
   std::string expected(32, '\0');
   int64_t electionId = 55;
   std::memcpy(&expected[0], &electionId, 8);
   int32_t length = 6;
   std::memcpy(&expected[28], &length, 4);
   EXPECT_EQ(MessageBytes(0, expected + kOwnId), master->ReadExactly(8 + 32 + 6));
}

TEST_F(ConnectToMaster, AMasterOutsideTheHostListIsNotContacted)
{
   Ivex::Cluster::ElectionMsgRecord record;
   EXPECT_FALSE(manager_->ConnectToMaster("127.0.0.1", listener_.Port(), 55, "host-x", record));
   EXPECT_NE(std::string::npos,
             log_.Text().find("Master host-x has been removed from the host list - aborting connect"));
}

TEST_F(ConnectToMaster, MasterMessagesCountOnlyOnTheConnectionToTheMaster)
{
   // Another member's connection: confirm, heartbeat and timestamp are dropped.
   std::unique_ptr<OvoTest::RawPeer> rogue = Peer();
   int64_t wallClock = 0;
   rogue->Write(MessageBytes(1, ""));
   rogue->Write(MessageBytes(3, ""));
   rogue->Write(MessageBytes(4, std::string(8, '\0')));
   rogue->Write(MessageBytes(15, std::string(16, 'r')));
   // The ping reply comes first: no heartbeat reply went out before it.
   EXPECT_EQ(MessageBytes(16, std::string(16, 'r')), rogue->ReadExactly(24));
   for (int type : {1, 3, 4}) {
      EXPECT_NE(std::string::npos,
                log_.Text().find("Message of type " + std::to_string(type) + " from  (127.0.0.1) not on the master "
                                 "connection - dropped"))
         << log_.Text();
   }
   EXPECT_FALSE(manager_->IsConfirmedByMaster());
   EXPECT_EQ(0, manager_->GetSlaveMasterTimeDiff());

   // The master's connection: the confirm sent before the slave message is read counts.
   std::unique_ptr<OvoTest::AcceptedPeer> master;
   std::future<bool> connected = std::async(std::launch::async, [&]() {
      OvoTest::YoxThreadContext context;
      Ivex::Cluster::ElectionMsgRecord record;
      return manager_->ConnectToMaster("127.0.0.1", listener_.Port(), 55, "host-a", record);
   });
   master = listener_.Accept("server");
   ASSERT_TRUE(master);
   master->Write(MessageBytes(1, ""));
   ASSERT_TRUE(connected.get());
   EXPECT_TRUE(WaitUntil([&]() { return manager_->IsConfirmedByMaster(); }));
   master->ReadExactly(8 + 32 + 6);
   master->Write(MessageBytes(3, ""));
   EXPECT_EQ(MessageBytes(2, ""), master->ReadExactly(8));
   wallClock = clock_.GetUtcTimeMicros() - 1000;
   std::string timestamp(8, '\0');
   std::memcpy(&timestamp[0], &wallClock, 8);
   master->Write(MessageBytes(4, timestamp));
   EXPECT_TRUE(WaitUntil([&]() { return manager_->GetSlaveMasterTimeDiff() == 1000; }));
}

// A version in a datagram starts a fetch from the member it names, at the
// address the datagram came from, and a stranger can send one from a member's
// address with a rising version each time: however such fetches end, they
// count nothing against the member's address, whose datagrams the election
// drops once it is marked unreachable twice. The election's own failed
// connects to a master still mark it as before.
class ForgedVersionFetches : public ClusterManagerFixture {
protected:
   // Every line kept, so that the case can tell how each fetch ended.
   ForgedVersionFetches()
      : ClusterManagerFixture("<fetchPersistentDataTimeout>30</fetchPersistentDataTimeout>"
                              "<ipErrorLogThrottleLevel>1000</ipErrorLogThrottleLevel>")
   {
   }

   bool HasFetch()
   {
      Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
      manager_->GetPersistence()->Dump(writer.Get(), "");
      return writer->GetString().find("type=") != std::string::npos;
   }
};

TEST_F(ForgedVersionFetches, MarkNoAddressHoweverTheyEnd)
{
   enum Ending { NobodyListens, NotTheMembersCertificate, ClosedAfterTheRequest, NoSuchVersion, TimedOut };
   struct Case {
      const char* name;
      Ending ending;
      const char* hostId;
      const char* address;
   };
   const Case cases[] = {
      {"nobody listens at the agents' port", NobodyListens, "host-a", "127.0.0.1"},
      {"the address answers with a certificate not the member's", NotTheMembersCertificate, "host-c", "127.0.0.3"},
      {"the member closes after the request", ClosedAfterTheRequest, "host-a", "127.0.0.1"},
      {"the member has no such version", NoSuchVersion, "host-a", "127.0.0.1"},
      {"the member never answers, and the next version finds the fetch timed out", TimedOut, "host-a", "127.0.0.1"},
   };
   int64_t version = 100;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The agents' port, where the election has every fetch go.
      std::unique_ptr<OvoTest::PeerListener> member;
      if (c.ending != NobodyListens) {
         member.reset(new OvoTest::PeerListener(port_.Port()));
      }
      // Silent peers stay open until the fetch is abandoned.
      std::vector<std::unique_ptr<OvoTest::AcceptedPeer>> silent;
      for (int round = 0; round < 3; ++round) {
         ++version;
         manager_->GetPersistence()->VersionChange(1, version, c.hostId, c.address, port_.Port());
         std::unique_ptr<OvoTest::AcceptedPeer> peer;
         if (c.ending == NotTheMembersCertificate) {
            peer = member->Accept("server");
         } else if (c.ending != NobodyListens) {
            peer = member->Accept("server");
            ASSERT_TRUE(peer);
            ASSERT_EQ(24u, peer->ReadExactly(24).size());
         }
         if (c.ending == NoSuchVersion) {
            std::string reply(40, '\0');
            const int32_t header[] = {40, 6, 1, 0};
            std::memcpy(&reply[0], header, sizeof header);
            std::memcpy(&reply[16], &version, 8);
            peer->Write(reply);
         } else if (c.ending == TimedOut) {
            // The next round's version abandons this fetch; the last one is left pending.
            clock_.Advance(30 * 1000000LL + 1);
            silent.push_back(std::move(peer));
            continue;
         }
         peer.reset();
         ASSERT_TRUE(WaitUntil([&]() { return !HasFetch(); }));
      }
      // Nothing was counted: one mark of the election's own leaves the address good.
      int32_t reason = -1;
      EXPECT_FALSE(manager_->IsIPBad(c.address, reason));
      manager_->MarkIPUnreachable(c.address);
      EXPECT_FALSE(manager_->IsIPBad(c.address, reason));
      manager_->ClearIPUnreachable(c.address);
   }
   EXPECT_NE(std::string::npos, log_.Text().find("Fetch timeout of 30 seconds from host host-a,127.0.0.1"))
      << log_.Text();

   // The election's failed connects to a master, its second within the
   // minute, make the address bad as before.
   int32_t reason = -1;
   manager_->MarkIPUnreachable("127.0.0.1");
   manager_->MarkIPUnreachable("127.0.0.1");
   EXPECT_TRUE(manager_->IsIPBad("127.0.0.1", reason));
}

// The election's throttle of its datagram error lines comes from the two
// keys, read once by Init; a value the throttle cannot hold is logged and
// replaced by its default.
class ThrottledElection : public ClusterManagerFixture {
protected:
   ThrottledElection()
      : ClusterManagerFixture("<ipErrorLogThrottleLevel>2</ipErrorLogThrottleLevel>"
                              "<ipErrorLogInterval>7</ipErrorLogInterval>")
   {
   }
};

TEST_F(ThrottledElection, TheErrorLogKeysReachTheElection)
{
   EXPECT_EQ(2u, manager_->GetElection()->GetParameters().ipErrorLogThrottleLevel);
   EXPECT_EQ(7000000u, manager_->GetElection()->GetParameters().ipErrorLogInterval);

   struct Case {
      const char* name;
      std::string config;
      int32_t level;
      int64_t interval;
      std::vector<std::string> lines;
   };
   const Case cases[] = {
      {"unset", "", 5, 60000000, {}},
      {"the largest", "<ipErrorLogThrottleLevel>2147483647</ipErrorLogThrottleLevel>"
                      "<ipErrorLogInterval>4294</ipErrorLogInterval>",
       2147483647, 4294000000, {}},
      {"negative", "<ipErrorLogThrottleLevel>-1</ipErrorLogThrottleLevel><ipErrorLogInterval>-1</ipErrorLogInterval>",
       5, 60000000,
       {"Invalid value -1 for ovo.ipErrorLogThrottleLevel - using 5", "Invalid value -1 for ovo.ipErrorLogInterval - using 60"}},
      {"beyond 32 bits of microseconds", "<ipErrorLogThrottleLevel>2147483648</ipErrorLogThrottleLevel>"
                                         "<ipErrorLogInterval>4295</ipErrorLogInterval>",
       5, 60000000,
       {"Invalid value 2147483648 for ovo.ipErrorLogThrottleLevel - using 5",
        "Invalid value 4295 for ovo.ipErrorLogInterval - using 60"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::CommonTestApp::Get().Rewrite(PortConfig(port_.Port(), c.config));
      const size_t logged = log_.Text().size();
      const Ivex::Cluster::ClusterManagerSettings settings = Ivex::Cluster::ClusterManagerSettings::Read();
      EXPECT_EQ(c.level, settings.ipErrorLogThrottleLevel);
      EXPECT_EQ(c.interval, settings.ipErrorLogInterval);
      const std::string text = log_.Text().substr(logged);
      for (const std::string& line : c.lines) {
         EXPECT_NE(std::string::npos, text.find(line)) << text;
      }
      EXPECT_EQ(c.lines.size(), Occurrences(text, "Invalid value ")) << text;
   }
}

// Init hands this host's zuknics of the persisted host list to the peer
// connections as well as to the ping service; a host that lists none keeps
// "ovo.bindToZuknic" for them.
TEST(ClusterManagerInit, ThePersistedListsZuknicsBindThePeerConnections)
{
   StartProcess();
   struct Case {
      const char* name;
      std::vector<std::string> listed;
      std::string option;
      std::vector<std::string> bound;
   };
   const Case cases[] = {
      {"listed", {"vmk1", "vmk2"}, "", {"vmk1", "vmk2"}},
      {"listed over the option", {"vmk3"}, "<bindToZuknic>vmk7,vmk8</bindToZuknic>", {"vmk3"}},
      {"none listed", {}, "<bindToZuknic>vmk9</bindToZuknic>", {"vmk9"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      OvoTest::FakePingSockets pingSockets;
      OvoTest::TestClock clock;
      OvoTest::VirtualElectionNetwork network(&clock);
      FakeInventory inventory;
      ManagerHome home(kOwnId, {}, "<ovo>" + c.option + "</ovo>");
      Ref<Ivex::HostInfo> own = OvoTest::MakeHostInfo(kOwnId, OvoTest::HostThumbprint(), {"127.0.0.2"});
      if (!c.listed.empty()) {
         own->SetZukNics(Plexo::Array<std::string>::FromList(c.listed));
      }
      OvoTest::TempDir::WriteFile(GetInstallPath("hostlist"),
                                  OvoTest::HostListFileText(kOwnId, OvoTest::MakeHostList("fd-1", 3, {own}).Get()));
      ClusterManagerParts parts;
      parts.inventory = &inventory;
      parts.electionDatagram = [&network]() { return network.Attach("127.0.0.2"); };
      Ref<ClusterManagerImpl> manager(new ClusterManagerImpl(parts));
      manager->Init();
      EXPECT_EQ(c.bound, MsgLib::GetBindZuknics());
      network.Shutdown();
      manager->Stop();
   }
   Ivex::Cluster::SetLocalLodexZuknics({});
}

} // namespace
