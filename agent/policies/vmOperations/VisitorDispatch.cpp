/*
 * Brings a visitor to the most derived state class it can handle. Accept tries the visitor on its
 * own class, then climbs the BaseState table one class at a time until one matches or the chain
 * ends after State. A new state class needs an entry in that table and in the instantiation list
 * at the end.
 */
#include <type_traits>

#include "agent/policies/vmOperations/ComponentStates.h"
#include "agent/policies/vmOperations/HeartbeatStates.h"
#include "agent/policies/vmOperations/PlacementStates.h"
#include "agent/policies/vmOperations/State.h"
#include "agent/policies/vmOperations/Visitor.h"
#include "lattix/main/Panic.h"

namespace Ivex {
namespace Policies {
namespace VmOperations {

namespace {

// The state class whose Visitable a visitor goes to next when it is no
// Visitor of X; void ends the chain.
template <class X>
struct BaseState {
   using Type = void;
};
// State has no entry and keeps the void default. A class forgotten here would get void too, and
// visitors of its base classes would silently miss it.
template <>
struct BaseState<InitialState> {
   using Type = State;
};
template <>
struct BaseState<PlaceState> {
   using Type = InitialState;
};
template <>
struct BaseState<MonitorState> {
   using Type = InitialState;
};
template <>
struct BaseState<ExtendedMonitorState> {
   using Type = MonitorState;
};
template <>
struct BaseState<MonitorHealthState> {
   using Type = InitialState;
};
template <>
struct BaseState<MonitorHeartbeatState> {
   using Type = MonitorHealthState;
};
template <>
struct BaseState<MonitorComponentState> {
   using Type = MonitorHealthState;
};
template <>
struct BaseState<ResetState> {
   using Type = InitialState;
};
template <>
struct BaseState<ImmediateResetState> {
   using Type = InitialState;
};
template <>
struct BaseState<TerminateState> {
   using Type = InitialState;
};

} // namespace

template <class X>
void Visitable<X>::Accept(VisitorBase* visitor)
{
   X* state = dynamic_cast<X*>(this);
   if (state == nullptr) {
      LATTIX_NOT_REACHED();
   }
   // The first match ends the climb, so a state is visited at most once. A visitor of InitialState
   // alone reaches an ExtendedMonitorState after failing on that class and on MonitorState.
   if (auto* typed = dynamic_cast<Visitor<X>*>(visitor)) {
      typed->Visit(*state);
      return;
   }
   using Base = typename BaseState<X>::Type;
   if constexpr (!std::is_void_v<Base>) {
      // Qualified: the virtual Accept would come back to the most derived class.
      static_cast<Base*>(state)->Visitable<Base>::Accept(visitor);
   }
}

// The body of Accept is visible only in this unit, so a class missing from this list fails to
// link. The BaseState entries must stand above, since instantiation reads them.
template class Visitable<State>;
template class Visitable<InitialState>;
template class Visitable<PlaceState>;
template class Visitable<MonitorState>;
template class Visitable<ExtendedMonitorState>;
template class Visitable<MonitorHealthState>;
template class Visitable<MonitorHeartbeatState>;
template class Visitable<MonitorComponentState>;
template class Visitable<ResetState>;
template class Visitable<ImmediateResetState>;
template class Visitable<TerminateState>;

} // namespace VmOperations
} // namespace Policies
} // namespace Ivex
