// Commands run on this host: one action per VM through the scheduler, and the
// completion path of every action (retry, unregistration, report to
// placement on the master or batched updates to the master on a slave).
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/execution/ExecutionClock.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/execution/FailoverAction.h"
#include "agent/execution/StartSecondaryAction.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/WorkItem.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// The dotted API name of the fault's type ("zeb.fault.FileLocked").
std::string FaultTypeName(const Ref<Plexo::MethodFault>& fault)
{
   // A fault without a type object falls back to the plain text "MethodFault", so a report to the
   // master or to placement still names a fault for the VM.
   return fault->GetType() != nullptr ? fault->GetType()->GetName() : std::string("MethodFault");
}

std::string LocalHostId()
{
   // Stays empty when there is no cluster manager; the caller then reports an empty host id rather
   // than failing.
   std::string hostId;
   Ref<Cluster::ClusterManager> manager = Cluster::GetClusterManager();
   if (manager) {
      manager->GetHostId(hostId);
   }
   return hostId;
}

} // namespace

void ExecutionManagerImpl::ExecuteCommand(const Ref<ExecutionCommand>& command)
{
   scheduler->StartCommand(command);
}

void VmFailoverCommand::Execute()
{
   // The new Ref adds a hold on this command, so the scheduler can keep it after the caller has
   // let go of its own.
   GetExecutionManager()->ExecuteCommand(Ref<ExecutionCommand>(this));
}

void VmFailoverCommand::GetActions(std::vector<Ref<CommandAction>>& out)
{
   // Actions are built on the first call and kept. Later calls return the same objects, so their
   // state and retry counts carry over. The flag, not an empty list, marks the work as done, so a
   // command without VMs does not compute the shares again.
   if (!actionsCreated) {
      actionsCreated = true;
      double cpuSharePerRsc = 0;
      double memSharePerRsc = 0;
      bool abortAll = false;
      try {
         Inventory::GetInventoryManager()->ComputeNormalizedShareFactors(cpuSharePerRsc, memSharePerRsc);
      } catch (const Lattix::Exception& failure) {
         ExecLog(LOG_ERROR, "Cannot get sharePerRsc [%1], will abort all actions", failure.GetMessage());
         // The command still yields one action per VM, each marked as aborted below, instead of
         // letting the exception escape to the caller.
         abortAll = true;
      }
      // The two lists are parallel: index i in one belongs to index i in the other, and the loop
      // below relies on equal lengths.
      LATTIX_ASSERT(vmIds.size() == isVmPMemFailoverEnabled.size());
      for (size_t index = 0; index < vmIds.size(); ++index) {
         // The index makes the id unique within the command: for commandId "c7" and three VMs the
         // actions get "c7-0", "c7-1" and "c7-2".
         std::string opId = commandId + "-" + std::to_string(index);
         Ref<CommandAction> action(
            new FailoverAction(vmIds[index], opId, isVmPMemFailoverEnabled[index], cpuSharePerRsc, memSharePerRsc));
         if (abortAll) {
            action->Abort(CommandAction::ABORT_NO_SHARES);
         }
         actions.push_back(action);
      }
   }
   // This replaces whatever the caller had in the vector, while
   // VmStartSecondaryCommand::GetActions appends to it.
   out = actions;
}

void VmStartSecondaryCommand::Execute()
{
   // The action needs a port; such a command is refused like any bad content.
   if (kelpdHttpPort < 1) {
      ExecLog(LOG_ERROR, "Bad message content");
      return;
   }
   GetExecutionManager()->ExecuteCommand(Ref<ExecutionCommand>(this));
}

void VmStartSecondaryCommand::GetActions(std::vector<Ref<CommandAction>>& out)
{
   // Created once and then handed out again, so repeated calls refer to one and the same action.
   if (!action) {
      LATTIX_ASSERT(kelpdHttpPort >= 1);
      action = new StartSecondaryAction(targetVm, commandId, targetHost, kelpdHttpPort);
   }
   out.push_back(action);
}

void ExecutionManagerImpl::ActionCompleted(const Ref<CommandAction>& action)
{
   // The id is set once the host has reported a registration, which is when monitoring began; an
   // action that never got that far has nothing to stop.
   if (!action->kelpdVmId.empty()) {
      MonitorVm(action->kelpdVmId, false);
   }
   ProcessActionCompletion(action);
}

void ExecutionManagerImpl::ProcessActionCompletion(const Ref<CommandAction>& action)
{
   LATTIX_ASSERT(action->type.has_value());
   const bool done = action->IsDone();
   // A finished action either succeeded or carries a fault. The failure reports below read the
   // fault's type, so a failure without one is a programming error.
   LATTIX_ASSERT(done || action->fault);
   // A duplicate leaves at once: no removal from the scheduler, no retry and no report.
   if (action->abortReason == CommandAction::ABORT_DUPLICATE_SAME_TYPE) {
      return;
   }
   scheduler->RemoveAction(action);

   // HandleFault puts a failover in STATE_UNREGISTERING. The undo goes to a queue so that this
   // thread does not wait for the host, and the captured Ref keeps the action alive until it has
   // run.
   Ref<FailoverAction> failover(dynamic_cast<FailoverAction*>(action.Get()));
   if (action->fault && failover && failover->state == FailoverAction::STATE_UNREGISTERING) {
      ExecLog(LOG_VERBOSE, "Unregister VM async task for failure post registration scheduled for %1",
              action->cfgPath);
      unregisterQueue->Enqueue([failover]() { failover->UnregisterAfterFailure(); });
   }

   int32_t delaySeconds = 0;
   // Not a pure query: a failover's ShouldRetry counts the attempt and resets the action, so call
   // it once per completion. When it returns true nothing is reported yet, since the outcome is
   // still open.
   if (action->ShouldRetry(retryPolicy, delaySeconds)) {
      LATTIX_ASSERT(delaySeconds >= 0);
      Ref<VmPlacementActionScheduler> retryScheduler = scheduler;
      Ref<Lattix::System::ScheduledItem> timer;
      // The cast widens the delay before the multiplication: 3600 seconds are 3,600,000,000
      // microseconds, more than a signed 32-bit value holds. The closure holds both scheduler and
      // action until the timer fires.
      ScheduleTimedWorkItem([retryScheduler, action]() { retryScheduler->ScheduleAction(action); },
                            static_cast<uint64_t>(delaySeconds) * kMicrosPerSecond, timer, false);
      return;
   }

   switch (clusterState.load()) {
   case Notifications::CLUSTER_MASTER:
      // On the master a success is only logged; a failure goes straight to placement with this
      // host's key and the action's opId.
      if (done) {
         ExecLog(LOG_INFO, "Placement completed for %1", action->cfgPath);
      } else {
         FailedVms failed{{action->cfgPath, FaultTypeName(action->fault)}};
         placement->HandleFailedPlacement(static_cast<Ivex::PlacementType>(*action->type),
                                          inventory->GetLocalHostKey(), failed, action->opId);
      }
      break;
   case Notifications::CLUSTER_SLAVE: {
      // Looked up before executionLock is taken, so the cluster manager is not called with the
      // lock held.
      const std::string reportingHost = LocalHostId();
      bool armSend = false;
      int32_t batchSeconds = retryPolicy.updateBatchIntervalSeconds;
      {
         YoxMutex::ScopedLock hold(executionLock.Get());
         // There is one pending update per action type, and the first action of a batch supplies
         // its opId. If "c7-0" and "c7-1" finish within one interval, a single update with opId
         // "c7-0" lists both VMs.
         Ref<ExecutionCommandUpdate>& update = pendingUpdates[*action->type];
         if (!update) {
            update = new ExecutionCommandUpdate();
            update->type = *action->type;
            update->reportingHost = reportingHost;
            update->opId = action->opId;
         }
         if (done) {
            update->completedVms.insert(action->cfgPath);
         } else {
            update->failedVms[action->cfgPath] = FaultTypeName(action->fault);
         }
         // Only the first completion of a batch arms the timer; the others join the batch that is
         // already waiting.
         if (!updateSendScheduled) {
            updateSendScheduled = true;
            armSend = true;
         }
      }
      if (armSend) {
         Ref<ExecutionManagerImpl> manager(this);
         Ref<Lattix::System::ScheduledItem> timer;
         // The timer is armed after the lock is released. A negative interval counts as zero, so
         // -5 sends without a batching delay.
         ScheduleTimedWorkItem([manager]() { manager->SendPendingUpdates(); },
                               static_cast<uint64_t>(batchSeconds < 0 ? 0 : batchSeconds) * kMicrosPerSecond, timer,
                               false);
      }
      break;
   }
   default:
      break;
   }
}

void ExecutionManagerImpl::SendPendingUpdates()
{
   if (clusterState != Notifications::CLUSTER_SLAVE) {
      ExecLog(LOG_WARNING, "Not a slave, give up");
      return;
   }
   Ref<Cluster::MasterConnection> master;
   Ref<Cluster::ClusterManager> clusterManager = Cluster::GetClusterManager();
   if (clusterManager) {
      clusterManager->GetMaster(master);
   }
   if (!master) {
      ExecLog(LOG_WARNING, "Error retrieving master");
      return;
   }
   std::vector<std::string> texts;
   {
      YoxMutex::ScopedLock hold(executionLock.Get());
      // The flag is reset under the same lock that empties the map. A completion before this point
      // is part of this batch, and one after it arms a new timer.
      updateSendScheduled = false;
      for (const auto& entry : pendingUpdates) {
         std::string text;
         // Serialized under the lock because completions change these objects; the slower sends
         // below work on the copied texts without it.
         entry.second->Serialize(text);
         texts.push_back(text);
      }
      pendingUpdates.clear();
   }
   for (const std::string& text : texts) {
      // Each send has its own try block, so one failure is logged and the updates of the other
      // types still go out.
      try {
         master->Send(Notifications::MakeStateChangeMsg(OVO_EXECUTION_UPDATE_MSG, text));
         ExecLog(LOG_VERBOSE, "Sent command update to master");
      } catch (const Lattix::Exception& failure) {
         ExecLog(LOG_ERROR, "Failed to send command update to master: %1", failure.GetMessage());
      }
   }
}

} // namespace Execution
} // namespace Ivex
