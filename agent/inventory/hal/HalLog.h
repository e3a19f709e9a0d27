#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace OvoInvtHost {

// The host layer's logger "Hal", a child of the default logger, created on
// first use (the module initialisation makes sure it exists).
Lattix::Service::Logger* GetHalLogger();

template <typename... Arguments>
void HalLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetHalLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void HalLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = GetHalLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

} // namespace OvoInvtHost
