#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/harness/ElectionCapture.h"

// At most one AmMaster sender per connected part of the cluster.
//
// The parts follow the harness's cuts and partitions, stamped on the
// captures' clock: a host whose link is down is a part of its own, and two
// sides of a partition reach each other no more (a host whose firewall drops
// every peer is a partition of it from all others). A sender is the host whose
// link a datagram left (ClusterRun captures host i's link as link i);
// datagrams that name no host (a malformed hostIdLength, as the malformed-
// input scenario sends) and those from links beyond the hosts' are not the
// agents'. After a join (a link up, a partition healed) the masters of the
// parts joined settle which one stays: datagrams within the grace after one
// are not counted.
namespace OvoCluster {
namespace Oracle {

struct PartEvent {
   enum class Kind { LinkDown, LinkUp, Partition, Heal };

   int64_t micros = 0;
   Kind kind = Kind::LinkDown;
   // LinkDown, LinkUp: the hosts; Partition, Heal: one side.
   std::vector<int> hosts;
   // Partition, Heal: the other side.
   std::vector<int> otherSide;
};

class AmMasterParts {
public:
   // Two senders less than windowMicros apart in one part are two masters;
   // the window is twice the election's message interval (Timers.h).
   AmMasterParts(int hosts, int64_t windowMicros, int64_t joinGraceMicros);

   // Names for the messages, by host index; "host <i>" otherwise.
   void SetNames(const std::vector<std::string>& names) { names_ = names; }
   void Add(const PartEvent& event);

   // Each part's hosts, ascending, at the time (events at that very time applied).
   std::vector<std::vector<int>> PartsAt(int64_t micros) const;

   std::vector<std::string> Violations(const std::vector<CapturedDatagram>& datagrams) const;

private:
   // Per host, the smallest host of its part.
   std::vector<int> PartOf(int64_t micros) const;
   bool InGrace(int64_t micros) const;
   std::string Name(int host) const;

   const int hosts_;
   const int64_t windowMicros_;
   const int64_t joinGraceMicros_;
   std::vector<std::string> names_;
   std::vector<PartEvent> events_;
};

// The hosts that sent AmMaster in [from, to), by the same rules.
std::set<int> AmMasterSenders(const std::vector<CapturedDatagram>& datagrams, int hosts, int64_t from, int64_t to);

} // namespace Oracle
} // namespace OvoCluster
