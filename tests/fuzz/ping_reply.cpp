// Hands arbitrary datagrams to the ping service's raw sockets, as anyone who
// can send the host an ICMP message does: the first byte picks the IPv4
// socket (the datagram starts with its IP header) or the IPv6 one (it starts
// with the ICMP header), the rest is the datagram. Two pingers run: a slave's
// at an IPv4 and an IPv6 address, and the isolation address's. A reply reaches
// only the pinger whose id and name it carries, once, with the address text
// it carries (at most 46 bytes).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agent/cluster/HostAddrInfo.h"
#include "agent/cluster/ping/ClusterPing.h"
#include "tests/fuzz/FuzzApp.h"
#include "tests/fuzz/FuzzReach.h"
#include "tests/support/FakePingSockets.h"
#include "tests/support/TestClock.h"

namespace {

using Ivex::Cluster::ClusterPing;
using Ivex::Cluster::HostAddrInfo;
using Ivex::Cluster::HostPinger;
using Lattix::Ref;

struct Reply {
   HostPinger* pinger;
   std::string name;
   std::string address;
};

Ref<HostAddrInfo> Address(const std::string& text)
{
   sockaddr_storage storage;
   std::memset(&storage, 0, sizeof(storage));
   if (text.find(':') == std::string::npos) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      inet_pton(AF_INET, text.c_str(), &address->sin_addr);
      return Ref<HostAddrInfo>(new HostAddrInfo(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in), text));
   }
   auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
   address->sin6_family = AF_INET6;
   inet_pton(AF_INET6, text.c_str(), &address->sin6_addr);
   return Ref<HostAddrInfo>(new HostAddrInfo(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in6), text));
}

struct Service {
   Service()
   {
      ClusterPing::Create({}, service);
      if (service->GetIpv4Sockets().empty() || service->GetIpv6Sockets().empty()) {
         abort();
      }
      Start({"198.18.0.1", "fd00:198:18::1"}, "host-a", slave);
      Start({"198.18.0.9"}, "isolationAddress", isolation);
      // The time stands still: no cycle after the first, whose requests are dropped.
      sockets.TakeSent();
   }

   void Start(const std::vector<std::string>& addresses, const std::string& name, Ref<HostPinger>& pinger)
   {
      std::vector<Ref<HostAddrInfo>> resolved;
      for (const std::string& text : addresses) {
         resolved.push_back(Address(text));
      }
      service->CreatePinger(
         resolved, name,
         [this](HostPinger* from, const std::string& replyName, const std::string& address, int64_t) {
            replies.push_back(Reply{from, replyName, address});
         },
         pinger);
      pinger->Start(1000000);
   }

   OvoTest::TestClock clock;
   OvoTest::FakePingSockets sockets;
   Ref<ClusterPing> service;
   Ref<HostPinger> slave;
   Ref<HostPinger> isolation;
   std::vector<Reply> replies;
};

Service& GetService()
{
   static Service* service = [] {
      OvoFuzz::StartApp("ping-reply-fuzz");
      return new Service;
   }();
   return *service;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
   OvoFuzz::CheckReach({"ClusterPing::HandleData"});
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   Service& service = GetService();
   const bool ipv6 = (data[0] & 1) != 0;
   const int socket = ipv6 ? service.service->GetIpv6Sockets().front() : service.service->GetIpv4Sockets().front();
   service.replies.clear();
   // Every read re-arms while a pinger runs, so the datagram is read at once.
   if (!service.sockets.Deliver(socket, std::vector<uint8_t>(data + 1, data + size))) {
      abort();
   }
   if (service.replies.size() > 1) {
      abort();
   }
   for (const Reply& reply : service.replies) {
      if (reply.pinger != service.slave.Get() && reply.pinger != service.isolation.Get()) {
         abort();
      }
      if (reply.name != reply.pinger->GetName() || reply.address.size() > 46 ||
          reply.address.find('\0') != std::string::npos) {
         abort();
      }
   }
   return 0;
}
