#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/notifications/Change.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

// The application state a VM's guest reports (peer message type 9).
class VmAppStateChange : public Change {
public:
   VmAppStateChange(const std::string& vmId, const std::optional<int32_t>& appState) : vmId(vmId), appState(appState)
   {
   }

   // An empty record read from text; false (logged) when the text does not read.
   static bool Create(const std::string& text, Lattix::Ref<VmAppStateChange>& out);

   void Serialize(std::string& out) override;
   bool Deserialize(const std::string& text) override;
   int32_t GetMsgType() override { return 9; }
   bool Apply() override;

   std::string vmId;
   // An ordinal of the host API's application state enumeration.
   std::optional<int32_t> appState;
};

} // namespace Notifications
} // namespace Ivex
