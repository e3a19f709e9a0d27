#include "tests/cluster/failover/ScenarioKinds.h"

namespace OvoCluster {
namespace Failover {

ScenarioResult RunIsolation(Kind kind, const ScenarioOptions& options)
{
   (void)options;
   (void)kind;
   ScenarioResult result;
   result.violations.push_back("not built yet");
   return result;
}

} // namespace Failover
} // namespace OvoCluster
