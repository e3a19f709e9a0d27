#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "agent/cluster/ClusterHostList.h"
#include "common/WorkItem.h"

namespace Ivex {
namespace Monitor {

// What the address monitors ask of the rest of the agent: the cluster
// manager's addresses and host list, and the work-item pool their cycles run
// on. The agent's own by default; tests install one that drives the cycles.
class MonitorServices {
public:
   virtual void GetIsolationAddresses(std::set<std::string>& out) = 0;
   virtual void GetHostId(std::string& out) = 0;
   virtual void GetHostMap(Cluster::ClusterHostList::HostMap& out) = 0;
   // A work item, run as soon as a pool thread is free.
   virtual void ScheduleWorkItem(const WorkItemFunctor& functor) = 0;
   // A work item run once after the delay.
   virtual void ScheduleTimedWorkItem(const WorkItemFunctor& functor, uint64_t delayMicros) = 0;

protected:
   ~MonitorServices() = default;
};

// The installed services, or the agent's.
MonitorServices* GetMonitorServices();
// Null restores the agent's. The installed object must outlive every monitor
// cycle scheduled while it was installed.
void SetMonitorServices(MonitorServices* services);

} // namespace Monitor
} // namespace Ivex
