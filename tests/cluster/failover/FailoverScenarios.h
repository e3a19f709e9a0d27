#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The failover scenarios on a four-host cluster (FailoverCluster.h) with the
// agents' own placement and policies, judged through the oracle only. Each
// runs on a run of its own, from formation to teardown, and returns what it
// saw rather than asserting, so that the tests, the soak, the benchmark and
// the simulation share them.
namespace OvoCluster {
namespace Failover {

enum class Kind {
   // A slave loses its power; its protected VMs come up elsewhere.
   DeadSlave,
   // The master loses its power; a new master restarts its protected VMs.
   DeadMaster,
   // One side loses the other, keeping the gateway, for a while, then heals.
   Partition,
   // A host loses everything; its isolation response runs.
   IsolationPowerOff,
   IsolationNone,
   IsolationShutdown,
   // Malformed election datagrams, peer frames and messages, from a member's
   // namespace and from a stranger's.
   MalformedInput,
   // A stranger forging every type of election datagram while the cluster
   // forms, loses its master's host and heals a partition, beside a control
   // cluster that goes through the same without it.
   StrangerDatagrams,
};

// The kinds that run on one cluster each (the soak's round): all but StrangerDatagrams.
const std::vector<Kind>& AllKinds();
const char* KindName(Kind kind);
// False when the name is no kind's.
bool KindFromName(const std::string& name, Kind& kind);

struct ScenarioOptions {
   // The seed of the VMs and of the victims; 0 draws one from the run's seed.
   uint64_t seed = 0;
   // The victim's label (0 for h1), -1 for one drawn from the seed: a slave
   // for a dead slave, the master for a dead master, h4 for the others.
   int victim = -1;
   // Partition: the side cut off from the others (labels; empty for h4
   // alone) and how long it lasts.
   std::vector<int> partitionSide;
   int64_t partitionMicros = 180 * 1000000LL;
   // Prints the steps and what the oracle saw as they happen, as "[<sayAs>] …".
   bool verbose = true;
   std::string sayAs = "failover";
   // Keeps the run's directory (journals, agents' output) when a check failed.
   bool keepFailedRun = false;
   // With verbose, the restarts are said once more as the run ends (the
   // simulation prints them in its own summary instead).
   bool sayRestarts = true;
   // The shipped agent over stand-in host agents (FailoverOptions::realStack).
   bool realStack = false;
};

// A VM's power-on elsewhere after the fault.
struct Restart {
   std::string vm;
   // Labels ("h2").
   std::string from;
   std::string to;
   // µs after the fault's stamp.
   int64_t afterMicros = 0;
};

// A VM of the victim that no host is to power on again, and why.
struct LeftOff {
   std::string vm;
   // "not protected", "its restart priority is disabled".
   std::string why;
};

struct ScenarioResult {
   Kind kind = Kind::DeadSlave;
   // No root (or no namespaces): nothing ran, why says so.
   bool skipped = false;
   std::string why;
   // The VMs' seed and the run's.
   uint64_t seed = 0;
   uint64_t runSeed = 0;
   // The victim's label, -1 for none.
   int victim = -1;
   // Empty when the scenario held.
   std::vector<std::string> violations;
   // The victim's protected VMs powered on elsewhere, by time.
   std::vector<Restart> restarts;
   // The victim's VMs left off (a dead host's).
   std::vector<LeftOff> leftOff;
   // The placement waited for the management server (the bounds' F).
   bool withPlacementTimeout = false;
   // Counted for the soak among the violations: runs of one VM that
   // overlapped, power-ons that failed with "FileLocked", parts with two
   // AmMaster senders.
   int doublePowerOns = 0;
   int fileLocked = 0;
   int secondMasters = 0;
   // From the set-up to the teardown.
   int64_t durationMicros = 0;
   // The run's directory when it was kept after the teardown, else empty;
   // then each host's id and directory in it, by label (h1 first).
   std::string keptDirectory;
   std::vector<std::string> hostIds;
   std::vector<std::string> hostDirectories;

   bool Passed() const { return !skipped && violations.empty(); }
};

ScenarioResult RunScenario(Kind kind, const ScenarioOptions& options = ScenarioOptions());

} // namespace Failover
} // namespace OvoCluster
