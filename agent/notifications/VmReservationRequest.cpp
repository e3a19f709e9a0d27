/*
 * Writes a reservation request as text and reads it back: the number of VMs, an id and placement
 * type for each, then the host and the issue time. Reading stops at the first token that fails and
 * logs nothing.
 */
#include "agent/notifications/VmReservationRequest.h"

#include "agent/notifications/StateChangeText.h"

namespace Ivex {
namespace Notifications {

bool VmReservationRequest::Create(const std::string& text, Lattix::Ref<VmReservationRequest>& out)
{
   out = new VmReservationRequest(PlacementTypes(), std::string(), 0);
   return out->Deserialize(text);
}

// Each id is followed directly by its number: the reader knows where a string ends.
void VmReservationRequest::Serialize(std::string& out)
{
   StateChangeWriter writer;
   writer.Count(placementTypes.size());
   // Keeps the count apart from the length in front of the first id; without it the digits would
   // run together.
   writer.Space();
   for (const auto& entry : placementTypes) {
      writer.String(entry.first);
      writer.Number(entry.second);
      writer.Space();
   }
   writer.String(hostId);
   writer.Number(issueTime);
   out = writer.Text();
}

bool VmReservationRequest::Deserialize(const std::string& text)
{
   StateChangeReader reader(text);
   int32_t count = 0;
   // Count has already refused a negative number, so this leaves at least one VM to read.
   if (!reader.Count(count) || count == 0) {
      return false;
   }
   for (int32_t index = 0; index < count; ++index) {
      std::string vmId;
      int32_t placementType = 0;
      if (!reader.String(vmId) || !reader.Number(placementType)) {
         return false;
      }
      // A repeated id keeps its last type, so the map can end up smaller than the count.
      placementTypes[vmId] = placementType;
   }
   return reader.String(hostId) && reader.Number(issueTime);
}

std::string VmReservationRequest::ToString()
{
   std::string text = "hostId=" + hostId + " issueTime=" + std::to_string(issueTime);
   for (const auto& entry : placementTypes) {
      text += " vmId=" + entry.first + " placementType=" + std::to_string(entry.second);
   }
   return text;
}

} // namespace Notifications
} // namespace Ivex
