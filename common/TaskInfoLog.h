#pragma once

#include <cstdint>

#include "common/YoxLog.h"
#include "lattix/main/Logger.h"

// The lines of the task-information publishing classes, through their
// component logger.
namespace TaskInfoLog {

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = YoxLog::GetTaskInfoLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace TaskInfoLog
