#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Ivex {
namespace Placement {

using HostIdSet = std::unordered_set<std::string>;
// VM id (of the VM object, not its placement key) to the hosts it may run on.
using CompatibleHostMap = std::unordered_map<std::string, HostIdSet>;
// Placement key to placement type name.
using TypeMap = std::unordered_map<std::string, std::string>;
using LiveHostMap = std::unordered_map<std::string, Lattix::Ref<Inventory::Host>>;
using InventoryVms = std::vector<Lattix::Ref<Inventory::Vm>>;
using NotPlacedList = std::list<Lattix::Ref<Ivex::NotPlacedVmInfo>>;

// One prepared request as an engine receives it; the remote engine only reads
// it, the simple engine erases from the three groups what its pre-pass settles.
class PlacementRequestInfo : public Lattix::ObjectImpl {
public:
   CompatibleHostMap compatibleHosts;
   CompatibleHostMap jemtCompatibleHosts;
   TypeMap types;
   // Live and not in maintenance mode.
   LiveHostMap liveHosts;
   // In placement order.
   InventoryVms otherVms;
   NotPlacedList notPlacedVms;
   int32_t requestId = -1;
   InventoryVms jemtVms;
   InventoryVms agentVms;
};

} // namespace Placement
} // namespace Ivex
