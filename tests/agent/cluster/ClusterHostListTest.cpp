#include "agent/cluster/ClusterHostList.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "agent/cluster/ClusterLog.h"
#include "lattix/main/StringWriter.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/HostListFile.h"

namespace {

using Ivex::Cluster::ClusterHostInfo;
using Ivex::Cluster::ClusterHostList;
using Lattix::Ref;
using OvoTest::MakeHostInfo;
using OvoTest::MakeHostList;

// Whether this machine hands out IPv6 addresses with the list's resolver flags
// (they need a configured, non-loopback IPv6 address).
bool ResolvesIpv6()
{
   addrinfo hints{};
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_DGRAM;
   hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_ADDRCONFIG;
   addrinfo* results = nullptr;
   if (getaddrinfo("fd00::1", nullptr, &hints, &results) != 0) {
      return false;
   }
   freeaddrinfo(results);
   return true;
}

// The text form of a resolved address, with its port.
std::string AddressText(const Ivex::Cluster::HostAddrInfo& address, int& port)
{
   char text[INET6_ADDRSTRLEN] = {};
   if (address.GetFamily() == AF_INET) {
      const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address.GetAddr());
      EXPECT_EQ(static_cast<int32_t>(sizeof(sockaddr_in)), address.addrLen);
      port = ntohs(ipv4->sin_port);
      inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof(text));
   } else {
      EXPECT_EQ(AF_INET6, address.GetFamily());
      const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address.GetAddr());
      EXPECT_EQ(static_cast<int32_t>(sizeof(sockaddr_in6)), address.addrLen);
      port = ntohs(ipv6->sin6_port);
      inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof(text));
   }
   return text;
}

std::string DumpText(const ClusterHostList& list, const std::string& prefix)
{
   Ref<Lattix::StringWriter> writer(Lattix::CreateStringWriter());
   list.Dump(writer.Get(), prefix);
   return writer->GetString();
}

class ClusterHostListTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }

   OvoTest::RaisedLogLevel clusterLevel_{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
};

TEST_F(ClusterHostListTest, AHostKeepsTheAddressesThatResolveInTheOrderOfItsList)
{
   struct Case {
      const char* name;
      std::vector<std::string> given;
      std::vector<std::string> kept;  // with their families: a ':' marks IPv6
      std::vector<std::string> lines;
      bool needsIpv6;
   };
   const std::vector<Case> cases = {
      {"one IPv4", {"198.18.1.10"}, {"198.18.1.10"}, {"Adding host host-a"}, false},
      {"IPv4 then IPv6", {"198.18.1.10", "fd00::10"}, {"198.18.1.10", "fd00::10"}, {"Adding host host-a"}, true},
      {"IPv6 then IPv4", {"fd00::10", "198.18.1.10"}, {"fd00::10", "198.18.1.10"}, {"Adding host host-a"}, true},
      {"a name among numbers", {"peer.cluster.test", "198.18.1.11"}, {"198.18.1.11"},
       {"getaddrinfo failed: ", "Adding host host-a"}, false},
      {"only a name", {"peer.cluster.test"}, {},
       {"getaddrinfo failed: ", "Skipping host host-a - couldn't lookup ip addresses"}, false},
      {"no address at all", {}, {}, {"Skipping host host-a - couldn't lookup ip addresses"}, false},
   };
   const bool ipv6 = ResolvesIpv6();
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.needsIpv6 && !ipv6) {
         std::cout << "[  SKIPPED ] " << c.name << ": no IPv6 address configured on this machine\n";
         continue;
      }
      OvoTest::CapturedLog log;
      Ref<ClusterHostList> list =
         ClusterHostList::Create(MakeHostList("fd-1", 3, {MakeHostInfo("host-a", "AA:01", c.given)}).Get(), "");

      EXPECT_EQ(1u, list->GetThumbprints().count("AA:01"));
      for (const std::string& line : c.lines) {
         EXPECT_NE(std::string::npos, log.Text().find(line)) << line << "\n" << log.Text();
      }
      Ref<ClusterHostInfo> entry;
      ASSERT_EQ(!c.kept.empty(), list->FindHost("host-a", entry));
      EXPECT_EQ(!c.kept.empty(), list->Contains("host-a"));
      if (c.kept.empty()) {
         EXPECT_TRUE(list->GetHosts().empty());
         continue;
      }
      EXPECT_EQ("host-a", entry->GetHostInfo()->GetHostId());
      ASSERT_EQ(c.kept.size(), entry->GetAddresses().size());
      for (size_t i = 0; i < c.kept.size(); ++i) {
         const Ivex::Cluster::HostAddrInfo& address = *entry->GetAddresses()[i];
         int port = -1;
         EXPECT_EQ(c.kept[i], address.address);
         EXPECT_EQ(c.kept[i], AddressText(address, port));
         EXPECT_EQ(c.kept[i].find(':') == std::string::npos ? AF_INET : AF_INET6, address.GetFamily());
         EXPECT_EQ(0, port);
      }
   }
}

TEST_F(ClusterHostListTest, ALaterEntryForTheSameIdReplacesTheEarlierAndBothThumbprintsAreTrusted)
{
   Ref<ClusterHostList> list = ClusterHostList::Create(
      MakeHostList("fd-1", 4,
                   {MakeHostInfo("host-a", "AA:01", {"198.18.1.10"}), MakeHostInfo("host-b", "BB:02", {"198.18.1.20"}),
                    MakeHostInfo("host-a", "AA:03", {"198.18.1.30"}),
                    MakeHostInfo("host-c", "CC:04", {"not-an-address"})})
         .Get(),
      "");

   EXPECT_EQ((ClusterHostList::ThumbprintSet{"AA:01", "BB:02", "AA:03", "CC:04"}), list->GetThumbprints());
   EXPECT_EQ(2u, list->GetHosts().size());
   Ref<ClusterHostInfo> entry;
   ASSERT_TRUE(list->FindHost("host-a", entry));
   EXPECT_EQ("AA:03", entry->GetHostInfo()->GetSslThumbprint());
   ASSERT_EQ(1u, entry->GetAddresses().size());
   EXPECT_EQ("198.18.1.30", entry->GetAddresses()[0]->address);
   EXPECT_FALSE(list->Contains("host-c"));
}

TEST_F(ClusterHostListTest, ALookupThatMissesLeavesTheCallersValue)
{
   Ref<ClusterHostList> list =
      ClusterHostList::Create(MakeHostList("fd-1", 1, {MakeHostInfo("host-a", "AA", {"198.18.1.10"})}).Get(), "");
   Ref<ClusterHostInfo> before;
   ASSERT_TRUE(list->FindHost("host-a", before));

   Ref<ClusterHostInfo> kept = before;
   for (const std::string& id : {std::string("host-b"), std::string("HOST-A"), std::string("")}) {
      EXPECT_FALSE(list->FindHost(id, kept)) << id;
      EXPECT_FALSE(list->Contains(id)) << id;
      EXPECT_EQ(before.Get(), kept.Get()) << id;
   }
}

TEST_F(ClusterHostListTest, AMacFindsTheHostThatListsItIgnoringCase)
{
   Ref<ClusterHostList> list = ClusterHostList::Create(
      MakeHostList("fd-1", 1,
                   {MakeHostInfo("host-a", "AA", {"198.18.1.10"}, {"00:50:56:aa:bb:01", "00:50:56:aa:bb:02"}),
                    MakeHostInfo("host-b", "BB", {"198.18.1.20"}, {"00:50:56:AA:BB:03"}),
                    MakeHostInfo("host-c", "CC", {"unresolvable"}, {"00:50:56:aa:bb:04"})})
         .Get(),
      "");
   struct Case {
      std::string mac;
      std::string expected;  // "unchanged" when the caller's value must stay
   };
   const std::vector<Case> cases = {
      {"00:50:56:aa:bb:01", "host-a"}, {"00:50:56:AA:BB:02", "host-a"}, {"00:50:56:aa:bb:03", "host-b"},
      {"00:50:56:aa:bb:04", "unchanged"},  // its host has no address, so no entry
      {"00:50:56:aa:bb:0", "unchanged"},   {"", "unchanged"},
   };
   for (const Case& c : cases) {
      std::string hostId = "unchanged";
      list->FindHostIdByMac(c.mac, hostId);
      EXPECT_EQ(c.expected, hostId) << c.mac;
   }
}

TEST_F(ClusterHostListTest, AListKeepsItsVersionFaultDomainAndACopyOfItsText)
{
   const std::string serialized = "<obj>serialized host list</obj>";
   std::string source = serialized;
   Ref<ClusterHostList> list = ClusterHostList::Create(
      MakeHostList("fd-7", 12, {MakeHostInfo("host-a", "AA", {"198.18.1.10"})}).Get(), source);
   source.assign(source.size(), 'x');

   EXPECT_EQ(12, list->GetVersion());
   EXPECT_EQ("fd-7", list->GetFaultDomainId());
   ASSERT_TRUE(list->GetData());
   EXPECT_FALSE(list->GetData()->IsCompressed());
   EXPECT_EQ(0u, list->GetData()->GetUncompressedLength());
   EXPECT_EQ(serialized, list->GetData()->ToText());
}

TEST_F(ClusterHostListTest, AListBuiltFromNothingIsEmpty)
{
   Ref<Ivex::HostList> empty(Ivex::HostList::Create());
   Ref<ClusterHostList> list = ClusterHostList::Create(empty.Get(), "");

   EXPECT_EQ(0, list->GetVersion());
   EXPECT_EQ("", list->GetFaultDomainId());
   EXPECT_TRUE(list->GetHosts().empty());
   EXPECT_TRUE(list->GetThumbprints().empty());
   ASSERT_TRUE(list->GetData());
   EXPECT_EQ(0u, list->GetData()->GetLength());
   EXPECT_EQ(empty.Get(), list->GetHostList());
   EXPECT_EQ("  ClusterHostList:\n     Version=0 FaultDomainId=\n", DumpText(*list, "  "));
}

TEST_F(ClusterHostListTest, TheDumpShowsEveryHostWithItsAddresses)
{
   Ref<ClusterHostList> list = ClusterHostList::Create(
      MakeHostList("fd-9", 5,
                   {MakeHostInfo("host-a", "AA", {"198.18.1.10", "198.18.2.10"}),
                    MakeHostInfo("host-b", "BB", {"198.18.1.20"}), MakeHostInfo("host-c", "CC", {"unresolvable"})})
         .Get(),
      "");

   std::string text = DumpText(*list, "");
   const std::string head = "ClusterHostList:\n   Version=5 FaultDomainId=fd-9\n";
   ASSERT_EQ(head, text.substr(0, head.size()));
   // Host lines come in the map's order.
   std::multiset<std::string> lines;
   size_t start = head.size();
   for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.insert(text.substr(start, end - start));
   }
   EXPECT_EQ(text.size(), start);
   EXPECT_EQ((std::multiset<std::string>{"   hostId=host-a hostName=host-a.cluster.test @ 198.18.1.10 198.18.2.10",
                                         "   hostId=host-b hostName=host-b.cluster.test @ 198.18.1.20"}),
             lines);
}

} // namespace
