#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "agent/policies/vmOperations/DaktConfigProvider.h"
#include "agent/policies/vmOperations/State.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

// The component-protection family of the operation states: the storage
// condition of each VM, and the terminate it leads to.
namespace Ivex {
namespace Policies {
namespace VmOperations {

class TerminateState;

// Follows one VM's storage condition; decides on a terminate (PDL, or an APD
// timeout that outlasts the terminate delay) or a reset (APD cleared).
class MonitorComponentState : public MonitorHealthState, public Visitable<MonitorComponentState> {
public:
   explicit MonitorComponentState(const std::string& vmId);

   void Accept(VisitorBase* visitor) override;
   Lattix::Ref<State> Evaluate(const std::string& vmId) override;
   Lattix::Ref<State> MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                       bool guestKernelCrashed,
                                       const Lattix::Ref<VmMonitoringConfigProvider>& provider) override;
   Lattix::Ref<State> MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                       const Lattix::Ref<DaktConfigProvider>& provider) override;
   std::string Describe() const override;

   int32_t GetResetCount() const override;
   void IncrementResetCount() override;
   void ClearResetCount() override;
   void RestartFailureTimers() override;
   void IncrementTerminateCount() override;
   void StopComponentMonitoring() override;

   // Every component Unmonitored.
   bool IsHealthy() const;
   bool HasFailureTimers() const;
   // Whether the VM's APD protection is "restartAggressive".
   bool IsRestartAggressive(const std::string& vmId);
   void SetReservationFailed(const std::string& vmId, bool failed);

   // When each component's failure began (monotonic microseconds).
   std::map<ComponentType, int64_t> failureTimers;
   // The last state of each component; a type read before it was set reads
   // as Unmonitored and is added.
   std::map<ComponentType, ComponentState> componentStates;
   Lattix::Ref<DaktConfigProvider> _configProvider;
   // Terminates completed or refused as invalid.
   int32_t terminateCount = 0;
   // Failed resets after an APD cleared.
   int32_t resetCount = 0;
   // The last reservation found no resources.
   bool reservationFailed = false;
   // "terminateNotEnabled" was posted for the current APD timeout.
   bool terminateDisabledReported = false;

protected:
   ~MonitorComponentState() override = default;

private:
   // A TerminateState, a ResetState, or null to keep waiting.
   Lattix::Ref<State> EvaluateComponentFailure(const std::string& vmId);
};

// Carries one terminate, with an optional resource reservation before it.
class TerminateState : public InitialState, public Visitable<TerminateState> {
public:
   enum TerminateProgressType : int32_t {
      PENDING = 0,
      REQUESTRESERVATION = 1,
      READY = 2,
      TERMINATING = 3,
      FINISHED = 4,
   };

   // checkCapacity: a reservation comes first (PENDING), else READY.
   TerminateState(const std::string& vmId, bool checkCapacity, const Lattix::Ref<MonitorComponentState>& healthState);

   void Accept(VisitorBase* visitor) override;
   Lattix::Ref<State> Place(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Cancel(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Monitor(const std::string& vmId, int64_t seconds) override;
   Lattix::Ref<State> Evaluate(const std::string& vmId) override;
   Lattix::Ref<State> MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                       bool guestKernelCrashed,
                                       const Lattix::Ref<VmMonitoringConfigProvider>& provider) override;
   Lattix::Ref<State> MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                       const Lattix::Ref<DaktConfigProvider>& provider) override;
   std::string Describe() const override;

   // Progress steps; each asserts the progress it starts from. current: the
   // state the completing request or operation holds; a step whose current
   // is not this state (the VM moved on) changes nothing more.
   void StartReservationRequest();
   void ReservationGranted(const Lattix::Ref<TerminateState>& current);
   void StartTerminate();
   void TerminateCompleted(bool succeeded, const Lattix::Ref<TerminateState>& current, const Lattix::Exception* error);
   void ReservationFailed(const Lattix::Ref<TerminateState>& current, bool invalidRequest);

   Lattix::Ref<MonitorComponentState> healthState;
   TerminateProgressType progress = PENDING;
   bool result = false;

protected:
   ~TerminateState() override = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
