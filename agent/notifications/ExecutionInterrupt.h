#pragma once

#include <optional>
#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/Change.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Ivex {
namespace Notifications {

// A VM the local VM monitor saw raise a question (question set) or leave the
// host (moId and removed set).
class ExecutionInterrupt : public Change {
public:
   explicit ExecutionInterrupt(const std::string& vmId) : vmId(vmId) {}

   std::string vmId;
   // The host agent's id of the VM; empty unless set.
   std::string moId;
   // Whether the host agent no longer has the VM; unset unless told.
   std::optional<bool> removed;
   // The question that interrupted the VM; null unless set.
   Lattix::Ref<Zeb::Vm::QuestionInfo> question;
};

} // namespace Notifications
} // namespace Ivex
