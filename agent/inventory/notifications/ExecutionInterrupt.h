#pragma once

#include <string>

#include "agent/inventory/InventoryObjects.h"
#include "agent/inventory/notifications/Change.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Ivex {
namespace Notifications {

// A VM the local VM monitor saw raise a question (question set) or leave the
// host (moId and unregistered set).
class ExecutionInterrupt : public Change {
public:
   explicit ExecutionInterrupt(const std::string& vmId) : vmId(vmId) {}

   std::string vmId;
   // The host agent's id of the VM; empty unless set.
   std::string moId;
   Inventory::TriState unregistered = Inventory::TRI_STATE_UNSET;
   // The question that interrupted the VM; null unless set.
   Lattix::Ref<Zeb::Vm::QuestionInfo> question;
};

} // namespace Notifications
} // namespace Ivex
