#include "common/YoxEarlyInit.h"

#include <cstdint>

#include "common/YoxConfig.h"
#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StaticInit.h"

namespace YoxEarlyInit {

namespace {

bool loggingSetUp = false;

} // namespace

bool SetupLogging(const std::string& /*name*/)
{
   if (loggingSetUp) {
      return true;
   }
   YoxConfig::CreateLock();
   std::string level = YoxConfig::GetString("log.level", "verbose");
   int32_t parsed = 0;
   if (!Lattix::Service::LookupLogLevel(level, parsed)) {
      level = "verbose";
      YoxConfig::SetString("log.level", level);
   }
   LATTIX_ASSERT(Lattix::IsStaticInitCompleted());
   Lattix::Service::GetDefaultLogger()->SetLevelByName(level);
   YoxLog::CreateComponentLoggers();
   loggingSetUp = true;
   return true;
}

} // namespace YoxEarlyInit
