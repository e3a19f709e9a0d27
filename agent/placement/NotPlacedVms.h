#pragma once

#include <string>

#include "agent/interfaces/PlacementRequestInfo.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/Pandl/zeb.event.h"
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

// Stamps a VM event of placement: the local time now, the change tag of the
// current long-running operation (empty outside one), no template, the VM.
void StampVmEvent(Zeb::Event::VmEvent& event, const std::string& vmId);

// A new VM event of that type, stamped; not posted.
template <typename EventType>
Lattix::Ref<EventType> MakeVmEvent(const std::string& vmId)
{
   Lattix::Ref<EventType> event(EventType::Create());
   StampVmEvent(*event, vmId);
   return event;
}

} // namespace Placement
} // namespace Ivex
