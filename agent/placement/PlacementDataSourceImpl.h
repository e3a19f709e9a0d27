#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/interfaces/InventoryManager.h"
#include "agent/placement/PlacementDataSource.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Placement {

// The engines' view, answered from the inventory, the policy settings (under
// the manager's engine-configuration lock) and the records (under its request
// lock). It and the manager hold each other for the life of the process.
class PlacementManagerImpl::PlacementDataSourceImpl : public PlacementDataSource {
public:
   PlacementDataSourceImpl(PlacementManagerImpl* manager, const Lattix::Ref<Inventory::InventoryManager>& inventory);

   void GetInventorySnapshot(HostMap& hosts, VmsByHost& vmsByHost, AgentVms& agentVms) override;
   bool GetVm(const std::string& vmId, Lattix::Ref<Inventory::Vm>& vm, bool& isAgentVm) override;
   int32_t GetNumRequiredAgentVms() override;
   void GetCompatibleHosts(const Inventory::VmIdSet& vmIds, bool restart, CompatibleHostMap& out) override;
   void GetRestartPriority(const std::string& vmId, bool& enabled, int32_t& priority) override;
   int32_t GetFtSecondaryPriority() override;
   void GetRestartPriorities(const std::set<std::string>& vmIds, std::map<std::string, bool>& enabled,
                             std::map<std::string, int32_t>& priorities) override;
   int32_t GetReadyCondition(const std::string& vmId) override;
   bool IsVmReady(const std::string& vmId) override;
   int32_t GetRestartPriorityTimeout(const std::string& vmId) override;
   int32_t GetPostReadyDelay(const std::string& vmId) override;
   void GetDependencies(const std::string& vmId, std::vector<std::string>& dependencies) override;
   void SetReadinessFlag(int32_t flag) override;
   int32_t GetReadinessFlag() override;
   void GetFailoverHosts(HostIdSet& hosts) override;
   void GetVmsBeingPlaced(PlacementManager::VmsBeingPlaced& out) override;
   void GetNotPreferredHosts(const std::set<std::string>& keys, const TypeMap& types,
                             std::unordered_map<std::string, HostIdSet>& out) override;
   void SetCallback(Callback& callback) override;
   void GetConfigValues(Ivex::Cluster::ClusterConfigValues& out) override;

private:
   // The one taken at construction, else the process-wide one; may be null.
   Lattix::Ref<Inventory::InventoryManager> GetInventory();

   Lattix::Ref<PlacementManagerImpl> manager;
   Lattix::Ref<Inventory::InventoryManager> inventory;
   Callback callback;
   std::atomic<int32_t> readinessFlag{0};
};

} // namespace Placement
} // namespace Ivex
