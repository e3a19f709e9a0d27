#include "tests/cluster/failover/ScenarioKinds.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/failover/HealChecks.h"
#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/harness/ElectionCapture.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/PeerConnections.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// One side of the cluster loses the other, each keeping the gateway, for a
// while, then the partition heals. Nothing may happen to a VM: the master of
// the cut keeps every protected list, so the other side's master owns no
// VM; after the heal the masters settle on one and every host is its slave.
namespace OvoCluster {
namespace Failover {

namespace {

const std::vector<std::string> kLists = {"protectedlist ds1", "protectedlist ds2"};
// After the slaves' bound: still no power operation, still one master.
constexpr int64_t kSettle = 20 * Oracle::kSecond;
// Power operations named one by one; the rest counted.
constexpr size_t kNamedOps = 20;

// The cut-off side's run indexes and the others', from the side's labels;
// false with a violation when they are not two sides of the cluster.
bool Sides(ScenarioContext& ctx, std::vector<int>& side, std::vector<int>& rest)
{
   const int labels = static_cast<int>(ctx.Cluster().Labels().size());
   std::vector<int> sideLabels = ctx.Options().partitionSide;
   if (sideLabels.empty()) {
      sideLabels.push_back(3);
   }
   std::set<int> seen;
   for (int label : sideLabels) {
      if (label < 0 || label >= labels) {
         ctx.Fail("the partition's side names h" + std::to_string(label + 1) + ", not of the cluster");
         return false;
      }
      if (!seen.insert(label).second) {
         ctx.Fail("the partition's side names h" + std::to_string(label + 1) + " twice");
         return false;
      }
      side.push_back(ctx.Index(label));
   }
   for (int label = 0; label < labels; ++label) {
      if (seen.count(label) == 0) {
         rest.push_back(ctx.Index(label));
      }
   }
   if (rest.empty()) {
      ctx.Fail("the partition's side is the whole cluster");
      return false;
   }
   return true;
}

void CheckNoPowerOperation(ScenarioContext& ctx, const Oracle::VmTimeline& timeline, int64_t cut)
{
   size_t found = 0;
   for (const Oracle::VmOp& op : timeline.Ops()) {
      if (op.micros < cut) {
         continue;
      }
      if (++found <= kNamedOps) {
         ctx.Fail(op.op + " (" + op.result + ") of " + Short(op.vm) + " on " + op.host + " " +
                  Seconds(op.micros - cut) + " after the cut");
      }
   }
   if (found > kNamedOps) {
      ctx.Fail(std::to_string(found - kNamedOps) + " more power operations after the cut");
   }
}

} // namespace

ScenarioResult RunPartition(const ScenarioOptions& options)
{
   ScenarioResult result;
   FailoverOptions clusterOptions;
   clusterOptions.seed = options.seed;
   clusterOptions.realStack = options.realStack;
   ScenarioContext ctx(Kind::Partition, options, clusterOptions, result);
   if (!ctx.Form()) {
      ctx.Finish();
      return result;
   }
   std::vector<int> side;
   std::vector<int> rest;
   if (!Sides(ctx, side, rest)) {
      ctx.Finish();
      return result;
   }
   if (options.partitionMicros <= 0) {
      ctx.Fail("a partition of " + Seconds(options.partitionMicros));
      ctx.Finish();
      return result;
   }
   if (side.size() == 1) {
      result.victim = ctx.Label(side.front());
   }
   const int master = ctx.Cluster().Master();
   const pid_t masterAgent = ctx.Cluster().MasterAgent();
   const int hosts = ctx.Run().HostCount();
   const bool masterCutOff = std::find(side.begin(), side.end(), master) != side.end();
   ctx.Say("cutting " + LabelNames(ctx, side) + " off " + LabelNames(ctx, rest) + " for " + Seconds(options.partitionMicros) +
           "; the master " + ctx.Name(ctx.Label(master)) + (masterCutOff ? " is cut off" : " stays"));

   const int64_t cut = ctx.Run().PartitionHosts(side, rest);
   if (cut == 0) {
      ctx.Fail("no partition: " + ctx.Run().Error());
      ctx.Finish();
      return result;
   }
   // Through the partition: the other side's master, when it elects one, is
   // worth a line; the checks come after.
   int rival = -1;
   ctx.WaitUntil(cut + options.partitionMicros, [&]() {
      if (rival < 0) {
         const int64_t now = Oracle::MonotonicMicros();
         for (int sender : Oracle::AmMasterSenders(ctx.Run().Datagrams(), hosts, cut, now)) {
            if (sender != master) {
               rival = sender;
               ctx.Say(ctx.Name(ctx.Label(sender)) + " sends AmMaster " + Seconds(now - cut) + " after the cut");
            }
         }
      }
      return false;
   });

   if (!ctx.Run().HealPartition()) {
      ctx.Fail("the partition did not heal: " + ctx.Run().Error());
      ctx.Finish();
      return result;
   }
   int64_t heal = 0;
   for (const Fault& fault : ctx.Run().Faults()) {
      if (fault.kind == FaultKind::PartitionHealed) {
         heal = fault.monotonicMicros;
      }
   }
   ctx.Say("healed " + Seconds(heal - cut) + " after the cut");

   // Each host's TCP table at every change and every quarter second, until
   // the slaves' bound and the settle have passed.
   std::vector<ConnectionSample> samples;
   const int64_t end = heal + Oracle::kHealSlaves + kSettle;
   ctx.WaitUntil(end, [&]() {
      samples.push_back(SampleConnections(ctx, master));
      return false;
   });
   samples.push_back(SampleConnections(ctx, master));

   CheckHealed(ctx, master, heal, samples.back().micros, samples);
   CheckNoPowerOperation(ctx, ctx.Timeline(), cut);
   ctx.Locks().SampleOnce();
   const int64_t last = Oracle::MonotonicMicros();
   for (const std::string& list : kLists) {
      ctx.Fail(list, ctx.Locks().CheckHeldBy(list, {masterAgent}, cut, last));
   }
   ctx.Finish(Oracle::kHealOneMaster);
   return result;
}

} // namespace Failover
} // namespace OvoCluster
