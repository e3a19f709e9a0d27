#include "lattix/posix/HandleChecker.h"

#include <sys/resource.h>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>

#include "lattix/main/Exception.h"
#include "lattix/posix/ProcessLimit.h"
#include "lattix/system/File.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

using Service::Logger;

HandleChecker::HandleChecker(const std::string& directory) : ResourceChecker("Handle checker"), directory_(directory)
{
}

void HandleChecker::SetSystemLimit(int32_t limit)
{
   SetProcessLimit(GetLogger(), RLIMIT_NOFILE, limit, "Failed to set system limit to %1, reason: %2",
                   "Set system limit to %1");
}

int64_t HandleChecker::GetCurrentUsage()
{
   Ref<File> directory;
   GetSystemFactory()->CreateFile(directory_, directory);
   std::deque<Ref<File>> entries;
   std::shared_ptr<SystemException> error;
   // A path that is no directory lists nothing without an error: a failure too.
   bool listed = directory->IsDirectory();
   if (listed) {
      directory->ListEntries(std::numeric_limits<uint64_t>::max(), entries, error);
      listed = !error;
   }
   if (!listed) {
      Logger* logger = GetLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
         Logger::Log(logger, Service::LOG_WARNING, "Could not list %1, handle usage will be incorrectly reported",
                     directory_);
      }
      return -1;
   }
   return static_cast<int64_t>(entries.size());
}

void CreateHandleChecker(Ref<ResourceChecker>& out)
{
   out = new HandleChecker();
}

} // namespace System
} // namespace Lattix
