#include "tests/cluster/failover/ScenarioKinds.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "tests/cluster/failover/HealChecks.h"
#include "tests/cluster/failover/ScenarioContext.h"
#include "tests/cluster/failover/VictimChecks.h"
#include "tests/cluster/harness/ApiClient.h"
#include "tests/cluster/harness/ElectionStranger.h"
#include "tests/cluster/harness/KeptLogs.h"
#include "tests/cluster/harness/oracle/AgentCpu.h"
#include "tests/cluster/harness/oracle/AmMasterParts.h"
#include "tests/cluster/harness/oracle/Processes.h"
#include "tests/cluster/harness/oracle/Timers.h"

// A stranger on the election segment, in a namespace of its own that no host
// list names, forges every type of election datagram (StartupMsg,
// StartElection, AmMaster, HostListVersion, ForceMaster), each a new election
// with rising versions: from every member's own address in its name, to each
// other member, once a second per type, and from its own address a thousand a
// second. Under it a four-host cluster on the real stack forms (a), its
// master's host loses its power (b), and a partition of the survivors heals
// (c). A control cluster goes through the same phases at the same moments in
// the same process, without the stranger: the two meet at the start of
// each phase.
//
// Oracle: (a) a master within the control's formation time plus one forged
// candidacy's hold and one Startup extension (35 s); (b) each of the dead
// host's protected VMs powered on once elsewhere within the usual failover
// time plus the same; (c) one master within the usual heal time; each agent's
// CPU share over each phase at most 10 % of a core above the control agent of
// its rank over the same span; each agent's kept log still holding the first
// line it wrote before the stranger began. A phase whose bound passes pauses
// the stranger until the cluster is whole again, so that the next phase is
// still judged. The agents' logs are read for that last check only.
namespace OvoCluster {
namespace Failover {

namespace {

constexpr uint16_t kElectionPort = 8182;
// What the stranger may cost an election: one forged candidacy's hold and one
// Startup extension at the default timers.
constexpr int64_t kStrangerCost = 35 * Oracle::kSecond;
constexpr double kCpuMargin = 0.10;
// The span in which one AmMaster sender alone makes a master (as FailoverCluster's).
constexpr int64_t kSenderSpan = 3 * Oracle::kSecond;
// After the last restart: long enough for a second power-on to show.
constexpr int64_t kRestartSettle = 15 * Oracle::kSecond;
// After the heal's slaves' bound: still one master.
constexpr int64_t kHealSettle = 20 * Oracle::kSecond;
// The agents' first datagram after their start.
constexpr int kFirstDatagramMs = 60000;
// How long the attacked formation waits for the control's figure.
constexpr int kControlFormationMs = 240000;

enum Phase { kFormation, kFailover, kHeal, kPhases };
const char* const kPhaseNames[kPhases] = {"formation", "failover", "heal"};

// Where the two runs meet.
enum Step { kAgentsStart, kFormed, kFailedOver, kSplit, kHealed, kSteps };

class Lockstep {
public:
   // Waits until the other side reached the step or left; the time the later
   // of the two arrived.
   int64_t Meet(int side, Step step)
   {
      std::unique_lock<std::mutex> guard(lock_);
      reached_[side] = step;
      at_[side][step] = Oracle::MonotonicMicros();
      changed_.notify_all();
      const int other = 1 - side;
      changed_.wait(guard, [&]() { return left_[other] || reached_[other] >= step; });
      return left_[other] && reached_[other] < step ? at_[side][step] : std::max(at_[0][step], at_[1][step]);
   }

   // Every wait of the other side at a later step ends.
   void Leave(int side)
   {
      std::lock_guard<std::mutex> guard(lock_);
      left_[side] = true;
      changed_.notify_all();
   }

   // The control's formation: µs from its agents' first datagram to its one master.
   void PublishFormation(int64_t micros)
   {
      std::lock_guard<std::mutex> guard(lock_);
      formation_ = micros;
      formationKnown_ = true;
      changed_.notify_all();
   }

   bool WaitFormation(int64_t& micros, int timeoutMs)
   {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&]() { return formationKnown_ || left_[0]; });
      micros = formation_;
      return formationKnown_ && formation_ > 0;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   int reached_[2] = {-1, -1};
   int64_t at_[2][kSteps] = {};
   bool left_[2] = {false, false};
   bool formationKnown_ = false;
   int64_t formation_ = 0;
};

// What one side saw, for the comparison once both are done.
struct SideReport {
   ScenarioResult result;
   bool formed = false;
   // From the last agent's start to the one master.
   int64_t formationMicros = -1;
   std::vector<Oracle::CpuSpan> cpu[kPhases];
   bool measured[kPhases] = {};
   uint64_t forged = 0;
};

// The datagrams the capture keeps: what the hosts send, but the answers to
// the stranger's versions (one per datagram on a host that does not bound
// them).
bool KeptDatagram(const CapturedDatagram& datagram)
{
   return datagram.fromHost && datagram.message.type != kHostListVersionMsg;
}

// The time at which one host had been the only AmMaster sender for the span,
// no earlier than the span after from; 0 when that did not come by the deadline.
int64_t WaitOneSender(ClusterRun& run, int hosts, int64_t from, int64_t deadline)
{
   int64_t found = 0;
   run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
      if (datagrams.empty()) {
         return false;
      }
      const int64_t last = datagrams.back().monotonicMicros;
      if (last - from < kSenderSpan ||
          Oracle::AmMasterSenders(datagrams, hosts, last - kSenderSpan, last + 1).size() != 1) {
         return false;
      }
      found = last;
      return true;
   }, static_cast<int>(std::max<int64_t>(deadline - Oracle::MonotonicMicros(), 0) / 1000));
   return found;
}

class Side {
public:
   Side(bool attacked, const ScenarioOptions& options, Lockstep& lockstep, SideReport& report)
      : attacked_(attacked), side_(attacked ? 1 : 0), options_(options), lockstep_(lockstep), report_(report)
   {
      options_.realStack = true;
      options_.sayAs = attacked ? "stranger" : "control";
      if (!attacked) {
         // Its own VMs and victims: the two runs are drawn apart.
         options_.seed = options.seed == 0 ? 0 : options.seed + 1;
      }
   }

   void Run()
   {
      FailoverOptions cluster;
      cluster.seed = options_.seed;
      cluster.realStack = true;
      cluster.protectedOnEveryHost = true;
      // Under the stranger a formation may take the bound and, past it, one
      // more without the stranger.
      cluster.formationTimeoutMs = 300000;
      ScenarioContext ctx(Kind::StrangerDatagrams, options_, cluster, report_.result);
      ctx_ = &ctx;
      const bool formed = ctx.Form([this](ScenarioContext&) { return BeforeStart(); });
      if (arming_.joinable()) {
         arming_.join();
      }
      if (formed) {
         report_.formed = true;
         report_.formationMicros = ctx.Cluster().MasterSeen() - ctx.Cluster().LastStart();
         ctx.Say("one master " + Seconds(report_.formationMicros) + " after the last agent started");
         Resume("the cluster formed");
         RunPhases();
      }
      lockstep_.Leave(side_);
      if (stranger_) {
         stranger_->Stop();
         report_.forged = stranger_->Sent();
         ctx.Say(std::to_string(report_.forged) + " forged datagrams sent");
         if (!stranger_->Error().empty()) {
            ctx.Fail("the stranger's sends failed: " + stranger_->Error());
         }
         // Its socket holds the stranger's namespace, and with it a link, until closed.
         stranger_.reset();
      }
      CheckKeptLogs();
      ctx.Finish(Oracle::kHealOneMaster);
      ctx_ = nullptr;
   }

private:
   ClusterRun& TheRun() { return ctx_->Run(); }
   int Hosts() { return TheRun().HostCount(); }

   // In Form, before the agents start: the capture, the stranger's namespace,
   // and the watch that arms it on the agents' first datagram.
   bool BeforeStart()
   {
      ClusterRun& run = TheRun();
      if (!run.StartCapture(kElectionPort, KeptDatagram)) {
         ctx_->Fail("no capture: " + run.Error());
         return false;
      }
      if (attacked_) {
         strangerIndex_ = run.AddStranger();
         if (strangerIndex_ < 0) {
            ctx_->Fail("no stranger: " + run.Error());
            return false;
         }
         ctx_->Say("the stranger " + run.Stranger(strangerIndex_).id + " at " +
                   run.Stranger(strangerIndex_).address);
      }
      lockstep_.Meet(side_, kAgentsStart);
      arming_ = std::thread([this]() { Arm(); });
      return true;
   }

   // On the agents' first datagram: the attacked run reads each agent's first
   // log line and starts the stranger, then watches its formation against the
   // control's; the control publishes its own.
   void Arm()
   {
      ClusterRun& run = TheRun();
      const int hosts = Hosts();
      ElectionDatagram model;
      int64_t first = 0;
      const bool heard = run.WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
         if (datagrams.empty()) {
            return false;
         }
         model = datagrams.front().message;
         first = datagrams.front().monotonicMicros;
         return true;
      }, kFirstDatagramMs);
      if (!heard) {
         armingProblem_ = "no datagram of an agent " + Seconds(kFirstDatagramMs * 1000LL) + " after the start";
         return;
      }
      if (!attacked_) {
         const int64_t found = WaitOneSender(run, hosts, first, first + kControlFormationMs * 1000LL);
         publishedFormation_ = found > 0 ? found - first : 0;
         lockstep_.PublishFormation(publishedFormation_);
         return;
      }
      for (int index = 0; index < hosts; ++index) {
         std::string line;
         firstLines_.push_back(FirstKeptLogLine(LogDirectory(index), "ovo", line) ? line : std::string());
      }
      StrangerPlan plan;
      plan.model = model;
      for (int index = 0; index < hosts; ++index) {
         plan.members.push_back({run.Host(index).id, run.Host(index).address});
      }
      plan.ownAddress = run.Stranger(strangerIndex_).address;
      stranger_.reset(new ElectionStranger(plan));
      std::string error;
      if (!stranger_->Open(run.Stranger(strangerIndex_).holder, error)) {
         armingProblem_ = "the stranger's socket: " + error;
         stranger_.reset();
         return;
      }
      stranger_->Start();
      // Past the control's formation and the stranger's cost, the stranger
      // pauses so that the scenario's later phases are still judged.
      int64_t control = 0;
      if (!lockstep_.WaitFormation(control, kControlFormationMs)) {
         control = kControlFormationMs * 1000LL;
      }
      if (WaitOneSender(run, hosts, first, first + control + kStrangerCost) == 0) {
         stranger_->Pause();
         pausedFor_ = "no master " + Seconds(Oracle::MonotonicMicros() - first) +
                      " after the agents' first datagram under the stranger";
      }
   }

   void Resume(const std::string& why)
   {
      if (!stranger_ || !stranger_->Paused()) {
         return;
      }
      ctx_->Say("the stranger paused (" + pausedFor_ + ") resumes: " + why);
      stranger_->Resume();
   }

   void Pause(const std::string& why)
   {
      if (stranger_ && !stranger_->Paused()) {
         pausedFor_ = why;
         ctx_->Say("the stranger pauses: " + why);
         stranger_->Pause();
      }
   }

   std::string LogDirectory(int index) { return TheRun().Host(index).directory + "/log/ovo"; }

   // Each living agent's CPU time since the phase began, read as it ends.
   void SampleCpu(Phase phase, int64_t now)
   {
      std::vector<Oracle::CpuSpan>& spans = report_.cpu[phase];
      for (int index = 0; index < Hosts(); ++index) {
         if (dead_.count(index) != 0) {
            continue;
         }
         const int64_t cpu = Oracle::ProcessCpuMicros(TheRun().Host(index).agent);
         const int64_t before = cpuBefore_.at(static_cast<size_t>(index));
         if (cpu < 0 || before < 0) {
            ctx_->Fail(std::string(kPhaseNames[phase]) + ": no CPU time of " + ctx_->Name(ctx_->Label(index)));
            continue;
         }
         spans.push_back({ctx_->Name(ctx_->Label(index)), cpu - before, now - phaseStart_});
         cpuBefore_[static_cast<size_t>(index)] = cpu;
      }
      report_.measured[phase] = true;
      ctx_->Say(std::string(kPhaseNames[phase]) + " CPU over " + Seconds(now - phaseStart_) + ": " +
                Oracle::CpuShares(spans));
      phaseStart_ = now;
   }

   void RunPhases()
   {
      ScenarioContext& ctx = *ctx_;
      if (!armingProblem_.empty()) {
         ctx.Fail(armingProblem_);
      }
      // (a) ends once both runs formed; its span starts with the agents.
      cpuBefore_.assign(static_cast<size_t>(Hosts()), 0);
      phaseStart_ = ctx.Cluster().LastStart();
      SampleCpu(kFormation, lockstep_.Meet(side_, kFormed));
      int newMaster = -1;
      if (!FailOver(newMaster)) {
         return;
      }
      SampleCpu(kFailover, lockstep_.Meet(side_, kFailedOver));
      Resume("the cluster failed over");
      if (newMaster >= 0) {
         HealAPartition(newMaster);
      }
   }

   // (b): the master's host loses its power; its VMs come up elsewhere once each.
   bool FailOver(int& newMaster)
   {
      ScenarioContext& ctx = *ctx_;
      const Oracle::Timers& timers = ctx.Timers();
      const int oldMaster = ctx.Cluster().Master();
      const int victim = ctx.Label(oldMaster);
      const VictimVms vms = Classify(ctx.Cluster(), victim);
      const int64_t stamp = ctx.PowerLoss(victim);
      if (stamp == 0) {
         return false;
      }
      dead_.insert(oldMaster);
      const bool withWait =
         ctx.WithPlacementTimeout(stamp + Oracle::DeadMasterBound(timers, false).earliest);
      Oracle::Bound bound = Oracle::DeadMasterBound(timers, withWait);
      if (attacked_) {
         bound.latest += kStrangerCost;
      }
      ctx.Say("the master " + ctx.Name(victim) + " lost its power with " + std::to_string(vms.restarted.size()) +
              " VMs to restart, expected " + Seconds(bound.earliest) + " to " + Seconds(bound.latest) + " after");
      const int64_t deadline = stamp + bound.latest;
      int64_t firstAmMaster = 0;
      newMaster = WaitForNewMaster(ctx, oldMaster, stamp, deadline, firstAmMaster);
      auto restarted = [&]() {
         const Oracle::VmTimeline timeline = ctx.Timeline();
         return std::all_of(vms.restarted.begin(), vms.restarted.end(),
                            [&](const std::string& vm) { return PowerOnsAfter(timeline, vm, stamp) > 0; });
      };
      const bool inTime = ctx.WaitUntil(deadline, restarted);
      if (!inTime) {
         // Judged below; the rest of the run goes on from a whole cluster.
         Pause("the VMs not restarted " + Seconds(bound.latest) + " after the power loss");
         if (newMaster < 0) {
            newMaster = WaitForNewMaster(ctx, oldMaster, stamp, Oracle::MonotonicMicros() + bound.latest,
                                         firstAmMaster);
         }
         ctx.WaitUntil(Oracle::MonotonicMicros() + bound.latest, restarted);
      }
      if (newMaster < 0) {
         ctx.Fail("no single new AmMaster sender " + Seconds(Oracle::MonotonicMicros() - stamp) +
                  " after the power loss");
      } else {
         int greatest = -1;
         for (int index = 0; index < Hosts(); ++index) {
            if (dead_.count(index) == 0 && (greatest < 0 || TheRun().Host(index).id > TheRun().Host(greatest).id)) {
               greatest = index;
            }
         }
         ctx.Say("new master " + ctx.Name(ctx.Label(newMaster)) + ", first AmMaster " +
                 Seconds(firstAmMaster - stamp) + " after the power loss" +
                 (newMaster == greatest ? "" : "; the survivors' greatest id is " + ctx.Name(ctx.Label(greatest))));
      }
      ctx.WaitUntil(Oracle::MonotonicMicros() + kRestartSettle);
      const Oracle::VmTimeline timeline = ctx.Timeline();
      report_.result.restarts = ctx.Restarts(timeline, vms.restarted, stamp);
      if (!report_.result.restarts.empty()) {
         ctx.Say("power loss to first power-on " + Seconds(report_.result.restarts.front().afterMicros) +
                 ", to last " + Seconds(report_.result.restarts.back().afterMicros) + " (" +
                 std::to_string(report_.result.restarts.size()) + " of " + std::to_string(vms.restarted.size()) +
                 ")");
      }
      CheckVms(ctx, timeline, vms, victim, stamp, bound);
      if (newMaster >= 0) {
         ctx.Locks().SampleOnce();
         CheckListLocks(ctx, newMaster, stamp, firstAmMaster, Oracle::MonotonicMicros());
      }
      return true;
   }

   // (c): one survivor cut off from the other two until it is master of its
   // side, then the partition heals: one master within the usual time.
   void HealAPartition(int master)
   {
      ScenarioContext& ctx = *ctx_;
      const Oracle::Timers& timers = ctx.Timers();
      std::vector<int> side;
      std::vector<int> rest;
      for (int label = 0; label < static_cast<int>(ctx.Cluster().Labels().size()); ++label) {
         const int index = ctx.Index(label);
         if (dead_.count(index) != 0) {
            continue;
         }
         (side.empty() && index != master ? side : rest).push_back(index);
      }
      const int64_t cut = ctx.Run().PartitionHosts(side, rest);
      if (cut == 0) {
         ctx.Fail("no partition: " + ctx.Run().Error());
         return;
      }
      ctx.Say(LabelNames(ctx, side) + " cut off " + LabelNames(ctx, rest));
      // Its master lost, the host's Startup and candidacy, and the stranger's cost.
      const int64_t elected = timers.hostTimeout + Oracle::kSlaveRead + timers.EPrime() + timers.allowance +
                              (attacked_ ? kStrangerCost : 0);
      const int cutOff = side.front();
      const bool sideMaster = ctx.Run().WaitDatagrams([&](const std::vector<CapturedDatagram>& datagrams) {
         return Oracle::AmMasterSenders(datagrams, Hosts(), cut, Oracle::MonotonicMicros() + 1).count(cutOff) != 0;
      }, static_cast<int>(elected / 1000));
      if (sideMaster) {
         ctx.Say(ctx.Name(ctx.Label(cutOff)) + " sends AmMaster " + Seconds(Oracle::MonotonicMicros() - cut) +
                 " after the cut");
      } else {
         ctx.Fail(ctx.Name(ctx.Label(cutOff)) + ", cut off alone, not master " + Seconds(elected) + " after the cut");
      }
      lockstep_.Meet(side_, kSplit);
      if (!ctx.Run().HealPartition()) {
         ctx.Fail("the partition did not heal: " + ctx.Run().Error());
         return;
      }
      int64_t heal = 0;
      for (const Fault& fault : ctx.Run().Faults()) {
         if (fault.kind == FaultKind::PartitionHealed) {
            heal = fault.monotonicMicros;
         }
      }
      // Either master may stay: the one the other prefers (14.105's rule).
      const int stays = sideMaster ? PreferredMaster(master, cutOff, heal) : master;
      const std::vector<int> leftOut(dead_.begin(), dead_.end());
      std::vector<ConnectionSample> samples[2];
      const int64_t end = heal + Oracle::kHealSlaves + kHealSettle;
      auto sample = [&]() {
         samples[0].push_back(SampleConnections(ctx, master, leftOut));
         samples[1].push_back(SampleConnections(ctx, cutOff, leftOut));
      };
      ctx.WaitUntil(end, [&]() {
         sample();
         return false;
      });
      sample();
      if (stays < 0) {
         ctx.Fail("neither master of the two sides prefers the other's claims");
         return;
      }
      ctx.Say(ctx.Name(ctx.Label(stays)) + ", the master the other prefers, is to stay");
      CheckHealed(ctx, stays, heal, samples[0].back().micros, samples[stays == master ? 0 : 1], leftOut);
      SampleCpu(kHeal, lockstep_.Meet(side_, kHealed));
   }

   // Of two masters, the one whose claims the other takes for better (its
   // own mark set, or the other's goodness and then host id greater) by their
   // last AmMaster before the time; -1 when both or neither would give way.
   int PreferredMaster(int one, int other, int64_t before)
   {
      const std::vector<CapturedDatagram> datagrams = TheRun().Datagrams();
      auto last = [&](int host, ElectionDatagram& out) {
         bool found = false;
         for (const CapturedDatagram& datagram : datagrams) {
            if (datagram.monotonicMicros < before && datagram.fromHost && datagram.link == host &&
                datagram.message.type == kAmMasterMsg) {
               out = datagram.message;
               found = true;
            }
         }
         return found;
      };
      ElectionDatagram a;
      ElectionDatagram b;
      if (!last(one, a) || !last(other, b)) {
         return -1;
      }
      auto better = [](const ElectionDatagram& candidate, const ElectionDatagram& reference) {
         if (candidate.skarnInitialized != 0) {
            return false;
         }
         if (candidate.goodness != reference.goodness) {
            return candidate.goodness > reference.goodness;
         }
         return std::strncmp(candidate.hostId.c_str(), reference.hostId.c_str(), 100) > 0;
      };
      const bool oneGivesWay = a.skarnInitialized != 0 || better(b, a);
      const bool otherGivesWay = b.skarnInitialized != 0 || better(a, b);
      if (oneGivesWay == otherGivesWay) {
         return -1;
      }
      return oneGivesWay ? other : one;
   }

   // Each agent's first line from before the stranger began is still in its kept files.
   void CheckKeptLogs()
   {
      for (size_t index = 0; index < firstLines_.size(); ++index) {
         const std::string name = ctx_->Name(ctx_->Label(static_cast<int>(index)));
         if (firstLines_[index].empty()) {
            ctx_->Fail("the log of " + name + " held no line when the stranger began");
         } else if (!KeptLogsHold(LogDirectory(static_cast<int>(index)), "ovo", firstLines_[index])) {
            ctx_->Fail("the kept log of " + name + " no longer holds its first line from before the stranger");
         }
      }
   }

   const bool attacked_;
   const int side_;
   ScenarioOptions options_;
   Lockstep& lockstep_;
   SideReport& report_;
   ScenarioContext* ctx_ = nullptr;
   int strangerIndex_ = -1;
   std::unique_ptr<ElectionStranger> stranger_;
   std::thread arming_;
   // Written by the arming thread, read once it was joined.
   std::string armingProblem_;
   std::string pausedFor_;
   std::vector<std::string> firstLines_;
   int64_t publishedFormation_ = 0;
   std::set<int> dead_;
   std::vector<int64_t> cpuBefore_;
   int64_t phaseStart_ = 0;
};

// The attacked run's figures against the control's.
void Compare(const SideReport& control, SideReport& attacked)
{
   std::vector<std::string>& violations = attacked.result.violations;
   if (attacked.formed && control.formed && attacked.formationMicros > control.formationMicros + kStrangerCost) {
      violations.push_back("formation: one master " + Seconds(attacked.formationMicros) +
                           " after the last start under the stranger, more than the control's " +
                           Seconds(control.formationMicros) + " and " + Seconds(kStrangerCost));
   }
   // The bound is the build's the scenarios run in: a sanitizer's makes every
   // datagram several times dearer, and its figures are only printed.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
   for (int phase = 0; phase < kPhases; ++phase) {
      if (!attacked.measured[phase] || !control.measured[phase]) {
         continue;
      }
      for (const std::string& violation :
           Oracle::CpuAboveControl(kPhaseNames[phase], attacked.cpu[phase], control.cpu[phase], kCpuMargin)) {
         violations.push_back(violation);
      }
   }
#endif
   for (const std::string& violation : control.result.violations) {
      violations.push_back("control: " + violation);
   }
}

} // namespace

ScenarioResult RunStrangerDatagrams(const ScenarioOptions& options)
{
   Lockstep lockstep;
   SideReport control;
   SideReport attacked;
   // The API client's framework, started here: each run's thread then
   // enlists in its pool, as a caller of the client must be.
   StartApiClientFramework();
   Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
   auto side = [&](bool isAttacked, SideReport& report) {
      pool->EnlistThread();
      Side(isAttacked, options, lockstep, report).Run();
      pool->DelistThread();
   };
   // Each run lives on a thread of its own, which outlives it (ClusterRun.h).
   std::thread controlThread([&]() { side(false, control); });
   std::thread attackedThread([&]() { side(true, attacked); });
   controlThread.join();
   attackedThread.join();
   if (attacked.result.skipped || control.result.skipped) {
      if (!attacked.result.skipped) {
         attacked.result.why = control.result.why;
      }
      attacked.result.skipped = true;
      return attacked.result;
   }
   Compare(control, attacked);
   if (options.verbose) {
      std::cout << "[stranger] formation " << Seconds(attacked.formationMicros) << " (control "
                << Seconds(control.formationMicros) << "), " << attacked.forged << " forged datagrams: "
                << (attacked.result.violations.empty() ? "held" : "failed") << std::endl;
      for (const std::string& violation : attacked.result.violations) {
         std::cout << "[stranger] violation: " << violation << std::endl;
      }
   }
   return attacked.result;
}

} // namespace Failover
} // namespace OvoCluster
