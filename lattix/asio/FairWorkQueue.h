#pragma once

#include <cstdint>
#include <string>

#include "lattix/asio/PriorityInfo.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace System {

class WorkInfo;
class WorkQueue;

// The part of a work queue that the fair scheduler works with: its scheduling
// fields and the operations the scheduler calls. WorkQueueImpl implements it;
// tests use fakes. Every field and operation belongs to the scheduler's mutex.
class FairWorkQueue : public virtual Object {
public:
   // Appends a new pending item and takes it; on the first pending item puts
   // the queue into its level (key -1) or asks its strategy.
   virtual void Enqueue(WorkInfo*& item) = 0;
   // The strategy's CanStart(this).
   virtual bool CanStart() = 0;
   // The strategy's IsBlocked(this) and OnStart(this).
   virtual bool IsBlocked() = 0;
   virtual void OnStart() = 0;
   virtual bool HasPending() const = 0;
   // Removes the first pending item for starting.
   virtual void Dequeue(WorkInfo*& out) = 0;
   // Completion bookkeeping; calls level->OnItemDone(position).
   virtual void ItemDone(WorkInfo* item) = 0;

   // For the tags of an item's span.
   virtual std::string GetQueueName() const = 0;
   virtual const char* GetStrategyName() const = 0;
   int32_t GetPriority() const { return level->GetLevel(); }
   // The work queue that this is, for a worker's current queue; null for one that is
   // none. A virtual call, where a cast across the virtual bases costs a search per item.
   virtual WorkQueue* AsWorkQueue() { return nullptr; }

   // At least 1.
   int32_t itemWeight;
   // Sum of the weights of the running items; -1 while the queue waits in
   // its level's set with nothing running. The key of the level's set.
   int32_t inflight;
   Ref<PriorityInfo> level;
   // level->EndPosition() while the queue is not in the level's set.
   PriorityInfo::Position position;

protected:
   FairWorkQueue(int32_t weight, PriorityInfo* priorityLevel)
      : itemWeight(weight), inflight(0), level(priorityLevel), position(priorityLevel->EndPosition())
   {
   }
   virtual ~FairWorkQueue() = default;
};

} // namespace System
} // namespace Lattix
