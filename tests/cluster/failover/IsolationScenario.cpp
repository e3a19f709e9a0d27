/*
 * Cuts one slave off from the network while it keeps its datastores, and checks how it treats its
 * own VMs and what the other hosts then do with them. RunIsolation sorts the victim's VMs by what
 * should happen to them, starts the power-off watcher, makes the cut and polls until the expected
 * operations have shown or the deadline passes. IsolationChecks then judges the records gathered.
 * Times are measured from the cut, and the watcher has to run before it. Under the response "none"
 * the same path runs, but it waits out the full time to show that nothing happens.
 */
#include "tests/cluster/failover/ScenarioKinds.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/harness/HeartbeatFiles.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/LockSampler.h"
#include "tests/cluster/harness/oracle/PowerOffWatcher.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/Timers.h"
#include "tests/cluster/harness/oracle/VmTimeline.h"
#include "tests/support/standin/HarnessHost.h"

// A slave loses everything, the gateway too, and keeps its datastores: it
// finds itself isolated and applies the cluster's isolation response to its
// powered-on VMs whose restart priority is not "disabled", protected or not.
// Each VM it acts on gets its power-off file first; the master then powers
// the protected ones on elsewhere.
namespace OvoCluster {
namespace Failover {

namespace {

const std::vector<std::string> kDatastores = {"ds1", "ds2"};
// A label, so 3 is h4.
constexpr int kDefaultVictim = 3;
// After the last restart: long enough for a second power-on to show.
constexpr int64_t kSettle = 15 * Oracle::kSecond;

const char* ResponseOf(Kind kind)
{
   switch (kind) {
   case Kind::IsolationPowerOff:
      return "powerOff";
   case Kind::IsolationShutdown:
      return "shutdown";
   default:
      return "none";
   }
}

// What the victim does to a VM it acts on, in order, each "ok".
std::vector<std::string> OffOpsOf(Kind kind)
{
   // The order matters: MatchOps compares position by position, and AllDone waits for the last
   // entry. The list is empty for a kind that does not act, so callers that take its last entry
   // must rule that kind out first.
   switch (kind) {
   case Kind::IsolationPowerOff:
      return {"PowerOff"};
   case Kind::IsolationShutdown:
      return {"ShutdownGuest", "GuestOff"};
   default:
      return {};
   }
}

// The victim's VMs: acted on and then powered on elsewhere, acted on and
// left off (not protected), and left alone (priority "disabled", or every
// VM under "none").
struct VictimVms {
   // Each VM of the victim lands in exactly one of these lists.
   std::vector<std::string> restarted;
   std::vector<std::string> leftOff;
   std::vector<std::string> untouched;
};

VictimVms Classify(const FailoverCluster& cluster, int victim, bool acts)
{
   VictimVms vms;
   for (const FailoverVm& vm : cluster.Vms()) {
      if (vm.label != victim) {
         continue;
      }
      // Tested before the protection, so a protected VM with the priority "disabled" is left alone
      // and not expected elsewhere.
      if (!acts || vm.restartPriority == "disabled") {
         vms.untouched.push_back(vm.id);
      } else if (vm.isProtected) {
         vms.restarted.push_back(vm.id);
      } else {
         vms.leftOff.push_back(vm.id);
      }
   }
   return vms;
}

int PickVictim(ScenarioContext& ctx)
{
   const int master = ctx.Label(ctx.Cluster().Master());
   // Nothing is drawn at random here. The default passes the same two tests as a requested label,
   // so the run fails if h4 does not exist or is the master.
   const int victim = ctx.Options().victim >= 0 ? ctx.Options().victim : kDefaultVictim;
   if (victim >= static_cast<int>(ctx.Cluster().Labels().size())) {
      ctx.Fail("no host h" + std::to_string(victim + 1));
      return -1;
   }
   if (victim == master) {
      ctx.Fail("the victim " + ctx.Name(victim) + " is the master");
      return -1;
   }
   return victim;
}

// Every VM directory, as the harness sees it, by the VM's id.
std::map<std::string, std::string> VmDirectories(ScenarioContext& ctx)
{
   std::map<std::string, std::string> directories;
   for (const FailoverVm& vm : ctx.Cluster().Vms()) {
      // The directory is the key and the id the value, so that what the watcher sees in a
      // directory can be put down to a VM.
      directories[ctx.Run().DatastoreDirectory(vm.datastore) + "/" + vm.name] = vm.id;
   }
   return directories;
}

// The first time the victim's power-on list on a datastore read isolated 1.
struct IsolatedFlag {
   // 0 until the flag has been seen.
   int64_t seen = 0;

   void Sample(const ClusterRun& run, const std::string& hostId)
   {
      // The first sighting is kept; later calls return without reading a file.
      if (seen != 0) {
         return;
      }
      for (const std::string& datastore : kDatastores) {
         const PowerOnList list = ReadPowerOnList(PowerOnFilePath(run, datastore, hostId));
         // One datastore is enough. A list that does not parse counts as not isolated and is read
         // again at the next poll.
         if (list.parsed && list.isolated) {
            // This is the time of the reading, so it can trail the write by up to a polling
            // interval.
            seen = Oracle::MonotonicMicros();
            return;
         }
      }
   }
};

// The victim's operations on a VM from the cut on.
std::vector<Oracle::VmOp> VictimOps(const Oracle::VmTimeline& timeline, const std::string& vm,
                                    const std::string& victimId, int64_t cut)
{
   std::vector<Oracle::VmOp> ops;
   for (const Oracle::VmOp& op : timeline.OpsOf(vm)) {
      // Failed operations are kept too, so that MatchOps can refuse them and Describe can show
      // them.
      if (op.host == victimId && op.micros >= cut) {
         ops.push_back(op);
      }
   }
   return ops;
}

// Power-ons of the VM that succeeded elsewhere than on the victim, from the cut on.
std::vector<Oracle::VmOp> PowerOnsElsewhere(const Oracle::VmTimeline& timeline, const std::string& vm,
                                            const std::string& victimId, int64_t cut)
{
   std::vector<Oracle::VmOp> ons;
   // Only "PowerOn" counts. The hosts' own "LocalOn" is another operation and is not taken for a
   // restart.
   for (const Oracle::VmOp& op : timeline.OpsOf(vm, "PowerOn", true)) {
      if (op.host != victimId && op.micros >= cut) {
         ons.push_back(op);
      }
   }
   return ons;
}

// The first power-off file the VM's directory showed from the cut on, 0 for none.
int64_t PowerOffFileStamp(const Oracle::PowerOffWatcher& watcher, const std::string& vm, int64_t cut)
{
   for (const Oracle::PowerOffEvent& event : watcher.EventsOf(vm)) {
      if (event.Exists() && event.micros >= cut) {
         return event.micros;
      }
   }
   return 0;
}

// Judges the records after the wait is over. It holds references to the context and the watcher,
// so both must outlive it. Its methods change none of its fields and report through ctx_.Fail, so
// one run can collect several violations.
class IsolationChecks {
public:
   // The victim comes as a label and is turned into a run index to find the host's id, which is
   // what the operations in the timeline carry.
   IsolationChecks(ScenarioContext& ctx, Kind kind, int victim, int64_t cut, const Oracle::PowerOffWatcher& watcher)
      : ctx_(ctx), kind_(kind), victim_(victim), victimId_(ctx.Run().Host(ctx.Index(victim)).id), cut_(cut),
        watcher_(watcher)
   {
   }

   // A VM acted on: its power-off file, then the victim's operations, in
   // order and in the bound; a protected one then powered on exactly once
   // elsewhere by the latest, an unprotected one never. Returns the stamp
   // of the victim's last operation on it, 0 when they are missing.
   int64_t ActedOn(const Oracle::VmTimeline& timeline, const std::string& vm, bool restarted,
                   int64_t powerOnLatest) const
   {
      const std::string what = Short(vm) + " of " + ctx_.Name(victim_);
      const int64_t file = PowerOffFileStamp(watcher_, vm, cut_);
      // A missing file does not end the checks. The stamp stays 0, which switches off the order
      // test below, while the operations and their bounds are still judged.
      if (file == 0) {
         ctx_.Fail(what + ": no power-off file after the cut");
      }
      const std::vector<std::string> expected = OffOpsOf(kind_);
      const std::vector<Oracle::VmOp> ops = VictimOps(timeline, vm, victimId_, cut_);
      // Returning here protects the code below: past this point there are as many operations as
      // expected, which for a kind that acts is at least one, so ops.back() is valid.
      if (!MatchOps(ops, expected)) {
         ctx_.Fail(what + ": " + ctx_.Name(victim_) + " did " + Describe(ops) + ", not " + Names(expected));
         return 0;
      }
      // Holds the stamp the next operation must come after, first the file's and then each
      // operation's in turn. With the file at 30 s, ShutdownGuest at 31 s and GuestOff at 33 s
      // pass; a ShutdownGuest at 29 s fails against the file. Equal stamps fail too.
      int64_t previous = file;
      for (const Oracle::VmOp& op : ops) {
         if (file != 0 && op.micros <= previous) {
            ctx_.Fail(what + ": " + op.op + " " + Seconds(op.micros - cut_) + " after the cut, not after " +
                      (previous == file ? std::string("its power-off file") : "the operation before") + " at " +
                      Seconds(previous - cut_));
         }
         previous = op.micros;
         // Each operation is held to the same bound, counted from the cut and not from the
         // operation before it.
         ctx_.Fail("", Oracle::CheckWithin(what + " " + op.op, cut_, op.micros,
                                           Oracle::IsolationPowerOffBound(ctx_.Timers())));
      }
      const int64_t off = ops.back().micros;
      const std::vector<Oracle::VmOp> ons = PowerOnsElsewhere(timeline, vm, victimId_, cut_);
      // For a VM that is not protected, each power-on elsewhere is a failure of its own, and the
      // stop is still returned for the summary.
      if (!restarted) {
         for (const Oracle::VmOp& on : ons) {
            ctx_.Fail(what + ", not protected, powered on on " + on.host + " " + Seconds(on.micros - cut_) +
                      " after the cut");
         }
         return off;
      }
      // None and two are both wrong. The loop below still checks the time of each power-on there
      // was.
      if (ons.size() != 1) {
         ctx_.Fail(what + " powered on " + std::to_string(ons.size()) + " times elsewhere, not once");
      }
      for (const Oracle::VmOp& on : ons) {
         // A power-on at or before the victim's last operation means that the VM could have run on
         // two hosts at once.
         if (on.micros <= off) {
            ctx_.Fail(what + " powered on on " + on.host + " " + Seconds(on.micros - cut_) +
                      " after the cut, before " + ctx_.Name(victim_) + "'s " + ops.back().op + " at " +
                      Seconds(off - cut_));
         }
         if (on.micros - cut_ > powerOnLatest) {
            ctx_.Fail(what + " powered on " + Seconds(on.micros - cut_) + " after the cut, later than " +
                      Seconds(powerOnLatest));
         }
      }
      return off;
   }

   // A VM left alone: nothing done to it anywhere, no power-off file, and
   // its lock with the victim's agent (its host agent on the real stack) to the end.
   void LeftAlone(const Oracle::VmTimeline& timeline, const std::string& vm, int64_t end) const
   {
      const std::string what = Short(vm) + " of " + ctx_.Name(victim_);
      for (const Oracle::VmOp& op : timeline.OpsOf(vm)) {
         if (op.micros >= cut_) {
            ctx_.Fail(what + ", to be left alone, had " + op.op + " (" + op.result + ") on " + op.host + " " +
                      Seconds(op.micros - cut_) + " after the cut");
         }
      }
      // Events are not filtered by the cut: whatever the watcher saw for this VM since its start
      // is a failure.
      for (const Oracle::PowerOffEvent& event : watcher_.EventsOf(vm)) {
         ctx_.Fail(what + ", to be left alone: its power-off file " + Oracle::KindName(event.kind) + " " +
                   Seconds(event.micros - cut_) + " after the cut");
      }
      // The process expected to hold the VM's lock. It is the only holder passed to the check,
      // which runs from the cut to the end.
      const pid_t runner = ctx_.Cluster().VmRunner(ctx_.Run(), ctx_.Index(victim_));
      ctx_.Fail(what, ctx_.Locks().CheckHeldBy(vm, {runner}, cut_, end));
   }

   // The other hosts' VMs: nothing but their local power-on, and no power-off file.
   void OthersUntouched(const Oracle::VmTimeline& timeline) const
   {
      for (const FailoverVm& vm : ctx_.Cluster().Vms()) {
         if (vm.label == victim_) {
            continue;
         }
         for (const Oracle::VmOp& op : timeline.OpsOf(vm.id)) {
            // The whole timeline is read here, not just the part after the cut, so the local
            // power-on from the cluster's start must be let through.
            if (op.op != "LocalOn") {
               ctx_.Fail(Short(vm.id) + " of " + ctx_.Name(vm.label) + " had " + op.op + " (" + op.result +
                         ") on " + op.host + " " + Seconds(op.micros - cut_) + " after the cut");
            }
         }
         for (const Oracle::PowerOffEvent& event : watcher_.EventsOf(vm.id)) {
            ctx_.Fail(Short(vm.id) + " of " + ctx_.Name(vm.label) + ": its power-off file " +
                      Oracle::KindName(event.kind) + " " + Seconds(event.micros - cut_) + " after the cut");
         }
      }
   }

private:
   // An operation too many fails as one too few does. ShutdownGuest ok followed by a failed
   // GuestOff is no match either.
   static bool MatchOps(const std::vector<Oracle::VmOp>& ops, const std::vector<std::string>& expected)
   {
      if (ops.size() != expected.size()) {
         return false;
      }
      for (size_t number = 0; number < ops.size(); ++number) {
         if (ops[number].op != expected[number] || !ops[number].Ok()) {
            return false;
         }
      }
      return true;
   }

   // Gives text such as "PowerOff (ok) at 31 s", with the time counted from the cut, or "nothing"
   // for an empty list.
   std::string Describe(const std::vector<Oracle::VmOp>& ops) const
   {
      std::string text;
      for (const Oracle::VmOp& op : ops) {
         text += (text.empty() ? "" : ", ") + op.op + " (" + op.result + ") at " + Seconds(op.micros - cut_);
      }
      return text.empty() ? "nothing" : text;
   }

   static std::string Names(const std::vector<std::string>& ops)
   {
      std::string text;
      for (const std::string& op : ops) {
         text += (text.empty() ? "" : ", ") + op + " ok";
      }
      return text;
   }

   ScenarioContext& ctx_;
   const Kind kind_;
   const int victim_;
   const std::string victimId_;
   const int64_t cut_;
   const Oracle::PowerOffWatcher& watcher_;
};

// Every VM acted on has its victim's last operation, and each protected one its power-on elsewhere.
bool AllDone(const Oracle::VmTimeline& timeline, const VictimVms& vms, Kind kind, const std::string& victimId,
             int64_t cut)
{
   // Needs a kind that acts, since back() on an empty list is undefined. The caller tests acts
   // first for this reason.
   const std::string last = OffOpsOf(kind).back();
   auto off = [&](const std::string& vm) {
      const std::vector<Oracle::VmOp> ops = VictimOps(timeline, vm, victimId, cut);
      // Any success of the last operation ends the wait for this VM. Whether the order and the
      // count were right is left to ActedOn.
      return std::any_of(ops.begin(), ops.end(), [&](const Oracle::VmOp& op) { return op.op == last && op.Ok(); });
   };
   return std::all_of(vms.leftOff.begin(), vms.leftOff.end(), off) &&
          std::all_of(vms.restarted.begin(), vms.restarted.end(), [&](const std::string& vm) {
             return off(vm) && !PowerOnsElsewhere(timeline, vm, victimId, cut).empty();
          });
}

} // namespace

ScenarioResult RunIsolation(Kind kind, const ScenarioOptions& options)
{
   ScenarioResult result;
   FailoverOptions clusterOptions;
   clusterOptions.seed = options.seed;
   clusterOptions.realStack = options.realStack;
   clusterOptions.isolationResponse = ResponseOf(kind);
   ScenarioContext ctx(kind, options, clusterOptions, result);
   if (!ctx.Form()) {
      ctx.Finish();
      return result;
   }
   const Oracle::Timers& timers = ctx.Timers();
   const int victim = PickVictim(ctx);
   if (victim < 0) {
      ctx.Finish();
      return result;
   }
   result.victim = victim;
   const int victimIndex = ctx.Index(victim);
   const std::string victimId = ctx.Run().Host(victimIndex).id;
   const bool acts = kind != Kind::IsolationNone;
   const VictimVms vms = Classify(ctx.Cluster(), victim, acts);
   ctx.Say("victim " + ctx.Name(victim) + ", response \"" + ResponseOf(kind) + "\": " +
           std::to_string(vms.restarted.size()) + " VMs to stop and restart, " +
           std::to_string(vms.leftOff.size()) + " to stop only, " + std::to_string(vms.untouched.size()) +
           " to leave alone");
   // With "none" the list is empty by design, so this is a failure only when the victim is to act.
   if (vms.restarted.empty() && acts) {
      ctx.Fail(ctx.Name(victim) + " runs no VM to restart");
   }

   Oracle::PowerOffWatcher watcher;
   std::string error;
   // Started before the cut, so that a power-off file written soon after it is not missed.
   if (!watcher.Start(VmDirectories(ctx), error)) {
      ctx.Fail("no power-off watcher: " + error);
      ctx.Finish();
      return result;
   }
   // The stand-in host agent's guests go down a task's time after ShutdownGuest.
   if (kind == Kind::IsolationShutdown && !ctx.Cluster().RealStack()) {
      // Set before the cut, so that it is in place when the victim shuts its guests down.
      ctx.Run().SetControl(victimIndex, OvoStandin::kGuestShutdownWord, "now");
   }

   if (!ctx.Run().PartitionHost(victimIndex)) {
      ctx.Fail("no isolation of " + ctx.Name(victim) + ": " + ctx.Run().Error());
      ctx.Finish();
      return result;
   }
   int64_t cut = 0;
   // The stamp comes from the run's own record of the fault, not from a clock read after the call
   // returned. If there were several isolations, the last one would count.
   for (const Fault& fault : ctx.Run().Faults()) {
      if (fault.kind == FaultKind::Isolated) {
         cut = fault.monotonicMicros;
      }
   }
   ctx.Say(ctx.Name(victim) + " isolated: every packet dropped but its loopback's, its datastores kept");

   const Oracle::Bound powerOff = Oracle::IsolationPowerOffBound(timers);
   // With "none" acts is false, so the placement is not asked about and no timeout is added below.
   result.withPlacementTimeout = acts && ctx.WithPlacementTimeout(cut + powerOff.earliest);
   // The placement's wait moves the limit by its full timeout: a limit of 100 s and a timeout of
   // 10 s would give 110 s.
   const int64_t powerOnLatest =
      Oracle::IsolationPowerOnLatest(timers) + (result.withPlacementTimeout ? timers.rpePlacementTimeout : 0);
   if (acts) {
      ctx.Say("stops expected " + Seconds(powerOff.earliest) + " to " + Seconds(powerOff.latest) +
              " after the cut, power-ons elsewhere by " + Seconds(powerOnLatest) +
              (result.withPlacementTimeout ? " (the placement waits for the management server)" : ""));
   } else {
      ctx.Say("no power operation expected for " + Seconds(powerOnLatest) + " after the cut");
   }

   IsolatedFlag isolated;
   const int64_t deadline = cut + powerOnLatest;
   ctx.WaitUntil(deadline, [&]() {
      isolated.Sample(ctx.Run(), victimId);
      // With "none" this stays false, so the wait runs to the deadline and an unwanted operation
      // has the whole time to show. Testing acts first also keeps AllDone from being called with
      // no expected operations.
      return acts && isolated.seen != 0 && AllDone(ctx.Timeline(), vms, kind, victimId, cut);
   });
   if (acts) {
      ctx.Say("watching " + Seconds(kSettle) + " more for a second power-on");
      // Returning false makes the wait last its full time, while the flag is still sampled in case
      // it has not been seen yet.
      ctx.WaitUntil(Oracle::MonotonicMicros() + kSettle, [&]() {
         isolated.Sample(ctx.Run(), victimId);
         return false;
      });
   }
   // Taken before the last lock sample, so that the span checked up to end has a sample at or
   // after its close.
   const int64_t end = Oracle::MonotonicMicros();
   ctx.Locks().SampleOnce();
   watcher.Stop();

   // One timeline serves the checks below, so they judge the same set of operations.
   const Oracle::VmTimeline timeline = ctx.Timeline();
   result.restarts = ctx.Restarts(timeline, vms.restarted, cut);
   // Applies to "none" as well: the victim must declare itself isolated even when it leaves its
   // VMs alone.
   if (isolated.seen == 0) {
      ctx.Fail(ctx.Name(victim) + "'s power-on list never read isolated 1 after the cut");
   } else {
      ctx.Say(ctx.Name(victim) + "'s power-on list read isolated 1 " + Seconds(isolated.seen - cut) +
              " after the cut");
      // Both sides are µs after the cut, and the front entry is the earliest restart.
      if (!result.restarts.empty() && result.restarts.front().afterMicros < isolated.seen - cut) {
         ctx.Fail(ctx.Name(victim) + "'s VMs powered on elsewhere before its power-on list read isolated 1");
      }
   }
   // With lost events, a file that was not seen proves nothing, so this counts as a failure by
   // itself.
   if (watcher.Overflowed()) {
      ctx.Fail("the power-off watcher lost events");
   }

   const IsolationChecks checks(ctx, kind, victim, cut, watcher);
   std::vector<int64_t> offs;
   for (const std::string& vm : vms.restarted) {
      offs.push_back(checks.ActedOn(timeline, vm, true, powerOnLatest));
   }
   for (const std::string& vm : vms.leftOff) {
      offs.push_back(checks.ActedOn(timeline, vm, false, powerOnLatest));
   }
   for (const std::string& vm : vms.untouched) {
      checks.LeftAlone(timeline, vm, end);
   }
   checks.OthersUntouched(timeline);
   // ActedOn returns 0 for a VM whose operations did not match. Left in, a 0 would sort to the
   // front and make the first stop negative: 0, 31 s and 30 s must become 30 s and 31 s.
   offs.erase(std::remove(offs.begin(), offs.end(), 0), offs.end());
   if (!offs.empty()) {
      std::sort(offs.begin(), offs.end());
      ctx.Say("cut to first stop " + Seconds(offs.front() - cut) + ", to last " + Seconds(offs.back() - cut));
   }
   if (!result.restarts.empty()) {
      ctx.Say("cut to first power-on elsewhere " + Seconds(result.restarts.front().afterMicros) + ", to last " +
              Seconds(result.restarts.back().afterMicros) + " (" + std::to_string(result.restarts.size()) + " of " +
              std::to_string(vms.restarted.size()) + ")");
   }
   ctx.Finish();
   return result;
}

} // namespace Failover
} // namespace OvoCluster
