#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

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

// Module start: creates the process event manager, installs it and starts it.
bool InitEventManager();

namespace Ivex {

// The process event manager; fatal before one is installed.
EventManager* GetEventManager();
// Installs the process event manager, releasing an earlier one; null removes it.
void SetEventManager(EventManager* manager);
// The installed manager, or null.
Lattix::Ref<EventManager> FindEventManager();

// Replaces the event's host argument by one for the host id, even an empty one.
void SetEventHost(Zeb::Event::Event* event, const std::string& hostId);
// Replaces the event's VM argument by one for the VM id; nothing for an empty id.
void SetEventVm(Zeb::Event::Event* event, const std::string& vmId);
// Replaces the event's datastore argument by one for the datastore id, even an empty one.
void SetEventDatastore(Zeb::Event::Event* event, const std::string& datastoreId);

// Whether the tagged event was made on this host: its tag is this host's, or
// was made before the host had an id.
bool IsLocalEvent(const Zeb::Event::Event* event, const std::string& hostId);
// Puts the host id in front of a tag made before the host had one and names
// the host in the event; false when the tag already had a host id.
bool CompleteEventTag(const std::string& hostId, Zeb::Event::Event* event);
// "EventEx=<type id> vm=<id> host=<id> tag=<tag>", or "Event=<API type> ..." for another event.
void DescribeEvent(const Zeb::Event::Event* event, std::string& out);

} // namespace Ivex
