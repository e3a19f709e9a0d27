#include "agent/placement/NotPlacedVms.h"

#include "agent/interfaces/EventManager.h"
#include "common/YoxLRO.h"
#include "lattix/system/DateTime.h"

namespace Ivex {
namespace Placement {

namespace {

const char* const kStatusNames[] = {"InvalidRequest", "VmCannotPlace", "VmAlreadyBeingPlaced", "VmInaccessible",
                                    "WaitingForDependencies"};

std::string StatusName(Ivex::NotPlacedVmInfo::VmStatus status)
{
   const int32_t value = static_cast<int32_t>(status);
   if (value < 0 || value >= int32_t(sizeof(kStatusNames) / sizeof(kStatusNames[0]))) {
      return std::string();
   }
   return kStatusNames[value];
}

} // namespace

void AddNotPlacedVm(const std::string& vmId, Ivex::NotPlacedVmInfo::VmStatus status, const std::string& typeName,
                    const Lattix::Ref<Plexo::MethodFault>& fault, const Lattix::Ref<Plexo::MethodFault>& eventFault,
                    const std::string& hostId, NotPlacedList& list)
{
   Lattix::Ref<Ivex::NotPlacedVmInfo> info(Ivex::NotPlacedVmInfo::Create());
   info->SetVm(vmId);
   info->SetVmStatus(StatusName(status));
   info->SetPlacementType(typeName);
   info->SetFault(fault.Get());
   info->SetEventFault(eventFault.Get());
   if (!hostId.empty()) {
      info->SetHost(hostId);
   }
   list.push_back(info);
}

void AddNotPlacedVm(const std::string& vmId, Ivex::NotPlacedVmInfo::VmStatus status, const std::string& typeName,
                    const Lattix::Ref<Plexo::MethodFault>& fault, NotPlacedList& list)
{
   AddNotPlacedVm(vmId, status, typeName, fault, fault, std::string(), list);
}

void StampVmEvent(Zeb::Event::VmEvent& event, const std::string& vmId)
{
   event.SetKey(0);
   event.SetChainId(0);
   event.SetCreatedTime(Lattix::System::DateTime::GetLocalNow());
   event.SetUserName("");
   YoxLRO* current = YoxLRO::GetCurrent();
   if (current != nullptr) {
      event.SetChangeTag(current->GetEventTag());
   }
   event.SetTemplate(false);
   Ivex::SetEventVm(&event, vmId);
}

} // namespace Placement
} // namespace Ivex
