/*
 * Cuts the power of one host in a freshly formed cluster and checks that its VMs come up again
 * elsewhere, once and in time. RunDeadHost picks the victim, sorts its VMs into those to restart
 * and those to leave off, cuts the power, waits for the restarts, watches a settling time and then
 * hands one final timeline to the checks. The stamp returned by PowerLoss is the zero point for
 * the bounds and the reported times. A failed set-up step ends the run early, while a failed
 * expectation is recorded and the run goes on.
 */
#include "tests/cluster/failover/ScenarioKinds.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/failover/VictimChecks.h"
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

// After the last restart: long enough for a second power-on to show.
constexpr int64_t kSettle = 15 * Oracle::kSecond;

// Returns a label, not a run index, or -1 once the reason has been given to ctx.Fail. A requested
// victim takes no random draw.
int PickVictim(ScenarioContext& ctx, Kind kind)
{
   const int master = ctx.Label(ctx.Cluster().Master());
   const int requested = ctx.Options().victim;
   if (requested >= 0) {
      if (requested >= static_cast<int>(ctx.Cluster().Labels().size())) {
         ctx.Fail("no host h" + std::to_string(requested + 1));
         return -1;
      }
      // Both sides are booleans, so the request passes when they agree. With the master at label
      // 0, a request for label 2 gives false against false for a dead slave and passes, but true
      // against false for a dead master and is refused.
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
   // The modulo needs at least one slave. With the master at label 1 of four, the list is 0, 2, 3,
   // and a draw of 7 takes entry 7 % 3 = 1, label 2.
   return slaves[ctx.Random()() % slaves.size()];
}

} // namespace

ScenarioResult RunDeadHost(Kind kind, const ScenarioOptions& options)
{
   ScenarioResult result;
   FailoverOptions clusterOptions;
   clusterOptions.seed = options.seed;
   clusterOptions.realStack = options.realStack;
   // The master is known only after Form(), so for a dead master each host gets protected VMs
   // beforehand.
   clusterOptions.protectedOnEveryHost = kind == Kind::DeadMaster;
   ScenarioContext ctx(kind, options, clusterOptions, result);
   if (!ctx.Form()) {
      ctx.Finish();
      return result;
   }
   const Oracle::Timers& timers = ctx.Timers();
   // A run index, whereas victim is a label. It is read before the power loss and kept for the
   // wait for a new master.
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
   // The run goes on after this failure; the wait below then ends at its first look, since all_of
   // is true for an empty list.
   if (vms.restarted.empty()) {
      ctx.Fail(ctx.Name(victim) + " runs no VM to restart");
   }

   const int64_t stamp = ctx.PowerLoss(victim);
   if (stamp == 0) {
      ctx.Finish();
      return result;
   }
   // The bound comes in two steps: the earliest restart without the wait is the moment for which
   // the placement timeout is asked, and that answer then selects the bound that counts.
   const Oracle::Bound withoutWait =
      kind == Kind::DeadMaster ? Oracle::DeadMasterBound(timers, false) : Oracle::DeadSlaveBound(timers, false);
   result.withPlacementTimeout = ctx.WithPlacementTimeout(stamp + withoutWait.earliest);
   const Oracle::Bound bound = kind == Kind::DeadMaster
                                  ? Oracle::DeadMasterBound(timers, result.withPlacementTimeout)
                                  : Oracle::DeadSlaveBound(timers, result.withPlacementTimeout);
   ctx.Say("restarts expected " + Seconds(bound.earliest) + " to " + Seconds(bound.latest) + " after" +
           (result.withPlacementTimeout ? " (the placement waits for the management server)" : ""));
   const int64_t deadline = stamp + bound.latest;

   // Stays -1 for a dead slave or when no new master shows, which skips the list lock check at the
   // end.
   int newMaster = -1;
   int64_t firstAmMaster = 0;
   if (kind == Kind::DeadMaster) {
      newMaster = WaitForNewMaster(ctx, oldMaster, stamp, deadline, firstAmMaster);
      if (newMaster < 0) {
         ctx.Fail("no single new AmMaster sender " + Seconds(Oracle::MonotonicMicros() - stamp) +
                  " after the power loss");
      } else {
         ctx.Say("new master " + ctx.Name(ctx.Label(newMaster)) + ", first AmMaster " +
                 Seconds(firstAmMaster - stamp) + " after the power loss");
      }
   }

   // One power-on per VM is enough to stop waiting; how many there were is judged later, on the
   // final timeline.
   ctx.WaitUntil(deadline, [&]() {
      const Oracle::VmTimeline timeline = ctx.Timeline();
      return std::all_of(vms.restarted.begin(), vms.restarted.end(),
                         [&](const std::string& vm) { return PowerOnsAfter(timeline, vm, stamp) > 0; });
   });
   ctx.Say("watching " + Seconds(kSettle) + " more for a second power-on");
   // The settling time starts no sooner than the earliest expected restart. With an earliest of 40
   // s, restarts seen at 30 s are watched until 55 s, and those seen at 50 s until 65 s.
   ctx.WaitUntil(std::max(Oracle::MonotonicMicros(), stamp + bound.earliest) + kSettle);

   // Read again after the settling time, so that a late second power-on is in it.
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
