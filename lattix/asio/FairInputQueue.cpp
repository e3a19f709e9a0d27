/*
 * Collects new and finished items from many threads until the fair thread takes them all in one
 * batch. Post and PushCompleted signal only when that thread sleeps in TakeBatch. While it sleeps,
 * a limited run of completions is refused, so that workers finish them without waking it; each
 * batch starts a new run.
 */
#include "lattix/asio/FairInputQueue.h"

#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

FairInputQueue::FairInputQueue() : inlineCount_(0), running_(true), waiting_(false)
{
   completed_.reserve(256);
   condition_.Init();
}

FairInputQueue::~FairInputQueue()
{
   for (WorkInfo* item : posted_) {
      delete item;
   }
   for (WorkInfo* item : completed_) {
      delete item;
   }
   condition_.Destroy();
}

void FairInputQueue::Post(WorkInfo*& item)
{
   bool wake = false;
   {
      NativeMutex::ScopedLock lock(mutex_);
      posted_.push_back(item);
      item = nullptr;
      wake = waiting_;
   }
   LATTIX_ASSERT(item == nullptr);
   // Outside the mutex, so that the woken fair thread does not sleep again on it.
   if (wake) {
      condition_.Signal();
   }
}

bool FairInputQueue::PushCompleted(WorkInfo*& item)
{
   bool wake = false;
   {
      NativeMutex::ScopedLock lock(mutex_);
      // Only completions made while the fair thread sleeps are counted: a busy
      // fair thread takes every completion with its next batch.
      if (waiting_) {
         // With a limit of 63, completions 1 to 63 go back to their workers. The 64th is queued
         // and wakes the fair thread, as is any later one before it has taken its batch.
         inlineCount_ += 1;
         if (inlineCount_ <= INLINE_COMPLETIONS) {
            return false;
         }
      }
      completed_.push_back(item);
      item = nullptr;
      wake = waiting_;
   }
   LATTIX_ASSERT(item == nullptr);
   if (wake) {
      condition_.Signal();
   }
   return true;
}

bool FairInputQueue::TakeBatch(std::deque<WorkInfo*>& newItems,
                               std::vector<WorkInfo*>& completedItems)
{
   NativeMutex::ScopedLock lock(mutex_);
   for (;;) {
      if (!posted_.empty() || !completed_.empty()) {
         break;
      }
      if (!running_) {
         return false;
      }
      waiting_ = true;
      condition_.Wait(mutex_);
      waiting_ = false;
   }
   // Checked again after the wait, since Stop wins over items that are still queued.
   if (!running_) {
      return false;
   }
   // Both containers should arrive empty: whatever they hold is swapped into the queue and comes
   // back with the next batch.
   newItems.swap(posted_);
   completedItems.swap(completed_);
   inlineCount_ = 0;
   return true;
}

void FairInputQueue::Stop()
{
   NativeMutex::ScopedLock lock(mutex_);
   running_ = false;
   condition_.Broadcast();
}

size_t FairInputQueue::GetSize()
{
   NativeMutex::ScopedLock lock(mutex_);
   return posted_.size() + completed_.size();
}

bool FairInputQueue::IsWaiting()
{
   NativeMutex::ScopedLock lock(mutex_);
   return waiting_;
}

} // namespace System
} // namespace Lattix
