#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent/notifications/Change.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

// A host's request that the master reserve capacity for VMs it is about to
// terminate (peer message type 28).
class VmReservationRequest : public Change {
public:
   using PlacementTypes = std::map<std::string, int32_t>;

   VmReservationRequest(const PlacementTypes& placementTypes, const std::string& hostId, int64_t issueTime)
      : placementTypes(placementTypes), hostId(hostId), issueTime(issueTime)
   {
   }

   // An empty record read from text; false when the text does not read.
   static bool Create(const std::string& text, Lattix::Ref<VmReservationRequest>& out);

   void Serialize(std::string& out) override;
   // A request with no VM does not read.
   bool Deserialize(const std::string& text) override;
   int32_t GetMsgType() override { return 28; }
   std::string ToString() override;
   using Change::ToString;
   // Nothing to apply.
   bool Apply() override { return true; }

   // VM id to Ivex::PlacementType.
   PlacementTypes placementTypes;
   // The requesting host.
   std::string hostId;
   // Monotonic microseconds.
   int64_t issueTime = 0;
};

} // namespace Notifications
} // namespace Ivex
