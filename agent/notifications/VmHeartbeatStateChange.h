#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/Change.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

// A VM's heartbeat signals as its host's monitor saw them (peer message type 8).
class VmHeartbeatStateChange : public Change {
public:
   explicit VmHeartbeatStateChange(const std::string& vmId) : vmId(vmId) {}

   // An empty record read from text; false (logged) when the text does not read.
   static bool Create(const std::string& text, Lattix::Ref<VmHeartbeatStateChange>& out);

   void Serialize(std::string& out) override;
   bool Deserialize(const std::string& text) override;
   int32_t GetMsgType() override { return 8; }
   bool Apply() override;

   std::string vmId;
   // Ordinals of the host API's status enumerations.
   std::optional<int32_t> guestHB;
   Inventory::TriState guestKernelCrashed = Inventory::TRI_STATE_UNSET;
   std::optional<int32_t> appHB;
   std::optional<int32_t> toolsStatus;
   Inventory::TriState onlineStandby = Inventory::TRI_STATE_UNSET;
};

} // namespace Notifications
} // namespace Ivex
