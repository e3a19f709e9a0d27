#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

class FairScheduler;
class FairWorkQueue;
class WorkInfo;

// One priority level of the fair scheduler: the queues of one priority that
// have pending items, ordered by in-flight weight, and the level's share of
// the pool's workers. Every operation requires the scheduler's mutex.
class PriorityInfo : public ObjectImpl {
public:
   // What all levels of one scheduler share.
   class SharedState : public ObjectImpl {
   public:
      explicit SharedState(FairScheduler* owner);

      // Puts every parked queue back into its own level, in parking order.
      void ReinsertParked();

      // Cached reservation sums of levels above this priority are stale.
      int32_t dirtyFrom;
      // Items running under a reservation in the whole pool.
      int32_t running;
      int32_t maxWorkers;
      FairScheduler* scheduler;
      std::vector<FairWorkQueue*> parked;
   };

   // The key is a snapshot of the queue's in-flight weight, so that the set
   // stays ordered while a queue's weight changes before it is repositioned.
   struct QueueEntry {
      mutable int32_t key;
      FairWorkQueue* queue;
   };
   struct QueueEntryOrder {
      bool operator()(const QueueEntry& left, const QueueEntry& right) const
      {
         return left.key < right.key;
      }
   };
   using QueueSet = std::multiset<QueueEntry, QueueEntryOrder>;
   // A queue's handle in the set; EndPosition() when it is not in it.
   using Position = QueueSet::iterator;

   PriorityInfo(int32_t priority, int32_t reservationRatioMinusOne, SharedState* sharedState,
                PriorityInfo* higherLevel, PriorityInfo* lowerLevel, Service::Logger* parentLogger);

   int32_t GetLevel() const { return level_; }
   Position EndPosition() { return queues_.end(); }
   bool IsInSet(const Position& position) const { return position != queues_.end(); }
   bool HasQueues() const { return !queues_.empty(); }

   // Called by work queues and their strategies.
   // After all queues with an equal key; activates the level when it was empty.
   void InsertQueue(FairWorkQueue* queue, Position& position);
   // Deactivates the level when it becomes empty.
   void RemoveQueue(Position& position);
   // After the queue's in-flight weight changed.
   void RepositionQueue(Position& position);
   // An item of the queue at position completed.
   void OnItemDone(Position& position);

   // Internal to the scheduler.
   void Enqueue(WorkInfo*& item);
   // True when the item may start at once; it then stays with the caller.
   // Otherwise it went to its queue and item is null.
   bool TryDispatch(WorkInfo*& item);
   // True for "done": out holds the next item, or null when nothing can start.
   bool GetNext(WorkInfo*& out);
   bool TryReserve();
   void Release();
   int32_t Available();
   int32_t ReservedSum();
   void MarkDirty(int32_t priority);

   PriorityInfo* GetHigher() const { return higher_.Get(); }
   PriorityInfo* GetLower() const { return lower_.Get(); }
   void SetHigher(PriorityInfo* level) { higher_ = level; }
   void SetLower(PriorityInfo* level) { lower_ = level; }
   // Drops both neighbour links (they reference each other).
   void Unlink();

   int32_t GetRunning() const;
   uint64_t GetItemsIn() const { return itemsIn_; }
   uint64_t GetItemsDone() const { return itemsDone_; }
   // Answers the flag and re-arms it from whether queues are waiting.
   uint8_t ReadAndRearmLimited();
   bool IsParked() const { return parkedFlag_ != 0; }
   void ClearParked();

private:
   ~PriorityInfo() override;

   void AssertLocked() const;

   int32_t level_;
   Ref<SharedState> shared_;
   int32_t ratioMinusOne_;
   int32_t cycleCount_;
   int32_t ownReserve_;
   int32_t aboveReserve_;
   int32_t parkedFlag_;
   Ref<Service::Logger> logger_;
   QueueSet queues_;
   Ref<PriorityInfo> higher_;
   Ref<PriorityInfo> lower_;
   uint64_t itemsIn_;
   uint64_t itemsDone_;
   uint8_t limited_;
};

} // namespace System
} // namespace Lattix
