#include "agent/cluster/election/ElectionDatagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "agent/cluster/election/ElectionLog.h"
#include "agent/cluster/election/ElectionMessenger.h"
#include "common/YoxClock.h"
#include "plexo/typeSystem/Array.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"
#include "tests/support/TestElectionOwner.h"

namespace {

using namespace Ivex::Cluster;

constexpr int64_t kBuild = 77;

// A UDP port nothing on this machine uses right now.
uint16_t FreeUdpPort()
{
   int probe = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in address{};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_ANY);
   EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
   socklen_t length = sizeof(address);
   getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
   close(probe);
   return ntohs(address.sin_port);
}

int64_t Now() { return GetYoxClock()->GetMonotonicTimeMicros(); }

class ElectionLoopbackTest : public ::testing::Test {
protected:
   ElectionLoopbackTest()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
      owner.source.hostId = "host-self";
      owner.source.faultDomainId = "fd-loop";
      owner.source.tcpPort = 8182;
      ElectionMessenger::Parameters parameters;
      parameters.udpPort = FreeUdpPort();
      parameters.build = kBuild;
      messenger.reset(new ElectionMessenger(&owner, CreateElectionDatagram(), parameters));
   }

   // This host and a peer that both answer on the loopback address, so what is
   // sent to the peer comes back to this host's receiving socket.
   Lattix::Ref<ClusterHostList> LoopbackList(const std::vector<std::string>& ownZukNics)
   {
      Lattix::Ref<Ivex::HostInfo> self = OvoTest::MakeHostInfo("host-self", "11:22", {"127.0.0.1"});
      if (!ownZukNics.empty()) {
         self->SetZukNics(Plexo::Array<std::string>::FromList(ownZukNics));
      }
      Lattix::Ref<Ivex::HostList> list = OvoTest::MakeHostList(
         "fd-loop", 3, {self, OvoTest::MakeHostInfo("host-peer", "33:44", {"127.0.0.1"})});
      return ClusterHostList::Create(list.Get(), "");
   }

   OvoTest::RaisedLogLevel level{GetElectionLogger(), Lattix::Service::LOG_TRIVIA};
   OvoTest::TestElectionOwner owner;
   std::unique_ptr<ElectionMessenger> messenger;
};

TEST_F(ElectionLoopbackTest, MessagesTravelThroughTheReceivingAndTheInterfaceSocket)
{
   OvoTest::CapturedLog log;
   ASSERT_TRUE(messenger->SetupSockets(MakeElectionNetwork(*LoopbackList({"lo"}), "host-self", "")));
   ASSERT_EQ(messenger->GetIpv4Sockets().size(), 2u) << log.Text();
   EXPECT_TRUE(messenger->GetIpv6Sockets().empty());
   EXPECT_NE(log.Text().find("Found zuknics for binding: lo"), std::string::npos);

   // Sent in the peer's name: one in this host's own is dropped on arrival.
   owner.source.hostId = "host-peer";
   ElectionMsgRecord outgoing;
   messenger->BuildMessage(outgoing.message, StartupMsg, 0);
   outgoing.message.remaining = 4000000;
   messenger->SendToAll(outgoing);

   for (int copy = 0; copy < 2; ++copy) {
      SCOPED_TRACE(copy);
      ElectionMsgRecord record;
      ASSERT_TRUE(messenger->ReadMsg(record, Now() + 5000000)) << log.Text();
      EXPECT_EQ(record.address, "127.0.0.1");
      EXPECT_EQ(record.hostId, "host-peer");
      EXPECT_EQ(record.message.type, StartupMsg);
      EXPECT_EQ(record.message.sequence, 0);
      EXPECT_EQ(record.message.remaining, 4000000u);
      EXPECT_EQ(record.message.build, kBuild);
   }
   int64_t start = Now();
   ElectionMsgRecord record;
   EXPECT_FALSE(messenger->ReadMsg(record, start + 200000));
   EXPECT_GE(Now(), start + 200000);
}

TEST_F(ElectionLoopbackTest, AnUnknownInterfaceLeavesItsSocketOut)
{
   OvoTest::CapturedLog log;
   ASSERT_TRUE(messenger->SetupSockets(MakeElectionNetwork(*LoopbackList({}), "host-self", "nosuchnic0,lo")));
   EXPECT_EQ(messenger->GetIpv4Sockets().size(), 2u);
   EXPECT_NE(log.Text().find("QZ_SOCKET_SO_BINDTOZUK: No such device, nosuchnic0"), std::string::npos)
      << log.Text();
   EXPECT_NE(log.Text().find("Using user provided advanced config zuknics for binding. nosuchnic0,lo"),
             std::string::npos);
}

TEST_F(ElectionLoopbackTest, AnOlderPeerIsAnsweredAtItsSourceAddress)
{
   owner.versions[0] = 9;
   ASSERT_TRUE(messenger->SetupSockets(MakeElectionNetwork(*LoopbackList({}), "host-self", "")));
   int peer = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in peerAddress{};
   peerAddress.sin_family = AF_INET;
   peerAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr*>(&peerAddress), sizeof(peerAddress)), 0);

   ElectionMsgSource source;
   source.build = kBuild;
   source.hostId = "host-peer";
   source.faultDomainId = "fd-loop";
   source.versions[0] = 2;
   ElectionMsg message;
   BuildElectionMsg(message, StartupMsg, 0, source);
   uint8_t bytes[kElectionMsgSize];
   EncodeElectionMsg(message, bytes);
   sockaddr_in agent{};
   agent.sin_family = AF_INET;
   agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   agent.sin_port = reinterpret_cast<const sockaddr_in*>(messenger->GetSendToList().front()->GetAddr())->sin_port;
   ASSERT_EQ(sendto(peer, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&agent), sizeof(agent)),
             static_cast<ssize_t>(sizeof(bytes)));

   ElectionMsgRecord record;
   ASSERT_TRUE(messenger->ReadMsg(record, Now() + 5000000));
   EXPECT_EQ(record.hostId, "host-peer");
   uint8_t answer[kElectionMsgSize + 1];
   timeval wait{5, 0};
   setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
   ASSERT_EQ(recv(peer, answer, sizeof(answer), 0), static_cast<ssize_t>(kElectionMsgSize));
   uint8_t exact[kElectionMsgSize];
   std::copy(answer, answer + kElectionMsgSize, exact);
   ElectionMsg decoded = DecodeElectionMsg(exact);
   EXPECT_EQ(decoded.type, HostListVersionMsg);
   EXPECT_EQ(decoded.versions[0], 9);
   EXPECT_STREQ(decoded.hostId, "host-self");
   close(peer);
}

} // namespace
