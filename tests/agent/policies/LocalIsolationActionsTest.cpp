// The isolation response's actions on single VMs — power-off, terminate and
// guest shutdown watched pass by pass — against the real inventory over the
// host-layer stand-in, on the test clock: what the host agent is asked, what
// is reported to the management server, and which power-off files go.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/WorkQueue.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/policies/ClusterConfigCache.h"
#include "agent/policies/LocalIsolationPolicy.h"
#include "agent/policies/PolicyLog.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.h"
#include "tests/agent/execution/ExecutionHostFixture.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/WatchedLog.h"
#include "tests/support/policies/TestClusterManager.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

using Ivex::Policies::ClusterConfigCache;
using Ivex::Policies::LocalIsolationPolicy;
using Ivex::Policies::VmIsolationInfo;
using Ivex::Policies::VmShutdownInfo;
using Lattix::Ref;
using OvoStandin::Hal::FaultAt;
using OvoStandin::Hal::InjectedFault;
using OvoTest::Execution::kTaskDelay;
namespace Op = OvoStandin::Hal::Op;

constexpr int64_t kSecond = 1000000;
constexpr const char* kHostId = "host-7";
// A task delay no test reaches: a guest shutdown asked for under it never ends.
constexpr int64_t kNever = 1000000LL * kSecond;

std::string PowerOffEvent()
{
   return Zeb::Event::VmPowerOffOnIsolationEvent::GetStaticType()->GetName();
}
std::string ShutdownEvent()
{
   return Zeb::Event::VmShutdownOnIsolationEvent::GetStaticType()->GetName();
}

// The inventory of a host agent whose connection cannot take more requests:
// each operation named in `refused` throws while it is being issued; the
// others, and the VM lookups, go to the real inventory, each lookup after
// `onLookup` ran.
class RefusingOperations : public Ivex::Inventory::InventoryManagerImpl {
public:
   explicit RefusingOperations(const Ref<Ivex::Inventory::InventoryManagerImpl>& real) : real_(real) {}

   bool GetVmCopy(const std::string& vmId, Ref<Ivex::Inventory::Vm>& vm) override
   {
      if (onLookup) {
         onLookup(vmId);
      }
      return real_->GetVmCopy(vmId, vm);
   }
   void PowerOffAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                      const FailureCallback& onFailure) override
   {
      Refuse(Op::PowerOff);
      real_->PowerOffAsync(vmId, onSuccess, onFailure);
   }
   void TerminateAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                       const FailureCallback& onFailure) override
   {
      Refuse(Op::Terminate);
      real_->TerminateAsync(vmId, onSuccess, onFailure);
   }
   void ShutdownGuestAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                           const FailureCallback& onFailure) override
   {
      Refuse(Op::ShutdownGuest);
      real_->ShutdownGuestAsync(vmId, onSuccess, onFailure);
   }

   std::set<std::string> refused;
   std::function<void(const std::string& vmId)> onLookup;

protected:
   ~RefusingOperations() override = default;

private:
   void Refuse(const std::string& op)
   {
      if (refused.count(op) != 0) {
         throw std::runtime_error("operation queue full");
      }
   }

   Ref<Ivex::Inventory::InventoryManagerImpl> real_;
};

// What the host agent makes of the first operation asked for.
enum class Answer {
   Done,
   Refused,
   // The operation cannot even be queued.
   Unqueueable,
   // The VM is off before the power-off reaches the host agent.
   AlreadyOff,
   // The guest never goes down; also with the power-off after the time-out
   // refused, and with the guest going down as that power-off goes out.
   GuestStaysUp,
   GuestStaysUpPowerOffRefused,
   GuestDownAtPowerOff,
   // During the shutdown the VM is unregistered, or its power state becomes
   // unknown to the inventory.
   VmGone,
   PowerUnknown,
};

bool GuestStaysUp(Answer answer)
{
   return answer == Answer::GuestStaysUp || answer == Answer::GuestStaysUpPowerOffRefused ||
          answer == Answer::GuestDownAtPowerOff || answer == Answer::VmGone || answer == Answer::PowerUnknown;
}

class LocalIsolationActionsTest : public OvoTest::Execution::ExecutionHostFixture {
protected:
   void SetUp() override
   {
      ExecutionHostFixture::SetUp();
      cluster_->SetHostId(kHostId);
      Ivex::Cluster::SetClusterManager(cluster_);
      // The host's reports reach the inventory as the monitors' do.
      host_->SetReportSink(OvoStandin::Hal::QueueOnInventory());
      manager_->updateQueue->Start(true);
      cache_ = new ClusterConfigCache(queue_);
   }

   void TearDown() override
   {
      // What a failed check left to the host ends, so the next test starts clean.
      Settle();
      cache_ = nullptr;
      ExecutionHostFixture::TearDown();
   }

   Ref<LocalIsolationPolicy> NewPolicy() { return new LocalIsolationPolicy(queue_, cache_); }

   // The cluster's "qav.isolationShutdownTimeout"; nullopt: the option is absent.
   void SetShutdownTimeout(std::optional<int32_t> seconds)
   {
      YoxMutex::ScopedLock hold(cache_->_lock.Get());
      cache_->_qavOptions = Ivex::Cluster::ClusterConfigValues();
      if (seconds) {
         cache_->_qavOptions.isolationShutdownTimeout = *seconds;
      }
   }

   // The host's short work runs out (tasks, reports) and the inventory has
   // taken every report.
   void Settle()
   {
      for (int32_t round = 0; round < 20; ++round) {
         const int64_t horizon = clock_.GetMonotonicTimeMicros() + 10 * kTaskDelay;
         const std::vector<int64_t> due = clock_.PendingDueTimes();
         if (std::none_of(due.begin(), due.end(), [horizon](int64_t at) { return at <= horizon; })) {
            break;
         }
         clock_.Advance(kTaskDelay);
      }
      Drain();
   }

   // Waits for the host task the call under test starts, lets it end and
   // the inventory take its report.
   void EndHostTask()
   {
      const int64_t due = clock_.GetMonotonicTimeMicros() + kTaskDelay;
      ASSERT_TRUE(clock_.WaitForPending([due](const std::vector<int64_t>& times) {
         return std::find(times.begin(), times.end(), due) != times.end();
      })) << "no host task started";
      Settle();
   }

   // A VM registered and powered on here, as the inventory has it.
   std::string RunningVm(const std::string& name)
   {
      const std::string vmId = AddLocalVm(name)->GetId();
      host_->SetLocalPowerStates({{vmId, true}});
      Settle();
      Ref<Ivex::Inventory::Vm> vm;
      EXPECT_TRUE(manager_->GetVmCopy(vmId, vm) && vm->powerState == Ivex::Inventory::POWERED_ON) << vmId;
      return vmId;
   }

   // The host agent's answers to the VM's power operations, in order:
   // "op=result", a task's by its end.
   std::vector<std::string> PowerOperations(const std::string& moId)
   {
      const std::vector<std::string> lines = host_->ReadJournal();
      auto field = [](const std::string& line, const std::string& name) {
         const std::string key = " " + name + "=";
         const size_t at = line.find(key);
         if (at == std::string::npos) {
            return std::string();
         }
         const size_t start = at + key.size();
         return line.substr(start, line.find(' ', start) - start);
      };
      std::vector<std::string> answers;
      for (size_t at = 0; at < lines.size(); ++at) {
         const std::string& line = lines[at];
         const std::string op = field(line, "op");
         if (line.rfind("HalCall ", 0) != 0 || field(line, "target") != moId ||
             (op != Op::PowerOff && op != Op::Terminate && op != Op::ShutdownGuest)) {
            continue;
         }
         std::string result = field(line, "result");
         const std::string task = field(line, "task");
         if (result.empty() && !task.empty()) {
            result = "pending";
            for (size_t later = at + 1; later < lines.size(); ++later) {
               if (lines[later].rfind("HalTask ", 0) == 0 && field(lines[later], "task") == task) {
                  result = field(lines[later], "result");
                  break;
               }
            }
         }
         answers.push_back(op + "=" + result);
      }
      return answers;
   }

   // The VM's events: the type, and for a shutdown its result; the fields
   // every one of them carries are checked on the way.
   std::vector<std::string> EventsOf(const std::string& vmId)
   {
      std::vector<std::string> of;
      for (const auto& posted : events_->GetPosted()) {
         if (posted.vmId != vmId) {
            continue;
         }
         auto* event = dynamic_cast<Zeb::Event::VmEvent*>(posted.event.Get());
         EXPECT_NE(nullptr, event);
         if (event == nullptr) {
            continue;
         }
         EXPECT_EQ(0, event->GetKey());
         EXPECT_EQ(0, event->GetChainId());
         EXPECT_EQ("", event->GetUserName());
         EXPECT_FALSE(event->GetTemplate());
         Zeb::Event::HostEventArgument* isolatedHost = nullptr;
         std::string text = posted.typeId;
         if (auto* powerOff = dynamic_cast<Zeb::Event::VmPowerOffOnIsolationEvent*>(event)) {
            isolatedHost = powerOff->GetIsolatedHost();
         } else if (auto* shutdown = dynamic_cast<Zeb::Event::VmShutdownOnIsolationEvent*>(event)) {
            isolatedHost = shutdown->GetIsolatedHost();
            text += ":" + shutdown->GetShutdownResult();
         }
         EXPECT_NE(nullptr, isolatedHost) << text;
         if (isolatedHost != nullptr) {
            EXPECT_EQ("", isolatedHost->GetName());
            Plexo::MoRef* host = isolatedHost->GetHost();
            EXPECT_TRUE(host != nullptr && host->GetId() == kHostId &&
                        host->GetType() == Ivex::MakeHostMoRef(kHostId)->GetType())
               << text;
         }
         of.push_back(text);
      }
      return of;
   }

   // The copy the handling run would hold; empty when another run holds none.
   std::unordered_map<std::string, Ref<VmShutdownInfo>> Watched(LocalIsolationPolicy& policy)
   {
      YoxMutex::ScopedLock hold(policy._lock.Get());
      return policy._shutdownVms;
   }

   // A guest shutdown as the handling run starts it, then its passes until
   // the policy lets go of it: at once and, for a guest that stays up, at
   // the time-out and just after it.
   void ShutDownPassByPass(LocalIsolationPolicy& policy, const std::string& vmId, Answer answer,
                           std::optional<int32_t> timeoutSeconds, OvoTest::WatchedLog& log)
   {
      const std::string moId = host_->GetMoId(vmId);
      if (GuestStaysUp(answer)) {
         host_->SetTaskDelayMicros(kNever);
      }
      Ref<Ivex::Inventory::Vm> snapshot;
      ASSERT_TRUE(manager_->GetVmCopy(vmId, snapshot));
      const int64_t start = clock_.GetMonotonicTimeMicros();
      Ref<VmShutdownInfo> info;
      const bool issued = policy.InitiateVmGuestShutdown(snapshot, info);
      Ivex::Inventory::SetInventoryManager(manager_);
      EXPECT_EQ(answer != Answer::Unqueueable, issued);
      ASSERT_EQ(issued, info.Get() != nullptr);
      if (issued) {
         EXPECT_EQ(snapshot.Get(), info->vm.Get());
         EXPECT_EQ(start, info->startTime);
         YoxMutex::ScopedLock hold(policy._lock.Get());
         policy._shutdownVms[vmId] = info;
      }
      if (answer == Answer::Refused) {
         // The fall-back power-off is asked for once the record is marked.
         ASSERT_TRUE(log.WaitForText("Powering off " + vmId)) << log.Text();
         EXPECT_TRUE(info->failed.load());
      } else if (issued) {
         ASSERT_TRUE(log.WaitForText("Initiated guest OS shutdown for " + vmId)) << log.Text();
         EXPECT_FALSE(info->failed.load());
      }
      host_->SetTaskDelayMicros(kTaskDelay);

      switch (answer) {
      case Answer::Done:
         // A pass before the guest is down leaves it watched.
         policy.CheckVmGuestShutdown();
         EXPECT_EQ(1u, Watched(policy).count(vmId));
         Settle();
         break;
      case Answer::Refused:
      case Answer::Unqueueable:
         // The power-off went out at once; the next pass finds the VM off.
         EndHostTask();
         ASSERT_TRUE(log.WaitForText("Power off vm " + vmId + " completed")) << log.Text();
         break;
      case Answer::VmGone: {
         host_->UnregisterLocally(vmId);
         Settle();
         Ref<Ivex::Inventory::Vm> gone;
         ASSERT_FALSE(manager_->GetVmCopy(vmId, gone));
         break;
      }
      case Answer::PowerUnknown: {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.at(vmId)->powerState = Ivex::Inventory::POWER_STATE_UNKNOWN;
         break;
      }
      default:
         break;
      }
      if (GuestStaysUp(answer)) {
         clock_.Advance(start + timeoutSeconds.value_or(300) * kSecond - clock_.GetMonotonicTimeMicros());
         policy.CheckVmGuestShutdown();
         // At the time-out itself the guest still has its chance.
         EXPECT_EQ(answer == Answer::VmGone ? 0u : 1u, Watched(policy).count(vmId));
         EXPECT_EQ(1u, PowerOperations(moId).size());
         if (answer == Answer::GuestStaysUpPowerOffRefused) {
            host_->InjectFault(Op::PowerOff, InjectedFault::TaskInProgress, FaultAt::Task);
         }
         clock_.Advance(1);
      }
      policy.CheckVmGuestShutdown();
      EXPECT_TRUE(Watched(policy).empty());
      if (answer == Answer::GuestDownAtPowerOff) {
         // The power-off task runs; the guest goes down before it ends, and
         // the inventory already knows.
         const int64_t due = clock_.GetMonotonicTimeMicros() + kTaskDelay;
         ASSERT_TRUE(clock_.WaitForPending([due](const std::vector<int64_t>& times) {
            return std::find(times.begin(), times.end(), due) != times.end();
         })) << "the power-off did not start";
         host_->SetLocalPowerStates({{vmId, false}});
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->vms.at(vmId)->powerState = Ivex::Inventory::POWERED_OFF;
      }
      if (GuestStaysUp(answer) && answer != Answer::VmGone) {
         EndHostTask();
      }
      // A later pass has nothing left to do.
      policy.CheckVmGuestShutdown();
   }

   OvoTest::RaisedLogLevel level_{Ivex::Policies::GetPolicyLogger(), Lattix::Service::LOG_TRIVIA};
   Ref<OvoTest::TestClusterManager> cluster_{new OvoTest::TestClusterManager()};
   Ref<Ivex::WorkQueue> queue_{new Ivex::WorkQueue("PolicyManager", [] {})};
   Ref<ClusterConfigCache> cache_;
};

// Each response against each answer of the host agent: what it is asked,
// which event reaches the management server, and whether the VM's entry in
// the power-off file goes (only when the VM may still be running here).
TEST_F(LocalIsolationActionsTest, EachResponseAndHostAnswerEndsInItsOperationsAndEvents)
{
   enum Action { PowerOff, Terminate, Shutdown };
   struct Case {
      const char* name;
      Action action;
      Answer answer;
      std::optional<int32_t> timeout;
      std::vector<std::string> operations;
      std::vector<std::string> events;
      bool powerOffFileRemoved;
      std::vector<std::string> logged;
   };
   const std::string off = PowerOffEvent();
   const std::string downByGuest = ShutdownEvent() + ":shutdown";
   const std::string offAfterShutdown = ShutdownEvent() + ":poweredOff";
   const std::string unqueued = ": N6Lattix9ExceptionE(operation queue full)";
   const std::string removing = "Vm %1 is not powered off; removing its power-off file";
   const std::string keeping = "Vm %1 is powered off; keeping its power-off file";
   const std::vector<std::string> shutdownThenOff = {"ShutdownGuest=ok", "PowerOff=success"};
   const std::vector<Case> cases = {
      {"powerOff, done", PowerOff, Answer::Done, std::nullopt, {"PowerOff=success"}, {off}, false,
       {"Powering off %1", "Power off vm %1 completed"}},
      {"powerOff, refused", PowerOff, Answer::Refused, std::nullopt, {"PowerOff=zeb.fault.TaskInProgress"}, {}, true,
       {"Power off vm %1 failed: ", removing}},
      {"powerOff, not queued", PowerOff, Answer::Unqueueable, std::nullopt, {}, {}, true,
       {"Power off vm %1 failed" + unqueued, removing}},
      {"powerOff, the VM is already off", PowerOff, Answer::AlreadyOff, std::nullopt,
       {"PowerOff=zeb.fault.InvalidPowerState"}, {}, false, {"Power off vm %1 failed: ", keeping}},
      {"terminate, done", Terminate, Answer::Done, std::nullopt, {"Terminate=ok"}, {off}, false,
       {"Terminating %1", "Terminate for %1 succeeded"}},
      {"terminate, refused", Terminate, Answer::Refused, std::nullopt, {"Terminate=zeb.fault.TaskInProgress"}, {},
       false, {"Terminate for %1 failed: "}},
      {"terminate, not queued", Terminate, Answer::Unqueueable, std::nullopt, {}, {}, false,
       {"Terminate for %1 failed" + unqueued}},
      {"shutdown, guest goes down", Shutdown, Answer::Done, std::nullopt, {"ShutdownGuest=ok"}, {downByGuest}, false,
       {"Shutting down %1", "Initiated guest OS shutdown for %1"}},
      {"shutdown, guest stays up for the default 300 s", Shutdown, Answer::GuestStaysUp, std::nullopt,
       shutdownThenOff, {offAfterShutdown}, false, {"Power off vm %1 completed"}},
      {"shutdown, guest stays up for the configured 20 s", Shutdown, Answer::GuestStaysUp, 20, shutdownThenOff,
       {offAfterShutdown}, false, {"Power off vm %1 completed"}},
      {"shutdown, guest stays up, the power-off is refused", Shutdown, Answer::GuestStaysUpPowerOffRefused, 20,
       {"ShutdownGuest=ok", "PowerOff=zeb.fault.TaskInProgress"}, {}, true, {"Power off vm %1 failed: ", removing}},
      {"shutdown, the guest goes down as the power-off goes out", Shutdown, Answer::GuestDownAtPowerOff, 20,
       {"ShutdownGuest=ok", "PowerOff=zeb.fault.InvalidPowerState"}, {}, false, {"Power off vm %1 failed: ", keeping}},
      {"shutdown, refused", Shutdown, Answer::Refused, std::nullopt,
       {"ShutdownGuest=zeb.fault.TaskInProgress", "PowerOff=success"}, {offAfterShutdown}, false,
       {"Failed to initiate shutdown of vm %1, "}},
      {"shutdown, not queued", Shutdown, Answer::Unqueueable, std::nullopt, {"PowerOff=success"},
       {offAfterShutdown}, false, {"Failed to issue ShutdownGuestAsync operation for %1" + unqueued}},
      {"shutdown, VM unregistered", Shutdown, Answer::VmGone, std::nullopt, {"ShutdownGuest=ok"}, {}, false,
       {"Cannot find vm %1, skipping isolation response!"}},
      {"shutdown, power state unknown", Shutdown, Answer::PowerUnknown, 20, shutdownThenOff, {offAfterShutdown},
       false, {"Power off vm %1 completed"}},
   };
   int32_t number = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vmId = RunningVm("iso" + std::to_string(++number));
      const std::string moId = host_->GetMoId(vmId);
      SetShutdownTimeout(c.timeout);
      Ref<LocalIsolationPolicy> policy = NewPolicy();
      const std::string first = c.action == PowerOff    ? Op::PowerOff
                                : c.action == Terminate ? Op::Terminate
                                                        : Op::ShutdownGuest;
      if (c.answer == Answer::AlreadyOff) {
         host_->SetLocalPowerStates({{vmId, false}});
         Settle();
      } else if (c.answer == Answer::Refused) {
         host_->InjectFault(first, InjectedFault::TaskInProgress, FaultAt::Task);
      } else if (c.answer == Answer::Unqueueable) {
         Ref<RefusingOperations> refusing(new RefusingOperations(manager_));
         refusing->refused.insert(first);
         Ivex::Inventory::SetInventoryManager(refusing);
      }
      std::map<std::string, size_t> expectedCounts = {{PowerOffEvent(), events_->Count(PowerOffEvent())},
                                                      {ShutdownEvent(), events_->Count(ShutdownEvent())}};
      const size_t removals = cluster_->GetRemovedPowerOffFiles().size() + (c.powerOffFileRemoved ? 1 : 0);
      OvoTest::WatchedLog log;

      if (c.action == PowerOff) {
         policy->DoVmPowerOff(vmId, false);
         Ivex::Inventory::SetInventoryManager(manager_);
         if (c.answer != Answer::Unqueueable) {
            EndHostTask();
         }
      } else if (c.action == Terminate) {
         policy->DoVmTerminate(vmId);
         Ivex::Inventory::SetInventoryManager(manager_);
         const std::string ended = c.answer == Answer::Done ? " succeeded" : " failed";
         EXPECT_TRUE(log.WaitForText("Terminate for " + vmId + ended)) << log.Text();
      } else {
         ShutDownPassByPass(*policy, vmId, c.answer, c.timeout, log);
      }

      for (const std::string& event : c.events) {
         const std::string type = event.substr(0, event.find(':'));
         ASSERT_TRUE(events_->WaitFor(type, ++expectedCounts[type])) << event;
      }
      ASSERT_TRUE(cluster_->WaitForRemovedPowerOffFiles(removals));
      for (std::string line : c.logged) {
         line.replace(line.find("%1"), 2, vmId);
         EXPECT_TRUE(log.WaitForText(line)) << line << "\n" << log.Text();
      }
      EXPECT_EQ(c.operations, PowerOperations(moId));
      EXPECT_EQ(c.events, EventsOf(vmId));
      EXPECT_EQ(removals, cluster_->GetRemovedPowerOffFiles().size());
      if (c.powerOffFileRemoved) {
         EXPECT_EQ(vmId, cluster_->GetRemovedPowerOffFiles().back());
      }
      if (c.answer != Answer::VmGone) {
         // Off exactly when something was reported or the power-off found
         // it off.
         const bool foundOff = c.answer == Answer::AlreadyOff || c.answer == Answer::GuestDownAtPowerOff;
         EXPECT_EQ(c.events.empty() && !foundOff, host_->IsPoweredOn(vmId));
      }
      Settle();
   }
}

// A list is terminated VM by VM in its order, each reported on its own.
TEST_F(LocalIsolationActionsTest, TerminatingAListTerminatesEachVmInItsOrder)
{
   std::list<Ref<VmIsolationInfo>> list;
   for (const char* name : {"term-b", "term-a", "term-c"}) {
      Ref<VmIsolationInfo> info(new VmIsolationInfo());
      ASSERT_TRUE(manager_->GetVmCopy(RunningVm(name), info->vm));
      info->response = "powerOff";
      list.push_back(info);
   }
   Ref<LocalIsolationPolicy> policy = NewPolicy();
   OvoTest::CapturedLog log;
   policy->TerminateVms(list);
   ASSERT_TRUE(events_->WaitFor(PowerOffEvent(), 3));

   const std::string text = log.Text();
   size_t previous = text.find("Terminating 3 vms");
   ASSERT_NE(std::string::npos, previous) << text;
   for (const Ref<VmIsolationInfo>& info : list) {
      const std::string& vmId = info->vm->id;
      // Asked for in the list's order; the queue may finish them in any.
      const size_t at = text.find("Terminating " + vmId);
      EXPECT_LT(previous, at) << vmId;
      previous = at;
      EXPECT_EQ(std::vector<std::string>{"Terminate=ok"}, PowerOperations(host_->GetMoId(vmId)));
      EXPECT_EQ(std::vector<std::string>{PowerOffEvent()}, EventsOf(vmId));
      EXPECT_FALSE(host_->IsPoweredOn(vmId));
   }
   EXPECT_TRUE(cluster_->GetRemovedPowerOffFiles().empty());
   Settle();
}

// Shutdowns that end in one pass are reported in VM id order, the ones that
// timed out powered off in that order after them; a VM whose shutdown
// request failed is not reported as shut down when found off.
TEST_F(LocalIsolationActionsTest, OnePassReportsEndedShutdownsThenPowersOffTheLateOnes)
{
   SetShutdownTimeout(30);
   Ref<LocalIsolationPolicy> policy = NewPolicy();
   const std::string late1 = RunningVm("late-b");
   const std::string late2 = RunningVm("late-a");
   const std::string down1 = RunningVm("down-d");
   const std::string down2 = RunningVm("down-c");
   const std::string failed = RunningVm("failed-e");
   auto start = [&](const std::string& vmId, int64_t taskDelay) {
      host_->SetTaskDelayMicros(taskDelay);
      Ref<Ivex::Inventory::Vm> snapshot;
      ASSERT_TRUE(manager_->GetVmCopy(vmId, snapshot));
      OvoTest::WatchedLog log;
      Ref<VmShutdownInfo> info;
      ASSERT_TRUE(policy->InitiateVmGuestShutdown(snapshot, info));
      ASSERT_TRUE(log.WaitForText("Initiated guest OS shutdown for " + vmId));
      host_->SetTaskDelayMicros(kTaskDelay);
      YoxMutex::ScopedLock hold(policy->_lock.Get());
      policy->_shutdownVms[vmId] = info;
   };
   start(late1, kNever);
   start(late2, kNever);
   clock_.Advance(20 * kSecond);
   start(down1, kTaskDelay);
   start(down2, kTaskDelay);
   {
      // A record whose request failed; its VM was powered off by other means.
      Ref<Ivex::Inventory::Vm> snapshot;
      ASSERT_TRUE(manager_->GetVmCopy(failed, snapshot));
      Ref<VmShutdownInfo> info(new VmShutdownInfo());
      info->vm = snapshot;
      info->startTime = clock_.GetMonotonicTimeMicros();
      info->failed = true;
      YoxMutex::ScopedLock hold(policy->_lock.Get());
      policy->_shutdownVms[failed] = info;
   }
   host_->SetLocalPowerStates({{failed, false}});
   Settle();
   clock_.Advance(11 * kSecond);
   const size_t before = events_->GetPosted().size();

   OvoTest::CapturedLog log;
   policy->CheckVmGuestShutdown();
   EXPECT_TRUE(Watched(*policy).empty());
   // The two shutdown events went out in the pass, before any power-off.
   std::vector<OvoTest::RecordingEventManager::Posted> posted = events_->GetPosted();
   ASSERT_LE(before + 2, posted.size());
   EXPECT_EQ(before + 2, posted.size());
   EXPECT_EQ(down2, posted[before].vmId);
   EXPECT_EQ(down1, posted[before + 1].vmId);
   const std::string text = log.Text();
   const size_t first = text.find("Powering off " + late2);
   const size_t second = text.find("Powering off " + late1);
   ASSERT_NE(std::string::npos, first) << text;
   EXPECT_LT(first, second);

   const int64_t due = clock_.GetMonotonicTimeMicros() + kTaskDelay;
   ASSERT_TRUE(clock_.WaitForPending([due](const std::vector<int64_t>& times) {
      return std::count(times.begin(), times.end(), due) >= 2;
   })) << "the two power-offs did not start";
   Settle();
   ASSERT_TRUE(events_->WaitFor(ShutdownEvent(), 4));
   EXPECT_EQ(std::vector<std::string>{ShutdownEvent() + ":shutdown"}, EventsOf(down1));
   EXPECT_EQ(std::vector<std::string>{ShutdownEvent() + ":shutdown"}, EventsOf(down2));
   EXPECT_EQ(std::vector<std::string>{ShutdownEvent() + ":poweredOff"}, EventsOf(late1));
   EXPECT_EQ(std::vector<std::string>{ShutdownEvent() + ":poweredOff"}, EventsOf(late2));
   EXPECT_TRUE(EventsOf(failed).empty());
}

// A shutdown started again while a pass looks at the old one stays watched:
// the pass lets go only of the record it copied.
TEST_F(LocalIsolationActionsTest, APassKeepsAShutdownStartedAgainMeanwhile)
{
   const std::string vmId = RunningVm("again");
   host_->SetLocalPowerStates({{vmId, false}});
   Settle();
   Ref<LocalIsolationPolicy> policy = NewPolicy();
   Ref<Ivex::Inventory::Vm> snapshot;
   ASSERT_TRUE(manager_->GetVmCopy(vmId, snapshot));
   Ref<VmShutdownInfo> old(new VmShutdownInfo());
   old->vm = snapshot;
   Ref<VmShutdownInfo> again(new VmShutdownInfo());
   again->vm = snapshot;
   again->startTime = clock_.GetMonotonicTimeMicros();
   {
      YoxMutex::ScopedLock hold(policy->_lock.Get());
      policy->_shutdownVms[vmId] = old;
   }
   Ref<RefusingOperations> inventory(new RefusingOperations(manager_));
   inventory->onLookup = [&](const std::string&) {
      YoxMutex::ScopedLock hold(policy->_lock.Get());
      policy->_shutdownVms[vmId] = again;
   };
   Ivex::Inventory::SetInventoryManager(inventory);
   policy->CheckVmGuestShutdown();
   Ivex::Inventory::SetInventoryManager(manager_);

   // The old one ended with the VM off; the new one waits for the next pass.
   EXPECT_EQ(std::vector<std::string>{ShutdownEvent() + ":shutdown"}, EventsOf(vmId));
   const auto watched = Watched(*policy);
   ASSERT_EQ(1u, watched.count(vmId));
   EXPECT_EQ(again.Get(), watched.at(vmId).Get());
}

// The callbacks hold the policy: a power-off that completes after the
// policy was let go still reports.
TEST_F(LocalIsolationActionsTest, APowerOffReportsAfterThePolicyWasLetGo)
{
   const std::string vmId = RunningVm("orphan");
   Ref<LocalIsolationPolicy> policy = NewPolicy();
   policy->DoVmPowerOff(vmId, true);
   policy = nullptr;
   EndHostTask();
   ASSERT_TRUE(events_->WaitFor(ShutdownEvent(), 1));
   EXPECT_EQ(std::vector<std::string>{ShutdownEvent() + ":poweredOff"}, EventsOf(vmId));
}

using LocalIsolationActionsDeathTest = LocalIsolationActionsTest;

// A shutdown without a VM, or a shutdown result without its record, is a
// fatal error.
TEST_F(LocalIsolationActionsDeathTest, AShutdownWithoutItsVmOrRecordIsFatal)
{
   Ref<LocalIsolationPolicy> policy = NewPolicy();
   INVENTORY_EXPECT_PANIC(
      {
         Ref<VmShutdownInfo> info;
         policy->InitiateVmGuestShutdown(Ref<Ivex::Inventory::Vm>(), info);
      },
      "ASSERT");
   INVENTORY_EXPECT_PANIC(policy->ProcessShutdownGuestResult(Ref<VmShutdownInfo>()), "ASSERT");
}

} // namespace
