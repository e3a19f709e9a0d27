/*
 * Chooses which work items may run next, by priority level, where a smaller number is more urgent.
 * Schedule books completions, routes new items and then drains the active levels into the ready
 * list; CompleteInline does the same for one finished item and returns at most one successor. The
 * levels form a linked list from the most urgent down, while a bit set and activeHead_ track those
 * that are active. All of this state is guarded by mutex_, and the helpers that assert it rely on
 * their caller to hold it.
 */
#include "lattix/asio/FairScheduler.h"

#include "lattix/asio/FairWorkQueue.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

// topIndex_ equal to PRIORITY_COUNT means that no level exists yet.
FairScheduler::FairScheduler(int32_t reservationRatio)
   : logger_(Service::CreateLogger("FairScheduler")),
     topIndex_(PRIORITY_COUNT),
     levelCount_(0),
     reservationRatio_(reservationRatio),
     shared_(new PriorityInfo::SharedState(this)),
     activeLevels_(BitVector_Alloc(PRIORITY_COUNT)),
     activeHead_(nullptr)
{
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "Created");
   }
}

FairScheduler::~FairScheduler()
{
   // The neighbour links reference each other both ways.
   for (Ref<PriorityInfo>& level : levels_) {
      if (level) {
         level->Unlink();
      }
   }
   BitVector_Free(activeLevels_);
   // Levels are handed out by reference and may outlive the scheduler, so the shared state must
   // not keep a dangling pointer to it.
   shared_->scheduler = nullptr;
}

void FairScheduler::AssertLocked() const
{
   LATTIX_ASSERT(mutex_.IsLocked());
}

void FairScheduler::SetMaxWorkers(int32_t maxWorkers)
{
   NativeMutex::ScopedLock lock(mutex_);
   shared_->maxWorkers = maxWorkers;
}

Ref<PriorityInfo> FairScheduler::GetPriorityInfo(int32_t priority)
{
   LATTIX_ASSERT(priority >= 0 && priority < PRIORITY_COUNT);
   NativeMutex::ScopedLock lock(mutex_);
   if (levels_[priority]) {
      return levels_[priority];
   }
   return CreateLevel(priority);
}

Ref<PriorityInfo> FairScheduler::CreateLevel(int32_t priority)
{
   AssertLocked();
   LATTIX_ASSERT(priority >= 0 && priority < PRIORITY_COUNT);
   LATTIX_ASSERT(!levels_[priority]);
   // Each level keeps one worker in reserve for the levels below it.
   if (levelCount_ >= shared_->maxWorkers) {
      throw InvalidArgumentException(FormatToString(
         "Priority level %1 cannot be created: %2 levels exist and the limit is %3 "
         "(the maximum number of workers)",
         priority, levelCount_, shared_->maxWorkers));
   }
   PriorityInfo* higher = nullptr;
   PriorityInfo* lower = nullptr;
   // A level more urgent than the current top has no higher neighbour and takes the old top as its
   // lower one, or null when it is the first.
   if (priority < topIndex_) {
      lower = topIndex_ < PRIORITY_COUNT ? levels_[topIndex_].Get() : nullptr;
      topIndex_ = priority;
   } else {
      // The nearest existing level above becomes the neighbour. With levels 2 and 5 present, a new
      // level 3 finds 2 and takes over its lower neighbour 5. The search must succeed, because
      // topIndex_ is smaller than priority here.
      for (int32_t above = priority - 1; above >= 0; --above) {
         if (levels_[above]) {
            higher = levels_[above].Get();
            break;
         }
      }
      LATTIX_ASSERT(higher != nullptr);
      lower = higher->GetLower();
   }
   Ref<PriorityInfo> level(new PriorityInfo(priority, reservationRatio_ - 1, shared_.Get(), higher,
                                            lower, logger_.Get()));
   levels_[priority] = level;
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO, "Priority level %1 is now active.",
                           priority);
   }
   levelCount_ += 1;
   return level;
}

void FairScheduler::ActivateLevel(PriorityInfo* level)
{
   AssertLocked();
   BitVector_Set(activeLevels_, static_cast<uint64_t>(level->GetLevel()));
   if (activeHead_ == nullptr || level->GetLevel() < activeHead_->GetLevel()) {
      activeHead_ = level;
   }
}

void FairScheduler::DeactivateLevel(PriorityInfo* level)
{
   AssertLocked();
   BitVector_Clear(activeLevels_, static_cast<uint64_t>(level->GetLevel()));
   if (activeHead_ != level) {
      return;
   }
   uint64_t next = 0;
   // Searching onward from this level is enough: the head was the most urgent active level, so no
   // bit before it is set. With 1 and 4 active, removing 1 makes 4 the head.
   if (BitVector_NextBit(activeLevels_, static_cast<uint64_t>(level->GetLevel()), true, &next)) {
      activeHead_ = levels_[next].Get();
   } else {
      activeHead_ = nullptr;
   }
}

bool FairScheduler::RouteNewItem(WorkInfo*& item)
{
   AssertLocked();
   PriorityInfo* level = item->queue->level.Get();
   // An item must not overtake work waiting at its own or a more urgent level. With the head at 2,
   // items of levels 2 and 5 are queued, and only one of level 0 or 1 may be dispatched directly.
   if (activeHead_ != nullptr && level->GetLevel() >= activeHead_->GetLevel()) {
      level->Enqueue(item);
      return false;
   }
   return level->TryDispatch(item);
}

void FairScheduler::GetNextItem(WorkInfo*& out)
{
   AssertLocked();
   // When GetNext returns false it must have moved on, for instance by deactivating its level;
   // with the same head and the same state this loop would not end.
   while (activeHead_ != nullptr) {
      if (activeHead_->GetNext(out)) {
         return;
      }
   }
   delete out;
   out = nullptr;
}

void FairScheduler::Schedule(std::vector<WorkInfo*>& completed, std::deque<WorkInfo*>& newItems,
                             std::deque<WorkInfo*>& ready)
{
   NativeMutex::ScopedLock lock(mutex_);
   // Completions come first, so that routing and selection already see their effect. The vector
   // itself is not cleared: the caller must empty it before reusing it for a batch.
   for (WorkInfo* item : completed) {
      LATTIX_ASSERT(item->state == WorkInfo::STATE_COMPLETED);
      item->queue->ItemDone(item);
   }
   while (!newItems.empty()) {
      WorkInfo* item = newItems.front();
      newItems.pop_front();
      LATTIX_ASSERT(item->state == WorkInfo::STATE_NEW);
      if (RouteNewItem(item)) {
         ready.push_back(item);
      }
   }
   // Everything that may run now is drained in one pass, behind the new items dispatched directly.
   for (;;) {
      WorkInfo* next = nullptr;
      GetNextItem(next);
      if (next == nullptr) {
         return;
      }
      ready.push_back(next);
   }
}

// The finished item goes to ItemDone and must not be used by the caller afterwards. A null result
// means that nothing may run now.
WorkInfo* FairScheduler::CompleteInline(WorkInfo* item)
{
   NativeMutex::ScopedLock lock(mutex_);
   LATTIX_ASSERT(item->state == WorkInfo::STATE_COMPLETED);
   item->queue->ItemDone(item);
   WorkInfo* next = nullptr;
   GetNextItem(next);
   return next;
}

// The functor may use methods that assert the lock, such as ActivateLevel.
void FairScheduler::RunLocked(const std::function<void()>& functor)
{
   NativeMutex::ScopedLock lock(mutex_);
   functor();
}

int32_t FairScheduler::GetLevelCount()
{
   NativeMutex::ScopedLock lock(mutex_);
   return levelCount_;
}

std::vector<LevelStats> FairScheduler::GetLevelStats()
{
   NativeMutex::ScopedLock lock(mutex_);
   std::vector<LevelStats> stats;
   if (topIndex_ >= PRIORITY_COUNT) {
      return stats;
   }
   // The whole walk happens under one lock, so the figures of all levels belong to the same
   // moment.
   for (PriorityInfo* level = levels_[topIndex_].Get(); level != nullptr; level = level->GetLower()) {
      LevelStats record;
      record.level = level->GetLevel();
      record.itemsIn = level->GetItemsIn();
      record.itemsDone = level->GetItemsDone();
      record.limited = level->ReadAndRearmLimited();
      record.running = level->GetRunning();
      record.reserved = level->ReservedSum();
      stats.push_back(record);
   }
   return stats;
}

} // namespace System
} // namespace Lattix
