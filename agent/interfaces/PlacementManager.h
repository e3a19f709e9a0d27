#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/ClusterConfigValues.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Notifications {
class HostStateChange;
} // namespace Notifications

namespace Placement {

// A fault with the host it concerns (empty when none); defined by the
// placement module.
class FaultWithHostInfo;

// The placement manager as the other modules reach it; implemented by the
// placement module, which runs on the master.
class PlacementManager : public virtual Lattix::Object {
public:
   using VmTypes = std::map<std::string, Ivex::PlacementType>;
   using VmTypeMultimap = std::multimap<std::string, Ivex::PlacementType>;
   // VM id to the dotted type name of the fault that failed it.
   using FailedVms = std::unordered_map<std::string, std::string>;
   using VmIdSet = std::unordered_set<std::string>;
   // VM id to (host id, type) of its pending execution.
   using VmsBeingPlaced = std::unordered_map<std::string, std::pair<std::string, Ivex::PlacementType>>;
   using ResourceFaults = std::unordered_map<std::string, Lattix::Ref<FaultWithHostInfo>>;

   virtual void AddVmsToPlace(const VmTypes& vms) = 0;
   virtual void AddDelayedVms(const VmTypes& vms, int32_t delaySeconds) = 0;
   // now: monotonic microseconds.
   virtual void AddDelayedVmsAt(const VmTypes& vms, int32_t delaySeconds, int64_t now) = 0;
   virtual void PlaceVmsNow(const std::set<std::string>& vmIds) = 0;
   virtual void CancelPlacement(const VmTypeMultimap& vms) = 0;
   // The priority the execution scheduler runs the VM's action at; enabled is
   // false when the VM's restart priority is "disabled".
   virtual void GetRestartPriority(Ivex::PlacementType type, const std::string& vmId, bool& enabled,
                                   int32_t& priority) = 0;
   // Failed executions reported by a host; opId: the command's or action's.
   virtual void HandleFailedPlacement(Ivex::PlacementType type, const std::string& hostId, const FailedVms& failed,
                                      const std::string& opId) = 0;
   virtual void GetVmsBeingPlaced(VmsBeingPlaced& out) = 0;
   // Records the host chosen for the VM's pending execution; false when that
   // record cannot be updated.
   virtual bool SetVmExecutionHost(const std::string& vmId, const std::string& hostId) = 0;
   virtual void PostResourceEvents(const ResourceFaults& faults) = 0;
   virtual Lattix::Ref<Ivex::ConfigInfoEx> GetEngineConfig() = 0;
   virtual Ivex::Cluster::ClusterConfigValues GetConfigValues() = 0;
   virtual void OnHostStateChanges(const std::vector<Lattix::Ref<Notifications::HostStateChange>>& changes) = 0;
   // Results of terminations without lock-owner check, from the host that ran them.
   virtual void HandleTerminateResults(const VmIdSet& completed, const FailedVms& failed,
                                       const std::string& hostId) = 0;
   virtual void SetEngineConfig(const Lattix::Ref<Ivex::ConfigInfoEx>& config) = 0;

protected:
   virtual ~PlacementManager() = default;
};

// The process-wide manager; null until the placement module sets it (and in
// the shipped program until placement exists). Tests install their own; null
// clears it.
Lattix::Ref<PlacementManager> GetPlacementManager();
void SetPlacementManager(const Lattix::Ref<PlacementManager>& manager);

} // namespace Placement
} // namespace Ivex
