#pragma once

namespace Plexo {

class ManagedObjectType;

// The host API's managed types "zeb.TaskManager" and "zeb.Task", looked up
// once the type system is ready; null before, and when the type map has no
// managed type of that name.
ManagedObjectType* GetProviderTaskManagerType();
ManagedObjectType* GetProviderTaskType();

} // namespace Plexo
