/*
 * Hands selected items from the fair thread to the workers and grows the number of workers as they
 * become busy. PushReady appends a batch and wakes a sleeping worker; GetItem gives out one item
 * at a time and may start another worker on the way. The idle count links the two sides: a worker
 * raises it before looking for an item, and taking one lowers it. After Stop no item is given out,
 * even if some are ready.
 */
#include "lattix/asio/FairExecQueue.h"

#include "lattix/asio/WorkInfo.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"

namespace Lattix {
namespace System {

FairExecQueue::FairExecQueue(Service::Logger* logger, const std::function<void()>& spawnWorker)
   : logger_(logger),
     spawnWorker_(spawnWorker),
     running_(false),
     stopped_(false),
     waiting_(false),
     idle_(0),
     maxWorkers_(0),
     allocated_(0),
     dequeueCount_(0)
{
   condition_.Init();
}

FairExecQueue::~FairExecQueue()
{
   for (WorkInfo* item : ready_) {
      delete item;
   }
   condition_.Destroy();
}

void FairExecQueue::SetMaxWorkers(uint32_t n)
{
   NativeMutex::ScopedLock lock(queueLock_);
   if (n < maxWorkers_) {
      throw InvalidArgumentException(FormatToString(
         "Thread pool shrinking not supported: requested max threads %1; current: %2", n,
         maxWorkers_));
   }
   maxWorkers_ = n;
}

bool FairExecQueue::AllocateWorker()
{
   NativeMutex::ScopedLock lock(queueLock_);
   if (allocated_ >= maxWorkers_) {
      return false;
   }
   allocated_ += 1;
   int32_t idle = idle_.fetch_add(1) + 1;
   // A worker allocated after Stop must not bring the queue back to life.
   running_ = !stopped_;
   if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
      Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                           "Registered foreign worker - allocated: %1, idle: %2", allocated_, idle);
   }
   return true;
}

void FairExecQueue::SpawnWorker()
{
   if (AllocateWorker()) {
      spawnWorker_();
   }
}

// Takes back the idle count added when the worker was allocated; GetItem then adds its own when
// the worker comes without an item.
void FairExecQueue::WorkerStarted()
{
   idle_.fetch_sub(1);
}

// Integer division rounds each part down. With 16 workers the threshold is 4 + 8 + 2 = 14, so the
// 15th busy one causes a spawn; with a single worker it is 0, so one busy worker is enough.
bool FairExecQueue::DecideSpawn()
{
   dequeueCount_ += 1;
   uint32_t allocated = allocated_;
   if (allocated >= maxWorkers_) {
      return false;
   }
   // About seven eighths of the allocated workers.
   int64_t threshold = allocated / 4 + allocated / 2 + allocated / 8;
   int64_t busy = static_cast<int64_t>(allocated) - idle_.load();
   if (threshold >= busy) {
      return false;
   }
   // The new worker counts as allocated and idle before its thread exists, so that the next
   // decision does not spawn for the same load again.
   allocated_ += 1;
   idle_.fetch_add(1);
   return true;
}

void FairExecQueue::TakeFirst(WorkInfo*& item, bool& spawn, uint32_t& allocated)
{
   item = ready_.front();
   ready_.pop_front();
   idle_.fetch_sub(1);
   spawn = DecideSpawn();
   allocated = allocated_;
}

bool FairExecQueue::TakeReady(WorkInfo*& item, bool& spawn, uint32_t& allocated)
{
   NativeMutex::ScopedLock lock(queueLock_);
   if (ready_.empty() || !running_) {
      return false;
   }
   TakeFirst(item, spawn, allocated);
   return true;
}

bool FairExecQueue::GetItem(WorkInfo*& item)
{
   bool spawn = false;
   uint32_t allocated = 0;
   // A worker that brings its item was never counted idle, so idle_ stays untouched here.
   if (item != nullptr) {
      NativeMutex::ScopedLock lock(queueLock_);
      if (!running_) {
         return false;
      }
      spawn = DecideSpawn();
      allocated = allocated_;
   } else {
      // Idle from here until an item is taken: the spawn decision of another worker counts it.
      idle_.fetch_add(1);
      if (!TakeReady(item, spawn, allocated)) {
         // Held during the wait, so at most one worker sleeps on the condition and the others
         // queue up on this lock. That is why one waiting_ flag and a single Signal suffice: once
         // the woken worker leaves, the next one finds any remaining items itself.
         NativeMutex::ScopedLock waiterLock(waiterLock_);
         NativeMutex::ScopedLock lock(queueLock_);
         while (ready_.empty()) {
            if (!running_) {
               return false;
            }
            waiting_ = true;
            condition_.Wait(queueLock_);
            waiting_ = false;
         }
         if (!running_) {
            return false;
         }
         TakeFirst(item, spawn, allocated);
      }
   }
   if (spawn) {
      if (LATTIX_LOG_ENABLED(logger_, Service::LOG_INFO)) {
         Service::Logger::Log(logger_.Get(), Service::LOG_INFO,
                              "Spawning additional worker - allocated: %1, idle: %2", allocated,
                              idle_.load());
      }
      // DecideSpawn has already counted this worker; going through SpawnWorker would count it
      // twice. Both locks are released by now.
      spawnWorker_();
   }
   return true;
}

void FairExecQueue::PushReady(std::deque<WorkInfo*>& items)
{
   bool wake = false;
   {
      NativeMutex::ScopedLock lock(queueLock_);
      if (ready_.empty()) {
         // ready_ is empty here, so the swap also leaves items empty without copying.
         ready_.swap(items);
      } else {
         for (WorkInfo* item : items) {
            ready_.push_back(item);
         }
         items.clear();
      }
      wake = waiting_;
   }
   // Outside queueLock, so that the woken worker does not sleep again on it.
   if (wake) {
      condition_.Signal();
   }
}

void FairExecQueue::Stop()
{
   NativeMutex::ScopedLock lock(queueLock_);
   running_ = false;
   stopped_ = true;
   condition_.Broadcast();
}

FairExecQueue::Stats FairExecQueue::GetStats()
{
   NativeMutex::ScopedLock lock(queueLock_);
   Stats stats;
   stats.idle = idle_.load();
   stats.ready = ready_.size();
   stats.allocated = allocated_;
   stats.dequeueCount = dequeueCount_;
   return stats;
}

} // namespace System
} // namespace Lattix
