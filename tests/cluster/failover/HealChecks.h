#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"

// After a partition heals: the master of the cut alone sends AmMaster, and
// every other host becomes its slave within the usual time and stays so.
namespace OvoCluster {
namespace Failover {

// "{h2, h4}" for run indexes.
std::string LabelNames(const ScenarioContext& ctx, const std::vector<int>& indexes);

// Each host's connection to the master's cluster port, read from its
// namespace's TCP table at one moment.
struct ConnectionSample {
   int64_t micros = 0;
   std::vector<bool> connected;
};

// The hosts left out (dead ones) count as not connected.
ConnectionSample SampleConnections(ScenarioContext& ctx, int master, const std::vector<int>& leftOut = {});

// After the heal's grace only the master sends AmMaster, and every host but
// the master and those left out is its slave within the bound (samples taken
// from the heal to the end).
void CheckHealed(ScenarioContext& ctx, int master, int64_t heal, int64_t end,
                 const std::vector<ConnectionSample>& samples, const std::vector<int>& leftOut = {});

} // namespace Failover
} // namespace OvoCluster
