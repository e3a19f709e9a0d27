/*
 * Keeps long-running operations and their tasks from queueing to removal: Queue admits an
 * operation into one of several queues, workers drive it through TakeNext, BeginRun and FinishRun,
 * and its task moves on to the completed and unregister lists. Process-wide state sits in one
 * ListState, guarded by the task manager's lock, while atomics mirror the counts that
 * ScheduleWorker reads without it. Where both locks are needed, the manager's lock is taken before
 * an operation's own lock. Two timed jobs age tasks out: ReapCompletedTask empties the completed
 * list and UnregisterTasks takes tasks out of registration. Init or InitEx loads the limits, and
 * SetWorkerEntry must supply an entry before any worker is posted.
 */
#include "common/YoxLroList.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "common/YoxConfig.h"
#include "common/YoxLRO.h"
#include "common/YoxLog.h"
#include "common/YoxMoBase.h"
#include "common/YoxMutex.h"
#include "common/YoxPlexo.h"
#include "common/YoxTask.h"
#include "lattix/system/RWLockGuard.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/ThreadStats.h"
#include "profiling/YoxProfiler.h"

namespace {

using YoxLroList::kQueueCount;
using YoxLroList::YoxLROQueue;

constexpr uint64_t kMicrosPerSecond = 1000000;
constexpr uint64_t kUnregisterIntervalMicros = 60000000;

struct AddressHash {
   size_t operator()(const YoxTask* task) const
   {
      // Adding an eighth of the address mixes higher bits into the low ones, which are alike in
      // aligned pointers. Addresses 64 and 72 hash to 72 and 81.
      uintptr_t address = reinterpret_cast<uintptr_t>(task);
      return static_cast<size_t>(address + address / 8);
   }
};

using TaskSet = std::unordered_map<YoxTask*, Lattix::Ref<YoxTask>, AddressHash>;

// Everything below is guarded by the task manager's lock, except the atomics.
struct ListState {
   // The key is the raw pointer used for lookup; the Ref in the value is what keeps the task alive
   // while it is listed.
   TaskSet running;
   TaskSet queued;
   // Appended at the back and reaped from the front, so the reaper can stop at the first task that
   // is too young.
   std::list<Lattix::Ref<YoxTask>> completed;
   std::list<Lattix::Ref<YoxTask>> unregister;
   Lattix::Ref<Lattix::System::ScheduledItem> reapTimer;

   YoxLROQueue queues[kQueueCount];
   // A limit of zero or less switches the length check in Queue off for that kind.
   int32_t queueLimit[kQueueCount] = {5000, 5000, 5000, 5000};
   // Threads the other kinds must leave free for this one, even while it runs nothing; MayStart
   // does the sum.
   int32_t reserved[kQueueCount] = {0, 0, 6, 2};
   int32_t active[kQueueCount] = {0, 0, 0, 0};
   // Read by ScheduleWorker outside the lock.
   std::atomic<int32_t> maxThreads{32};
   // Counts workers from the moment they are posted until WorkerExited, so it includes those that
   // have not started yet.
   std::atomic<int32_t> totalThreads{0};
   // Counts only the stretch between BeginRun and EndRun, so it can be lower than totalThreads.
   std::atomic<int32_t> runningThreads{0};
   std::atomic<int32_t> queuedCounts[kQueueCount] = {{0}, {0}, {0}, {0}};
   // A negative limit turns resource admission off.
   int32_t resourceLimit = -1;
   int32_t resourceReserved[kQueueCount] = {0, 0, 0, 0};
   // Covers queued and running operations alike: Queue adds the use and only Complete takes it
   // off.
   int32_t resourceConsuming[kQueueCount] = {0, 0, 0, 0};

   // The lifetimes are in seconds and are measured from the task's completion.
   uint32_t completedLifetime = 600;
   uint32_t minCompletedLifetime = 60;
   uint32_t completedMaxEntries = 200;
   uint32_t unregisterLifetime = 600;

   std::atomic<YoxLroList::WorkerEntry> workerEntry{nullptr};
   std::mutex hookLock;
   YoxLroList::TaskChangeHook taskChangeHook;
   YoxLroList::TaskHook firstQueuedHook;
   YoxLroList::TaskHook secondQueuedHook;
   YoxLroList::TaskHook unregisterHook;
   // These flags let callers skip hookLock when no hook is set.
   std::atomic<bool> hasTaskChangeHook{false};
   std::atomic<bool> hasQueuedHooks{false};
   std::atomic<bool> hasUnregisterHook{false};
};

ListState& GetState()
{
   // Allocated once and not deleted, so pool threads that still run during static destruction find
   // it intact.
   static ListState* const state = new ListState;
   return *state;
}

template <typename... Arguments>
void Log(int32_t level, const char* format, const Arguments&... arguments)
{
   // The level check saves the formatting only; arguments such as JoinList results are already
   // built by the caller.
   Lattix::Service::Logger* logger = YoxLog::GetLroLogger();
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Lattix::Service::Logger::Log(logger, level, format, arguments...);
   }
}

YoxMoMutexed* RequireManager()
{
   YoxMoMutexed* manager = YoxLRO::GetTaskManager();
   LATTIX_ASSERT(manager != nullptr);
   return manager;
}

// Takes no lock itself. Functions that call it expect their caller to hold the manager's lock in
// write mode.
void RequireManagerWriteLock()
{
   LATTIX_ASSERT(RequireManager()->IsWriteLocked());
}

// The thread's statistics scope: the thread's builders stay valid, and are
// merged only when the outermost scope closes.
class ThreadStatsScope {
public:
   ThreadStatsScope() { Lattix::PerfCounter::BeginThreadStats(); }
   ~ThreadStatsScope() { Lattix::PerfCounter::EndThreadStats(); }
   // A copy would end the same statistics scope twice.
   ThreadStatsScope(const ThreadStatsScope&) = delete;
   ThreadStatsScope& operator=(const ThreadStatsScope&) = delete;
};

void Insert(TaskSet& set, YoxTask* task)
{
   LATTIX_ASSERT(task != nullptr);
   RequireManagerWriteLock();
   // emplace leaves an existing entry alone, so adding a task twice still gives one entry, and a
   // second Erase would then fail its assertion.
   set.emplace(task, Lattix::Ref<YoxTask>(task));
}

void Erase(TaskSet& set, YoxTask* task)
{
   RequireManagerWriteLock();
   LATTIX_ASSERT(set.erase(task) == 1);
}

// A task that is created but not yet registered counts as in service too.
bool InService(YoxTask* task)
{
   return task->GetRegistrationState() != YoxMoBase::DESTROYED;
}

void AppendInService(Plexo::DataArray<Plexo::MoRef>* array, YoxTask* task)
{
   if (task != nullptr && InService(task)) {
      array->Append(task->GetMoRef().Get());
   }
}

std::string JoinList(const int32_t (&values)[kQueueCount])
{
   std::string text;
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      if (kind != 0) {
         text += ",";
      }
      text += std::to_string(values[kind]);
   }
   return text;
}

// Whole seconds since the task completed.
int64_t AgeSeconds(YoxTask* task, int64_t nowMicros)
{
   // The division drops fractions: 59,900,000 microseconds give 59. A completion time ahead of the
   // clock gives zero or less, which the callers treat as young.
   return (nowMicros - task->GetCompleteTime().ToMicros()) / static_cast<int64_t>(kMicrosPerSecond);
}

void ScheduleReaping(ListState& state)
{
   // The product is computed in 64 bits because kMicrosPerSecond is; 60 seconds become 60,000,000
   // microseconds.
   ScheduleTimedWorkItem(&YoxLroList::ReapCompletedTask, state.minCompletedLifetime * kMicrosPerSecond,
                         state.reapTimer, false);
}

// Must follow every change to a queue's length, since QueuedCount and through it ScheduleWorker
// see only this copy.
void SyncQueuedCount(ListState& state, int32_t kind)
{
   state.queuedCounts[kind].store(state.queues[kind].GetQueuedCount());
}

// Charges each other kind the larger of its reservation and its consumption, so unused
// reservations still hold their share. With a limit of 10, 3 consumed by this kind and another
// kind reserving 4 but consuming 1, the sum is 3 + 4 = 7 and the operation is admitted. The
// candidate's own use is not part of the sum.
bool AdmitResources(ListState& state, YoxLRO* lro)
{
   int32_t kind = lro->GetQueueKind();
   if (state.resourceLimit < 0 || lro->GetResourceUse() == 0) {
      return true;
   }
   int32_t sum = state.resourceConsuming[kind];
   for (int32_t other = 0; other < kQueueCount; ++other) {
      if (other != kind) {
         sum += std::max(state.resourceReserved[other], state.resourceConsuming[other]);
      }
   }
   if (sum < state.resourceLimit) {
      return true;
   }
   Log(Lattix::Service::LOG_WARNING,
       "Failed resource admission; lro: %1, desc: %2, prio: %3, restype: %4, reserved: %5, consuming: %6, limit: %7",
       lro->GetId(), lro->GetName(), kind, 0, JoinList(state.resourceReserved), JoinList(state.resourceConsuming),
       state.resourceLimit);
   return false;
}

} // namespace

namespace YoxLroList {

// ---- one queue ----

void YoxLROQueue::Enqueue(YoxLRO* lro)
{
   // Operations with the same schedule key share one context. A context's level is the number of
   // operations taken for its key and not yet released, and the context sits in the list of that
   // level.
   Lattix::Ref<ScheduleContext>& context = contexts_[lro->GetScheduleKey()];
   if (context.Get() == nullptr) {
      context = new ScheduleContext;
      // LeaveLevel finds a context through its level field, so a new one has to start at level 0
      // to match this list.
      levels_[0].push_back(context);
   }
   context->lros.emplace_back(lro);
   ++queuedCount_;
}

// Searches by the context's current level, so it has to run before that field changes. Emptied
// levels are dropped from the map.
void YoxLROQueue::LeaveLevel(ScheduleContext* context)
{
   auto level = levels_.find(context->level);
   if (!(level != levels_.end())) {
      LATTIX_NOT_REACHED();
   }
   auto position = std::find_if(level->second.begin(), level->second.end(),
                                [context](const Lattix::Ref<ScheduleContext>& held) { return held.Get() == context; });
   if (!(position != level->second.end())) {
      LATTIX_NOT_REACHED();
   }
   level->second.erase(position);
   if (level->second.empty()) {
      levels_.erase(level);
   }
}

// Takes out an operation that is still waiting; one that was already taken by TakeFirstRunnable is
// no longer in the context's list and ends in LATTIX_NOT_REACHED.
void YoxLROQueue::Remove(YoxLRO* lro)
{
   auto found = contexts_.find(lro->GetScheduleKey());
   LATTIX_ASSERT(found != contexts_.end());
   // This reference keeps the context alive after its map entry is erased below, as LeaveLevel
   // still needs it.
   Lattix::Ref<ScheduleContext> context = found->second;
   auto position = std::find_if(context->lros.begin(), context->lros.end(),
                                [lro](const Lattix::Ref<YoxLRO>& held) { return held.Get() == lro; });
   if (!(position != context->lros.end())) {
      LATTIX_NOT_REACHED();
   }
   context->lros.erase(position);
   --queuedCount_;
   LATTIX_ASSERT(queuedCount_ >= 0);
   // A context whose key still runs an operation stays for that one's Release.
   if (context->lros.empty() && context->level == 0) {
      contexts_.erase(found);
      LeaveLevel(context.Get());
   }
}

// Undoes the level step made by TakeFirstRunnable. A key with two running operations goes from
// level 2 to the back of level 1; a key at level 1 with nothing waiting is forgotten.
void YoxLROQueue::Release(YoxLRO* lro)
{
   auto found = contexts_.find(lro->GetScheduleKey());
   LATTIX_ASSERT(found != contexts_.end());
   Lattix::Ref<ScheduleContext> context = found->second;
   LATTIX_ASSERT(context->level >= 1);
   LeaveLevel(context.Get());
   if (context->level == 1 && context->lros.empty()) {
      contexts_.erase(found);
      return;
   }
   --context->level;
   levels_[context->level].push_back(context);
}

// Walks the levels from the start of the map and returns the first operation in state QUEUED,
// moving its key up one level. Keys that have nothing to run rotate to the back of their level.
// Null means that no waiting operation is in that state, which can happen while the queue's count
// is above zero.
Lattix::Ref<YoxLRO> YoxLROQueue::TakeFirstRunnable()
{
   for (auto level = levels_.begin(); level != levels_.end(); ++level) {
      std::list<Lattix::Ref<ScheduleContext>>& contexts = level->second;
      if (contexts.empty()) {
         continue;
      }
      // Failed keys are pushed to the back of the list being walked, so its end is never reached;
      // remembering the original last key stops the loop after one round.
      ScheduleContext* last = contexts.back().Get();
      for (auto position = contexts.begin(); position != contexts.end();) {
         // Holds the context while it is between two lists; erasing its position could otherwise
         // drop the last list reference.
         Lattix::Ref<ScheduleContext> context = *position;
         for (auto entry = context->lros.begin(); entry != context->lros.end(); ++entry) {
            Lattix::Ref<YoxLRO> lro = *entry;
            YoxMutex::ScopedLock hold(lro->GetLock());
            // Entries in another state keep their place in the list and are looked at again on a
            // later call.
            if (lro->GetQueueStateLocked() != YoxLRO::QUEUED) {
               continue;
            }
            context->lros.erase(entry);
            --queuedCount_;
            contexts.erase(position);
            if (contexts.empty()) {
               // This destroys the list that contexts refers to, so neither it nor the iterators
               // may be used from here on.
               levels_.erase(level);
            }
            ++context->level;
            levels_[context->level].push_back(context);
            return lro;
         }
         // Nothing runnable here: the key goes behind its equals.
         bool wasLast = context.Get() == last;
         // With keys A, B, C and nothing to run in A, the order becomes B, C, A and B is tried
         // next. A full round without success restores A, B, C.
         position = contexts.erase(position);
         contexts.push_back(context);
         if (wasLast) {
            break;
         }
      }
   }
   return nullptr;
}

// Yields waiting operations only, as running ones have left their context's list.
void YoxLROQueue::CollectLros(std::vector<Lattix::Ref<YoxLRO>>& out) const
{
   for (const auto& entry : contexts_) {
      for (const auto& lro : entry.second->lros) {
         out.push_back(lro);
      }
   }
}

const char* GetQueueName(int32_t kind)
{
   static const char* const names[kQueueCount] = {"Internal", "Blocker", "ShortRunning", "LongRunning"};
   LATTIX_ASSERT(kind >= 0 && kind < kQueueCount);
   return names[kind];
}

// ---- initialisation ----

void Init(const LroThreadUseDescriptor& descriptor)
{
   InitEx(descriptor, ResourceConstraintDescriptor());
}

// Sets the active counts back to zero along with the limits, so it belongs before any operation
// runs.
void InitEx(const LroThreadUseDescriptor& descriptor, const ResourceConstraintDescriptor& constraint)
{
   ListState& state = GetState();
   Lattix::System::WriteLockGuard hold(RequireManager());
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      state.active[kind] = 0;
      state.queueLimit[kind] = 5000;
      state.reserved[kind] = static_cast<int32_t>(descriptor.reservedThreads[kind]);
   }
   // The remaining kind has no setting here and keeps the 5000 assigned in the loop.
   state.queueLimit[YoxLRO::QUEUE_SHORT_RUNNING] = static_cast<int32_t>(YoxConfig::GetLong(5000, "task.limit.short"));
   state.queueLimit[YoxLRO::QUEUE_LONG_RUNNING] = static_cast<int32_t>(YoxConfig::GetLong(5000, "task.limit.long"));
   state.queueLimit[YoxLRO::QUEUE_INTERNAL] = static_cast<int32_t>(YoxConfig::GetLong(5000, "task.limit.internal"));

   int64_t maxRoot = descriptor.maxRootLros;
   int64_t minRoot = descriptor.minRootLros;
   // Without a setting the maximum applies. With bounds 8 and 32, a setting of 100 becomes 32 and
   // one of 4 becomes 8.
   int64_t maxThreads = YoxConfig::GetLong(maxRoot, "task.maxThreads");
   if (maxThreads > maxRoot) {
      Log(Lattix::Service::LOG_WARNING, "[YoxLRO] %1 requested for task.maxThreads exceedsmax allowed; capping to %2",
          maxThreads, maxRoot);
      maxThreads = maxRoot;
   } else if (maxThreads < minRoot) {
      Log(Lattix::Service::LOG_WARNING,
          "[YoxLRO] %1 requested for task.maxThreads is less thanmin required; raising to %2", maxThreads, minRoot);
      maxThreads = minRoot;
   }
   state.maxThreads = static_cast<int32_t>(maxThreads);
   Log(Lattix::Service::LOG_INFO, "Initialize scheduling config; max: %1, reserved: [%2], queue size: [%3]",
       state.maxThreads.load(), JoinList(state.reserved), JoinList(state.queueLimit));

   auto readSeconds = [](int64_t defaultValue, const char* key) {
      int64_t value = YoxConfig::GetLong(defaultValue, key);
      // Clamps before the narrowing cast: -5 becomes 0, and anything above UINT32_MAX becomes
      // UINT32_MAX instead of wrapping.
      return static_cast<uint32_t>(std::max<int64_t>(0, std::min<int64_t>(value, UINT32_MAX)));
   };
   state.completedLifetime = readSeconds(600, "task.completedLifetime");
   state.minCompletedLifetime = readSeconds(60, "task.minCompletedLifetime");
   state.completedMaxEntries = readSeconds(200, "task.completedMaxEntries");
   // Capped by the completed lifetime: settings of 900 and 600 give 600.
   state.unregisterLifetime = std::min(readSeconds(600, "task.unregisterLifetime"), state.completedLifetime);
   Log(Lattix::Service::LOG_INFO,
       "Initialize completed task lifetime config; completed task lifetime: %1s, min completed task lifetime: %2s, "
       "max completed tasks: %3, unregistered task lifetime: %4s",
       state.completedLifetime, state.minCompletedLifetime, state.completedMaxEntries, state.unregisterLifetime);

   state.resourceLimit = constraint.limit;
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      state.resourceReserved[kind] = constraint.reserved[kind];
   }
   std::string constraintText = Lattix::FormatToString("\n restype: %1, limit: %2, reserved: [%3]", 0,
                                                       state.resourceLimit, JoinList(state.resourceReserved));
   Log(Lattix::Service::LOG_INFO, "Initialize resource constraint config;%1", constraintText);
   // UnregisterTasks takes this same lock, so it is let go before that job is scheduled.
   hold.Release();

   // Complete asserts that the manager's write lock and the operation's lock are held, so whoever
   // calls the handler must hold both.
   YoxLRO::SetQueuedCancelHandler(&Complete);
   // One periodic unregistration per process.
   static std::once_flag unregistration;
   std::call_once(unregistration, [] { ScheduleNamedWorkItem("UnregisterTasks", &UnregisterTasks); });
}

Settings GetSettings()
{
   ListState& state = GetState();
   Lattix::System::ReadLockGuard hold(RequireManager());
   Settings settings;
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      settings.queueLimit[kind] = state.queueLimit[kind];
      settings.reserved[kind] = state.reserved[kind];
      settings.resourceReserved[kind] = state.resourceReserved[kind];
   }
   settings.maxThreads = state.maxThreads.load();
   settings.completedLifetime = state.completedLifetime;
   settings.minCompletedLifetime = state.minCompletedLifetime;
   settings.completedMaxEntries = state.completedMaxEntries;
   settings.unregisterLifetime = state.unregisterLifetime;
   settings.resourceLimit = state.resourceLimit;
   return settings;
}

// Adds to the pool's present limits rather than setting them, so two calls with 4 and 8 raise the
// minimum by 8 and the maximum by 16.
void GrowThreadPool(uint32_t minThreads, uint32_t maxThreads)
{
   Lattix::System::ThreadPool* pool = Lattix::Service::GetApp()->GetThreadPool();
   Lattix::System::ThreadPool::Limits limits;
   pool->GetLimits(limits);
   // The pool's workers follow its task limits; the IO limits only count its IO threads.
   limits.taskMin += static_cast<int32_t>(minThreads);
   limits.taskMax += static_cast<int32_t>(maxThreads);
   pool->UpdateLimits(limits);
}

// Other kinds count with the larger of reserved and active. With reservations 0, 0, 6, 2, a
// maximum of 32 and nothing else active, kind 0 faces 0 + 6 + 2 = 8 and may start while fewer than
// 24 of its own run; kind 2 faces 2 and may reach 30.
bool MayStart(int32_t kind, const int32_t (&active)[kQueueCount], const int32_t (&reserved)[kQueueCount],
              int32_t maxThreads)
{
   LATTIX_ASSERT(kind >= 0 && kind < kQueueCount);
   int32_t others = 0;
   for (int32_t other = 0; other < kQueueCount; ++other) {
      if (other != kind) {
         others += std::max(reserved[other], active[other]);
      }
   }
   return active[kind] + others < maxThreads;
}

// ---- queueing ----

bool Queue(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   YoxMoMutexed* manager = RequireManager();
   ListState& state = GetState();
   // Declared first so that it closes last, after the guards below have finished with the thread's
   // builder.
   ThreadStatsScope threadStats;
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetCurrentStatsBuilder();
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard stats(*builder, kLroStats);
   Lattix::PerfCounter::StatsNameGuard queueTime(*builder, "QueueTime");
   YoxProfiler profile("YoxLroList::Queue", "TotalTime", builder);

   lro->SetQueuedTime(lro->AddEvent("LRO:Start"));
   lro->AddEventStart("Queued");
   int32_t kind = lro->GetQueueKind();
   LATTIX_ASSERT(kind >= 0 && kind < kQueueCount);
   YoxTask* task = lro->GetTask();
   {
      Lattix::System::WriteLockGuard hold(manager);
      YoxLROQueue& queue = state.queues[kind];
      if (state.queueLimit[kind] > 0 && queue.GetQueuedCount() > state.queueLimit[kind]) {
         return false;
      }
      if (!AdmitResources(state, lro)) {
         return false;
      }
      // Done only after both checks have passed, and before the operation becomes visible in the
      // queue.
      if (task != nullptr) {
         task->AttachLro(lro);
         if (task->GetRegistrationState() == YoxMoBase::CREATED) {
            YoxPlexo::RegisterManagedObjectById(task);
         }
      }
      queue.Enqueue(lro);
      SyncQueuedCount(state, kind);
      state.resourceConsuming[kind] += lro->GetResourceUse();
      // Queued before a worker can see it: a worker that passed over it
      // unmarked could end after this thread found no room for another.
      YoxMutex::ScopedLock lroHold(lro->GetLock());
      LATTIX_ASSERT(lro->GetQueueStateLocked() == YoxLRO::NOT_QUEUED);
      lro->MarkQueued();
   }
   // Once the lock is gone a worker may already take the operation, so everything from here on can
   // overlap with its run.
   lro->OnQueued();
   if (task != nullptr && InService(task)) {
      manager->RecordAdd(RecentTaskPath(task));
   }
   if (task != nullptr && state.hasQueuedHooks.load()) {
      TaskHook hook;
      {
         // The hook is copied under the lock and called outside it, so a hook may itself replace
         // hooks without deadlocking on this non-recursive mutex.
         std::lock_guard<std::mutex> guard(state.hookLock);
         hook = state.firstQueuedHook;
      }
      if (hook) {
         hook(task);
      }
   }
   if (task != nullptr && state.hasQueuedHooks.load()) {
      TaskHook hook;
      {
         std::lock_guard<std::mutex> guard(state.hookLock);
         hook = state.secondQueuedHook;
      }
      if (hook) {
         hook(task);
      }
   }
   // Comes after the queued count has been updated, because ScheduleWorker posts nobody unless
   // that count calls for another worker.
   ScheduleWorker();
   return true;
}

// Adds up separate atomics without a lock, so the total may mix moments while queues are changing.
int32_t QueuedCount()
{
   ListState& state = GetState();
   int32_t sum = 0;
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      sum += state.queuedCounts[kind].load();
   }
   return sum;
}

int32_t GetActiveCount(int32_t kind)
{
   LATTIX_ASSERT(kind >= 0 && kind < kQueueCount);
   Lattix::System::ReadLockGuard hold(RequireManager());
   return GetState().active[kind];
}

size_t GetContextCount(int32_t kind)
{
   LATTIX_ASSERT(kind >= 0 && kind < kQueueCount);
   Lattix::System::ReadLockGuard hold(RequireManager());
   return GetState().queues[kind].GetContextCount();
}

int32_t GetTotalThreads()
{
   return GetState().totalThreads.load();
}

int32_t GetRunningThreads()
{
   return GetState().runningThreads.load();
}

// ---- the worker's steps ----

bool TakeNext(Lattix::Ref<YoxLRO>& out)
{
   RequireManagerWriteLock();
   ListState& state = GetState();
   out = nullptr;
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      YoxLROQueue& queue = state.queues[kind];
      if (queue.GetQueuedCount() == 0 || !MayStart(kind, state.active, state.reserved, state.maxThreads.load())) {
         continue;
      }
      Lattix::Ref<YoxLRO> lro = queue.TakeFirstRunnable();
      SyncQueuedCount(state, kind);
      // The queue can be non-empty and still have nothing in state QUEUED.
      if (lro.Get() == nullptr) {
         continue;
      }
      {
         YoxMutex::ScopedLock hold(lro->GetLock());
         LATTIX_ASSERT(lro->GetQueueKind() == kind);
      }
      out = lro;
      return true;
   }
   return false;
}

// Takes a slot in two counters that are given back separately: active by Complete or Requeue,
// runningThreads by EndRun.
void BeginRun(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   RequireManagerWriteLock();
   ListState& state = GetState();
   if (lro->GetTask() != nullptr) {
      AddRunningTask(lro->GetTask());
   }
   {
      YoxMutex::ScopedLock hold(lro->GetLock());
      LATTIX_ASSERT(lro->GetQueueStateLocked() == YoxLRO::QUEUED);
      ++state.active[lro->GetQueueKind()];
      lro->MarkRunning();
   }
   state.runningThreads.fetch_add(1);
}

void EndRun()
{
   // fetch_sub returns the value before the decrement, so the check demands that the count was at
   // least 1.
   LATTIX_ASSERT(GetState().runningThreads.fetch_sub(1) > 0);
}

// A worker should keep one hold of the write lock from a TakeNext that found nothing through this
// call. An operation enqueued later then finds the lowered total when it calls ScheduleWorker;
// with a gap, it could count on a worker that is about to leave.
void WorkerExited()
{
   RequireManagerWriteLock();
   LATTIX_ASSERT(GetState().totalThreads.fetch_sub(1) > 0);
}

// Puts a running operation back in its queue without the length or resource checks of Queue. Its
// resource use stays charged. The queue state is not changed here, and workers pass over the entry
// until it is QUEUED.
void Requeue(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   RequireManagerWriteLock();
   LATTIX_ASSERT(lro->GetLock()->IsLockedByCurrentThread());
   LATTIX_ASSERT(lro->GetTrackingFlag());
   ListState& state = GetState();
   int32_t kind = lro->GetQueueKind();
   if (lro->GetTask() != nullptr) {
      RemoveRunningTask(lro->GetTask());
   }
   --state.active[kind];
   LATTIX_ASSERT(state.active[kind] >= 0);
   state.queues[kind].Enqueue(lro);
   SyncQueuedCount(state, kind);
   // Works under the manager's lock, since it reads atomics only and takes no lock of that kind.
   ScheduleWorker();
}

// Ends an operation from either side: a queued one, as on cancellation, is taken out of its queue,
// and a running one gives back its task entry, active slot and key level. In any other state just
// the resource use is returned and the task filed. It does not run the task change hook; FinishRun
// does that.
void Complete(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   RequireManagerWriteLock();
   LATTIX_ASSERT(lro->GetLock()->IsLockedByCurrentThread());
   ListState& state = GetState();
   int32_t kind = lro->GetQueueKind();
   lro->AddEvent("LRO:Finish");
   lro->DumpEvents();
   YoxTask* task = lro->GetTask();
   // Read before MarkFinished, since the state decides which bookkeeping has to be undone.
   int32_t queueState = lro->GetQueueStateLocked();
   if (queueState == YoxLRO::QUEUED) {
      state.queues[kind].Remove(lro);
      SyncQueuedCount(state, kind);
   } else if (queueState == YoxLRO::RUNNING) {
      if (task != nullptr) {
         RemoveRunningTask(task);
      }
      --state.active[kind];
      LATTIX_ASSERT(state.active[kind] >= 0);
      state.queues[kind].Release(lro);
   }
   state.resourceConsuming[kind] -= lro->GetResourceUse();
   LATTIX_ASSERT(state.resourceConsuming[kind] >= 0);
   lro->MarkFinished();
   if (task != nullptr) {
      AddCompletedTask(task);
      task->DetachLro();
   }
}

void FinishRun(YoxLRO* lro)
{
   LATTIX_ASSERT(lro != nullptr);
   // Complete detaches the operation from its task, so this reference keeps the task alive for the
   // hook.
   Lattix::Ref<YoxTask> task(lro->GetTask());
   {
      Lattix::System::WriteLockGuard hold(RequireManager());
      YoxMutex::ScopedLock lroHold(lro->GetLock());
      Complete(lro);
   }
   if (task.Get() != nullptr) {
      // Runs after both locks are released, so the hook is free to take them.
      RunTaskChangeHook(task.Get(), false);
   }
}

// Posts nothing by itself; operations queued earlier wait for the next ScheduleWorker call.
void SetWorkerEntry(WorkerEntry entry)
{
   GetState().workerEntry.store(entry);
}

void ScheduleWorker()
{
   ListState& state = GetState();
   WorkerEntry entry = state.workerEntry.load();
   // Returns before anything is counted, as a count without a posted worker would never be taken
   // back.
   if (entry == nullptr) {
      return;
   }
   // Counted before it is posted, so that two callers cannot both pass the check.
   int32_t total = state.totalThreads.load();
   // A failed exchange reloads total, and both limits are then checked again. With 3 workers, 2
   // running and 1 queued, 3 >= 1 + 2 and no worker is added; with 2 queued, a fourth is posted.
   for (;;) {
      if (total >= state.maxThreads.load() || total >= QueuedCount() + state.runningThreads.load()) {
         return;
      }
      if (state.totalThreads.compare_exchange_weak(total, total + 1)) {
         break;
      }
   }
   // The entry has to finish with WorkerExited, or the count raised above stays up and uses part
   // of maxThreads.
   Lattix::Service::GetApp()->GetThreadPool()->GetDefaultIOQueue()->Post(entry);
   Log(Lattix::Service::LOG_TRIVIA,
       "[YoxLRO] Work item scheduled, total threads %1, max threads %2, running threads %3, queued size %4", total + 1,
       state.maxThreads.load(), state.runningThreads.load(), QueuedCount());
}

void ReportStats(Lattix::PerfCounter::LwStatsBuilder& builder)
{
   ListState& state = GetState();
   int32_t active[kQueueCount];
   int32_t queued[kQueueCount];
   {
      // The counts are copied under the read lock so that the builder is filled without holding
      // it.
      Lattix::System::ReadLockGuard hold(RequireManager());
      for (int32_t kind = 0; kind < kQueueCount; ++kind) {
         active[kind] = state.active[kind];
         queued[kind] = state.queues[kind].GetQueuedCount();
      }
   }
   Lattix::PerfCounter::StatsScopeGuard scope(builder);
   Lattix::PerfCounter::StatsNameGuard pool(builder, "ThreadPool");
   Lattix::PerfCounter::StatsNameGuard lros(builder, "YoxLro");
   for (int32_t kind = 0; kind < kQueueCount; ++kind) {
      Lattix::PerfCounter::StatsNameGuard name(builder, GetQueueName(kind));
      builder.AddCounter("Running", active[kind]);
      builder.AddCounter("Queued", queued[kind]);
   }
}

// ---- hooks ----

void SetTaskChangeHook(const TaskChangeHook& hook)
{
   ListState& state = GetState();
   std::lock_guard<std::mutex> guard(state.hookLock);
   state.taskChangeHook = hook;
   // Set under hookLock together with the hook, so concurrent setters cannot leave the two
   // disagreeing. An empty hook clears the flag.
   state.hasTaskChangeHook.store(static_cast<bool>(hook));
}

void SetTaskQueuedHooks(const TaskHook& first, const TaskHook& second)
{
   ListState& state = GetState();
   std::lock_guard<std::mutex> guard(state.hookLock);
   state.firstQueuedHook = first;
   state.secondQueuedHook = second;
   state.hasQueuedHooks.store(static_cast<bool>(first) || static_cast<bool>(second));
}

void SetUnregisterHook(const TaskHook& hook)
{
   ListState& state = GetState();
   std::lock_guard<std::mutex> guard(state.hookLock);
   state.unregisterHook = hook;
   state.hasUnregisterHook.store(static_cast<bool>(hook));
}

void RunTaskChangeHook(YoxTask* task, bool progress)
{
   ListState& state = GetState();
   if (!state.hasTaskChangeHook.load()) {
      return;
   }
   TaskChangeHook hook;
   {
      std::lock_guard<std::mutex> guard(state.hookLock);
      hook = state.taskChangeHook;
   }
   // The hook may have been cleared between the flag test and the copy.
   if (hook) {
      hook(task, progress);
   }
}

// ---- task sets and lists ----

void AddRunningTask(YoxTask* task)
{
   Insert(GetState().running, task);
}

void RemoveRunningTask(YoxTask* task)
{
   Erase(GetState().running, task);
}

void AddQueuedTask(YoxTask* task)
{
   Insert(GetState().queued, task);
}

void RemoveQueuedTask(YoxTask* task)
{
   Erase(GetState().queued, task);
}

bool HasRunningTask(YoxTask* task)
{
   // A read lock is not enough here, although the set is only looked at.
   RequireManagerWriteLock();
   return GetState().running.count(task) != 0;
}

bool HasQueuedTask(YoxTask* task)
{
   RequireManagerWriteLock();
   return GetState().queued.count(task) != 0;
}

// A destroyed task is left out, which the reaper relies on. The first entry of an empty list
// starts the timer; after that ReapCompletedTask renews it for as long as tasks remain.
void AddCompletedTask(YoxTask* task)
{
   LATTIX_ASSERT(task != nullptr);
   if (task->GetRegistrationState() == YoxMoBase::DESTROYED) {
      return;
   }
   RequireManagerWriteLock();
   ListState& state = GetState();
   if (state.completed.empty()) {
      ScheduleReaping(state);
   }
   state.completed.emplace_back(task);
}

size_t GetCompletedTaskCount()
{
   Lattix::System::ReadLockGuard hold(RequireManager());
   return GetState().completed.size();
}

size_t GetUnregisterTaskCount()
{
   Lattix::System::ReadLockGuard hold(RequireManager());
   return GetState().unregister.size();
}

// Moves tasks from the front of the completed list to the unregister list, where they stay
// registered for now. Removals are recorded only after the lock is released.
void ReapCompletedTask()
{
   YoxMoMutexed* manager = RequireManager();
   ListState& state = GetState();
   // Recording the removals below reaches for the thread's builder as well.
   ThreadStatsScope threadStats;
   Lattix::PerfCounter::LwStatsBuilder* builder = YoxProfiler::GetCurrentStatsBuilder();
   Lattix::PerfCounter::StatsScopeGuard scope(*builder);
   Lattix::PerfCounter::StatsNameGuard stats(*builder, kLroStats);
   Lattix::PerfCounter::StatsNameGuard reapTime(*builder, "ReapCompletedTaskTime");
   YoxProfiler profile("YoxLroList::ReapCompletedTask", "TotalTime", builder);

   // These references keep the tasks alive for RecordRemove, as UnregisterTasks may drop its own
   // as soon as the lock is free.
   std::vector<Lattix::Ref<YoxTask>> removed;
   size_t reaped = 0;
   bool stopped = false;
   int64_t stoppedAge = 0;
   {
      Lattix::System::WriteLockGuard hold(manager);
      size_t count = state.completed.size();
      int64_t now = GetYoxClock()->GetUtcTimeMicros();
      while (!state.completed.empty()) {
         Lattix::Ref<YoxTask> task = state.completed.front();
         int64_t age = AgeSeconds(task.Get(), now);
         // Tasks up to the minimum age always stay; between the two lifetimes only an overfull
         // list loses them. With 60, 600 and 200, a list of 250 tasks aged 100 seconds loses 50,
         // and a task aged 600 goes whatever the count.
         if (age <= static_cast<int64_t>(state.minCompletedLifetime) ||
             (age < static_cast<int64_t>(state.completedLifetime) && count - reaped <= state.completedMaxEntries)) {
            stopped = true;
            stoppedAge = age;
            break;
         }
         ++reaped;
         state.completed.pop_front();
         LATTIX_ASSERT(task->GetRegistrationState() != YoxMoBase::DESTROYED);
         removed.push_back(task);
         state.unregister.push_back(task);
      }
      // An emptied list needs no timer, since AddCompletedTask starts one for the next entry.
      if (stopped) {
         ScheduleReaping(state);
      }
   }
   for (auto& task : removed) {
      manager->RecordRemove(RecentTaskPath(task.Get()));
   }
   if (reaped == 0 && stopped) {
      Log(Lattix::Service::LOG_TRIVIA, "ReapCompletedTask() reaps nothing, oldest completed task in queue time %1",
          stoppedAge);
   }
}

// Collects due tasks under the manager's lock but unregisters them outside it, because that step
// runs a hook and takes each task's own lock. It repeats until a pass finds nothing, which picks
// up tasks that came due meanwhile.
void UnregisterTasks()
{
   YoxMoMutexed* manager = RequireManager();
   ListState& state = GetState();
   for (;;) {
      std::vector<Lattix::Ref<YoxTask>> batch;
      {
         Lattix::System::WriteLockGuard hold(manager);
         int64_t now = GetYoxClock()->GetUtcTimeMicros();
         while (!state.unregister.empty()) {
            Lattix::Ref<YoxTask> task = state.unregister.front();
            // Age counts from completion, not from entry into this list. With a lifetime of 600, a
            // task reaped at 610 seconds is due at once, and one reaped at 100 waits until 600.
            if (AgeSeconds(task.Get(), now) < static_cast<int64_t>(state.unregisterLifetime)) {
               break;
            }
            state.unregister.pop_front();
            batch.push_back(task);
         }
      }
      if (batch.empty()) {
         break;
      }
      for (auto& task : batch) {
         UnregisterSingleTask(task.Get());
      }
   }
   RescheduleUnregisterTasks();
}

// The interval of 60 seconds starts when a run ends, so a long run delays the next one.
void RescheduleUnregisterTasks()
{
   Lattix::Ref<Lattix::System::ScheduledItem> timer;
   ScheduleTimedWorkItem(&UnregisterTasks, kUnregisterIntervalMicros, timer, false);
}

void UnregisterSingleTask(YoxTask* task)
{
   LATTIX_ASSERT(task != nullptr);
   if (task->GetRegistrationState() == YoxMoBase::DESTROYED) {
      return;
   }
   ListState& state = GetState();
   // A Lattix exception is logged and swallowed here, so one failing task does not stop the rest
   // of the batch. Other exception types pass through.
   try {
      if (state.hasUnregisterHook.load()) {
         TaskHook hook;
         {
            std::lock_guard<std::mutex> guard(state.hookLock);
            hook = state.unregisterHook;
         }
         if (hook) {
            hook(task);
         }
      }
      task->LockWrite();
      try {
         // Checked again under the task's lock, since the test at the top was made without it.
         if (task->GetRegistrationState() == YoxMoBase::REGISTERED) {
            YoxPlexo::UnregisterManagedObject(task);
         }
      } catch (...) {
         // Releases the task's lock for any exception type before passing it on.
         task->Unlock();
         throw;
      }
      task->Unlock();
   } catch (const Lattix::Exception& exception) {
      Log(Lattix::Service::LOG_VERBOSE, "[%1] Failed to unregister task: %2", "UnregisterSingleTask",
          exception.what());
   }
}

// Queue and ReapCompletedTask both use this form, so the recorded removal names the same entry as
// the addition. A key of task-5 gives recentTask["task-5"].
std::string RecentTaskPath(YoxTask* task)
{
   return "recentTask[\"" + task->GetKey() + "\"]";
}

// Gathers tasks from the running, completed and queued sets and from operations waiting in the
// queues, leaving out destroyed ones. Nothing removes duplicates, so a task found in two places
// appears twice. Tasks on the unregister list are not included.
void CollectTaskRefs(Lattix::Ref<Plexo::DataArray<Plexo::MoRef>>& out)
{
   YoxMoMutexed* manager = RequireManager();
   // The caller must pass a non-null array, although it is replaced and not filled.
   LATTIX_ASSERT(out.Get() != nullptr);
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> array(Plexo::DataArray<Plexo::MoRef>::Create());
   {
      Lattix::System::ReadLockGuard hold(manager);
      ListState& state = GetState();
      for (auto& entry : state.running) {
         AppendInService(array.Get(), entry.first);
      }
      for (auto& task : state.completed) {
         AppendInService(array.Get(), task.Get());
      }
      for (auto& entry : state.queued) {
         AppendInService(array.Get(), entry.first);
      }
      for (int32_t kind = 0; kind < kQueueCount; ++kind) {
         std::vector<Lattix::Ref<YoxLRO>> lros;
         state.queues[kind].CollectLros(lros);
         for (auto& lro : lros) {
            AppendInService(array.Get(), lro->GetTask());
         }
      }
   }
   out = array;
}

} // namespace YoxLroList
