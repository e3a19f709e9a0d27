#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/interfaces/ExecutionManager.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace OvoTest {

// An execution manager that records what actions and the scheduler tell it:
// completed actions (in order), watched VMs, executed commands and remediation
// requests. IsMonitoredVmRegistered answers from `registered` (true for an id
// it does not hold). Thread-safe; Wait* block on a condition variable for at
// most the given real time (the calls come from other threads, not the clock).
class RecordingExecutionManager : public Ivex::Execution::ExecutionManager, public Lattix::ObjectImpl {
public:
   struct Remediation {
      std::string vmId;
      std::string lockOwner;
      std::vector<std::string> hosts;
      bool skipLockOwnerCheck = false;
   };

   bool ExecuteRecommendation(const Lattix::Ref<Ivex::SimpleHostRecommendation>& recommendation) override
   {
      Record([&]() { recommendations.push_back(recommendation); });
      return true;
   }
   bool RemediateVm(const std::string& vmId, const std::string& lockOwner,
                    const std::vector<std::string>& targetHosts) override
   {
      Record([&]() { remediations.push_back(Remediation{vmId, lockOwner, targetHosts, false}); });
      return true;
   }
   bool TerminateVmOnHost(const std::string& vmId, const std::string& hostId) override
   {
      Record([&]() { remediations.push_back(Remediation{vmId, hostId, {hostId}, true}); });
      return true;
   }
   void ActionCompleted(const Lattix::Ref<Ivex::Execution::CommandAction>& action) override
   {
      Record([&]() { completed.push_back(action); });
   }
   void ExecuteCommand(const Lattix::Ref<Ivex::Execution::ExecutionCommand>& command) override
   {
      Record([&]() { commands.push_back(command); });
   }
   void AnswerVmQuestion(const std::string& vmId, const Lattix::Ref<Zeb::Vm::QuestionInfo>& question) override
   {
      Record([&]() { questions.emplace_back(vmId, question); });
   }
   void MonitorVm(const std::string& kelpdVmId, bool monitor) override
   {
      Record([&]() { monitorCalls.emplace_back(kelpdVmId, monitor); });
   }
   bool IsMonitoredVmRegistered(const std::string& kelpdVmId) override
   {
      std::lock_guard<std::mutex> guard(lock);
      auto found = registered.find(kelpdVmId);
      return found == registered.end() || found->second;
   }

   // Under the lock: what a test reads or sets while calls may still arrive.
   template <class Function>
   void WithLock(const Function& function)
   {
      std::lock_guard<std::mutex> guard(lock);
      function();
   }
   void SetRegistered(const std::string& kelpdVmId, bool value)
   {
      WithLock([&]() { registered[kelpdVmId] = value; });
   }
   std::vector<Lattix::Ref<Ivex::Execution::CommandAction>> Completed()
   {
      std::lock_guard<std::mutex> guard(lock);
      return completed;
   }
   // True once at least count actions completed.
   bool WaitForCompleted(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, limit, [&]() { return completed.size() >= count; });
   }
   bool WaitForRecommendations(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, limit, [&]() { return recommendations.size() >= count; });
   }
   bool WaitForRemediations(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20))
   {
      std::unique_lock<std::mutex> guard(lock);
      return changed.wait_for(guard, limit, [&]() { return remediations.size() >= count; });
   }

   // Read under WithLock while calls may arrive.
   std::vector<Lattix::Ref<Ivex::Execution::CommandAction>> completed;
   std::vector<Lattix::Ref<Ivex::Execution::ExecutionCommand>> commands;
   std::vector<Lattix::Ref<Ivex::SimpleHostRecommendation>> recommendations;
   std::vector<Remediation> remediations;
   std::vector<std::pair<std::string, Lattix::Ref<Zeb::Vm::QuestionInfo>>> questions;
   std::vector<std::pair<std::string, bool>> monitorCalls;
   std::map<std::string, bool> registered;

protected:
   ~RecordingExecutionManager() override = default;

private:
   template <class Function>
   void Record(const Function& function)
   {
      {
         std::lock_guard<std::mutex> guard(lock);
         function();
      }
      changed.notify_all();
   }

   std::mutex lock;
   std::condition_variable changed;
};

} // namespace OvoTest
