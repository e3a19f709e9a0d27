#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cluster/ping/ClusterPing.h"
#include "agent/cluster/ping/ClusterPingData.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/RunCommand.h"
#include "tests/support/TestClock.h"

// The ping service's real raw sockets between two network namespaces joined by
// a veth pair: the agent's side in one, its peer in the other.
namespace {

using Ivex::Cluster::ClusterPing;
using Ivex::Cluster::HostAddrInfo;
using Ivex::Cluster::HostPinger;
using Lattix::Ref;

namespace Wire = Ivex::Cluster::ClusterPingWire;

// Two namespaces of this test run, made and removed by the ip tool.
class NamespacePair {
public:
   NamespacePair()
   {
      std::string id = std::to_string(getpid());
      agent_ = "ovoping-" + id + "-a";
      peer_ = "ovoping-" + id + "-b";
      agentLink_ = "ovp" + id + "a";
      peerLink_ = "ovp" + id + "b";
      std::string subnet = "198.18." + std::to_string(200 + getpid() % 50) + ".";
      agentAddress_ = subnet + "1";
      peerAddress_ = subnet + "2";
      silentAddress_ = subnet + "3";
      if (geteuid() != 0) {
         return;
      }
      ready_ = Run("ip netns add " + agent_) && Run("ip netns add " + peer_) &&
               Run("ip link add " + agentLink_ + " netns " + agent_ + " type veth peer name " + peerLink_ +
                   " netns " + peer_) &&
               Run("ip -n " + agent_ + " addr add " + agentAddress_ + "/24 dev " + agentLink_) &&
               Run("ip -n " + peer_ + " addr add " + peerAddress_ + "/24 dev " + peerLink_) &&
               Run("ip -n " + agent_ + " link set " + agentLink_ + " up") &&
               Run("ip -n " + peer_ + " link set " + peerLink_ + " up");
   }

   ~NamespacePair()
   {
      // The service never closes its sockets, which keep their namespace alive:
      // the link goes first, so nothing of the run is left behind.
      Run("ip -n " + agent_ + " link del " + agentLink_ + " 2>/dev/null");
      Run("ip netns del " + agent_ + " 2>/dev/null");
      Run("ip netns del " + peer_ + " 2>/dev/null");
   }

   bool Ready() const { return ready_; }
   bool LeftOver() const
   {
      std::string names = OvoTest::RunCommand("ip netns list 2>/dev/null; ip -o link show 2>/dev/null");
      return names.find(agent_) != std::string::npos || names.find(peer_) != std::string::npos ||
             names.find(agentLink_) != std::string::npos;
   }

   const std::string& Agent() const { return agent_; }
   const std::string& Peer() const { return peer_; }
   const std::string& AgentAddress() const { return agentAddress_; }
   const std::string& PeerAddress() const { return peerAddress_; }
   const std::string& SilentAddress() const { return silentAddress_; }

private:
   static bool Run(const std::string& command) { return system(command.c_str()) == 0; }

   std::string agent_, peer_, agentLink_, peerLink_;
   std::string agentAddress_, peerAddress_, silentAddress_;
   bool ready_ = false;
};

// Moves the calling thread into a namespace for a scope; sockets made meanwhile
// stay in it.
class InNamespace {
public:
   explicit InNamespace(const std::string& name)
   {
      own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
      if (target >= 0) {
         close(target);
      }
   }
   ~InNamespace()
   {
      if (entered_ && setns(own_, CLONE_NEWNET) != 0) {
         abort();  // the test thread must not stay in the other namespace
      }
      if (own_ >= 0) {
         close(own_);
      }
   }
   bool Entered() const { return entered_; }

private:
   int own_ = -1;
   bool entered_ = false;
};

Ref<HostAddrInfo> Ipv4Address(const std::string& text)
{
   sockaddr_in address;
   std::memset(&address, 0, sizeof(address));
   address.sin_family = AF_INET;
   inet_pton(AF_INET, text.c_str(), &address.sin_addr);
   return Ref<HostAddrInfo>(
      new HostAddrInfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), text));
}

// An IPv4 raw ICMP socket of the peer's namespace: sees what arrives there and
// sends what the test makes.
class PeerSocket {
public:
   explicit PeerSocket(const std::string& peerNamespace)
   {
      InNamespace inside(peerNamespace);
      if (inside.Entered()) {
         socket_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
      }
      timeval timeout{5, 0};
      setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
   }
   ~PeerSocket()
   {
      if (socket_ >= 0) {
         close(socket_);
      }
   }
   bool Valid() const { return socket_ >= 0; }

   // The next echo request with this identifier, ICMP message only; empty after 5 s.
   std::vector<uint8_t> NextRequest(uint16_t identifier)
   {
      uint8_t buffer[2000];
      for (;;) {
         ssize_t received = recv(socket_, buffer, sizeof(buffer), 0);
         if (received <= 0) {
            return {};
         }
         size_t header = 4u * (buffer[0] & 0x0f);
         if (static_cast<size_t>(received) < header + 8 || buffer[header] != 8 ||
             (buffer[header + 4] << 8 | buffer[header + 5]) != identifier) {
            continue;
         }
         return std::vector<uint8_t>(buffer + header, buffer + received);
      }
   }

   // An echo reply carrying data, checksummed, to the address.
   void SendReply(const std::string& to, const std::vector<uint8_t>& data)
   {
      std::vector<uint8_t> message(8 + data.size(), 0);
      std::memcpy(&message[8], data.data(), data.size());
      uint16_t checksum = Wire::InternetChecksum(message.data(), message.size());
      std::memcpy(&message[2], &checksum, sizeof(checksum));
      sockaddr_in address;
      std::memset(&address, 0, sizeof(address));
      address.sin_family = AF_INET;
      inet_pton(AF_INET, to.c_str(), &address.sin_addr);
      ASSERT_EQ(sendto(socket_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof(address)),
                static_cast<ssize_t>(message.size()));
   }

private:
   int socket_ = -1;
};

// Our data layout as a peer would fake it.
std::vector<uint8_t> PingData(int32_t pingerId, const std::string& address, const std::string& name,
                              int32_t nameLength)
{
   Ivex::Cluster::ClusterPingData data;
   std::memset(&data, 0, sizeof(data));
   data.sendTime = 77;
   data.pingerId = pingerId;
   std::memcpy(data.address, address.data(), address.size());
   data.nameLength = nameLength;
   std::vector<uint8_t> bytes(sizeof(data) + name.size());
   std::memcpy(bytes.data(), &data, sizeof(data));
   std::memcpy(bytes.data() + sizeof(data), name.data(), name.size());
   return bytes;
}

struct Reply {
   std::string name;
   std::string address;
   int64_t sendTime;
};

class ClusterPingNamespaceTest : public ::testing::Test {
protected:
   ClusterPingNamespaceTest() : started_((OvoTest::CommonTestApp::Get(), true)) {}

   void SetUp() override
   {
      if (geteuid() != 0) {
         GTEST_SKIP() << "needs root for network namespaces and raw sockets";
      }
      if (!namespaces_.Ready()) {
         GTEST_SKIP() << "cannot make network namespaces here";
      }
      InNamespace inside(namespaces_.Agent());
      ASSERT_TRUE(inside.Entered());
      ClusterPing::Create({}, service_);
   }

   void TearDown() override
   {
      for (Ref<HostPinger>& pinger : pingers_) {
         pinger->Remove();
      }
   }

   Ref<HostPinger> Start(const std::string& address, const std::string& name)
   {
      Ref<HostPinger> pinger;
      service_->CreatePinger({Ipv4Address(address)}, name,
                             [this](HostPinger*, const std::string& replyName, const std::string& replyAddress,
                                    int64_t sendTime) {
                                std::lock_guard<std::mutex> guard(lock_);
                                replies_.push_back(Reply{replyName, replyAddress, sendTime});
                                arrived_.notify_all();
                             },
                             pinger);
      pinger->Start(1000000);
      pingers_.push_back(pinger);
      return pinger;
   }

   bool WaitForReplies(size_t count)
   {
      std::unique_lock<std::mutex> guard(lock_);
      return arrived_.wait_for(guard, std::chrono::seconds(5), [&] { return replies_.size() >= count; });
   }

   std::vector<Reply> Replies()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return replies_;
   }

   bool started_;
   NamespacePair namespaces_;
   OvoTest::TestClock clock_;  // the timer never fires: each pinger sends its first cycle only
   OvoTest::CapturedLog log_;
   OvoTest::RaisedLogLevel level_{ClusterPing::GetLogger(), 7};
   Ref<ClusterPing> service_;
   std::vector<Ref<HostPinger>> pingers_;
   std::mutex lock_;
   std::condition_variable arrived_;
   std::vector<Reply> replies_;
};

TEST_F(ClusterPingNamespaceTest, RequestCrossesTheLinkAndItsReplyReachesTheHandler)
{
   PeerSocket peer(namespaces_.Peer());
   ASSERT_TRUE(peer.Valid());
   int64_t sendTime = clock_.GetMonotonicTimeMicros();
   Ref<HostPinger> pinger = Start(namespaces_.PeerAddress(), "host-b");

   uint16_t identifier = static_cast<uint16_t>(getpid() % 65535);
   std::vector<uint8_t> request = peer.NextRequest(identifier);
   ASSERT_EQ(request.size(), 72u + 6u);
   std::vector<uint8_t> expected = {8, 0, request[2], request[3], static_cast<uint8_t>(identifier >> 8),
                                    static_cast<uint8_t>(identifier), 0, 0};
   for (int shift = 0; shift < 64; shift += 8) {
      expected.push_back(static_cast<uint8_t>(static_cast<uint64_t>(sendTime) >> shift));
   }
   int32_t id = pinger->GetId();
   for (int shift = 0; shift < 32; shift += 8) {
      expected.push_back(static_cast<uint8_t>(static_cast<uint32_t>(id) >> shift));
   }
   std::string address = namespaces_.PeerAddress();
   expected.insert(expected.end(), address.begin(), address.end());
   expected.resize(8 + 58, 0);
   expected.push_back(request[8 + 58]);  // the two alignment bytes are not written
   expected.push_back(request[8 + 59]);
   for (uint8_t byte : {6, 0, 0, 0}) {
      expected.push_back(byte);
   }
   for (char byte : std::string("host-b")) {
      expected.push_back(static_cast<uint8_t>(byte));
   }
   EXPECT_EQ(request, expected);
   EXPECT_EQ(Wire::InternetChecksum(request.data(), request.size()), 0) << "RFC 1071 checksum";

   ASSERT_TRUE(WaitForReplies(1));
   std::vector<Reply> replies = Replies();
   ASSERT_EQ(replies.size(), 1u);
   EXPECT_EQ(replies[0].name, "host-b");
   EXPECT_EQ(replies[0].address, namespaces_.PeerAddress());
   EXPECT_EQ(replies[0].sendTime, sendTime);
}

TEST_F(ClusterPingNamespaceTest, StaleWrongAndForeignRepliesAreDropped)
{
   PeerSocket peer(namespaces_.Peer());
   ASSERT_TRUE(peer.Valid());
   Ref<HostPinger> removed = Start(namespaces_.SilentAddress(), "host-old");
   int32_t removedId = removed->GetId();
   removed->Remove();
   Ref<HostPinger> pinger = Start(namespaces_.SilentAddress(), "host-c");
   const std::string to = namespaces_.AgentAddress();
   const std::string silent = namespaces_.SilentAddress();

   std::vector<uint8_t> foreign(100);  // what another program's echo brings back
   for (size_t i = 0; i < foreign.size(); ++i) {
      foreign[i] = static_cast<uint8_t>(i);
   }
   struct Case {
      const char* what;
      std::vector<uint8_t> data;
      std::string line;
   };
   const Case cases[] = {
      {"removed pinger", PingData(removedId, silent, "host-old", 8),
       "ICMP reply for non-existent pinger host-old (id=" + std::to_string(removedId) + ")"},
      {"wrong name", PingData(pinger->GetId(), silent, "host-x", 6),
       "ICMP reply with bad id (host-x). Expected id: host-c"},
      {"negative name length", PingData(pinger->GetId(), silent, "host-c", -1), "ICMP data from non-OVO source"},
      {"huge name length", PingData(pinger->GetId(), silent, "host-c", std::numeric_limits<int32_t>::max()),
       "ICMP data from non-OVO source"},
      {"foreign echo", foreign, "ICMP data from non-OVO source"},
      {"short foreign echo", std::vector<uint8_t>(56, 0x11),
       "ICMP data length 56 smaller than sizeof(ClusterPingData) 64"},
   };
   for (const Case& c : cases) {
      peer.SendReply(to, c.data);
   }
   // Sent last on the same path, so every earlier one has been read when it arrives.
   peer.SendReply(to, PingData(pinger->GetId(), silent, "host-c", 6));
   ASSERT_TRUE(WaitForReplies(1));
   std::vector<Reply> replies = Replies();
   ASSERT_EQ(replies.size(), 1u);
   EXPECT_EQ(replies[0].name, "host-c");
   EXPECT_EQ(replies[0].address, silent);
   EXPECT_EQ(replies[0].sendTime, 77);
   std::string text = log_.Text();
   for (const Case& c : cases) {
      EXPECT_NE(text.find(c.line), std::string::npos) << c.what;
   }
}

TEST(ClusterPingNamespaceTeardown, LeavesNothingBehindWhileSocketsLive)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::TestClock clock;
   std::string names;
   {
      NamespacePair pair;
      if (!pair.Ready()) {
         GTEST_SKIP() << "cannot make network namespaces here";
      }
      EXPECT_TRUE(pair.LeftOver());  // while it lives it is there
      names = pair.Agent();
      InNamespace inside(pair.Agent());
      ASSERT_TRUE(inside.Entered());
      Ref<ClusterPing> service;
      ClusterPing::Create({}, service);
      Ref<HostPinger> pinger;
      service->CreatePinger({Ipv4Address(pair.PeerAddress())}, "host-b", nullptr, pinger);
      pinger->Start(1000000);
      pinger->Remove();
   }
   std::string listed = OvoTest::RunCommand("ip netns list 2>/dev/null; ip -o link show 2>/dev/null");
   EXPECT_EQ(listed.find(names), std::string::npos) << listed;
   EXPECT_EQ(listed.find("ovp" + std::to_string(getpid())), std::string::npos) << listed;
}

} // namespace
