#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Policies {

// The failure-response policies' logger "Policy", a child of the default
// logger, created on first use.
Lattix::Service::Logger* GetPolicyLogger();

template <typename... Arguments>
void PolicyLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetPolicyLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void PolicyLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = GetPolicyLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

inline bool PolicyLogEnabled(int32_t level)
{
   return LATTIX_LOG_ENABLED(GetPolicyLogger(), level);
}

} // namespace Policies
} // namespace Ivex
