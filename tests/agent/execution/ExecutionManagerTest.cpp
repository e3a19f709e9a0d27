// The execution manager's module start, options, listeners, watched VMs and
// state dump.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <future>
#include <optional>
#include <vector>

#include "agent/execution/ExecutionLog.h"
#include "agent/notifications/ClusterConfigChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "common/YoxConfig.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/execution/ExecutionTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/OutOfRangeLine.h"

namespace {

using Ivex::Execution::ACTION_FAILOVER;
using Lattix::Ref;
using Ivex::Notifications::ExecutionInterrupt;
using Ivex::Notifications::Notification;

// The VM path is the same for each interrupt made here; the cases tell VMs apart by moId alone,
// which is compared with the id given to MonitorVm.
Ref<ExecutionInterrupt> Unregistered(const std::string& moId, bool removed)
{
   Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt("/vm"));
   interrupt->moId = moId;
   interrupt->removed = removed;
   return interrupt;
}

class ExecutionManagerTest : public OvoTest::Execution::ExecutionFixture {};

TEST_F(ExecutionManagerTest, ModuleStartNeedsPlacement)
{
   // The fixture has a placement recorder in place, so it has to be taken out to see the refusal.
   // It is put back before the second attempt.
   Ivex::Placement::SetPlacementManager(Ref<Ivex::Placement::PlacementManager>());
   {
      OvoTest::CapturedLog log;
      EXPECT_FALSE(Ivex::Execution::InitModule());
      EXPECT_NE(std::string::npos, log.Text().find("Execution module cannot start without a placement manager"));
      EXPECT_FALSE(Ivex::Execution::GetExecutionManager());
   }
   Ivex::Placement::SetPlacementManager(placement_);
   // A value other than the usual 10 shows that InitModule itself reads the options.
   YoxConfig::SetString("ovo.executionUpdateBatchIntervalSeconds", "3");
   EXPECT_TRUE(Ivex::Execution::InitModule());
   // Restored before the checks, so that a failing one does not leave 3 behind for later cases.
   // The manager still answers 3 below: the policy keeps what was read at the start and does not
   // follow the option.
   YoxConfig::SetString("ovo.executionUpdateBatchIntervalSeconds", "10");
   Ref<Ivex::Execution::ExecutionManagerImpl> started = Ivex::Execution::GetExecutionManagerImpl();
   ASSERT_TRUE(started);
   EXPECT_EQ(3, started->GetRetryPolicy().updateBatchIntervalSeconds);
   EXPECT_EQ(5, started->GetRetryPolicy().startSecondaryMaxRetries);
   EXPECT_EQ(10, started->GetRetryPolicy().startSecondaryRetryDelaySecs);
   EXPECT_EQ(1, started->GetRetryPolicy().failoverMaxRetries);
   EXPECT_EQ(10, started->GetRetryPolicy().failoverRetryDelaySecs);
}

// The batch interval outside its range, negative or beyond an int32, is read
// as its default; 0 sends every result at once.
TEST_F(ExecutionManagerTest, ABatchIntervalOutsideItsRangeIsTenSeconds)
{
   // 4294967295 is 2^32 - 1 and would turn into -1 if narrowed to an int32, so the range has to be
   // judged on the wider value. 0 is inside the range.
   for (const std::string value : {"-1", "0", "4294967295"}) {
      SCOPED_TRACE(value);
      YoxConfig::SetString("ovo.executionUpdateBatchIntervalSeconds", value);
      OvoTest::CapturedLog log;
      execution_->ReadOptions();
      YoxConfig::SetString("ovo.executionUpdateBatchIntervalSeconds", "10");
      // The option is already back at 10 here, but the policy still holds what ReadOptions saw,
      // which is the value under test or its default.
      EXPECT_EQ(value == "0" ? 0 : 10, execution_->GetRetryPolicy().updateBatchIntervalSeconds);
      // Compares two truth values: the out-of-range line must be there for the two bad values and
      // must be missing for 0.
      EXPECT_EQ(value != "0", log.Text().find(OvoTest::OutOfRangeLine("ovo.executionUpdateBatchIntervalSeconds",
                                                                      value, 10)) != std::string::npos)
         << log.Text();
   }
   execution_->ReadOptions();
}

// Watched VMs: registered until the host agent reports them unregistered;
// an interrupt without the flag set true changes nothing.
TEST_F(ExecutionManagerTest, WatchedVmsFollowUnregistrations)
{
   struct Step {
      const char* name;
      Ref<ExecutionInterrupt> interrupt;
      bool k1Registered;
   };
   execution_->MonitorVm("k1", true);
   execution_->MonitorVm("k2", true);
   // The steps share one manager and run in order, so k1 has to survive the first three and change
   // only with the last. The k9 step shows that an unwatched id is ignored and does not become
   // watched.
   const Step steps[] = {
      {"flag false", Unregistered("k1", false), true},
      {"another VM unregistered", Unregistered("k2", true), true},
      {"unwatched VM unregistered", Unregistered("k9", true), true},
      {"this VM unregistered", Unregistered("k1", true), false},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      execution_->HandleExecutionInterrupt(step.interrupt);
      EXPECT_EQ(step.k1Registered, execution_->IsMonitoredVmRegistered("k1"));
   }
   // k2 was unregistered by the second step while k1 stayed registered, so the two are tracked
   // apart.
   EXPECT_FALSE(execution_->IsMonitoredVmRegistered("k2"));
   // Stopping the watch of an unwatched id does nothing; a watch can start again.
   execution_->MonitorVm("k9", false);
   // The old watch has to end first, because watching an id that is still watched ends the
   // process. The new watch begins as registered and has forgotten the earlier unregistration.
   execution_->MonitorVm("k1", false);
   execution_->MonitorVm("k1", true);
   EXPECT_TRUE(execution_->IsMonitoredVmRegistered("k1"));
}

// Interrupts from the bus are handled on the manager's interrupt queue.
TEST_F(ExecutionManagerTest, InterruptsFromTheBusReachTheQueue)
{
   // The previous case calls the handler directly; this one goes through Dispatch and the queue,
   // so the manager is started first.
   ASSERT_TRUE(execution_->Start());
   execution_->MonitorVm("k1", true);
   Notification<ExecutionInterrupt>(Unregistered("k1", true)).Dispatch();
   // The queue has one thread: a marker behind the interrupt runs after it.
   std::promise<void> drained;
   execution_->GetInterruptQueue()->Enqueue([&drained]() { drained.set_value(); });
   // The limit makes a stuck queue fail the test instead of hanging it.
   ASSERT_EQ(std::future_status::ready, drained.get_future().wait_for(std::chrono::seconds(20)));
   EXPECT_FALSE(execution_->IsMonitoredVmRegistered("k1"));
}

TEST_F(ExecutionManagerTest, WatchingAWatchedVmIsFatal)
{
   execution_->MonitorVm("k1", true);
   OVO_EXPECT_PANIC(execution_->MonitorVm("k1", true), "Vm is already monitored kelpdVmId = k1");
}

// The failover limit comes with the cluster configuration: none before the
// first one, 32 for a value that is not positive.
TEST_F(ExecutionManagerTest, FailoverLimitFromTheConfiguration)
{
   Ivex::Execution::SetExecutionManager(execution_);
   Ref<OvoTest::Execution::TestAction> waiting(new OvoTest::Execution::TestAction("/early", "early-0", 0));
   // Given to the manager before any cluster configuration has arrived, so there is no room for a
   // failover yet and the action stays waiting.
   execution_->ExecuteCommand(Ref<Ivex::Execution::ExecutionCommand>(
      new OvoTest::Execution::TestCommand("early", ACTION_FAILOVER, {waiting})));
   EXPECT_EQ(0, waiting->Starts());

   struct Case {
      const char* name;
      std::optional<int32_t> configured;
      const char* logLine;
   };
   // The last case leaves the limit at 32, which is what the two actions below run under. In the
   // absent case the field is simply not set on the change.
   const Case cases[] = {
      {"configured", 4, "Max concurrency for type 0 is 4"},
      {"absent", std::nullopt, "Max concurrency for type 0 is 32"},
      {"zero", 0, "Max concurrency for type 0 is 32"},
      {"negative", -1, "Max concurrency for type 0 is 32"},
   };
   OvoTest::RaisedLogLevel level(Ivex::Execution::GetExecLogger(), Lattix::Service::LOG_VERBOSE);
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      OvoTest::CapturedLog log;
      Ref<Ivex::Notifications::ClusterConfigChange> change(new Ivex::Notifications::ClusterConfigChange());
      if (testCase.configured) {
         change->values.perHostConcurrentFailoversLimit = *testCase.configured;
      }
      // The log is read right after this call, so the configuration must have been handled by the
      // time Dispatch returns.
      Notification<Ivex::Notifications::ClusterConfigChange>(change).Dispatch();
      EXPECT_NE(std::string::npos, log.Text().find(testCase.logLine)) << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find("Finish processing new config"));
   }
   // A raised limit starts what waits only with the next scheduler event.
   EXPECT_EQ(0, waiting->Starts());
   // Handing over a second action is the scheduler event that lets the waiting one start as well;
   // with a limit of 32 there is room for both.
   std::vector<Ref<OvoTest::Execution::TestAction>> next = StartActions(ACTION_FAILOVER, {"/next"}, "next");
   ASSERT_TRUE(waiting->WaitForStarts(1));
   // A null fault ends the action as a success. Both actions are finished so that none is left
   // running when the test ends.
   Finish(waiting, Ref<Plexo::MethodFault>());
   Finish(next[0], Ref<Plexo::MethodFault>());
}

// A second action for a VM that has one: of the same type it ends without a
// report and leaves the first alone; of another type placement hears of it.
TEST_F(ExecutionManagerTest, ASecondActionForAVmIsReportedOnlyWhenOfAnotherType)
{
   using OvoTest::Execution::TestAction;
   using OvoTest::Execution::TestCommand;
   Ivex::Execution::SetExecutionManager(execution_);
   // Needed before anything can start, since failovers have no limit to run under until a
   // configuration comes. Default values leave the limit unset, which is taken as 32.
   execution_->UpdateClusterConfig(Ivex::Cluster::ClusterConfigValues());
   // As master the manager reports to the placement of this process, where placement_ records it.
   // As a slave it would hold the result for the master, as the dump case shows.
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Ref<TestAction> first = StartActions(ACTION_FAILOVER, {"/v"}, "c1")[0];

   Ref<TestAction> again(new TestAction("/v", "c2-0", ACTION_FAILOVER));
   execution_->ExecuteCommand(Ref<Ivex::Execution::ExecutionCommand>(new TestCommand("c2", ACTION_FAILOVER, {again})));
   // Read directly after ExecuteCommand: a duplicate is judged while the command is being taken
   // in, not later by the scheduler.
   EXPECT_EQ(Ivex::Execution::CommandAction::ABORT_DUPLICATE_SAME_TYPE, again->abortReason);
   EXPECT_TRUE(placement_->FailedPlacements().empty());
   EXPECT_TRUE(execution_->GetScheduler()->IsActionRunning("/v"));

   Ref<TestAction> secondary(new TestAction("/v", "c3", Ivex::Execution::ACTION_START_SECONDARY));
   execution_->ExecuteCommand(Ref<Ivex::Execution::ExecutionCommand>(
      new TestCommand("c3", Ivex::Execution::ACTION_START_SECONDARY, {secondary})));
   // The type alone decides the outcome. /v already has a failover, type 0, and this action is of
   // type 1, so it gets the other abort reason and a report.
   EXPECT_EQ(Ivex::Execution::CommandAction::ABORT_DUPLICATE_OTHER_TYPE, secondary->abortReason);
   std::vector<OvoTest::RecordingPlacement::FailedPlacement> failed = placement_->FailedPlacements();
   ASSERT_EQ(1u, failed.size());
   EXPECT_EQ(1, static_cast<int32_t>(failed[0].type));
   EXPECT_EQ("c3", failed[0].opId);
   // The fault is the InvalidState that aborting leaves on an action; the report carries its type
   // name next to the VM.
   EXPECT_EQ((Ivex::Execution::ExecutionCommandUpdate::FailedVms{{"/v", "zeb.fault.InvalidState"}}), failed[0].failed);
   EXPECT_TRUE(execution_->GetScheduler()->IsActionRunning("/v"));

   // Finishing the first action frees the VM, yet neither duplicate starts afterwards: they were
   // dropped, not queued behind it.
   Finish(first, Ref<Plexo::MethodFault>());
   EXPECT_FALSE(execution_->GetScheduler()->IsActionRunning("/v"));
   EXPECT_EQ(0, again->Starts());
   EXPECT_EQ(0, secondary->Starts());
}

// Start-secondary actions run one at a time from construction on.
TEST_F(ExecutionManagerTest, StartSecondaryActionsRunOneAtATime)
{
   Ivex::Execution::SetExecutionManager(execution_);
   Ref<OvoTest::Execution::TestAction> first(new OvoTest::Execution::TestAction("/p1", "ft-0", 1));
   Ref<OvoTest::Execution::TestAction> second(new OvoTest::Execution::TestAction("/p2", "ft-1", 1));
   // Both actions come in one command and no cluster configuration has been given, so the limit of
   // one cannot have come from there.
   execution_->ExecuteCommand(Ref<Ivex::Execution::ExecutionCommand>(
      new OvoTest::Execution::TestCommand("ft", Ivex::Execution::ACTION_START_SECONDARY, {first, second})));
   ASSERT_TRUE(first->WaitForStarts(1));
   EXPECT_EQ(0, second->Starts());
   // The end of the first action is what lets the second one start.
   Finish(first, Ref<Plexo::MethodFault>());
   ASSERT_TRUE(second->WaitForStarts(1));
   Finish(second, Ref<Plexo::MethodFault>());
}

// The dump: the manager's lines, the scheduler's and each pending update.
TEST_F(ExecutionManagerTest, DumpShowsPendingUpdates)
{
   Ivex::Execution::SetExecutionManager(execution_);
   execution_->UpdateClusterConfig(Ivex::Cluster::ClusterConfigValues());
   // The peer plays the master. As a slave of it the manager owes it the result, so the finished
   // action leaves an update behind instead of a call to the local placement.
   OvoTest::Execution::LoopbackPeer master("host-master");
   cluster_->SetHostId("host-s");
   cluster_->SetMaster(master.AsMaster());
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   // The dump below shows a batch interval of 10 seconds, so the result is held back for a while
   // and can still be found pending. The null fault puts /v1 in the completed list.
   Finish(StartActions(ACTION_FAILOVER, {"/v1"}, "c")[0], Ref<Plexo::MethodFault>());

   Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
   Ref<Ivex::Notifications::DumpStateChange> dump(new Ivex::Notifications::DumpStateChange());
   dump->writer = text.Get();
   Notification<Ivex::Notifications::DumpStateChange>(dump).Dispatch();

   // Every module listening in the process writes its part (managers of earlier
   // cases too): this manager's block is its header, the scheduler's line and
   // the pending update.
   const std::string written = text->GetString();
   // A pending update is dumped in the same text form in which it is sent. Its op id "c-0" is that
   // of the one action started for command "c".
   const std::string pending =
      "\t Pending Updates to Master\n\t\t " + OvoTest::Execution::UpdateText(0, "c-0", "host-s", {"/v1"}, {}) + "\n";
   const size_t update = written.find(pending);
   ASSERT_NE(std::string::npos, update) << written;
   // No VM is counted as being scheduled, because the action has already finished and only its
   // report is outstanding.
   const std::string header = "\n MODULE = ExecutionManagerImpl\n\t _updateBatchIntervalSeconds = 10\n\n "
                              "VmPlacement Actions:\n\t 0 Vms are being scheduled\n";
   // Managers of earlier cases can write the same header, so the search runs backwards from the
   // update to find the nearest one before it.
   const size_t start = written.rfind(header, update);
   ASSERT_NE(std::string::npos, start) << written;
   const size_t body = start + header.size();
   // With no further "MODULE" between header and update, the update belongs to that header's block
   // and not to a later module.
   EXPECT_EQ(std::string::npos, written.substr(body, update - body).find("MODULE")) << written;
}

} // namespace
