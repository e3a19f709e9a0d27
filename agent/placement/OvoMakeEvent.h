#pragma once

#include <optional>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"

namespace Zeb {
namespace Event {
class EventEx;
} // namespace Event
} // namespace Zeb

// The agent's generic event of that type and severity with the arguments and
// message, the VM when the id is not empty, this host, the creation time and
// the change tag of the calling thread's long-running operation; not posted.
Lattix::Ref<Zeb::Event::EventEx> OvoMakeEvent(const std::string& vmId, const std::string& eventTypeId,
                                              const std::string& severity,
                                              const Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments,
                                              const std::optional<std::string>& message);
