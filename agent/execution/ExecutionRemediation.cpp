// Remediation: terminating a VM on one or more hosts for the master, with or
// without checking first that the VM's file lock still has its expected owner.

#include <exception>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/interfaces/MasterConnection.h"
#include "agent/execution/ExecutionClock.h"
#include "agent/execution/ExecutionCommands.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/execution/ExecutionManagerImpl.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/StateChangeMessage.h"
#include "agent/inventory/remediation/DuplicateVmRemediator.h"
#include "agent/interfaces/PlacementManager.h"
#include "common/WorkItem.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// Ten seconds: the time a slave collects results, counted from the first one, before reporting
// them to the master in one message.
constexpr int64_t kRemediationBatchMicros = 10 * kMicrosPerSecond;

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

// Sets the text twice because FaultText reads the message, while the reason is the fault's own
// field.
Ref<Plexo::MethodFault> SystemError(const std::string& reason)
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   fault->SetMessage(reason);
   return fault;
}

// The master receives only this type name, not the fault itself. A missing fault still needs a
// name, because the failed entry would otherwise carry none.
std::string FaultTypeName(const Ref<Plexo::MethodFault>& fault)
{
   if (!fault || fault->GetType() == nullptr) {
      return "pandl.fault.SystemError";
   }
   return fault->GetType()->GetName();
}

// Successful completions pass a null fault, which is logged as empty text.
std::string FaultText(const Ref<Plexo::MethodFault>& fault)
{
   return fault ? fault->GetMessage() : std::string();
}

} // namespace

// The checked form: each target host terminates its copy only if the VM's lock still belongs to
// lockOwner when the work runs there.
bool ExecutionManagerImpl::RemediateVm(const std::string& vmId, const std::string& lockOwner,
                                       const std::vector<std::string>& targetHosts)
{
   return RemediateOnHosts(vmId, lockOwner, targetHosts, false);
}

bool ExecutionManagerImpl::TerminateVmOnHost(const std::string& vmId, const std::string& hostId)
{
   // hostId fills both roles, target and lock owner; with the check skipped, Remediate does not
   // compare the owner with anything.
   return RemediateOnHosts(vmId, hostId, std::vector<std::string>{hostId}, true);
}

// True means that the command was issued, not that a VM was terminated. Results arrive later
// through HandleTerminateResults or HandleRemediationResults, depending on the flag.
bool ExecutionManagerImpl::RemediateOnHosts(const std::string& vmId, const std::string& lockOwner,
                                            const std::vector<std::string>& targetHosts, bool skipLockOwnerCheck)
{
   if (clusterState.load() != Notifications::CLUSTER_MASTER) {
      ExecLog(LOG_WARNING, "VM remediation can only be initiated from OVO master");
      return false;
   }
   // One command, and so one id, is shared by the targets; it must not be changed once the loop
   // has started handing it out.
   Ref<RemediationCommand> command(new RemediationCommand(NewCommandId()));
   command->vmId = vmId;
   command->lockOwner = lockOwner;
   command->skipLockOwnerCheck = skipLockOwnerCheck;
   for (const std::string& target : targetHosts) {
      ExecLog(LOG_VERBOSE, "Constructed remediation command; vm: %1, targetHost: %2, skipLockOwnerCheck: %3", vmId,
              target, BoolText(skipLockOwnerCheck));
      // RunCommand compares the target with the inventory's local key, so this host is reached
      // directly only when it is given by that key.
      RunCommand(target, command);
   }
   return true;
}

// Runs on the host that holds the copy, called by RunCommand on the master or by OnTerminateVmMsg
// on a slave. It only queues the work, so its return says nothing about the outcome.
void RemediationCommand::Execute()
{
   ExecLog(LOG_VERBOSE, "Execute remediation workflow locally; vm: %1, skipLockOwnerCheck: %2", vmId,
           BoolText(skipLockOwnerCheck));
   Ref<ExecutionManagerImpl> manager = GetExecutionManagerImpl();
   if (!manager) {
      ExecLog(LOG_ERROR, "No execution manager to remediate vm %1", vmId);
      return;
   }
   manager->EnqueueRemediator(vmId, lockOwner, skipLockOwnerCheck);
}

void ExecutionManagerImpl::EnqueueRemediator(const std::string& vmId, const std::string& lockOwner,
                                             bool skipLockOwnerCheck)
{
   // The queued job may run after the caller has let go of the manager and the command, so it
   // holds its own reference and copies of the strings.
   Ref<ExecutionManagerImpl> self(this);
   remediationQueue->Enqueue(
      [self, vmId, lockOwner, skipLockOwnerCheck]() { self->Remediate(vmId, lockOwner, skipLockOwnerCheck); });
}

// Checks the VM and starts its termination. Each path ends in CompleteRemediation: the early
// refusals and a throwing call through fail(), the started operation through its callbacks.
void ExecutionManagerImpl::Remediate(const std::string& vmId, const std::string& lockOwner, bool skipLockOwnerCheck)
{
   Ref<Plexo::MethodFault> fault;
   // Reads fault by reference when it is called, so fault must be set first. It also refers to
   // this method's locals and therefore must not be given to the asynchronous call.
   auto fail = [&]() { CompleteRemediation(vmId, false, fault, skipLockOwnerCheck); };
   Ref<Inventory::InventoryOperationProvider> provider = inventory->GetOperationProvider();
   Ref<Inventory::Vm> vm;
   if (!inventory->GetRegisteredVm(vmId, vm)) {
      fault = Plexo::Fault::ManagedObjectNotFound::Create();
      fail();
      return;
   }
   // The copy on this host is the one to terminate.
   const int32_t powerState = vm->localPowerState.value_or(vm->powerState);
   // A copy that is not powered on has nothing to terminate, and this is reported as a failure,
   // not as success.
   if (powerState != Inventory::POWERED_ON) {
      fault = Zeb::Fault::InvalidState::Create();
      fail();
      return;
   }
   if (!skipLockOwnerCheck) {
      std::string currentOwner;
      // The lock may have moved since the master chose this host. If hostA was expected and the
      // lock now belongs to hostB, the VM is left running and the fault names both. A lock that
      // cannot be read is treated in the same way.
      if (!Inventory::DuplicateVmRemediator::ReadLockOwner(vmId, currentOwner) || currentOwner != lockOwner) {
         fault = SystemError(Lattix::FormatToString("Lockowner has changed during remediation; expected: %1, actual: %2",
                                                    lockOwner, currentOwner));
         fail();
         return;
      }
   } else {
      ExecLog(LOG_VERBOSE, "Terminate VM; vmId: %1, skipLockOwnerCheck: %2", vmId, BoolText(true));
   }
   Ref<ExecutionManagerImpl> self(this);
   // Unlike fail(), the callbacks can run after this method has returned, so they copy what they
   // need and keep the manager alive.
   auto onSuccess = [self, vmId, skipLockOwnerCheck]() {
      self->CompleteRemediation(vmId, true, Ref<Plexo::MethodFault>(), skipLockOwnerCheck);
   };
   auto onFailure = [self, vmId, skipLockOwnerCheck](Lattix::Exception* failure) {
      // The exception pointer may be null; the fault then has empty text but still counts as a
      // SystemError.
      self->CompleteRemediation(vmId, false, SystemError(failure != nullptr ? failure->what() : ""),
                                skipLockOwnerCheck);
   };
   // Must come before the termination is started, while the VM is still there to be asked for its
   // pool. CompleteRemediation drops the cached pool again if the termination fails.
   if (skipLockOwnerCheck && inventory->IsPreemptibleVm(vmId)) {
      FetchVmResourcePool(vmId);
   }
   try {
      provider->TerminateAsync(vmId, onSuccess, onFailure);
   } catch (const std::exception& failure) {
      // Here the operation could not be started at all, so the failure is reported from this
      // place.
      ExecLog(LOG_ERROR, "Failed to invoke TerminateAsync operation; vm: %1, error: %2, skipLockOwnerCheck: %3",
              vmId, failure.what(), BoolText(skipLockOwnerCheck));
      fault = SystemError(failure.what());
      fail();
   }
}

// Failing to get the pool is logged and goes no further, so it does not stop the termination that
// follows.
void ExecutionManagerImpl::FetchVmResourcePool(const std::string& vmId)
{
   try {
      Ref<Plexo::MoRef> pool;
      inventory->GetOperationProvider()->GetVmResourcePool(vmId, pool);
      inventory->CacheResourcePool(vmId, pool);
   } catch (const std::exception&) {
      ExecLog(LOG_ERROR, "Failed to fetch RP for VM; vmId: %1", vmId);
   }
}

void ExecutionManagerImpl::CompleteRemediation(const std::string& vmId, bool success,
                                               const Ref<Plexo::MethodFault>& fault, bool skipLockOwnerCheck)
{
   if (success) {
      ExecLog(LOG_VERBOSE, "VM remediation completed successfully; vm: %1, skipLockOwnerCheck: %2", vmId,
              BoolText(skipLockOwnerCheck));
   } else {
      if (skipLockOwnerCheck) {
         // The VM was not terminated, so a pool cached for it by Remediate must not linger. This
         // also runs for failures that came before the pool was fetched.
         inventory->ForgetCachedResourcePool(vmId);
      }
      ExecLog(LOG_ERROR, "Remediation failed; vm: %1, skipLockOwnerCheck: %2, error: %3", vmId,
              BoolText(skipLockOwnerCheck), FaultText(fault));
   }
   ProcessRemediationActionCompletion(vmId, success, fault, skipLockOwnerCheck);
}

// On the master the result goes straight to whoever asked for it. On a slave it joins a batch for
// the master, with one batch per value of skipLockOwnerCheck, because the update carries that flag
// once for all its VMs.
void ExecutionManagerImpl::ProcessRemediationActionCompletion(const std::string& vmId, bool success,
                                                              const Ref<Plexo::MethodFault>& fault,
                                                              bool skipLockOwnerCheck)
{
   // Read once, so that the whole method acts on one role even if the cluster state changes
   // meanwhile.
   const int32_t state = clusterState.load();
   if (state == Notifications::CLUSTER_MASTER) {
      VmIdSet completed;
      FailedVms failed;
      if (success) {
         completed.insert(vmId);
      } else {
         failed[vmId] = FaultTypeName(fault);
      }
      const std::string localHostKey = Inventory::kLocalHostKey;
      if (skipLockOwnerCheck) {
         placement->HandleTerminateResults(completed, failed, localHostKey);
      } else {
         remediator->HandleRemediationResults(completed, failed, localHostKey);
      }
      return;
   }
   if (state != Notifications::CLUSTER_SLAVE) {
      // In an election there is no master to report to, so the result is logged and not kept.
      ExecLog(LOG_WARNING,
              "Neither master nor slave, ignore remediation updates; vm: %1, success: %2, error: %3, "
              "skipLockOwnerCheck: %4",
              vmId, BoolText(success), FaultText(fault), BoolText(skipLockOwnerCheck));
      return;
   }
   std::string hostId;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      cluster->GetHostId(hostId);
   }
   // Guards the pending update together with its scheduled flag; the two must change under the
   // same hold or a result could join a batch that is already being sent.
   YoxMutex::ScopedLock hold(remediationLock.Get());
   Ref<RemediationCommandUpdate>& pending = skipLockOwnerCheck ? pendingSkipRemediationUpdate : pendingRemediationUpdate;
   std::atomic<bool>& sendScheduled = skipLockOwnerCheck ? skipRemediationSendScheduled : remediationSendScheduled;
   if (!pending) {
      pending = new RemediationCommandUpdate();
      pending->reportingHost = hostId;
      pending->skipLockOwnerCheck = skipLockOwnerCheck;
   }
   if (success) {
      pending->completedVms.insert(vmId);
   } else {
      // A later failure of the same VM within one batch replaces the earlier fault name.
      pending->failedVms[vmId] = FaultTypeName(fault);
   }
   // A timer is already running for this batch. With results at 0, 4 and 9 seconds, the first
   // starts the timer and the other two join, and one message leaves at about 10 seconds.
   if (sendScheduled.load()) {
      return;
   }
   sendScheduled.store(true);
   // The timer is set up outside the lock, which SendRemediationUpdate takes itself.
   hold.Release();
   Ref<ExecutionManagerImpl> self(this);
   Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem([self, skipLockOwnerCheck]() { self->SendRemediationUpdate(skipLockOwnerCheck); },
                         kRemediationBatchMicros, timer, false);
}

// Counts the results waiting in one of the two batches. It is zero when no batch is open, and a VM
// listed both as completed and as failed counts twice.
size_t ExecutionManagerImpl::BatchedRemediationResults(bool skipLockOwnerCheck)
{
   YoxMutex::ScopedLock hold(remediationLock.Get());
   const Ref<RemediationCommandUpdate>& pending =
      skipLockOwnerCheck ? pendingSkipRemediationUpdate : pendingRemediationUpdate;
   return pending ? pending->completedVms.size() + pending->failedVms.size() : 0;
}

// The timer's end of the batching: takes the pending update of one kind and sends it to the
// master.
void ExecutionManagerImpl::SendRemediationUpdate(bool skipLockOwnerCheck)
{
   if (clusterState.load() != Notifications::CLUSTER_SLAVE) {
      ExecLog(LOG_WARNING, "Not a slave, remediation update ignored");
      return;
   }
   Ref<Cluster::MasterConnection> master;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      cluster->GetMaster(master);
   }
   if (!master) {
      ExecLog(LOG_WARNING, "Master cannot be retrieved, remediation update ignored");
      return;
   }
   std::string text;
   {
      // Clearing the flag, serializing and emptying the batch happen under one hold. A result that
      // arrives afterwards finds no batch and no timer, so it starts both anew instead of being
      // added to text already written. The hold ends before the send, so a slow connection does
      // not block new results.
      YoxMutex::ScopedLock hold(remediationLock.Get());
      Ref<RemediationCommandUpdate>& pending =
         skipLockOwnerCheck ? pendingSkipRemediationUpdate : pendingRemediationUpdate;
      (skipLockOwnerCheck ? skipRemediationSendScheduled : remediationSendScheduled).store(false);
      if (!pending) {
         return;
      }
      pending->Serialize(text);
      pending = nullptr;
   }
   try {
      master->Send(Notifications::MakeStateChangeMsg(OVO_TERMINATE_VM_UPDATE_MSG, text));
      ExecLog(LOG_VERBOSE, "Sent remediation command update; master: %1, skipLockOwnerCheck: %2", master->GetHostId(),
              BoolText(skipLockOwnerCheck));
   } catch (const Lattix::Exception& failure) {
      ExecLog(LOG_ERROR, "Failed to send remediation command update; master: %1, error: %2, skipLockOwnerCheck: %3",
              master->GetHostId(), failure.what(), BoolText(skipLockOwnerCheck));
   }
}

} // namespace Execution
} // namespace Ivex
