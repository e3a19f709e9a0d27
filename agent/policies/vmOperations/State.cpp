/*
 * Gives the default answer to each operation-state event, along with small timer and fault
 * helpers. In State the events are fatal, while InitialState turns the first one into a working
 * state: placement events give a PlaceState or a MonitorState, and a failing heartbeat or
 * component gives a health state that is handed the same event at once. When there is no failure,
 * or at an evaluation, the idle state returns itself marked as reapable.
 */
#include "agent/policies/vmOperations/State.h"

#include "agent/policies/PolicyClock.h"
#include "agent/policies/PolicyLog.h"
#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MethodFault.h"

using Lattix::Ref;
using Lattix::Service::LOG_TRIVIA;

namespace Ivex {
namespace Policies {
namespace VmOperations {

bool HasTimerExpired(int64_t startMicros, int64_t limitSeconds)
{
   LATTIX_ASSERT(startMicros > 0);
   LATTIX_ASSERT(limitSeconds >= 0);
   // The division drops the fraction and the comparison is strict. With a limit of 30, 30.9
   // seconds count as 30 and have not expired, while 31 have; a limit of 0 expires after one full
   // second.
   return limitSeconds < (NowMicros() - startMicros) / kMicrosPerSecond;
}

Plexo::MethodFault* FaultOf(const Lattix::Exception* error)
{
   // A dynamic_cast of a null pointer gives null, so a null error simply carries no fault.
   const auto* carried = dynamic_cast<const Plexo::MethodFault::Exception*>(error);
   return carried != nullptr ? carried->GetFault() : nullptr;
}

bool HasFaultOfType(const Lattix::Exception* error, Plexo::Type* type)
{
   Plexo::MethodFault* fault = FaultOf(error);
   // Types are compared by pointer, so a fault of a derived type does not match.
   return fault != nullptr && fault->GetType() == type;
}

// State: every concrete class overrides the events of its family; reaching
// one of these means an event went to the wrong table.

void State::Accept(VisitorBase* visitor)
{
   Visitable<State>::Accept(visitor);
}

Ref<State> State::Place(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> State::Cancel(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> State::Monitor(const std::string&, int64_t)
{
   LATTIX_NOT_REACHED();
}

Ref<State> State::Evaluate(const std::string&)
{
   LATTIX_NOT_REACHED();
}

Ref<State> State::MonitorHeartbeat(const std::string&, HeartbeatType, HeartbeatValue, bool,
                                   const Ref<VmMonitoringConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

Ref<State> State::MonitorComponent(const std::string&, ComponentType, ComponentState,
                                   const Ref<DaktConfigProvider>&)
{
   LATTIX_NOT_REACHED();
}

std::string State::Describe() const
{
   return "VmOperationState";
}

InitialState::InitialState(const std::string& vmId) : vmId(vmId) {}

void InitialState::Accept(VisitorBase* visitor)
{
   Visitable<InitialState>::Accept(visitor);
}

Ref<State> InitialState::Place(const std::string& vmId, Ivex::PlacementType type)
{
   return new PlaceState(vmId, type, false);
}

Ref<State> InitialState::Cancel(const std::string& vmId, Ivex::PlacementType type)
{
   // A cancel for an idle VM is not dropped: it becomes a PlaceState holding a CANCEL entry for
   // the visitor to collect.
   return new PlaceState(vmId, type, true);
}

Ref<State> InitialState::Monitor(const std::string& vmId, int64_t seconds)
{
   return new MonitorState(vmId, seconds);
}

// An idle VM leaves its table at the first evaluation pass.
Ref<State> InitialState::Evaluate(const std::string&)
{
   reap = true;
   return this;
}

Ref<State> InitialState::MonitorHeartbeat(const std::string& vmId, HeartbeatType type, HeartbeatValue value,
                                          bool guestKernelCrashed,
                                          const Ref<VmMonitoringConfigProvider>& provider)
{
   // The crash flag is tested apart from the value because a crash report arrives with Gray, which
   // alone would count as no failure.
   if (value == Red || guestKernelCrashed) {
      Ref<MonitorHeartbeatState> health(new MonitorHeartbeatState(vmId));
      // The new state must see this event too, or the failure that created it would be lost. The
      // caller gets whatever state that call returns.
      return health->MonitorHeartbeat(vmId, type, value, guestKernelCrashed, provider);
   }
   reap = true;
   return this;
}

Ref<State> InitialState::MonitorComponent(const std::string& vmId, ComponentType type, ComponentState state,
                                          const Ref<DaktConfigProvider>& provider)
{
   // Relies on the order of the enum values: ApdTimeout, ApdCleared and Pdl start monitoring,
   // while ApdStart and anything below it leave the VM idle.
   if (state > ApdStart) {
      Ref<MonitorComponentState> health(new MonitorComponentState(vmId));
      return health->MonitorComponent(vmId, type, state, provider);
   }
   reap = true;
   PolicyLog(LOG_TRIVIA, "No failure. Initial state sets to reapable for VM %1", vmId);
   return this;
}

std::string InitialState::Describe() const
{
   return "VmOperationState(Initial)";
}

// Evaluate is not overridden in this class, so a health state without its own version would mark
// itself reapable at the first pass.
MonitorHealthState::MonitorHealthState(const std::string& vmId) : InitialState(vmId) {}

void MonitorHealthState::Accept(VisitorBase* visitor)
{
   Visitable<MonitorHealthState>::Accept(visitor);
}

// InitialState would answer with a placement state and drop the health data, so this override and
// the next two make placement events fatal.
Ref<State> MonitorHealthState::Place(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> MonitorHealthState::Cancel(const std::string&, Ivex::PlacementType)
{
   LATTIX_NOT_REACHED();
}

Ref<State> MonitorHealthState::Monitor(const std::string&, int64_t)
{
   LATTIX_NOT_REACHED();
}

std::string MonitorHealthState::Describe() const
{
   return "VmOperationState(MonitorHealth)";
}

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
