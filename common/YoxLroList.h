#pragma once

#include <cstddef>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

class YoxTask;

// The LRO layer's process-wide task sets and lists. All of them change only
// under the process task manager's write lock (YoxLRO::GetTaskManager).
namespace YoxLroList {

// Insert into or erase from the running-task and the queued-task set; erasing
// a task that is not present is fatal.
void AddRunningTask(YoxTask* task);
void RemoveRunningTask(YoxTask* task);
void AddQueuedTask(YoxTask* task);
void RemoveQueuedTask(YoxTask* task);
bool HasRunningTask(YoxTask* task);
bool HasQueuedTask(YoxTask* task);

// Appends a finished task to the completed list; a task whose registration is
// destroyed is left out.
void AddCompletedTask(YoxTask* task);
size_t GetCompletedTaskCount();

// The task manager's "recentTask": replaces out with a new array holding the
// MoRef of every task not yet registered, from the running-task set, then the
// completed list, then the queued-task set. Takes the manager's read lock.
void CollectTaskRefs(Lattix::Ref<Plexo::DataArray<Plexo::MoRef>>& out);

} // namespace YoxLroList
