#include "agent/inventory/hal/HalLog.h"

namespace OvoInvtHost {

Lattix::Service::Logger* GetHalLogger()
{
   // Never released: the layer logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Hal").Detach();
   return logger;
}

} // namespace OvoInvtHost
