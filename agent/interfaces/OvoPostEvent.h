#pragma once

#include <optional>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {
class MethodFault;
} // namespace Plexo

namespace Zeb {
namespace Event {
class EventEx;
} // namespace Event
} // namespace Zeb

namespace Ivex {
namespace Execution {

// The one way the agent builds an HA event: the given type, severity and
// texts, the change tag of the calling thread's long-running operation (empty
// outside one), stamped by the event manager with this host and given the VM
// of the id (none for an empty id). Not yet queued for delivery.
Lattix::Ref<Zeb::Event::EventEx> BuildEvent(const std::string& vmId, const std::string& eventTypeId,
                                            const std::string& severity, const std::optional<std::string>& message,
                                            const Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments,
                                            const std::optional<std::string>& objectId,
                                            const std::optional<std::string>& objectType,
                                            const std::optional<std::string>& objectName,
                                            const Lattix::Ref<Plexo::MethodFault>& fault);

} // namespace Execution
} // namespace Ivex

// Builds the event without message or object texts and hands it to the event
// manager, which delivers it asynchronously.
void OvoPostEvent(const std::string& vmId, const std::string& eventTypeId, const std::string& severity,
                  const Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments,
                  const Lattix::Ref<Plexo::MethodFault>& fault);
