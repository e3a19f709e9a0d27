/*
 * Drives the scheduler step by step with actions that stay running until the test ends them, and
 * compares the set of running VMs with the expected one. Tests mostly describe actions as short
 * text items; Make registers each in actions_ and gives the placement object its priority, and
 * StartCommand submits them. Running waits until the actions it reports have really started, which
 * makes the next step repeatable. Finishing an action leads through the manager back to the
 * scheduler, which may then start others, so TearDown has to drain in rounds.
 */
#include "agent/execution/ActionScheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/execution/StartSecondaryAction.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/execution/HeldAction.h"
#include "tests/support/execution/RecordingPlacement.h"

namespace {

using Ivex::Execution::CommandAction;
using Ivex::Execution::VmPlacementActionScheduler;
using Lattix::Ref;
using OvoTest::CompletingExecutionManager;
using OvoTest::HeldAction;
using OvoTest::HeldCommand;
using OvoTest::RecordingPlacement;

class ActionSchedulerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }

   void SetUp() override { StartPool(""); }

   // Also called by tests in mid-run to begin again with a fresh pool, so it must cope with
   // whatever the last SetUp or StartPool left. It keeps actions_, which such callers clear
   // themselves; stale entries would otherwise still be found by Held and Running.
   void TearDown() override
   {
      // Held actions end so that their operations leave the pool; each end
      // may start the next one.
      for (bool finished = true; finished;) {
         // With a running and b waiting for it, one round ends a, a later one can end b, and a
         // round that finds nothing held stops the loop.
         finished = false;
         // The largest limit lets the operations of held actions stay queued; without it this wait
         // could not succeed while one is held.
         EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle(std::numeric_limits<int32_t>::max()));
         for (auto& entry : actions_) {
            if (entry.second->IsHeld()) {
               entry.second->Finish();
               finished = true;
            }
         }
      }
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      YoxLroList::SetWorkerEntry(nullptr);
      if (manager_.Get() != nullptr) {
         manager_->scheduler = nullptr;
      }
      scheduler_ = nullptr;
      Ivex::Execution::SetExecutionManager(Ref<Ivex::Execution::ExecutionManager>());
      Ivex::Placement::SetPlacementManager(Ref<Ivex::Placement::PlacementManager>());
   }

   void StartPool(const std::string& settings)
   {
      OvoTest::StartLroPool(settings);
      placement_ = new RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);
      scheduler_ = new VmPlacementActionScheduler(Ref<YoxMutex>(new YoxMutex("OvoExecution", 6)));
      manager_ = new CompletingExecutionManager();
      manager_->scheduler = scheduler_;
      Ivex::Execution::SetExecutionManager(manager_);
   }

   // "vm:type:priority" items, a priority "-" for a VM disabled in the local
   // configuration; a key repeats only through Make.
   Ref<HeldAction> Make(const std::string& item)
   {
      // For example "a:0:3" gives VM a, type 0, priority 3 and the operation id op-a-0, while
      // "off:0:-" disables the VM. A type or priority that is not a number makes std::stoi throw.
      std::istringstream in(item);
      std::string vm, type, priority;
      std::getline(in, vm, ':');
      std::getline(in, type, ':');
      std::getline(in, priority, ':');
      placement_->SetPriority(vm, priority != "-", priority == "-" ? 0 : std::stoi(priority));
      Ref<HeldAction> action(new HeldAction(vm, "op-" + vm + "-" + type, std::stoi(type)));
      // Keyed by the whole item: making the same item twice replaces the entry, and TearDown then
      // no longer ends the earlier action.
      actions_[item] = action;
      return action;
   }

   void StartCommand(const std::string& items)
   {
      std::istringstream in(items);
      std::vector<Ref<CommandAction>> actions;
      for (std::string item; in >> item;) {
         actions.push_back(Make(item));
      }
      scheduler_->StartCommand(Ref<Ivex::Execution::ExecutionCommand>(new HeldCommand(actions)));
   }

   // Returns the first match in key order, or a null reference when no item names the VM, so
   // callers that dereference it must have made the action.
   Ref<HeldAction> Held(const std::string& vm)
   {
      for (auto& entry : actions_) {
         if (entry.second->cfgPath == vm) {
            return entry.second;
         }
      }
      return Ref<HeldAction>();
   }

   // The VMs whose actions the scheduler runs; each of them was started.
   std::set<std::string> Running()
   {
      std::set<std::string> running;
      for (auto& entry : actions_) {
         // The scheduler answers for the VM, not for one action, and can say yes before the
         // operation has got going, hence the wait. After it, a step may finish the action at
         // once.
         if (scheduler_->IsActionRunning(entry.second->cfgPath)) {
            running.insert(entry.second->cfgPath);
            EXPECT_TRUE(entry.second->WaitStarted()) << entry.first;
         }
      }
      return running;
   }

   std::string DumpText()
   {
      Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
      scheduler_->Dump(text.Get());
      return text->GetString();
   }

   Ref<RecordingPlacement> placement_;
   Ref<CompletingExecutionManager> manager_;
   Ref<VmPlacementActionScheduler> scheduler_;
   // Holds what Make created, by item text; actions that a test builds directly are not here, so
   // TearDown does not end them.
   std::map<std::string, Ref<HeldAction>> actions_;
};

// One step of a scenario and the VMs running after it: "start <items>" runs
// one command, "finish <vm>" ends that VM's action, "limit <type> <max>" sets
// a maximum.
struct Step {
   std::string command;
   std::set<std::string> running;
};

struct ScenarioCase {
   const char* name;
   // Maximum by type; a type left out has no maximum and runs nothing.
   std::map<int32_t, int32_t> limits;
   std::vector<Step> steps;
};

// Priority order, first in first out, draining before a lower priority,
// per-type maxima holding back their bucket, and a raised maximum waiting for
// the next add or removal.
TEST_F(ActionSchedulerTest, ActionsStartByPriorityOrderAndPerTypeMaximum)
{
   // In the first scenario both types have room for one, yet d (type 1, priority 6) waits until c
   // at priority 7 has ended: priority is decided before room by type. In the hold-back scenario f
   // has 32 free places of its type but stands behind s2, which waits for s1, so finishing s1
   // starts both. In the next-add scenario three actions meet a maximum of 2, so c stays pending.
   const std::vector<ScenarioCase> cases = {
      {"higher priorities first, 7 > 6 > 5 > 3 > 0",
       {{0, 1}, {1, 1}},
       {{"start a:0:3 b:0:5 c:0:7 d:1:6 e:0:0", {"c"}},
        {"finish c", {"d"}},
        {"finish d", {"b"}},
        {"finish b", {"a"}},
        {"finish a", {"e"}},
        {"finish e", {}}}},
      {"first in first out within a priority",
       {{0, 1}},
       {{"start a:0:4 b:0:4 c:0:4", {"a"}}, {"finish a", {"b"}}, {"finish b", {"c"}}}},
      {"a lower priority waits while a higher one runs, with room for its type",
       {{0, 32}, {1, 1}},
       {{"start s:1:6", {"s"}}, {"start a:0:5 b:0:5", {"s"}}, {"finish s", {"a", "b"}}, {"finish a", {"b"}}}},
      {"a type at its maximum holds back what is pending behind it, other types too",
       {{0, 32}, {1, 1}},
       {{"start s1:1:6 s2:1:6 f:0:6", {"s1"}}, {"finish s1", {"s2", "f"}}}},
      {"a type without maximum starts nothing and blocks lower buckets",
       {{1, 1}},
       {{"start a:0:5", {}}, {"start s:1:3", {}}, {"limit 0 -1", {}}, {"start b:0:5", {}}}},
      {"a raised maximum waits for the next add",
       {{1, 1}},
       {{"start a:0:5", {}}, {"limit 0 2", {}}, {"start b:0:5 c:0:5", {"a", "b"}}}},
      {"a raised maximum waits for the next removal",
       {{0, 1}},
       {{"start a:0:5 b:0:5 c:0:5", {"a"}}, {"limit 0 3", {"a"}}, {"finish a", {"b", "c"}}}},
   };
   for (const ScenarioCase& scenario : cases) {
      SCOPED_TRACE(scenario.name);
      // The framework has already called SetUp, so even the first scenario tears that state down.
      // Each scenario then begins with an empty scheduler without maxima.
      TearDown();
      actions_.clear();
      SetUp();
      for (const auto& limit : scenario.limits) {
         scheduler_->SetMaxConcurrency(limit.first, limit.second);
      }
      for (const Step& step : scenario.steps) {
         SCOPED_TRACE(step.command);
         std::istringstream in(step.command);
         std::string verb;
         in >> verb;
         if (verb == "start") {
            std::string items;
            std::getline(in, items);
            StartCommand(items);
         } else if (verb == "finish") {
            std::string vm;
            in >> vm;
            Ref<HeldAction> action = Held(vm);
            ASSERT_TRUE(action.Get() != nullptr);
            ASSERT_TRUE(action->WaitStarted());
            action->Finish();
         } else {
            int32_t type = 0, maximum = 0;
            in >> type >> maximum;
            scheduler_->SetMaxConcurrency(type, maximum);
         }
         EXPECT_EQ(step.running, Running());
      }
      // Nothing started twice; nothing reported that did not finish.
      for (auto& entry : actions_) {
         // At most 1, not exactly 1, since a scenario may end with actions still pending.
         EXPECT_LE(entry.second->Starts(), 1) << entry.first;
      }
      EXPECT_TRUE(manager_->Completed().size() <= actions_.size());
   }
}

// A second action for a VM is refused: the same type with reason 3, another
// type with reason 4; both go to the completion path, the held one stays.
TEST_F(ActionSchedulerTest, ASecondActionForAVmIsRefusedByItsType)
{
   struct Case {
      const char* name;
      int32_t firstType;
      int32_t secondType;
      int32_t reason;
   };
   const std::vector<Case> cases = {
      {"failover twice", 0, 0, CommandAction::ABORT_DUPLICATE_SAME_TYPE},
      {"start-secondary beside a failover", 0, 1, CommandAction::ABORT_DUPLICATE_OTHER_TYPE},
      {"failover beside a start-secondary", 1, 0, CommandAction::ABORT_DUPLICATE_OTHER_TYPE},
   };
   for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      TearDown();
      actions_.clear();
      SetUp();
      scheduler_->SetMaxConcurrency(0, 4);
      scheduler_->SetMaxConcurrency(1, 1);
      Ref<HeldAction> first = Make("v:" + std::to_string(test.firstType) + ":5");
      // Built directly, not through Make: for the same type the item text would be equal and would
      // replace the first action in actions_.
      Ref<HeldAction> second(new HeldAction("v", "op-second", test.secondType));
      // With retries left, the completion path could submit the action again, and the single
      // report expected below would no longer hold.
      second->maxRetries = 0;
      scheduler_->StartCommand(new HeldCommand({first.Get()}));
      ASSERT_TRUE(first->WaitStarted());
      scheduler_->StartCommand(new HeldCommand({second.Get()}));

      EXPECT_EQ(test.reason, second->abortReason);
      ASSERT_TRUE(second->fault.Get() != nullptr);
      EXPECT_EQ("zeb.fault.InvalidState", second->fault->GetType()->GetName());
      EXPECT_EQ(0, second->Starts());
      ASSERT_EQ(1u, manager_->Completed().size());
      EXPECT_EQ(second.Get(), manager_->Completed()[0].Get());
      EXPECT_TRUE(scheduler_->IsActionRunning("v"));
      EXPECT_EQ(CommandAction::ABORT_NONE, first->abortReason);
      first->Finish();
      // Finish has freed the VM's place by the time it returns, so a plain check without waiting
      // is enough.
      EXPECT_FALSE(scheduler_->IsActionRunning("v"));
   }
}

// A VM disabled in the local configuration fails with reason 2 before it is
// queued; its retry runs at priority 0 without asking placement again.
TEST_F(ActionSchedulerTest, ADisabledVmFailsAndItsRetryRunsAtPriorityZero)
{
   scheduler_->SetMaxConcurrency(0, 1);
   // This action takes the single place and keeps the priority 5 bucket busy, so what is queued
   // after it stays pending until it ends.
   StartCommand("busy:0:5");
   ASSERT_TRUE(Held("busy")->WaitStarted());
   OvoTest::CapturedLog log;
   Ref<HeldAction> disabled = Make("off:0:-");
   disabled->maxRetries = 0;
   scheduler_->StartCommand(new HeldCommand({disabled.Get()}));

   EXPECT_EQ(CommandAction::ABORT_DISABLED, disabled->abortReason);
   EXPECT_EQ(0, disabled->priority);
   ASSERT_EQ(1u, manager_->Completed().size());
   EXPECT_NE(std::string::npos,
             log.Text().find("VM off is disabled in local configuration, fail VmFailover action"));

   // The manager's retry after its delay: the action goes back as it is.
   int32_t calls = 0;
   // Comparing the number of lookups before and after shows that ScheduleAction uses the priority
   // already on the action, here the 0 it had when it was refused.
   placement_->WithLock([&]() { calls = placement_->priorityCalls; });
   disabled->ClearAbort();
   scheduler_->ScheduleAction(disabled.Get());
   placement_->WithLock([&]() { EXPECT_EQ(calls, placement_->priorityCalls); });
   EXPECT_EQ(0, disabled->priority);
   EXPECT_FALSE(scheduler_->IsActionRunning("off"));
   // Priority 0 runs only once priority 5 has drained.
   StartCommand("later:0:3");
   // The action for "later" was queued after the one for "off" but has priority 3 against 0, so it
   // runs first.
   Held("busy")->Finish();
   EXPECT_EQ(std::set<std::string>{"later"}, Running());
   Held("later")->Finish();
   EXPECT_EQ(std::set<std::string>{"off"}, Running());
}

// A retry of an action that is refused again is reported again.
TEST_F(ActionSchedulerTest, ARetryRefusedAgainIsReportedAgain)
{
   scheduler_->SetMaxConcurrency(0, 1);
   scheduler_->SetMaxConcurrency(1, 1);
   StartCommand("v:0:5");
   ASSERT_TRUE(Held("v")->WaitStarted());
   Ref<HeldAction> secondary(new HeldAction("v", "op-secondary", 1));
   secondary->maxRetries = 2;
   scheduler_->StartCommand(new HeldCommand({secondary.Get()}));
   // Refused, retried twice at once by the completion path, refused each time.
   EXPECT_EQ(3u, manager_->Completed().size());
   EXPECT_EQ(2, secondary->retryCount);
   EXPECT_EQ(CommandAction::ABORT_DUPLICATE_OTHER_TYPE, secondary->abortReason);
   manager_->WithLock([&]() { EXPECT_EQ(1u, manager_->finals.size()); });
   EXPECT_EQ(0, secondary->Starts());
}

// The dump lists the held VMs, then each bucket's running and pending actions,
// one line per action, also for actions whose description appends.
TEST_F(ActionSchedulerTest, TheDumpListsVmsAndBuckets)
{
   scheduler_->SetMaxConcurrency(0, 1);
   StartCommand("a:0:4 b:0:4");
   EXPECT_EQ(std::set<std::string>{"a"}, Running());
   // Below the busy bucket: they stay pending.
   placement_->SetPriority("/p1", true, 3);
   placement_->SetPriority("/p2", true, 3);
   // Built directly rather than by Make, which is why their priorities are set by hand before the
   // command is started.
   scheduler_->StartCommand(new HeldCommand({new Ivex::Execution::StartSecondaryAction("/p1", "op-s1", "host-9", 443),
                                             new Ivex::Execution::StartSecondaryAction("/p2", "op-s2", "host-9", 443)}));
   std::string text = DumpText();
   // Running and pending VMs count alike: a, b, /p1 and /p2.
   EXPECT_EQ(0u, text.find("\t 4 Vms are being scheduled\n")) << text;
   EXPECT_NE(std::string::npos,
             text.find("\t Priority Bucket 3\n"
                       "\t\t 0 Running Actions\n"
                       "\t\t 2 Pending Actions\n"
                       "\t\t\t cfgPath = /p1, successful = false, opId = op-s1, secondaryCfgPath = , "
                       "secondaryHost = host-9, Fault = N/AReason = 0\n"
                       "\t\t\t cfgPath = /p2, successful = false, opId = op-s2, secondaryCfgPath = , "
                       "secondaryHost = host-9, Fault = N/AReason = 0\n"
                       "\t Priority Bucket 4\n"))
      << text;
   // A line of the VM list has two tabs and the bare name, unlike the bucket lines, which carry a
   // third tab and a cfgPath label.
   EXPECT_NE(std::string::npos, text.find("\t\t a, opId = op-a-0\n")) << text;
   EXPECT_NE(std::string::npos, text.find("\t\t b, opId = op-b-0\n")) << text;
   EXPECT_NE(std::string::npos,
             text.find("\t Priority Bucket 4\n"
                       "\t\t 1 Running Actions\n"
                       "\t\t\t cfgPath = a, opId = op-a-0\n"
                       "\t\t 1 Pending Actions\n"
                       "\t\t\t cfgPath = b, opId = op-b-0\n"))
      << text;
}

// An operation start refused by a full pool fails that action and those
// behind it with the pool's fault; their places are freed.
TEST_F(ActionSchedulerTest, ARefusedOperationStartFailsTheRestOfTheList)
{
   TearDown();
   actions_.clear();
   // At most one waiting operation beyond the first in the long-running queue.
   StartPool("<task><limit><long>1</long></limit></task>");
   // Eight places for five actions: the maximum leaves room, so a refusal here can come only from
   // the pool.
   scheduler_->SetMaxConcurrency(0, 8);
   StartCommand("a:0:5 b:0:5");
   ASSERT_TRUE(Held("a")->WaitStarted());
   ASSERT_TRUE(Held("b")->WaitStarted());
   // Both held operations must have settled in the queue before the next command, or the pool's
   // limit might not yet be reached.
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle(2));
   ASSERT_EQ(2, YoxLroList::QueuedCount());

   // The pool refuses c, and d and e fail with it; the reports come in list order.
   StartCommand("c:0:5 d:0:5 e:0:5");
   std::vector<Ref<CommandAction>> completed = manager_->Completed();
   ASSERT_EQ(3u, completed.size());
   const char* const refused[] = {"c", "d", "e"};
   for (size_t index = 0; index < completed.size(); ++index) {
      SCOPED_TRACE(refused[index]);
      EXPECT_EQ(refused[index], completed[index]->cfgPath);
      EXPECT_EQ(CommandAction::ABORT_FAILED, completed[index]->abortReason);
      auto* fault = dynamic_cast<Plexo::Fault::SystemError*>(completed[index]->fault.Get());
      ASSERT_TRUE(fault != nullptr);
      EXPECT_EQ("Too many outstanding operations", fault->GetReason());
      EXPECT_EQ(0, Held(refused[index])->Starts());
   }
   EXPECT_EQ((std::set<std::string>{"a", "b"}), Running());

   Held("a")->Finish();
   Held("b")->Finish();
   ASSERT_TRUE(OvoTest::WaitForLroWorkersIdle());
   // No VM left means that the refused actions gave up their places too, so the same scheduler can
   // go on and start f.
   EXPECT_EQ(0u, DumpText().find("\t 0 Vms are being scheduled\n"));
   StartCommand("f:0:5");
   EXPECT_EQ(std::set<std::string>{"f"}, Running());
}

// Broken invariants end the process.
TEST_F(ActionSchedulerTest, BrokenInvariantsEndTheProcess)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   Ref<HeldAction> stranger(new HeldAction("x", "op-x", 0));
   // This action was never scheduled, so there is nothing to remove. The threadsafe style runs the
   // statement in a re-executed child process, so the panic leaves this process and its scheduler
   // intact for the next check.
   OVO_EXPECT_PANIC(scheduler_->RemoveAction(stranger.Get()), "ASSERT");
   Ref<HeldAction> untyped(new HeldAction("y", "op-y", 0));
   untyped->type.reset();
   // The type is an optional value, but scheduling requires it, so an empty one ends the process
   // instead of being queued.
   OVO_EXPECT_PANIC(scheduler_->ScheduleAction(untyped.Get()), "ASSERT");
}

} // namespace
