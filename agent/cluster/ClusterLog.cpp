#include "agent/cluster/ClusterLog.h"

namespace Ivex {
namespace Cluster {

Lattix::Service::Logger* GetClusterLogger()
{
   // Never released: the cluster code logs until the process ends.
   static Lattix::Service::Logger* logger =
      Lattix::Service::GetDefaultLoggerAtAnyStage()->CreateChild("Cluster").Detach();
   return logger;
}

} // namespace Cluster
} // namespace Ivex
