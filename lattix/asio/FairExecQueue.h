#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/posix/NativeCondition.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace System {

class WorkInfo;

// Carries the items the scheduler selected from the fair thread to the
// workers; counts the workers and decides when another one is spawned.
// Lock order: waiterLock before queueLock.
class FairExecQueue {
public:
   struct Stats {
      int32_t idle;
      size_t ready;
      uint32_t allocated;
      uint64_t dequeueCount;
   };

   // spawnWorker starts one new worker thread (the pool's StartWorkerThread).
   FairExecQueue(Service::Logger* logger, const std::function<void()>& spawnWorker);
   // Items left inside are destroyed, never run.
   ~FairExecQueue();
   FairExecQueue(const FairExecQueue&) = delete;
   FairExecQueue& operator=(const FairExecQueue&) = delete;

   // Throws InvalidArgumentException when n is below the current maximum.
   void SetMaxWorkers(uint32_t n);
   // A foreign thread joining as a worker; false when the maximum is reached.
   bool AllocateWorker();
   // AllocateWorker, then spawnWorker when it answered true.
   void SpawnWorker();
   // First thing of a worker loop.
   void WorkerStarted();
   // The next item to run. A worker that holds an item (from an inline
   // completion) passes it in and gets it back at once; otherwise blocks
   // until an item arrives. False after Stop (a held item stays with the caller).
   bool GetItem(WorkInfo*& item);
   // The fair thread; items is emptied.
   void PushReady(std::deque<WorkInfo*>& items);
   void Stop();
   Stats GetStats();

private:
   // With queueLock held; true when the caller must spawn a worker.
   bool DecideSpawn();
   // With queueLock held and an item ready: takes the first one for an idle worker.
   void TakeFirst(WorkInfo*& item, bool& spawn, uint32_t& allocated);
   // One look at the ready items, by a worker already counted idle, before it queues for
   // the wait: one that is there is taken without the waiter lock, so no other worker is
   // woken or waited for.
   bool TakeReady(WorkInfo*& item, bool& spawn, uint32_t& allocated);

   Ref<Service::Logger> logger_;
   std::function<void()> spawnWorker_;
   std::deque<WorkInfo*> ready_;
   NativeMutex queueLock_;
   NativeMutex waiterLock_;
   NativeCondition condition_;
   bool running_;
   bool stopped_;
   bool waiting_;
   std::atomic<int32_t> idle_;
   uint32_t maxWorkers_;
   uint32_t allocated_;
   uint64_t dequeueCount_;
};

} // namespace System
} // namespace Lattix
