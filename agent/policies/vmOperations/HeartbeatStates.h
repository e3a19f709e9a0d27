#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "agent/policies/vmOperations/State.h"
#include "agent/policies/vmOperations/VmMonitoringConfigProvider.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"

// The heartbeat family of the operation states (VM and application
// monitoring's table) and the reset state component protection shares.
namespace Ivex {
namespace Policies {
namespace VmOperations {

// Follows one VM's heartbeats and decides when a reset is due.
class MonitorHeartbeatState : public MonitorHealthState, public Visitable<MonitorHeartbeatState> {
public:
   explicit MonitorHeartbeatState(const std::string& vmId);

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
   void RestartFailureTimers() override;
   // These three are fatal here: they belong to component protection.
   void ClearResetCount() override;
   void IncrementTerminateCount() override;
   void StopComponentMonitoring() override;

   bool IsHealthy() const;
   bool HasFailureTimers() const;
   // Whether another reset can still come, so a rescan is worth it.
   bool NeedsRecheck();

   // Times of the successful resets, oldest first; its size is the reset count.
   std::deque<int64_t> resetTimes;
   // When each heartbeat turned Red.
   std::map<HeartbeatType, int64_t> failureTimers;
   // The last value of each heartbeat.
   std::map<HeartbeatType, HeartbeatValue> heartbeats;
   bool _guestKernelCrashed = false;
   Lattix::Ref<VmMonitoringConfigProvider> _configProvider;

protected:
   ~MonitorHeartbeatState() override = default;

private:
   // Drops the resets older than the window (-1: none expire).
   void ExpireOldResets(int32_t window, int32_t maximum);
   // A ResetState when a failure timer ran out or the guest crashed; else null.
   Lattix::Ref<State> CheckFailureTimers(int32_t failureInterval, int32_t maximum);
};

// Carries one reset through the I/O check, the reset and the recovery.
class ResetState : public InitialState, public Visitable<ResetState> {
public:
   enum ResetProgressType : int32_t {
      PENDING = 0,
      CHECKINGIOSTATS = 1,
      IOSTATSCHECKED = 2,
      RESETTING = 3,
      AWAITINGRECOVERY = 4,
      FINISHED = 5,
   };

   ResetState(const std::string& vmId, VmHealth::FailureType reason,
              const Lattix::Ref<MonitorHealthState>& healthState);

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

   // Progress steps; each asserts the progress it starts from.
   void StartIoStatsCheck();
   void IoStatsCheckPassed();
   void StartReset();
   // error: the host agent's failure, or null.
   void ResetCompleted(bool succeeded, const Lattix::Exception* error);

   Lattix::Ref<MonitorHealthState> healthState;
   VmHealth::FailureType reason;
   ResetProgressType progress = PENDING;
   bool result = false;

protected:
   ~ResetState() override = default;
};

// A reset VM and application monitoring asks for directly.
class ImmediateResetState : public InitialState, public Visitable<ImmediateResetState> {
public:
   enum ImmediateResetProgressType : int32_t {
      PENDING = 0,
      RESETTING = 1,
      FINISHED = 2,
   };

   explicit ImmediateResetState(const std::string& vmId);

   void Accept(VisitorBase* visitor) override;
   Lattix::Ref<State> Place(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Cancel(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Monitor(const std::string& vmId, int64_t seconds) override;
   Lattix::Ref<State> Evaluate(const std::string& vmId) override;
   Lattix::Ref<State> MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                       bool guestKernelCrashed,
                                       const Lattix::Ref<VmMonitoringConfigProvider>& provider) override;
   std::string Describe() const override;

   void StartReset();
   void ResetCompleted(bool succeeded);

   ImmediateResetProgressType progress = PENDING;
   bool result = false;

protected:
   ~ImmediateResetState() override = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
