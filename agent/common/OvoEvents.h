#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Ivex {

// A management event as the agent posts it: its type id, its severity
// ("info", "warning", "error") and its named arguments, in order.
struct OvoEvent {
   std::string typeId;
   std::string severity;
   std::vector<std::pair<std::string, std::string>> arguments;
};

// Where posted events go: the agent's event manager.
class OvoEventSink {
public:
   virtual void PostOvoEvent(const OvoEvent& event) = 0;

protected:
   ~OvoEventSink() = default;
};

// The process-wide sink; null drops every event. Set once at start-up,
// before any module posts.
void SetOvoEventSink(OvoEventSink* sink);
// Hands the event to the sink, if there is one.
void PostOvoEvent(const OvoEvent& event);

} // namespace Ivex
