// The failover action: registration, the clean power-off check, the power-on
// and the one failure path. Reconfiguration and switch ports are in
// FailoverReconfigure.cpp.

#include "agent/execution/FailoverAction.h"

#include <exception>
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/common/OvoConfigStore.h"
#include "agent/execution/ExecutionClock.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/interfaces/ExecutionManager.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/interfaces/EventManager.h"
#include "agent/common/OvoProfiler.h"
#include "common/YoxLRO.h"
#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/ivex.fault.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace {

// The role of a fault-tolerance secondary in a VM's configuration.
constexpr int32_t kFtRoleSecondary = 2;
// What the host agent reports for a connected VM.
constexpr int32_t kConnectionConnected = 0;
// Progress marks and update intervals of the tracked host tasks.
constexpr int32_t kRegisterProgress = 20;
constexpr int32_t kReconfigureProgress = 30;
constexpr int32_t kPowerOnProgress = 55;
constexpr int32_t kTaskUpdateMillis = 10000;
// Passed on where no own value is chosen: the power-on keeps it as its update interval, while
// registration and reconfiguration ask for 10000 ms.
constexpr int32_t kLayerDefault = -2;

Ref<YoxLRO> CurrentOperation()
{
   YoxLRO* current = YoxLRO::GetCurrent();
   // Callers must run inside an operation. CreateFailoverFailedEvent, by contrast, copes with
   // there being none.
   LATTIX_ASSERT(current != nullptr);
   return Ref<YoxLRO>(current);
}

} // namespace

Ref<Plexo::MethodFault> FailoverAction::NewSystemError(const std::string& reason)
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   return fault;
}

// Framework exceptions supply their text through GetMessage; the rest fall back to what().
std::string FailoverAction::ErrorText(const std::exception& error)
{
   if (const auto* framework = dynamic_cast<const Lattix::Exception*>(&error)) {
      return framework->GetMessage();
   }
   return error.what();
}

// Keeps the original fault object when the exception carries one, because HandleFault decides by
// the fault's type, for example AlreadyExists or InvalidPowerState. Other exceptions are wrapped
// in a SystemError holding their text.
Ref<Plexo::MethodFault> FailoverAction::FaultOf(const std::exception& error)
{
   if (const auto* carried = dynamic_cast<const Plexo::MethodFault::Exception*>(&error)) {
      if (carried->GetFault() != nullptr) {
         return Ref<Plexo::MethodFault>(carried->GetFault());
      }
   }
   return NewSystemError(ErrorText(error));
}

FailoverAction::FailoverAction(const std::string& vmId, const std::string& opId, bool isVmPMemFailoverEnabled,
                               double cpuSharePerRsc, double memSharePerRsc)
   : CommandAction(vmId, opId, ACTION_FAILOVER),
     cpuSharePerRsc(cpuSharePerRsc),
     memSharePerRsc(memSharePerRsc),
     isVmPMemFailoverEnabled(isVmPMemFailoverEnabled)
{
   // Started here and stopped in the destructor, so this timer covers the whole life of the
   // action, including time spent waiting for a retry.
   OvoProfiler::GetInstance()->QueueStartTimer("FailoverAction", cfgPath);
   OvoProfiler::GetInstance()->QueueCount("FailoverAction", 1);
}

FailoverAction::~FailoverAction()
{
   OvoProfiler::GetInstance()->QueueStopTimer("FailoverAction", cfgPath);
   ExecLog(LOG_TRIVIA, "failoverAction Destructor for %1 (%2)", cfgPath, opId);
   // An action may only go away once it has succeeded or recorded a fault; one dropped halfway
   // trips this check.
   LATTIX_ASSERT(fault.Get() != nullptr || state == STATE_DONE);
}

const char* FailoverAction::StateText(int32_t value)
{
   switch (value) {
   case STATE_INIT:
      return "init";
   case STATE_REGISTERING:
      return "registering";
   case STATE_CHECKING_POWER_OFF:
      return "checking for user power off";
   case STATE_RECONFIGURING:
      return "reconfiguring";
   case STATE_POWERING_ON:
      return "powering on";
   case STATE_DONE:
      return "done";
   case STATE_UNREGISTERING:
      return "un-registering";
   // A new state needs its own case here, since both HandleFault and Describe turn the state into
   // text through this switch.
   default:
      LATTIX_NOT_REACHED();
   }
}

void FailoverAction::Start()
{
   // Reasons above ABORT_FAILED stop the action before it touches the host, and its state is left
   // as it was. ShouldRetry clears the reason, so a retried action gets past this test.
   if (abortReason > ABORT_FAILED) {
      ExecLog(LOG_VERBOSE, "Failing over vm %1 -- aborted", cfgPath);
      return;
   }
   LATTIX_ASSERT(state == STATE_INIT);
   // Set before the first call that can fail: HandleFault asserts that the action has left
   // STATE_INIT, and it accepts AlreadyExists only while registering.
   state = STATE_REGISTERING;
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   const bool isRegistered = inventory->GetRegisteredVm(cfgPath, vmRecord);
   ExecLog(LOG_VERBOSE, "Failing over vm %1 (isRegistered=%2)", cfgPath, isRegistered);
   if (isRegistered) {
      // The VM was there before this action, so a later failure must not unregister it.
      registeredByAction = false;
      // On false, ReloadVm has already reported the failure through HandleFault, so there is
      // nothing more to do here.
      if (!ReloadVm()) {
         return;
      }
      OvoProfiler::GetInstance()->QueueCount("FailoverAction/VmAlreadyRegisterd", 1);
      if (vmRecord->powerState != Inventory::POWERED_ON) {
         // Null says that no registration task ran. The callback then learns no host id and waits
         // until the reloaded VM is connected again.
         RegisterCompletionCallback(nullptr);
      } else {
         ExecLog(LOG_VERBOSE, "vm already powered on");
         // Nothing is left to wait for, so the action completes directly from Start, without a
         // tracked task.
         MarkDone();
      }
      return;
   }
   OvoProfiler::GetInstance()->QueueStartTimer("FailoverAction/RegisterVm", cfgPath);
   ExecLog(LOG_VERBOSE, "Registering vm");
   auto listener = std::make_shared<OvoTaskInfoListener>();
   Ref<Plexo::MoRef> task;
   try {
      inventory->GetOperationProvider()->RegisterVm(cfgPath, std::nullopt, task);
   } catch (const Plexo::MethodFault::Exception& error) {
      ExecLog(LOG_VERBOSE, "Failed to initiate a register vm, %1", Plexo::AnyArg(error.GetFault()));
      // The fault keeps its type here, which lets HandleFault recognise AlreadyExists and carry on
      // with the registered VM.
      HandleFault(FaultOf(error));
      return;
   } catch (const std::exception& error) {
      ExecLog(LOG_ERROR, "Failed to initiate a register vm, %1", ErrorText(error));
      HandleFault(NewSystemError(ErrorText(error)));
      return;
   }
   // Only a registration the host took is ours to undo after a failure.
   registeredByAction = true;
   // The call above only began the registration. State is still STATE_REGISTERING, which is how
   // RequestTracking knows to continue in RegisterCompletionCallback.
   RequestTracking(listener, task);
}

// Chooses the continuation from the current state, so callers must set the state before they start
// the host task and call this. Other states than the three handled below are not allowed.
void FailoverAction::RequestTracking(const std::shared_ptr<OvoTaskInfoListener>& listener,
                                     const Ref<Plexo::MoRef>& task)
{
   LATTIX_ASSERT(task.Get() != nullptr);
   ExecLog(LOG_TRIVIA, "[RequestTracking] %1", Plexo::AnyArg(task.Get()));
   // The closures hold this reference, so the action stays alive while the host works on the task.
   Ref<FailoverAction> self(this);
   YoxLRO::TrackingSuccessFunctor onSuccess;
   int32_t progress = 0;
   int32_t updateMillis = kLayerDefault;
   switch (state) {
   case STATE_REGISTERING:
      onSuccess = [self](Zeb::TaskInfo* info) {
         return self->RunStep([&]() { self->RegisterCompletionCallback(info); });
      };
      progress = kRegisterProgress;
      updateMillis = kTaskUpdateMillis;
      break;
   case STATE_RECONFIGURING:
      onSuccess = [self](Zeb::TaskInfo* info) {
         return self->RunStep([&]() { self->ReconfigureCompletionCallback(info); });
      };
      progress = kReconfigureProgress;
      updateMillis = kTaskUpdateMillis;
      break;
   case STATE_POWERING_ON:
      onSuccess = [self](Zeb::TaskInfo*) { return self->RunStep([&]() { self->PowerOnCompletionCallback(); }); };
      progress = kPowerOnProgress;
      break;
   default:
      LATTIX_NOT_REACHED();
   }
   // Failures of all three tasks end in HandleFault, which tells them apart by the state. The Ref
   // holds the raw fault for the length of the step.
   YoxLRO::TrackingErrorFunctor onError = [self](Plexo::MethodFault* taskFault) {
      Ref<Plexo::MethodFault> held(taskFault);
      return self->RunStep([&]() { self->HandleFault(held); });
   };
   // Set before tracking begins, because RunStep clears it when the continuation starts. Set
   // afterwards, it could overwrite what an early continuation had left there.
   awaitingContinuation = true;
   CurrentOperation()->TrackRemoteTask(listener, task.Get(), onSuccess, onError, progress, kLayerDefault,
                                       YoxLRO::TrackingProgressFunctor(), YoxLRO::FALLBACK_POLL_DELIVER,
                                       updateMillis);
}

// Runs one continuation and tells the operation whether it is finished. A step that calls
// RequestTracking sets the flag again, giving false, and the operation stays open. A power-on
// completion ends in MarkDone without a new wait, giving true.
bool FailoverAction::RunStep(const std::function<void()>& step)
{
   awaitingContinuation = false;
   step();
   // The operation finishes unless the step handed it another wait.
   return !awaitingContinuation;
}

// Reached in two ways: with the task's result after a new registration, or with null for a VM that
// was already registered. Both continue with the same checks, which decide between power-on, done
// and abort.
void FailoverAction::RegisterCompletionCallback(Zeb::TaskInfo* info)
{
   if (info != nullptr) {
      OvoProfiler::GetInstance()->QueueStopTimer("FailoverAction/RegisterVm", cfgPath);
   }
   ExecLog(LOG_TRIVIA, "Waiting for vm %1 to be discovered", cfgPath);
   if (info != nullptr) {
      LATTIX_ASSERT(info->IsSetResult());
      auto* registered = dynamic_cast<Plexo::MoRef*>(info->GetResult());
      LATTIX_ASSERT(registered != nullptr);
      kelpdVmId = registered->GetId();
      LATTIX_ASSERT(!kelpdVmId.empty());
      // Monitoring starts before the wait below, which asks IsMonitoredVmRegistered whether the VM
      // has vanished again. ActionCompleted turns it off.
      GetExecutionManager()->MonitorVm(kelpdVmId, true);
   }
   // A new registration only has to appear in the inventory; an already registered VM must also be
   // connected. On false the failure has already been reported.
   if (!WaitForRegisteredVm(info == nullptr)) {
      return;
   }
   const std::string recordId = vmRecord->GetId();
   ExecLog(LOG_VERBOSE, "Registering vm done (vmid=%1, kelpdVmId=%2)", recordId, kelpdVmId);
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Ref<Inventory::InventoryOperationProvider> operations = inventory->GetOperationProvider();
   Ref<Zeb::Vm::ConfigInfo> config;
   try {
      operations->GetVmConfig(recordId, config);
   } catch (const std::exception& error) {
      ExecLog(LOG_VERBOSE, "Failed to retrieve configuration for vm %1: %2", recordId, ErrorText(error));
      HandleFault(FaultOf(error));
      return;
   }
   // A fault-tolerance secondary must not be powered on as an ordinary VM, so the failover ends
   // with a fault. A missing configuration or FT section counts as not being a secondary.
   if (config.Get() != nullptr && config->GetFtInfo() != nullptr &&
       config->GetFtInfo()->GetRole() == kFtRoleSecondary) {
      ExecLog(LOG_ERROR, "Ignoring FT secondary vm %1", recordId);
      HandleFault(Ref<Plexo::MethodFault>(Zeb::Fault::InvalidOperationOnSecondaryVm::Create()));
      return;
   }
   // The local power state is optional. While it is unset the VM is not taken as running, and the
   // checks go on.
   if (vmRecord->localPowerState && *vmRecord->localPowerState == Inventory::POWERED_ON) {
      ExecLog(LOG_VERBOSE, "Vm already powered on locally");
      MarkDone();
      return;
   }
   bool cleanlyStopped = false;
   try {
      cleanlyStopped = operations->IsVmCleanlyStopped(recordId);
   } catch (const Zeb::Fault::InvalidState::Exception& error) {
      ExecLog(LOG_ERROR, "Vm %1 is invalid - failing failover", recordId);
      // An invalid VM keeps its own fault type in the report, while other errors of this check
      // become a SystemError.
      HandleFault(FaultOf(error));
      return;
   } catch (const std::exception& error) {
      // Left to the layer, the action would never report and its VM would
      // refuse every later action.
      ExecLog(LOG_ERROR, "Failed to check whether vm %1 is cleanly stopped: %2 - failing failover", recordId,
              ErrorText(error));
      HandleFault(NewSystemError(ErrorText(error)));
      return;
   }
   // A VM that was not shut down cleanly was running when it was lost, so it goes straight to
   // reconfiguration and power-on. A clean stop needs the further checks below, as a user may have
   // wanted it off.
   if (!cleanlyStopped) {
      // Only in test mode 1: an event marks that the VM is registered, and the pause holds the
      // failover at this point before reconfiguration.
      if (Cluster::GetClusterManager()->GetFailoverTestMode() == 1) {
         OvoPostEvent(recordId, "com.quandrel.dw.HA.VMRegisteredByHADuringFailover", "info",
                      Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(), Ref<Plexo::MethodFault>());
         PauseOnClock(kInjectedWaitMicros);
      }
      ReconfigureVm();
      return;
   }
   if (inventory->IsLodexDatastore(recordId)) {
      ExecLog(LOG_INFO, "Lodex VM %1 was cleanly powered off", recordId);
      // For these VMs a clean stop settles the matter without looking for a power-off file.
      // FailoverAbort is one of the quiet faults, so no failure event is posted.
      HandleFault(Ref<Plexo::MethodFault>(Ivex::Fault::FailoverAbort::Create()));
      return;
   }
   CheckForPowerOffFile(recordId);
}

void FailoverAction::CheckForPowerOffFile(const std::string& recordId)
{
   state = STATE_CHECKING_POWER_OFF;
   Ref<YoxLRO> lro = CurrentOperation();
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      // The operation is marked as waiting, under its own lock, before the check is started, so it
      // is ready whenever the answer arrives.
      lro->SetTrackingFlag();
   }
   awaitingContinuation = true;
   Ref<FailoverAction> self(this);
   // The operation is captured along with the action, so the completion can schedule on it without
   // depending on a current operation in the calling thread.
   const bool started = Cluster::GetClusterManager()->CheckPowerOffFile(
      recordId, [self, lro](const std::string& vmPath, int32_t status) {
         PowerOffFileCheckCompletion(self, lro, vmPath, status);
      });
   if (started) {
      return;
   }
   // The operation waits for a continuation now: the failure is handed to it
   // as one, so that the operation ends with the step.
   Ref<Plexo::MethodFault> failure = NewSystemError("Could not initiate power off file check for " + recordId);
   lro->ScheduleContinuation([self, failure]() { return self->RunStep([&]() { self->HandleFault(failure); }); });
}

// Runs in the callback of the file check, so it only selects the next step. The step itself is
// scheduled on the operation, because starting another host task needs a current operation.
void FailoverAction::PowerOffFileCheckCompletion(const Ref<FailoverAction>& action, const Ref<YoxLRO>& lro,
                                                 const std::string& vmId, int32_t status)
{
   std::function<void()> step;
   switch (status) {
   case Cluster::ClusterManager::POWER_OFF_OP_EXISTS:
      // A power-off file means that the clean stop was not the user's doing, so the failover
      // continues with reconfiguration.
      Inventory::GetInventoryManager()->ReportOvoPowerOff(vmId);
      step = [action]() { action->ReconfigureVm(); };
      break;
   case Cluster::ClusterManager::POWER_OFF_OP_NOT_FOUND:
      ExecLog(LOG_INFO,
              "Aborting failover. vm %1 cleanly powered off and no power-off file. Assuming user power off", vmId);
      // Without the file the stop is put down to the user, and the VM stays off.
      step = [action]() { action->HandleFault(Ref<Plexo::MethodFault>(Ivex::Fault::FailoverAbort::Create())); };
      break;
   case Cluster::ClusterManager::POWER_OFF_OP_FAILED: {
      ExecLog(LOG_ERROR, "Aborting failover of %1 since failed to check if there is a power-off file", vmId);
      // An unanswered check is not read as "no file". It ends in a SystemError, which unlike
      // FailoverAbort is not quiet.
      Ref<Plexo::MethodFault> failure = NewSystemError("Failed to check for power-off file for " + vmId);
      step = [action, failure]() { action->HandleFault(failure); };
      break;
   }
   default:
      LATTIX_NOT_REACHED();
   }
   lro->ScheduleContinuation([action, step]() { return action->RunStep(step); });
}

// Polls on the calling thread until the VM is usable, gone, or the time limit is reached. On
// success vmRecord holds the record just found; on false HandleFault has already run, so the
// caller must simply return.
bool FailoverAction::WaitForRegisteredVm(bool waitForConnection)
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   const int64_t start = NowMicros();
   int64_t elapsed = 0;
   for (;;) {
      Ref<Inventory::Vm> found;
      if (inventory->GetRegisteredVm(cfgPath, found)) {
         vmRecord = found;
         if (!waitForConnection) {
            return true;
         }
         // An unset connection state counts as not connected, so the polling goes on until the
         // state is known or time runs out.
         if (found->connectionState && *found->connectionState == kConnectionConnected) {
            return true;
         }
      } else if (!kelpdVmId.empty() && !GetExecutionManager()->IsMonitoredVmRegistered(kelpdVmId)) {
         // Only reached for a VM this action registered, as others have no kelpdVmId. Once the
         // host has dropped it, waiting out the limit would be pointless.
         ExecLog(LOG_WARNING, "Vm %1 is unregistered before added to the inventory - failing failover", cfgPath);
         Ref<Plexo::Fault::ManagedObjectNotFound> missing(Plexo::Fault::ManagedObjectNotFound::Create());
         missing->SetObj(
            Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::VirtualMachine::GetStaticType()),
                                 cfgPath)
               .Get());
         HandleFault(Ref<Plexo::MethodFault>(missing.Get()));
         return false;
      }
      // Tested after the lookup, so a VM that shows up during the last pause is still accepted.
      if (elapsed >= kRegisterLimitSeconds) {
         ExecLog(LOG_ERROR, "Register VM %1 took too long (%2 secs) - failing failover", cfgPath, elapsed);
         HandleFault(Ref<Plexo::MethodFault>(Zeb::Fault::Timedout::Create()));
         return false;
      }
      // Whole seconds, rounded down: 2,900,000 microseconds count as 2. The value is taken before
      // the pause, so the next test does not include that pause and the real wait can run slightly
      // past the limit.
      elapsed = (NowMicros() - start) / kMicrosPerSecond;
      PauseOnClock(kRegisterPollMicros);
   }
}

// False means that the failure has been handed to HandleFault; callers must return and not report
// it a second time.
bool FailoverAction::ReloadVm()
{
   ExecLog(LOG_TRIVIA, "Reloading vm %1", cfgPath);
   try {
      Inventory::GetInventoryManager()->GetOperationProvider()->ReloadVm(cfgPath);
   } catch (const std::exception& error) {
      ExecLog(LOG_ERROR, "Failed to reload vm %1: %2 - aborting failover", cfgPath, ErrorText(error));
      HandleFault(FaultOf(error));
      return false;
   }
   return true;
}

void FailoverAction::ReconfigureCompletionCallback(Zeb::TaskInfo*)
{
   OvoProfiler::GetInstance()->QueueStopTimer("FailoverAction/ReconfigureVm", cfgPath);
   const std::string recordId = vmRecord->GetId();
   ExecLog(LOG_VERBOSE, "Reconfiguring vm %1 is done", recordId);
   // Port capacity is checked and the ports are loaded while the state is still
   // STATE_RECONFIGURING, so a failure here is logged under that step and the VM is not powered
   // on.
   if (!CheckDvPortCapacity()) {
      HandleFault(Ref<Plexo::MethodFault>(Zeb::Fault::InsufficientResourcesFault::Create()));
      return;
   }
   try {
      LoadAllDVPorts();
   } catch (const std::exception& error) {
      ExecLog(LOG_ERROR, "Failed to load Dv ports for %1: %2", recordId, ErrorText(error));
      HandleFault(FaultOf(error));
      return;
   }
   // Changed before the power-on call: a fault from it is then logged as "powering on", and
   // RequestTracking picks the power-on continuation.
   state = STATE_POWERING_ON;
   ExecLog(LOG_VERBOSE, "Powering on vm");
   OvoProfiler::GetInstance()->QueueStartTimer("FailoverAction/PowerOn", cfgPath);
   auto listener = std::make_shared<OvoTaskInfoListener>();
   Ref<Plexo::MoRef> task;
   try {
      Inventory::GetInventoryManager()->GetOperationProvider()->PowerOnVm(recordId, task);
   } catch (const std::exception& error) {
      ExecLog(LOG_ERROR, "Failed to initiate a power on for %1: %2", recordId, ErrorText(error));
      HandleFault(FaultOf(error));
      return;
   }
   RequestTracking(listener, task);
}

void FailoverAction::PowerOnCompletionCallback()
{
   OvoProfiler::GetInstance()->QueueStopTimer("FailoverAction/PowerOn", cfgPath);
   const std::string recordId = vmRecord->GetId();
   ExecLog(LOG_VERBOSE, "Power on vm %1 done", recordId);
   // The restart event belongs to this path alone. VMs found already running go to MarkDone
   // directly, since this action did not restart them.
   OvoPostEvent(recordId, "com.quandrel.dw.ha.VmRestartedByHAEvent", "warning",
                Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(), Ref<Plexo::MethodFault>());
   MarkDone();
}

void FailoverAction::MarkDone()
{
   // The state must change before the call below, because ProcessActionCompletion accepts only an
   // action that is done or has a fault.
   state = STATE_DONE;
   GetExecutionManager()->ActionCompleted(Ref<CommandAction>(this));
}

// The single exit for failures, whether from a call, a tracked task or a check. It either recovers
// from AlreadyExists or records the fault and completes the action, so callers return right after
// it.
void FailoverAction::HandleFault(const Ref<Plexo::MethodFault>& failure)
{
   OvoProfiler::GetInstance()->QueueCount("FailoverFailed", 1);
   LATTIX_ASSERT(failure.Get() != nullptr);
   if (state == STATE_REGISTERING && dynamic_cast<Zeb::Fault::AlreadyExists*>(failure.Get()) != nullptr) {
      // Someone registered the VM meanwhile: go on as with a registered one.
      registeredByAction = false;
      if (ReloadVm()) {
         RegisterCompletionCallback(nullptr);
      }
      return;
   }
   // The comparison relies on the numeric order of the states, so keep the running ones between
   // these two when adding another. It also catches a failure reported before the action has
   // started.
   LATTIX_ASSERT(state >= STATE_REGISTERING && state <= STATE_POWERING_ON);
   ExecLog(LOG_VERBOSE, "Got fault while failing over vm. %1: %2 (state = %3)", cfgPath,
           Plexo::AnyArg(failure.Get()), StateText(state));
   // Expected outcomes: the VM is gone, its power state does not allow the operation, or the
   // failover was dropped on purpose. They are recorded as faults but cause no failure event.
   const bool quiet = dynamic_cast<Plexo::Fault::ManagedObjectNotFound*>(failure.Get()) != nullptr ||
                      dynamic_cast<Zeb::Fault::InvalidPowerState*>(failure.Get()) != nullptr ||
                      dynamic_cast<Ivex::Fault::FailoverAbort*>(failure.Get()) != nullptr;
   // Even for the other faults the event is posted only when this option reads as non-zero.
   if (!quiet && OvoConfigStore::GetInstance()->GetLong(0, "ovo.reportFailoverFailEvent") != 0) {
      Ref<Zeb::Event::VmFailoverFailed> event = CreateFailoverFailedEvent(cfgPath, failure);
      Ivex::GetEventManager()->PostEvent(event.Get());
   }
   SetFault(failure);
   abortReason = ABORT_FAILED;
   // Fault, reason and state must all be in place before ActionCompleted: ShouldRetry asserts the
   // fault and treats ABORT_FAILED as final, and this state makes the completion path queue
   // UnregisterAfterFailure.
   state = STATE_UNREGISTERING;
   GetExecutionManager()->ActionCompleted(Ref<CommandAction>(this));
}

Ref<Zeb::Event::VmFailoverFailed> FailoverAction::CreateFailoverFailedEvent(const std::string& vmId,
                                                                             const Ref<Plexo::MethodFault>& failure)
{
   Ref<Zeb::Event::VmFailoverFailed> event(Zeb::Event::VmFailoverFailed::Create());
   event->SetKey(0);
   event->SetChainId(0);
   event->SetCreatedTime(Lattix::System::DateTime::GetLocalNow());
   event->SetUserName("");
   YoxLRO* current = YoxLRO::GetCurrent();
   // Outside an operation there is no tag to take over, so the event gets an empty one.
   event->SetChangeTag(current != nullptr ? current->GetEventTag() : std::string());
   event->SetTemplate(false);
   event->SetReason(failure.Get());
   Ivex::GetEventManager()->LogEvent(event.Get());
   Ivex::SetEventVm(event.Get(), vmId);
   return event;
}

// Runs later from the unregister queue. Errors are logged and not thrown on, because the outcome
// of the action does not depend on this clean-up.
void FailoverAction::UnregisterAfterFailure()
{
   OvoProfiler::GetInstance()->QueueStartTimer("FailoverAction/UnRegister", cfgPath);
   ExecLog(LOG_VERBOSE, "%1Unregistering VM (cfgPath=%2, kelpdVmId=%3) after VM failover action failure",
           registeredByAction ? "" : "NOT ", cfgPath, kelpdVmId);
   // False when the VM was registered before or by someone else meanwhile, or when the host
   // refused the registration; in those cases it is left alone.
   if (registeredByAction) {
      try {
         Inventory::GetInventoryManager()->GetOperationProvider()->UnregisterVm(cfgPath);
      } catch (const Zeb::Fault::InvalidKey::Exception& error) {
         ExecLog(LOG_VERBOSE, "Failed to unregister VM having invalid cfgPath=%1, %2", cfgPath, ErrorText(error));
      } catch (const std::exception& error) {
         ExecLog(LOG_ERROR, "Failed to unregister VM cfgPath=%1, %2", cfgPath, ErrorText(error));
      }
   }
   OvoProfiler::GetInstance()->QueueStopTimer("FailoverAction/UnRegister", cfgPath);
}

// Besides answering, a true result prepares the action for its next run: the attempt is counted,
// the abort cleared and the state reset.
bool FailoverAction::ShouldRetry(const RetryPolicy& policy, int32_t& delaySeconds)
{
   if (IsDone()) {
      return false;
   }
   LATTIX_ASSERT(fault.Get() != nullptr);
   LATTIX_ASSERT(abortReason != ABORT_DUPLICATE_SAME_TYPE);
   delaySeconds = 0;
   // Only a refusal for a disabled VM is retried; a failure while running is final.
   if (abortReason != ABORT_DISABLED) {
      return false;
   }
   // With a limit of 3, counts 0, 1 and 2 each allow a retry and leave 1, 2 and 3; the fourth
   // request is refused and the fault gets reported.
   if (retryCount >= policy.failoverMaxRetries) {
      ExecLog(LOG_WARNING, "Failover action (%1) reaches max retry count", opId);
      return false;
   }
   ++retryCount;
   delaySeconds = policy.failoverRetryDelaySecs;
   ExecLog(LOG_INFO, "Action %1 will be retried for the #%2 time after %3 secs", opId, retryCount, delaySeconds);
   // Both resets are needed: Start leaves at once on a pending abort reason and asserts
   // STATE_INIT.
   ClearAbort();
   state = STATE_INIT;
   return true;
}

void FailoverAction::Describe(std::string& text)
{
   // Replaces the caller's text. The state is written in words, the abort reason as its bare
   // number.
   text = std::string("State = ") + StateText(state) + ", " + "cfgPath = " + cfgPath + ", " + "opId = " + opId +
          ", " + "Fault = " + FaultName() + "Reason = " + std::to_string(abortReason.load());
}

} // namespace Execution
} // namespace Ivex
