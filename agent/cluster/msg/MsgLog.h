#pragma once

#include "lattix/main/Logger.h"

namespace MsgLib {

// The transport's logger "Message", created on first use.
Lattix::Service::Logger* GetLogger();

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace MsgLib
