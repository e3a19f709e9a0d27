#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"
#include "tests/cluster/harness/ClusterScenario.h"

// The failover scenarios, each on a cluster of its own, beside one another.
namespace {

using OvoCluster::Failover::Kind;
using OvoCluster::Failover::ScenarioResult;

using FailoverScenario = OvoCluster::ClusterScenario;

void Expect(Kind kind)
{
   const ScenarioResult result = OvoCluster::Failover::RunScenario(kind);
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

} // namespace
