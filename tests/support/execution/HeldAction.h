#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/execution/ActionScheduler.h"
#include "agent/execution/CommandAction.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/interfaces/ExecutionManager.h"
#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MethodFault.h"
#include "tests/support/LroWorkers.h"
#include "tests/support/execution/RecordingExecutionManager.h"

namespace OvoTest {

// An action that, once its operation runs it, waits as a real action waits for
// its host task: the operation is left tracking until the test finishes the
// action. Finish reports the action to the execution manager on the calling
// thread, then lets the operation end. ShouldRetry grants up to maxRetries
// retries of a refused action (reasons 2 and 4) and, when retryFailures is
// set, of a failed one.
class HeldAction : public Ivex::Execution::CommandAction {
public:
   using CommandAction::CommandAction;

   // Called on the operation's thread at the end of Start.
   static std::function<void(HeldAction*)>& OnStart()
   {
      static std::function<void(HeldAction*)>* hook = new std::function<void(HeldAction*)>();
      return *hook;
   }

   void Start() override
   {
      YoxLRO* current = YoxLRO::GetCurrent();
      {
         YoxMutex::ScopedLock hold(current->GetLock());
         current->SetTrackingFlag();
      }
      {
         std::lock_guard<std::mutex> guard(lock_);
         lro_ = current;
         ++starts_;
         changed_.notify_all();
      }
      if (OnStart()) {
         OnStart()(this);
      }
   }
   bool IsDone() override { return done_.load(); }
   void Describe(std::string& text) override { text = "cfgPath = " + cfgPath + ", opId = " + opId; }
   bool ShouldRetry(const Ivex::Execution::RetryPolicy&, int32_t& delaySeconds) override
   {
      if (IsDone() || abortReason == ABORT_DUPLICATE_SAME_TYPE || retryCount >= maxRetries) {
         return false;
      }
      if (abortReason == ABORT_FAILED && !retryFailures) {
         return false;
      }
      ++retryCount;
      delaySeconds = 0;
      ClearAbort();
      return true;
   }

   // True once Start ran count times (real time limit: Start runs on a pool thread).
   bool WaitStarted(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock_);
      return changed_.wait_for(guard, limit, [&]() { return starts_ >= count && lro_.Get() != nullptr; });
   }
   int Starts()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return starts_;
   }
   bool IsHeld()
   {
      std::lock_guard<std::mutex> guard(lock_);
      return lro_.Get() != nullptr;
   }

   // Ends the started action: done without failure, else failed with it.
   void Finish(const Lattix::Ref<Plexo::MethodFault>& failure = Lattix::Ref<Plexo::MethodFault>())
   {
      Lattix::Ref<YoxLRO> finishing;
      {
         std::lock_guard<std::mutex> guard(lock_);
         // A retry may start a new operation for the action while this one ends.
         finishing = std::move(lro_);
      }
      if (failure.Get() != nullptr) {
         abortReason = ABORT_FAILED;
         fault = failure;
      } else {
         done_ = true;
      }
      Ivex::Execution::GetExecutionManager()->ActionCompleted(this);
      if (finishing.Get() != nullptr) {
         finishing->ScheduleContinuation([]() { return true; });
      }
   }

   int32_t maxRetries = 1;
   bool retryFailures = false;

protected:
   ~HeldAction() override = default;

private:
   std::mutex lock_;
   std::condition_variable changed_;
   Lattix::Ref<YoxLRO> lro_;
   int starts_ = 0;
   std::atomic<bool> done_{false};
};

// A command that hands out the actions it was given.
class HeldCommand : public Ivex::Execution::ExecutionCommand {
public:
   explicit HeldCommand(std::vector<Lattix::Ref<Ivex::Execution::CommandAction>> actions)
      : ExecutionCommand("test:1:1"), actions_(std::move(actions))
   {
   }

   void Serialize(std::string& out) override { out.clear(); }
   bool Deserialize(std::istream&) override { return false; }
   void Execute() override {}
   void GetActions(std::vector<Lattix::Ref<Ivex::Execution::CommandAction>>& out) override { out = actions_; }
   void GetVmIds(std::vector<std::string>& out) override
   {
      for (const auto& action : actions_) {
         out.push_back(action->cfgPath);
      }
   }
   std::optional<int32_t> GetType() override { return Ivex::Execution::ACTION_FAILOVER; }
   void SetFault(const Lattix::Ref<Plexo::MethodFault>&) override {}

protected:
   ~HeldCommand() override = default;

private:
   std::vector<Lattix::Ref<Ivex::Execution::CommandAction>> actions_;
};

// The completion path as the execution manager runs it, without the retry
// delay: a duplicate of the same type ends at the report; every other action
// leaves the scheduler, then is retried at once or counted as final.
class CompletingExecutionManager : public RecordingExecutionManager {
public:
   void ActionCompleted(const Lattix::Ref<Ivex::Execution::CommandAction>& action) override
   {
      RecordingExecutionManager::ActionCompleted(action);
      if (action->abortReason == Ivex::Execution::CommandAction::ABORT_DUPLICATE_SAME_TYPE) {
         WithLock([&]() { dropped.push_back(action); });
         return;
      }
      scheduler->RemoveAction(action);
      int32_t delaySeconds = -1;
      if (action->ShouldRetry(Ivex::Execution::RetryPolicy(), delaySeconds)) {
         scheduler->ScheduleAction(action);
         return;
      }
      WithLock([&]() { finals.push_back(action); });
   }

   Lattix::Ref<Ivex::Execution::VmPlacementActionScheduler> scheduler;
   // Read under WithLock while calls may arrive.
   std::vector<Lattix::Ref<Ivex::Execution::CommandAction>> finals;
   std::vector<Lattix::Ref<Ivex::Execution::CommandAction>> dropped;

protected:
   ~CompletingExecutionManager() override = default;
};

} // namespace OvoTest
