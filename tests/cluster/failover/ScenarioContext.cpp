#include "tests/cluster/failover/ScenarioContext.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <utility>

#include "tests/cluster/harness/DirectoryWait.h"
#include "tests/cluster/harness/oracle/HostAgentJournal.h"
#include "tests/cluster/harness/oracle/Invariants.h"
#include "tests/cluster/harness/oracle/Journal.h"
#include "tests/cluster/harness/oracle/PeerConnections.h"
#include "tests/cluster/harness/oracle/Processes.h"

namespace OvoCluster {
namespace Failover {

namespace {

// Bounds on the slaves' connections to a new master and on the state they
// send it right after (a full report of their VMs, milliseconds on a calm
// machine).
constexpr int64_t kSlavesConnectWithin = 30 * Oracle::kSecond;
constexpr int64_t kSlaveReportSettle = 5 * Oracle::kSecond;

int Count(const std::vector<std::string>& violations, const std::string& word)
{
   return static_cast<int>(std::count_if(violations.begin(), violations.end(), [&](const std::string& violation) {
      return violation.find(word) != std::string::npos;
   }));
}

} // namespace

std::string Short(const std::string& vm)
{
   return vm.substr(vm.rfind('/') + 1);
}

ScenarioContext::ScenarioContext(Kind kind, const ScenarioOptions& options, const FailoverOptions& cluster,
                                 ScenarioResult& result)
   : kind_(kind), options_(options), result_(result), cluster_(cluster)
{
   result_.kind = kind;
   began_ = Oracle::MonotonicMicros();
}

ScenarioContext::~ScenarioContext()
{
   if (!finished_) {
      Finish();
   }
}

void ScenarioContext::Say(const std::string& line) const
{
   if (options_.verbose) {
      std::cout << "[" << options_.sayAs << "] " << line << std::endl;
   }
}

bool ScenarioContext::Form(const std::function<bool(ScenarioContext&)>& before)
{
   std::string why;
   if (!ClusterRun::CanRun(why)) {
      result_.skipped = true;
      result_.why = why;
      return false;
   }
   run_.reset(new ClusterRun(std::string("failover-") + KindName(kind_), cluster_.MakeRunOptions()));
   result_.runSeed = run_->Seed();
   if (!run_->Ready()) {
      Fail("the run was not set up: " + run_->Error());
      return false;
   }
   killed_.assign(static_cast<size_t>(run_->HostCount()), false);
   cluster_.Draw(*run_);
   result_.seed = cluster_.Seed();
   random_.seed(cluster_.Seed() * 31 + static_cast<uint64_t>(kind_));
   locks_.reset(new Oracle::LockSampler(cluster_.WatchedLocks(*run_)));
   locks_->Start();
   if (before && !before(*this)) {
      return false;
   }
   const bool formed = cluster_.Form(*run_, why);
   for (int index = 0; index < run_->HostCount(); ++index) {
      if (cluster_.RunsAgent(index)) {
         locks_->ExpectAlive(Name(Label(index)), run_->Host(index).agent);
      }
   }
   if (!formed) {
      Fail("not formed: " + why);
      return false;
   }
   const int master = cluster_.Master();
   const std::string address = run_->Host(master).address;
   auto slavesConnected = [&]() {
      for (int index = 0; index < run_->HostCount(); ++index) {
         if (index != master && cluster_.RunsAgent(index) &&
             !Oracle::ConnectedTo(Oracle::PeerConnections(run_->Host(index).holder), address, kClusterPort)) {
            return false;
         }
      }
      return true;
   };
   if (!WaitUntil(Oracle::MonotonicMicros() + kSlavesConnectWithin, slavesConnected)) {
      Fail("a slave was not connected to the master " + Seconds(kSlavesConnectWithin) + " after forming");
      return false;
   }
   WaitUntil(Oracle::MonotonicMicros() + kSlaveReportSettle);
   return true;
}

int64_t ScenarioContext::PowerLoss(int label)
{
   const int index = Index(label);
   locks_->Killed(Name(label));
   killed_.at(static_cast<size_t>(index)) = true;
   const int64_t stamp = run_->PowerLoss(index);
   if (stamp == 0) {
      Fail("no power loss of " + Name(label) + ": " + run_->Error());
   } else {
      Say(Name(label) + " lost its power");
   }
   return stamp;
}

void ScenarioContext::Fail(const std::string& violation)
{
   Say("violation: " + violation);
   result_.violations.push_back(violation);
}

void ScenarioContext::Fail(const std::string& prefix, const std::vector<std::string>& violations)
{
   for (const std::string& violation : violations) {
      Fail(prefix.empty() ? violation : prefix + ": " + violation);
   }
}

bool ScenarioContext::WaitUntil(int64_t deadline, const std::function<bool()>& done)
{
   bool held = false;
   WaitDirectories(cluster_.WatchedDirectories(*run_), [&]() {
      held = done && done();
      return held || Oracle::MonotonicMicros() >= deadline;
   }, static_cast<int>(std::max<int64_t>(deadline - Oracle::MonotonicMicros(), 0) / 1000 + 1000));
   return held;
}

Oracle::VmTimeline ScenarioContext::Timeline() const
{
   std::map<int, std::vector<int64_t>> kills;
   for (const Fault& fault : run_->Faults()) {
      if (fault.kind == FaultKind::PowerLoss || fault.kind == FaultKind::AgentKilled) {
         for (int index : fault.hosts) {
            kills[index].push_back(fault.monotonicMicros);
         }
      }
   }
   Oracle::VmTimeline timeline;
   for (int index = 0; index < run_->HostCount(); ++index) {
      timeline.AddHost(run_->Host(index).id,
                       cluster_.RealStack()
                          ? Oracle::HostAgentVmOps(run_->HostAgentJournal(index))
                          : Oracle::ReadJournal(run_->Host(index).directory + "/journal/journal"),
                       kills[index]);
   }
   return timeline;
}

Oracle::AmMasterParts ScenarioContext::Parts(int64_t joinGraceMicros) const
{
   Oracle::AmMasterParts parts(run_->HostCount(), timers_.AmMasterWindow(), joinGraceMicros);
   parts.SetNames(cluster_.HostNames());
   std::vector<int> everyone;
   for (int index = 0; index < run_->HostCount(); ++index) {
      everyone.push_back(index);
   }
   auto others = [&](const std::vector<int>& hosts) {
      std::vector<int> rest;
      for (int index : everyone) {
         if (std::find(hosts.begin(), hosts.end(), index) == hosts.end()) {
            rest.push_back(index);
         }
      }
      return rest;
   };
   using Event = Oracle::PartEvent;
   for (const Fault& fault : run_->Faults()) {
      Event event;
      event.micros = fault.monotonicMicros;
      event.hosts = fault.hosts;
      switch (fault.kind) {
      case FaultKind::LinkCut:
      case FaultKind::LinkDeleted:
      case FaultKind::PowerLoss:
         event.kind = Event::Kind::LinkDown;
         break;
      case FaultKind::LinkRestored:
         event.kind = Event::Kind::LinkUp;
         break;
      case FaultKind::Isolated:
         event.kind = Event::Kind::Partition;
         event.otherSide = others(fault.hosts);
         break;
      case FaultKind::IsolationHealed:
         event.kind = Event::Kind::Heal;
         event.otherSide = others(fault.hosts);
         break;
      case FaultKind::Partitioned:
         event.kind = Event::Kind::Partition;
         event.otherSide = fault.otherSide;
         break;
      case FaultKind::PartitionHealed:
         event.kind = Event::Kind::Heal;
         event.otherSide = fault.otherSide;
         break;
      case FaultKind::AgentKilled:
         // The host stays on the network; its part is unchanged.
         continue;
      }
      parts.Add(event);
   }
   return parts;
}

bool ScenarioContext::WithPlacementTimeout(int64_t placementMicros) const
{
   return Oracle::WithPlacementTimeout(timers_, cluster_.LastStart(), placementMicros);
}

std::vector<Restart> ScenarioContext::Restarts(const Oracle::VmTimeline& timeline, const std::vector<std::string>& vms,
                                               int64_t origin) const
{
   std::vector<Restart> restarts;
   for (const std::string& vm : vms) {
      std::string from;
      for (const FailoverVm& known : cluster_.Vms()) {
         if (known.id == vm) {
            from = run_->Host(Index(known.label)).id;
         }
      }
      for (const Oracle::VmOp& op : timeline.OpsOf(vm, "PowerOn", true)) {
         if (op.micros >= origin && op.host != from) {
            Restart restart;
            restart.vm = vm;
            for (int index = 0; index < run_->HostCount(); ++index) {
               if (run_->Host(index).id == from) {
                  restart.from = Name(Label(index));
               }
               if (run_->Host(index).id == op.host) {
                  restart.to = Name(Label(index));
               }
            }
            restart.afterMicros = op.micros - origin;
            restarts.push_back(restart);
            break;
         }
      }
   }
   std::sort(restarts.begin(), restarts.end(),
             [](const Restart& a, const Restart& b) { return a.afterMicros < b.afterMicros; });
   return restarts;
}

void ScenarioContext::Finish(int64_t joinGraceMicros)
{
   if (finished_) {
      return;
   }
   finished_ = true;
   if (run_ && run_->Ready() && locks_) {
      locks_->SampleOnce();
      locks_->Stop();
      const Oracle::VmTimeline timeline = Timeline();
      const Oracle::AmMasterParts parts = Parts(joinGraceMicros);
      Oracle::Observations observations;
      observations.timeline = &timeline;
      observations.locks = locks_.get();
      observations.parts = &parts;
      observations.datagrams = run_->Datagrams();
      for (int index = 0; index < run_->HostCount(); ++index) {
         if (cluster_.RunsAgent(index)) {
            observations.agents.push_back(
               {Name(Label(index)), run_->Host(index).agent, killed_.at(static_cast<size_t>(index))});
         }
      }
      const std::vector<std::string> violations = Oracle::CheckInvariants(observations);
      result_.doublePowerOns += Count(violations, "two running instances") + Count(violations, "the VM lock");
      result_.fileLocked += Count(violations, "FileLocked");
      result_.secondMasters += Count(violations, "two AmMaster senders");
      Fail("", violations);
      for (const Restart& restart : result_.restarts) {
         if (options_.sayRestarts) {
            Say(Short(restart.vm) + " from " + restart.from + " to " + restart.to + " at +" +
                Seconds(restart.afterMicros));
         }
      }
   } else if (locks_) {
      locks_->Stop();
   }
   if (run_) {
      if (options_.keepFailedRun && !result_.violations.empty()) {
         run_->KeepDirectory();
      }
      const ClusterRun::Footprint footprint = run_->GetFootprint();
      if (run_->KeepsDirectory()) {
         result_.keptDirectory = run_->Directory();
         for (int label = 0; label < static_cast<int>(cluster_.Labels().size()); ++label) {
            result_.hostIds.push_back(run_->Host(Index(label)).id);
            result_.hostDirectories.push_back(run_->Host(Index(label)).directory);
         }
      }
      run_.reset();
      Fail("left behind", ClusterRun::Leftovers(footprint));
   }
   result_.durationMicros = Oracle::MonotonicMicros() - began_;
   Say(std::string(KindName(kind_)) + (result_.Passed() ? " held" : result_.skipped ? " skipped" : " failed") +
       " in " + Seconds(result_.durationMicros) + " (VM seed " + std::to_string(result_.seed) + ", run seed " +
       std::to_string(result_.runSeed) + ")");
}

} // namespace Failover
} // namespace OvoCluster
