#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"
#include "tests/cluster/harness/ClusterScenario.h"

// The failover scenarios, each on a cluster of its own, beside one another:
// with the harness's agent program and host, and on the real stack (the
// shipped agent over stand-in host agents, configured through its API).
namespace {

using OvoCluster::Failover::Kind;
using OvoCluster::Failover::ScenarioResult;

using FailoverScenario = OvoCluster::ClusterScenario;
using FailoverRealStackScenario = OvoCluster::ClusterScenario;

void Expect(Kind kind, bool realStack = false)
{
   OvoCluster::Failover::ScenarioOptions options;
   options.realStack = realStack;
   const ScenarioResult result = OvoCluster::Failover::RunScenario(kind, options);
   if (result.skipped) {
      GTEST_SKIP() << result.why;
   }
   testing::Test::RecordProperty("failover_seed", std::to_string(result.seed));
   testing::Test::RecordProperty("cluster_seed", std::to_string(result.runSeed));
   EXPECT_EQ(result.violations, std::vector<std::string>())
      << "VM seed " << result.seed << ", run seed " << result.runSeed;
}

TEST_F(FailoverScenario, DeadSlaveHasEachProtectedVmPoweredOnOnceElsewhereInItsBounds)
{
   Expect(Kind::DeadSlave);
}

TEST_F(FailoverScenario, DeadMasterHasANewMasterRestartItsProtectedVmsOnceInTheirBounds)
{
   Expect(Kind::DeadMaster);
}

TEST_F(FailoverScenario, PartitionTouchesNoVmAndHealsToOneMaster)
{
   Expect(Kind::Partition);
}

TEST_F(FailoverScenario, IsolationPowerOffWritesFilesPowersOffThenPowersOnElsewhere)
{
   Expect(Kind::IsolationPowerOff);
}

TEST_F(FailoverScenario, IsolationNoneTouchesNoVm)
{
   Expect(Kind::IsolationNone);
}

TEST_F(FailoverScenario, IsolationShutdownShutsGuestsDownThenPowersOnElsewhere)
{
   Expect(Kind::IsolationShutdown);
}

TEST_F(FailoverScenario, MalformedInputLeavesAgentsListsAndVmsAsTheyWere)
{
   Expect(Kind::MalformedInput);
}

TEST_F(FailoverRealStackScenario, DeadSlaveHasEachProtectedVmPoweredOnOnceElsewhereInItsBounds)
{
   Expect(Kind::DeadSlave, true);
}

TEST_F(FailoverRealStackScenario, DeadMasterHasANewMasterRestartItsProtectedVmsOnceInTheirBounds)
{
   Expect(Kind::DeadMaster, true);
}

TEST_F(FailoverRealStackScenario, PartitionTouchesNoVmAndHealsToOneMaster)
{
   Expect(Kind::Partition, true);
}

TEST_F(FailoverRealStackScenario, IsolationPowerOffWritesFilesPowersOffThenPowersOnElsewhere)
{
   Expect(Kind::IsolationPowerOff, true);
}

TEST_F(FailoverRealStackScenario, IsolationNoneTouchesNoVm)
{
   Expect(Kind::IsolationNone, true);
}

TEST_F(FailoverRealStackScenario, IsolationShutdownShutsGuestsDownThenPowersOnElsewhere)
{
   Expect(Kind::IsolationShutdown, true);
}

TEST_F(FailoverRealStackScenario, MalformedInputLeavesAgentsListsAndVmsAsTheyWere)
{
   Expect(Kind::MalformedInput, true);
}

} // namespace
