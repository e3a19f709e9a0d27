#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/cluster/failover/FailoverScenarios.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/FailoverCluster.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/LockSampler.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// What every failover scenario shares: its run and cluster, the lock sampler
// from before the first start, the faults' stamps, and the checks that hold
// in every scenario, made once the scenario's own are done.
namespace OvoCluster {
namespace Failover {

// The agents' peer port.
constexpr uint16_t kClusterPort = 8182;

// A VM's file name, for messages.
std::string Short(const std::string& vm);
// Seconds() (µs as "12.3 s") is the harness's (FailoverCluster.h).

class ScenarioContext {
public:
   // The result is filled as the scenario goes; it must outlive the context.
   ScenarioContext(Kind kind, const ScenarioOptions& options, const FailoverOptions& cluster, ScenarioResult& result);
   ~ScenarioContext();
   ScenarioContext(const ScenarioContext&) = delete;
   ScenarioContext& operator=(const ScenarioContext&) = delete;

   // The run set up and the VMs drawn, the sampler started; then before is
   // called (words, watchers that must see the start) and the cluster formed,
   // with every slave connected to the master and given time to report its
   // VMs, so that a fault injected next meets a master that knows them.
   // False, with the violation or the skip recorded, otherwise.
   bool Form(const std::function<bool(ScenarioContext&)>& before = {});

   ClusterRun& Run() { return *run_; }
   FailoverCluster& Cluster() { return cluster_; }
   Oracle::LockSampler& Locks() { return *locks_; }
   const Oracle::Timers& Timers() const { return timers_; }
   const ScenarioOptions& Options() const { return options_; }
   // Seeded from the VMs' seed and the kind, once formed.
   std::mt19937_64& Random() { return random_; }
   // Prints a line of the scenario ("[failover] …") when verbose.
   void Say(const std::string& line) const;

   // The label's host power-lost, the sampler told first; the stamp, 0 with a
   // violation recorded on failure.
   int64_t PowerLoss(int label);
   // The run index of a label and back.
   int Index(int label) const { return cluster_.HostOf(label); }
   int Label(int index) const { return cluster_.LabelOf(index); }
   std::string Name(int label) const { return cluster_.LabelName(label); }

   void Fail(const std::string& violation);
   void Fail(const std::string& prefix, const std::vector<std::string>& violations);
   // Waits, looking again at every change in the cluster's directories, until
   // done holds or the monotonic deadline (µs) passes; done may be empty to
   // wait out the time. True when done held.
   bool WaitUntil(int64_t deadline, const std::function<bool()>& done = {});

   // Every host's journal so far with its kill stamps; on the real stack its
   // stand-in host agent's.
   Oracle::VmTimeline Timeline() const;
   // The connected parts from the run's faults; joinGrace after each join.
   Oracle::AmMasterParts Parts(int64_t joinGraceMicros) const;
   // Whether the placing master waits for the management server: its agent
   // (started with the others) younger than "ovo.RpeDWAvailabilityTimeout"
   // when placement can start (monotonic µs).
   bool WithPlacementTimeout(int64_t placementMicros) const;

   // For each VM, its first successful PowerOn on another host than the
   // one it ran on, after origin; VMs without one are left out.
   std::vector<Restart> Restarts(const Oracle::VmTimeline& timeline, const std::vector<std::string>& vms,
                                 int64_t origin) const;

   // The checks of every scenario (no two running instances, no "FileLocked"
   // power-on, one AmMaster sender per part, every agent alive unless
   // killed), the teardown, and what it left behind. joinGrace as for Parts.
   void Finish(int64_t joinGraceMicros = 0);

private:
   Kind kind_;
   ScenarioOptions options_;
   ScenarioResult& result_;
   FailoverCluster cluster_;
   Oracle::Timers timers_;
   std::unique_ptr<ClusterRun> run_;
   std::unique_ptr<Oracle::LockSampler> locks_;
   std::mt19937_64 random_;
   std::vector<bool> killed_;
   int64_t began_ = 0;
   bool finished_ = false;
};

} // namespace Failover
} // namespace OvoCluster
