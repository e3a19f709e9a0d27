/*
 * Checks AmMasterParts on made-up captures: within one connected part of the network, two hosts
 * may not both send AmMaster datagrams. The helpers build what a bridge of four hosts would show,
 * network events cut and join the hosts, and the tests look at the violations, at the senders
 * counted and at the parts over time. Hosts are numbered from 0, so host 0 is "h1" in the
 * messages.
 */
#include "tests/cluster/harness/oracle/AmMasterParts.h"

#include <gtest/gtest.h>

#include "tests/cluster/harness/oracle/Timers.h"

namespace OvoCluster {
namespace Oracle {
namespace {

constexpr int kHosts = 4;
// The same 2 s that Timers::AmMasterWindow() gives with the default message frequency.
constexpr int64_t kWindow = 2 * kSecond;
// How long after a heal or a restored link the cases below let two senders go on: 5 s.
constexpr int64_t kGrace = kHealOneMaster;

// A capture as the harness makes it: the datagram on its sender's link and,
// forwarded by the bridge, on every other host's.
std::vector<CapturedDatagram> Sent(int64_t micros, int sender, int32_t type, const std::string& hostId)
{
   // The copies come in link order, each forwarded one 50 µs after the sender's own. For sender 3
   // the original therefore stands last, behind copies with later stamps.
   std::vector<CapturedDatagram> copies;
   for (int link = 0; link < kHosts; ++link) {
      CapturedDatagram datagram;
      datagram.monotonicMicros = micros + (link == sender ? 0 : 50);
      datagram.link = link;
      datagram.fromHost = link == sender;
      datagram.message.type = type;
      datagram.message.hostId = hostId;
      datagram.message.hostIdLength = static_cast<int32_t>(hostId.size());
      copies.push_back(datagram);
   }
   return copies;
}

// One AmMaster a second from the sender over [from, to) s.
void Master(std::vector<CapturedDatagram>& capture, int sender, int from, int to)
{
   for (int second = from; second < to; ++second) {
      // The offset of 1 ms per host keeps two masters' datagrams of one second apart: host 3 sends
      // at 10.003 s, host 0 at 10 s. With two masters the capture is not in time order, as each is
      // appended whole.
      for (const CapturedDatagram& datagram :
           Sent(second * kSecond + sender * 1000, sender, kAmMasterMsg, "host-" + std::to_string(sender))) {
         capture.push_back(datagram);
      }
   }
}

// A partition or heal names both sides; a link event leaves the other side empty.
PartEvent Event(int seconds, PartEvent::Kind kind, std::vector<int> hosts, std::vector<int> otherSide = {})
{
   return PartEvent{seconds * kSecond, kind, hosts, otherSide};
}

TEST(AmMasterParts, AllowsOneAmMasterSenderPerConnectedPart)
{
   using Kind = PartEvent::Kind;
   // Each master is a sender with its first second and the second before which it stops, so {3,
   // {10, 12}} sends at 10 and 11 s. The two heal cases differ only there: the heal at 60 s and
   // the grace end at 65 s, and host 3 sends last at 63.003 s in the one and at 67.003 s in the
   // other. An expected violation is only a part of the message.
   struct Case {
      const char* name;
      std::vector<PartEvent> events;
      std::vector<std::pair<int, std::pair<int, int>>> masters;
      std::vector<std::string> violations;
   } cases[] = {
      {"one master", {}, {{0, {0, 30}}}, {}},
      {"two senders in one part", {}, {{0, {0, 30}}, {3, {10, 12}}},
       {"two AmMaster senders in the part {h1, h2, h3, h4}: h1 and h4"}},
      {"one master in each of two parts", {Event(10, Kind::Partition, {3}, {0, 1, 2})},
       {{0, {0, 60}}, {3, {12, 60}}}, {}},
      {"the sides settle within the grace after the heal",
       {Event(10, Kind::Partition, {3}, {0, 1, 2}), Event(60, Kind::Heal, {3}, {0, 1, 2})},
       {{0, {0, 80}}, {3, {12, 64}}}, {}},
      {"and not after it",
       {Event(10, Kind::Partition, {3}, {0, 1, 2}), Event(60, Kind::Heal, {3}, {0, 1, 2})},
       {{0, {0, 80}}, {3, {12, 68}}}, {"h1 and h4"}},
      {"a cut host is a part of its own", {Event(10, Kind::LinkDown, {1})}, {{0, {0, 40}}, {1, {25, 40}}}, {}},
      {"a restored link joins it again",
       {Event(10, Kind::LinkDown, {1}), Event(30, Kind::LinkUp, {1})},
       {{0, {0, 60}}, {1, {25, 50}}}, {"h1 and h2"}},
      {"a new master long after the old one's last", {Event(10, Kind::LinkDown, {0})},
       {{0, {0, 10}}, {1, {35, 60}}}, {}},
      {"a partition among the others leaves one side without a master",
       {Event(10, Kind::Partition, {0, 1}, {2, 3})}, {{0, {0, 30}}, {2, {20, 30}}, {1, {20, 22}}},
       {"two AmMaster senders in the part {h1, h2}: h1 and h2"}},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      AmMasterParts parts(kHosts, kWindow, kGrace);
      parts.SetNames({"h1", "h2", "h3", "h4"});
      for (const PartEvent& event : test.events) {
         parts.Add(event);
      }
      std::vector<CapturedDatagram> capture;
      for (const auto& master : test.masters) {
         Master(capture, master.first, master.second.first, master.second.second);
      }
      std::vector<std::string> violations = parts.Violations(capture);
      // A wrong count does not stop the case, so the loop below is bounded by both sizes.
      EXPECT_EQ(violations.size(), test.violations.size()) << ::testing::PrintToString(violations);
      for (size_t i = 0; i < violations.size() && i < test.violations.size(); ++i) {
         EXPECT_NE(violations[i].find(test.violations[i]), std::string::npos) << violations[i];
      }
   }
}

TEST(AmMasterParts, CountsOnlyTheAgentsAmMasterDatagrams)
{
   // Host 0 is the one real master. If another of these datagrams counted as an AmMaster sender of
   // the same part, it would fall within 2 s of host 0's and give a violation.
   std::vector<CapturedDatagram> capture;
   Master(capture, 0, 0, 10);
   for (int second = 0; second < 10; ++second) {
      // The others' Startup and StartElection datagrams, h3's AmMaster with no
      // host id as an injector sends it, and one from a link that is no host's.
      for (int32_t type : {kStartupMsg, kStartElectionMsg}) {
         for (const CapturedDatagram& datagram : Sent(second * kSecond + 300, 1, type, "host-1")) {
            capture.push_back(datagram);
         }
      }
      for (const CapturedDatagram& datagram : Sent(second * kSecond + 400, 2, kAmMasterMsg, "")) {
         capture.push_back(datagram);
      }
      // The copy on link 0 is the one marked as from its host. Moving it to link 4, one past the
      // last host, leaves the link number as the reason to pass over it.
      CapturedDatagram stranger = Sent(second * kSecond + 500, 0, kAmMasterMsg, "stranger")[0];
      stranger.link = kHosts;
      capture.push_back(stranger);
   }
   AmMasterParts parts(kHosts, kWindow, kGrace);
   EXPECT_TRUE(parts.Violations(capture).empty()) << ::testing::PrintToString(parts.Violations(capture));
   EXPECT_EQ(AmMasterSenders(capture, kHosts, 0, 10 * kSecond), std::set<int>{0});
   // Host 0 sends last at 9 s, so the next ten seconds hold no sender.
   EXPECT_TRUE(AmMasterSenders(capture, kHosts, 10 * kSecond, 20 * kSecond).empty());
}

TEST(AmMasterParts, FollowsCutsAndPartitionsOverTime)
{
   using Kind = PartEvent::Kind;
   AmMasterParts parts(kHosts, kWindow, kGrace);
   // Added out of order; each event holds from its own time on.
   parts.Add(Event(20, Kind::Heal, {3}, {0, 1, 2}));
   parts.Add(Event(10, Kind::Partition, {3}, {0, 1, 2}));
   parts.Add(Event(15, Kind::LinkDown, {1}));
   using Parts = std::vector<std::vector<int>>;
   EXPECT_EQ(parts.PartsAt(0), (Parts{{0, 1, 2, 3}}));
   // An event already holds at its own second: the partition of 10 s shows at exactly 10 s.
   EXPECT_EQ(parts.PartsAt(10 * kSecond), (Parts{{0, 1, 2}, {3}}));
   EXPECT_EQ(parts.PartsAt(15 * kSecond), (Parts{{0, 2}, {1}, {3}}));
   // The heal undoes the partition only. Host 1 is named on one of its sides, yet stays alone
   // because its own link is still down.
   EXPECT_EQ(parts.PartsAt(20 * kSecond), (Parts{{0, 2, 3}, {1}}));
}

} // namespace
} // namespace Oracle
} // namespace OvoCluster
