#include "common/YoxLroList.h"

#include <cstdint>
#include <list>
#include <unordered_map>

#include "common/YoxLRO.h"
#include "common/YoxMoBase.h"
#include "common/YoxTask.h"
#include "lattix/main/Panic.h"

namespace {

struct AddressHash {
   size_t operator()(const YoxTask* task) const
   {
      uintptr_t address = reinterpret_cast<uintptr_t>(task);
      return static_cast<size_t>(address + address / 8);
   }
};

using TaskSet = std::unordered_map<YoxTask*, Lattix::Ref<YoxTask>, AddressHash>;

struct TaskLists {
   TaskSet running;
   TaskSet queued;
   std::list<Lattix::Ref<YoxTask>> completed;
};

TaskLists& GetLists()
{
   static TaskLists* const lists = new TaskLists;
   return *lists;
}

YoxMoMutexed* RequireManager()
{
   YoxMoMutexed* manager = YoxLRO::GetTaskManager();
   LATTIX_ASSERT(manager != nullptr);
   return manager;
}

void RequireManagerWriteLock()
{
   LATTIX_ASSERT(RequireManager()->IsWriteLocked());
}

void Insert(TaskSet& set, YoxTask* task)
{
   LATTIX_ASSERT(task != nullptr);
   RequireManagerWriteLock();
   set.emplace(task, Lattix::Ref<YoxTask>(task));
}

void Erase(TaskSet& set, YoxTask* task)
{
   RequireManagerWriteLock();
   LATTIX_ASSERT(set.erase(task) == 1);
}

void AppendCreated(Plexo::DataArray<Plexo::MoRef>* array, YoxTask* task)
{
   if (task->GetRegistrationState() == YoxMoBase::CREATED) {
      array->Append(task->GetMoRef().Get());
   }
}

} // namespace

namespace YoxLroList {

void AddRunningTask(YoxTask* task)
{
   Insert(GetLists().running, task);
}

void RemoveRunningTask(YoxTask* task)
{
   Erase(GetLists().running, task);
}

void AddQueuedTask(YoxTask* task)
{
   Insert(GetLists().queued, task);
}

void RemoveQueuedTask(YoxTask* task)
{
   Erase(GetLists().queued, task);
}

bool HasRunningTask(YoxTask* task)
{
   RequireManagerWriteLock();
   return GetLists().running.count(task) != 0;
}

bool HasQueuedTask(YoxTask* task)
{
   RequireManagerWriteLock();
   return GetLists().queued.count(task) != 0;
}

void AddCompletedTask(YoxTask* task)
{
   LATTIX_ASSERT(task != nullptr);
   if (task->GetRegistrationState() == YoxMoBase::DESTROYED) {
      return;
   }
   RequireManagerWriteLock();
   GetLists().completed.emplace_back(task);
}

size_t GetCompletedTaskCount()
{
   YoxMoMutexed* manager = RequireManager();
   manager->LockRead();
   size_t count = GetLists().completed.size();
   manager->Unlock();
   return count;
}

void CollectTaskRefs(Lattix::Ref<Plexo::DataArray<Plexo::MoRef>>& out)
{
   YoxMoMutexed* manager = RequireManager();
   LATTIX_ASSERT(out.Get() != nullptr);
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> array(Plexo::DataArray<Plexo::MoRef>::Create());
   manager->LockRead();
   TaskLists& lists = GetLists();
   for (auto& entry : lists.running) {
      AppendCreated(array.Get(), entry.first);
   }
   for (auto& task : lists.completed) {
      AppendCreated(array.Get(), task.Get());
   }
   for (auto& entry : lists.queued) {
      AppendCreated(array.Get(), entry.first);
   }
   manager->Unlock();
   out = array;
}

} // namespace YoxLroList
