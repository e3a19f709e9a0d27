/*
 * Builds HA events and hands them to the event manager. BuildEvent fills a new event, passes it
 * through LogEvent and then attaches the VM; OvoPostEvent calls it without message or object texts
 * and queues the result with PostEvent. A caller using BuildEvent directly must post the event
 * itself.
 */
#include "agent/interfaces/OvoPostEvent.h"

#include "agent/interfaces/EventManager.h"
#include "common/YoxLRO.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Execution {
namespace {

std::string CurrentEventTag()
{
   // A thread running no long-running operation has no current one, so the tag is then empty.
   YoxLRO* current = YoxLRO::GetCurrent();
   return current != nullptr ? current->GetEventTag() : std::string();
}

} // namespace

Lattix::Ref<Zeb::Event::EventEx> BuildEvent(const std::string& vmId, const std::string& eventTypeId,
                                            const std::string& severity, const std::optional<std::string>& message,
                                            const Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments,
                                            const std::optional<std::string>& objectId,
                                            const std::optional<std::string>& objectType,
                                            const std::optional<std::string>& objectName,
                                            const Lattix::Ref<Plexo::MethodFault>& fault)
{
   Lattix::Ref<Zeb::Event::EventEx> event(Zeb::Event::EventEx::Create());
   event->SetKey(0);
   event->SetChainId(0);
   event->SetCreatedTime(Lattix::System::DateTime::GetLocalNow());
   event->SetUserName("");
   // Read from the calling thread, so building the event on another thread would lose the
   // operation's tag.
   event->SetChangeTag(CurrentEventTag());
   event->SetEventTypeId(eventTypeId);
   event->SetSeverity(severity);
   // Absent optionals and null references leave their property untouched, while a present but
   // empty string is still set.
   if (message) {
      event->SetMessage(*message);
   }
   if (arguments) {
      event->SetArguments(arguments.Get());
   }
   if (objectId) {
      event->SetObjectId(*objectId);
   }
   if (objectType) {
      event->SetObjectType(*objectType);
   }
   if (objectName) {
      event->SetObjectName(*objectName);
   }
   if (fault) {
      event->SetFault(fault.Get());
   }
   // LogEvent runs before SetEventVm, so it cannot count on the VM given by vmId being on the
   // event.
   GetEventManager()->LogEvent(event.Get());
   SetEventVm(event.Get(), vmId);
   return event;
}

} // namespace Execution
} // namespace Ivex

void OvoPostEvent(const std::string& vmId, const std::string& eventTypeId, const std::string& severity,
                  const Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments,
                  const Lattix::Ref<Plexo::MethodFault>& fault)
{
   Lattix::Ref<Zeb::Event::EventEx> event = Ivex::Execution::BuildEvent(
      vmId, eventTypeId, severity, std::nullopt, arguments, std::nullopt, std::nullopt, std::nullopt, fault);
   // Posting comes last, once the VM is attached, so delivery gets the complete event.
   Ivex::GetEventManager()->PostEvent(event.Get());
}
