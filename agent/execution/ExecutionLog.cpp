#include "agent/execution/ExecutionLog.h"

namespace Ivex {
namespace Execution {

Lattix::Service::Logger* GetExecLogger()
{
   // Never released: the module logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Execution").Detach();
   return logger;
}

} // namespace Execution
} // namespace Ivex
