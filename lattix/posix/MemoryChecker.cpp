#include "lattix/posix/MemoryChecker.h"

#include <sys/resource.h>

#include <cstdio>
#include <memory>

#include "lattix/posix/ProcessLimit.h"

namespace Lattix {
namespace System {

using Service::Logger;

namespace {

constexpr size_t kLineLength = 4096;

struct FileCloser {
   void operator()(FILE* file) const { fclose(file); }
};

} // namespace

MemoryChecker::MemoryChecker(const std::string& statusPath)
   : ResourceChecker("Memory checker"), statusPath_(statusPath)
{
}

void MemoryChecker::SetSystemLimit(int32_t limit)
{
   SetProcessLimit(GetLogger(), RLIMIT_AS, limit, "Failed to set system limit to %1, reason: %2\n",
                   "Set system limit to %1\n");
}

int64_t MemoryChecker::GetCurrentUsage()
{
   std::unique_ptr<FILE, FileCloser> status(fopen(statusPath_.c_str(), "r"));
   if (!status) {
      Logger* logger = GetLogger();
      if (LATTIX_LOG_ENABLED(logger, Service::LOG_ERROR)) {
         Logger::Log(logger, Service::LOG_ERROR, "Unable to retrieve memory usage.Stopping memory checker.");
      }
      StopLocked();
      return -1;
   }
   char line[kLineLength];
   while (fgets(line, sizeof line, status.get()) != nullptr) {
      long size = 0;
      if (sscanf(line, "VmSize: %ld", &size) == 1) {
         return size;
      }
   }
   return 0;
}

void CreateMemoryChecker(Ref<ResourceChecker>& out)
{
   out = new MemoryChecker();
}

} // namespace System
} // namespace Lattix
