#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"

// A named first-in, first-out queue of functions. Its workers are work items
// on the application pool, added on demand up to the maximum, each ending when
// it finds the queue empty: with maximum 1 the items run one after the other,
// in batches each followed by the post hook; with maximum N at most N run at a
// time. Every worker holds a reference to the queue until it returns.
class YoxWorkQueue : public virtual Lattix::ObjectImpl {
public:
   using Function = std::function<void()>;

   YoxWorkQueue(const std::string& name, int32_t maximumWorkers);
   // One worker; the hook runs after each batch.
   YoxWorkQueue(const std::string& name, const Function& postHook);

   // The name must outlive the item. A stopped queue keeps the item for a later Start(true).
   void Enqueue(Function function, const char* name);
   // False when already started; otherwise drops the pending items unless
   // keepQueued, schedules workers for the rest and marks the queue started.
   virtual bool Start(bool keepQueued);
   // Whether the queue was started; if so drops the pending items unless
   // keepQueued and marks it stopped. Running workers go on with what is kept.
   bool Stop(bool keepQueued);
   int32_t GetQueueSize();

protected:
   ~YoxWorkQueue() override;

   // The queue's lock ("YoxWorkQueue-<name>", rank 1), which guards the fields
   // below; its condition is signalled when the last worker returns.
   YoxMutex* GetMutex() const { return mutex_.Get(); }

private:
   Lattix::Ref<YoxMutex> mutex_;

protected:
   struct Item {
      int64_t enqueueTime;
      const char* name;
      Function function;
   };
   std::deque<Item> _items;
   const Function _postHook;
   int32_t _numThreads = 0;
   const int32_t _maximumWorkers;
   bool _started = false;
   const std::string _name;
   bool _statisticsEnabled = true;

   // One worker: runs items until the queue is empty, then gives its place in
   // _numThreads back (also when an item throws, before the exception goes on).
   void ProcessQueueLoop();

private:
   // With the mutex held: workers up to _numThreads + count, within the maximum.
   void ScheduleThreads(int32_t count);
   // With the mutex held: the worker gives its place back.
   void ReturnWorker();
   void RunBatch(std::deque<Item>& batch, bool statisticsEnabled, Lattix::PerfCounter::LwStatsBuilderImpl& builder);
   void InvokeItem(Item& item, bool statisticsEnabled, Lattix::PerfCounter::LwStatsBuilderImpl& builder);
};
