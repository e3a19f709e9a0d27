#include "lattix/posix/ProcessLimit.h"

#include <sys/resource.h>

#include <cerrno>

#include "lattix/posix/CrashHandler.h"

namespace Lattix {
namespace System {

using Service::Logger;

void SetProcessLimit(Logger* logger, int resource, int32_t limit, const char* failedFormat, const char* doneFormat)
{
   struct rlimit value;
   value.rlim_cur = static_cast<rlim_t>(limit);
   value.rlim_max = static_cast<rlim_t>(limit);
   if (setrlimit(static_cast<__rlimit_resource_t>(resource), &value) != 0) {
      int error = errno;
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Logger::Log(logger, Service::LOG_ERROR, failedFormat, limit, ErrnoText(error));
      }
      return;
   }
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_INFO)) {
      Logger::Log(logger, Service::LOG_INFO, doneFormat, limit);
   }
}

} // namespace System
} // namespace Lattix
