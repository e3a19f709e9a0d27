#pragma once

#include <cstdint>

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Execution {

// The execution module's logger "Execution", a child of the default logger,
// created on first use (InitModule uses it first).
Lattix::Service::Logger* GetExecLogger();

template <typename... Arguments>
void ExecLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetExecLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

inline void ExecLog(int32_t level, const char* format)
{
   Lattix::Service::Logger* logger = GetExecLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format);
   }
}

} // namespace Execution
} // namespace Ivex
