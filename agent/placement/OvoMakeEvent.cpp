#include "agent/placement/OvoMakeEvent.h"

#include "agent/interfaces/OvoPostEvent.h"
#include "plexo/schema/Pandl/zeb.event.h"

Lattix::Ref<Zeb::Event::EventEx> OvoMakeEvent(const std::string& vmId, const std::string& eventTypeId,
                                              const std::string& severity,
                                              const Lattix::Ref<Plexo::DataArray<Plexo::KeyAnyValue>>& arguments,
                                              const std::optional<std::string>& message)
{
   return Ivex::Execution::BuildEvent(vmId, eventTypeId, severity, message, arguments, std::nullopt, std::nullopt,
                                      std::nullopt, nullptr);
}
