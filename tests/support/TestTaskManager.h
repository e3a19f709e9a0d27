#pragma once

#include <string>

#include "common/YoxLRO.h"
#include "common/YoxLroList.h"
#include "common/YoxMoBase.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "tests/support/ApiTypes.h"

namespace OvoTest {

// The agent's task manager as the LRO layer sees it: "ovoTaskManager" on the
// mutexed base with lock rank 3, its recent tasks the LRO layer's list, and
// "recentTask" recorded without its write lock.
class TestTaskManager : public Zeb::TaskManager, public YoxMoMutexed {
public:
   TestTaskManager() : YoxMoMutexed("ovoTaskManager", 3, false, true) {}

   bool RequiresWriteLock(const std::string& propertyName) override { return propertyName != "recentTask"; }

   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> GetRecentTask() override
   {
      Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> tasks(Plexo::DataArray<Plexo::MoRef>::Create());
      YoxLroList::CollectTaskRefs(tasks);
      return tasks;
   }
   Lattix::Ref<Plexo::DynamicData> GetDescription() override { ThrowNotSupported(); }
   int32_t GetMaxCollector() override { ThrowNotSupported(); }
   Lattix::Ref<Plexo::MoRef> CreateCollector(Plexo::DynamicData*) override { ThrowNotSupported(); }
   Lattix::Ref<Zeb::TaskInfo> CreateTask(Plexo::MoRef*, const std::string&,
                                         const Plexo::Schema::OptionalValue<std::string>&, bool,
                                         const Plexo::Schema::OptionalValue<std::string>&,
                                         const Plexo::Schema::OptionalValue<std::string>&) override
   {
      ThrowNotSupported();
   }
   Lattix::Ref<Zeb::TaskInfo> CreateTaskWithEntityName(Plexo::MoRef*, const std::string&, const std::string&,
                                                       const Plexo::Schema::OptionalValue<std::string>&, bool,
                                                       const Plexo::Schema::OptionalValue<std::string>&,
                                                       const Plexo::Schema::OptionalValue<std::string>&) override
   {
      ThrowNotSupported();
   }

   // Made and installed as the process task manager once per process; the
   // type system must be started.
   static TestTaskManager* Install()
   {
      static TestTaskManager* const manager = [] {
         StartApiTypes();
         TestTaskManager* made = new TestTaskManager;
         made->IncRef();
         YoxLRO::SetTaskManager(made);
         return made;
      }();
      return manager;
   }

private:
   [[noreturn]] static void ThrowNotSupported()
   {
      Lattix::Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
      fault->Throw();
   }
};

} // namespace OvoTest
