#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Placement {

// The placement module's logger "Placement", a child of the default logger,
// created on first use.
Lattix::Service::Logger* GetPlacementLogger();

template <typename... Arguments>
void PlaceLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetPlacementLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void PlaceLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = GetPlacementLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

} // namespace Placement
} // namespace Ivex
