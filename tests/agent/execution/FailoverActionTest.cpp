// The failover action against the host-layer stand-in: how each state of the
// VM on this host ends, what the host was asked for, the registration wait on
// the clock, and the retry and failure reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/execution/FailoverAction.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/common/OvoProfiler.h"
#include "common/YoxConfig.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Query.h"
#include "lattix/perfCounter/Registry.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/execution/FailoverTestSupport.h"

namespace {

using Ivex::Cluster::ClusterManager;
using Ivex::Execution::CommandAction;
using Ivex::Execution::FailoverAction;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;
using OvoStandin::Hal::FaultAt;
using OvoStandin::Hal::InjectedFault;
using OvoTest::Failover::kSecond;
using OvoTest::Failover::kTaskDelay;
using OvoTest::Failover::Outcome;

constexpr const char* kRestarted = "com.quandrel.dw.ha.VmRestartedByHAEvent";

class FailoverActionTest : public OvoTest::Failover::FailoverFixture {};

// Each start of the VM on this host, to the action's report: the outcome, the
// host's calls, and the events.
TEST_F(FailoverActionTest, EachStateOfTheVmEndsAsTheHostAllows)
{
   struct Case {
      const char* name;
      // Sets the host up for the VM of the case, already on the host's files.
      std::function<void(const std::string& vm)> arrange;
      const char* outcome;
      std::vector<std::string> calls;
      size_t restartedEvents;
      size_t failedEvents;
      bool registeredByAction;
   };
   auto registeredOff = [this](const std::string& vm, bool cleanPowerOff) {
      host_->SetLocalPowerStates({{vm, false}});
      FakeHost::VmRuntime runtime;
      runtime.cleanPowerOff = cleanPowerOff;
      host_->SetVmRuntime(vm, runtime);
   };
   const std::vector<Case> cases = {
      {"registered and powered on",
       [&](const std::string& vm) { host_->SetLocalPowerStates({{vm, true}}); },
       "done", {"Reload"}, 0, 0, false},
      {"registered and off, not cleanly stopped",
       [&](const std::string& vm) { registeredOff(vm, false); },
       "done", {"Reload", "Reconfigure", "PowerOn"}, 1, 0, false},
      {"not registered", [](const std::string&) {}, "done",
       {"RegisterVm", "Reconfigure", "PowerOn"}, 1, 0, true},
      {"cleanly off with a power-off file",
       [&](const std::string& vm) { registeredOff(vm, true); },
       "done", {"Reload", "Reconfigure", "PowerOn"}, 1, 0, false},
      {"cleanly off without a power-off file",
       [&](const std::string& vm) {
          registeredOff(vm, true);
          cluster_->powerOffStatus = ClusterManager::POWER_OFF_OP_NOT_FOUND;
       },
       "ivex.fault.FailoverAbort", {"Reload"}, 0, 0, false},
      {"cleanly off, the power-off check failed",
       [&](const std::string& vm) {
          registeredOff(vm, true);
          cluster_->powerOffStatus = ClusterManager::POWER_OFF_OP_FAILED;
       },
       "pandl.fault.SystemError", {"Reload"}, 0, 1, false},
      {"cleanly off, the power-off check not started",
       [&](const std::string& vm) {
          registeredOff(vm, true);
          cluster_->checkStarts = false;
       },
       "pandl.fault.SystemError", {"Reload"}, 0, 1, false},
      {"cleanly off on a Lodex datastore",
       [&](const std::string& vm) {
          registeredOff(vm, true);
          SetDatastoreType(Ivex::Inventory::DATASTORE_TYPE_LODEX);
       },
       "ivex.fault.FailoverAbort", {"Reload"}, 0, 0, false},
      {"a fault-tolerance secondary",
       [&](const std::string& vm) {
          registeredOff(vm, false);
          host_->SetVmFaultTolerance(vm, 2, "");
       },
       "zeb.fault.InvalidOperationOnSecondaryVm", {"Reload"}, 0, 1, false},
      {"the clean-stop check fails",
       [&](const std::string& vm) {
          registeredOff(vm, false);
          host_->SetStandingFault("GetRuntime", InjectedFault::HostCommunication);
       },
       "pandl.fault.SystemError", {"Reload"}, 0, 1, false},
      {"the registration refused",
       [&](const std::string&) {
          host_->InjectFault("RegisterVm", InjectedFault::HostCommunication);
       },
       "pandl.fault.HostCommunication", {"RegisterVm"}, 0, 1, false},
      {"a VM found registered fails to power on",
       [&](const std::string& vm) {
          registeredOff(vm, false);
          host_->InjectFault("PowerOn", InjectedFault::HostCommunication);
       },
       "pandl.fault.HostCommunication", {"Reload", "Reconfigure", "PowerOn"}, 0, 1, false},
   };
   Connect();
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vm = host_->CreateVmFiles("ds1", "vm" + std::to_string(++index));
      c.arrange(vm);
      Settle();
      const size_t callsBefore = CallOps(*host_).size();
      const size_t reportsBefore = recorder_->Completed().size();
      const size_t restartedBefore = events_->Count(kRestarted);
      const size_t failedBefore = FailoverFailedEvents();
      Ref<FailoverAction> action = StartAction(vm);
      ASSERT_TRUE(RunUntilReported(reportsBefore + 1));
      EXPECT_EQ(reportsBefore + 1, recorder_->Completed().size());
      EXPECT_EQ(c.outcome, Outcome(action));
      EXPECT_EQ(c.registeredByAction, action->registeredByAction);
      const bool done = std::string(c.outcome) == "done";
      EXPECT_EQ(done, action->IsDone());
      host_->SetStandingFault("GetRuntime", std::nullopt);
      if (!done) {
         EXPECT_EQ(CommandAction::ABORT_FAILED, action->abortReason);
         EXPECT_EQ(FailoverAction::STATE_UNREGISTERING, action->state);
         // A VM this action did not register stays registered.
         action->UnregisterAfterFailure();
      }
      std::vector<std::string> ops = CallOps(*host_);
      ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(callsBefore));
      EXPECT_EQ(c.calls, ops);
      EXPECT_EQ(done, host_->IsPoweredOn(vm));
      EXPECT_EQ(c.restartedEvents, events_->Count(kRestarted) - restartedBefore);
      EXPECT_EQ(c.failedEvents, FailoverFailedEvents() - failedBefore);
      cluster_->powerOffStatus = ClusterManager::POWER_OFF_OP_EXISTS;
      cluster_->checkStarts = true;
      SetDatastoreType(Ivex::Inventory::DATASTORE_TYPE_NFS);
   }
}

// The VM runs on another host on the same datastore: the power-on here ends
// in FileLocked, the action unregisters the VM it registered, and one copy runs.
TEST_F(FailoverActionTest, AVmRunningElsewhereIsUnregisteredAgainAndRunsOnce)
{
   const std::string vm = host_->CreateVmFiles("ds1", "vm");
   ASSERT_EQ(0, mkdir((temp_.Path() + "/journal-2").c_str(), 0755));
   std::unique_ptr<FakeHost> other = MakeHost("host-2", "journal-2");
   other->AddDatastore("ds1");
   other->SetLocalPowerStates({{vm, true}});
   ASSERT_TRUE(other->IsPoweredOn(vm));
   Connect();

   Ref<FailoverAction> action = StartAction(vm);
   ASSERT_TRUE(RunUntilReported(1));
   EXPECT_EQ("zeb.fault.FileLocked", Outcome(action));
   EXPECT_TRUE(action->registeredByAction);
   EXPECT_FALSE(action->kelpdVmId.empty());
   action->UnregisterAfterFailure();
   Settle();
   EXPECT_EQ((std::vector<std::string>{"RegisterVm", "Reconfigure", "PowerOn", "Unregister"}), CallOps(*host_));
   EXPECT_TRUE(host_->GetMoId(vm).empty());
   EXPECT_FALSE(host_->IsPoweredOn(vm));
   EXPECT_TRUE(other->IsPoweredOn(vm));
   EXPECT_EQ(1u, FailoverFailedEvents());
}

// The registration is awaited through the monitors: a look at once, then one
// every 5 s; a VM never reported fails after the 60-s limit with its last look
// 65 s after the first; one the host agent unregistered fails at the first look,
// and only the time-out posts a failover-failed event.
TEST_F(FailoverActionTest, TheRegistrationIsAwaitedOnTheClock)
{
   struct Case {
      const char* name;
      int64_t reportHold;
      bool unregisteredByHost;
      const char* outcome;
      int32_t pauses;
      size_t failedEvents;
   };
   const Case cases[] = {
      {"reported 12 s after its task", 12 * kSecond, false, "done", 3, 0},
      {"never reported", -1, false, "zeb.fault.Timedout", 13, 1},
      {"unregistered by the host agent", -1, true, "pandl.fault.ManagedObjectNotFound", 0, 0},
   };
   Connect();
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string vm = host_->CreateVmFiles("ds1", "vm" + std::to_string(++index));
      host_->SetRegistrationReportHold(c.reportHold);
      recorder_->unregisteredByHost = c.unregisteredByHost;
      const size_t reportsBefore = recorder_->Completed().size();
      const size_t failedBefore = FailoverFailedEvents();
      Ref<FailoverAction> action = StartAction(vm);
      int32_t pauses = -1;
      ASSERT_TRUE(RunUntilReported(reportsBefore + 1, &pauses));
      EXPECT_EQ(c.outcome, Outcome(action));
      EXPECT_EQ(c.pauses, pauses);
      EXPECT_EQ(c.failedEvents, FailoverFailedEvents() - failedBefore);
      ASSERT_FALSE(action->kelpdVmId.empty());
      bool watched = false;
      recorder_->WithLock([&]() {
         for (const auto& call : recorder_->monitorCalls) {
            watched = watched || (call.first == action->kelpdVmId && call.second);
         }
      });
      EXPECT_TRUE(watched);
   }
}

// A registration that finds the VM registered meanwhile goes on with that
// registration, and does not count it as its own.
TEST_F(FailoverActionTest, AVmRegisteredMeanwhileIsTakenAsRegistered)
{
   const std::string vm = host_->CreateVmFiles("ds1", "vm");
   Connect();
   host_->SetTaskDelayMicros(4 * kTaskDelay);
   host_->InjectFault("RegisterVm", InjectedFault::AlreadyExists, FaultAt::Task);
   Ref<FailoverAction> action = StartAction(vm);
   ASSERT_TRUE(OvoTest::WaitUntil([&]() { return CallOps(*host_).size() == 1; }));
   // Someone else registers it; its report comes before the refused task ends.
   host_->SetTaskDelayMicros(kTaskDelay);
   host_->SetLocalPowerStates({{vm, false}});
   Settle();
   ASSERT_TRUE(RunUntilReported(1));
   EXPECT_EQ("done", Outcome(action));
   EXPECT_FALSE(action->registeredByAction);
   EXPECT_EQ((std::vector<std::string>{"RegisterVm", "Reload", "Reconfigure", "PowerOn"}), CallOps(*host_));
   EXPECT_TRUE(host_->IsPoweredOn(vm));
}

// Test mode 1: the event that the agent registered the VM, then a 120-s wait
// before the reconfiguration.
TEST_F(FailoverActionTest, TestModeOneWaitsTwoMinutesAfterItsEvent)
{
   const std::string vm = host_->CreateVmFiles("ds1", "vm");
   host_->AddRegisteredVm(vm);
   Connect();
   cluster_->testMode = 1;
   Ref<FailoverAction> action = StartAction(vm);
   int32_t pauses = 0;
   ASSERT_TRUE(RunUntilReported(1, &pauses));
   EXPECT_EQ("done", Outcome(action));
   EXPECT_EQ(1u, events_->Count("com.quandrel.dw.HA.VMRegisteredByHADuringFailover"));
   EXPECT_EQ(FailoverAction::kInjectedWaitMicros / FailoverAction::kRegisterPollMicros, pauses);
}

// Without "ovo.reportFailoverFailEvent" no failure posts a failover-failed event.
TEST_F(FailoverActionTest, FailuresPostNoEventWhenSwitchedOff)
{
   YoxConfig::SetString("ovo.reportFailoverFailEvent", "0");
   const std::string vm = host_->CreateVmFiles("ds1", "vm");
   host_->InjectFault("RegisterVm", InjectedFault::HostCommunication);
   Connect();
   Ref<FailoverAction> action = StartAction(vm);
   ASSERT_TRUE(RunUntilReported(1));
   EXPECT_EQ("pandl.fault.HostCommunication", Outcome(action));
   EXPECT_EQ(0u, FailoverFailedEvents());
}

// The process-wide profiler can be initialised only once in a process, and
// another suite does so: these cases run in a child process of their own.
class FailoverActionProfilingDeathTest : public OvoTest::Failover::FailoverFixture {
protected:
   // A published counter's value, 0 when there is none.
   static int64_t CounterValue(const std::string& name)
   {
      Ref<Lattix::PerfCounter::Query> query;
      Lattix::PerfCounter::GetRegistry()->CreateNamesQuery({name}, query);
      Lattix::PerfCounter::QueryResultMap results;
      query->Execute(results);
      auto found = results.find(name);
      if (found == results.end()) {
         return 0;
      }
      Lattix::Optional<int64_t> value = found->second->GetValue();
      return value.IsSet() ? value.GetValue() : 0;
   }

   // The profiler runs its queue in order: once the marker's count shows,
   // everything queued before it has been published.
   bool SettleProfiler(int64_t marks)
   {
      OvoProfiler::GetInstance()->QueueCount("FailoverProfilingMarker", 1);
      return OvoTest::WaitUntil(
         [&]() { return CounterValue("/OvoStats/Count/FailoverProfilingMarker/total") == marks; },
         std::chrono::milliseconds(20000));
   }

   // Runs the cases of the test; every mismatch goes to standard error.
   bool FeedsTheProfiler()
   {
      YoxConfig::SetString("log.directory", temp_.Path());
      OvoProfiler::GetInstance()->Init();
      OvoProfiler::GetInstance()->Enable();
      // Counts, then the number of samples of each timer.
      const std::vector<std::string> counters = {
         "/OvoStats/Count/FailoverAction/total",
         "/OvoStats/Count/FailoverAction/VmAlreadyRegisterd/total",
         "/OvoStats/Count/FailoverFailed/total",
         "/OvoStats/FailoverAction/RegisterVm/numSamples",
         "/OvoStats/FailoverAction/ReconfigureVm/numSamples",
         "/OvoStats/FailoverAction/LoadAllDVPorts/numSamples",
         "/OvoStats/FailoverAction/PowerOn/numSamples",
         "/OvoStats/FailoverAction/UnRegister/numSamples",
      };
      struct Case {
         const char* name;
         std::function<void(const std::string& vm)> arrange;
         // The counters' values after the case, in the order above.
         std::vector<int64_t> values;
      };
      const std::vector<Case> cases = {
         {"not registered", [](const std::string&) {}, {1, 0, 0, 1, 1, 1, 1, 0}},
         {"registered and powered on",
          [&](const std::string& vm) { host_->SetLocalPowerStates({{vm, true}}); },
          {2, 1, 0, 1, 1, 1, 1, 0}},
         // A registration that never got a task ends no timing of it.
         {"the registration refused",
          [&](const std::string&) { host_->InjectFault("RegisterVm", InjectedFault::HostCommunication); },
          {3, 1, 1, 1, 1, 1, 1, 1}},
      };
      Connect();
      bool matched = true;
      int64_t marks = 0;
      for (const Case& c : cases) {
         const std::string vm = host_->CreateVmFiles("ds1", "profiled-" + std::to_string(marks));
         c.arrange(vm);
         Settle();
         const size_t reportsBefore = recorder_->Completed().size();
         Ref<FailoverAction> action = StartAction(vm);
         if (!RunUntilReported(reportsBefore + 1)) {
            std::fprintf(stderr, "%s: no report\n", c.name);
            return false;
         }
         if (!action->IsDone()) {
            action->UnregisterAfterFailure();
         }
         if (!SettleProfiler(++marks)) {
            std::fprintf(stderr, "%s: the profiler's queue did not settle\n", c.name);
            return false;
         }
         for (size_t at = 0; at < counters.size(); ++at) {
            const int64_t value = CounterValue(counters[at]);
            if (value != c.values[at]) {
               std::fprintf(stderr, "%s: %s is %lld, expected %lld\n", c.name, counters[at].c_str(),
                            static_cast<long long>(value), static_cast<long long>(c.values[at]));
               matched = false;
            }
         }
      }
      return matched;
   }
};

// With profiling on, each action counts itself, a VM it found registered and
// its failure, and times the host's steps it waited for and its unregistration.
TEST_F(FailoverActionProfilingDeathTest, EachActionFeedsTheProcessProfiler)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   // The child ends without running the destructors of the agent's threads.
   EXPECT_EXIT(std::_Exit(FeedsTheProfiler() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Only a refusal for a disabled VM is retried, once, after 10 s, from the
// start; the text of the dumps.
TEST(FailoverActionRetryTest, OnlyADisabledVmIsRetriedOnce)
{
   OvoTest::Inventory::StartInventoryProcess();
   const Ivex::Execution::RetryPolicy policy;
   struct Case {
      const char* name;
      int32_t reason;
      int32_t retriesBefore;
      bool retried;
      int32_t delay;
   };
   const Case cases[] = {
      {"disabled", CommandAction::ABORT_DISABLED, 0, true, 10},
      {"disabled again after its retry", CommandAction::ABORT_DISABLED, 1, false, 0},
      {"another action of another type", CommandAction::ABORT_DUPLICATE_OTHER_TYPE, 0, false, 0},
      {"no share values", CommandAction::ABORT_NO_SHARES, 0, false, 0},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<FailoverAction> action(new FailoverAction("/ulmo/volumes/ds1/vm/vm.cfg", "h1:0:1-0", false, 1, 1));
      action->retryCount = c.retriesBefore;
      action->Abort(c.reason);
      int32_t delay = -1;
      EXPECT_EQ(c.retried, action->ShouldRetry(policy, delay));
      EXPECT_EQ(c.delay, delay);
      EXPECT_EQ(c.retried ? c.retriesBefore + 1 : c.retriesBefore, action->retryCount);
      EXPECT_EQ(c.retried ? CommandAction::ABORT_NONE : c.reason, action->abortReason);
      EXPECT_EQ(c.retried, action->fault.Get() == nullptr);
      if (c.retried) {
         action->Abort(CommandAction::ABORT_DISABLED);
      }
   }
   Ref<FailoverAction> failed(new FailoverAction("/ulmo/volumes/ds1/vm/vm.cfg", "h1:0:1-0", false, 1, 1));
   failed->Abort(CommandAction::ABORT_DISABLED);
   std::string text;
   failed->Describe(text);
   EXPECT_EQ("State = init, cfgPath = /ulmo/volumes/ds1/vm/vm.cfg, opId = h1:0:1-0, Fault = "
             "zeb.fault.InvalidStateReason = 2",
             text);
}

// The dumps describe an action from their own thread while the action's
// thread steps it, fails it and clears it for a retry.
TEST(FailoverActionRetryTest, TheDumpsDescribeAnActionWhileItsThreadStepsIt)
{
   OvoTest::Inventory::StartInventoryProcess();
   Ref<FailoverAction> action(new FailoverAction("/ulmo/volumes/ds1/vm/vm.cfg", "h1:0:1-0", false, 1, 1));
   constexpr int kRounds = 2000;
   std::thread stepping([action] {
      for (int round = 0; round < kRounds; ++round) {
         action->state = FailoverAction::STATE_REGISTERING;
         action->SetFault(Zeb::Fault::FileLocked::Create());
         action->abortReason = CommandAction::ABORT_FAILED;
         action->state = FailoverAction::STATE_UNREGISTERING;
         action->Abort(CommandAction::ABORT_DISABLED);
         action->ClearAbort();
         action->state = FailoverAction::STATE_INIT;
      }
   });
   size_t described = 0;
   for (int round = 0; round < kRounds; ++round) {
      std::string text;
      action->Describe(text);
      EXPECT_EQ(0u, text.find("State = "));
      EXPECT_NE(std::string::npos, text.find("opId = h1:0:1-0, Fault = "));
      described += text.size();
   }
   stepping.join();
   EXPECT_LT(0u, described);
   // As a retry the scheduler refused leaves it.
   action->Abort(CommandAction::ABORT_DISABLED);
}

} // namespace
