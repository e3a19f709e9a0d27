#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"

namespace Lattix {
namespace System {

class ExecutionStrategy;
class WorkInfo;

// The creation record of a named queue of the pool.
struct WorkQueueSpec {
   std::string name;
   // 0 (most urgent) .. 25.
   int32_t priority = 0;
   // Equal to name: the queue completes to itself; empty: the pool's default for the priority.
   std::string completionQueue;
   // At least 1.
   int32_t itemWeight = 1;
   // Empty: the pool chooses.
   Ref<ExecutionStrategy> strategy;
};

// The unit through which work enters the thread pool. Posting is safe from any thread.
class WorkQueue : public virtual Object, public PerfCounter::LwStatsProvider {
public:
   using Functor = std::function<void()>;
   using ScheduledFunctor = std::function<void(ScheduledItem*)>;

   virtual std::string GetName() const = 0;
   virtual void Post(const Functor& functor) = 0;
   // Runs the functor on this queue after delayMicros; out's Cancel withdraws it.
   virtual void Schedule(const ScheduledFunctor& functor, int64_t delayMicros,
                         Ref<ScheduledItem>& out) = 0;
   // This queue itself when it has no other.
   virtual void GetCompletionQueue(Ref<WorkQueue>& out) = 0;
   // Posts an item made by CreateWorkInfo whose functor the caller has set; takes it.
   virtual void PostWorkInfo(WorkInfo*& item) = 0;
   // An item with an empty functor; the poster's context is captured now.
   virtual void CreateWorkInfo(WorkInfo*& out) = 0;

protected:
   virtual ~WorkQueue() = default;
};

} // namespace System
} // namespace Lattix
