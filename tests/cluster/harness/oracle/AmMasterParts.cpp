/*
 * Replays link cuts and partitions to find which hosts could reach each other at a given time,
 * then looks for two hosts of one part that sent AmMaster within the window. PartOf does the
 * replay from the first event on each query, and PartsAt and Violations build on its answer.
 * Nothing is cached, so events can be added in any order, but those that matter must be in before
 * a query is made.
 */
#include "tests/cluster/harness/oracle/AmMasterParts.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <tuple>

namespace OvoCluster {
namespace Oracle {

namespace {

// The bounds on the link matter beyond filtering: Violations uses it as an index into vectors that
// have one entry per host.
bool IsAgentsAmMaster(const CapturedDatagram& datagram, int hosts)
{
   return datagram.fromHost && datagram.link >= 0 && datagram.link < hosts &&
          datagram.message.type == kAmMasterMsg && !datagram.message.hostId.empty();
}

// Finds the root of a host's tree, shortening the path as it goes by pointing each visited host at
// its grandparent. With 3 -> 2 -> 1 -> 0, a lookup from 3 sets parent[3] to 1, steps to 1 and
// returns 0.
int Root(std::vector<int>& parent, int host)
{
   while (parent[static_cast<size_t>(host)] != host) {
      host = parent[static_cast<size_t>(host)] = parent[static_cast<size_t>(parent[static_cast<size_t>(host)])];
   }
   return host;
}

} // namespace

AmMasterParts::AmMasterParts(int hosts, int64_t windowMicros, int64_t joinGraceMicros)
   : hosts_(hosts), windowMicros_(windowMicros), joinGraceMicros_(joinGraceMicros)
{
}

void AmMasterParts::Add(const PartEvent& event)
{
   // Kept in time order; events of one time in the order given.
   auto after = std::upper_bound(events_.begin(), events_.end(), event.micros,
                                 [](int64_t micros, const PartEvent& known) { return micros < known.micros; });
   events_.insert(after, event);
}

std::vector<int> AmMasterParts::PartOf(int64_t micros) const
{
   const size_t count = static_cast<size_t>(hosts_);
   // Before the first event every host is linked and no pair is blocked, so the whole cluster is
   // one part.
   std::vector<bool> linked(count, true);
   std::set<std::pair<int, int>> blocked;
   auto valid = [&](int host) { return host >= 0 && host < hosts_; };
   for (const PartEvent& event : events_) {
      // Stopping at the first later event relies on the time order that Add keeps.
      if (event.micros > micros) {
         break;
      }
      for (int host : event.hosts) {
         if (!valid(host)) {
            continue;
         }
         // Link state and blocked pairs are tracked apart, so a LinkUp does not lift a partition
         // and a Heal does not raise a link that is down.
         if (event.kind == PartEvent::Kind::LinkDown || event.kind == PartEvent::Kind::LinkUp) {
            linked[static_cast<size_t>(host)] = event.kind == PartEvent::Kind::LinkUp;
            continue;
         }
         for (int other : event.otherSide) {
            if (!valid(other) || other == host) {
               continue;
            }
            // The smaller host comes first, so a Heal that names the two sides the other way round
            // still finds the pair. Pairs are not counted: one Heal unblocks a pair however many
            // Partition events blocked it.
            std::pair<int, int> pair(std::min(host, other), std::max(host, other));
            if (event.kind == PartEvent::Kind::Partition) {
               blocked.insert(pair);
            } else {
               blocked.erase(pair);
            }
         }
      }
   }
   std::vector<int> parent(count);
   std::iota(parent.begin(), parent.end(), 0);
   for (int a = 0; a < hosts_; ++a) {
      for (int b = a + 1; b < hosts_; ++b) {
         if (linked[static_cast<size_t>(a)] && linked[static_cast<size_t>(b)] && blocked.count({a, b}) == 0) {
            int rootA = Root(parent, a);
            int rootB = Root(parent, b);
            // Hanging the larger root under the smaller makes each root the smallest host of its
            // part, which serves as the part's id. Reach is transitive: with 0 and 2 blocked but
            // both reaching 1, all three are one part.
            parent[static_cast<size_t>(std::max(rootA, rootB))] = std::min(rootA, rootB);
         }
      }
   }
   std::vector<int> part(count);
   for (int host = 0; host < hosts_; ++host) {
      part[static_cast<size_t>(host)] = Root(parent, host);
   }
   return part;
}

std::vector<std::vector<int>> AmMasterParts::PartsAt(int64_t micros) const
{
   // The map's key order lists the parts by their smallest host.
   std::map<int, std::vector<int>> byRoot;
   std::vector<int> part = PartOf(micros);
   for (int host = 0; host < hosts_; ++host) {
      byRoot[part[static_cast<size_t>(host)]].push_back(host);
   }
   std::vector<std::vector<int>> parts;
   for (auto& entry : byRoot) {
      parts.push_back(entry.second);
   }
   return parts;
}

bool AmMasterParts::InGrace(int64_t micros) const
{
   // The grace covers the whole cluster, not just the hosts joined, and its end is exclusive: a
   // join at 1000 with a grace of 500 covers 1000 to 1499.
   return std::any_of(events_.begin(), events_.end(), [&](const PartEvent& event) {
      bool join = event.kind == PartEvent::Kind::LinkUp || event.kind == PartEvent::Kind::Heal;
      return join && event.micros <= micros && micros < event.micros + joinGraceMicros_;
   });
}

std::string AmMasterParts::Name(int host) const
{
   // A negative host becomes a huge index through the cast and so gets the fallback name.
   size_t index = static_cast<size_t>(host);
   return index < names_.size() ? names_[index] : "host " + std::to_string(host);
}

std::vector<std::string> AmMasterParts::Violations(const std::vector<CapturedDatagram>& datagrams) const
{
   struct Sighting {
      int64_t micros;
      int sender;
      std::vector<int> part;
   };
   std::vector<Sighting> sightings;
   for (const CapturedDatagram& datagram : datagrams) {
      if (IsAgentsAmMaster(datagram, hosts_) && !InGrace(datagram.monotonicMicros)) {
         // The parts are worked out at the datagram's own time, so that two sightings can be
         // compared even if the cluster split or joined between them.
         sightings.push_back(Sighting{datagram.monotonicMicros, datagram.link, PartOf(datagram.monotonicMicros)});
      }
   }
   // The backward scan below stops at the first sighting outside the window, which is right only
   // in ascending time.
   std::stable_sort(sightings.begin(), sightings.end(),
                    [](const Sighting& a, const Sighting& b) { return a.micros < b.micros; });

   // Per pair of senders and the later one's part: the first time and how often.
   std::map<std::tuple<int, int, int>, std::pair<int64_t, int>> conflicts;
   for (size_t later = 0; later < sightings.size(); ++later) {
      const Sighting& b = sightings[later];
      // The index is tested before it is decremented, so the body runs from later - 1 down to 0
      // and not at all for the first sighting. Sightings exactly windowMicros_ apart do not
      // conflict.
      for (size_t earlier = later; earlier-- > 0 && b.micros - sightings[earlier].micros < windowMicros_;) {
         const Sighting& a = sightings[earlier];
         const size_t senderA = static_cast<size_t>(a.sender);
         const size_t senderB = static_cast<size_t>(b.sender);
         // Both senders must share a part at both times; if they were apart at either one, the
         // pair does not count.
         if (a.sender == b.sender || a.part[senderA] != a.part[senderB] || b.part[senderA] != b.part[senderB]) {
            continue;
         }
         auto key = std::make_tuple(std::min(a.sender, b.sender), std::max(a.sender, b.sender), b.part[senderB]);
         // An insert leaves an existing entry alone, so the time stays that of the first conflict
         // while the count grows. Pairs are counted, not datagrams: sightings of A, B and A within
         // one window make two.
         auto inserted = conflicts.insert({key, {b.micros, 0}});
         ++inserted.first->second.second;
      }
   }
   std::vector<std::string> violations;
   for (const auto& conflict : conflicts) {
      // The key holds only the part's smallest host, so the members are worked out again as they
      // were at the first conflict.
      const std::vector<int> part = PartOf(conflict.second.first);
      std::string members;
      for (int host = 0; host < hosts_; ++host) {
         if (part[static_cast<size_t>(host)] == std::get<2>(conflict.first)) {
            members += (members.empty() ? "" : ", ") + Name(host);
         }
      }
      violations.push_back("two AmMaster senders in the part {" + members + "}: " + Name(std::get<0>(conflict.first)) +
                           " and " + Name(std::get<1>(conflict.first)) + " less than " +
                           std::to_string(windowMicros_ / 1000) + " ms apart, first at " +
                           std::to_string(conflict.second.first) + " µs, " +
                           std::to_string(conflict.second.second) + " pairs of datagrams");
   }
   return violations;
}

// Neither parts nor the join grace play a role here, so a host that sends just after a join is
// included.
std::set<int> AmMasterSenders(const std::vector<CapturedDatagram>& datagrams, int hosts, int64_t from, int64_t to)
{
   std::set<int> senders;
   for (const CapturedDatagram& datagram : datagrams) {
      if (IsAgentsAmMaster(datagram, hosts) && datagram.monotonicMicros >= from && datagram.monotonicMicros < to) {
         senders.insert(datagram.link);
      }
   }
   return senders;
}

} // namespace Oracle
} // namespace OvoCluster
