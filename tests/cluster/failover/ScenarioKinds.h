#pragma once

#include "tests/cluster/failover/FailoverScenarios.h"

// Each scenario's own steps and checks, one file each.
namespace OvoCluster {
namespace Failover {

// DeadSlave and DeadMaster.
ScenarioResult RunDeadHost(Kind kind, const ScenarioOptions& options);
ScenarioResult RunPartition(const ScenarioOptions& options);
// IsolationPowerOff, IsolationNone and IsolationShutdown.
ScenarioResult RunIsolation(Kind kind, const ScenarioOptions& options);
ScenarioResult RunMalformedInput(const ScenarioOptions& options);
// The attacked cluster's result; the control's violations among its own, as "control: …".
ScenarioResult RunStrangerDatagrams(const ScenarioOptions& options);

} // namespace Failover
} // namespace OvoCluster
