#include "agent/placement/PlacementLog.h"

namespace Ivex {
namespace Placement {

Lattix::Service::Logger* GetPlacementLogger()
{
   // Never released: the module logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Placement").Detach();
   return logger;
}

} // namespace Placement
} // namespace Ivex
