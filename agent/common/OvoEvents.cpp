#include "agent/common/OvoEvents.h"

#include <atomic>

namespace Ivex {
namespace {

std::atomic<OvoEventSink*>& Sink()
{
   static std::atomic<OvoEventSink*> sink{nullptr};
   return sink;
}

} // namespace

void SetOvoEventSink(OvoEventSink* sink) { Sink().store(sink); }

void PostOvoEvent(const OvoEvent& event)
{
   OvoEventSink* sink = Sink().load();
   if (sink != nullptr) {
      sink->PostOvoEvent(event);
   }
}

} // namespace Ivex
