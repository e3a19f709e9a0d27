#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "plexo/schema/Pandl/ivex.h"
#include "plexo/typeSystem/Array.h"
#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/JournalQueries.h"
#include "tests/cluster/harness/ManagementClient.h"
#include "tests/cluster/harness/ReplicatedState.h"
#include "tests/support/TempDir.h"
#include "tests/support/clusterfiles/ClusterFiles.h"

// Three hosts whose agents run their own placement and policy modules over
// the stand-in host layer, the host list naming "ds1" and "ds2" as every
// host's heartbeat datastores, default timers. A slave runs one protected VM
// on each datastore. Read from the journals, /proc/locks and the modules'
// dumps.
namespace {

using OvoCluster::AgentDirectory;
using OvoCluster::ClusterRun;
using OvoCluster::HoldsFlock;
using OvoCluster::JournalLine;
using OvoCluster::LockHolders;
using OvoCluster::ManagementClient;
using OvoCluster::MonotonicMicros;
using OvoCluster::RunOptions;

using FailoverModulesScenario = OvoCluster::ClusterScenario;

const std::vector<std::string> kDatastores = {"ds1", "ds2"};
constexpr int64_t kSecond = 1000000;
constexpr int64_t kAliveMicros = 60 * kSecond;

const std::string kVolumes = "/ulmo/volumes/";

std::string VmId(const std::string& datastore, const std::string& name)
{
   return kVolumes + datastore + "/" + name + "/" + name + ".cfg";
}

// The VM's lock file as the harness sees it: held by the agent running it.
std::string VmLockPath(const ClusterRun& run, const std::string& vmId)
{
   return run.Directory() + "/" + vmId.substr(kVolumes.size()) + ".lck";
}

std::vector<std::string> Steps(const std::vector<JournalLine>& journal)
{
   std::vector<std::string> steps;
   for (const JournalLine& line : journal) {
      if (line.event == "step" && line.rest.find(' ') == std::string::npos) {
         steps.push_back(line.rest);
      }
   }
   return steps;
}

std::string ListFilePath(const ClusterRun& run, const std::string& datastore)
{
   return AgentDirectory(run, datastore) + "/" + OvoTest::ClusterFiles::kProtectedListFileName;
}

bool HoldsEveryList(const ClusterRun& run, pid_t agent)
{
   for (const std::string& datastore : kDatastores) {
      const std::string path = ListFilePath(run, datastore);
      const std::vector<pid_t> holders = LockHolders(path);
      // A read of the machine's lock table can miss an entry while other
      // locks come and go: the agent's own descriptors confirm a missing one.
      if (holders != std::vector<pid_t>{agent} && !(holders.empty() && HoldsFlock(agent, path))) {
         return false;
      }
   }
   return true;
}

// The state in the policy's dump section ("ENABLED", "DISABLED"): its base
// class's line; empty without the section.
std::string PolicyState(const std::string& dump, const std::string& policy)
{
   const size_t section = dump.find(" " + policy + " = (object)");
   const size_t base = section == std::string::npos ? section : dump.find(" Policy = (object)", section);
   const std::string key = "_state = ";
   const size_t state = base == std::string::npos ? base : dump.find(key, base);
   if (state == std::string::npos) {
      return std::string();
   }
   const size_t from = state + key.size();
   return dump.substr(from, dump.find('\n', from) - from);
}

// Every step ran with the agent's own placement and policy modules in place
// of the stand-ins; the master takes the configuration and the metadata and
// holds both protected lists; for 60 s after the cluster formed every agent
// lives, the master keeps both lists and no host powers a VM on, off or
// resets it, the protected VMs running on their slave; each host's dump
// shows the policy module, placement on the master only, the global policy
// enabled on the master only and the local ones enabled everywhere.
TEST_F(FailoverModulesScenario, TheAgentsOwnPlacementAndPoliciesRunOnEveryHostAndTheMasterHoldsTheLists)
{
   // Hosts of the cluster file system's product line, simulated: the master's
   // lock checks pass, so it keeps the lists past its 30-s verifications.
   OvoTest::TempDir marker;
   OvoTest::TempDir::WriteFile(marker.File("simulated"), "");
   RunOptions options;
   options.failover = true;
   options.hosts = 3;
   options.heartbeatDatastores = kDatastores;
   options.environment = {{"OVO_SIMULATOR_MARKER", marker.File("simulated")}};
   ClusterRun& run = NewRun("failover-modules", options);
   ASSERT_TRUE(run.Ready()) << run.Error();
   for (int index = 0; index < run.HostCount(); ++index) {
      run.SetControl(index, "product-line", "embeddedZur");
   }

   // FormCluster's master is the greatest id; a slave runs the VMs.
   int master = 0;
   for (int index = 1; index < run.HostCount(); ++index) {
      if (run.Host(index).id > run.Host(master).id) {
         master = index;
      }
   }
   const int runner = master == 0 ? 1 : 0;
   const std::vector<std::string> vms = {VmId("ds1", "vm-a"), VmId("ds2", "vm-b")};
   run.SetControl(runner, "vms-powered-on", vms[0] + " " + vms[1]);

   std::vector<int> slaves;
   std::string why;
   ASSERT_EQ(OvoCluster::FormCluster(run, slaves, why), master) << why;
   const int64_t formed = MonotonicMicros();
   const pid_t masterAgent = run.Host(master).agent;

   const ManagementClient client(run.Host(master).directory);
   const std::string domain = OvoCluster::RunFaultDomain(run);
   EXPECT_EQ(client.SetClusterConfig(*OvoCluster::MakeClusterConfig(
                domain, 1, {{"qav.isolationAddress0", run.Gateway()}, {"qav.useDefaultIsolationAddress", "false"}})),
             "ok");
   ASSERT_EQ(client.SetVmMetadata(*OvoCluster::MakeProtectingMetadata(run, vms, 1), false), "ok");
   const int64_t sent = MonotonicMicros();

   std::vector<std::string> watched;
   for (const std::string& datastore : kDatastores) {
      watched.push_back(AgentDirectory(run, datastore));
   }
   for (int index = 0; index < run.HostCount(); ++index) {
      watched.push_back(run.Host(index).directory + "/journal");
   }
   ASSERT_TRUE(OvoCluster::WaitDirectories(watched, [&]() { return HoldsEveryList(run, masterAgent); }, 30000))
      << "the master does not hold both protected lists";
   std::cout << "[cluster] the master holds both lists " << (MonotonicMicros() - sent) / 1e6
             << " s after the metadata" << std::endl;

   // Ends at the first fault, else when the time is up.
   std::string fault;
   auto faulted = [&]() {
      for (int index = 0; index < run.HostCount(); ++index) {
         if (!run.AgentRunning(index)) {
            fault = "the agent of " + run.Host(index).id + " ended";
            return true;
         }
         for (const JournalLine& line : run.Journal(index)) {
            if (line.event == "HalVmOp" && line.rest.find(" op=LocalO") == std::string::npos) {
               fault = run.Host(index).id + ": " + line.Text();
               return true;
            }
         }
      }
      if (!HoldsEveryList(run, masterAgent)) {
         fault = "the master let a protected list go";
         return true;
      }
      return false;
   };
   const int64_t left = formed + kAliveMicros - MonotonicMicros();
   EXPECT_FALSE(OvoCluster::WaitDirectories(watched, faulted, static_cast<int>(std::max<int64_t>(left, 0) / 1000)))
      << fault;
   for (const std::string& vmId : vms) {
      EXPECT_EQ(LockHolders(VmLockPath(run, vmId)), std::vector<pid_t>{run.Host(runner).agent})
         << vmId << " does not run on its slave alone";
   }

   for (int index = 0; index < run.HostCount(); ++index) {
      SCOPED_TRACE(run.Host(index).id);
      EXPECT_EQ(Steps(run.Journal(index)), OvoCluster::ModuleStepOrder());
      ASSERT_EQ(ManagementClient(run.Host(index).directory).DumpDebugInfo("modules.dump"), "ok");
      const std::string dump = OvoTest::TempDir::Read(run.Host(index).directory + "/run/modules.dump");
      // Placement and its reservations dump on the master only.
      EXPECT_NE(dump.find("MODULE = Policy Management"), std::string::npos);
      for (const char* module : {"MODULE = PlacementManagerImpl", "MODULE=DAKT"}) {
         EXPECT_EQ(dump.find(module) != std::string::npos, index == master) << module;
      }
      EXPECT_EQ(PolicyState(dump, "GlobalPolicy"), index == master ? "ENABLED" : "DISABLED");
      for (const char* policy : {"LocalIsolationPolicy", "LocalVmMonitoringPolicy", "LocalDaktPolicy"}) {
         EXPECT_EQ(PolicyState(dump, policy), "ENABLED") << policy;
      }
   }
}

} // namespace
