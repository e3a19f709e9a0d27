#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"

// What the simulation's summary needs beyond the scenario's result: an order
// of the restarts that a replay prints the same, and a kept run's host
// directories named as the story names the hosts.
namespace OvoCluster {
namespace Simulate {

// By the time as printed (tenths of a second), then by the VM's name: two
// restarts within the same tenth come in either order from run to run.
void OrderRestarts(std::vector<Failover::Restart>& restarts);

// Renames each directory (a path) to its name in the same parent, every one
// moved aside first, so that names may be swapped ("h0" to "h1", "h1" to
// "h0"). Nothing is renamed, and why says so, when a wanted name is taken by
// a directory not in the list or named twice. On success each path becomes
// its new one.
bool RenameDirectories(std::vector<std::pair<std::string, std::string>>& renames, std::string& why);

} // namespace Simulate
} // namespace OvoCluster
