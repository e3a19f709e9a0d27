#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Dakt {

// The reservation module's logger "Dakt", a child of the default logger,
// created on first use.
Lattix::Service::Logger* GetDaktLogger();

template <typename... Arguments>
void DaktLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetDaktLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void DaktLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = GetDaktLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

} // namespace Dakt
} // namespace Ivex
