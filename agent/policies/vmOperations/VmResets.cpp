// The work a manager starts from its table: I/O statistics checks before a
// heartbeat reset, resets, immediate resets and terminations, and their
// completions back into the VMs' states.
#include <exception>

#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/inventory/hal/StatsProvider.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/PolicyUtils.h"
#include "agent/policies/vmOperations/CompletionVisitors.h"
#include "agent/policies/vmOperations/VmOperationsManager.h"
#include "agent/interfaces/EventManager.h"
#include "common/WorkItem.h"
#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.event.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

using MetricId = Zeb::PerformanceManager::MetricId;

constexpr int32_t kDiskReadCounter = 589826;
constexpr int32_t kDiskWriteCounter = 589827;
constexpr int32_t kNetworkUsageCounter = 196608;
constexpr int32_t kNetworkCounter = 131072;

bool IsAcceptedCounter(int32_t counterId)
{
   // Accepts the three counters that IoStatsMetricIds asks for and kNetworkCounter besides. A
   // counter added to the query must be added here too, or ProcessVmMetrics skips its series and
   // the VM may look idle.
   return counterId == kNetworkCounter || counterId == kNetworkUsageCounter || counterId == kDiskReadCounter ||
          counterId == kDiskWriteCounter;
}

Ref<Plexo::DataArray<MetricId>> IoStatsMetricIds()
{
   Ref<Plexo::DataArray<MetricId>> ids(Plexo::DataArray<MetricId>::Create());
   const std::pair<int32_t, const char*> wanted[] = {
      {kDiskReadCounter, "*"}, {kDiskWriteCounter, "*"}, {kNetworkUsageCounter, ""}};
   for (const auto& counter : wanted) {
      Ref<MetricId> id(MetricId::Create());
      id->SetCounterId(counter.first);
      id->SetInstance(counter.second);
      ids->Append(id.Get());
   }
   return ids;
}

const char* ResetReason(VmHealth::FailureType failureType)
{
   switch (failureType) {
   case VmHealth::VmHeartbeatFailure:
      return "vmtoolsHeartbeatFailure";
   case VmHealth::GuestCrash:
      return "guestOsCrashFailure";
   case VmHealth::ApdCleared:
      return "daktResetApdCleared";
   // Covers all remaining failure types, so a new one is reported as an application heartbeat
   // failure until it gets a case of its own.
   default:
      return "appHeartbeatFailure";
   }
}

void PostResetEvent(const std::string& vmId, const std::string& reason, const std::string& screenshotPath)
{
   Ref<Zeb::Event::VmQavBeingResetEvent> event;
   // The event with a screenshot is used only when there is a path to put in it. Both kinds are
   // handled through the base reference, so the reason is set in one place.
   if (!screenshotPath.empty()) {
      Ref<Zeb::Event::VmQavBeingResetWithScreenshotEvent> withScreenshot(
         Zeb::Event::VmQavBeingResetWithScreenshotEvent::Create());
      withScreenshot->SetScreenshotFilePath(screenshotPath);
      event = withScreenshot;
   } else {
      event = Zeb::Event::VmQavBeingResetEvent::Create();
   }
   event->SetReason(reason);
   LogAndPostVmEvent(*event, vmId);
}

// Callers use the result unchecked: a missing inventory manager or provider fails an assertion
// here and is not reported as null.
Ref<Inventory::InventoryOperationProvider> OperationProvider()
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory.Get() != nullptr);
   Ref<Inventory::InventoryOperationProvider> provider = inventory->GetOperationProvider();
   LATTIX_ASSERT(provider.Get() != nullptr);
   return provider;
}

} // namespace

// I/O statistics checks.

void VmOperationsManager::PerformIoStatsChecks(const FailureTypes& checks)
{
   // The lock is taken briefly below and again in StartCheckVmMetrics, so the caller must not hold
   // it.
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   if (checks.empty()) {
      PolicyLog(LOG_TRIVIA, "No VMs need io stats checked");
      return;
   }
   PolicyLog(LOG_INFO, "Checking io stats on a list of %1 VMs", checks.size());
   Ref<VmMonitoringConfigProvider> provider;
   {
      // Only the reference is copied under the lock. The copy keeps the provider alive through the
      // loop even if the manager is given another one meanwhile.
      YoxMutex::ScopedLock hold(_lock.Get());
      provider = _vmMonitoringConfigProvider;
   }
   LATTIX_ASSERT(provider.Get() != nullptr);
   for (const auto& check : checks) {
      // Matches the visitor, which puts only these two failure types into ioStatsChecks.
      LATTIX_ASSERT(check.second == VmHealth::VmHeartbeatFailure || check.second == VmHealth::GuestCrash);
      StartCheckVmMetrics(check.first, check.second, provider->GetIoStatsInterval());
   }
}

void VmOperationsManager::StartCheckVmMetrics(const std::string& vmId, int32_t heartbeatType, int32_t intervalSeconds)
{
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   (void)heartbeatType;
   // Captured by the callbacks below, this reference keeps the manager alive until the statistics
   // arrive.
   Ref<VmOperationsManager> self(this);
   if (intervalSeconds < 1) {
      PolicyLog(LOG_WARNING, "Interval <= 0, so won't check for IO stats");
      // With no interval there is nothing to query, so the VM is reported as having no I/O, which
      // means that the reset goes ahead. The result is handed to ScheduleWorkItem and not
      // delivered by a direct call.
      ScheduleWorkItem([self, vmId]() { self->OnIoStatsChecked(vmId, false); });
      return;
   }
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   LATTIX_ASSERT(inventory.Get() != nullptr);
   Ref<Inventory::StatsProvider> statsProvider = inventory->GetStatsProvider();
   LATTIX_ASSERT(statsProvider.Get() != nullptr);
   Ref<VmMonitoringConfigProvider> settings;
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      settings = _vmMonitoringConfigProvider;
   }
   LATTIX_ASSERT(settings.Get() != nullptr);

   const Lattix::System::DateTime end = UtcNow();
   // The window ends now and reaches back by the interval: 120 seconds gives a start 120 times
   // kMicrosPerSecond before the end. The cast comes before the multiplication because an hour in
   // microseconds, 3600000000, does not fit in 32 bits.
   const Lattix::System::DateTime start = Lattix::System::DateTime::FromMicros(
      end.ToMicros() - static_cast<int64_t>(intervalSeconds) * kMicrosPerSecond, false);
   // The answer is tied to the VM by the captured id, and the id passed to the callback is
   // ignored. An error is passed on as well, so a failed query still reaches the state.
   statsProvider->QueryStats(vmId, start, end, settings->GetMaxIoStatsSamples(), IoStatsMetricIds(),
                             [self, vmId](const std::string&, Zeb::PerformanceManager::EntityMetric* answer,
                                          const Lattix::Exception* error) {
                                self->ProcessVmMetrics(vmId, answer, error);
                             });
}

// Looks for any sign of I/O in the answer. An error, a missing answer or an answer without series
// leaves ioActive false, so a VM whose statistics cannot be read is treated as idle and its reset
// is not held back.
void VmOperationsManager::ProcessVmMetrics(const std::string& vmId, Zeb::PerformanceManager::EntityMetric* answer,
                                           const Lattix::Exception* error)
{
   bool ioActive = false;
   if (error != nullptr) {
      PolicyLog(LOG_ERROR, "Received unexpected exception for %1: %2", vmId, error);
   } else if (answer == nullptr) {
      PolicyLog(LOG_ERROR, "Could not retrieve VM IO stats for vm %1", vmId);
   } else if (!answer->IsSetValue()) {
      // An empty list reads as an absent one.
      PolicyLog(LOG_ERROR, "Could not retrieve VM IO stats for vm %1 metric series is null", vmId);
   } else {
      Plexo::DataArray<Zeb::PerformanceManager::MetricSeries>* seriesList = answer->GetValue();
      for (int32_t at = 0; at < seriesList->GetLength(); ++at) {
         Zeb::PerformanceManager::MetricSeries* series = seriesList->GetAt(at);
         // A series without its id names no counter: nothing to read.
         if (series == nullptr || series->GetId() == nullptr) {
            continue;
         }
         const int32_t counterId = series->GetId()->GetCounterId();
         // Only integer series can be read here. The cast gives null for any other kind, and such
         // a series is skipped with the same warning as an unknown counter.
         auto* integers = dynamic_cast<Zeb::PerformanceManager::IntSeries*>(series);
         if (!IsAcceptedCounter(counterId) || integers == nullptr) {
            PolicyLog(LOG_WARNING, "Invalid counter id %1", counterId);
            continue;
         }
         Plexo::Array<int64_t>* samples = integers->GetValue();
         // A series without samples counts as length zero and adds nothing to the decision.
         const int32_t count = samples != nullptr ? samples->GetLength() : 0;
         for (int32_t index = 0; index < count; ++index) {
            const int64_t value = samples->GetAt(index);
            PolicyLog(LOG_VERBOSE, "IO metrics value is %1 at %2 for metric %3", value, index, counterId);
            // One sample of at least 1 in any accepted series is enough: 0, 0, 3 means active,
            // while 0, 0, 0 leaves the VM idle. The loop runs on after a hit, so the remaining
            // samples are still logged.
            if (value >= 1) {
               ioActive = true;
            }
         }
      }
   }
   // Reached on every path above, since the state waits for this result before it can be reset or
   // let off.
   OnIoStatsChecked(vmId, ioActive);
}

void VmOperationsManager::OnIoStatsChecked(const std::string& vmId, bool ioActive)
{
   // Activity speaks against a reset: a guest that still does I/O is taken to be running although
   // its heartbeat is missing.
   const bool resetNeeded = !ioActive;
   PolicyLog(LOG_VERBOSE, "Reset vm %1: %2", vmId, resetNeeded);
   VmCheckIoStatsCompletionVisitor visitor(vmId, resetNeeded);
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      // The VM is looked up again because the table may have changed during the query. If it is
      // gone the result is dropped, and the rescan is requested all the same.
      auto found = _vmOpTable->_table.find(vmId);
      if (found != _vmOpTable->_table.end() && found->second) {
         found->second->Accept(&visitor);
      }
   }
   // Requested after the lock is released, whereas OnReservationResult calls it with the lock
   // held. RequestRescan therefore has to work in both situations.
   RequestRescan(_rescanDelaySecs);
}

// Resets.

void VmOperationsManager::PerformResets(const FailureTypes& resets)
{
   // The completions take `_lock`, so starting operations while holding it could block if one of
   // them completes at once.
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   if (resets.empty()) {
      PolicyLog(LOG_TRIVIA, "No VMs need resetting");
      return;
   }
   PolicyLog(LOG_INFO, "Resetting a list of %1 VMs", resets.size());
   // Nothing in the manager keeps these operations, so each completion holds a reference to the
   // manager instead. This differs from the reservation requests, which the manager stores itself
   // and which therefore use a plain pointer.
   Ref<VmOperationsManager> self(this);
   for (const auto& reset : resets) {
      Ref<VmResetOperation> operation(new VmResetOperation(
         reset.first, reset.second,
         [self](const std::string& vmId, bool succeeded, const Lattix::Exception* error) {
            self->OnResetCompleted(vmId, succeeded, error);
         }));
      // The local reference ends with this loop step. Execute takes its own reference and hands it
      // to the callbacks, which keep the operation alive until it is answered.
      operation->Execute();
   }
}

void VmOperationsManager::PerformImmediateResets(const std::vector<std::string>& vmIds)
{
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   if (vmIds.empty()) {
      PolicyLog(LOG_TRIVIA, "No VMs need immediate resetting");
      return;
   }
   PolicyLog(LOG_INFO, "Immediately resetting a list of %1 VMs", vmIds.size());
   Ref<VmOperationsManager> self(this);
   for (const std::string& vmId : vmIds) {
      Ref<VmImmediateResetOperation> operation(
         new VmImmediateResetOperation(vmId, [self](const std::string& resetVmId, bool succeeded,
                                                    const Lattix::Exception*) {
            // The error is left out here, since the completion visitor for immediate resets takes
            // only the outcome.
            self->OnImmediateResetCompleted(resetVmId, succeeded);
         }));
      operation->Execute();
   }
}

void VmOperationsManager::PerformTerminations(const TerminateStates& terminations)
{
   LATTIX_ASSERT(!_lock->IsLockedByCurrentThread());
   if (terminations.empty()) {
      PolicyLog(LOG_TRIVIA, "No VMs need termination");
      return;
   }
   PolicyLog(LOG_INFO, "Terminating a list of %1 VMs", terminations.size());
   Ref<VmOperationsManager> self(this);
   for (const auto& termination : terminations) {
      // The state goes along with the id, so that the completion can hand the visitor the very
      // state that asked for the termination, even if the VM has another one by then.
      Ref<VmTerminateOperation> operation(new VmTerminateOperation(
         termination.first, termination.second,
         [self](const std::string& vmId, const Ref<TerminateState>& state, bool succeeded,
                const Lattix::Exception* error) { self->OnTerminateCompleted(vmId, state, succeeded, error); }));
      operation->Execute();
   }
}

// Completions: the state the VM is in now decides what the outcome means.

void VmOperationsManager::OnResetCompleted(const std::string& vmId, bool succeeded, const Lattix::Exception* error)
{
   VmResetCompletionVisitor visitor(vmId, succeeded, error);
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      // The visitor goes to whatever state the VM has now, which need not be the one that started
      // the reset. A VM no longer in the table is passed over.
      auto found = _vmOpTable->_table.find(vmId);
      if (found != _vmOpTable->_table.end() && found->second) {
         found->second->Accept(&visitor);
      }
   }
   RequestRescan(_rescanDelaySecs);
}

// Like OnResetCompleted, but with a rescan delay twenty times as long: a _rescanDelaySecs of 3
// gives 60 seconds.
void VmOperationsManager::OnImmediateResetCompleted(const std::string& vmId, bool succeeded)
{
   VmImmediateResetCompletionVisitor visitor(vmId, succeeded);
   {
      YoxMutex::ScopedLock hold(_lock.Get());
      auto found = _vmOpTable->_table.find(vmId);
      if (found != _vmOpTable->_table.end() && found->second) {
         found->second->Accept(&visitor);
      }
   }
   // The guest gets time to come up before the table looks again.
   RequestRescan(20 * _rescanDelaySecs);
}

void VmOperationsManager::OnTerminateCompleted(const std::string& vmId, const Ref<TerminateState>& state,
                                               bool succeeded, const Lattix::Exception* error)
{
   VmTerminateCompletionVisitor visitor(vmId, state, succeeded, error);
   {
      // Held only for the lookup and the visit, and released before the rescan is requested.
      YoxMutex::ScopedLock hold(_lock.Get());
      auto found = _vmOpTable->_table.find(vmId);
      if (found != _vmOpTable->_table.end() && found->second) {
         found->second->Accept(&visitor);
      }
   }
   RequestRescan(_rescanDelaySecs);
}

// The reset operation.

VmOperationsManager::VmResetOperation::VmResetOperation(const std::string& vmId, VmHealth::FailureType failureType,
                                                        const Completion& completion)
   : vmId(vmId), failureType(failureType), completion(completion)
{
}

// A screenshot that fails is only logged: the reset goes ahead without it.
void VmOperationsManager::VmResetOperation::Execute()
{
   // Drops a path left by an earlier run, which would otherwise end up in the event for this
   // reset.
   screenshotPath.clear();
   // The callbacks run after Execute has returned and the caller has let go of the operation, so
   // they must hold a reference to it.
   Ref<VmResetOperation> self(this);
   Issue(
      [self]() {
         OperationProvider()->CreateScreenshotAsync(
            self->vmId,
            [self](Plexo::Primitive<std::string>* path) {
               if (path != nullptr) {
                  self->screenshotPath = path->GetValue();
                  PolicyLog(LOG_VERBOSE, "The screenshot path returned is %1", self->screenshotPath);
               } else {
                  PolicyLog(LOG_WARNING, "Got a null screenshot result for %1", self->vmId);
               }
               // Runs with or without a path. If the path stayed empty, the event posted later is
               // the one without a screenshot.
               self->ResetVm();
            },
            [self](Lattix::Exception* failure) {
               PolicyLog(LOG_WARNING, "Error while getting screenshot for VM %1: %2", self->vmId, failure);
               self->ResetVm();
            });
      },
      [self](const Lattix::Exception& error) {
         // A request that cannot even be issued is different from a screenshot that fails: here
         // the reset is not attempted, and the operation completes through OnResetFailed.
         PolicyLog(LOG_ERROR, "Failed to issue CreateScreenshotAsync operation for %1: %2, aborting reset",
                   self->vmId, error);
         self->OnResetFailed(&error);
      });
}

// Has two ways to fail, when the request is issued and when it is answered, and both end in
// OnResetFailed, so the completion gets its outcome from one place.
void VmOperationsManager::VmResetOperation::ResetVm()
{
   Ref<VmResetOperation> self(this);
   Issue(
      [self]() {
         OperationProvider()->ResetAsync(
            self->vmId, [self]() { self->OnResetSucceeded(); },
            [self](Lattix::Exception* failure) { self->OnResetFailed(failure); });
      },
      [self](const Lattix::Exception& error) {
         PolicyLog(LOG_ERROR, "Failed to issue ResetAsync operation for %1: %2", self->vmId, error);
         self->OnResetFailed(&error);
      });
}

void VmOperationsManager::VmResetOperation::OnResetSucceeded()
{
   PolicyLog(LOG_INFO, "VM %1 has been reset", vmId);
   // The event goes out before the completion, while the VM's state still stands as it was during
   // the reset.
   PostResetEvent(vmId, ResetReason(failureType), screenshotPath);
   completion(vmId, true, nullptr);
}

// A refusal the state must not retry counts as done.
void VmOperationsManager::VmResetOperation::OnResetFailed(const Lattix::Exception* error)
{
   // The error is inspected for its fault and logged, so callers must pass one even when the
   // request was never issued.
   LATTIX_ASSERT(error != nullptr);
   // Neither a secondary VM nor one that no longer exists can be reset by trying again. Completing
   // with true and no error tells the state to stop.
   if (HasFaultOfType(error, Zeb::Fault::InvalidOperationOnSecondaryVm::GetStaticType()) ||
       HasFaultOfType(error, Plexo::Fault::ManagedObjectNotFound::GetStaticType())) {
      PolicyLog(LOG_WARNING, "Reset operation for VM %1 failed with %2. Stopped retrying!", vmId, error);
      completion(vmId, true, nullptr);
      return;
   }
   // The inaccessible component would block another try as well, so this also completes as done.
   // Here a warning event is posted besides, after the completion.
   if (HasFaultOfType(error, Zeb::Fault::CannotAccessVmComponent::GetStaticType())) {
      PolicyLog(LOG_WARNING, "VM has component failure. Reset operation cannot be performed on VM %1", vmId);
      completion(vmId, true, nullptr);
      OvoPostEvent(vmId, "com.quandrel.dw.HA.CannotResetVmWithInaccessibleDatastore", "warning",
                   Ref<Plexo::DataArray<Plexo::KeyAnyValue>>(), Ref<Plexo::MethodFault>());
      return;
   }
   // Any other fault, and an error that carries none.
   PolicyLog(LOG_WARNING, "Error while resetting VM %1: %2", vmId, error);
   Ref<Zeb::Event::VmQavResetFailedEvent> event(Zeb::Event::VmQavResetFailedEvent::Create());
   LogAndPostVmEvent(*event, vmId);
   // The only path that reports false, which leaves it to the visitor and the VM's current state
   // to decide what follows.
   completion(vmId, false, error);
}

// The immediate reset.

VmOperationsManager::VmImmediateResetOperation::VmImmediateResetOperation(const std::string& vmId,
                                                                          const Completion& completion)
   : VmResetOperation(vmId, VmHealth::AppHeartbeatFailure, completion)
{
}

// Goes straight to the reset and takes no screenshot, so screenshotPath stays empty and the plain
// reset event is posted.
void VmOperationsManager::VmImmediateResetOperation::Execute()
{
   ResetVm();
}

void VmOperationsManager::VmImmediateResetOperation::OnResetSucceeded()
{
   PolicyLog(LOG_INFO, "VM %1 has been reset", vmId);
   // Uses a fixed reason of its own. The failure type given to the base constructor would make
   // ResetReason return appHeartbeatFailure, and the two cases could not be told apart in the
   // events.
   PostResetEvent(vmId, "appImmediateResetRequest", screenshotPath);
   completion(vmId, true, nullptr);
}

void VmOperationsManager::VmImmediateResetOperation::ResetVm()
{
   VmResetOperation::ResetVm();
}

// The terminate operation.

VmOperationsManager::VmTerminateOperation::VmTerminateOperation(const std::string& vmId,
                                                                const Ref<TerminateState>& state,
                                                                const Completion& completion)
   : vmId(vmId), state(state), completion(completion)
{
}

void VmOperationsManager::VmTerminateOperation::Execute()
{
   TerminateVm();
}

void VmOperationsManager::VmTerminateOperation::TerminateVm()
{
   // Keeps the operation, and with it the TerminateState it refers to, alive until one of the
   // callbacks has run.
   Ref<VmTerminateOperation> self(this);
   Issue(
      [self]() {
         // Success goes directly to the completion: unlike a reset, a termination logs and posts
         // nothing here.
         OperationProvider()->TerminateAsync(
            self->vmId, [self]() { self->completion(self->vmId, self->state, true, nullptr); },
            [self](Lattix::Exception* failure) { self->OnTerminateFailed(failure); });
      },
      [self](const Lattix::Exception& error) {
         PolicyLog(LOG_ERROR, "Failed to issue TerminateAsync operation for %1: %2", self->vmId, error);
         self->OnTerminateFailed(&error);
      });
}

// Takes failures to issue the request as well as failed answers. No fault is counted as done, in
// contrast to a reset: even a VM that no longer exists is reported as false, together with the
// error.
void VmOperationsManager::VmTerminateOperation::OnTerminateFailed(const Lattix::Exception* error)
{
   LATTIX_ASSERT(error != nullptr);
   PolicyLog(LOG_WARNING, "Error while terminating VM %1: %2", vmId, error);
   completion(vmId, state, false, error);
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
