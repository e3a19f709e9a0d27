// What the inventory keeps of each cluster configuration: a few switches, the
// agent VMs, the monitored and pre-emptible VM pairs and the fault domains.
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/SkarnSupport.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "lattix/main/Panic.h"
#include "lib/featureStateSwitch/FeatureState.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/schema/Pandl/zeb.lodex.host.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;

namespace {

using FaultDomainMap = std::unordered_map<std::string, HostIdSet>;

constexpr int64_t kMicrosPerSecond = 1000000;

bool PreemptibleVmsEnabled()
{
   FeatureState_Init();
   const uint8_t* state = FeatureState_Lookup("PreemptibleVMs");
   return state == nullptr || *state != 0;
}

// The fault-domain name of a per-host storage configuration, when it has one.
bool FaultDomainNameOf(const Zeb::Lodex::Host::ConfigInfo& hostConfig, std::string& name)
{
   const Plexo::DynamicData* info = hostConfig.GetFaultDomainInfo();
   if (info == nullptr) {
      return false;
   }
   Plexo::DataPropertyImpl* property = info->GetDataObjectType()->FindProperty("name");
   if (property == nullptr || !property->IsSet(info)) {
      return false;
   }
   name = property->GetString(info);
   return true;
}

FaultDomainMap BuildFaultDomains(const Ivex::ConfigInfoEx& config)
{
   FaultDomainMap faultDomains;
   const Plexo::DataArray<Zeb::Lodex::Host::ConfigInfo>* hostConfigs = config.GetLodexHostConfig();
   for (int32_t index = 0; hostConfigs != nullptr && index < hostConfigs->GetLength(); ++index) {
      const Zeb::Lodex::Host::ConfigInfo* hostConfig = hostConfigs->GetAt(index);
      std::string faultDomain;
      if (hostConfig == nullptr || !FaultDomainNameOf(*hostConfig, faultDomain)) {
         continue;
      }
      if (hostConfig->GetHostSystem() == nullptr) {
         InvtLog(LOG_WARNING, "Fd %1 names no host; ignored", faultDomain);
         continue;
      }
      const std::string& hostId = hostConfig->GetHostSystem()->GetId();
      faultDomains[faultDomain].insert(hostId);
      InvtLog(LOG_VERBOSE, "Added Host %1 to Fd %2", hostId, faultDomain);
   }
   return faultDomains;
}

// Equal when every fault domain has the same hosts.
bool SameFaultDomains(const FaultDomainMap& current, const FaultDomainMap& proposed)
{
   if (current.size() != proposed.size()) {
      return false;
   }
   for (const auto& entry : proposed) {
      auto old = current.find(entry.first);
      if (old == current.end() || old->second.size() != entry.second.size()) {
         return false;
      }
      for (const std::string& hostId : old->second) {
         if (entry.second.count(hostId) == 0) {
            return false;
         }
      }
   }
   return true;
}

std::string OwnClusterHostId()
{
   std::string hostId;
   Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   if (clusterManager) {
      clusterManager->GetHostId(hostId);
   }
   return hostId;
}

} // namespace

bool InventoryManagerImpl::ProcessClusterConfigChange(
   const Notifications::Notification<Notifications::ClusterConfigChange>* notification)
{
   InvtLog(LOG_VERBOSE, "Processing cluster config notification");
   LATTIX_ASSERT(notification != nullptr);
   Notifications::ClusterConfigChange* change = notification->GetChange();
   LATTIX_ASSERT(change != nullptr && change->config);
   const Ref<Ivex::ConfigInfoEx>& config = change->config;
   const Cluster::ClusterConfigValues& values = change->values;

   flattenShares = config->GetBrxFlattenSharesEnabled();
   maskCleanShutdownForInaccessibleVms = values.maskCleanShutdownEnabled;
   SkarnSupport::SetEnabled(values.enableSkarnSupport);
   SkarnSupport::SetPollTimeoutMicros(static_cast<int64_t>(values.skarnPollTimeout) * kMicrosPerSecond);
   HalCnx::PropertyUpdateDispatcher::SetMaxObjectUpdates(values.maxWfuObjectUpdates);

   SetAgentVms(config);
   if (PreemptibleVmsEnabled()) {
      ProcessPreemptibleVmPairs(config);
   }
   if (!values.enableMultiFdSupport) {
      return true;
   }

   FaultDomainMap proposed = BuildFaultDomains(*config);
   // Read before the lock: the cluster manager takes locks of its own.
   const std::string ownHostId = OwnClusterHostId();
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   if (SameFaultDomains(faultDomains, proposed)) {
      return true;
   }
   InvtLog(LOG_TRIVIA, "Updating Lodex fault domain configuration");
   faultDomains.swap(proposed);
   if (clusterState != Notifications::CLUSTER_MASTER) {
      return true;
   }
   VmChangeList changes;
   for (const auto& entry : vmsByHost) {
      const bool isLocal = entry.first == kLocalHostKey;
      const std::string hostId = isLocal ? ownHostId : entry.first;
      if (hostId.empty()) {
         continue;
      }
      const std::string faultDomainId = GetFaultDomainIdForHost(hostId);
      for (const Ref<Vm>& vm : entry.second) {
         Ref<Notifications::VmStateChange> vmChange(
            new Notifications::VmStateChange(vm->id, isLocal ? std::string() : entry.first));
         vmChange->vmFaultDomainId = faultDomainId;
         InvtLog(LOG_TRIVIA, "Queue vmStateChange for VM %1 with Fd Id %2", vm->id, faultDomainId);
         changes.push_back(vmChange);
      }
   }
   if (!changes.empty()) {
      QueueVmChanges(changes);
   }
   return true;
}

void InventoryManagerImpl::ProcessPreemptibleVmPairs(const Ref<Ivex::ConfigInfoEx>& config)
{
   std::map<std::string, std::string> pairs;
   std::unordered_set<std::string> preemptible;
   const Plexo::DataArray<Ivex::PreemptibleVmPairInfo>* list = config->GetPreemptibleVmPairList();
   for (int32_t index = 0; list != nullptr && index < list->GetLength(); ++index) {
      const Ivex::PreemptibleVmPairInfo* pair = list->GetAt(index);
      if (pair == nullptr) {
         continue;
      }
      InvtLog(LOG_INFO, "Received preemptible VM pair; monitoredVm: %1, preemptibleVm: %2",
              pair->GetMonitoredVmCfgFilePath(), pair->GetPreemptibleVmCfgFilePath());
      pairs[pair->GetMonitoredVmCfgFilePath()] = pair->GetPreemptibleVmCfgFilePath();
      preemptible.insert(pair->GetPreemptibleVmCfgFilePath());
   }
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   preemptiblePairs.swap(pairs);
   preemptibleVms.swap(preemptible);
   for (auto entry = rpCache.begin(); entry != rpCache.end();) {
      entry = preemptibleVms.count(entry->first) == 0 ? rpCache.erase(entry) : std::next(entry);
   }
}

bool InventoryManagerImpl::IsMonitoredVm(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   return preemptiblePairs.count(vmId) != 0;
}

} // namespace Inventory
} // namespace Ivex
