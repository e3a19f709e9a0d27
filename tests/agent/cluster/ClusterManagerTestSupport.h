#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/MasterRole.h"
#include "agent/cluster/PeerMessageHandlers.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/InstallPaths.h"
#include "common/YoxTls.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/HostListFile.h"
#include "tests/support/PeerListener.h"
#include "tests/support/PeerTransportTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestClock.h"
#include "tests/support/VirtualElectionNetwork.h"
#include "tests/support/WatchedLog.h"

// A cluster manager over a host list in a temporary install root, with fakes of
// its neighbours that record what they were asked.

namespace ClusterManagerTest {

using Lattix::Ref;

// Waits in real time, up to ten seconds, for a condition the fakes change.
class Recorder {
public:
   bool WaitFor(const std::function<bool()>& done)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, std::chrono::seconds(10), done);
   }

protected:
   void Changed() { changed_.notify_all(); }
   std::mutex lock_;
   std::condition_variable changed_;
};

class FakeInventory : public Ivex::Cluster::ClusterInventory, public Recorder {
public:
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 1; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }
   void QueueClusterChange(int32_t clusterState, int32_t electionState) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      clusterChanges.emplace_back(clusterState, electionState);
      Changed();
   }
   void QueueSlaveStateChange(const std::string& hostId, const std::optional<int32_t>& state) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      slaveChanges.emplace_back(hostId, state);
      Changed();
   }
   void PushSslThumbprints(const std::set<std::string>& add, const std::set<std::string>& remove) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      pushes.emplace_back(add, remove);
      Changed();
   }
   std::vector<std::pair<int32_t, int32_t>> ClusterChanges()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return clusterChanges;
   }
   std::vector<std::pair<std::string, std::optional<int32_t>>> SlaveChanges()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return slaveChanges;
   }
   bool WaitForClusterChange(int32_t clusterState, int32_t electionState)
   {
      return WaitFor([&]() {
         for (const auto& change : clusterChanges) {
            if (change == std::make_pair(clusterState, electionState)) {
               return true;
            }
         }
         return false;
      });
   }

   std::vector<std::pair<int32_t, int32_t>> clusterChanges;
   std::vector<std::pair<std::string, std::optional<int32_t>>> slaveChanges;
   std::vector<std::pair<std::set<std::string>, std::set<std::string>>> pushes;
};

class FakeMasterRole : public Ivex::Cluster::MasterRole, public Recorder {
public:
   struct Admission {
      std::string hostId;
      int64_t electionId;
      Ref<MsgConnection> connection;
      bool hasUuid;
   };

   void QueueNewSlaveLocked(MsgConnection* connection, const Ref<Ivex::Cluster::ClusterHostInfo>& host,
                            int64_t electionId, int64_t, bool hasUuid, const Uuid&) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      admissions.push_back(Admission{host->GetHostInfo()->GetHostId(), electionId, connection, hasUuid});
      Changed();
   }
   bool HasNewSlavesLocked() override { return false; }
   void TakeAllSlavesLocked(std::vector<Ref<MsgConnection>>& toClose) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Admission& admission : admissions) {
         toClose.push_back(admission.connection);
      }
      admissions.clear();
   }
   int32_t GetSlaveStatesLocked(const Ivex::Cluster::ClusterHostList&, std::map<std::string, int32_t>&) override
   {
      return 0;
   }
   void DumpSlavesLocked(Lattix::Writer*, const std::string&) override {}
   void OnBecameMaster(int64_t now) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      becameMaster.push_back(now);
      Changed();
   }
   void OnHostListChanged(const Ref<Ivex::Cluster::ClusterHostList>&, const Ref<Ivex::Cluster::ClusterHostList>&,
                          int64_t) override
   {
   }
   // The master pass scans its slaves on the main-loop thread: a step queued
   // here runs there, without the fake's lock, before the count moves.
   int32_t ScanSlaves(const Ivex::Cluster::ClusterHostList&) override
   {
      std::function<void()> step;
      {
         std::lock_guard<std::mutex> guard(lock_);
         step.swap(atNextScan_);
      }
      if (step) {
         step();
      }
      std::lock_guard<std::mutex> guard(lock_);
      ++scans;
      Changed();
      return 0;
   }
   void ProcessNewSlaves(const std::string&, const Ref<Ivex::Cluster::ClusterHostList>&) override {}
   void ReportSlaveStateChanges() override {}
   void LogSlaves() override {}
   void HandleHeartbeatReply(MsgConnection*) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      ++heartbeatReplies;
      Changed();
   }
   void DeadSlaveCnx(MsgConnection*) override {}
   bool NotePingReplyLocked(const std::string&) override { return false; }
   bool AreAllHostsConnected() override { return false; }
   bool HasUnhealthySlaves() override { return false; }

   std::vector<std::string> AdmittedHosts()
   {
      std::lock_guard<std::mutex> guard(lock_);
      std::vector<std::string> hosts;
      for (const Admission& admission : admissions) {
         hosts.push_back(admission.hostId);
      }
      return hosts;
   }

   Admission LastAdmission()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return admissions.back();
   }

   void RunAtNextScan(const std::function<void()>& step)
   {
      std::lock_guard<std::mutex> guard(lock_);
      atNextScan_ = step;
   }
   int Scans()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return scans;
   }

   std::vector<Admission> admissions;
   std::vector<int64_t> becameMaster;
   int scans = 0;
   int heartbeatReplies = 0;

private:
   std::function<void()> atNextScan_;
};

class FakeMessageHandlers : public Ivex::Cluster::PeerMessageHandlers, public Recorder {
public:
   void HandlePeerMessage(int32_t type, MsgConnection*, MsgLib::Msg* message) override
   {
      std::lock_guard<std::mutex> guard(lock_);
      handled.emplace_back(type, static_cast<int32_t>(message->GetDataLength()));
      Changed();
   }
   std::vector<std::pair<int32_t, int32_t>> Handled()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return handled;
   }
   std::vector<std::pair<int32_t, int32_t>> handled;
};

// A port the kernel gave, held for the test's life on both address families by
// sockets bound without listening: no other socket takes it, while a listener
// that reuses addresses, as the peer listener does, binds it. Busy, a socket
// also listens on it over IPv4 until Release.
class HeldPort {
public:
   explicit HeldPort(bool busy = false) : ipv4_(BoundSocket(AF_INET, 0))
   {
      sockaddr_in address;
      socklen_t length = sizeof address;
      ::getsockname(ipv4_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
      ipv6_ = BoundSocket(AF_INET6, port_);
      if (busy) {
         listener_ = BoundSocket(AF_INET, port_);
         EXPECT_EQ(0, ::listen(listener_, 1));
      }
   }
   ~HeldPort()
   {
      Release();
      for (int socket : {ipv4_, ipv6_}) {
         if (socket >= 0) {
            ::close(socket);
         }
      }
   }
   HeldPort(const HeldPort&) = delete;
   HeldPort& operator=(const HeldPort&) = delete;

   int Port() const { return port_; }
   void Release()
   {
      if (listener_ >= 0) {
         ::close(listener_);
         listener_ = -1;
      }
   }

private:
   // -1 for an IPv6 socket where the host has no IPv6.
   static int BoundSocket(int family, int port)
   {
      int socket = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (socket < 0 && family == AF_INET6) {
         return -1;
      }
      EXPECT_LE(0, socket);
      int on = 1;
      EXPECT_EQ(0, ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
      int result = 0;
      if (family == AF_INET6) {
         EXPECT_EQ(0, ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on));
         sockaddr_in6 address;
         std::memset(&address, 0, sizeof address);
         address.sin6_family = AF_INET6;
         address.sin6_addr = in6addr_any;
         address.sin6_port = htons(static_cast<uint16_t>(port));
         result = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
      } else {
         sockaddr_in address;
         std::memset(&address, 0, sizeof address);
         address.sin_family = AF_INET;
         address.sin_addr.s_addr = htonl(INADDR_ANY);
         address.sin_port = htons(static_cast<uint16_t>(port));
         result = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
      }
      EXPECT_EQ(0, result) << std::strerror(errno);
      return socket;
   }

   int ipv4_;
   int ipv6_ = -1;
   int listener_ = -1;
   int port_ = 0;
};

// The neighbours of an election that plays another host.
class PeerElectionServices : public Ivex::Cluster::ElectionManager, public Ivex::Cluster::ElectionHostServices {
public:
   void ElectionChange(int64_t, int32_t, const Ivex::Cluster::ElectionMsgRecord*) override {}
   bool IsIsolated() override { return false; }
   void ClearIsolation() override {}
   bool ConnectToMaster(const std::string&, int32_t, int64_t, const std::string&,
                        Ivex::Cluster::ElectionMsgRecord&) override
   {
      return false;
   }
   bool IsIPBad(const std::string&, int32_t&) override { return false; }
   void ClearIPUnreachable(const std::string&) override {}
   void MarkIPUnreachable(const std::string&) override {}
   bool VerifyMaster(const Ivex::Cluster::ElectionMsgRecord&) override { return false; }
   int32_t GetLocalAccessibleDatastoreCount() override { return 1; }
   bool ConfigureFirewall(bool, uint32_t, uint32_t) override { return true; }
   void PostEvent(const Ivex::Cluster::ElectionReadiness::Event&) override {}
   int32_t GetInventoryAccessibleDatastoreCount() override { return 1; }
   int64_t GetConfiguredNodeGoodness() override { return 0; }
};

// Polls, every millisecond for up to ten seconds, a condition no fake is told of.
inline bool WaitUntil(const std::function<bool()>& condition)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) {
         return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

// A message's bytes: header and payload.
inline std::string MessageBytes(int32_t type, const std::string& payload)
{
   int32_t length = static_cast<int32_t>(8 + payload.size());
   std::string bytes(8, '\0');
   std::memcpy(&bytes[0], &length, 4);
   std::memcpy(&bytes[4], &type, 4);
   return bytes + payload;
}

// The slave message (type 0) naming hostId; declared overrides its length
// field; withUuid sets the flag and a UUID.
inline std::string SlaveMessage(const std::string& hostId, std::optional<int32_t> declared = std::nullopt,
                                bool withUuid = false)
{
   std::string payload(32, '\0');
   const int64_t electionId = 7;
   std::memcpy(&payload[0], &electionId, 8);
   if (withUuid) {
      payload[8] = 1;
      for (int i = 0; i < 16; ++i) {
         payload[9 + i] = static_cast<char>(i + 1);
      }
   }
   int32_t length = declared ? *declared : static_cast<int32_t>(hostId.size());
   std::memcpy(&payload[28], &length, 4);
   return MessageBytes(0, payload + hostId);
}

struct Host {
   std::string hostId;
   std::string thumbprint;
   std::string address;
};

// The process's application, TLS contexts, API types and notification bus.
inline void StartProcess()
{
   OvoTest::StartPeerTransportApp();
   OvoTest::StartApiTypes();
   static bool bus = Ivex::Notifications::InitModule();
   (void)bus;
}

// The install root holding "hostlist" (the own id and the hosts) and the
// configuration body; restored when the test ends.
class ManagerHome {
public:
   ManagerHome(const std::string& ownId, const std::vector<Host>& hosts, const std::string& config)
      : savedRoot_(GetInstallPath(""))
   {
      SetInstallRoot(directory_.Path());
      std::vector<Ref<Ivex::HostInfo>> infos;
      for (const Host& host : hosts) {
         infos.push_back(OvoTest::MakeHostInfo(host.hostId, host.thumbprint, {host.address}));
      }
      Ref<Ivex::HostList> list = OvoTest::MakeHostList("fd-1", 3, infos);
      directory_.Write("hostlist", OvoTest::HostListFileText(ownId, list.Get()));
      OvoTest::CommonTestApp::Get().Rewrite(config);
   }
   ~ManagerHome()
   {
      SetInstallRoot(savedRoot_);
      OvoTest::CommonTestApp::Get().Rewrite("");
   }

private:
   OvoTest::TempDir directory_;
   std::string savedRoot_;
};

// A cluster manager of host-b (127.0.0.2) over the hosts, in a temporary
// install root, its election on a virtual network in test-clock time and its
// neighbours the fakes of the given types. The fixture makes it
// (CreateManager) once what must come first is in place, then starts it. A
// fixture with members the manager uses stops it (StopManager) in its own
// destructor, before they go.
template <class Inventory = FakeInventory, class Role = FakeMasterRole>
class ManagerFixture : public ::testing::Test {
protected:
   static void SetUpTestSuite() { StartProcess(); }

   explicit ManagerFixture(const std::vector<Host>& hosts = {{"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}})
      : home_("host-b", hosts, "<ovo><tcpPort>" + std::to_string(port_.Port()) + "</tcpPort></ovo>")
   {
   }
   ~ManagerFixture() override { StopManager(); }

   // Made and initialised; ownRegistry: the manager's own slave registry in
   // place of masterRole_.
   void CreateManager(bool ownRegistry = false)
   {
      Ivex::Cluster::ClusterManagerParts parts;
      parts.inventory = &inventory_;
      parts.masterRole = ownRegistry ? nullptr : &masterRole_;
      parts.electionDatagram = [this]() { return network_.Attach("127.0.0.2"); };
      parts.peerPort = [this]() { return peerPort_; };
      manager_ = new Ivex::Cluster::ClusterManagerImpl(parts);
      manager_->Init();
   }
   // Started, its election ready as soon as it runs.
   void StartReady()
   {
      manager_->Start();
      Ready(manager_->GetElection());
   }
   // A second call does nothing.
   void StopManager()
   {
      network_.Shutdown();
      if (manager_) {
         manager_->Stop();
      }
   }

   // The host agent counts as connected and the datastores as counted.
   static void Ready(Ivex::Cluster::ClusterElection* election)
   {
      election->OnHostAgentCnxChange(2);
      election->OnDatastoreCountChange();
   }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::WatchedLog log_;
   // The listener's "ovo.tcpPort".
   HeldPort port_;
   // Where the manager connects to its peers, which listen beside it here; 0: its own port.
   int32_t peerPort_ = 0;
   ManagerHome home_;
   OvoTest::TestClock clock_;
   OvoTest::VirtualElectionNetwork network_{&clock_};
   OvoTest::FakePingSockets pingSockets_;
   Inventory inventory_;
   Role masterRole_;
   Ref<Ivex::Cluster::ClusterManagerImpl> manager_;
};

// The fixture of host-b with host-c (127.0.0.3, a greater id), whose
// election wins; host-c's peer connection is the test's listener. The
// fixture's own arguments follow its host list.
template <class Fixture>
class WithMasterPeer : public Fixture {
protected:
   template <class... More>
   explicit WithMasterPeer(More... more)
      : Fixture({{"host-b", OvoTest::HostThumbprint(), "127.0.0.2"}, {"host-c", OvoTest::HostThumbprint(), "127.0.0.3"}},
                more...)
   {
      Ref<Ivex::Cluster::ClusterHostList> list;
      this->manager_->GetHostList(list);
      Ivex::Cluster::ElectionParameters parameters;
      parameters.hostList = list;
      parameters.hostId = "host-c";
      parameters.tcpPort = static_cast<uint32_t>(listener_.Port());
      this->peerPort_ = listener_.Port();
      master_ = new Ivex::Cluster::ClusterElection(&peer_, &peer_, parameters, this->network_.Attach("127.0.0.3"));
      master_->Init();
      master_->Start();
      master_->ClearFlag(Ivex::Cluster::TcpSocketsNotSetup);
      Fixture::Ready(master_.Get());
   }
   ~WithMasterPeer() override
   {
      this->network_.Shutdown();
      listener_.Close();
      master_->Stop();
      this->StopManager();
   }

   // Plays host-c's agent as a master does once host-c claims master: answers
   // host-b's verifications (of host-c's candidacy and of its claim, each on a
   // connection of its own) at once, then takes host-b's connection as a
   // slave's; null when that does not come. The clock runs on in steps of a
   // tenth of a second, each once no verification is under way (a
   // verification runs outside the clock's time, which must not outrun it),
   // for at most twenty-two seconds.
   std::unique_ptr<OvoTest::AcceptedPeer> AcceptSlave()
   {
      std::atomic<bool> done{false};
      Ivex::Cluster::ClusterElection* election = this->manager_->GetElection();
      std::thread clock([&]() {
         // The election's lock wants the thread's record.
         YoxTls::OnThreadStart();
         const int64_t tenth = 100000;
         for (int step = 0; step < 220 && !done.load(); ++step) {
            if (!WaitUntil([&]() { return done.load() || !election->IsVerifying(); })) {
               break;
            }
            this->network_.RunUntil(this->clock_.GetMonotonicTimeMicros() + tenth);
         }
         YoxTls::OnThreadExit();
      });
      std::unique_ptr<OvoTest::AcceptedPeer> slave;
      for (int connection = 0; connection < 16 && !slave; ++connection) {
         std::unique_ptr<OvoTest::AcceptedPeer> peer = listener_.Accept("server");
         if (!peer) {
            continue;
         }
         const std::string header = peer->ReadExactly(8);
         if (header.size() < 8) {
            continue;
         }
         int32_t type = 0;
         std::memcpy(&type, &header[4], 4);
         if (type != 26) {
            peer->PutBack(header);
            slave = std::move(peer);
            break;
         }
         AnswerVerification(*peer, header);
         if (::testing::Test::HasFatalFailure()) {
            break;
         }
      }
      done.store(true);
      clock.join();
      return slave;
   }

   // The verification request (its header read: election id, id length,
   // padding, host id) and the reply a master sends: whether it is master of
   // the asked election, and its own election.
   void AnswerVerification(OvoTest::AcceptedPeer& verifying, const std::string& header)
   {
      ASSERT_EQ(8u, header.size());
      int32_t length = 0;
      int32_t type = 0;
      std::memcpy(&length, &header[0], 4);
      std::memcpy(&type, &header[4], 4);
      ASSERT_EQ(26, type);
      ASSERT_EQ(8 + 16 + 6, length);
      const std::string request = verifying.ReadExactly(static_cast<size_t>(length) - 8);
      ASSERT_EQ(16u + 6, request.size());
      EXPECT_EQ("host-b", request.substr(12, 6));
      int64_t asked = 0;
      std::memcpy(&asked, &request[0], 8);
      const int64_t own = master_->GetElectionId();
      std::string reply(16, '\0');
      reply[0] = master_->GetState() == Ivex::Cluster::ELECTION_MASTER && asked == own ? 1 : 0;
      std::memcpy(&reply[8], &own, 8);
      verifying.Write(MessageBytes(27, reply));
   }

   // Lets the election run until host-b has connected to host-c and
   // introduced itself, and is slave.
   void BecomeSlave()
   {
      masterConnection_ = AcceptSlave();
      ASSERT_TRUE(masterConnection_) << this->log_.Text();
      ASSERT_EQ(8u + 32 + 6, masterConnection_->ReadExactly(8 + 32 + 6).size());
      ASSERT_TRUE(WaitUntil([&]() { return this->manager_->GetElectionState() == Ivex::Cluster::ELECTION_SLAVE; }))
         << this->log_.Text();
   }

   OvoTest::PeerListener listener_;
   PeerElectionServices peer_;
   Ref<Ivex::Cluster::ClusterElection> master_;
   std::unique_ptr<OvoTest::AcceptedPeer> masterConnection_;
};

} // namespace ClusterManagerTest
