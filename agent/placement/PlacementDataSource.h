#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/PlacementManager.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "common/ClusterConfigValues.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Placement {

// What the engines and the placement service know of hosts, VMs and the
// placement settings; they never read the inventory, the settings or the
// records directly.
class PlacementDataSource : public Lattix::ObjectImpl {
public:
   using HostMap = std::unordered_map<std::string, Lattix::Ref<Inventory::Host>>;
   using VmsByHost = std::unordered_map<std::string, Inventory::VmList>;
   // Agent VM id to its entry in the inventory's agent-VM table.
   using AgentVms = std::unordered_map<std::string, std::string>;
   using Callback = std::function<void()>;

   virtual void GetInventorySnapshot(HostMap& hosts, VmsByHost& vmsByHost, AgentVms& agentVms) = 0;
   virtual bool GetVm(const std::string& vmId, Lattix::Ref<Inventory::Vm>& vm, bool& isAgentVm) = 0;
   virtual int32_t GetNumRequiredAgentVms() = 0;
   // restart: restart compatibility, else live-migration compatibility.
   virtual void GetCompatibleHosts(const Inventory::VmIdSet& vmIds, bool restart, CompatibleHostMap& out) = 0;
   virtual void GetRestartPriority(const std::string& vmId, bool& enabled, int32_t& priority) = 0;
   virtual int32_t GetFtSecondaryPriority() = 0;
   virtual void GetRestartPriorities(const std::set<std::string>& vmIds, std::map<std::string, bool>& enabled,
                                     std::map<std::string, int32_t>& priorities) = 0;
   virtual int32_t GetReadyCondition(const std::string& vmId) = 0;
   virtual bool IsVmReady(const std::string& vmId) = 0;
   virtual int32_t GetRestartPriorityTimeout(const std::string& vmId) = 0;
   virtual int32_t GetPostReadyDelay(const std::string& vmId) = 0;
   // Appends the VMs the VM depends on.
   virtual void GetDependencies(const std::string& vmId, std::vector<std::string>& dependencies) = 0;
   virtual void SetReadinessFlag(int32_t flag) = 0;
   virtual int32_t GetReadinessFlag() = 0;
   // Keyed as the inventory keys hosts (the local one "__localhost__").
   virtual void GetFailoverHosts(HostIdSet& hosts) = 0;
   virtual void GetVmsBeingPlaced(PlacementManager::VmsBeingPlaced& out) = 0;
   // Per key with a type in types, the hosts where an execution of it failed;
   // keys without such hosts are left out.
   virtual void GetNotPreferredHosts(const std::set<std::string>& keys, const TypeMap& types,
                                     std::unordered_map<std::string, HostIdSet>& out) = 0;
   // Swaps the callback with the stored one.
   virtual void SetCallback(Callback& callback) = 0;
   virtual void GetConfigValues(Ivex::Cluster::ClusterConfigValues& out) = 0;
};

} // namespace Placement
} // namespace Ivex
