#include "agent/placement/PlacementDataSourceImpl.h"

#include "agent/interfaces/ClusterManager.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/interfaces/PlacementTypes.h"
#include "agent/placement/RecordRepository.h"
#include "common/YoxMutex.h"
#include "lattix/main/Panic.h"

using Lattix::Ref;

namespace Ivex {
namespace Placement {

namespace {

constexpr int32_t kAgentVmPriority = 7;
constexpr int32_t kFtSecondaryPriority = 6;
constexpr int32_t kDefaultRestartPriorityTimeout = 600;

void CopySets(const Inventory::CompatSets& sets, CompatibleHostMap& out)
{
   for (const auto& entry : sets) {
      HostIdSet& hosts = out[entry.first];
      if (entry.second.Get() == nullptr) {
         continue;
      }
      for (int32_t i = 0; i < entry.second->GetLength(); ++i) {
         hosts.insert(entry.second->GetAt(i));
      }
   }
}

} // namespace

PlacementManagerImpl::PlacementDataSourceImpl::PlacementDataSourceImpl(
   PlacementManagerImpl* manager, const Ref<Inventory::InventoryManager>& inventory)
   : manager(manager), inventory(inventory)
{
}

Ref<Inventory::InventoryManager> PlacementManagerImpl::PlacementDataSourceImpl::GetInventory()
{
   if (inventory.Get() != nullptr) {
      return inventory;
   }
   return Inventory::GetInventoryManager();
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetInventorySnapshot(HostMap& hosts, VmsByHost& vmsByHost,
                                                                         AgentVms& agentVms)
{
   // The inventory leaves out powered-off VMs on the master's host and keeps
   // invalid powered-on ones, logging both.
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   if (inventory.Get() != nullptr) {
      inventory->GetHostsAndVms(hosts, vmsByHost, agentVms);
   }
}

bool PlacementManagerImpl::PlacementDataSourceImpl::GetVm(const std::string& vmId, Ref<Inventory::Vm>& vm,
                                                          bool& isAgentVm)
{
   std::string info;
   isAgentVm = false;
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   if (inventory.Get() == nullptr) {
      return false;
   }
   isAgentVm = inventory->GetAgentVmInfo(vmId, info);
   if (!inventory->GetVmCopy(vmId, vm)) {
      return false;
   }
   LATTIX_ASSERT(vm.Get() != nullptr);
   return true;
}

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetNumRequiredAgentVms()
{
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   return inventory.Get() == nullptr ? 0 : int32_t(inventory->GetRequiredAgentVmCount());
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetCompatibleHosts(const Inventory::VmIdSet& vmIds, bool restart,
                                                                       CompatibleHostMap& out)
{
   out.clear();
   Inventory::CompatSets sets;
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   if (inventory.Get() == nullptr) {
      return;
   }
   if (restart) {
      inventory->GetRestartCompatSets(vmIds, sets);
   } else {
      inventory->GetGlissenCompatSets(vmIds, sets);
   }
   CopySets(sets, out);
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriority(const std::string& vmId, bool& enabled,
                                                                       int32_t& priority)
{
   std::string info;
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   bool isAgentVm = inventory.Get() != nullptr && inventory->GetAgentVmInfo(vmId, info);
   int32_t configured = 0;
   {
      YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
      configured = manager->policySettings->GetVmRestartPriority(vmId);
   }
   enabled = configured != 0;
   priority = (isAgentVm && configured != 0) ? kAgentVmPriority : configured;
}

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetFtSecondaryPriority() { return kFtSecondaryPriority; }

void PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriorities(const std::set<std::string>& vmIds,
                                                                         std::map<std::string, bool>& enabled,
                                                                         std::map<std::string, int32_t>& priorities)
{
   YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
   for (const auto& vmId : vmIds) {
      int32_t priority = manager->policySettings->GetVmRestartPriority(vmId);
      priorities[vmId] = priority;
      enabled[vmId] = priority != 0;
   }
}

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadyCondition(const std::string& vmId)
{
   std::string condition = "none";
   {
      YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
      PlacementPolicySettings* settings = manager->policySettings.Get();
      if (settings->clusterVmReadiness.Get() != nullptr && settings->clusterVmReadiness->IsSetReadyCondition()) {
         condition = settings->clusterVmReadiness->GetReadyCondition();
      }
      auto it = settings->vmReadiness.find(vmId);
      if (it != settings->vmReadiness.end() && it->second.Get() != nullptr && it->second->IsSetReadyCondition() &&
          it->second->GetReadyCondition() != "useClusterDefault") {
         condition = it->second->GetReadyCondition();
      }
   }
   return PlacementPolicySettings::ReadyConditionNumber(condition);
}

bool PlacementManagerImpl::PlacementDataSourceImpl::IsVmReady(const std::string& vmId)
{
   int32_t condition = GetReadyCondition(vmId);
   if (condition == 0) {
      return true;
   }
   Ref<Inventory::Vm> vm;
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   if (inventory.Get() == nullptr || !inventory->GetVmCopy(vmId, vm) || vm.Get() == nullptr) {
      return true;
   }
   if (vm->cleanPowerOff == 1 && !vm->desiredProtected) {
      return true;
   }
   bool poweredOn = vm->powerState == Inventory::POWERED_ON;
   switch (condition) {
   case 1:
      return poweredOn;
   case 2:
      return poweredOn && vm->guestHB.has_value() && *vm->guestHB == 1;
   case 3:
      return poweredOn && vm->appHB.has_value() && *vm->appHB == 1;
   default:
      return false;
   }
}

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetRestartPriorityTimeout(const std::string& vmId)
{
   YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
   PlacementPolicySettings* settings = manager->policySettings.Get();
   int32_t timeout = kDefaultRestartPriorityTimeout;
   if (settings->_clusterVmDefaults.Get() != nullptr && settings->_clusterVmDefaults->IsSetRestartPriorityTimeout()) {
      timeout = settings->_clusterVmDefaults->GetRestartPriorityTimeout();
   }
   auto it = settings->_qavVmSettings.find(vmId);
   if (it != settings->_qavVmSettings.end() && it->second.Get() != nullptr &&
       it->second->IsSetRestartPriorityTimeout() && it->second->GetRestartPriorityTimeout() != -1) {
      timeout = it->second->GetRestartPriorityTimeout();
   }
   return timeout;
}

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetPostReadyDelay(const std::string& vmId)
{
   YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
   PlacementPolicySettings* settings = manager->policySettings.Get();
   int32_t delay = 0;
   if (settings->clusterVmReadiness.Get() != nullptr && settings->clusterVmReadiness->IsSetPostReadyDelay()) {
      delay = settings->clusterVmReadiness->GetPostReadyDelay();
   }
   auto it = settings->vmReadiness.find(vmId);
   if (it != settings->vmReadiness.end() && it->second.Get() != nullptr && it->second->IsSetPostReadyDelay() &&
       it->second->GetPostReadyDelay() != -1) {
      delay = it->second->GetPostReadyDelay();
   }
   return delay;
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetDependencies(const std::string& vmId,
                                                                    std::vector<std::string>& dependencies)
{
   YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
   auto it = manager->policySettings->dependencies.find(vmId);
   if (it != manager->policySettings->dependencies.end()) {
      dependencies.insert(dependencies.end(), it->second.begin(), it->second.end());
   }
}

void PlacementManagerImpl::PlacementDataSourceImpl::SetReadinessFlag(int32_t flag) { readinessFlag = flag; }

int32_t PlacementManagerImpl::PlacementDataSourceImpl::GetReadinessFlag() { return readinessFlag; }

void PlacementManagerImpl::PlacementDataSourceImpl::GetFailoverHosts(HostIdSet& hosts)
{
   hosts.clear();
   std::string localHostId;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster.Get() != nullptr) {
      cluster->GetHostId(localHostId);
   }
   Ref<Inventory::InventoryManager> inventory = GetInventory();
   std::string localKey = inventory.Get() != nullptr ? inventory->GetLocalHostKey() : "__localhost__";
   YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
   for (const auto& host : manager->policySettings->_failoverHosts) {
      hosts.insert(host == localHostId ? localKey : host);
   }
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetVmsBeingPlaced(PlacementManager::VmsBeingPlaced& out)
{
   manager->GetVmsBeingPlaced(out);
}

void PlacementManagerImpl::PlacementDataSourceImpl::GetNotPreferredHosts(
   const std::set<std::string>& keys, const TypeMap& types, std::unordered_map<std::string, HostIdSet>& out)
{
   YoxMutex::ScopedLock lock(manager->requestLock.Get());
   for (const auto& key : keys) {
      auto type = types.find(key);
      if (type == types.end()) {
         continue;
      }
      Ivex::PlacementType value;
      bool known = PlacementTypeFromName(type->second, value);
      LATTIX_ASSERT(known);
      HostIdSet hosts;
      manager->recordRepository->GetFailedHosts(key, static_cast<int32_t>(value), hosts);
      if (!hosts.empty()) {
         out[key] = std::move(hosts);
      }
   }
}

void PlacementManagerImpl::PlacementDataSourceImpl::SetCallback(Callback& stored) { std::swap(callback, stored); }

void PlacementManagerImpl::PlacementDataSourceImpl::GetConfigValues(Ivex::Cluster::ClusterConfigValues& out)
{
   YoxMutex::ScopedLock lock(manager->engineConfigLock.Get());
   out = manager->policySettings->_qavOptions;
}

} // namespace Placement
} // namespace Ivex
