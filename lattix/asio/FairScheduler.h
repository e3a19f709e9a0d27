#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "lattix/asio/PriorityInfo.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"
#include "lib/misc/BitVector.h"

namespace Lattix {
namespace System {

class WorkInfo;

// One priority level's counters, as the load report reads them.
struct LevelStats {
   int32_t level;
   uint64_t itemsIn;
   uint64_t itemsDone;
   // The level's limited flag as it was before this read.
   uint8_t limited;
   int32_t running;
   int32_t reserved;
};

// Decides which queued work item of the pool runs next: the most urgent level
// first, within a level the queue running the least weight, and workers kept
// in reserve for the more urgent levels. Owns no thread.
class FairScheduler : public ObjectImpl {
public:
   static constexpr int32_t PRIORITY_COUNT = 26;

   explicit FairScheduler(int32_t reservationRatio);

   // Before any queue is created, and whenever the pool's maximum changes.
   void SetMaxWorkers(int32_t maxWorkers);
   // Creates the level when absent. Throws InvalidArgumentException when as
   // many levels as the pool has workers exist already.
   Ref<PriorityInfo> GetPriorityInfo(int32_t priority);

   // The fair thread's step. completed items stay in the vector (the caller
   // destroys them); newItems is emptied; ready receives the items to start.
   void Schedule(std::vector<WorkInfo*>& completed, std::deque<WorkInfo*>& newItems,
                 std::deque<WorkInfo*>& ready);
   // A worker's completion while the fair thread sleeps: the next item to run, or null.
   WorkInfo* CompleteInline(WorkInfo* item);
   void RunLocked(const std::function<void()>& functor);

   int32_t GetLevelCount();
   std::vector<LevelStats> GetLevelStats();
   int32_t GetReservationRatio() const { return reservationRatio_; }

   // Locked operations: the caller holds the scheduler's mutex.
   // True when the item may start at once (it stays with the caller);
   // otherwise it went to its queue and item is null.
   bool RouteNewItem(WorkInfo*& item);
   void GetNextItem(WorkInfo*& out);
   void ActivateLevel(PriorityInfo* level);
   void DeactivateLevel(PriorityInfo* level);
   Ref<PriorityInfo> CreateLevel(int32_t priority);

   bool IsLocked() const { return mutex_.IsLocked(); }
   PriorityInfo* GetActiveHead() const { return activeHead_; }
   int32_t GetTopIndex() const { return topIndex_; }

private:
   ~FairScheduler() override;

   void AssertLocked() const;

   Ref<Service::Logger> logger_;
   Ref<PriorityInfo> levels_[PRIORITY_COUNT];
   int32_t topIndex_;
   int32_t levelCount_;
   int32_t reservationRatio_;
   Ref<PriorityInfo::SharedState> shared_;
   BitVector* activeLevels_;
   PriorityInfo* activeHead_;
   mutable NativeMutex mutex_;
};

} // namespace System
} // namespace Lattix
