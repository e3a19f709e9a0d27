#pragma once

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Notifications {

// The inventory module's logger "Invt", created on first use; the records
// log through it too.
Lattix::Service::Logger* GetInvtLogger();

template <typename... Arguments>
void InvtLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetInvtLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void InvtLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = GetInvtLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

} // namespace Notifications
} // namespace Ivex
