#include "agent/dakt/DaktLog.h"

namespace Ivex {
namespace Dakt {

Lattix::Service::Logger* GetDaktLogger()
{
   // Never released: the module logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Dakt").Detach();
   return logger;
}

} // namespace Dakt
} // namespace Ivex
