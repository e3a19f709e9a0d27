#include "tests/cluster/failover/ScenarioKinds.h"

namespace OvoCluster {
namespace Failover {

ScenarioResult RunPartition(const ScenarioOptions& options)
{
   (void)options;
   ScenarioResult result;
   result.violations.push_back("not built yet");
   return result;
}

} // namespace Failover
} // namespace OvoCluster
