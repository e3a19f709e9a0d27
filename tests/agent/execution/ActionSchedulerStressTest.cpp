/*
 * Puts a scheduler under load from several threads and checks the totals afterwards. The test
 * thread submits actions in commands; when one starts, the OnStart hook puts it into
 * RunningActions, from which two finisher threads take it and end it as succeeded or failed.
 * Ending an action lets the scheduler start others, so the load keeps itself going until the
 * manager has recorded an end for each action. Limits are judged by counts kept on the test's
 * side, not by what the scheduler reports of itself.
 */
#include "agent/execution/ActionScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "lattix/main/StringWriter.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/execution/HeldAction.h"
#include "tests/support/execution/RecordingPlacement.h"

namespace {

using Ivex::Execution::CommandAction;
using Ivex::Execution::VmPlacementActionScheduler;
using Lattix::Ref;
using OvoTest::CompletingExecutionManager;
using OvoTest::HeldAction;
using OvoTest::HeldCommand;

// Must be a multiple of kCommands, since each command gets 200 / 20 = 10 actions in turn; a
// remainder would never be submitted, and the wait for all ends would run into its deadline.
constexpr int kActions = 200;
constexpr int kCommands = 20;
const std::map<int32_t, int32_t> kLimits = {{0, 3}, {1, 1}};

// The actions running now, as their own starts and finishes count them.
class RunningActions {
public:
   void Started(HeldAction* action)
   {
      std::lock_guard<std::mutex> guard(lock_);
      int32_t type = *action->type;
      int32_t now = ++running_[type];
      if (now > highest_[type]) {
         highest_[type] = now;
      }
      started_.push_back(action);
      changed_.notify_all();
   }
   // A started action to finish; false once none came within the limit.
   bool Take(Ref<HeldAction>& out, std::chrono::milliseconds limit)
   {
      std::unique_lock<std::mutex> guard(lock_);
      if (!changed_.wait_for(guard, limit, [&]() { return !started_.empty(); })) {
         return false;
      }
      out = started_.front();
      started_.pop_front();
      // The count drops before the caller finishes the action. Were it lowered after Finish, the
      // successor that Finish lets in could be counted first, and a maximum of 1 would be seen as
      // 2.
      --running_[*out->type];
      return true;
   }
   std::map<int32_t, int32_t> Highest()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return highest_;
   }

private:
   std::mutex lock_;
   std::condition_variable changed_;
   std::map<int32_t, int32_t> running_;
   std::map<int32_t, int32_t> highest_;
   std::deque<Ref<HeldAction>> started_;
};

class ActionSchedulerStressTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { OvoTest::StartTaskModule(); }

   void SetUp() override
   {
      OvoTest::StartLroPool();
      placement_ = new OvoTest::RecordingPlacement();
      Ivex::Placement::SetPlacementManager(placement_);
      scheduler_ = new VmPlacementActionScheduler(Ref<YoxMutex>(new YoxMutex("OvoExecution", 6)));
      manager_ = new CompletingExecutionManager();
      manager_->scheduler = scheduler_;
      Ivex::Execution::SetExecutionManager(manager_);
      // The hook captures this fixture, so TearDown clears it before anything else.
      HeldAction::OnStart() = [this](HeldAction* action) { running_.Started(action); };
   }

   void TearDown() override
   {
      HeldAction::OnStart() = nullptr;
      EXPECT_TRUE(OvoTest::WaitForLroWorkersIdle());
      YoxLroList::SetWorkerEntry(nullptr);
      manager_->scheduler = nullptr;
      Ivex::Execution::SetExecutionManager(Ref<Ivex::Execution::ExecutionManager>());
      Ivex::Placement::SetPlacementManager(Ref<Ivex::Placement::PlacementManager>());
   }

   RunningActions running_;
   Ref<OvoTest::RecordingPlacement> placement_;
   Ref<CompletingExecutionManager> manager_;
   Ref<VmPlacementActionScheduler> scheduler_;
};

// 200 actions of both types over all priorities, some for VMs that already
// have one and some disabled, finished in random order by two threads, some
// failing and retried: no type ever runs beyond its maximum, every action ends
// reported once (a same-type duplicate only refused), and the scheduler ends
// empty.
TEST_F(ActionSchedulerStressTest, MixedActionsStayWithinTheirMaximaAndEachEndsOnce)
{
   for (const auto& limit : kLimits) {
      scheduler_->SetMaxConcurrency(limit.first, limit.second);
   }
   // The fixed seed builds the same actions in each run; what varies is the thread timing.
   std::mt19937 random(27);
   std::vector<Ref<HeldAction>> actions;
   std::set<std::string> vms;
   for (int index = 0; index < kActions; ++index) {
      // Every tenth action is for a VM seen before.
      std::string vm =
         index % 10 == 9 ? actions[random() % actions.size()]->cfgPath : "/ds/vm-" + std::to_string(index);
      int32_t type = random() % 4 == 0 ? 1 : 0;
      // The priority is set once per VM: a repeated VM keeps its first setting, even if the later
      // action has another type. With 20 repeats that leaves 180 VMs, those first seen with type 1
      // at priority 6 and the others spread over 0 to 7.
      if (vms.insert(vm).second) {
         bool disabled = random() % 20 == 0;
         placement_->SetPriority(vm, !disabled, type == 1 ? 6 : static_cast<int32_t>(random() % 8));
      }
      Ref<HeldAction> action(new HeldAction(vm, "op-" + std::to_string(index), type));
      action->retryFailures = random() % 2 == 0;
      actions.push_back(action);
   }

   std::atomic<bool> stop{false};
   std::atomic<int> failures{0};
   auto finisher = [&](unsigned seed) {
      OvoTest::YoxThreadContext context;
      std::mt19937 choice(seed);
      Ref<HeldAction> action;
      while (!stop.load()) {
         // The 100 ms limit brings an idle finisher back to the stop flag; without it join could
         // hang.
         if (!running_.Take(action, std::chrono::milliseconds(100))) {
            continue;
         }
         if (choice() % 5 < 2) {
            ++failures;
            action->Finish(Zeb::Fault::InvalidState::Create());
         } else {
            action->Finish();
         }
      }
   };
   std::thread first(finisher, 1u);
   std::thread second(finisher, 2u);
   const int perCommand = kActions / kCommands;
   for (int command = 0; command < kCommands; ++command) {
      std::vector<Ref<CommandAction>> slice(actions.begin() + command * perCommand,
                                           actions.begin() + (command + 1) * perCommand);
      scheduler_->StartCommand(new HeldCommand(slice));
   }

   // Every action ends once: final, or refused as a same-type duplicate.
   auto ended = [&]() {
      size_t count = 0;
      manager_->WithLock([&]() { count = manager_->finals.size() + manager_->dropped.size(); });
      return count == actions.size();
   };
   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
   while (!ended() && std::chrono::steady_clock::now() < deadline) {
      // Waits for one more report than there is now, or for 200 ms. The time limit matters because
      // the last end may be recorded with no further report to come.
      manager_->WaitForCompleted(manager_->Completed().size() + 1, std::chrono::milliseconds(200));
   }
   // Both threads are joined before the assertion, as a failing ASSERT_TRUE returns from the test
   // and destroying a joinable std::thread ends the process.
   stop = true;
   first.join();
   second.join();
   ASSERT_TRUE(ended());

   std::map<int32_t, int32_t> highest = running_.Highest();
   for (const auto& limit : kLimits) {
      EXPECT_LE(highest[limit.first], limit.second) << "type " << limit.first;
      // A peak of at least 1 shows that the type ran at all; otherwise the upper bound would hold
      // trivially.
      EXPECT_GE(highest[limit.first], 1) << "type " << limit.first;
   }
   EXPECT_GT(failures.load(), 0);

   // Keyed by address, which stays unique because the actions vector holds a reference to each one
   // until the end.
   std::map<const CommandAction*, int> reports;
   for (const auto& action : manager_->Completed()) {
      ++reports[action.Get()];
   }
   std::map<const CommandAction*, int> ends;
   manager_->WithLock([&]() {
      for (const auto& action : manager_->finals) {
         ++ends[action.Get()];
      }
      for (const auto& action : manager_->dropped) {
         ++ends[action.Get()];
      }
   });
   int retried = 0;
   for (const auto& action : actions) {
      SCOPED_TRACE(action->opId);
      // Each attempt is reported once; a retry is a new attempt.
      EXPECT_EQ(action->retryCount + 1, reports[action.Get()]);
      EXPECT_EQ(1, ends[action.Get()]);
      // An attempt refused before it starts, for a disabled VM or a duplicate, is reported without
      // a start, so starts can be fewer than attempts.
      EXPECT_LE(action->Starts(), action->retryCount + 1);
      retried += action->retryCount;
   }
   EXPECT_GT(retried, 0);

   for (const std::string& vm : vms) {
      EXPECT_FALSE(scheduler_->IsActionRunning(vm)) << vm;
   }
   Ref<Lattix::StringWriter> text(Lattix::CreateStringWriter());
   scheduler_->Dump(text.Get());
   EXPECT_EQ(0u, text->GetString().find("\t 0 Vms are being scheduled\n")) << text->GetString();
   // Looks for a bucket line with a count of one, such as "1 Running Actions".
   EXPECT_EQ(std::string::npos, text->GetString().find("\t\t 1 ")) << text->GetString();
}

} // namespace
