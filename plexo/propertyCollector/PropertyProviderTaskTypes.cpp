/*
 * Looks up two managed types by name once the type system is ready and tests whether a type or
 * reference belongs to either. The static registration fills two atomics, which the getters and
 * the tests read without a lock. Until it has run, the tests answer false for everything.
 */
#include "plexo/propertyCollector/PropertyProviderTaskTypes.h"

#include <atomic>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

std::atomic<ManagedObjectType*> taskManagerType{nullptr};
std::atomic<ManagedObjectType*> taskType{nullptr};

// Null for a name the type map rejects, or that is not a managed type.
ManagedObjectType* FindManagedType(const char* name)
{
   try {
      return dynamic_cast<ManagedObjectType*>(TypeMap::GetType(name));
   } catch (const Lattix::TypeMismatchException&) {
      return nullptr;
   }
}

// The constructor of this static object registers the lookup, so nothing has to call it
// explicitly.
const RunWhenTypesReady findTaskTypes([] {
   taskManagerType.store(FindManagedType("zeb.TaskManager"), std::memory_order_release);
   taskType.store(FindManagedType("zeb.Task"), std::memory_order_release);
});

} // namespace

ManagedObjectType* GetProviderTaskManagerType()
{
   return taskManagerType.load(std::memory_order_acquire);
}

ManagedObjectType* GetProviderTaskType()
{
   return taskType.load(std::memory_order_acquire);
}

bool IsTracedType(const ManagedObjectType* type)
{
   if (type == nullptr) {
      return false;
   }
   ManagedObjectType* task = GetProviderTaskType();
   ManagedObjectType* taskManager = GetProviderTaskManagerType();
   // Each type is tested by itself, so one that was not found does not hide the other.
   return (task != nullptr && type->IsSubtypeOf(task)) || (taskManager != nullptr && type->IsSubtypeOf(taskManager));
}

bool IsTracedObject(const MoRef* object)
{
   return object != nullptr && IsTracedType(object->GetManagedType());
}

} // namespace Plexo
