#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace boost {
namespace system {
class system_error;
}
} // namespace boost

namespace Lattix {

class Object;

namespace Service {

// (logger, level, format, typed values): the values become formatter
// arguments on the caller's stack. The caller has tested the level.
template <typename... Arguments>
void LogTyped(Logger* logger, int32_t level, const char* format, const Arguments&... arguments)
{
   Logger::Log(logger, level, format, arguments...);
}

template <typename... Arguments>
void LogTyped(const Ref<Logger>& logger, int32_t level, const char* format,
              const Arguments&... arguments)
{
   Logger::Log(logger.Get(), level, format, arguments...);
}

} // namespace Service

namespace System {

// The logger "IO.Connection" of the stream layer.
Service::Logger* GetConnectionLogger();
// The logger "IO" of the socket layer's option and shutdown steps.
Service::Logger* GetIoLogger();

// Logs a failed stream operation at "warning" on "IO.Connection", with the
// whole milliseconds since startMicros (monotonic clock); through the
// throttle of its message, as a peer's resets can repeat it at will.
void LogStreamTrace(const char* message, const Object* stream,
                    const boost::system::system_error& error, int64_t startMicros);

} // namespace System
} // namespace Lattix
