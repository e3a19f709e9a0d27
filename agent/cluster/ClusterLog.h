#pragma once

#include <string>

#include "lattix/main/Logger.h"

namespace Ivex {
namespace Cluster {

// The cluster manager's logger "Cluster", created on first use.
Lattix::Service::Logger* GetClusterLogger();

// Text a peer sent, fit for one log line: every control byte (NUL, line
// ends and tab among them), DEL and the backslash as "\x" and two
// lower-case hexadecimal digits; other bytes as they are.
std::string EscapePeerText(const std::string& text);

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
