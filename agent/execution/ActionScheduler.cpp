#include "agent/execution/ActionScheduler.h"

#include <cstddef>
#include <string>
#include <vector>

#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/PlacementManager.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/ivex.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

void VmPlacementActionScheduler::PriorityBucket::Dump(Lattix::Writer* writer, const std::string& indent)
{
   // Each line from an empty text: some actions append to what they are given.
   auto writeAction = [writer, &indent](const Ref<CommandAction>& action) {
      std::string description;
      action->Describe(description);
      Lattix::FormatToWriter(writer, "%1\t %2\n", indent, description);
   };
   Lattix::FormatToWriter(writer, "%1 %2 Running Actions\n", indent, running.size());
   for (const Ref<CommandAction>& action : running) {
      writeAction(action);
   }
   Lattix::FormatToWriter(writer, "%1 %2 Pending Actions\n", indent, pending.size());
   for (const Ref<CommandAction>& action : pending) {
      writeAction(action);
   }
}

VmPlacementActionScheduler::VmPlacementActionScheduler(const Ref<YoxMutex>& executionLock)
   : executionLock(executionLock)
{
}

VmPlacementActionScheduler::~VmPlacementActionScheduler() = default;

void VmPlacementActionScheduler::SetMaxConcurrency(int32_t type, int32_t maximum)
{
   YoxMutex::ScopedLock hold(executionLock.Get());
   maxConcurrency[type] = maximum;
   ExecLog(LOG_VERBOSE, "[ActionScheduler] Max concurrency for type %1 is %2", type, maximum);
}

void VmPlacementActionScheduler::StartCommand(const Ref<ExecutionCommand>& command)
{
   LATTIX_ASSERT(command.Get() != nullptr);
   std::vector<Ref<CommandAction>> actions;
   command->GetActions(actions);
   ExecLog(LOG_VERBOSE, "Start a command with %1 actions on local host", actions.size());
   ApplyPriorities(actions);

   ActionList aborted;
   ActionList ready;
   {
      YoxMutex::ScopedLock hold(executionLock.Get());
      for (const Ref<CommandAction>& action : actions) {
         if (!AddPendingAction(action)) {
            ExecLog(LOG_VERBOSE, "Action %1 is aborted", action->cfgPath);
            aborted.push_back(action);
         }
      }
      CollectReadyActions(ready);
   }
   for (const Ref<CommandAction>& action : aborted) {
      AbortAction(action);
   }
   ExecuteActions(ready);
}

void VmPlacementActionScheduler::ScheduleAction(const Ref<CommandAction>& action)
{
   LATTIX_ASSERT(action.Get() != nullptr);
   ActionList ready;
   {
      YoxMutex::ScopedLock hold(executionLock.Get());
      if (!AddPendingAction(action)) {
         ExecLog(LOG_VERBOSE, "Action %1 is aborted", action->cfgPath);
      }
      CollectReadyActions(ready);
   }
   ExecuteActions(ready);
   if (action->abortReason > CommandAction::ABORT_FAILED) {
      AbortAction(action);
   }
}

void VmPlacementActionScheduler::RemoveAction(const Ref<CommandAction>& action)
{
   LATTIX_ASSERT(action.Get() != nullptr);
   if (action->abortReason > CommandAction::ABORT_FAILED) {
      return;
   }
   ActionList ready;
   {
      YoxMutex::ScopedLock hold(executionLock.Get());
      auto held = actionsByVm.find(action->cfgPath);
      LATTIX_ASSERT(held != actionsByVm.end());
      actionsByVm.erase(held);
      LATTIX_ASSERT(action->type.has_value());
      auto bucket = buckets.find(action->priority);
      LATTIX_ASSERT(bucket != buckets.end());
      size_t erased = bucket->second->running.erase(action);
      LATTIX_ASSERT(erased == 1);
      int32_t& running = runningCount[*action->type];
      LATTIX_ASSERT(running >= 1);
      --running;
      ExecLog(LOG_VERBOSE, "Action is removed: opId = %1", action->opId);
      CollectReadyActions(ready);
   }
   ExecuteActions(ready);
}

bool VmPlacementActionScheduler::IsActionRunning(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(executionLock.Get());
   if (actionsByVm.find(vmId) == actionsByVm.end()) {
      return false;
   }
   for (const auto& bucket : buckets) {
      for (const Ref<CommandAction>& action : bucket.second->running) {
         if (action->cfgPath == vmId) {
            return true;
         }
      }
   }
   return false;
}

void VmPlacementActionScheduler::Dump(Lattix::Writer* writer)
{
   YoxMutex::ScopedLock hold(executionLock.Get());
   Lattix::FormatToWriter(writer, "\t %1 Vms are being scheduled\n", actionsByVm.size());
   for (const auto& entry : actionsByVm) {
      Lattix::FormatToWriter(writer, "\t\t %1, opId = %2\n", entry.first, entry.second->opId);
   }
   for (const auto& bucket : buckets) {
      Lattix::FormatToWriter(writer, "\t Priority Bucket %1\n", bucket.first);
      bucket.second->Dump(writer, "\t\t");
   }
}

bool VmPlacementActionScheduler::AddPendingAction(const Ref<CommandAction>& action)
{
   LATTIX_ASSERT(executionLock->IsLockedByCurrentThread());
   LATTIX_ASSERT(action->type.has_value());
   if (action->abortReason > CommandAction::ABORT_FAILED) {
      return false;
   }
   auto held = actionsByVm.find(action->cfgPath);
   if (held != actionsByVm.end()) {
      ExecLog(LOG_VERBOSE, "An action of Vm %1 exists", action->cfgPath);
      action->Abort(held->second->type == action->type ? CommandAction::ABORT_DUPLICATE_SAME_TYPE
                                                       : CommandAction::ABORT_DUPLICATE_OTHER_TYPE);
      return false;
   }
   actionsByVm[action->cfgPath] = action;
   Ref<PriorityBucket>& bucket = buckets[action->priority];
   if (bucket.Get() == nullptr) {
      bucket = new PriorityBucket();
   }
   bucket->pending.push_back(action);
   ExecLog(LOG_VERBOSE, "Added pending action opId = %1, cfgPath = %2, type = %3, priority = %4", action->opId,
           action->cfgPath, action->GetTypeName(), action->priority);
   return true;
}

void VmPlacementActionScheduler::CollectReadyActions(ActionList& out)
{
   LATTIX_ASSERT(executionLock->IsLockedByCurrentThread());
   out.clear();
   PriorityBucket* bucket = nullptr;
   for (auto entry = buckets.rbegin(); entry != buckets.rend(); ++entry) {
      if (!entry->second->running.empty() || !entry->second->pending.empty()) {
         bucket = entry->second.Get();
         break;
      }
   }
   if (bucket == nullptr) {
      return;
   }
   while (!bucket->pending.empty()) {
      Ref<CommandAction> action = bucket->pending.front();
      int32_t type = *action->type;
      int32_t maximum = maxConcurrency[type];
      int32_t& running = runningCount[type];
      if (maximum <= 0 || running >= maximum) {
         // The first action that may not start holds back everything behind it.
         ExecLog(LOG_VERBOSE, "%1 actions are still pending because type %2 reaches max concurrency %3",
                 bucket->pending.size(), action->GetTypeName(), maximum);
         return;
      }
      bucket->running.insert(action);
      out.push_back(action);
      bucket->pending.pop_front();
      ++running;
      ExecLog(LOG_TRIVIA, "Action is ready: opId = %1, cfgPath = %2, type = %3", action->opId, action->cfgPath,
              action->GetTypeName());
   }
}

void VmPlacementActionScheduler::ApplyPriorities(const std::vector<Ref<CommandAction>>& actions)
{
   Ref<Placement::PlacementManager> placement = Placement::GetPlacementManager();
   LATTIX_ASSERT(placement.Get() != nullptr);
   for (const Ref<CommandAction>& action : actions) {
      if (action->abortReason > CommandAction::ABORT_FAILED) {
         continue;
      }
      LATTIX_ASSERT(action->type.has_value());
      bool enabled = false;
      int32_t priority = 0;
      placement->GetRestartPriority(static_cast<Ivex::PlacementType>(*action->type), action->cfgPath, enabled,
                                    priority);
      if (enabled) {
         action->priority = priority;
         continue;
      }
      ExecLog(LOG_WARNING, "VM %1 is disabled in local configuration, fail %2 action", action->cfgPath,
              action->GetTypeName());
      action->Abort(CommandAction::ABORT_DISABLED);
   }
}

void VmPlacementActionScheduler::AbortAction(const Ref<CommandAction>& action)
{
   LATTIX_ASSERT(action->abortReason > CommandAction::ABORT_FAILED);
   ExecLog(LOG_VERBOSE, "Abort action %1, reason = %2", action->opId, action->abortReason.load());
   Ref<ExecutionManager> manager = GetExecutionManager();
   LATTIX_ASSERT(manager.Get() != nullptr);
   manager->ActionCompleted(action);
}

void VmPlacementActionScheduler::ExecuteActions(const ActionList& ready)
{
   for (auto next = ready.begin(); next != ready.end(); ++next) {
      const Ref<CommandAction>& action = *next;
      ExecLog(LOG_VERBOSE, "Execute action opId = %1 for %2", action->opId, action->cfgPath);
      try {
         Ref<CommandActionLRO> lro(new CommandActionLRO(action));
         lro->Start();
      } catch (const Plexo::MethodFault::Exception& failure) {
         FailUnstartedActions(next, ready.end(), failure.GetFault());
         return;
      }
   }
}

void VmPlacementActionScheduler::FailUnstartedActions(ActionList::const_iterator first,
                                                      ActionList::const_iterator end,
                                                      const Ref<Plexo::MethodFault>& fault)
{
   // Still held as running: the completion path of each report removes it
   // and its place goes to the next ready action.
   ActionList refused(first, end);
   const auto* systemError = dynamic_cast<const Plexo::Fault::SystemError*>(fault.Get());
   std::string detail = systemError != nullptr ? systemError->GetReason() : fault->GetType()->GetName();
   for (const Ref<CommandAction>& action : refused) {
      ExecLog(LOG_ERROR, "Cannot start action opId = %1 for %2: %3", action->opId, action->cfgPath, detail);
      action->abortReason = CommandAction::ABORT_FAILED;
      action->SetFault(fault);
   }
   Ref<ExecutionManager> manager = GetExecutionManager();
   LATTIX_ASSERT(manager.Get() != nullptr);
   for (const Ref<CommandAction>& action : refused) {
      manager->ActionCompleted(action);
   }
}

} // namespace Execution
} // namespace Ivex
