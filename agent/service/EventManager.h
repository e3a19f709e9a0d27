#pragma once

#include <string>

#include "lattix/main/Object.h"

namespace Zeb {
namespace Event {
class Event;
} // namespace Event
} // namespace Zeb

// The agent's event manager: stamps the events the modules report with this
// host and delivers them.
class EventManager : public virtual Lattix::Object {
public:
   // The cluster manager's word on this host's id.
   virtual void SetLocalHostId(const std::string& hostId) = 0;
   // Stamps the event with this host when its id is known.
   virtual void LogEvent(Zeb::Event::Event* event) = 0;
   // Queues the event for delivery and returns at once.
   virtual void PostEvent(Zeb::Event::Event* event) = 0;
};

namespace Ivex {

// The process event manager; fatal before one is installed.
EventManager* GetEventManager();
// Installs the process event manager, releasing an earlier one; null removes it.
void SetEventManager(EventManager* manager);

// Replaces the event's VM argument by one for the VM id; nothing for an empty id.
void SetEventVm(Zeb::Event::Event* event, const std::string& vmId);
// Replaces the event's datastore argument by one for the datastore id, even an empty one.
void SetEventDatastore(Zeb::Event::Event* event, const std::string& datastoreId);

} // namespace Ivex
