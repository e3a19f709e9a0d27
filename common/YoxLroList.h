#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

class YoxLRO;
class YoxTask;

// The process-wide scheduler of long-running operations: four queues, the
// admission of new operations, the share of running slots each queue keeps,
// and the LRO layer's task sets and lists. Queues, counters and task sets
// change only under the process task manager's write lock
// (YoxLRO::GetTaskManager); lock order: task manager, operation, task.
namespace YoxLroList {

constexpr int32_t kQueueCount = 4;

// The share of threads the operations may use.
struct LroThreadUseDescriptor {
   uint32_t minRootLros = 8;
   uint32_t maxRootLros = 32;
   uint32_t reservedThreads[kQueueCount] = {0, 0, 6, 2};
   uint32_t threadsPerLro[kQueueCount] = {1, 1, 1, 1};
};

// Admission units; a negative limit admits everything.
struct ResourceConstraintDescriptor {
   int32_t limit = -1;
   int32_t reserved[kQueueCount] = {0, 0, 0, 0};
};

// The values InitEx settled.
struct Settings {
   int32_t queueLimit[kQueueCount];
   int32_t reserved[kQueueCount];
   int32_t maxThreads;
   uint32_t completedLifetime;
   uint32_t minCompletedLifetime;
   uint32_t completedMaxEntries;
   uint32_t unregisterLifetime;
   int32_t resourceLimit;
   int32_t resourceReserved[kQueueCount];
};

// One queue: per schedule key a context of waiting operations, and the
// contexts grouped by how many operations of their key run (their level).
class YoxLROQueue {
public:
   using ScheduleKey = std::pair<std::string, std::string>;

   // The operations of one key waiting in order.
   class ScheduleContext : public Lattix::ObjectImpl {
   public:
      std::list<Lattix::Ref<YoxLRO>> lros;
      uint32_t level = 0;
   };

   void Enqueue(YoxLRO* lro);
   // A waiting operation leaves; an emptied context goes when no operation of
   // its key runs.
   void Remove(YoxLRO* lro);
   // A running operation leaves; its context drops a level, or goes when it
   // was the last one of its key.
   void Release(YoxLRO* lro);
   // The first queued operation of the lowest level, its context raised a level.
   Lattix::Ref<YoxLRO> TakeFirstRunnable();

   int32_t GetQueuedCount() const { return queuedCount_; }
   size_t GetContextCount() const { return contexts_.size(); }
   // Key order, then the order within each context.
   void CollectLros(std::vector<Lattix::Ref<YoxLRO>>& out) const;

private:
   void LeaveLevel(ScheduleContext* context);

   std::map<ScheduleKey, Lattix::Ref<ScheduleContext>> contexts_;
   std::map<uint32_t, std::list<Lattix::Ref<ScheduleContext>>> levels_;
   int32_t queuedCount_ = 0;
};

// The queue names of the statistics report, by queue kind.
const char* GetQueueName(int32_t kind);

// At start-up, once, before any operation starts: the queue limits, the
// running budget and the completed-task lifetimes from the settings; the
// first call also starts the periodic unregistration "UnregisterTasks".
void Init(const LroThreadUseDescriptor& descriptor);
void InitEx(const LroThreadUseDescriptor& descriptor, const ResourceConstraintDescriptor& constraint);
Settings GetSettings();

// Adds the operations' budget to the application pool's worker (task) limits.
void GrowThreadPool(uint32_t minThreads, uint32_t maxThreads);

// Whether queue kind may start one more operation: its own running count and
// the other queues' reserved-or-running counts stay below maxThreads.
bool MayStart(int32_t kind, const int32_t (&active)[kQueueCount], const int32_t (&reserved)[kQueueCount],
              int32_t maxThreads);

// Admits and queues an operation (YoxLRO::Start's step); false when refused.
bool Queue(YoxLRO* lro);
int32_t QueuedCount();
int32_t GetActiveCount(int32_t kind);
size_t GetContextCount(int32_t kind);
int32_t GetTotalThreads();
int32_t GetRunningThreads();

// The worker's steps, each with the task manager's write lock held:
// TakeNext picks the next runnable operation (false: nothing may start now);
// BeginRun makes it running (its task joins the running-task set, the queue's
// active count rises, YoxLRO::MarkRunning) and counts the running thread;
// after the body EndRun uncounts it. WorkerExited ends a posted worker, still
// under the lock it picked with, so that an operation queued meanwhile either
// was seen by its last pick or sees it gone and gets a new worker.
bool TakeNext(Lattix::Ref<YoxLRO>& out);
void BeginRun(YoxLRO* lro);
void EndRun();
void WorkerExited();
// With the task manager's and the operation's locks held: a running,
// tracking operation goes back into its queue and waits there.
void Requeue(YoxLRO* lro);
// With the task manager's and the operation's locks held: the operation
// leaves the list, queued or running, finished.
void Complete(YoxLRO* lro);
// Takes both locks for Complete, then runs the task-change hook.
void FinishRun(YoxLRO* lro);

// What ScheduleWorker posts on the application pool's IO queue; nothing is
// posted until one is installed.
using WorkerEntry = void (*)();
void SetWorkerEntry(WorkerEntry entry);
// The worker (YoxLroExecution.cpp): under the task manager's write lock picks,
// runs and finishes or requeues operations until none may start.
void ThreadMainEntry();
// Posts one more worker while the budget and the waiting work allow it.
void ScheduleWorker();

// "ThreadPool/YoxLro/<queue>" with "Running" and "Queued".
void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder);

// Extension points; empty unless installed.
using TaskChangeHook = std::function<void(YoxTask*, bool)>;
using TaskHook = std::function<void(YoxTask*)>;
void SetTaskChangeHook(const TaskChangeHook& hook);
void SetTaskQueuedHooks(const TaskHook& first, const TaskHook& second);
void SetUnregisterHook(const TaskHook& hook);
// Runs the task-change hook when installed.
void RunTaskChangeHook(YoxTask* task, bool progress);

// Insert into or erase from the running-task and the queued-task set; erasing
// a task that is not present is fatal.
void AddRunningTask(YoxTask* task);
void RemoveRunningTask(YoxTask* task);
void AddQueuedTask(YoxTask* task);
void RemoveQueuedTask(YoxTask* task);
bool HasRunningTask(YoxTask* task);
bool HasQueuedTask(YoxTask* task);

// Appends a finished task to the completed list, the reaping timer started
// when the list was empty; a task whose registration is destroyed is left out.
void AddCompletedTask(YoxTask* task);
size_t GetCompletedTaskCount();
size_t GetUnregisterTaskCount();

// Drops the completed tasks past their lifetime (or past the most entries)
// into the unregister list; runs again while tasks stay listed.
void ReapCompletedTask();
// Unregisters the reaped tasks past "task.unregisterLifetime", then runs
// again after 60 s.
void UnregisterTasks();
void RescheduleUnregisterTasks();
void UnregisterSingleTask(YoxTask* task);
// recentTask["<key>"]
std::string RecentTaskPath(YoxTask* task);

// The task manager's "recentTask": replaces out with a new array holding the
// MoRef of every task still in service (not destroyed), from the running-task
// set, the completed list, the queued-task set, then the tasks of the waiting
// operations queue by queue. Takes the manager's read lock.
void CollectTaskRefs(Lattix::Ref<Plexo::DataArray<Plexo::MoRef>>& out);

} // namespace YoxLroList
