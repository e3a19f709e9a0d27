#include "agent/cluster/election/ElectionDatagram.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The sources of the election datagrams (312 bytes) to the port that cross
// the interface before the marker (a datagram of one byte the test sends
// after them), as a packet socket sees them there, joined by commas; "lost"
// when even the marker did not come within the socket's time-out.
std::string CaptureSources(int packetSocket, uint16_t port)
{
   std::string sources;
   for (;;) {
      uint8_t packet[2048];
      ssize_t length = recv(packetSocket, packet, sizeof(packet), 0);
      if (length < 0) {
         return "lost";
      }
      if (length < 28 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_UDP) {
         continue;
      }
      const size_t header = static_cast<size_t>(packet[0] & 0x0F) * 4;
      if (static_cast<size_t>(length) < header + 8 || ((packet[header + 2] << 8) | packet[header + 3]) != port) {
         continue;
      }
      const size_t payload = static_cast<size_t>(length) - header - 8;
      if (payload == 1) {
         return sources;
      }
      if (payload == kElectionMsgSize) {
         char text[INET_ADDRSTRLEN] = {};
         inet_ntop(AF_INET, packet + 12, text, sizeof(text));
         sources += sources.empty() ? text : std::string(",") + text;
      }
   }
}

void SendMarker(uint16_t port)
{
   int marker = socket(AF_INET, SOCK_DGRAM, 0);
   sockaddr_in peer{};
   peer.sin_family = AF_INET;
   peer.sin_port = htons(port);
   inet_pton(AF_INET, "10.80.0.9", &peer.sin_addr);
   const char byte = 'm';
   sendto(marker, &byte, 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
   close(marker);
}

// What one network shape made of the choice of source.
struct SourceRun {
   bool skipped = false;
   std::string failure;
   // Per send: the sources on the wire (none when the send failed), and the
   // source the messenger chose (empty: the system's).
   std::vector<std::string> onTheWire;
   std::vector<std::string> chosen;
   std::string log;
};

struct SourceShape {
   const char* name;
   // This host's listed addresses, in order.
   std::vector<std::string> listed;
   // Shell commands that shape the namespace beyond the link to the peer.
   std::string setup;
   // Run between the first and the second send.
   std::string change;
   // How long the local addresses are trusted before they are read again.
   int64_t addressPeriod;
   std::vector<std::string> onTheWire;
   std::vector<std::string> chosen;
};

// In a network namespace of this thread's own: this host's link v0 with
// 10.80.0.5 (its primary address) and 10.80.0.2, to a peer at 10.80.0.9 behind
// its other end v1; w0 another link of this host.
SourceRun RunSourceShape(const SourceShape& shape)
{
   SourceRun run;
   if (unshare(CLONE_NEWNET) != 0) {
      run.skipped = true;
      return run;
   }
   const std::string link =
      "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 address 02:00:00:00:00:09 && "
      "ip link set v0 up && ip link set v1 up && ip addr add 10.80.0.5/24 dev v0 && "
      "ip addr add 10.80.0.2/24 dev v0 && ip neigh add 10.80.0.9 lladdr 02:00:00:00:00:09 dev v0 nud permanent && "
      "ip link add w0 type veth peer name w1";
   if (std::system((link + (shape.setup.empty() ? "" : " && " + shape.setup) + " 2>/dev/null").c_str()) != 0) {
      run.skipped = true;
      return run;
   }
   int capture = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP));
   sockaddr_ll at{};
   at.sll_family = AF_PACKET;
   at.sll_protocol = htons(ETH_P_IP);
   at.sll_ifindex = static_cast<int>(if_nametoindex("v1"));
   timeval wait{10, 0};
   if (capture < 0 || bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
       setsockopt(capture, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait)) != 0) {
      run.failure = "no packet socket on v1";
      return run;
   }
   {
      OvoTest::CapturedLog log;
      OvoTest::TestElectionOwner owner;
      owner.source.hostId = "host-self";
      owner.source.faultDomainId = "fd-src";
      ElectionMessenger::Parameters parameters;
      parameters.udpPort = 8182;
      parameters.build = kBuild;
      parameters.answerPeriod = shape.addressPeriod;
      ElectionMessenger messenger(&owner, CreateElectionDatagram(), parameters);
      Lattix::Ref<Ivex::HostList> list = OvoTest::MakeHostList(
         "fd-src", 3,
         {OvoTest::MakeHostInfo("host-self", "11:22", shape.listed), OvoTest::MakeHostInfo("host-peer", "33:44", {"10.80.0.9"})});
      if (!messenger.SetupSockets(MakeElectionNetwork(*ClusterHostList::Create(list.Get(), ""), "host-self", ""))) {
         run.failure = "no sockets";
         return run;
      }
      for (int send = 0; send < 3; ++send) {
         if (send == 1 && !shape.change.empty() && std::system((shape.change + " 2>/dev/null").c_str()) != 0) {
            run.failure = "the change failed";
            break;
         }
         ElectionMsgRecord record;
         messenger.BuildMessage(record.message, StartupMsg, 0);
         messenger.SendToAll(record);
         SendMarker(8182);
         run.onTheWire.push_back(CaptureSources(capture, 8182));
         const sockaddr_storage* source = messenger.GetSendToList().front()->GetSource();
         char text[INET_ADDRSTRLEN] = {};
         if (source != nullptr) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(source)->sin_addr, text, sizeof(text));
         }
         run.chosen.push_back(text);
      }
      run.log = log.Text();
   }
   close(capture);
   return run;
}

// A host with several listed addresses sends each peer's datagrams from a
// listed address that is configured on the route's interface to it, else
// from the system's choice, and chooses again when its addresses change or a
// send from the chosen one fails: never from a listed address that is down,
// elsewhere or nowhere, which the peers' kernels would never see.
TEST(ElectionSourceAddressTest, EachPeerGetsAListedAddressOnTheRoutesInterfaceElseTheSystemsChoice)
{
   OvoTest::CommonTestApp::Get();
   OvoTest::StartApiTypes();
   if (geteuid() != 0) {
      GTEST_SKIP() << "network namespaces need root";
   }
   const int64_t never = 3600 * 1000000LL;
   const SourceShape shapes[] = {
      {"the system's choice is listed", {"10.80.0.5"}, "", "", never, {"10.80.0.5", "10.80.0.5", "10.80.0.5"},
       {"", "", ""}},
      {"the first listed address on a link that is down", {"10.81.0.2", "10.80.0.2"}, "ip addr add 10.81.0.2/24 dev w0", "",
       never, {"10.80.0.2", "10.80.0.2", "10.80.0.2"}, {"10.80.0.2", "10.80.0.2", "10.80.0.2"}},
      {"the first listed address configured nowhere", {"10.81.0.2", "10.80.0.2"}, "", "", never,
       {"10.80.0.2", "10.80.0.2", "10.80.0.2"}, {"10.80.0.2", "10.80.0.2", "10.80.0.2"}},
      {"no listed address on the route's link", {"10.81.0.2"},
       "ip addr add 10.81.0.2/24 dev w0 && ip link set w0 up && ip link set w1 up", "", never,
       {"10.80.0.5", "10.80.0.5", "10.80.0.5"}, {"", "", ""}},
      {"the chosen address removed, the change seen", {"10.81.0.2", "10.80.0.2"}, "", "ip addr del 10.80.0.2/24 dev v0", 0,
       {"10.80.0.2", "10.80.0.5", "10.80.0.5"}, {"10.80.0.2", "", ""}},
      {"the chosen address removed, a send fails", {"10.81.0.2", "10.80.0.2"}, "", "ip addr del 10.80.0.2/24 dev v0", never,
       {"10.80.0.2", "", "10.80.0.5"}, {"10.80.0.2", "", ""}},
   };
   for (const SourceShape& shape : shapes) {
      SCOPED_TRACE(shape.name);
      SourceRun run;
      std::thread inNamespace([&]() { run = RunSourceShape(shape); });
      inNamespace.join();
      if (run.skipped) {
         GTEST_SKIP() << "no network namespace with veth links here";
      }
      ASSERT_EQ("", run.failure);
      EXPECT_EQ(shape.onTheWire, run.onTheWire) << run.log;
      EXPECT_EQ(shape.chosen, run.chosen) << run.log;
   }
}

} // namespace
