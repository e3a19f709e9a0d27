#pragma once

#include <cstdint>
#include <string>

#include "agent/policies/vmOperations/Visitor.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/ivex.h"

namespace Plexo {
class MethodFault;
class Type;
} // namespace Plexo

// The per-VM operation states of the failure-response policies. An event
// handed to a state returns the state that follows: itself, or a new one.
// States hold no locks; the owning VM operations manager's mutex serialises
// every event, evaluation and visit.
namespace Ivex {
namespace Policies {
namespace VmOperations {

class VmMonitoringConfigProvider;
class DaktConfigProvider;

enum HeartbeatType : int32_t {
   AppHeartbeat = 0,
   VmHeartbeat = 1,
   // A guest crash report: sent with Gray, the crashed flag carries it.
   GuestKernelCrash = 2,
};

enum HeartbeatValue : int32_t {
   Gray = 0,
   Green = 1,
   Red = 2,
};

enum ComponentType : int32_t {
   Storage = 1,
};

// 1 is never sent and counts as no failure; values above ApdStart are failures.
enum ComponentState : int32_t {
   Unmonitored = 0,
   Accessible = 2,
   ApdStart = 3,
   ApdTimeout = 4,
   ApdCleared = 5,
   Pdl = 6,
};

namespace VmHealth {
// The reason of a reset.
enum FailureType : int32_t {
   AppHeartbeatFailure = 0,
   VmHeartbeatFailure = 1,
   GuestCrash = 2,
   ApdCleared = 3,
};
} // namespace VmHealth

// Whether a timer started at startMicros has run for more than limitSeconds
// whole seconds; a start of 0 or less, or a negative limit, is fatal.
bool HasTimerExpired(int64_t startMicros, int64_t limitSeconds);

// The API fault an error carries (a Plexo::MethodFault::Exception), or null.
Plexo::MethodFault* FaultOf(const Lattix::Exception* error);
// Whether the error carries a fault of exactly that type.
bool HasFaultOfType(const Lattix::Exception* error, Plexo::Type* type);

class State : public Lattix::ObjectImpl, public Visitable<State> {
public:
   // A transition that failed; the table logs it and keeps the previous state.
   class BadStateTransitionEx : public Lattix::Exception {
   public:
      using Exception::Exception;
      LATTIX_EXCEPTION_CLONE_THROW(BadStateTransitionEx)
   };

   // Calls the Accept of the most derived class's Visitable.
   void Accept(VisitorBase* visitor) override;

   // Events; each returns the next state. Those outside a state's family are
   // fatal ("NOT_REACHED").
   virtual Lattix::Ref<State> Place(const std::string& vmId, Ivex::PlacementType type);
   virtual Lattix::Ref<State> Cancel(const std::string& vmId, Ivex::PlacementType type);
   virtual Lattix::Ref<State> Monitor(const std::string& vmId, int64_t seconds);
   // The passing of time: every entry, at every evaluation pass.
   virtual Lattix::Ref<State> Evaluate(const std::string& vmId);
   virtual Lattix::Ref<State> MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                               bool guestKernelCrashed,
                                               const Lattix::Ref<VmMonitoringConfigProvider>& provider);
   virtual Lattix::Ref<State> MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                               const Lattix::Ref<DaktConfigProvider>& provider);
   // The state's one-line text for logs and dumps.
   virtual std::string Describe() const;

   // Finished: the table may drop the entry. Only ever set.
   bool reap = false;

protected:
   State() = default;
   ~State() override = default;
};

// The idle state; every state of a VM derives from it.
class InitialState : public State, public Visitable<InitialState> {
public:
   explicit InitialState(const std::string& vmId);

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

   // The VM's configuration file path.
   std::string vmId;

protected:
   ~InitialState() override = default;
};

// The common base of the heartbeat and component health states; never made
// on its own.
class MonitorHealthState : public InitialState, public Visitable<MonitorHealthState> {
public:
   void Accept(VisitorBase* visitor) override;
   // Placement events are outside the health families.
   Lattix::Ref<State> Place(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Cancel(const std::string& vmId, Ivex::PlacementType type) override;
   Lattix::Ref<State> Monitor(const std::string& vmId, int64_t seconds) override;
   std::string Describe() const override;

   virtual int32_t GetResetCount() const = 0;
   virtual void IncrementResetCount() = 0;
   virtual void ClearResetCount() = 0;
   virtual void RestartFailureTimers() = 0;
   virtual void IncrementTerminateCount() = 0;
   virtual void StopComponentMonitoring() = 0;

protected:
   explicit MonitorHealthState(const std::string& vmId);
   ~MonitorHealthState() override = default;
};

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
