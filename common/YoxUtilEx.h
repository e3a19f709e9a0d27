#pragma once

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/ManagedObject.h"
#include "plexo/typeSystem/MoRef.h"

// Helpers between references and the objects the agent serves.
namespace YoxUtilEx {

// The managed entity a reference stands for: the reference itself when its
// type is a managed entity, else the entity of the served object it names
// (null for an object that belongs to none, and for a null reference). A
// reference nothing is served under throws the registry's not-found fault.
void GetEntityMoRef(Plexo::MoRef* moRef, Lattix::Ref<Plexo::MoRef>& out);

// The object served under the reference; the registry's not-found fault when
// there is none. The reference must not be null.
void ResolveServedObject(Plexo::MoRef* moRef, Lattix::Ref<Plexo::ManagedObject>& out);

} // namespace YoxUtilEx
