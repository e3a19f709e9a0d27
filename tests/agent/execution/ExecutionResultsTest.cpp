// Results of the actions run on this host: batched updates to the master on a
// slave, reports to placement on the master, retries, and the actions of a
// failover command whose share values cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/execution/ExecutionLog.h"
#include "agent/execution/FailoverAction.h"
#include "agent/notifications/ClusterStateChange.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/agent/execution/ExecutionTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::Execution::ACTION_FAILOVER;
using Ivex::Execution::ACTION_START_SECONDARY;
using Lattix::Ref;
using OvoTest::Execution::DecodedMessage;
using OvoTest::Execution::DecodedUpdate;
using OvoTest::Execution::DecodeUpdate;
using OvoTest::Execution::kSecond;
using OvoTest::Execution::LoopbackPeer;
using OvoTest::Execution::TestAction;

// The reason text plays no part in the assertions; the tests see this fault by its type name,
// "pandl.fault.SystemError".
Ref<Plexo::MethodFault> SystemError()
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason("test");
   return fault;
}

Ref<Plexo::MethodFault> FileLocked()
{
   return Ref<Plexo::MethodFault>(Zeb::Fault::FileLocked::Create());
}

// Takes its argument by value, so sorting leaves the caller's list as it was. Used where a test
// checks which VMs completed but not in what order.
std::vector<std::string> Sorted(std::vector<std::string> values)
{
   std::sort(values.begin(), values.end());
   return values;
}

class ExecutionResultsTest : public OvoTest::Execution::ExecutionFixture {
protected:
   void SetUp() override
   {
      // Makes the manager built by the base constructor the process-wide one. The base destructor
      // clears that global again before it drops its own reference.
      Ivex::Execution::SetExecutionManager(execution_);
      Ivex::Cluster::ClusterConfigValues values;
      execution_->UpdateClusterConfig(values);
   }

   // A slave of the peer playing the master, as host "host-s".
   void BecomeSlave(LoopbackPeer& master)
   {
      // Replaces the "host-m" set by the fixture's constructor; updates are then expected to name
      // "host-s" as the reporting host.
      cluster_->SetHostId("host-s");
      cluster_->SetMaster(master.AsMaster());
      execution_->SetClusterState(Ivex::Notifications::CLUSTER_SLAVE);
   }

   // Reading consumes the stream, so each call returns just the updates that arrived since the
   // previous one. An empty result means nothing was sent in between.
   std::vector<DecodedUpdate> SentUpdates(LoopbackPeer& master)
   {
      std::vector<DecodedUpdate> updates;
      for (const DecodedMessage& message : master.ReadUntilMarker()) {
         // A message of another type, or one that fails to decode, marks the test as failed but
         // does not stop the loop, so the remaining messages are still read.
         EXPECT_EQ(13, message.type);
         updates.push_back(DecodeUpdate(message.text));
         EXPECT_TRUE(updates.back().ok) << message.text;
      }
      return updates;
   }
};

// Results within one batch interval travel in one update per command type,
// type 0 first, carrying the op id of the first result of that type.
TEST_F(ExecutionResultsTest, SlaveBatchesResultsPerType)
{
   // One action to finish, in the order listed; that order decides which op id an update carries.
   struct Result {
      int32_t type;
      std::string vmId;
      bool failed;
   };
   struct Expected {
      int64_t type;
      std::string opId;
      std::vector<std::string> completed;
      std::vector<std::pair<std::string, std::string>> failed;
   };
   struct Case {
      const char* name;
      std::vector<Result> results;
      std::vector<Expected> updates;
   };
   // In the first case /v2 finishes first, so its op id "cmd-/v2" stands for the whole update,
   // although /v1 sorts ahead of it. In the second the start-secondary result comes first, yet the
   // failover update is expected at index 0.
   const Case cases[] = {
      {"three failovers",
       {{ACTION_FAILOVER, "/v2", false}, {ACTION_FAILOVER, "/v1", false}, {ACTION_FAILOVER, "/v3", true}},
       {{0, "cmd-/v2", {"/v1", "/v2"}, {{"/v3", "pandl.fault.SystemError"}}}}},
      {"start-secondary before failover",
       {{ACTION_START_SECONDARY, "/p1", true}, {ACTION_FAILOVER, "/v1", false}},
       {{0, "cmd-/v1", {"/v1"}, {}}, {1, "cmd-/p1", {}, {{"/p1", "pandl.fault.SystemError"}}}}},
   };
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      // A new peer for each case keeps one case's messages out of the next one's stream.
      LoopbackPeer master("host-master");
      BecomeSlave(master);
      for (const Result& result : testCase.results) {
         Ref<TestAction> action = StartActions(result.type, {result.vmId}, "cmd")[0];
         // Each result starts a command of its own with a single action, so StartActions would
         // name all of them "cmd-0". The id is made distinct before Finish, so the test can tell
         // whose id the update took.
         action->opId = "cmd-" + result.vmId;
         // A null fault means success: Finish sets done to the opposite of having a fault.
         Finish(action, result.failed ? SystemError() : Ref<Plexo::MethodFault>());
      }
      // The interval is 10 s: nothing may be sent at 9 s, and the updates must be there one second
      // later.
      clock_.Advance(9 * kSecond);
      EXPECT_TRUE(SentUpdates(master).empty());
      clock_.Advance(1 * kSecond);
      std::vector<DecodedUpdate> updates = SentUpdates(master);
      // Has to be an ASSERT, because the loop below indexes the expected updates by the position
      // of the received ones.
      ASSERT_EQ(testCase.updates.size(), updates.size());
      for (size_t index = 0; index < updates.size(); ++index) {
         const Expected& expected = testCase.updates[index];
         EXPECT_EQ(expected.type, updates[index].type);
         EXPECT_EQ(expected.opId, updates[index].opId);
         EXPECT_EQ("host-s", updates[index].reportingHost);
         EXPECT_EQ(expected.completed, Sorted(updates[index].completed));
         // Compared unsorted, which works because no expected update holds more than one failure.
         EXPECT_EQ(expected.failed, updates[index].failed);
      }
      // A slave leaves its failures to the master and records none with its own placement manager.
      EXPECT_TRUE(placement_->FailedPlacements().empty());
   }
}

// A send that finds no master, or this host no longer a slave, keeps what is
// pending; becoming a slave again clears the armed flag, so the next result
// sends both.
TEST_F(ExecutionResultsTest, UpdatesNotSentAreKeptForTheNextSend)
{
   struct Case {
      const char* name;
      bool dropMaster;
      const char* logLine;
   };
   const Case cases[] = {
      {"not a slave at send time", false, "Not a slave, give up"},
      {"no master at send time", true, "Error retrieving master"},
   };
   for (const Case& testCase : cases) {
      SCOPED_TRACE(testCase.name);
      LoopbackPeer master("host-master");
      BecomeSlave(master);
      OvoTest::CapturedLog log;
      // Finished while this host is still a slave with a master, so the send is already pending
      // when the case takes one of the two away.
      Finish(StartActions(ACTION_FAILOVER, {"/a"}, "first")[0], Ref<Plexo::MethodFault>());
      if (testCase.dropMaster) {
         // Only the master goes; the host stays a slave, so the send gets past the role check and
         // stops at the missing master.
         cluster_->SetMaster(Ref<Ivex::Cluster::MasterConnection>());
      } else {
         Ivex::Notifications::Notification<Ivex::Notifications::ClusterStateChange>(
            Ref<Ivex::Notifications::ClusterStateChange>(
               new Ivex::Notifications::ClusterStateChange(Ivex::Notifications::CLUSTER_STARTUP)))
            .Dispatch();
      }
      clock_.Advance(10 * kSecond);
      EXPECT_NE(std::string::npos, log.Text().find(testCase.logLine));
      EXPECT_TRUE(SentUpdates(master).empty());

      // Restores the master and the slave state alike, whichever of them the case removed.
      BecomeSlave(master);
      Finish(StartActions(ACTION_FAILOVER, {"/b"}, "second")[0], FileLocked());
      clock_.Advance(10 * kSecond);
      std::vector<DecodedUpdate> updates = SentUpdates(master);
      ASSERT_EQ(1u, updates.size());
      // The kept result is still the first of its type, so the joint update carries "first-0" and
      // not "second-0", with /a completed and /b failed.
      EXPECT_EQ("first-0", updates[0].opId);
      EXPECT_EQ(std::vector<std::string>{"/a"}, updates[0].completed);
      EXPECT_EQ((OvoTest::Execution::FailedList{{"/b", "zeb.fault.FileLocked"}}), updates[0].failed);
   }
}

// On the master a success is only logged; a failure goes to placement with
// the local host key, the action's type and op id.
TEST_F(ExecutionResultsTest, MasterReportsFailuresToPlacement)
{
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
   OvoTest::CapturedLog log;
   // Op ids follow the position in the list: /ok gets "cmd-0" and /bad "cmd-1", the id expected in
   // the report below.
   std::vector<Ref<TestAction>> actions = StartActions(ACTION_FAILOVER, {"/ok", "/bad"}, "cmd");
   Finish(actions[0], Ref<Plexo::MethodFault>());
   Finish(actions[1], FileLocked());
   Finish(StartActions(ACTION_START_SECONDARY, {"/p"}, "ft")[0], SystemError());

   EXPECT_NE(std::string::npos, log.Text().find("Placement completed for /ok"));
   std::vector<OvoTest::RecordingPlacement::FailedPlacement> failed = placement_->FailedPlacements();
   // Three actions finished but /ok succeeded, leaving two reports. The clock was not advanced, so
   // the master's reports do not wait for a batch interval.
   ASSERT_EQ(2u, failed.size());
   EXPECT_EQ(static_cast<Ivex::PlacementType>(0), failed[0].type);
   EXPECT_EQ("__localhost__", failed[0].hostId);
   EXPECT_EQ((Ivex::Placement::PlacementManager::FailedVms{{"/bad", "zeb.fault.FileLocked"}}), failed[0].failed);
   EXPECT_EQ("cmd-1", failed[0].opId);
   EXPECT_EQ(static_cast<Ivex::PlacementType>(1), failed[1].type);
   EXPECT_EQ("ft-0", failed[1].opId);
   EXPECT_FALSE(execution_->GetScheduler()->IsActionRunning("/bad"));
}

// A granted retry re-enters the scheduler after its delay and reports
// nothing for the first attempt.
TEST_F(ExecutionResultsTest, RetriedActionRunsAgainAfterItsDelay)
{
   execution_->SetClusterState(Ivex::Notifications::CLUSTER_MASTER);
   Ref<TestAction> action = StartActions(ACTION_FAILOVER, {"/v"}, "cmd")[0];
   // TestAction grants one retry after its default delay of 10 s, and uses it up in doing so.
   action->retriesLeft = 1;
   Finish(action, SystemError());
   EXPECT_TRUE(placement_->FailedPlacements().empty());
   EXPECT_EQ(1, action->Starts());

   // At 9 s the second start must not have happened; the tenth second brings it.
   clock_.Advance(9 * kSecond);
   EXPECT_EQ(1, action->Starts());
   clock_.Advance(1 * kSecond);
   // Waits in real time, up to 20 s, since the start may come from another thread than the one
   // advancing the clock.
   ASSERT_TRUE(action->WaitForStarts(2));
   // No retry is left, so this failure is final and is the one reported, under the op id the
   // action has had since its first start.
   Finish(action, SystemError());
   ASSERT_EQ(1u, placement_->FailedPlacements().size());
   EXPECT_EQ("cmd-0", placement_->FailedPlacements()[0].opId);
}

// An inventory whose share values cannot be read.
class UnreadableSharesInventory : public Ivex::Inventory::InventoryManagerImpl {
public:
   void ComputeNormalizedShareFactors(double&, double&) override
   {
      // The text is expected between the brackets of the log line that announces the abort.
      throw Lattix::NotInitializedException("no root pool");
   }

protected:
   ~UnreadableSharesInventory() override = default;
};

// Every action of the command is created aborted (reason 5), with its op id.
TEST_F(ExecutionResultsTest, UnreadableSharesAbortEveryFailoverAction)
{
   // Replaces the process-wide inventory before the actions are built, since building them is what
   // reads the share values.
   Ivex::Inventory::SetInventoryManager(Ref<Ivex::Inventory::InventoryManager>(new UnreadableSharesInventory()));
   OvoTest::CapturedLog log;
   Ref<Ivex::Execution::VmFailoverCommand> command(new Ivex::Execution::VmFailoverCommand("h1:0:1"));
   command->vmIds = {"/v1", "/v2"};
   command->isVmPMemFailoverEnabled = {true, false};
   std::vector<Ref<Ivex::Execution::CommandAction>> actions;
   command->GetActions(actions);

   EXPECT_NE(std::string::npos, log.Text().find("Cannot get sharePerRsc [no root pool], will abort all actions"));
   ASSERT_EQ(2u, actions.size());
   // The command id, a dash and the VM's index: the second VM of "h1:0:1" gets "h1:0:1-1".
   const char* const opIds[] = {"h1:0:1-0", "h1:0:1-1"};
   for (size_t index = 0; index < actions.size(); ++index) {
      EXPECT_EQ(command->vmIds[index], actions[index]->cfgPath);
      EXPECT_EQ(opIds[index], actions[index]->opId);
      EXPECT_EQ(Ivex::Execution::CommandAction::ABORT_NO_SHARES, actions[index]->abortReason);
      // An aborted action is still a real failover action, not a placeholder of the base type.
      EXPECT_NE(nullptr, dynamic_cast<Ivex::Execution::FailoverAction*>(actions[index].Get()));
   }
   // Built once: a second call hands out the same actions.
   std::vector<Ref<Ivex::Execution::CommandAction>> again;
   command->GetActions(again);
   ASSERT_EQ(actions.size(), again.size());
   for (size_t index = 0; index < actions.size(); ++index) {
      // Compares addresses, so equal copies would not pass.
      EXPECT_EQ(actions[index].Get(), again[index].Get());
   }
   // Puts the fixture's own inventory back in place of the throwing one.
   Ivex::Inventory::SetInventoryManager(manager_);
}

// A start-secondary command without a usable port runs nothing.
TEST_F(ExecutionResultsTest, StartSecondaryCommandWithoutPortIsRefused)
{
   OvoTest::CapturedLog log;
   Ref<Ivex::Execution::VmStartSecondaryCommand> command(new Ivex::Execution::VmStartSecondaryCommand("h1:0:2"));
   command->targetVm = "/p";
   command->targetHost = "h2";
   // Target VM and host are filled in, which leaves the zero port as the reason for the refusal.
   command->kelpdHttpPort = 0;
   command->Execute();
   EXPECT_NE(std::string::npos, log.Text().find("Bad message content"));
   // The refusal comes before an action is created, so the scheduler has nothing for /p either.
   EXPECT_FALSE(command->action);
   EXPECT_FALSE(execution_->GetScheduler()->IsActionRunning("/p"));
}

} // namespace
