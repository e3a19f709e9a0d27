#pragma once

#include <string>

#include "agent/common/OvoManagedObject.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"

// The agent's task manager "ovoTaskManager": its recent tasks are the
// long-running operations' tasks; it makes no tasks or collectors of its own.
class OvoMoTaskManager : public Zeb::TaskManager, public OvoManagedObject {
public:
   OvoMoTaskManager();

   // The operation layer records "recentTask" without the manager's write lock.
   bool RequiresWriteLock(const std::string& propertyName) override;

   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> GetRecentTask() override;
   // The rest raise Plexo::Fault::NotSupported.
   Lattix::Ref<Plexo::DynamicData> GetDescription() override;
   int32_t GetMaxCollector() override;
   Lattix::Ref<Plexo::MoRef> CreateCollector(Plexo::DynamicData* filter) override;
   Lattix::Ref<Zeb::TaskInfo> CreateTask(Plexo::MoRef* obj, const std::string& taskTypeId,
                                         const Plexo::Schema::OptionalValue<std::string>& initiatedBy, bool cancelable,
                                         const Plexo::Schema::OptionalValue<std::string>& parentTaskKey,
                                         const Plexo::Schema::OptionalValue<std::string>& activationId) override;
   Lattix::Ref<Zeb::TaskInfo> CreateTaskWithEntityName(
      Plexo::MoRef* obj, const std::string& objName, const std::string& taskTypeId,
      const Plexo::Schema::OptionalValue<std::string>& initiatedBy, bool cancelable,
      const Plexo::Schema::OptionalValue<std::string>& parentTaskKey,
      const Plexo::Schema::OptionalValue<std::string>& activationId) override;

protected:
   ~OvoMoTaskManager() override;
};
