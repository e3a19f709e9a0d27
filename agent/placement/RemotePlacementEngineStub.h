#pragma once

#include <cstdint>
#include <string>

#include "agent/placement/PlacementEngine.h"
#include "agent/interfaces/PlacementRequestInfo.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Placement {

// The management server's engine: publishes the request as the agent API
// object's vmPlacementRequest and waits for SetPlacementUpdate; silence, a
// hand-back or a failed publication sends the request to the simple engine.
class RemotePlacementEngineStub : public PlacementEngineImpl {
public:
   RemotePlacementEngineStub();

   bool SendPlacementRequest(const Lattix::Ref<Ivex::PlacementRequest>& request) override;
   bool PlaceVms(const Lattix::Ref<PlacementRequestInfo>& info) override;
   void ProcessPlacementUpdate(const Lattix::Ref<Ivex::PlacementUpdate>& update) override;

   // Hands the outstanding request to the simple engine when it has this id.
   void FailRequest(int32_t requestId);

private:
   // thisHostId replaces localKey in excludeHosts.
   Lattix::Ref<Ivex::PlacementRequestEntry> BuildRequestEntry(const PlacementRequestInfo& info,
                                                              const CompatibleHostMap& compatibleHosts,
                                                              const std::string& placementKey,
                                                              const Inventory::Vm& vm,
                                                              const std::string& thisHostId,
                                                              const std::string& localKey);
   // Among the agent, Jemt and other VMs, in that order; null when absent.
   Lattix::Ref<Inventory::Vm> FindRequestVm(const PlacementRequestInfo& info, const std::string& vmId);

   Lattix::Ref<YoxMutex> requestLock;
   Lattix::Ref<PlacementRequestInfo> outstandingRequest;
};

} // namespace Placement
} // namespace Ivex
