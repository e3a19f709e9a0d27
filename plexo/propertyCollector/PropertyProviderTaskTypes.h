#pragma once

namespace Plexo {

class ManagedObjectType;
class MoRef;

// The host API's managed types "zeb.TaskManager" and "zeb.Task", looked up
// once the type system is ready; null before, and when the type map has no
// managed type of that name.
ManagedObjectType* GetProviderTaskManagerType();
ManagedObjectType* GetProviderTaskType();

// Whether the type is, or derives from, one of the two; their changes are
// logged at verbose level where other objects' are logged at trivia level.
bool IsTracedType(const ManagedObjectType* type);
// IsTracedType of the reference's managed type; false for none.
bool IsTracedObject(const MoRef* object);

} // namespace Plexo
