#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/oracle/LockSampler.h"

namespace OvoTest {
class TempDir;
}

// Four hosts h1–h4 running the agent's own placement and policy modules, both
// shared datastores every host's heartbeat datastores, default timers, and
// VMs with names drawn from a seed of their own (printed): 12 protected over
// h2–h4, 2 unprotected, 1 protected with restart priority "disabled" (or, as
// FailoverOptions asks, more hosts and a number of VMs on each). h1 is
// the host with the greatest id, the master the election should pick; h2–h4
// are the others in index order. The configuration and the VM metadata go
// through the management client on the master, which is found, like the
// formation, through the oracle's views only: the captured AmMaster
// datagrams, /proc/locks and the datastore files.
namespace OvoCluster {

// µs as "12.3 s": every time the harness and the scenarios print has this one precision.
std::string Seconds(int64_t micros);

struct FailoverOptions {
   // Three protected VMs on each of h1–h4 (for a dead master) in place of
   // twelve over h2–h4; the other VMs then spread over h1–h4 too.
   bool protectedOnEveryHost = false;
   // The cluster's default isolation response ("none", "powerOff", "shutdown").
   std::string isolationResponse = "none";
   // The seed of the VMs' names, datastores and hosts; 0 draws one from the run's seed.
   uint64_t seed = 0;
   // How long the formation may take from the metadata's answer.
   int formationTimeoutMs = 120000;
   // A fifth run host, h5, that gets no agent and no VMs: it is in the host
   // list and the metadata, with its namespace and certificate, so that a
   // peer of the harness's own can speak as a listed host no agent is.
   bool agentlessHost = false;
   // The hosts that run an agent, h1–h<hosts>.
   int hosts = 4;
   // With a count, that many protected VMs of the default priority on each
   // host, h1 too, and no other VMs, in place of the layout above.
   int protectedPerHost = 0;
   // How long each management request may take (the metadata of thousands
   // of VMs takes a while).
   int managementTimeoutMs = 10000;
   // The real stack: the shipped agent (RunOptions::shippedAgent) over a
   // stand-in host agent per host, which registers and runs the VMs (its
   // "add-vm" and "power-on", about.productLineId "embeddedZur"); the
   // host list, configuration and metadata through the master's API
   // (ApiClient.h); the VMs' operations from the stand-ins' journals.
   bool realStack = false;
};

struct FailoverVm {
   std::string name;
   // "ds1" or "ds2".
   std::string datastore;
   // The configuration path as the hosts see it ("/ulmo/volumes/ds1/<name>/<name>.cfg").
   std::string id;
   // The label index (0 for h1) of the host it runs on at the start.
   int label = 0;
   // On the metadata's protection list.
   bool isProtected = false;
   // The per-VM restart priority; empty for the cluster's default ("medium").
   std::string restartPriority;
};

class FailoverCluster {
public:
   explicit FailoverCluster(const FailoverOptions& options = FailoverOptions());
   ~FailoverCluster();
   FailoverCluster(const FailoverCluster&) = delete;
   FailoverCluster& operator=(const FailoverCluster&) = delete;

   // What the run needs: 4 hosts in failover mode, both datastores every
   // host's heartbeat datastores, hosts of the cluster file system's product
   // line (simulated), so that the master's lock checks pass.
   RunOptions MakeRunOptions() const;

   // Labels and VMs drawn for the run (made with MakeRunOptions), so that a
   // watcher can know the VMs' paths before the agents start; Form draws
   // them when this was not called.
   void Draw(const ClusterRun& run);

   // On a fresh run made with MakeRunOptions: the VM files, the hosts' words,
   // the capture (unless one runs), the agents, then on the master the host list, the
   // configuration and the metadata; formed once one AmMaster sender holds
   // both protected lists and every other host keeps a connection to it.
   // False with why set otherwise.
   bool Form(ClusterRun& run, std::string& why);

   uint64_t Seed() const { return seed_; }
   // Run index of label i (0 for h1); "h<i+1>" names.
   const std::vector<int>& Labels() const { return labels_; }
   int HostOf(int label) const { return labels_.at(static_cast<size_t>(label)); }
   std::string LabelName(int label) const { return "h" + std::to_string(label + 1); }
   // The label of the run index, -1 for none (the agentless host too).
   int LabelOf(int index) const;
   // The run index of the agentless host, -1 without one.
   int Agentless() const { return agentless_; }
   bool RunsAgent(int index) const { return index != agentless_; }
   // Per run index, "h<label>", "h5" for the agentless host, for messages.
   std::vector<std::string> HostNames() const;

   const std::vector<FailoverVm>& Vms() const { return vms_; }
   // The ids of the VMs on the protection list (the "disabled" one included).
   std::set<std::string> ProtectedIds() const;
   // The ids of the VMs running on the label's host at the start.
   std::vector<std::string> VmsOn(int label) const;

   bool RealStack() const { return options_.realStack; }
   // The process that holds the locks of the VMs the host runs: its agent,
   // on the real stack its stand-in host agent.
   pid_t VmRunner(const ClusterRun& run, int index) const;

   // The run index of the master found, -1 before.
   int Master() const { return master_; }
   pid_t MasterAgent() const { return masterAgent_; }

   // CLOCK_MONOTONIC µs: the last agent started, the first AmMaster sender
   // seen alone, the metadata answered, the formation seen complete.
   int64_t LastStart() const { return lastStart_; }
   int64_t MasterSeen() const { return masterSeen_; }
   int64_t MetadataAnswered() const { return metadataAnswered_; }
   int64_t Formed() const { return formed_; }

   // The list files, as the harness sees them, one per datastore.
   std::vector<std::string> ProtectedListPaths(const ClusterRun& run) const;
   // The VM's lock file ("<cfg>.lck"), as the harness sees it.
   std::string VmLockPath(const ClusterRun& run, const FailoverVm& vm) const;
   // For a lock sampler: each VM's lock, labelled by the VM's id, and each
   // list's, labelled "protectedlist <datastore>".
   std::vector<Oracle::WatchedFile> WatchedLocks(const ClusterRun& run) const;
   // The directories a formation wait watches: the agents' datastore
   // directories and every host's journal (its stand-in's on the real stack).
   std::vector<std::string> WatchedDirectories(const ClusterRun& run) const;

private:
   bool WriteVmFiles(const ClusterRun& run, std::string& why) const;
   // The hosts' VMs registered and powered on: the harness's words, or on
   // the real stack through each host's stand-in.
   bool StartVms(ClusterRun& run, std::string& why) const;
   // The host list, the configuration and the metadata to the master.
   bool Configure(ClusterRun& run, std::string& why) const;

   FailoverOptions options_;
   std::unique_ptr<OvoTest::TempDir> marker_;
   uint64_t seed_ = 0;
   std::vector<int> labels_;
   int agentless_ = -1;
   std::vector<FailoverVm> vms_;
   int master_ = -1;
   pid_t masterAgent_ = -1;
   int64_t lastStart_ = 0;
   int64_t masterSeen_ = 0;
   int64_t metadataAnswered_ = 0;
   int64_t formed_ = 0;
};

// The configuration the cluster gets: "qav.isolationAddress0" the gateway,
// "qav.useDefaultIsolationAddress" false, host monitoring "enabled", the
// default VM settings (restart priority "medium", the isolation response)
// and each VM's own priority.
Lattix::Ref<Ivex::ConfigInfoEx> MakeFailoverConfig(const ClusterRun& run, const std::vector<FailoverVm>& vms,
                                                   const std::string& isolationResponse, int64_t version);
// The metadata: every host, then every VM, in the dictionary; each VM
// restartable on every host; the protected ones on the protection list.
Lattix::Ref<Ivex::VirtualMachineMetadata> MakeFailoverMetadata(const ClusterRun& run,
                                                               const std::vector<FailoverVm>& vms, int64_t version);

} // namespace OvoCluster
