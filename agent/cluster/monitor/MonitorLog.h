#pragma once

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Monitor {

// The address monitors' logger "Monitor", created on first use.
Lattix::Service::Logger* GetMonitorLogger();

template <typename... Arguments>
void MonitorLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetMonitorLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace Monitor
} // namespace Ivex
