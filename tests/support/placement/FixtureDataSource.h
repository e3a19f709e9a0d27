#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/placement/PlacementDataSource.h"

namespace OvoTest {

// A data source that answers the engines from fields the test fills.
class FixtureDataSource : public Ivex::Placement::PlacementDataSource {
public:
   Ivex::Placement::HostIdSet failoverHosts;
   // Placement key to the hosts where it failed before.
   std::unordered_map<std::string, Ivex::Placement::HostIdSet> failedHosts;
   Ivex::Cluster::ClusterConfigValues config;

   void GetInventorySnapshot(HostMap&, VmsByHost&, AgentVms&) override {}
   bool GetVm(const std::string&, Lattix::Ref<Ivex::Inventory::Vm>&, bool&) override { return false; }
   int32_t GetNumRequiredAgentVms() override { return 0; }
   void GetCompatibleHosts(const Ivex::Inventory::VmIdSet&, bool, Ivex::Placement::CompatibleHostMap&) override {}
   void GetRestartPriority(const std::string&, bool&, int32_t&) override {}
   int32_t GetFtSecondaryPriority() override { return 0; }
   void GetRestartPriorities(const std::set<std::string>&, std::map<std::string, bool>&,
                             std::map<std::string, int32_t>&) override
   {
   }
   int32_t GetReadyCondition(const std::string&) override { return 0; }
   bool IsVmReady(const std::string&) override { return true; }
   int32_t GetRestartPriorityTimeout(const std::string&) override { return 0; }
   int32_t GetPostReadyDelay(const std::string&) override { return 0; }
   void GetDependencies(const std::string&, std::vector<std::string>&) override {}
   void SetReadinessFlag(int32_t) override {}
   int32_t GetReadinessFlag() override { return 0; }
   void GetFailoverHosts(Ivex::Placement::HostIdSet& hosts) override { hosts = failoverHosts; }
   void GetVmsBeingPlaced(Ivex::Placement::PlacementManager::VmsBeingPlaced&) override {}
   void GetNotPreferredHosts(const std::set<std::string>& keys, const Ivex::Placement::TypeMap& types,
                             std::unordered_map<std::string, Ivex::Placement::HostIdSet>& out) override
   {
      for (const auto& key : keys) {
         auto found = failedHosts.find(key);
         if (found != failedHosts.end() && types.count(key) != 0) {
            out[key] = found->second;
         }
      }
   }
   void SetCallback(Callback&) override {}
   void GetConfigValues(Ivex::Cluster::ClusterConfigValues& out) override { out = config; }
};

} // namespace OvoTest
