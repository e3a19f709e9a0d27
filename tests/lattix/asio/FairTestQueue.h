#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "lattix/asio/FairWorkQueue.h"
#include "lattix/asio/PriorityInfo.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Object.h"
#include "lattix/main/Panic.h"

namespace OvoTest {

// A work queue as the fair scheduler sees it, with the bookkeeping of the
// pool's queues and one of three strategies. Used under the scheduler's mutex.
class FairTestQueue : public Lattix::System::FairWorkQueue, public Lattix::ObjectImpl {
public:
   enum Kind {
      // Stays in its level while it has pending items; see blocked and refuse.
      UNRESTRICTED,
      // Leaves its level while its item runs.
      SERIAL,
   };

   FairTestQueue(Lattix::System::PriorityInfo* level, int32_t weight, Kind kind,
                 const std::string& name = "testQueue")
      : FairWorkQueue(weight, level), kind_(kind), name_(name)
   {
   }

   void Enqueue(Lattix::System::WorkInfo*& item) override
   {
      pending_.push_back(item);
      item = nullptr;
      if (pending_.size() != 1) {
         return;
      }
      LATTIX_ASSERT(inflight >= 0);
      if (inflight != 0) {
         if (kind_ != SERIAL || Running() == 0) {
            level->InsertQueue(this, position);
         }
         return;
      }
      inflight = -1;
      level->InsertQueue(this, position);
   }
   bool CanStart() override
   {
      if (kind_ == SERIAL) {
         level->RemoveQueue(position);
         return true;
      }
      return !refuse;
   }
   bool IsBlocked() override
   {
      if (kind_ == SERIAL) {
         return Running() != 0;
      }
      return blocked;
   }
   void OnStart() override { starts += 1; }
   bool HasPending() const override { return !pending_.empty(); }
   void Dequeue(Lattix::System::WorkInfo*& out) override
   {
      LATTIX_ASSERT(!pending_.empty());
      out = pending_.front();
      pending_.pop_front();
      inflight = inflight < 0 ? itemWeight : inflight + itemWeight;
      OnStart();
      bool inSet = level->IsInSet(position);
      if (pending_.empty()) {
         if (inSet) {
            level->RemoveQueue(position);
         }
      } else if (inSet) {
         level->RepositionQueue(position);
      }
   }
   void ItemDone(Lattix::System::WorkInfo*) override
   {
      done += 1;
      LATTIX_ASSERT(inflight > 0);
      inflight -= itemWeight;
      level->OnItemDone(position);
      if (kind_ == SERIAL && !pending_.empty() && !level->IsInSet(position)) {
         level->InsertQueue(this, position);
      }
   }
   std::string GetQueueName() const override { return name_; }
   const char* GetStrategyName() const override { return kind_ == SERIAL ? "serial" : "fair"; }

   int32_t Running() const { return inflight < 0 ? 0 : inflight / itemWeight; }
   size_t PendingCount() const { return pending_.size(); }

   // What an unrestricted queue's strategy answers to IsBlocked and CanStart.
   bool blocked = false;
   bool refuse = false;
   int32_t starts = 0;
   int32_t done = 0;

   // Pending items reference their queue: tests drop them at the end.
   void DropPending()
   {
      std::deque<Lattix::System::WorkInfo*> items;
      items.swap(pending_);
      for (Lattix::System::WorkInfo* item : items) {
         delete item;
      }
   }

private:
   Kind kind_;
   std::string name_;
   std::deque<Lattix::System::WorkInfo*> pending_;
};

} // namespace OvoTest
