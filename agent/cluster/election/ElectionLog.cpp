#include "agent/cluster/election/ElectionLog.h"

namespace Ivex {
namespace Cluster {

Lattix::Service::Logger* GetElectionLogger()
{
   // Never released: the election logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Election").Detach();
   return logger;
}

} // namespace Cluster
} // namespace Ivex
