/*
 * Judges a host failure from recorded evidence: VM timelines, captured datagrams and lock
 * histories. Classify splits the dead host's VMs by whether a restart is due, and CheckVms holds
 * that split against the operations on the timeline. WaitForNewMaster watches the running capture;
 * the first AmMaster time it yields is the base from which CheckListLocks measures its limit.
 * Times are microseconds compared directly with the stamp of the fault, and findings go to the
 * ScenarioContext instead of being returned.
 */
#include "tests/cluster/failover/VictimChecks.h"

#include <algorithm>
#include <set>

#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Processes.h"

namespace OvoCluster {
namespace Failover {

namespace {

const std::vector<std::string> kLists = {"protectedlist ds1", "protectedlist ds2"};

} // namespace

VictimVms Classify(const FailoverCluster& cluster, int victim)
{
   VictimVms vms;
   for (const FailoverVm& vm : cluster.Vms()) {
      if (vm.label != victim) {
         continue;
      }
      // Both conditions are needed for a restart. A VM that is unprotected and also has a disabled
      // priority is reported as "not protected", since the reason below looks at protection first.
      if (vm.isProtected && vm.restartPriority != "disabled") {
         vms.restarted.push_back(vm.id);
      } else {
         vms.leftOff.push_back(vm.id);
         vms.why.push_back({vm.id, vm.isProtected ? "its restart priority is disabled" : "not protected"});
      }
   }
   return vms;
}

size_t PowerOnsAfter(const Oracle::VmTimeline& timeline, const std::string& vm, int64_t origin)
{
   const std::vector<Oracle::VmOp> ops = timeline.OpsOf(vm, "PowerOn", true);
   // A power-on at exactly origin counts.
   return static_cast<size_t>(
      std::count_if(ops.begin(), ops.end(), [&](const Oracle::VmOp& op) { return op.micros >= origin; }));
}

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
      // Runs after a wrong count too, so each power-on that was found is still checked for its
      // host and its time.
      for (const Oracle::VmOp& on : ons) {
         if (on.host == victimId) {
            ctx.Fail(Short(vm) + " powered on on the dead " + ctx.Name(victimLabel));
         }
         ctx.Fail("", Oracle::CheckWithin(Short(vm) + " powered on", stamp, on.micros, bound));
      }
   }
   for (const std::string& vm : victim.leftOff) {
      // Without the success flag used above, so a failed attempt to power on such a VM is reported
      // as well.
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

int64_t FirstAmMaster(const std::vector<CapturedDatagram>& datagrams, int hosts, int host, int64_t stamp)
{
   for (const CapturedDatagram& datagram : datagrams) {
      const int64_t at = datagram.monotonicMicros;
      // The window starts at the datagram's own time and is one microsecond wide, so the oracle
      // judges this datagram alone.
      if (at >= stamp && Oracle::AmMasterSenders({datagram}, hosts, at, at + 1).count(host) != 0) {
         return at;
      }
   }
   return 0;
}

int WaitForNewMaster(ScenarioContext& ctx, int oldMaster, int64_t stamp, int64_t deadline, int64_t& firstAmMaster)
{
   // One AmMaster sender again among the others, for a few of its intervals.
   const int64_t span = 3 * ctx.Timers().electionMsgFrequency;
   const int hosts = ctx.Run().HostCount();
   int newMaster = -1;
   firstAmMaster = 0;
   // The timeout is what is left until the deadline, in whole milliseconds and never below zero.
   // If it runs out, newMaster stays -1.
   ctx.Run().WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      if (datagrams.empty()) {
         return false;
      }
      const int64_t last = datagrams.back().monotonicMicros;
      // The window follows the newest datagram but is cut at stamp, so what the old master sent
      // before the fault cannot count as a second sender.
      const std::set<int> senders = Oracle::AmMasterSenders(datagrams, hosts, std::max(stamp, last - span), last + 1);
      if (senders.size() != 1 || *senders.begin() == oldMaster) {
         return false;
      }
      const int64_t first = FirstAmMaster(datagrams, hosts, *senders.begin(), stamp);
      // The sole sender must also have lasted for span. With electionMsgFrequency 1000000, span is
      // 3000000: a first AmMaster at 5000000 is accepted once a datagram at 8000000 or later
      // arrives.
      if (last - first < span) {
         return false;
      }
      newMaster = *senders.begin();
      firstAmMaster = first;
      return true;
   }, static_cast<int>(std::max<int64_t>(deadline - Oracle::MonotonicMicros(), 0) / 1000));
   return newMaster;
}

void CheckListLocks(ScenarioContext& ctx, int master, int64_t stamp, int64_t firstAmMaster, int64_t end)
{
   const pid_t agent = ctx.Run().Host(master).agent;
   const int64_t latest = firstAmMaster + ctx.Timers().datastoreCheckTime + ctx.Timers().allowance;
   for (const std::string& list : kLists) {
      int64_t taken = 0;
      for (const Oracle::LockChange& change : ctx.Locks().History(list)) {
         // The agent must be the sole holder; a moment with a second holder listed does not match.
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
      // Checked from taken on, so a late lock and a lock lost again are separate findings.
      ctx.Fail(list, ctx.Locks().CheckHeldBy(list, {agent}, taken, end));
   }
}

} // namespace Failover
} // namespace OvoCluster
