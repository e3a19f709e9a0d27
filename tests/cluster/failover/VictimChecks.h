#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// What the scenarios with a dead host share: its VMs that must come up
// elsewhere and those that must not, the checks of their power-ons, and the
// wait for the master that replaces a dead one.
namespace OvoCluster {
namespace Failover {

struct VictimVms {
   std::vector<std::string> restarted;
   std::vector<std::string> leftOff;
   std::vector<LeftOff> why;
};

VictimVms Classify(const FailoverCluster& cluster, int victim);

// The VM's successful power-ons from the origin on.
size_t PowerOnsAfter(const Oracle::VmTimeline& timeline, const std::string& vm, int64_t origin);

// Each of restarted powered on exactly once elsewhere within the bound, none
// of leftOff powered on, the other hosts' VMs touched by nothing but their
// local power-on.
void CheckVms(ScenarioContext& ctx, const Oracle::VmTimeline& timeline, const VictimVms& victim, int victimLabel,
              int64_t stamp, const Oracle::Bound& bound);

// The first AmMaster datagram of the host after the stamp, 0 for none.
int64_t FirstAmMaster(const std::vector<CapturedDatagram>& datagrams, int hosts, int host, int64_t stamp);

// Waits until one host but the old master has been the only AmMaster sender
// for a few of its intervals, or the deadline passes; its run index and its
// first AmMaster after the stamp, or -1 and 0.
int WaitForNewMaster(ScenarioContext& ctx, int oldMaster, int64_t stamp, int64_t deadline, int64_t& firstAmMaster);

// The new master's agent holds both protected lists within Q + S of its
// first AmMaster datagram, and keeps them to the end.
void CheckListLocks(ScenarioContext& ctx, int master, int64_t stamp, int64_t firstAmMaster, int64_t end);

} // namespace Failover
} // namespace OvoCluster
