/*
 * Connects the address monitors to the cluster manager and the work-item pool through an interface
 * that can be replaced at run time. GetMonitorServices returns the installed object or, if there
 * is none, a default that forwards the calls. The default looks the cluster manager up on each
 * query, so it can be used before the manager exists and finds it once it does.
 */
#include "agent/cluster/monitor/MonitorServices.h"

#include <atomic>

#include "agent/interfaces/ClusterManager.h"

namespace Ivex {
namespace Monitor {
namespace {

// The cluster manager's answers; empty ones before the cluster module exists.
class AgentServices : public MonitorServices {
public:
   void GetIsolationAddresses(std::set<std::string>& out) override
   {
      Lattix::Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
      // Without a manager the output stays as the caller passed it.
      if (manager.Get() != nullptr) {
         manager->GetIsolationAddresses(out);
      }
   }

   void GetHostId(std::string& out) override
   {
      Lattix::Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
      if (manager.Get() != nullptr) {
         manager->GetHostId(out);
      }
   }

   void GetHostMap(Cluster::ClusterHostList::HostMap& out) override
   {
      Lattix::Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
      if (manager.Get() != nullptr) {
         manager->GetHostMap(out);
      }
   }

   // The leading :: selects the global function; without it the method would call itself
   // endlessly.
   void ScheduleWorkItem(const WorkItemFunctor& functor) override { ::ScheduleWorkItem(functor); }

   void ScheduleTimedWorkItem(const WorkItemFunctor& functor, uint64_t delayMicros) override
   {
      // Nothing cancels a cycle: the handle is dropped.
      Lattix::Ref<Lattix::System::ScheduledItem> timer;
      ::ScheduleTimedWorkItem(functor, delayMicros, timer, true);
   }
};

std::atomic<MonitorServices*>& Installed()
{
   static std::atomic<MonitorServices*>* installed = new std::atomic<MonitorServices*>(nullptr);
   return *installed;
}

} // namespace

MonitorServices* GetMonitorServices()
{
   MonitorServices* services = Installed().load();
   if (services != nullptr) {
      return services;
   }
   // Created by the first call that finds nothing installed, then kept until the process ends.
   static AgentServices* agentServices = new AgentServices;
   return agentServices;
}

void SetMonitorServices(MonitorServices* services) { Installed().store(services); }

} // namespace Monitor
} // namespace Ivex
