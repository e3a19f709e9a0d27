#pragma once

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Cluster {

// The cluster manager's logger "Cluster", created on first use.
Lattix::Service::Logger* GetClusterLogger();

template <typename... Arguments>
void ClusterLog(int32_t level, const char* format, const Arguments&... arguments)
{
   Lattix::Service::Logger* logger = GetClusterLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace Cluster
} // namespace Ivex
