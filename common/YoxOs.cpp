#include "common/YoxOs.h"

#include "lattix/main/Logger.h"
#include "lattix/main/StaticInit.h"
#include "lattix/posix/CrashHandler.h"
#include "lattix/system/NativeMutex.h"

void YoxOsSleep(int64_t milliseconds, const char* file, int line)
{
   Lattix::System::Sleep(static_cast<uint64_t>(milliseconds) * 1000, file, line);
}

void YoxQuickExit(int32_t status)
{
   if (Lattix::IsStaticInitCompleted()) {
      Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
      logger->Flush();
      logger->Flush();
   }
   Lattix::System::QuickExit(status);
}
