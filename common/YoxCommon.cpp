#include "common/YoxCommon.h"

#include "common/YoxConfig.h"
#include "common/YoxEarlyInit.h"
#include "common/YoxLog.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace YoxCommon {

void HandleVmRootError(const VmRootError& error)
{
   Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
   if (error.IsUnrecoverable()) {
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_PANIC)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_PANIC,
                                      "Unrecoverable VmRootError: %1 Backtrace: \n%2", error,
                                      error.GetBacktraceText());
      }
      YoxLog::CLibraryLogSink(13, "An unrecoverable problem has occurred, stopping the %s service. Error: %s",
                              YoxEarlyInit::PRODUCT_NAME, error.GetMessage().c_str());
      Lattix::Panic("Unrecoverable VmRootError. Panic!\n");
   }
   if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_ERROR)) {
      Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR, "Unhandled VmRootError: %1  %2 Backtrace:\n%3",
                                   error, error.GetMessage(), error.GetBacktraceText());
   }
   if (YoxConfig::GetBool(true, "debug.crashOnError")) {
      Lattix::Panic("PANIC %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
}

} // namespace YoxCommon
