// The cluster configuration as placement keeps it: the policy settings are
// refreshed from every ClusterConfigChange, on master and slaves alike.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "agent/placement/PlacementDataSourceImpl.h"
#include "agent/placement/PlacementLog.h"
#include "agent/placement/PlacementManagerImpl.h"
#include "agent/placement/PlacementPolicySettings.h"
#include "agent/placement/PreemptibleFaultHandler.h"
#include "agent/placement/RecordRepository.h"
#include "common/YoxMutex.h"
#include "lattix/main/Panic.h"
#include "lib/featureStateSwitch/FeatureState.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.cluster.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

using Lattix::Ref;
using namespace Lattix::Service;

namespace Ivex {
namespace Placement {

namespace {

const char* EnabledText(bool enabled)
{
   return enabled ? "enabled" : "disabled";
}

// The VM groups of the configuration by name; other groups do not count.
std::unordered_map<std::string, Zeb::Cluster::VmGroup*> VmGroupsByName(const Plexo::DataArray<Zeb::Cluster::GroupInfo>& groups)
{
   std::unordered_map<std::string, Zeb::Cluster::VmGroup*> byName;
   for (int32_t index = 0; index < groups.GetLength(); ++index) {
      auto* group = dynamic_cast<Zeb::Cluster::VmGroup*>(groups.GetAt(index));
      if (group != nullptr) {
         byName.emplace(group->GetName(), group);
      }
   }
   return byName;
}

// Group members are management-server references; the agent knows its VMs by
// path. The configuration pairs the two in its per-VM entries; a reference it
// does not pair keeps its own id.
std::unordered_map<std::string, std::string> VmPathsByReference(const Ivex::ConfigInfoEx& config)
{
   std::unordered_map<std::string, std::string> paths;
   const Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>* vmConfigs = config.GetQavVmConfig();
   for (int32_t index = 0; vmConfigs != nullptr && index < vmConfigs->GetLength(); ++index) {
      auto* entry = dynamic_cast<Ivex::QavVmConfigInfo*>(vmConfigs->GetAt(index));
      if (entry != nullptr && entry->GetKey() != nullptr) {
         paths.emplace(entry->GetKey()->GetId(), entry->GetCfgFilePath());
      }
   }
   const Plexo::DataArray<Zeb::Cluster::VmOrchestrationInfo>* vmOrchestration = config.GetVmOrchestration();
   for (int32_t index = 0; vmOrchestration != nullptr && index < vmOrchestration->GetLength(); ++index) {
      auto* entry = dynamic_cast<Ivex::VmOrchestrationInfo*>(vmOrchestration->GetAt(index));
      if (entry != nullptr && entry->GetVm() != nullptr) {
         paths.emplace(entry->GetVm()->GetId(), entry->GetCfgFilePath());
      }
   }
   return paths;
}

} // namespace

// An absent switch counts as on.
bool PlacementManagerImpl::PreemptibleVmsEnabled()
{
   FeatureState_Init();
   const uint8_t* state = FeatureState_Lookup("PreemptibleVMs");
   return state == nullptr || *state != 0;
}

void PlacementManagerImpl::UpdatePreemptibleVms(const Ref<Ivex::ConfigInfoEx>& config)
{
   if (!PreemptibleVmsEnabled()) {
      return;
   }
   PreemptibleFaultHandler::VmIdSet preemptibleVms;
   const Plexo::DataArray<Ivex::PreemptibleVmPairInfo>* pairs = config->GetPreemptibleVmPairList();
   for (int32_t index = 0; pairs != nullptr && index < pairs->GetLength(); ++index) {
      const Ivex::PreemptibleVmPairInfo* pair = pairs->GetAt(index);
      if (pair != nullptr) {
         preemptibleVms.insert(pair->GetPreemptibleVmCfgFilePath());
      }
   }
   preemptibleFaultHandler->ClearStalePreemptibleVms(preemptibleVms);
}

void PlacementManagerImpl::Handle(const Notifications::Notification<Notifications::ClusterConfigChange>* notification)
{
   Notifications::ClusterConfigChange* change = notification->GetChange();
   LATTIX_ASSERT(change != nullptr);
   LATTIX_ASSERT(change->config.Get() != nullptr);
   const Ref<Ivex::ConfigInfoEx> config = change->config;

   // The request lock comes first: the reset of records waiting for
   // resources needs it, and it ranks above the engine-configuration lock.
   YoxMutex::ScopedLock holdRequest(requestLock.Get());
   SetEngineConfig(config);
   YoxMutex::ScopedLock holdConfig(engineConfigLock.Get());
   PlacementPolicySettings& settings = *policySettings;

   const Zeb::Cluster::QavConfigInfo* qavConfig = config->GetQavConfig();
   if (qavConfig != nullptr) {
      if (qavConfig->IsSetEnabled()) {
         settings._isFailoverEnabled = qavConfig->GetEnabled();
         PlaceLog(LOG_INFO, "Failover is %1", EnabledText(settings._isFailoverEnabled));
      }
      if (qavConfig->IsSetHostMonitoring()) {
         settings._isHostMonitoringEnabled = qavConfig->GetHostMonitoring() == "enabled";
         PlaceLog(LOG_INFO, "Host monitoring is %1", EnabledText(settings._isHostMonitoringEnabled));
      }
      PlaceLog(LOG_INFO, "Update _qavOptions");
      settings._qavOptions = change->values;
      if (qavConfig->IsSetDefaultVmSettings() && qavConfig->GetDefaultVmSettings() != nullptr) {
         PlaceLog(LOG_INFO, "Update clusterVmDefaults");
         settings._clusterVmDefaults = qavConfig->GetDefaultVmSettings();
      }
      // Unset: neither on nor off, the failover hosts stay as they are.
      if (qavConfig->IsSetAdmissionControlEnabled() && qavConfig->GetAdmissionControlEnabled()) {
         const Zeb::Cluster::QavAdmissionControlPolicy* policy = qavConfig->GetAdmissionControlPolicy();
         if (policy != nullptr) {
            settings._failoverHosts.clear();
            auto* failoverPolicy = dynamic_cast<const Zeb::Cluster::FailoverHostAdmissionControlPolicy*>(policy);
            const Plexo::DataArray<Plexo::MoRef>* hosts =
               failoverPolicy != nullptr ? failoverPolicy->GetFailoverHosts() : nullptr;
            for (int32_t index = 0; hosts != nullptr && index < hosts->GetLength(); ++index) {
               const Plexo::MoRef* host = hosts->GetAt(index);
               if (host == nullptr) {
                  continue;
               }
               PlaceLog(LOG_VERBOSE, "Add failover host %1", host->GetId());
               settings._failoverHosts.insert(host->GetId());
            }
            PlaceLog(LOG_INFO, "%1 failover hosts specified", settings._failoverHosts.size());
         }
      } else if (qavConfig->IsSetAdmissionControlEnabled()) {
         PlaceLog(LOG_INFO, "Disable failover hosts");
         settings._failoverHosts.clear();
      }
   }

   settings._qavVmSettings.clear();
   const Plexo::DataArray<Zeb::Cluster::QavVmConfigInfo>* vmConfigs = config->GetQavVmConfig();
   for (int32_t index = 0; vmConfigs != nullptr && index < vmConfigs->GetLength(); ++index) {
      auto* entry = dynamic_cast<Ivex::QavVmConfigInfo*>(vmConfigs->GetAt(index));
      LATTIX_ASSERT(entry != nullptr);
      if (!entry->IsSetQavSettings() || entry->GetQavSettings() == nullptr) {
         continue;
      }
      settings._qavVmSettings[entry->GetCfgFilePath()] = entry->GetQavSettings();
      PlaceLog(LOG_INFO, "Update qavVmConfig for %1", entry->GetCfgFilePath());
   }

   dataSource->SetReadinessFlag(false);
   const Zeb::Cluster::OrchestrationInfo* orchestration = config->GetOrchestration();
   if (orchestration != nullptr && orchestration->GetDefaultVmReadiness() != nullptr) {
      PlaceLog(LOG_INFO, "Update cluster orchestration settings");
      settings.clusterVmReadiness = orchestration->GetDefaultVmReadiness();
      dataSource->SetReadinessFlag(settings.NeedsReadinessCheck(settings.clusterVmReadiness, true));
   }

   settings.vmReadiness.clear();
   const Plexo::DataArray<Zeb::Cluster::VmOrchestrationInfo>* vmOrchestration = config->GetVmOrchestration();
   for (int32_t index = 0; vmOrchestration != nullptr && index < vmOrchestration->GetLength(); ++index) {
      auto* entry = dynamic_cast<Ivex::VmOrchestrationInfo*>(vmOrchestration->GetAt(index));
      LATTIX_ASSERT(entry != nullptr);
      Ref<Zeb::Cluster::VmReadiness> readiness(entry->GetVmReadiness());
      if (!readiness) {
         continue;
      }
      settings.vmReadiness[entry->GetCfgFilePath()] = readiness;
      if (dataSource->GetReadinessFlag() == 0) {
         dataSource->SetReadinessFlag(settings.NeedsReadinessCheck(readiness, false));
      }
      PlaceLog(LOG_INFO, "Update Vm Orchestration settings for %1", entry->GetCfgFilePath());
   }

   UpdatePreemptibleVms(config);

   settings.dependencies.clear();
   const Plexo::DataArray<Zeb::Cluster::GroupInfo>* groups = config->GetGroup();
   const Plexo::DataArray<Zeb::Cluster::RuleInfo>* rules = config->GetRule();
   if (groups != nullptr && rules != nullptr) {
      const auto vmGroups = VmGroupsByName(*groups);
      const auto paths = VmPathsByReference(*config);
      auto vmIdOf = [&paths](const Plexo::MoRef& vm) {
         auto path = paths.find(vm.GetId());
         return path != paths.end() ? path->second : vm.GetId();
      };
      for (int32_t index = 0; index < rules->GetLength(); ++index) {
         auto* rule = dynamic_cast<Zeb::Cluster::DependencyRuleInfo*>(rules->GetAt(index));
         if (rule == nullptr || !rule->IsSetEnabled() || !rule->GetEnabled()) {
            continue;
         }
         auto group = vmGroups.find(rule->GetVmGroup());
         auto dependsOn = vmGroups.find(rule->GetDependsOnVmGroup());
         if (group == vmGroups.end() || dependsOn == vmGroups.end()) {
            PlaceLog(LOG_ERROR, "VmGroup or DependsOnVmGroup is null");
            continue;
         }
         const Plexo::DataArray<Plexo::MoRef>* vms = group->second->GetVm();
         const Plexo::DataArray<Plexo::MoRef>* required = dependsOn->second->GetVm();
         for (int32_t vm = 0; vms != nullptr && vm < vms->GetLength(); ++vm) {
            if (vms->GetAt(vm) == nullptr) {
               continue;
            }
            std::vector<std::string>& list = settings.dependencies[vmIdOf(*vms->GetAt(vm))];
            for (int32_t other = 0; required != nullptr && other < required->GetLength(); ++other) {
               if (required->GetAt(other) != nullptr) {
                  list.push_back(vmIdOf(*required->GetAt(other)));
               }
            }
         }
      }
   }

   if (IsMaster()) {
      recordRepository->ResetStatus(RecordRepository::AwaitingRrc);
   }
   PlaceLog(LOG_VERBOSE, "Finish processing new config");
}

} // namespace Placement
} // namespace Ivex
