#pragma once

#include <string>

#include "agent/placement/PlacementRequestInfo.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Placement {

// Appends a not-placed entry; host only when not empty.
void AddNotPlacedVm(const std::string& vmId, Ivex::NotPlacedVmInfo::VmStatus status, const std::string& typeName,
                    const Lattix::Ref<Plexo::MethodFault>& fault, const Lattix::Ref<Plexo::MethodFault>& eventFault,
                    const std::string& hostId, NotPlacedList& list);
// The fault as both fault and event fault, no host.
void AddNotPlacedVm(const std::string& vmId, Ivex::NotPlacedVmInfo::VmStatus status, const std::string& typeName,
                    const Lattix::Ref<Plexo::MethodFault>& fault, NotPlacedList& list);

} // namespace Placement
} // namespace Ivex
