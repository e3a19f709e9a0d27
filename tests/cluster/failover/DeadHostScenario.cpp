#include "tests/cluster/failover/ScenarioKinds.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/LockSampler.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"

// A host loses its power: a slave, whose VMs the master restarts, or the
// master, whose VMs the master elected after it restarts.
namespace OvoCluster {
namespace Failover {

namespace {

const std::vector<std::string> kLists = {"protectedlist ds1", "protectedlist ds2"};
// After the last restart: long enough for a second power-on to show.
constexpr int64_t kSettle = 15 * Oracle::kSecond;

// The victim's VMs that must come up elsewhere, and those that must not come up at all.
struct VictimVms {
   std::vector<std::string> restarted;
   std::vector<std::string> leftOff;
   std::vector<LeftOff> why;
};

VictimVms Classify(const FailoverCluster& cluster, int victim)
{
   VictimVms vms;
   for (const FailoverVm& vm : cluster.Vms()) {
      if (vm.label != victim) {
         continue;
      }
      if (vm.isProtected && vm.restartPriority != "disabled") {
         vms.restarted.push_back(vm.id);
      } else {
         vms.leftOff.push_back(vm.id);
         vms.why.push_back({vm.id, vm.isProtected ? "its restart priority is disabled" : "not protected"});
      }
   }
   return vms;
}

int PickVictim(ScenarioContext& ctx, Kind kind)
{
   const int master = ctx.Label(ctx.Cluster().Master());
   const int requested = ctx.Options().victim;
   if (requested >= 0) {
      if (requested >= static_cast<int>(ctx.Cluster().Labels().size())) {
         ctx.Fail("no host h" + std::to_string(requested + 1));
         return -1;
      }
      if ((kind == Kind::DeadMaster) != (requested == master)) {
         ctx.Fail("the victim " + ctx.Name(requested) + " is " + (requested == master ? "" : "not ") +
                  "the master " + ctx.Name(master));
         return -1;
      }
      return requested;
   }
   if (kind == Kind::DeadMaster) {
      return master;
   }
   std::vector<int> slaves;
   for (int label = 0; label < static_cast<int>(ctx.Cluster().Labels().size()); ++label) {
      if (label != master) {
         slaves.push_back(label);
      }
   }
   return slaves[ctx.Random()() % slaves.size()];
}

// The VM's successful power-ons from the origin on.
size_t PowerOnsAfter(const Oracle::VmTimeline& timeline, const std::string& vm, int64_t origin)
{
   const std::vector<Oracle::VmOp> ops = timeline.OpsOf(vm, "PowerOn", true);
   return static_cast<size_t>(
      std::count_if(ops.begin(), ops.end(), [&](const Oracle::VmOp& op) { return op.micros >= origin; }));
}

// The VMs' checks: each of restarted on exactly once elsewhere within the
// bound, none of leftOff powered on, the other hosts' VMs touched by nothing
// but their local power-on.
void CheckVms(ScenarioContext& ctx, const Oracle::VmTimeline& timeline, const VictimVms& victim, int victimLabel,
              int64_t stamp, const Oracle::Bound& bound)
{
   const std::string victimId = ctx.Run().Host(ctx.Index(victimLabel)).id;
   for (const std::string& vm : victim.restarted) {
      const std::vector<Oracle::VmOp> ons = timeline.OpsOf(vm, "PowerOn", true);
      if (ons.size() != 1) {
         ctx.Fail(Short(vm) + " of " + ctx.Name(victimLabel) + " powered on " + std::to_string(ons.size()) +
                  " times, not once");
      }
      for (const Oracle::VmOp& on : ons) {
         if (on.host == victimId) {
            ctx.Fail(Short(vm) + " powered on on the dead " + ctx.Name(victimLabel));
         }
         ctx.Fail("", Oracle::CheckWithin(Short(vm) + " powered on", stamp, on.micros, bound));
      }
   }
   for (const std::string& vm : victim.leftOff) {
      for (const Oracle::VmOp& op : timeline.OpsOf(vm, "PowerOn")) {
         ctx.Fail(Short(vm) + " of " + ctx.Name(victimLabel) + ", not to be restarted, had a power-on on " +
                  op.host + " (" + op.result + ") " + Seconds(op.micros - stamp) + " after the power loss");
      }
   }
   for (const FailoverVm& vm : ctx.Cluster().Vms()) {
      if (vm.label == victimLabel) {
         continue;
      }
      for (const Oracle::VmOp& op : timeline.OpsOf(vm.id)) {
         if (op.op != "LocalOn") {
            ctx.Fail(Short(vm.id) + " of " + ctx.Name(vm.label) + " had " + op.op + " (" + op.result + ") on " +
                     op.host + " " + Seconds(op.micros - stamp) + " after the power loss");
         }
      }
   }
}

// The first AmMaster datagram of the host after the stamp, 0 for none.
int64_t FirstAmMaster(const std::vector<CapturedDatagram>& datagrams, int hosts, int host, int64_t stamp)
{
   for (const CapturedDatagram& datagram : datagrams) {
      const int64_t at = datagram.monotonicMicros;
      if (at >= stamp && Oracle::AmMasterSenders({datagram}, hosts, at, at + 1).count(host) != 0) {
         return at;
      }
   }
   return 0;
}

// The new master's agent holds both lists within Q + S of its first AmMaster
// datagram, and keeps them to the end.
void CheckListLocks(ScenarioContext& ctx, int master, int64_t stamp, int64_t firstAmMaster, int64_t end)
{
   const pid_t agent = ctx.Run().Host(master).agent;
   const int64_t latest = firstAmMaster + ctx.Timers().datastoreCheckTime + ctx.Timers().allowance;
   for (const std::string& list : kLists) {
      int64_t taken = 0;
      for (const Oracle::LockChange& change : ctx.Locks().History(list)) {
         if (change.micros >= stamp && change.holders == std::vector<pid_t>{agent}) {
            taken = change.micros;
            break;
         }
      }
      if (taken == 0) {
         ctx.Fail(list + " never held by the new master " + ctx.Name(ctx.Label(master)));
         continue;
      }
      ctx.Say(list + " held by the new master " + Seconds(taken - firstAmMaster) + " after its first AmMaster");
      if (taken > latest) {
         ctx.Fail(list + " held by the new master " + Seconds(taken - firstAmMaster) +
                  " after its first AmMaster, later than " + Seconds(latest - firstAmMaster));
      }
      ctx.Fail(list, ctx.Locks().CheckHeldBy(list, {agent}, taken, end));
   }
}

} // namespace

ScenarioResult RunDeadHost(Kind kind, const ScenarioOptions& options)
{
   ScenarioResult result;
   FailoverOptions clusterOptions;
   clusterOptions.seed = options.seed;
   clusterOptions.realStack = options.realStack;
   clusterOptions.protectedOnEveryHost = kind == Kind::DeadMaster;
   ScenarioContext ctx(kind, options, clusterOptions, result);
   if (!ctx.Form()) {
      ctx.Finish();
      return result;
   }
   const Oracle::Timers& timers = ctx.Timers();
   const int oldMaster = ctx.Cluster().Master();
   const int victim = PickVictim(ctx, kind);
   if (victim < 0) {
      ctx.Finish();
      return result;
   }
   result.victim = victim;
   const VictimVms vms = Classify(ctx.Cluster(), victim);
   result.leftOff = vms.why;
   std::string leftOff;
   for (const LeftOff& vm : vms.why) {
      leftOff += (leftOff.empty() ? ": " : ", ") + Short(vm.vm) + " (" + vm.why + ")";
   }
   ctx.Say("victim " + ctx.Name(victim) + (kind == Kind::DeadMaster ? " (the master)" : " (a slave)") + " with " +
           std::to_string(vms.restarted.size()) + " VMs to restart and " + std::to_string(vms.leftOff.size()) +
           " to leave off" + leftOff);
   if (vms.restarted.empty()) {
      ctx.Fail(ctx.Name(victim) + " runs no VM to restart");
   }

   const int64_t stamp = ctx.PowerLoss(victim);
   if (stamp == 0) {
      ctx.Finish();
      return result;
   }
   const Oracle::Bound withoutWait =
      kind == Kind::DeadMaster ? Oracle::DeadMasterBound(timers, false) : Oracle::DeadSlaveBound(timers, false);
   result.withPlacementTimeout = ctx.WithPlacementTimeout(stamp + withoutWait.earliest);
   const Oracle::Bound bound = kind == Kind::DeadMaster
                                  ? Oracle::DeadMasterBound(timers, result.withPlacementTimeout)
                                  : Oracle::DeadSlaveBound(timers, result.withPlacementTimeout);
   ctx.Say("restarts expected " + Seconds(bound.earliest) + " to " + Seconds(bound.latest) + " after" +
           (result.withPlacementTimeout ? " (the placement waits for the management server)" : ""));
   const int64_t deadline = stamp + bound.latest;

   int newMaster = -1;
   int64_t firstAmMaster = 0;
   if (kind == Kind::DeadMaster) {
      // One AmMaster sender again among the others, for a few of its intervals.
      const int64_t span = 3 * timers.electionMsgFrequency;
      const int hosts = ctx.Run().HostCount();
      ctx.Run().WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
         if (datagrams.empty()) {
            return false;
         }
         const int64_t last = datagrams.back().monotonicMicros;
         const std::set<int> senders =
            Oracle::AmMasterSenders(datagrams, hosts, std::max(stamp, last - span), last + 1);
         if (senders.size() != 1 || *senders.begin() == oldMaster) {
            return false;
         }
         const int64_t first = FirstAmMaster(datagrams, hosts, *senders.begin(), stamp);
         if (last - first < span) {
            return false;
         }
         newMaster = *senders.begin();
         firstAmMaster = first;
         return true;
      }, static_cast<int>(std::max<int64_t>(deadline - Oracle::MonotonicMicros(), 0) / 1000));
      if (newMaster < 0) {
         ctx.Fail("no single new AmMaster sender " + Seconds(Oracle::MonotonicMicros() - stamp) +
                  " after the power loss");
      } else {
         ctx.Say("new master " + ctx.Name(ctx.Label(newMaster)) + ", first AmMaster " +
                 Seconds(firstAmMaster - stamp) + " after the power loss");
      }
   }

   ctx.WaitUntil(deadline, [&]() {
      const Oracle::VmTimeline timeline = ctx.Timeline();
      return std::all_of(vms.restarted.begin(), vms.restarted.end(),
                         [&](const std::string& vm) { return PowerOnsAfter(timeline, vm, stamp) > 0; });
   });
   ctx.Say("watching " + Seconds(kSettle) + " more for a second power-on");
   ctx.WaitUntil(std::max(Oracle::MonotonicMicros(), stamp + bound.earliest) + kSettle);

   const Oracle::VmTimeline timeline = ctx.Timeline();
   result.restarts = ctx.Restarts(timeline, vms.restarted, stamp);
   if (!result.restarts.empty()) {
      ctx.Say("power loss to first power-on " + Seconds(result.restarts.front().afterMicros) + ", to last " +
              Seconds(result.restarts.back().afterMicros) + " (" + std::to_string(result.restarts.size()) + " of " +
              std::to_string(vms.restarted.size()) + ")");
   }
   CheckVms(ctx, timeline, vms, victim, stamp, bound);
   if (newMaster >= 0) {
      ctx.Locks().SampleOnce();
      CheckListLocks(ctx, newMaster, stamp, firstAmMaster, Oracle::MonotonicMicros());
   }
   ctx.Finish();
   return result;
}

} // namespace Failover
} // namespace OvoCluster
