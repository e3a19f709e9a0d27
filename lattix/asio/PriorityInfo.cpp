#include "lattix/asio/PriorityInfo.h"

#include <algorithm>
#include <iterator>

#include "lattix/asio/FairScheduler.h"
#include "lattix/asio/FairWorkQueue.h"
#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

PriorityInfo::SharedState::SharedState(FairScheduler* owner)
   : dirtyFrom(0), running(0), maxWorkers(0), scheduler(owner)
{
}

void PriorityInfo::SharedState::ReinsertParked()
{
   std::vector<FairWorkQueue*> queues;
   queues.swap(parked);
   for (FairWorkQueue* queue : queues) {
      queue->level->InsertQueue(queue, queue->position);
   }
}

PriorityInfo::PriorityInfo(int32_t priority, int32_t reservationRatioMinusOne,
                           SharedState* sharedState, PriorityInfo* higherLevel,
                           PriorityInfo* lowerLevel, Service::Logger* parentLogger)
   : level_(priority),
     shared_(sharedState),
     ratioMinusOne_(reservationRatioMinusOne),
     cycleCount_(0),
     ownReserve_(0),
     aboveReserve_(0),
     parkedFlag_(0),
     higher_(higherLevel),
     lower_(lowerLevel),
     itemsIn_(0),
     itemsDone_(0),
     limited_(0)
{
   std::string name = FormatToString("PriorityInfo.%1", priority);
   Service::Logger* parent = parentLogger != nullptr ? parentLogger : Service::GetDefaultLogger();
   logger_ = parent->CreateChild(name);
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_TRIVIA)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_TRIVIA, "PriorityInfo created.");
   }
   if (higher_) {
      higher_->SetLower(this);
   }
   if (lower_) {
      lower_->SetHigher(this);
   }
   MarkDirty(priority - 1);
}

PriorityInfo::~PriorityInfo() = default;

void PriorityInfo::AssertLocked() const
{
   LATTIX_ASSERT(shared_->scheduler != nullptr && shared_->scheduler->IsLocked());
}

void PriorityInfo::Unlink()
{
   higher_ = nullptr;
   lower_ = nullptr;
}

void PriorityInfo::InsertQueue(FairWorkQueue* queue, Position& position)
{
   AssertLocked();
   LATTIX_ASSERT(position == queues_.end());
   bool wasEmpty = queues_.empty();
   // A multiset inserts after every element with an equal key.
   position = queues_.insert(QueueEntry{queue->inflight, queue});
   if (wasEmpty) {
      shared_->scheduler->ActivateLevel(this);
   }
}

void PriorityInfo::RemoveQueue(Position& position)
{
   AssertLocked();
   LATTIX_ASSERT(position != queues_.end());
   queues_.erase(position);
   position = queues_.end();
   if (queues_.empty()) {
      shared_->scheduler->DeactivateLevel(this);
   }
}

void PriorityInfo::RepositionQueue(Position& position)
{
   AssertLocked();
   LATTIX_ASSERT(position != queues_.end());
   FairWorkQueue* queue = position->queue;
   int32_t key = queue->inflight;
   bool predecessorFits = position == queues_.begin() || std::prev(position)->key <= key;
   Position successor = std::next(position);
   bool successorFits = successor == queues_.end() || successor->key >= key;
   if (predecessorFits && successorFits) {
      position->key = key;
      return;
   }
   queues_.erase(position);
   position = queues_.insert(QueueEntry{key, queue});
}

void PriorityInfo::OnItemDone(Position& position)
{
   AssertLocked();
   shared_->ReinsertParked();
   ClearParked();
   Release();
   if (position != queues_.end()) {
      RepositionQueue(position);
   }
}

void PriorityInfo::ClearParked()
{
   if (parkedFlag_ == 1) {
      parkedFlag_ = 0;
      MarkDirty(level_);
   }
}

void PriorityInfo::Enqueue(WorkInfo*& item)
{
   item->queue->Enqueue(item);
   itemsIn_ += 1;
}

bool PriorityInfo::TryDispatch(WorkInfo*& item)
{
   FairWorkQueue* queue = item->queue.Get();
   bool startable = !queue->HasPending() && !queue->IsBlocked() &&
                    (queues_.empty() || queues_.begin()->key >= queue->inflight) && TryReserve();
   if (!startable) {
      Enqueue(item);
      return false;
   }
   queue->inflight = queue->itemWeight + std::max(queue->inflight, 0);
   queue->OnStart();
   itemsIn_ += 1;
   return true;
}

bool PriorityInfo::GetNext(WorkInfo*& out)
{
   if (!TryReserve()) {
      // Less urgent levels have less room: nothing can start anywhere.
      delete out;
      out = nullptr;
      return true;
   }
   LATTIX_ASSERT(!queues_.empty());
   for (;;) {
      if (queues_.empty()) {
         Release();
         return false;
      }
      FairWorkQueue* queue = queues_.begin()->queue;
      LATTIX_ASSERT(queue->HasPending());
      if (queue->CanStart()) {
         queue->Dequeue(out);
         return true;
      }
      RemoveQueue(queue->position);
      shared_->parked.push_back(queue);
      if (parkedFlag_ == 0) {
         MarkDirty(level_);
      }
      parkedFlag_ = 1;
   }
}

bool PriorityInfo::TryReserve()
{
   if (Available() <= 0) {
      limited_ = 1;
      return false;
   }
   shared_->running += 1;
   cycleCount_ += 1;
   if (cycleCount_ > ratioMinusOne_) {
      cycleCount_ = 0;
      ownReserve_ += 1;
      MarkDirty(level_);
   }
   return true;
}

void PriorityInfo::Release()
{
   shared_->running -= 1;
   itemsDone_ += 1;
   cycleCount_ -= 1;
   if (cycleCount_ < 0) {
      cycleCount_ = ratioMinusOne_;
      ownReserve_ -= 1;
      MarkDirty(level_);
   }
}

int32_t PriorityInfo::Available()
{
   return shared_->maxWorkers + parkedFlag_ - shared_->running - ReservedSum();
}

int32_t PriorityInfo::ReservedSum()
{
   if (!higher_) {
      return parkedFlag_;
   }
   if (shared_->dirtyFrom < level_) {
      aboveReserve_ = higher_->ReservedSum() + 1;
      shared_->dirtyFrom = level_;
   }
   return ownReserve_ + aboveReserve_ + parkedFlag_;
}

void PriorityInfo::MarkDirty(int32_t priority)
{
   shared_->dirtyFrom = std::min(shared_->dirtyFrom, priority);
}

int32_t PriorityInfo::GetRunning() const
{
   return ratioMinusOne_ * ownReserve_ + ownReserve_ + cycleCount_;
}

uint8_t PriorityInfo::ReadAndRearmLimited()
{
   uint8_t was = limited_;
   limited_ = queues_.empty() ? 0 : 1;
   return was;
}

} // namespace System
} // namespace Lattix
