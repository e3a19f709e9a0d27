// The VM operations of the local host: the synchronous calls through the host
// layer, the asynchronous ones through the operation queue, and the protection
// updates that turn into queued VM changes.

#include <functional>
#include <string>
#include <utility>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "agent/inventory/operations/ZebOperationQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Ivex {
namespace Inventory {
namespace {

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;
using Notifications::VmStateChange;
using VmPowerState = Zeb::VirtualMachine::PowerState;
using VmConnectionState = Zeb::VirtualMachine::ConnectionState;

// A host-layer call on the VM's managed-object id that returns a task.
using VmTaskCall = std::function<void(const std::string& moId, Ref<Plexo::MoRef>& task)>;
// A host-layer call on the VM's managed-object id without a task.
using VmCall = std::function<void(const std::string& moId)>;
// A host-layer call that needs no inventory lookup and returns a task.
using HostTaskCall = std::function<void(Ref<Plexo::MoRef>& task)>;

[[noreturn]] void ThrowInvalidKey(const std::string& vmId)
{
   Ref<Zeb::Fault::InvalidKey> fault(Zeb::Fault::InvalidKey::Create());
   fault->SetKey(vmId);
   throw Zeb::Fault::InvalidKey::Exception(fault.Get());
}

[[noreturn]] void ThrowCannotAccessVmComponent()
{
   Ref<Zeb::Fault::CannotAccessVmComponent> fault(Zeb::Fault::CannotAccessVmComponent::Create());
   throw Zeb::Fault::CannotAccessVmComponent::Exception(fault.Get());
}

[[noreturn]] void ThrowInvalidState()
{
   Ref<Zeb::Fault::InvalidState> fault(Zeb::Fault::InvalidState::Create());
   throw Zeb::Fault::InvalidState::Exception(fault.Get());
}

// The managed-object id of a VM registered on this host; InvalidKey otherwise.
std::string RegisteredMoId(InventoryManagerImpl& manager, const std::string& vmId)
{
   Ref<Vm> vm;
   if (!manager.GetRegisteredVm(vmId, vm)) {
      ThrowInvalidKey(vmId);
   }
   return vm->moId;
}

// Reset and screenshot need the VM's files reachable from this host.
void RequireLocallyAccessible(InventoryManagerImpl& manager, const std::string& vmId)
{
   YoxMutex::ScopedLock hold(manager.inventoryLock.Get());
   if (manager.IsVmAccessible(manager.GetLocalHostKey(), vmId, false)) {
      return;
   }
   hold.Release();
   ThrowCannotAccessVmComponent();
}

// The operation of a task item: the host call, its failure to the failure
// function, its task to the task function.
OperationQueue::TaskOperation TaskOperation(const HostTaskCall& call)
{
   return [call](const OperationQueue::TaskFunction& onTask, const OperationQueue::FailureFunction& onFailure) {
      Ref<Plexo::MoRef> task;
      try {
         call(task);
      } catch (Lattix::Exception& failure) {
         onFailure(&failure);
         return;
      }
      LATTIX_ASSERT(task.Get() != nullptr);
      onTask(task.Get());
   };
}

// The same for a call on a VM of the inventory, looked up when the item runs.
OperationQueue::TaskOperation VmTaskOperation(const Ref<InventoryManagerImpl>& manager, const std::string& vmId,
                                              const VmTaskCall& call)
{
   return TaskOperation([manager, vmId, call](Ref<Plexo::MoRef>& task) { call(RegisteredMoId(*manager, vmId), task); });
}

OperationQueue::Operation VmOperation(const Ref<InventoryManagerImpl>& manager, const std::string& vmId,
                                      const VmCall& call)
{
   return [manager, vmId, call](const OperationQueue::ResultFunction& onResult,
                                const OperationQueue::FailureFunction& onFailure) {
      try {
         call(RegisteredMoId(*manager, vmId));
      } catch (Lattix::Exception& failure) {
         onFailure(&failure);
         return;
      }
      onResult(nullptr);
   };
}

// A finished task's result is not passed on.
OperationQueue::ResultFunction TaskSuccess(const InventoryOperationProvider::SuccessCallback& onSuccess)
{
   return [onSuccess](Plexo::Any* value) {
      LATTIX_ASSERT(value != nullptr);
      LATTIX_ASSERT(dynamic_cast<Zeb::TaskInfo*>(value) != nullptr);
      if (onSuccess) {
         onSuccess();
      }
   };
}

OperationQueue::ResultFunction PlainSuccess(const InventoryOperationProvider::SuccessCallback& onSuccess)
{
   return [onSuccess](Plexo::Any* value) {
      LATTIX_ASSERT(value == nullptr);
      if (onSuccess) {
         onSuccess();
      }
   };
}

// The screenshot's path is the task's result; a result of another type fails.
OperationQueue::ResultFunction ScreenshotSuccess(const InventoryOperationProvider::ScreenshotCallback& onSuccess,
                                                 const InventoryOperationProvider::FailureCallback& onFailure)
{
   return [onSuccess, onFailure](Plexo::Any* value) {
      LATTIX_ASSERT(value != nullptr);
      auto* info = dynamic_cast<Zeb::TaskInfo*>(value);
      LATTIX_ASSERT(info != nullptr);
      Plexo::Primitive<std::string>* path = nullptr;
      if (info->IsSetResult()) {
         try {
            path = Plexo::NarrowToType<Plexo::Primitive<std::string>>(info->GetResult());
         } catch (Lattix::TypeMismatchException& mismatch) {
            if (onFailure) {
               onFailure(&mismatch);
            }
            return;
         }
      }
      if (onSuccess) {
         onSuccess(path);
      }
   };
}

OperationQueue::FailureFunction Failure(const InventoryOperationProvider::FailureCallback& onFailure)
{
   return [onFailure](Lattix::Exception* failure) {
      if (onFailure) {
         onFailure(failure);
      }
   };
}

// A failed power-off, terminate or guest shutdown first takes the VM out of
// the powering-off set.
OperationQueue::FailureFunction LeavingPoweringOffSet(const Ref<InventoryManagerImpl>& manager,
                                                      const std::string& vmId,
                                                      const InventoryOperationProvider::FailureCallback& onFailure)
{
   return [manager, vmId, onFailure](Lattix::Exception* failure) {
      manager->RemoveFromPoweringOffSet(vmId);
      if (onFailure) {
         onFailure(failure);
      }
   };
}

using ChangeFiller = std::function<void(VmStateChange& change)>;

template <class Ids>
VmChangeList MakeVmChanges(const Ids& vmIds, const ChangeFiller& fill)
{
   VmChangeList changes;
   for (const std::string& vmId : vmIds) {
      Ref<VmStateChange> change(new VmStateChange(vmId));
      fill(*change);
      changes.push_back(change);
   }
   return changes;
}

// The host layer's VM calls that the queue's items make.
void HalPowerOn(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   HalVm::GetInstance().PowerOn(moId, task);
}

void HalPowerOff(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   HalVm::GetInstance().PowerOff(moId, task);
}

void HalReset(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   HalVm::GetInstance().Reset(moId, task);
}

void HalCreateScreenshot(const std::string& moId, Ref<Plexo::MoRef>& task)
{
   HalVm::GetInstance().CreateScreenshot(moId, task);
}

void HalTerminate(const std::string& moId)
{
   HalVm::GetInstance().Terminate(moId);
}

void HalShutdownGuest(const std::string& moId)
{
   HalVm::GetInstance().ShutdownGuest(moId);
}

} // namespace

// ---- direct operations ----

void InventoryManagerImpl::ReportFailoverCompleted(const std::string& vmId)
{
   HalVm::GetInstance().ReportFailoverCompleted(RegisteredMoId(*this, vmId));
}

void InventoryManagerImpl::UnregisterVm(const std::string& vmId)
{
   HalVm::GetInstance().Unregister(RegisteredMoId(*this, vmId));
}

void InventoryManagerImpl::AnswerVmQuestionOnHost(const std::string& vmId, const std::string& questionId,
                                                  const std::string& choiceKey)
{
   HalVm::GetInstance().AnswerQuestion(RegisteredMoId(*this, vmId), questionId, choiceKey);
}

void InventoryManagerImpl::PowerOnVm(const std::string& vmId, Ref<Plexo::MoRef>& task)
{
   HalVm::GetInstance().PowerOn(RegisteredMoId(*this, vmId), task);
}

void InventoryManagerImpl::CreateScreenshot(const std::string& vmId, Ref<Plexo::MoRef>& task)
{
   RequireLocallyAccessible(*this, vmId);
   HalVm::GetInstance().CreateScreenshot(RegisteredMoId(*this, vmId), task);
}

void InventoryManagerImpl::ReconfigureVm(const std::string& vmId, const Ref<Zeb::Vm::ConfigSpec>& configSpec,
                                         Ref<Plexo::MoRef>& task)
{
   HalVm::GetInstance().Reconfigure(RegisteredMoId(*this, vmId), configSpec.Get(), task);
}

void InventoryManagerImpl::ReloadVm(const std::string& vmId)
{
   HalVm::GetInstance().Reload(RegisteredMoId(*this, vmId));
}

void InventoryManagerImpl::GetVmConfig(const std::string& vmId, Ref<Zeb::Vm::ConfigInfo>& config)
{
   Ref<Plexo::Any> value;
   HalVm::GetInstance().GetConfig(RegisteredMoId(*this, vmId), value);
   config = Plexo::NarrowToType<Zeb::Vm::ConfigInfo>(value.Get());
}

void InventoryManagerImpl::GetVmResourcePool(const std::string& vmId, Ref<Plexo::MoRef>& pool)
{
   HalVm::GetInstance().GetResourcePool(RegisteredMoId(*this, vmId), pool);
}

bool InventoryManagerImpl::IsVmCleanlyStopped(const std::string& vmId)
{
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   HalVm::GetInstance().GetRuntime(RegisteredMoId(*this, vmId), runtime);
   LATTIX_ASSERT(runtime.Get() != nullptr);
   if (runtime->GetPowerState() == VmPowerState::poweredOn) {
      return false;
   }
   if (runtime->GetConnectionState() != VmConnectionState::connected) {
      InvtLog(LOG_VERBOSE, "VM %1 is not connected: %2", vmId,
              ConnectionStateName(static_cast<int32_t>(runtime->GetConnectionState())));
      ThrowInvalidState();
   }
   const bool suspendedToMemory = runtime->IsSetSuspendedToMemory() && runtime->GetSuspendedToMemory();
   if (runtime->GetPowerState() == VmPowerState::suspended && !suspendedToMemory) {
      return true;
   }
   return runtime->IsSetCleanPowerOff() && runtime->GetCleanPowerOff();
}

// ---- protection updates ----

void InventoryManagerImpl::SetDesiredProtection(const std::set<std::string>& vmIds, bool desired)
{
   QueueVmChanges(MakeVmChanges(vmIds, [desired](VmStateChange& change) { change.desireProtected = desired; }));
}

void InventoryManagerImpl::MarkVmsProtected(const std::set<std::string>& vmIds)
{
   QueueVmChanges(MakeVmChanges(vmIds, [](VmStateChange& change) {
      change.isProtected = true;
      change.desireProtected = true;
      change.pwrState = POWER_STATE_UNKNOWN;
   }));
}

void InventoryManagerImpl::MarkVmsUnprotected(const std::set<std::string>& vmIds)
{
   QueueVmChanges(MakeVmChanges(vmIds, [](VmStateChange& change) { change.isProtected = false; }));
}

void InventoryManagerImpl::RequestUnprotect(const std::vector<std::string>& vmIds)
{
   QueueVmChanges(MakeVmChanges(vmIds, [](VmStateChange& change) { change.unProtectReq = true; }));
}

// ---- asynchronous operations ----

void InventoryManagerImpl::PowerOnAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                                        const FailureCallback& onFailure)
{
   operationQueue->EnqueueTask(VmTaskOperation(this, vmId, &HalPowerOn), "VmPowerOn", TaskSuccess(onSuccess),
                               Failure(onFailure));
}

void InventoryManagerImpl::PowerOffAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                                         const FailureCallback& onFailure)
{
   AddToPoweringOffSet(vmId);
   operationQueue->EnqueueTask(VmTaskOperation(this, vmId, &HalPowerOff), "VmPowerOff", TaskSuccess(onSuccess),
                               LeavingPoweringOffSet(this, vmId, onFailure));
}

void InventoryManagerImpl::TerminateAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                                          const FailureCallback& onFailure)
{
   AddToPoweringOffSet(vmId);
   operationQueue->Enqueue(VmOperation(this, vmId, &HalTerminate), PlainSuccess(onSuccess),
                           LeavingPoweringOffSet(this, vmId, onFailure));
}

void InventoryManagerImpl::ShutdownGuestAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                                              const FailureCallback& onFailure)
{
   AddToPoweringOffSet(vmId);
   operationQueue->Enqueue(VmOperation(this, vmId, &HalShutdownGuest), PlainSuccess(onSuccess),
                           LeavingPoweringOffSet(this, vmId, onFailure));
}

void InventoryManagerImpl::ResetAsync(const std::string& vmId, const SuccessCallback& onSuccess,
                                      const FailureCallback& onFailure)
{
   RequireLocallyAccessible(*this, vmId);
   operationQueue->EnqueueTask(VmTaskOperation(this, vmId, &HalReset), "VmReset", TaskSuccess(onSuccess),
                               Failure(onFailure));
}

void InventoryManagerImpl::CreateScreenshotAsync(const std::string& vmId, const ScreenshotCallback& onSuccess,
                                                 const FailureCallback& onFailure)
{
   RequireLocallyAccessible(*this, vmId);
   operationQueue->EnqueueTask(VmTaskOperation(this, vmId, &HalCreateScreenshot), "VmCreateScreenshot",
                               ScreenshotSuccess(onSuccess, onFailure), Failure(onFailure));
}

void InventoryManagerImpl::ReconfigureAsync(const std::string& vmId, const Ref<Zeb::Vm::ConfigSpec>& configSpec,
                                            const SuccessCallback& onSuccess, const FailureCallback& onFailure)
{
   LATTIX_ASSERT(configSpec.Get() != nullptr);
   operationQueue->EnqueueTask(VmTaskOperation(this, vmId,
                                               [configSpec](const std::string& moId, Ref<Plexo::MoRef>& task) {
                                                  HalVm::GetInstance().Reconfigure(moId, configSpec.Get(), task);
                                               }),
                               "VmReconfigure", TaskSuccess(onSuccess), Failure(onFailure));
}

void InventoryManagerImpl::RegisterVmAsync(const std::string& configPath, const std::optional<std::string>& name,
                                           const SuccessCallback& onSuccess, const FailureCallback& onFailure)
{
   operationQueue->EnqueueTask(TaskOperation([configPath, name](Ref<Plexo::MoRef>& task) {
                                  HalHost::GetInstance().RegisterVm(configPath, name, nullptr, task);
                               }),
                               "VmRegister", TaskSuccess(onSuccess), Failure(onFailure));
}

void InventoryManagerImpl::StartSecondaryOnRemoteHost(const Ref<Vm>& primary, const std::string& secondaryConfigPath,
                                                      const std::string& address, int32_t port,
                                                      const std::optional<std::string>& extra,
                                                      const SuccessCallback& onSuccess,
                                                      const FailureCallback& onFailure)
{
   LATTIX_ASSERT(primary.Get() != nullptr);
   const std::string moId = primary->moId;
   operationQueue->EnqueueTask(
      TaskOperation([moId, secondaryConfigPath, address, port, extra](Ref<Plexo::MoRef>& task) {
         HalHost::GetInstance().StartSecondaryOnRemoteHost(moId, secondaryConfigPath, address, port, extra, task);
      }),
      "StartSecondaryOnRemoteHost", TaskSuccess(onSuccess), Failure(onFailure));
}

} // namespace Inventory
} // namespace Ivex
