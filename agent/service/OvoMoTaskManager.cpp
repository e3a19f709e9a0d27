/*
 * Presents the long-running operations' tasks as the agent's task manager object. Reading the
 * recent tasks is the one request it answers; the calls for descriptions, collectors and new tasks
 * end in a NotSupported fault.
 */
#include "agent/service/OvoMoTaskManager.h"

#include "common/YoxLroList.h"
#include "plexo/schema/PlexoCoreSchema.h"

namespace {

// The noreturn mark lets the callers below have a return type but no return statement.
[[noreturn]] void ThrowNotSupported()
{
   Lattix::Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
   fault->Throw();
}

} // namespace

OvoMoTaskManager::OvoMoTaskManager() : OvoManagedObject("ovoTaskManager", kTaskManagerLockRank) {}

OvoMoTaskManager::~OvoMoTaskManager() = default;

bool OvoMoTaskManager::RequiresWriteLock(const std::string& propertyName)
{
   // Every property other than "recentTask" still needs the write lock.
   return propertyName != "recentTask";
}

Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> OvoMoTaskManager::GetRecentTask()
{
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> tasks(Plexo::DataArray<Plexo::MoRef>::Create());
   // The array is filled anew from the operation layer on each call, so the manager keeps no list
   // that could go stale.
   YoxLroList::CollectTaskRefs(tasks);
   return tasks;
}

Lattix::Ref<Plexo::DynamicData> OvoMoTaskManager::GetDescription()
{
   ThrowNotSupported();
}

int32_t OvoMoTaskManager::GetMaxCollector()
{
   ThrowNotSupported();
}

Lattix::Ref<Plexo::MoRef> OvoMoTaskManager::CreateCollector(Plexo::DynamicData*)
{
   ThrowNotSupported();
}

Lattix::Ref<Zeb::TaskInfo> OvoMoTaskManager::CreateTask(Plexo::MoRef*, const std::string&,
                                                        const Plexo::Schema::OptionalValue<std::string>&, bool,
                                                        const Plexo::Schema::OptionalValue<std::string>&,
                                                        const Plexo::Schema::OptionalValue<std::string>&)
{
   ThrowNotSupported();
}

Lattix::Ref<Zeb::TaskInfo> OvoMoTaskManager::CreateTaskWithEntityName(
   Plexo::MoRef*, const std::string&, const std::string&, const Plexo::Schema::OptionalValue<std::string>&, bool,
   const Plexo::Schema::OptionalValue<std::string>&, const Plexo::Schema::OptionalValue<std::string>&)
{
   ThrowNotSupported();
}
