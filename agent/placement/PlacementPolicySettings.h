#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/ClusterConfigValues.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/zeb.cluster.h"

namespace Ivex {
namespace Placement {

// The cluster's HA configuration as placement needs it, and the agent's own
// placement timers. Guarded by the placement manager's engine-configuration
// lock: every reader and writer holds it.
class PlacementPolicySettings : public Lattix::ObjectImpl {
public:
   PlacementPolicySettings();

   // The "ovo." timers, once, at the manager's Init.
   void ReadSettings();
   static constexpr int32_t kMediumPriority = 3;

   // 0 "disabled" to 5 "highest"; "clusterRestartPriority" means the cluster's.
   int32_t GetVmRestartPriority(const std::string& vmId);
   // With guard held (fatal otherwise).
   bool NeedsReadinessCheck(const Lattix::Ref<Zeb::Cluster::VmReadiness>& readiness, bool isClusterDefault);
   void Dump(Lattix::Writer* writer);

   // "disabled" 0 … "highest" 5; false for any other name.
   static bool RestartPriorityNumber(const std::string& name, int32_t& number);
   // "poweredOn" 1, "guestHbStatusGreen" 2, "appHbStatusGreen" 3, else 0.
   static int32_t ReadyConditionNumber(const std::string& name);

   // The engine-configuration lock that guards this object, set by its owner.
   YoxMutex* guard = nullptr;

   int32_t _reevaluationIntervalSeconds = 60;
   int32_t _executionTimeoutSeconds = 480;
   int32_t _initialExpBackOffSeconds = 60;
   int32_t retryDelaySeconds = 120;
   int32_t maxRetryDelaySeconds = 1800;
   int32_t _delayRecordRemovalSeconds = 65;
   bool _isFailoverEnabled = true;
   bool _isHostMonitoringEnabled = true;
   Ivex::Cluster::ClusterConfigValues _qavOptions;
   Lattix::Ref<Zeb::Cluster::QavVmSettings> _clusterVmDefaults;
   std::unordered_map<std::string, Lattix::Ref<Zeb::Cluster::QavVmSettings>> _qavVmSettings;
   Lattix::Ref<Zeb::Cluster::VmReadiness> clusterVmReadiness;
   std::unordered_map<std::string, Lattix::Ref<Zeb::Cluster::VmReadiness>> vmReadiness;
   // VM id to the VMs it depends on.
   std::unordered_map<std::string, std::vector<std::string>> dependencies;
   std::unordered_set<std::string> _failoverHosts;
};

} // namespace Placement
} // namespace Ivex
