#include <arpa/inet.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/cluster/ping/ClusterPing.h"
#include "agent/cluster/ping/ClusterPingData.h"
#include "agent/cluster/election/ElectionLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::Cluster::ClusterPing;
using Ivex::Cluster::HostAddrInfo;
using Ivex::Cluster::HostPinger;
using Lattix::Ref;
using OvoTest::FakePingSockets;

constexpr int kIpv4Socket = 100;
constexpr int kIpv6Socket = 101;
constexpr uint32_t kSecond = 1000000;

Ref<HostAddrInfo> Address(const std::string& text)
{
   sockaddr_storage storage;
   std::memset(&storage, 0, sizeof(storage));
   if (text.find(':') == std::string::npos) {
      sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &address->sin_addr), 1);
      return Ref<HostAddrInfo>(new HostAddrInfo(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in), text));
   }
   sockaddr_in6* address = reinterpret_cast<sockaddr_in6*>(&storage);
   address->sin6_family = AF_INET6;
   EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &address->sin6_addr), 1);
   return Ref<HostAddrInfo>(new HostAddrInfo(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6), text));
}

// Big-endian 16 bits at offset.
uint16_t Be16(const std::vector<uint8_t>& bytes, size_t offset)
{
   return static_cast<uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// An intact message sums, its checksum included, to all ones.
bool ChecksumVerifies(const std::vector<uint8_t>& message)
{
   return Ivex::Cluster::ClusterPingWire::InternetChecksum(message.data(), message.size()) == 0;
}

struct Reply {
   std::string name;
   std::string address;
   int64_t sendTime;
};

class ClusterPingTest : public ::testing::Test {
protected:
   ClusterPingTest() : started_((OvoTest::CommonTestApp::Get(), true)) {}

   Ref<ClusterPing> Create(const std::vector<std::string>& zuknics = {})
   {
      Ref<ClusterPing> service;
      ClusterPing::Create(zuknics, service);
      return service;
   }

   Ref<HostPinger> Pinger(ClusterPing* service, const std::vector<std::string>& addresses, const std::string& name)
   {
      std::vector<Ref<HostAddrInfo>> resolved;
      for (const std::string& text : addresses) {
         resolved.push_back(Address(text));
      }
      Ref<HostPinger> pinger;
      service->CreatePinger(resolved, name,
                            [this](HostPinger*, const std::string& replyName, const std::string& address,
                                   int64_t sendTime) { replies_.push_back(Reply{replyName, address, sendTime}); },
                            pinger);
      return pinger;
   }

   std::string Dump(ClusterPing* service)
   {
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      service->DumpState(writer.Get(), "");
      return writer->GetString();
   }

   bool started_;
   OvoTest::TestClock clock_;
   FakePingSockets sockets_;
   OvoTest::CapturedLog log_;
   OvoTest::RaisedLogLevel clusterLevel_{ClusterPing::GetLogger(), 7};
   OvoTest::RaisedLogLevel electionLevel_{Ivex::Cluster::GetElectionLogger(), 7};
   std::vector<Reply> replies_;
};

TEST(ClusterPingChecksum, IsTheInternetChecksumInNetworkOrder)
{
   struct Case {
      std::vector<uint8_t> message;
      uint8_t high;
      uint8_t low;
   };
   const Case cases[] = {
      {{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0x22, 0x0d},
      {{0x00, 0x01, 0xf2}, 0x0d, 0xfe},  // an odd last byte is added alone
      {{0x00, 0x00, 0x00, 0x00}, 0xff, 0xff},
      {{0xff, 0xff}, 0x00, 0x00},
   };
   for (const Case& c : cases) {
      uint16_t checksum = Ivex::Cluster::ClusterPingWire::InternetChecksum(c.message.data(), c.message.size());
      uint8_t stored[2];
      std::memcpy(stored, &checksum, sizeof(stored));
      EXPECT_EQ(stored[0], c.high);
      EXPECT_EQ(stored[1], c.low);
   }
}

TEST_F(ClusterPingTest, RequestCarriesTheDataLayout)
{
   struct Case {
      const char* address;
      bool refuseKernelChecksum;
      uint8_t type;
      bool checksummed;
   };
   const Case cases[] = {
      {"198.18.0.7", false, 8, true},
      {"fd00:198:18::7", false, 128, false},  // the kernel fills it
      {"fd00:198:18::7", true, 128, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.address);
      sockets_.refuseIpv6Checksum = c.refuseKernelChecksum;
      Ref<ClusterPing> service = Create();
      sockets_.TakeSent();
      Ref<HostPinger> pinger = Pinger(service.Get(), {c.address}, "host-12");
      int64_t now = clock_.GetMonotonicTimeMicros();
      pinger->Start(kSecond);
      pinger->Start(kSecond);  // a running pinger only takes the interval
      std::vector<FakePingSockets::Sent> sent = sockets_.TakeSent();
      ASSERT_EQ(sent.size(), 1u);
      const std::vector<uint8_t>& message = sent[0].message;
      ASSERT_EQ(message.size(), 72u + 7u);
      EXPECT_EQ(message[0], c.type);
      EXPECT_EQ(message[1], 0);
      EXPECT_EQ(Be16(message, 4), getpid() % 65535);
      EXPECT_EQ(Be16(message, 6), 0);
      if (c.checksummed) {
         EXPECT_TRUE(ChecksumVerifies(message));
      } else {
         EXPECT_EQ(Be16(message, 2), 0);
      }
      int64_t sendTime;
      int32_t pingerId;
      int32_t nameLength;
      std::memcpy(&sendTime, &message[8], 8);
      std::memcpy(&pingerId, &message[16], 4);
      std::memcpy(&nameLength, &message[68], 4);
      EXPECT_EQ(sendTime, now);
      EXPECT_EQ(pingerId, pinger->GetId());
      EXPECT_EQ(nameLength, 7);
      std::string address(reinterpret_cast<const char*>(&message[20]), 46);
      EXPECT_EQ(address, std::string(c.address) + std::string(46 - std::strlen(c.address), '\0'));
      EXPECT_EQ(std::string(message.begin() + 72, message.end()), "host-12");
      pinger->Remove();
   }
}

TEST_F(ClusterPingTest, LongAddressTextIsCutAt46Bytes)
{
   std::string longest = "fd00:1111:2222:3333:4444:5555:198.18.200.211";  // 44 bytes, the longest text form
   Ivex::Cluster::ClusterPingWire::EchoRequest request;
   request.address = longest + "xyz";
   std::vector<uint8_t> message = Ivex::Cluster::ClusterPingWire::BuildEchoRequest(request);
   EXPECT_EQ(std::string(reinterpret_cast<const char*>(&message[20]), 46), longest + "xy");
   EXPECT_EQ(message.size(), 72u);
}

TEST_F(ClusterPingTest, PingCyclesFollowTheSharedTimer)
{
   Ref<ClusterPing> service = Create();
   sockets_.TakeSent();
   Ref<HostPinger> slave = Pinger(service.Get(), {"198.18.0.2", "198.18.1.2"}, "host-2");
   slave->Start(kSecond);
   std::vector<FakePingSockets::Sent> sent = sockets_.TakeSent();
   ASSERT_EQ(sent.size(), 2u);  // at once, one per address on the one IPv4 socket
   int64_t start = clock_.GetMonotonicTimeMicros();
   EXPECT_EQ(clock_.PendingDueTimes(), std::vector<int64_t>{start + kSecond});

   for (uint16_t cycle = 1; cycle <= 3; ++cycle) {
      clock_.Advance(kSecond);
      sent = sockets_.TakeSent();
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(Be16(sent[0].message, 6), cycle);
      EXPECT_EQ(Be16(sent[1].message, 6), cycle);
   }

   // A shorter interval than the timer's minimum still waits the minimum.
   Ref<HostPinger> fast = Pinger(service.Get(), {"198.18.0.9"}, "fast");
   fast->Start(200000);
   sockets_.TakeSent();
   clock_.Advance(999999);
   EXPECT_TRUE(sockets_.TakeSent().empty());
   clock_.Advance(1);
   EXPECT_EQ(sockets_.TakeSent().size(), 3u);  // both pingers due within half the minimum
}

TEST_F(ClusterPingTest, ShorterIntervalBringsTheNextCycleForward)
{
   Ref<ClusterPing> service = Create();
   Ref<HostPinger> pinger = Pinger(service.Get(), {"198.18.0.2"}, "host-2");
   int64_t start = clock_.GetMonotonicTimeMicros();
   pinger->Start(10 * kSecond);
   clock_.Advance(2 * kSecond);
   pinger->Start(kSecond);  // next at start + 10 s, 9 s earlier: start + 1 s, already past: now
   sockets_.TakeSent();
   auto due = [&](int64_t time) {
      std::vector<int64_t> times = clock_.PendingDueTimes();  // cancelled items stay listed
      return std::find(times.begin(), times.end(), time) != times.end();
   };
   EXPECT_TRUE(due(start + 2 * kSecond + 1));
   EXPECT_NE(log_.Text().find("Next ping time was in the past"), std::string::npos);
   clock_.Advance(1);
   EXPECT_EQ(sockets_.TakeSent().size(), 1u);

   pinger->Start(5 * kSecond);  // longer again: later by the difference
   EXPECT_TRUE(due(start + 2 * kSecond + 1 + kSecond));  // the timer keeps its time
   clock_.Advance(kSecond);
   EXPECT_TRUE(sockets_.TakeSent().empty());
   clock_.Advance(4 * kSecond);
   EXPECT_EQ(sockets_.TakeSent().size(), 1u);
}

TEST_F(ClusterPingTest, RepliesReachOnlyTheirOwnPinger)
{
   Ref<ClusterPing> service = Create();
   Ref<HostPinger> removed = Pinger(service.Get(), {"198.18.0.3"}, "host-3");
   removed->Start(kSecond);
   std::vector<uint8_t> removedRequest = sockets_.TakeSent().at(0).message;
   removed->Remove();
   removed->Remove();  // a stopped pinger is left alone
   Ref<HostPinger> pinger = Pinger(service.Get(), {"198.18.0.2"}, "host-2");
   int64_t sendTime = clock_.GetMonotonicTimeMicros();
   pinger->Start(kSecond);
   std::vector<uint8_t> request = sockets_.TakeSent().at(0).message;

   auto renamed = [&](const std::string& name) {
      std::vector<uint8_t> copy = request;
      std::memcpy(&copy[72], name.data(), name.size());
      return copy;
   };
   auto withNameLength = [&](int32_t nameLength) {
      std::vector<uint8_t> copy = request;
      std::memcpy(&copy[68], &nameLength, sizeof(nameLength));
      return copy;
   };
   std::vector<uint8_t> foreign(8 + 56, 0x5a);  // another program's echo data
   foreign[0] = 8;
   std::vector<uint8_t> longForeign(8 + 100);
   for (size_t i = 8; i < longForeign.size(); ++i) {
      longForeign[i] = static_cast<uint8_t>(i - 8);
   }

   struct Case {
      const char* what;
      std::vector<uint8_t> datagram;  // an IPv4 datagram unless ipv6
      bool ipv6;
      bool delivered;
      std::string line;
   };
   const std::string removedId = std::to_string(removed->GetId());
   std::vector<uint8_t> truncated = FakePingSockets::Ipv4ReplyTo(request);
   truncated.resize(27);
   std::vector<uint8_t> shortData = FakePingSockets::Ipv4ReplyTo(request);
   shortData.resize(20 + 8 + 10);
   std::vector<uint8_t> requestType = FakePingSockets::Ipv4ReplyTo(request);
   requestType[20] = 8;
   std::vector<uint8_t> longHeader = FakePingSockets::Ipv4ReplyTo(request);
   longHeader[0] = 0x4f;  // 60 bytes of header claimed
   const Case cases[] = {
      {"matching", FakePingSockets::Ipv4ReplyTo(request), false, true, "ICMP reply from host-2"},
      {"removed pinger", FakePingSockets::Ipv4ReplyTo(removedRequest), false, false,
       "ICMP reply for non-existent pinger host-3 (id=" + removedId + ")"},
      {"wrong name", FakePingSockets::Ipv4ReplyTo(renamed("host-9")), false, false,
       "ICMP reply with bad id (host-9). Expected id: host-2"},
      {"foreign echo", FakePingSockets::Ipv4ReplyTo(foreign), false, false,
       "ICMP data length 56 smaller than sizeof(ClusterPingData) 64"},
      {"foreign long echo", FakePingSockets::Ipv4ReplyTo(longForeign), false, false, "ICMP data from non-OVO source"},
      {"name length -1", FakePingSockets::Ipv4ReplyTo(withNameLength(-1)), false, false,
       "ICMP data from non-OVO source"},
      {"name length -64", FakePingSockets::Ipv4ReplyTo(withNameLength(-64)), false, false,
       "ICMP data from non-OVO source"},
      {"name length minimum", FakePingSockets::Ipv4ReplyTo(withNameLength(std::numeric_limits<int32_t>::min())),
       false, false, "ICMP data from non-OVO source"},
      {"name length maximum", FakePingSockets::Ipv4ReplyTo(withNameLength(std::numeric_limits<int32_t>::max())),
       false, false, "ICMP data from non-OVO source"},
      {"name length one more", FakePingSockets::Ipv4ReplyTo(withNameLength(8)), false, false,
       "ICMP data from non-OVO source"},
      {"short data", shortData, false, false, "ICMP data length 10 smaller than sizeof(ClusterPingData) 64"},
      {"short packet", truncated, false, false, "ICMP packet length 27 too short"},
      {"header past the end", std::vector<uint8_t>(longHeader.begin(), longHeader.begin() + 67), false, false,
       "ICMP packet length 67 too short"},
      {"echo request", requestType, false, false, ""},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      replies_.clear();
      size_t logged = log_.Text().size();
      ASSERT_TRUE(sockets_.Deliver(c.ipv6 ? kIpv6Socket : kIpv4Socket, c.datagram));
      EXPECT_EQ(replies_.size(), c.delivered ? 1u : 0u);
      std::string lines = log_.Text().substr(logged);
      if (!c.line.empty()) {
         EXPECT_NE(lines.find(c.line), std::string::npos) << lines;
      }
      if (c.delivered) {
         EXPECT_EQ(replies_[0].name, "host-2");
         EXPECT_EQ(replies_[0].address, "198.18.0.2");
         EXPECT_EQ(replies_[0].sendTime, sendTime);
      } else {
         EXPECT_EQ(lines.find("ICMP reply from"), std::string::npos) << lines;
      }
   }
}

TEST_F(ClusterPingTest, Ipv6RepliesComeWithoutIpHeader)
{
   Ref<ClusterPing> service = Create();
   Ref<HostPinger> pinger = Pinger(service.Get(), {"fd00:198:18::2", "198.18.0.2"}, "host-2");
   pinger->Start(kSecond);
   std::vector<FakePingSockets::Sent> sent = sockets_.TakeSent();
   ASSERT_EQ(sent.size(), 2u);
   ASSERT_EQ(sent[0].socket, kIpv6Socket);
   std::vector<uint8_t> request = sent[0].message;
   std::vector<uint8_t> echoed = request;  // our own request looped back: not a reply
   ASSERT_TRUE(sockets_.Deliver(kIpv6Socket, echoed));
   ASSERT_TRUE(sockets_.Deliver(kIpv6Socket, std::vector<uint8_t>(request.begin(), request.begin() + 7)));
   EXPECT_TRUE(replies_.empty());
   ASSERT_TRUE(sockets_.Deliver(kIpv6Socket, FakePingSockets::Ipv6ReplyTo(request)));
   ASSERT_EQ(replies_.size(), 1u);
   EXPECT_EQ(replies_[0].address, "fd00:198:18::2");
}

TEST_F(ClusterPingTest, Ipv6WithoutSocketIsNotSupported)
{
   sockets_.failIpv6Open = true;
   Ref<ClusterPing> service = Create({"vmk0"});
   EXPECT_TRUE(service->GetIpv6Sockets().empty());
   EXPECT_FALSE(service->IsIpv6ChecksumByKernel());
   Ref<HostPinger> pinger = Pinger(service.Get(), {"198.18.0.2", "fd00:198:18::2"}, "host-2");
   try {
      pinger->Start(kSecond);
      FAIL() << "started";
   } catch (const Lattix::NotSupportedException& error) {
      EXPECT_STREQ(error.what(), "Not Supported");
   }
   EXPECT_NE(log_.Text().find("ClusterPing::Start: Can't ping ipv6 host host-2"), std::string::npos);
   EXPECT_FALSE(pinger->IsRunning());
   EXPECT_TRUE(sockets_.TakeSent().empty());
   EXPECT_EQ(Dump(service.Get()), "ClusterPing:\n    ipv4Pending=0 ipv6Pending=0 nextId=2\n");
}

TEST_F(ClusterPingTest, SocketsFollowTheZuknicList)
{
   struct Case {
      const char* what;
      std::vector<std::string> zuknics;
      bool failIpv4;
      bool refuseChecksum;
      size_t ipv4Sockets;
      size_t ipv6Sockets;
      std::vector<std::string> lines;
   };
   const Case cases[] = {
      {"unbound only", {}, false, false, 1, 1,
       {"Created IPv4 ICMP ping socket:100.", "Created IPv6 ICMP ping socket:101."}},
      {"one known zuknic", {"vmk0"}, false, false, 2, 2,
       {"Created IPv4 ICMP ping socket:102 from zuknic:vmk0", "Created IPv6 ICMP ping socket:103 from zuknic:vmk0"}},
      {"unknown zuknic", {"vmk7"}, false, false, 2, 2, {"Unknown Interface: vmk7"}},
      {"kernel refuses the checksum", {}, false, true, 1, 1, {"setsockopt() IPV6_CHECKSUM failed"}},
      {"no IPv4 socket", {"vmk0"}, true, false, 0, 0, {"Failed to create ipv4 icmp ping socket"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      FakePingSockets sockets;
      sockets.interfaces["vmk0"] = 3;
      sockets.failIpv4Open = c.failIpv4;
      sockets.refuseIpv6Checksum = c.refuseChecksum;
      size_t logged = log_.Text().size();
      Ref<ClusterPing> service;
      if (c.failIpv4) {
         EXPECT_THROW(ClusterPing::Create(c.zuknics, service), Lattix::IOException);
         EXPECT_EQ(service.Get(), nullptr);
      } else {
         ClusterPing::Create(c.zuknics, service);
         EXPECT_EQ(ClusterPing::GetInstance().Get(), service.Get());
         EXPECT_EQ(service->GetIpv4Sockets().size(), c.ipv4Sockets);
         EXPECT_EQ(service->GetIpv6Sockets().size(), c.ipv6Sockets);
         EXPECT_EQ(service->IsIpv6ChecksumByKernel(), !c.refuseChecksum);
      }
      std::string lines = log_.Text().substr(logged);
      for (const std::string& line : c.lines) {
         EXPECT_NE(lines.find(line), std::string::npos) << lines;
      }
      bool bound = false;
      bool pktinfo = false;
      for (const FakePingSockets::Option& option : sockets.Options()) {
         if (option.level == SOL_SOCKET && option.name == SO_BINDTODEVICE) {
            EXPECT_EQ(option.value, c.zuknics[0] + std::string(1, '\0'));
            bound = true;
         }
         if (option.level == IPPROTO_IPV6 && option.name == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, option.value.data(), sizeof(info));
            EXPECT_EQ(info.ipi6_ifindex, 3u);
            pktinfo = true;
         }
      }
      EXPECT_EQ(bound, !c.zuknics.empty() && !c.failIpv4);
      EXPECT_EQ(pktinfo, !c.zuknics.empty() && c.zuknics[0] == "vmk0");
   }
}

TEST_F(ClusterPingTest, TimerAndReadersWindDownAfterTheLastPinger)
{
   Ref<ClusterPing> service = Create();
   Ref<HostPinger> pinger = Pinger(service.Get(), {"198.18.0.2"}, "host-2");
   pinger->Start(kSecond);
   EXPECT_TRUE(sockets_.IsArmed(kIpv4Socket));
   EXPECT_FALSE(sockets_.IsArmed(kIpv6Socket));  // no IPv6 address pinged
   pinger->Remove();
   EXPECT_NE(log_.Text().find("Removing pinger for host host-2"), std::string::npos);

   clock_.Advance(kSecond);
   EXPECT_NE(log_.Text().find("Not rescheduling ping timer"), std::string::npos);
   EXPECT_TRUE(clock_.PendingDueTimes().empty());
   EXPECT_TRUE(sockets_.TakeSent().size() == 1u);  // only the first cycle

   ASSERT_TRUE(sockets_.Deliver(kIpv4Socket, std::vector<uint8_t>(28, 0x45)));
   EXPECT_NE(log_.Text().find("Not rescheduling IPv4 callback"), std::string::npos);
   EXPECT_FALSE(sockets_.IsArmed(kIpv4Socket));

   // Started again, it arms afresh.
   pinger->Start(kSecond);
   EXPECT_TRUE(sockets_.IsArmed(kIpv4Socket));
   EXPECT_EQ(clock_.PendingDueTimes().size(), 1u);
}

TEST_F(ClusterPingTest, CreatingAPingerReplacesTheOneHeld)
{
   Ref<ClusterPing> service = Create();
   Ref<HostPinger> pinger = Pinger(service.Get(), {"198.18.0.2"}, "host-2");
   pinger->Start(kSecond);
   int32_t firstId = pinger->GetId();
   Ref<HostPinger> first = pinger;
   service->CreatePinger({Address("198.18.0.4")}, "host-4", nullptr, pinger);
   EXPECT_FALSE(first->IsRunning());
   EXPECT_FALSE(pinger->IsRunning());
   EXPECT_EQ(pinger->GetId(), firstId + 1);
}

TEST_F(ClusterPingTest, DumpShowsEveryRunningPinger)
{
   Ref<ClusterPing> service = Create();
   Ref<HostPinger> pinger = Pinger(service.Get(), {"198.18.0.2", "fd00:198:18::2"}, "host-2");
   pinger->Start(2 * kSecond);
   clock_.Advance(500000);
   EXPECT_EQ(Dump(service.Get()),
             "ClusterPing:\n"
             "    ipv4Pending=1 ipv6Pending=1 nextId=2\n"
             "    _nextPingTime=" + std::to_string(clock_.GetMonotonicTimeMicros() + 1500000) +
                " timeToNextPing=1500000\n"
                "   Pinging host host-2 @ 198.18.0.2 fd00:198:18::2\n"
                "      interval=2000000 timePinging=500000 timeSinceLastPing=500000 timeToNextPing=1500000 "
                "pingNum=1 id=1\n");
}

} // namespace
