#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace Lattix {
namespace Service {

// The application's own lines go to the default logger, whose level is
// tested before anything is formatted.
inline void AppLog(int32_t level, const char* text)
{
   Logger* logger = GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, text);
   }
}

template <typename... Arguments>
void AppLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Logger* logger = GetDefaultLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace Service
} // namespace Lattix
