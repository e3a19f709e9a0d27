#pragma once

#include <cstdint>
#include <functional>

namespace Zeb { namespace Host { class SystemResourceInfo; }}

namespace YoxQav {

// Writes one changed pool's configuration to the host; throws a framework
// exception when that fails.
using ResourcePoolUpdate = std::function<void(Zeb::Host::SystemResourceInfo* pool)>;

// Finds the agent's pool "host/zeb/halden/ovo" in the host's tree below root,
// with its parent and grandparent, and when the agent's memory limit is below
// requiredLimit (megabytes) makes the grandparent unlimited, grows the parent's
// reservation and limit by the shortfall and sets the agent's limit, writing
// each changed pool through update in that order. Every failure throws
// Plexo::Fault::SystemError::Exception; pools already written stay written.
void ConfigureOvoResourcePool(Zeb::Host::SystemResourceInfo* root, int64_t requiredLimit,
                              const ResourcePoolUpdate& update);

} // namespace YoxQav
