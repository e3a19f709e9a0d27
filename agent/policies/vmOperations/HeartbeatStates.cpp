/*
 * Turns a VM's heartbeat reports into reset decisions and follows each reset to its outcome.
 * Reports start and stop failure timers in MonitorHeartbeatState, whose Evaluate answers with
 * itself to keep waiting, a ResetState to act, or a fresh initial state once nothing is left to
 * follow. A ResetState shares the health state it was created for: reports pass through to it, the
 * outcome updates its reset count, and it decides again when the attempt is over.
 * ImmediateResetState has no health state and can be retried until it succeeds or is cancelled.
 * Methods returning a state name the one to hold next.
 */
#include "agent/policies/vmOperations/HeartbeatStates.h"

#include <algorithm>
#include <sstream>

#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

const char* BoolText(bool value)
{
   return value ? "true" : "false";
}

// The configuration does not bound the window; anything below -1 means no
// window, as -1 does.
int32_t EffectiveWindow(int32_t window)
{
   // For example, -5 becomes -1 while 0 and above pass unchanged, so callers need to test only for
   // -1.
   return std::max(window, -1);
}

// Compared unsigned, so a negative maximum never limits.
bool BelowMaximum(int32_t count, int32_t maximum)
{
   // A maximum of -1 converts to 4294967295, so a count of 5 is still below it. With a maximum of
   // 0 no count is below, which rules out resets altogether.
   return static_cast<uint32_t>(count) < static_cast<uint32_t>(maximum);
}

// Only the VM id is carried over; heartbeats, timers and reset history of the replaced state are
// not copied.
Ref<State> NewReapableInitialState(const std::string& vmId)
{
   Ref<InitialState> initial(new InitialState(vmId));
   initial->reap = true;
   return initial;
}

Ref<State> ReturnToInitialState(const std::string& vmId)
{
   PolicyLog(LOG_VERBOSE, "Return to InitialState for %1", vmId);
   return NewReapableInitialState(vmId);
}

} // namespace

MonitorHeartbeatState::MonitorHeartbeatState(const std::string& vmId) : MonitorHealthState(vmId) {}

void MonitorHeartbeatState::Accept(VisitorBase* visitor)
{
   // The qualified name is needed: a plain Accept(visitor) would call this override again without
   // end.
   Visitable<MonitorHeartbeatState>::Accept(visitor);
}

Ref<State> MonitorHeartbeatState::MonitorHeartbeat(const std::string& vmId, HeartbeatType type,
                                                   HeartbeatValue value, bool guestKernelCrashed,
                                                   const Ref<VmMonitoringConfigProvider>& provider)
{
   LATTIX_ASSERT(vmId == this->vmId);
   LATTIX_ASSERT(provider);
   PolicyLog(LOG_VERBOSE, "Vmid %1, heartbeat type %2, heartbeat value %3, guestKernelCrashed value %4", vmId,
             static_cast<int32_t>(type), static_cast<int32_t>(value), guestKernelCrashed);
   // Evaluate and NeedsRecheck assert this provider, so at least one report must arrive before
   // either is called.
   _configProvider = provider;
   // Overwritten by each report, whatever its type, so a later report with the flag false
   // withdraws an earlier crash.
   _guestKernelCrashed = guestKernelCrashed;
   // Recorded before the crash return below, so the value of a crash report also counts in
   // IsHealthy.
   heartbeats[type] = value;
   // A crash report carries its news in the flag: it never starts or stops a timer.
   if (type == GuestKernelCrash) {
      return this;
   }
   if (value != Red) {
      failureTimers.erase(type);
   } else if (failureTimers.count(type) == 0) {
      // Only the first Red sets the start. With Red at 10 s and again at 20 s the failure still
      // dates from 10 s; a value other than Red in between erases the timer, and the next Red
      // starts afresh.
      failureTimers[type] = NowMicros();
   }
   return this;
}

Ref<State> MonitorHeartbeatState::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                                   const Ref<DaktConfigProvider>&)
{
   // Component reports belong to the component family of states; a VM held by this state must not
   // be sent one.
   LATTIX_NOT_REACHED();
}

Ref<State> MonitorHeartbeatState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   LATTIX_ASSERT(_configProvider);
   std::shared_ptr<VmMonitoringConfigProvider::VmMonitoringSettings> settings = _configProvider->GetVmSettings(vmId);
   LATTIX_ASSERT(settings);
   // Tested before the history: once all heartbeats are Gray and no crash is flagged, monitoring
   // ends even if resets are still on record.
   if (IsHealthy()) {
      return ReturnToInitialState(vmId);
   }
   // Must run before the count is compared, or resets that have left the window would still block
   // a new one. With a maximum of 3, a window of 3600 and resets at 0, 100 and 200 s, the count is
   // 2 at 3601 s and a reset is possible again.
   ExpireOldResets(EffectiveWindow(settings->maxFailureWindow), settings->maxFailures);
   if (!BelowMaximum(GetResetCount(), settings->maxFailures)) {
      PolicyLog(LOG_TRIVIA, "Too many resets (%1) for %2", GetResetCount(), vmId);
      // Stays in this state rather than starting over, because a fresh state would forget the
      // count and allow further resets at once.
      return this;
   }
   if (HasFailureTimers() || _guestKernelCrashed) {
      Ref<State> reset = CheckFailureTimers(settings->failureInterval, settings->maxFailures);
      if (reset) {
         return reset;
      }
      PolicyLog(LOG_TRIVIA, "There are heartbeat failures for %1, so keep waiting", vmId);
      return this;
   }
   // The history is kept until its resets leave the window.
   if (GetResetCount() > 0) {
      PolicyLog(LOG_TRIVIA, "Reset count > 0 for %1!", vmId);
      return this;
   }
   // Reached with some heartbeat not Gray, but with no running timer, no crash and no resets on
   // record.
   return ReturnToInitialState(vmId);
}

std::string MonitorHeartbeatState::Describe() const
{
   std::ostringstream text;
   text << "VmOperationState(MonitorHeartbeat, " << vmId << ", reap=" << BoolText(reap)
        << ", _configProvider=" << static_cast<const void*>(_configProvider.Get());
   for (const auto& heartbeat : heartbeats) {
      text << ", hbType=" << static_cast<int32_t>(heartbeat.first)
           << ", hbValue=" << static_cast<int32_t>(heartbeat.second);
      auto timer = failureTimers.find(heartbeat.first);
      if (timer != failureTimers.end()) {
         text << ", time=" << timer->second;
      }
   }
   text << "_guestKernelCrashed=" << BoolText(_guestKernelCrashed);
   for (int64_t resetTime : resetTimes) {
      text << ", reset@" << resetTime;
   }
   text << ")";
   return text.str();
}

int32_t MonitorHeartbeatState::GetResetCount() const
{
   // The count is the length of the history, so expiring an entry lowers it.
   return static_cast<int32_t>(resetTimes.size());
}

void MonitorHeartbeatState::IncrementResetCount()
{
   // Appending keeps the oldest reset in front, which ExpireOldResets relies on.
   resetTimes.push_back(NowMicros());
}

void MonitorHeartbeatState::RestartFailureTimers()
{
   int64_t now = NowMicros();
   for (auto& timer : failureTimers) {
      // Moves only timers already running; a type that is not failing gets none.
      timer.second = now;
   }
}

void MonitorHeartbeatState::ClearResetCount()
{
   // ResetState clears the count only for ApdCleared, a reason this class never gives to the
   // resets it creates.
   LATTIX_NOT_REACHED();
}

void MonitorHeartbeatState::IncrementTerminateCount()
{
   // Terminates are counted on the MonitorComponentState that a TerminateState holds, not here.
   LATTIX_NOT_REACHED();
}

void MonitorHeartbeatState::StopComponentMonitoring()
{
   LATTIX_NOT_REACHED();
}

bool MonitorHeartbeatState::IsHealthy() const
{
   if (_guestKernelCrashed) {
      return false;
   }
   // True as well when no heartbeat has been recorded yet.
   return std::all_of(heartbeats.begin(), heartbeats.end(),
                      [](const auto& heartbeat) { return heartbeat.second == Gray; });
}

bool MonitorHeartbeatState::HasFailureTimers() const
{
   return !failureTimers.empty();
}

// The same limit as Evaluate's: a negative maximum never stops the rechecks.
bool MonitorHeartbeatState::NeedsRecheck()
{
   LATTIX_ASSERT(_configProvider);
   std::shared_ptr<VmMonitoringConfigProvider::VmMonitoringSettings> settings = _configProvider->GetVmSettings(vmId);
   LATTIX_ASSERT(settings);
   // Without a window resets never expire, so once the maximum is reached the passing of time
   // cannot permit another. With a window they age out, and a later check may decide differently.
   if (EffectiveWindow(settings->maxFailureWindow) == -1) {
      return BelowMaximum(GetResetCount(), settings->maxFailures);
   }
   return true;
}

void MonitorHeartbeatState::ExpireOldResets(int32_t window, int32_t maximum)
{
   if (window == -1) {
      return;
   }
   LATTIX_ASSERT(window >= 0);
   int64_t now = NowMicros();
   // The division drops fractions of a second: with a window of 3600, a reset 3600.9 s old stays
   // and one 3601 s old goes. The loop can stop at the first entry kept, since those behind it are
   // newer.
   while (!resetTimes.empty() && window < (now - resetTimes.front()) / kMicrosPerSecond) {
      resetTimes.pop_front();
      PolicyLog(LOG_VERBOSE,
                "For VM %1, expiring failure that falls outside failure window %2. Current reset count becomes: %3 "
                "and Max allowed reset count: %4",
                vmId, window, GetResetCount(), maximum);
   }
}

// Picks the reason for a reset, or returns null to keep waiting. The maximum serves only the log
// text; the caller has already checked the limit.
Ref<State> MonitorHeartbeatState::CheckFailureTimers(int32_t failureInterval, int32_t maximum)
{
   // A per-VM interval is not bounded by the configuration: below 0 it counts as 0.
   int32_t interval = std::max(failureInterval, 0);
   for (const auto& timer : failureTimers) {
      if (!HasTimerExpired(timer.second, interval)) {
         continue;
      }
      PolicyLog(LOG_VERBOSE,
                "VM %1 is going to reset state because failure timer expired. Reset no: %2 out of Max allowed reset "
                "count: %3",
                vmId, GetResetCount() + 1, maximum);
      if (timer.first == AppHeartbeat) {
         return new ResetState(vmId, VmHealth::AppHeartbeatFailure, this);
      }
      // When a crash is flagged, an expired VM heartbeat is passed over here so that the reset is
      // reported as GuestCrash below. An expired application heartbeat still takes precedence over
      // the crash.
      if (timer.first == VmHeartbeat && !_guestKernelCrashed) {
         return new ResetState(vmId, VmHealth::VmHeartbeatFailure, this);
      }
   }
   // A crash waits for no timer.
   if (_guestKernelCrashed) {
      PolicyLog(LOG_VERBOSE,
                "VM %1 is going to reset state because of GOS crash.Reset no: %2 out of Max allowed reset count: %3",
                vmId, GetResetCount() + 1, maximum);
      return new ResetState(vmId, VmHealth::GuestCrash, this);
   }
   return nullptr;
}

// Holding a reference keeps the health state, with its timers and history, alive while this state
// stands in its place.
ResetState::ResetState(const std::string& vmId, VmHealth::FailureType reason,
                       const Ref<MonitorHealthState>& healthState)
   : InitialState(vmId), healthState(healthState), reason(reason)
{
   LATTIX_ASSERT(healthState);
   LATTIX_ASSERT(healthState->vmId == vmId);
}

void ResetState::Accept(VisitorBase* visitor)
{
   Visitable<ResetState>::Accept(visitor);
}

Ref<State> ResetState::Place(const std::string&, Ivex::PlacementType)
{
   // Placement, cancelling and timed monitoring are not accepted in this state.
   LATTIX_NOT_REACHED();
}

Ref<State> ResetState::Cancel(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> ResetState::Monitor(const std::string&, int64_t)
{
   LATTIX_NOT_REACHED();
}

// The health state goes on recording heartbeats while the reset runs.
Ref<State> ResetState::MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                        bool guestKernelCrashed, const Ref<VmMonitoringConfigProvider>& provider)
{
   LATTIX_ASSERT(vmId == healthState->vmId);
   LATTIX_ASSERT(reason == VmHealth::AppHeartbeatFailure || reason == VmHealth::VmHeartbeatFailure ||
                 reason == VmHealth::GuestCrash);
   // Only a successful heartbeat reset waits here; the first value other than Red, from any
   // heartbeat type, ends the wait.
   if (progress == AWAITINGRECOVERY && value != Red) {
      progress = FINISHED;
   }
   Ref<State> next = healthState->MonitorHeartbeat(vmId, type, value, guestKernelCrashed, provider);
   // The answer is dropped, so the health state must return itself; a different state would be
   // lost.
   LATTIX_ASSERT(next.Get() == healthState.Get());
   return this;
}

Ref<State> ResetState::MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                        const Ref<DaktConfigProvider>& provider)
{
   LATTIX_ASSERT(vmId == healthState->vmId);
   // Component reports are accepted only for a reset after a cleared APD, heartbeat reports only
   // for the three heartbeat reasons.
   LATTIX_ASSERT(reason == VmHealth::ApdCleared);
   Ref<State> next = healthState->MonitorComponent(vmId, type, state, provider);
   LATTIX_ASSERT(next.Get() == healthState.Get());
   return this;
}

// Pending or finished, the health state decides again; it replaces this one.
Ref<State> ResetState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   // Before the reset is issued the need may vanish: if the heartbeat recovers, its timer is
   // erased and the health state no longer asks for one. The steps in between keep this object,
   // which has to receive the completion.
   if (progress == PENDING || progress == FINISHED) {
      return healthState->Evaluate(vmId);
   }
   return this;
}

std::string ResetState::Describe() const
{
   return "VmOperationState(Reset, " + vmId + ", reap=" + BoolText(reap) + ", healthState=" +
          healthState->Describe() + ", progress=" + std::to_string(static_cast<int32_t>(progress)) +
          ", result=" + (result ? "1" : "0") + ")";
}

void ResetState::StartIoStatsCheck()
{
   LATTIX_ASSERT(progress == PENDING);
   progress = CHECKINGIOSTATS;
}

void ResetState::IoStatsCheckPassed()
{
   LATTIX_ASSERT(progress == CHECKINGIOSTATS);
   progress = IOSTATSCHECKED;
}

void ResetState::StartReset()
{
   // The I/O stats check is optional, but once begun it must pass before the reset can start.
   LATTIX_ASSERT(progress == PENDING || progress == IOSTATSCHECKED);
   progress = RESETTING;
}

void ResetState::ResetCompleted(bool succeeded, const Lattix::Exception* error)
{
   // An attempt may also end during the I/O stats check, without ever reaching RESETTING.
   LATTIX_ASSERT(progress == CHECKINGIOSTATS || progress == RESETTING);
   result = succeeded;
   if (reason == VmHealth::ApdCleared) {
      progress = FINISHED;
      if (succeeded) {
         healthState->ClearResetCount();
      } else {
         // A reset refused as already running or for the power state adds
         // nothing to a count above 0; any failed reset leaves at least 1.
         if (!HasFaultOfType(error, Zeb::Fault::TaskInProgress::GetStaticType()) &&
             !HasFaultOfType(error, Zeb::Fault::InvalidPowerState::GetStaticType())) {
            // A count of 2 becomes 3 here, but stays 2 for the two exempt faults. A count of 0
            // ends at 1 either way, through this line or the check below.
            healthState->IncrementResetCount();
         }
         if (healthState->GetResetCount() == 0) {
            healthState->IncrementResetCount();
         }
      }
   } else {
      if (succeeded) {
         progress = AWAITINGRECOVERY;
         // Only successful heartbeat resets enter the history, so a failed one uses up none of the
         // allowed maximum.
         healthState->IncrementResetCount();
      } else {
         progress = FINISHED;
      }
      PolicyLog(LOG_INFO, "Reset no %1 %2 for VM %3", healthState->GetResetCount(),
                succeeded ? "succeeded" : "failed", vmId);
   }
   // After a guest crash the heartbeat timers keep their starts.
   if (reason != VmHealth::GuestCrash) {
      // Gives the VM a full failure interval after the attempt, failed or not, before the same
      // timers can ask for another reset.
      healthState->RestartFailureTimers();
   }
}

ImmediateResetState::ImmediateResetState(const std::string& vmId) : InitialState(vmId) {}

void ImmediateResetState::Accept(VisitorBase* visitor)
{
   Visitable<ImmediateResetState>::Accept(visitor);
}

Ref<State> ImmediateResetState::Place(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> ImmediateResetState::Cancel(const std::string& vmId, Ivex::PlacementType)
{
   LATTIX_ASSERT(vmId == this->vmId);
   progress = FINISHED;
   // Returns at once, whatever the progress, without waiting for a running reset.
   return NewReapableInitialState(vmId);
}

Ref<State> ImmediateResetState::Monitor(const std::string&, int64_t)
{
   LATTIX_NOT_REACHED();
}

// A failed reset goes back to PENDING and is issued again at the next visit.
Ref<State> ImmediateResetState::Evaluate(const std::string& vmId)
{
   LATTIX_ASSERT(vmId == this->vmId);
   // PENDING waits for StartReset and RESETTING for ResetCompleted.
   if (progress == PENDING || progress == RESETTING) {
      return this;
   }
   if (!result) {
      progress = PENDING;
      return this;
   }
   LATTIX_ASSERT(progress == FINISHED);
   return NewReapableInitialState(vmId);
}

Ref<State> ImmediateResetState::MonitorHeartbeat(const std::string& vmId, HeartbeatType, HeartbeatValue, bool,
                                                 const Ref<VmMonitoringConfigProvider>&)
{
   LATTIX_ASSERT(vmId == this->vmId);
   // Heartbeats are not recorded here, so they neither start timers nor affect the progress.
   return this;
}

std::string ImmediateResetState::Describe() const
{
   return "VmOperationState(Immediate Reset, " + vmId + ", reap=" + BoolText(reap) +
          ", progress=" + std::to_string(static_cast<int32_t>(progress)) + ", result=" + (result ? "1" : "0") + ")";
}

void ImmediateResetState::StartReset()
{
   LATTIX_ASSERT(progress == PENDING);
   progress = RESETTING;
}

void ImmediateResetState::ResetCompleted(bool succeeded)
{
   LATTIX_ASSERT(progress == RESETTING);
   result = succeeded;
   // Back at PENDING, StartReset may be called again; no count limits the attempts.
   progress = succeeded ? FINISHED : PENDING;
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
