/*
 * Checks the state a command action starts with, what aborting it and clearing the abort change,
 * and how its long-running operation starts it on a pool thread. PlainAction adds little to the
 * base, so the answers seen are mostly the base's own; its Start records the running thread and
 * raises an event for the test to wait on. The task module is started once for the whole suite.
 * The pool case also sets up the operation list and a worker entry, and removes the entry only
 * when the workers are idle.
 */
#include "agent/execution/CommandAction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution/ExecutionLog.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/TestEvent.h"
#include "tests/support/execution/HeldAction.h"

namespace {

using Ivex::Execution::CommandAction;
using Ivex::Execution::CommandActionLRO;
using Lattix::Ref;

// An action with the base's retry answer; Start notes its thread.
class PlainAction : public CommandAction {
public:
   using CommandAction::CommandAction;

   void Start() override
   {
      // The id is stored before the event is raised, so a test that has waited on started reads a
      // finished value.
      startThread = std::this_thread::get_id();
      started.Raise();
   }
   bool IsDone() override { return false; }
   void Describe(std::string& text) override { text = cfgPath; }

   std::thread::id startThread;
   OvoTest::TestEvent started;

protected:
   // Protected, so outside code can neither delete an action nor place one on the stack; it lives
   // behind Ref and goes with its last reference.
   ~PlainAction() override = default;
};

class CommandActionTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }
};

TEST_F(CommandActionTest, AFreshActionHoldsOnlyItsIdsAndType)
{
   struct Case {
      int32_t type;
      const char* typeName;
   };
   const std::vector<Case> cases = {{0, "VmFailover"}, {1, "FtRestartSecondary"}};
   for (const Case& test : cases) {
      SCOPED_TRACE(test.typeName);
      Ref<PlainAction> action(new PlainAction("/ds/v1/v1.cfg", "h1:0:1f-0", test.type));
      EXPECT_EQ("/ds/v1/v1.cfg", action->cfgPath);
      EXPECT_EQ("/ds/v1/v1.cfg", action->initialCfgPath);
      EXPECT_EQ("h1:0:1f-0", action->opId);
      EXPECT_EQ(std::optional<int32_t>(test.type), action->type);
      EXPECT_EQ(test.typeName, action->GetTypeName());
      EXPECT_EQ(0, action->priority);
      EXPECT_EQ(CommandAction::ABORT_NONE, action->abortReason);
      EXPECT_EQ(0, action->retryCount);
      EXPECT_TRUE(action->fault.Get() == nullptr);
      EXPECT_TRUE(action->vmRecord.Get() == nullptr);
      EXPECT_TRUE(action->kelpdVmId.empty());
   }
   Ref<PlainAction> untyped(new PlainAction("v", "op", 0));
   // Without a type the name is an empty string, so a caller may ask for it without checking the
   // type first.
   untyped->type.reset();
   EXPECT_EQ("", untyped->GetTypeName());
}

// Every abort leaves an InvalidState fault; ClearAbort takes reason and fault
// back and neither touches the retry count; the base never retries.
TEST_F(CommandActionTest, AbortLeavesAFaultAndTheBaseNeverRetries)
{
   const std::vector<int32_t> reasons = {CommandAction::ABORT_DISABLED, CommandAction::ABORT_DUPLICATE_SAME_TYPE,
                                         CommandAction::ABORT_DUPLICATE_OTHER_TYPE, CommandAction::ABORT_NO_SHARES};
   for (int32_t reason : reasons) {
      SCOPED_TRACE(reason);
      Ref<PlainAction> action(new PlainAction("v", "op", 0));
      // A count other than 0 is needed here: a reset by Abort or ClearAbort would otherwise go
      // unnoticed.
      action->retryCount = 3;
      action->Abort(reason);
      EXPECT_EQ(reason, action->abortReason);
      ASSERT_TRUE(action->fault.Get() != nullptr);
      EXPECT_EQ("zeb.fault.InvalidState", action->fault->GetType()->GetName());
      // The delay is an output that a refused retry must leave alone; 77 coming back shows that
      // nothing was written.
      int32_t delay = 77;
      EXPECT_FALSE(action->ShouldRetry(Ivex::Execution::RetryPolicy(), delay));
      EXPECT_EQ(77, delay);
      action->ClearAbort();
      EXPECT_EQ(CommandAction::ABORT_NONE, action->abortReason);
      EXPECT_TRUE(action->fault.Get() == nullptr);
      EXPECT_EQ(3, action->retryCount);
   }
   Ref<PlainAction> failed(new PlainAction("v", "op", 1));
   // Abort does not accept ABORT_FAILED (the last case shows it ends the process), so reason and
   // fault are set by hand to reach the state of an action that ran and failed.
   failed->abortReason = CommandAction::ABORT_FAILED;
   failed->fault = Zeb::Fault::FileLocked::Create();
   int32_t delay = 5;
   EXPECT_FALSE(failed->ShouldRetry(Ivex::Execution::RetryPolicy(), delay));
   EXPECT_EQ(5, delay);
}

// The operation carries the action's op id on the long-running queue and, run
// by the pool, starts the action on a pool thread.
TEST_F(CommandActionTest, TheOperationStartsTheActionOnAPoolThread)
{
   OvoTest::CommonTestApp::Get().Rewrite("");
   // The list and its worker entry have to be in place before the operation is started below,
   // since the entry is what runs it.
   YoxLroList::Init(YoxLroList::LroThreadUseDescriptor());
   YoxLroList::SetWorkerEntry(&OvoTest::LroWorker);
   OvoTest::RaisedLogLevel trivia(Ivex::Execution::GetExecLogger(), Lattix::Service::LOG_TRIVIA);
   OvoTest::CapturedLog log;

   Ref<PlainAction> action(new PlainAction("/ds/v2/v2.cfg", "h1:4:2a-1", 0));
   {
      // The block drops the test's own reference to the operation, so afterwards only the pool can
      // keep it, and through it the action, alive.
      Ref<CommandActionLRO> lro(new CommandActionLRO(action.Get()));
      EXPECT_EQ("CommandActionLRO", lro->GetName());
      EXPECT_EQ("h1:4:2a-1", lro->GetOpId());
      EXPECT_EQ(YoxLRO::QUEUE_LONG_RUNNING, lro->GetQueueKind());
      EXPECT_EQ(action.Get(), lro->GetAction().Get());
      lro->Start();
   }
   ASSERT_TRUE(action->started.WaitFor());
   EXPECT_NE(std::this_thread::get_id(), action->startThread);
   // Start raises its event while the worker is still inside the operation. Waiting for idle
   // workers lets the operation finish before the entry is removed and the reference count is
   // read.
   EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
   YoxLroList::SetWorkerEntry(nullptr);
   EXPECT_NE(std::string::npos, log.Text().find("[CommandActionLRO] Starting LRO for /ds/v2/v2.cfg"));
   // The finished operation let the action go.
   EXPECT_EQ(1, action->GetRefCount());
}

TEST_F(CommandActionTest, BrokenInvariantsEndTheProcess)
{
   Ref<PlainAction> action(new PlainAction("v", "op", 0));
   // Abort takes the reasons for an action that is not run, such as a duplicate, but not the one
   // for an action that failed. An operation without an action is refused as early as its
   // construction.
   OVO_EXPECT_PANIC(action->Abort(CommandAction::ABORT_FAILED), "ASSERT");
   OVO_EXPECT_PANIC(Ref<CommandActionLRO>(new CommandActionLRO(Ref<CommandAction>())), "ASSERT");
}

} // namespace
