#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/harness/ClusterRun.h"
#include "tests/cluster/harness/ClusterScenario.h"
#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/FailoverCluster.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/HostAgentJournal.h"
#include "tests/cluster/harness/oracle/Invariants.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/LockSampler.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/ProtectedLists.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// Four hosts forming a cluster with the agents' own placement and policies,
// looked at through the oracle only: the captured election datagrams,
// /proc/locks, the datastore files and the host layer's journal lines.
namespace {

using OvoCluster::ClusterRun;
using OvoCluster::FailoverCluster;
using OvoCluster::FailoverVm;
namespace Oracle = OvoCluster::Oracle;

using FailoverScenario = OvoCluster::ClusterScenario;
using FailoverRealStackScenario = OvoCluster::ClusterScenario;

const std::vector<std::string> kDatastores = {"ds1", "ds2"};
// A heartbeat file is rewritten every 5 s; a sample may come just before a write.
constexpr int64_t kHeartbeatGap = 5 * Oracle::kSecond + 2 * Oracle::kSecond;

// Each host's heartbeat file on each datastore, as last read.
struct HeartbeatWatch {
   std::vector<std::string> faults;
   std::map<std::string, int64_t> firstSeen;
   size_t samples = 0;

   void Sample(const ClusterRun& run, const FailoverCluster& cluster, int64_t since)
   {
      const int64_t now = Oracle::MonotonicMicros();
      ++samples;
      for (int index = 0; index < run.HostCount(); ++index) {
         for (const std::string& datastore : kDatastores) {
            const std::string path = OvoCluster::HeartbeatFilePath(run, datastore, run.Host(index).id);
            const std::string what = cluster.LabelName(cluster.LabelOf(index)) + " on " + datastore;
            const OvoCluster::HeartbeatFile file = OvoCluster::ReadHeartbeatFile(path);
            if (!file.exists || !file.wellFormed) {
               // Written once the agent runs its datastore heartbeat: allow it its first gap.
               if (now - since > kHeartbeatGap) {
                  Fault(what + (file.exists ? ": not 8 bytes" : ": no heartbeat file"), now);
               }
               continue;
            }
            firstSeen.emplace(what, now);
            if (now - file.stamp > kHeartbeatGap) {
               Fault(what + ": last written " + std::to_string((now - file.stamp) / 1000) + " ms ago", now);
            }
         }
      }
   }

   void Fault(const std::string& fault, int64_t now)
   {
      if (faults.size() < 20) {
         faults.push_back(fault + " (at " + std::to_string(now) + " µs)");
      }
   }
};

using NewRunFunction = std::function<ClusterRun&(const std::string&, const OvoCluster::RunOptions&)>;

// Formation: the master found through its AmMaster datagrams holds both
// protected lists within E' + Q + S of the last start and the metadata; the
// lists hold exactly the protected VMs, checksums valid; every host's
// heartbeat file on both datastores advances every 5 s; for 100 s from the
// last start no host does anything to a VM but the local power-ons; and what
// holds in every scenario holds here. realStack: the shipped agent over a
// stand-in host agent per host, configured through its API.
void FormationElectsOneMaster(const NewRunFunction& newRun, bool realStack)
{
   OvoCluster::FailoverOptions options;
   options.realStack = realStack;
   FailoverCluster cluster(options);
   ClusterRun& run = newRun("failover-formation", cluster.MakeRunOptions());
   ASSERT_TRUE(run.Ready()) << run.Error();
   const Oracle::Timers timers;

   // The sampler watches the VM locks and list locks from before the first start.
   cluster.Draw(run);
   ::testing::Test::RecordProperty("failover_seed", std::to_string(cluster.Seed()));
   std::unique_ptr<Oracle::LockSampler> locks(new Oracle::LockSampler(cluster.WatchedLocks(run)));
   locks->Start();
   std::string why;
   const bool formed = cluster.Form(run, why);
   for (int index = 0; index < run.HostCount(); ++index) {
      locks->ExpectAlive(cluster.LabelName(cluster.LabelOf(index)), run.Host(index).agent);
   }
   ASSERT_TRUE(formed) << why;

   EXPECT_EQ(cluster.Master(), cluster.HostOf(0)) << "the election did not pick the greatest id";
   const int64_t origin = std::max(cluster.LastStart(), cluster.MetadataAnswered());
   EXPECT_LE(cluster.Formed() - origin, Oracle::FormationLatest(timers))
      << "formed " << (cluster.Formed() - origin) / 1000 << " ms after the last start and the metadata";

   const std::vector<std::string> lists = cluster.ProtectedListPaths(run);
   const std::set<std::string> expected = cluster.ProtectedIds();
   ASSERT_EQ(expected.size(), 13u);
   const int64_t listDeadline = origin + Oracle::FormationLatest(timers);
   OvoCluster::WaitDirectories(cluster.WatchedDirectories(run),
                               [&]() { return Oracle::ProtectedListViolations(lists, expected).empty(); },
                               static_cast<int>(std::max<int64_t>(listDeadline - Oracle::MonotonicMicros(), 0) / 1000));
   EXPECT_EQ(Oracle::ProtectedListViolations(lists, expected), std::vector<std::string>());

   // Quiet until 100 s after the last start, the heartbeat files read at every change.
   HeartbeatWatch heartbeats;
   const int64_t quietEnd = cluster.LastStart() + Oracle::kFormationQuiet;
   OvoCluster::WaitDirectories(cluster.WatchedDirectories(run), [&]() {
      heartbeats.Sample(run, cluster, cluster.LastStart());
      return Oracle::MonotonicMicros() >= quietEnd;
   }, static_cast<int>((quietEnd - Oracle::MonotonicMicros()) / 1000 + 1000));
   EXPECT_GE(Oracle::MonotonicMicros(), quietEnd);
   EXPECT_EQ(heartbeats.faults, std::vector<std::string>());
   EXPECT_GT(heartbeats.samples, 100u);

   // Still the one master with both lists, and nobody else's lock.
   locks->SampleOnce();
   for (size_t number = 0; number < lists.size(); ++number) {
      EXPECT_EQ(locks->CheckHeldBy("protectedlist " + kDatastores[number], {cluster.MasterAgent()},
                                   cluster.Formed(), Oracle::MonotonicMicros()),
                std::vector<std::string>());
   }
   EXPECT_EQ(Oracle::ProtectedListViolations(lists, expected), std::vector<std::string>());

   Oracle::VmTimeline timeline;
   for (int index = 0; index < run.HostCount(); ++index) {
      timeline.AddHost(run.Host(index).id, realStack ? Oracle::HostAgentVmOps(run.HostAgentJournal(index))
                                                     : Oracle::ReadJournal(run.Host(index).directory + "/journal/journal"));
   }
   // Each VM came up on its own host by the word, and nothing else happened to it.
   for (const FailoverVm& vm : cluster.Vms()) {
      SCOPED_TRACE(vm.id);
      const std::vector<Oracle::VmOp> localOn = timeline.OpsOf(vm.id, "LocalOn", true);
      ASSERT_EQ(localOn.size(), 1u);
      EXPECT_EQ(localOn[0].host, run.Host(cluster.HostOf(vm.label)).id);
      EXPECT_EQ(locks->HoldersAt(vm.id, Oracle::MonotonicMicros()),
                std::vector<pid_t>{cluster.VmRunner(run, cluster.HostOf(vm.label))});
   }
   for (const Oracle::VmOp& op : timeline.Ops()) {
      if (op.micros < quietEnd) {
         EXPECT_EQ(op.op, "LocalOn") << op.host << " " << op.vm << " " << op.result << " at "
                                     << (op.micros - cluster.LastStart()) / 1000 << " ms";
      }
   }

   Oracle::AmMasterParts parts(run.HostCount(), timers.AmMasterWindow(), 0);
   parts.SetNames(cluster.HostNames());
   Oracle::Observations observations;
   observations.timeline = &timeline;
   observations.locks = locks.get();
   observations.parts = &parts;
   observations.datagrams = run.Datagrams();
   for (int index = 0; index < run.HostCount(); ++index) {
      observations.agents.push_back({cluster.LabelName(cluster.LabelOf(index)), run.Host(index).agent, false});
   }
   locks->Stop();
   EXPECT_EQ(Oracle::CheckInvariants(observations), std::vector<std::string>());
}

TEST_F(FailoverScenario, FormationElectsOneMasterHoldingExactlyTheProtectedListsAndTouchesNoVm)
{
   FormationElectsOneMaster([this](const std::string& name, const OvoCluster::RunOptions& options) -> ClusterRun& {
      return NewRun(name, options);
   }, false);
}

TEST_F(FailoverRealStackScenario, FormationElectsOneMasterHoldingExactlyTheProtectedListsAndTouchesNoVm)
{
   FormationElectsOneMaster([this](const std::string& name, const OvoCluster::RunOptions& options) -> ClusterRun& {
      return NewRun(name, options);
   }, true);
}

} // namespace
