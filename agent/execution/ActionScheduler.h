#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/execution/CommandAction.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"

namespace Ivex {
namespace Execution {

class ExecutionCommand;

// Runs the actions of this host's commands: one action per VM, the highest
// priority bucket first, first in first out within it, each action type
// within its maximum concurrency. Built on the execution manager's mutex.
class VmPlacementActionScheduler : public Lattix::ObjectImpl {
public:
   struct ActionHash {
      size_t operator()(const Lattix::Ref<CommandAction>& action) const
      {
         return std::hash<const CommandAction*>()(action.Get());
      }
   };
   using ActionList = std::list<Lattix::Ref<CommandAction>>;

   // The actions of one priority.
   class PriorityBucket : public Lattix::ObjectImpl {
   public:
      void Dump(Lattix::Writer* writer, const std::string& indent);

      std::unordered_set<Lattix::Ref<CommandAction>, ActionHash> running;
      // Oldest first.
      ActionList pending;

   protected:
      ~PriorityBucket() override = default;
   };

   explicit VmPlacementActionScheduler(const Lattix::Ref<YoxMutex>& executionLock);

   // None of these is called with executionLock held; each takes it.
   void SetMaxConcurrency(int32_t type, int32_t maximum);
   void StartCommand(const Lattix::Ref<ExecutionCommand>& command);
   // A retry: the action keeps its priority.
   void ScheduleAction(const Lattix::Ref<CommandAction>& action);
   void RemoveAction(const Lattix::Ref<CommandAction>& action);
   // Running, not pending.
   bool IsActionRunning(const std::string& vmId);
   void Dump(Lattix::Writer* writer);

protected:
   ~VmPlacementActionScheduler() override;

private:
   // executionLock held.
   bool AddPendingAction(const Lattix::Ref<CommandAction>& action);
   void CollectReadyActions(ActionList& out);
   // Without the lock.
   void ApplyPriorities(const std::vector<Lattix::Ref<CommandAction>>& actions);
   void AbortAction(const Lattix::Ref<CommandAction>& action);
   void ExecuteActions(const ActionList& ready);
   // A refused operation start: the actions from first on are still held as
   // running; each is failed with the fault and reported, and the completion
   // path removes it.
   void FailUnstartedActions(ActionList::const_iterator first, ActionList::const_iterator end,
                             const Lattix::Ref<Plexo::MethodFault>& fault);

   Lattix::Ref<YoxMutex> executionLock;
   // A type without entry reads as 0.
   std::map<int32_t, int32_t> maxConcurrency;
   std::map<int32_t, int32_t> runningCount;
   std::unordered_map<std::string, Lattix::Ref<CommandAction>> actionsByVm;
   std::map<int32_t, Lattix::Ref<PriorityBucket>> buckets;
};

} // namespace Execution
} // namespace Ivex
