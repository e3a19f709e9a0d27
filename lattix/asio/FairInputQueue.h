#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/posix/NativeCondition.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace System {

class WorkInfo;

// Carries work items from any thread to the pool's single fair thread: new
// items and items that finished on workers, taken in one batch.
class FairInputQueue : public ObjectImpl {
public:
   // Completions in a row that workers finish inline while the fair thread waits.
   static constexpr int32_t INLINE_COMPLETIONS = 63;

   FairInputQueue();

   // Any thread; takes the item (item becomes null).
   void Post(WorkInfo*& item);
   // A worker, after running an item. True when the queue took the item;
   // false when the worker must complete it inline (it keeps the item).
   bool PushCompleted(WorkInfo*& item);
   // The fair thread; blocks. False after Stop, even when items are queued.
   bool TakeBatch(std::deque<WorkInfo*>& newItems, std::vector<WorkInfo*>& completedItems);
   void Stop();
   // Posted plus completed items.
   size_t GetSize();
   // The fair thread sleeps in TakeBatch.
   bool IsWaiting();

private:
   // Items left inside are destroyed, never run.
   ~FairInputQueue() override;

   std::deque<WorkInfo*> posted_;
   std::vector<WorkInfo*> completed_;
   NativeMutex mutex_;
   NativeCondition condition_;
   int32_t inlineCount_;
   bool running_;
   bool waiting_;
};

} // namespace System
} // namespace Lattix
