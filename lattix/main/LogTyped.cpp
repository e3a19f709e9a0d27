/*
 * Holds the two loggers of the stream and socket layers and writes the warning for a failed stream
 * operation. Each logger is built on first use, so code running earlier in static initialisation
 * gets a valid one, and the static object below makes sure both exist by the end of this unit's
 * initialisation.
 */
#include "lattix/main/LogTyped.h"

#include <boost/system/system_error.hpp>

#include "lattix/main/LineThrottle.h"
#include "lattix/posix/Time.h"

namespace Lattix {
namespace System {

namespace {

// Never destroyed: pool threads may still log while the process exits.
Ref<Service::Logger>& ConnectionLogger()
{
   static Ref<Service::Logger>* logger = new Ref<Service::Logger>;
   if (logger->IsNull()) {
      Service::InitStaticLogger(*logger, "IO.Connection");
   }
   return *logger;
}

Ref<Service::Logger>& IoLogger()
{
   static Ref<Service::Logger>* logger = new Ref<Service::Logger>;
   if (logger->IsNull()) {
      // Level 1 is "quiet" in the level table, so ordinary records are off here until something
      // raises it.
      Service::InitStaticLogger(*logger, "IO", 1);
   }
   return *logger;
}

// Built during static initialisation, as the stream layer's unit does.
struct ConnectionLoggerInit {
   ConnectionLoggerInit()
   {
      ConnectionLogger();
      IoLogger();
   }
} connectionLoggerInit;

} // namespace

Service::Logger* GetConnectionLogger()
{
   return ConnectionLogger().Get();
}

Service::Logger* GetIoLogger()
{
   return IoLogger().Get();
}

void LogStreamTrace(const char* message, const Object* stream,
                    const boost::system::system_error& error, int64_t startMicros)
{
   Service::Logger* logger = GetConnectionLogger();
   std::string prefix;
   // The level is tested first, so a switched-off warning never reaches the throttle.
   if (!LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING) || !Service::GetLineThrottle(message).Admit(prefix)) {
      return;
   }
   int64_t durationMillis = (GetMonotonicTimeMicros() - startMicros) / 1000;
   Service::LogTyped(logger, Service::LOG_WARNING, "%1%2; %3 e: %4, async: %5, duration: %6msec", prefix,
                     message, stream, error, false, durationMillis);
}

} // namespace System
} // namespace Lattix
