/*
 * Decides for a VM when a storage failure leads to a terminate, a reset or a return to the initial
 * state. MonitorComponentState records component reports and failure start times, and its Evaluate
 * answers with the next state, or with itself while there is nothing to do. A TerminateState keeps
 * the health state it came from and writes counts, timers and the reservation flag back to it, so
 * the retry history outlives one attempt. Its progress runs PENDING, REQUESTRESERVATION, READY,
 * TERMINATING, FINISHED, starting at READY when no capacity check is needed; at FINISHED, Evaluate
 * hands the decision back to the health state.
 */
#include "agent/policies/vmOperations/ComponentStates.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "agent/common/OvoUtil.h"
#include "agent/interfaces/OvoPostEvent.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyFeatures.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/Primitive.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

const char kTerminatingVmEvent[] = "com.quandrel.dw.HA.DaktTerminatingVm";
const char kNotTerminateVmEvent[] = "com.quandrel.dw.HA.DaktNotTerminateVmWithInaccessibleDatastore";
const char kTerminateAbortedEvent[] = "com.quandrel.dw.HA.DaktTerminateVmAborted";
const char kResetAbortedEvent[] = "com.quandrel.dw.HA.VmQavResetAbortedEvent";

// The fields the states read, taken at once under the provider's sets lock:
// the provider may rewrite a VM's settings in place.
struct ProtectionSettings {
   std::string apd;
   // Keeps an unset delay apart from a delay of 0; the APD timeout path asserts that it is set.
   bool delaySet = false;
   int32_t delaySeconds = 0;
   std::string apdCleared;
};

ProtectionSettings ReadSettings(DaktConfigProvider& provider, const Ref<DaktConfigProvider::Settings>& settings)
{
   LATTIX_ASSERT(settings);
   ProtectionSettings read;
   YoxMutex::ScopedLock hold(provider.setsLock.Get());
   if (settings->IsSetVmStorageProtectionForAPD()) {
      read.apd = settings->GetVmStorageProtectionForAPD();
   }
   read.delaySet = settings->IsSetVmTerminateDelayForAPDSec();
   if (read.delaySet) {
      read.delaySeconds = settings->GetVmTerminateDelayForAPDSec();
   }
   if (settings->IsSetVmReactionOnAPDCleared()) {
      read.apdCleared = settings->GetVmReactionOnAPDCleared();
   }
   return read;
}

// Below the maximum, both read as unsigned: a negative maximum never limits.
bool BelowMaximum(int32_t count, int32_t maximum)
{
   // With a maximum of -1 the right side is 4294967295, so a count of 5 passes. A maximum of 0
   // lets nothing through, not even a count of 0.
   return static_cast<uint32_t>(count) < static_cast<uint32_t>(maximum);
}

// interval × 2^(count − 1) seconds, saturated: a large count never turns
// the wait negative.
int64_t RetryWaitSeconds(int32_t intervalSeconds, int32_t count)
{
   // The loop starts at 1, so counts 0 and 1 both give the plain interval. An interval of 60 and a
   // count of 3 double twice, 60 to 120 to 240. The test before each doubling keeps the product
   // within the 64-bit range.
   constexpr int64_t kLongestWait = std::numeric_limits<int64_t>::max() / 2;
   int64_t wait = intervalSeconds;
   for (int32_t doubling = 1; doubling < count; ++doubling) {
      if (wait > kLongestWait / 2) {
         return kLongestWait;
      }
      wait *= 2;
   }
   return wait;
}

// Posts the event about the VM, with one argument when key is set.
void PostVmEvent(const std::string& vmId, const char* typeId, const char* severity, const char* key = nullptr,
                 const Ref<Plexo::Any>& value = Ref<Plexo::Any>())
{
   // Without a key the argument array stays null rather than empty.
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> arguments;
   if (key != nullptr) {
      Ref<Plexo::KeyAnyValue> argument(Plexo::KeyAnyValue::Create());
      argument->SetKey(key);
      argument->SetValue(value.Get());
      arguments = Plexo::KeyAnyValue::CreateArray();
      arguments->Append(argument.Get());
   }
   OvoPostEvent(vmId, typeId, severity, arguments, Ref<Plexo::MethodFault>());
}

void PostNotTerminated(const std::string& vmId, const std::string& reason)
{
   PostVmEvent(vmId, kNotTerminateVmEvent, "warning", "reason", Plexo::Primitive<std::string>::Create(reason));
}

void PostRetryAborted(const std::string& vmId, const char* typeId, int32_t retryTimes)
{
   // Serves the terminate and the reset limit alike; retryTimes is the count that reached the
   // maximum, so the caller must post before it clears that count.
   PostVmEvent(vmId, typeId, "error", "retryTimes", Plexo::Primitive<int32_t>::Create(retryTimes));
}

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

} // namespace

MonitorComponentState::MonitorComponentState(const std::string& vmId) : MonitorHealthState(vmId) {}

void MonitorComponentState::Accept(VisitorBase* visitor)
{
   Visitable<MonitorComponentState>::Accept(visitor);
}

// Records one report and starts or removes the component's timer; it answers with this state on
// each path, which TerminateState::MonitorComponent relies on. The reaction itself is left to
// Evaluate. The provider is kept because Evaluate gets none of its own.
Ref<State> MonitorComponentState::MonitorComponent(const std::string& vmId, ComponentType type,
                                                   ComponentState state, const Ref<DaktConfigProvider>& provider)
{
   LATTIX_ASSERT(vmId == this->vmId);
   LATTIX_ASSERT(provider);
   _configProvider = provider;
   // A component reported for the first time gets an entry here. The reference points into the
   // map, so the assignment further down updates that entry.
   ComponentState& current = componentStates[type];
   // Paths that return after the APD timeout call for the APD-cleared reaction.
   if ((current == ApdTimeout || current == ApdCleared) && state == Accessible) {
      state = ApdCleared;
   }
   // A Pdl verdict is not weakened to an APD timeout, which would bring in the delay and the
   // capacity check. A report of Accessible still replaces it and removes the timer.
   if (current == Pdl && state == ApdTimeout) {
      PolicyLog(LOG_INFO, "Ignore APD_TIMEOUT since the VM %1 is already evaluated with PDL", vmId);
      return this;
   }
   current = state;
   // Relies on the order of the enumeration: states up to ApdStart need no reaction, and those
   // after it run a timer. ApdCleared has to be among the latter, since EvaluateComponentFailure
   // expects a timer for it.
   if (state <= ApdStart) {
      PolicyLog(LOG_VERBOSE, "No failure for compType %1. Remove timer for vmid %2", static_cast<int32_t>(type),
                vmId);
      failureTimers.erase(type);
   } else if (failureTimers.count(type) == 0) {
      // A running timer keeps its start: the delay counts from the first failure.
      failureTimers[type] = NowMicros();
      PolicyLog(LOG_VERBOSE, "Failure for compType %1. Add new timer for vmid %2", static_cast<int32_t>(type), vmId);
   }
   return this;
}

Ref<State> MonitorComponentState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                                   const Ref<VmMonitoringConfigProvider>&)
{
   // Heartbeat reports must not be routed to a state that monitors components.
   LATTIX_NOT_REACHED();
}

// The order of the checks carries meaning. Healthy comes first, so that a VM whose monitoring was
// stopped leaves although its timers remain; the terminate limit comes before the timers, so that
// no further terminate starts once it is reached; reset retries come last, when no failure is
// pending.
Ref<State> MonitorComponentState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   if (IsHealthy()) {
      PolicyLog(LOG_VERBOSE, "Return to InitialState");
      Ref<State> initial(new InitialState(vmId));
      initial->reap = true;
      return initial;
   }
   LATTIX_ASSERT(_configProvider);
   if (!BelowMaximum(terminateCount, _configProvider->maxTerminates)) {
      PolicyLog(LOG_VERBOSE, "Terminating VM has reached maximum count (%1). Stop component monitoring for %2",
                terminateCount, vmId);
      // Marks all components Unmonitored, so unless a new report arrives the next Evaluate finds
      // the state healthy and leaves, and the aborted event is not repeated.
      StopComponentMonitoring();
      PostRetryAborted(vmId, kTerminateAbortedEvent, terminateCount);
      return this;
   }
   if (HasFailureTimers()) {
      Ref<State> next = EvaluateComponentFailure(vmId);
      if (next) {
         return next;
      }
      PolicyLog(LOG_TRIVIA,
                "There are still component failures for %1. Keep waiting until DAKT reaction/retry timer expires or "
                "DAKT reaction is enabled",
                vmId);
      return this;
   }
   if (resetCount > 0) {
      // With maxResets at 3, counts 1 and 2 lead to another reset, while count 3 posts the aborted
      // event.
      if (BelowMaximum(resetCount, _configProvider->maxResets)) {
         PolicyLog(LOG_VERBOSE, "Retrying reset for VM %1. Retry attempt# %2", vmId, resetCount + 1);
         // Re-arms the APD-cleared reaction with a new timer.
         return MonitorComponent(vmId, Storage, ApdCleared, _configProvider);
      }
      PolicyLog(LOG_VERBOSE,
                "Retrying VM reset has reached maximum count (%1). Stopped retrying VM resets for %2", resetCount,
                vmId);
      PostRetryAborted(vmId, kResetAbortedEvent, resetCount);
      // With the count at 0 and no timers left, the next Evaluate falls through to InitialState
      // instead of posting the event again.
      resetCount = 0;
      return this;
   }
   PolicyLog(LOG_VERBOSE, "Return to InitialState");
   Ref<State> initial(new InitialState(vmId));
   initial->reap = true;
   return initial;
}

// Picks the reaction to the one storage failure; null means keep waiting. The caller must have
// checked that a timer exists. Storage is the only component handled, as the asserts demand.
Ref<State> MonitorComponentState::EvaluateComponentFailure(const std::string& vmId)
{
   LATTIX_ASSERT(failureTimers.size() == 1 && componentStates.size() == 1);
   LATTIX_ASSERT(failureTimers.begin()->first == Storage && componentStates.begin()->first == Storage);
   ComponentState& storage = componentStates[Storage];
   const int64_t started = failureTimers[Storage];

   if (storage == Pdl) {
      // The first terminate for Pdl goes out at once. Later ones wait from the restarted timer:
      // with a retry interval of 60 seconds, 60 after the first attempt and 120 after the second.
      if (terminateCount > 0 &&
          !HasTimerExpired(started, RetryWaitSeconds(_configProvider->terminateRetryIntervalSec, terminateCount))) {
         return nullptr;
      }
      PolicyLog(LOG_VERBOSE, "Go to terminate state due to PDL");
      // No capacity check for Pdl, so the terminate starts at READY and asks for no reservation.
      return new TerminateState(vmId, false, this);
   }

   Ref<DaktConfigProvider::Settings> settings = _configProvider->GetVmSettings(vmId);
   LATTIX_ASSERT(settings);
   const ProtectionSettings read = ReadSettings(*_configProvider, settings);

   if (storage == ApdCleared) {
      // The cleared state is used up before the setting is looked at, so one recovery causes at
      // most one reaction. With the reset disabled, the next Evaluate finds no timer and, if no
      // reset was counted, returns to InitialState.
      storage = Accessible;
      failureTimers.erase(Storage);
      if (read.apdCleared == "reset") {
         PolicyLog(LOG_VERBOSE, "Go to reset state for VM %1 because APD recovered before DAKT reacts", vmId);
         return new ResetState(vmId, VmHealth::ApdCleared, this);
      }
      PolicyLog(LOG_VERBOSE, "Don't go to reset state for VM %1 because APD reset is disabled", vmId);
      return nullptr;
   }

   LATTIX_ASSERT(storage == ApdTimeout);
   LATTIX_ASSERT(read.delaySet);
   // A negative delay from the configuration counts as none rather than a
   // broken timer limit.
   int64_t limit = terminateCount == 0
                      ? std::max<int64_t>(read.delaySeconds, 0)
                      : RetryWaitSeconds(_configProvider->terminateRetryIntervalSec, terminateCount);
   // A missing reservation replaces both the first delay and the growing retry wait with a fixed
   // interval, because such a failure does not raise terminateCount.
   if (reservationFailed) {
      limit = _configProvider->reservationRequestRetryIntervalSec;
   }
   if (!HasTimerExpired(started, limit)) {
      return nullptr;
   }
   if (_configProvider->IsApdTerminateEnabled(vmId, settings)) {
      // Capacity is checked unless one of three cases applies: the VM is on a Lodex datastore with
      // that protection enabled, the configuration waives resource checks, or Vrek is enabled and
      // the VM's root path is among the remote Lodex datastores.
      bool checkCapacity = true;
      if (IsLodexComponentProtectionEnabled() && IsOnLodexDatastore(vmId)) {
         checkCapacity = false;
      } else if (_configProvider->restartVmsWithoutResourceChecks) {
         checkCapacity = false;
      } else {
         Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
         LATTIX_ASSERT(inventory);
         if (inventory->IsVrekEnabled()) {
            const std::string root = GetDatastoreRootPath(vmId);
            // remoteLodexDatastores is one of the provider's sets, so it is read under setsLock;
            // the root path is looked up before the lock is taken.
            YoxMutex::ScopedLock hold(_configProvider->setsLock.Get());
            checkCapacity = _configProvider->remoteLodexDatastores.count(root) == 0;
         }
      }
      Ref<State> terminate(new TerminateState(vmId, checkCapacity, this));
      // The flag belongs to the attempt that failed. Clearing it here makes later waits follow the
      // normal delay or retry interval again.
      SetReservationFailed(vmId, false);
      terminateDisabledReported = false;
      PolicyLog(LOG_VERBOSE, "Go to terminate state for VM %1 due to APD timeout (CheckCapacity:%2)", vmId,
                checkCapacity);
      return terminate;
   }
   // The timer keeps running while terminate is disabled, so this point is reached on each
   // evaluation. The flag limits the event to one until a terminate is started, and enabling
   // terminate later still takes effect.
   if (!terminateDisabledReported) {
      terminateDisabledReported = true;
      PolicyLog(LOG_VERBOSE, "Don't go to terminate state for VM %1 because APD terminate is disabled", vmId);
      PostNotTerminated(vmId, "terminateNotEnabled");
   }
   return nullptr;
}

std::string MonitorComponentState::Describe() const
{
   std::ostringstream text;
   text << "VmOperationState(MonitorComponent, " << vmId << ", reap=" << BoolText(reap)
        << ", _configProvider=" << static_cast<const void*>(_configProvider.Get());
   for (const auto& entry : componentStates) {
      text << ", compType=" << static_cast<int32_t>(entry.first)
           << ", compState=" << static_cast<int32_t>(entry.second);
      auto timer = failureTimers.find(entry.first);
      if (timer != failureTimers.end()) {
         text << ", time=" << timer->second;
      }
   }
   text << ")";
   return text.str();
}

int32_t MonitorComponentState::GetResetCount() const
{
   return resetCount;
}

void MonitorComponentState::IncrementResetCount()
{
   ++resetCount;
}

void MonitorComponentState::ClearResetCount()
{
   resetCount = 0;
}

// Called once an attempt has ended, so the next wait counts from that outcome and not from the
// first failure.
void MonitorComponentState::RestartFailureTimers()
{
   const int64_t now = NowMicros();
   for (auto& timer : failureTimers) {
      timer.second = now;
   }
}

void MonitorComponentState::IncrementTerminateCount()
{
   ++terminateCount;
}

// The timers stay.
void MonitorComponentState::StopComponentMonitoring()
{
   for (auto& component : componentStates) {
      component.second = Unmonitored;
   }
}

// Only Unmonitored counts as healthy: an Accessible component still keeps this state until
// Evaluate has dealt with timers and reset retries. With no components at all the answer is true.
bool MonitorComponentState::IsHealthy() const
{
   for (const auto& component : componentStates) {
      if (component.second != Unmonitored) {
         return false;
      }
   }
   return true;
}

bool MonitorComponentState::HasFailureTimers() const
{
   return !failureTimers.empty();
}

// Needs a provider, so at least one MonitorComponent call must have come before.
bool MonitorComponentState::IsRestartAggressive(const std::string& vmId)
{
   LATTIX_ASSERT(_configProvider);
   Ref<DaktConfigProvider::Settings> settings = _configProvider->GetVmSettings(vmId);
   LATTIX_ASSERT(settings);
   return ReadSettings(*_configProvider, settings).apd == "restartAggressive";
}

void MonitorComponentState::SetReservationFailed(const std::string& vmId, bool failed)
{
   LATTIX_ASSERT(vmId == this->vmId);
   reservationFailed = failed;
}

// The health state is required and must belong to the same VM, since the later steps use it
// without a check. READY skips the reservation steps altogether.
TerminateState::TerminateState(const std::string& vmId, bool checkCapacity,
                               const Ref<MonitorComponentState>& healthState)
   : InitialState(vmId), healthState(healthState), progress(checkCapacity ? PENDING : READY)
{
   LATTIX_ASSERT(healthState);
   LATTIX_ASSERT(healthState->vmId == vmId);
}

void TerminateState::Accept(VisitorBase* visitor)
{
   Visitable<TerminateState>::Accept(visitor);
}

// Placement, cancel, monitor and heartbeat calls must not be routed to a VM in this state; each of
// these overrides marks such a call as a programming error.
Ref<State> TerminateState::Place(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> TerminateState::Cancel(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> TerminateState::Monitor(const std::string&, int64_t)
{
   LATTIX_NOT_REACHED();
}

Ref<State> TerminateState::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                            const Ref<VmMonitoringConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

// The health state keeps recording; a terminate still waiting for its
// reservation is dropped once the APD timeout is over.
Ref<State> TerminateState::MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                            const Ref<DaktConfigProvider>& provider)
{
   LATTIX_ASSERT(vmId == healthState->vmId);
   Ref<State> answer = healthState->MonitorComponent(vmId, type, state, provider);
   LATTIX_ASSERT(answer.Get() == healthState.Get());
   // Leaving ApdTimeout includes a change to Pdl: the reservation is then given up, and the health
   // state can start a terminate that needs none. In READY or TERMINATING the attempt goes on even
   // if storage has recovered.
   if (progress == REQUESTRESERVATION && healthState->componentStates[Storage] != ApdTimeout) {
      return healthState;
   }
   return this;
}

Ref<State> TerminateState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   // In PENDING no request is out yet, and in FINISHED the outcome is recorded, so the health
   // state may choose anew. In between this state has to stay in place, or the completion would
   // not find it.
   if (progress == PENDING || progress == FINISHED) {
      return healthState->Evaluate(vmId);
   }
   return this;
}

std::string TerminateState::Describe() const
{
   std::ostringstream text;
   text << "VmOperationState(Terminate, " << vmId << ", reap=" << BoolText(reap)
        << ", compState=" << healthState->Describe() << ", progress=" << static_cast<int32_t>(progress)
        << ", result=" << (result ? 1 : 0) << ")";
   return text.str();
}

void TerminateState::StartReservationRequest()
{
   LATTIX_ASSERT(progress == PENDING);
   progress = REQUESTRESERVATION;
}

// The progress is asserted before the identity is compared, so the caller has to filter by
// progress first. A grant meant for another TerminateState is ignored.
void TerminateState::ReservationGranted(const Ref<TerminateState>& current)
{
   LATTIX_ASSERT(progress == REQUESTRESERVATION);
   if (current.Get() == this) {
      progress = READY;
   }
}

void TerminateState::StartTerminate()
{
   LATTIX_ASSERT(progress == READY);
   progress = TERMINATING;
}

// Records the outcome and prepares the retry. Success raises the count too, so if the failure is
// still reported afterwards, the next terminate waits for the retry interval.
void TerminateState::TerminateCompleted(bool succeeded, const Ref<TerminateState>& current,
                                        const Lattix::Exception* error)
{
   LATTIX_ASSERT(progress == TERMINATING);
   if (current.Get() != this) {
      return;
   }
   // Must run before the count is raised below; that way the terminating event is posted for the
   // first counted attempt and not for retries.
   if (healthState->terminateCount == 0) {
      PostVmEvent(vmId, kTerminatingVmEvent, "warning");
   }
   progress = FINISHED;
   result = succeeded;
   healthState->IncrementTerminateCount();
   if (!succeeded) {
      // The VM is gone or already off: nothing left to terminate.
      if (HasFaultOfType(error, Plexo::Fault::ManagedObjectNotFound::GetStaticType()) ||
          HasFaultOfType(error, Zeb::Fault::InvalidPowerState::GetStaticType())) {
         // With all components Unmonitored the next Evaluate returns to InitialState, so there is
         // no wait to prepare and the timers are left alone.
         healthState->StopComponentMonitoring();
         PolicyLog(LOG_INFO, "Terminate for VM %1 failed with %2. Stop component monitoring", vmId,
                   error->GetMessage());
         return;
      }
      PolicyLog(LOG_VERBOSE, "Terminate failed for VM %1. Retrying terminate (attempt# %2)", vmId,
                healthState->terminateCount);
   }
   healthState->RestartFailureTimers();
}

void TerminateState::ReservationFailed(const Ref<TerminateState>& current, bool invalidRequest)
{
   LATTIX_ASSERT(progress == REQUESTRESERVATION);
   if (current.Get() != this) {
      return;
   }
   progress = FINISHED;
   result = false;
   // An invalid request counts as a terminate attempt, so its waits double and maxTerminates ends
   // the retries. A lack of resources leaves the count as it is and is retried at the fixed
   // reservation interval without reaching that limit.
   if (invalidRequest) {
      healthState->IncrementTerminateCount();
      PolicyLog(LOG_VERBOSE,
                "Terminate not issued for VM %1 with invalid reservation request. Retrying terminate (attempt# %2)",
                vmId, healthState->terminateCount);
   } else {
      if (!healthState->reservationFailed) {
         PostNotTerminated(vmId, "notEnoughResources");
      }
      healthState->SetReservationFailed(vmId, true);
      PolicyLog(LOG_VERBOSE,
                "Terminate not issued for VM %1 with no available resource for reservation. Retrying terminate "
                "without increasing terminate count",
                vmId);
   }
   // Both kinds of failure wait from now; with the old start time the limit could already have
   // passed and the retry would follow at once.
   healthState->RestartFailureTimers();
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
