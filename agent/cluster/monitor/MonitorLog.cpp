#include "agent/cluster/monitor/MonitorLog.h"

namespace Ivex {
namespace Monitor {

Lattix::Service::Logger* GetMonitorLogger()
{
   // Never released: the monitors run until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Monitor").Detach();
   return logger;
}

} // namespace Monitor
} // namespace Ivex
