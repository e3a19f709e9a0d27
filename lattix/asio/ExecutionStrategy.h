#pragma once

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

class WorkQueueImpl;

// Whether the items of a queue may run concurrently. Stateless, shared by the
// queues of a pool; every operation runs under the fair scheduler's mutex.
class ExecutionStrategy : public ObjectImpl {
public:
   virtual const char* GetName() const = 0;
   virtual bool CanStart(WorkQueueImpl* queue) = 0;
   virtual bool IsBlocked(WorkQueueImpl* queue) = 0;
   virtual void OnPendingWhileRunning(WorkQueueImpl* queue) = 0;
   virtual void OnStart(WorkQueueImpl* queue) = 0;
   virtual void OnDone(WorkQueueImpl* queue) = 0;
};

// At most one item at a time, in posting order.
class SerialStrategy : public ExecutionStrategy {
public:
   const char* GetName() const override { return "serial"; }
   bool CanStart(WorkQueueImpl* queue) override;
   bool IsBlocked(WorkQueueImpl* queue) override;
   void OnPendingWhileRunning(WorkQueueImpl* queue) override;
   void OnStart(WorkQueueImpl*) override {}
   void OnDone(WorkQueueImpl* queue) override;
};

class UnrestrictedStrategy : public ExecutionStrategy {
public:
   const char* GetName() const override { return "fair"; }
   bool CanStart(WorkQueueImpl*) override { return true; }
   bool IsBlocked(WorkQueueImpl*) override { return false; }
   void OnPendingWhileRunning(WorkQueueImpl* queue) override;
   void OnStart(WorkQueueImpl*) override {}
   void OnDone(WorkQueueImpl*) override {}
};

} // namespace System
} // namespace Lattix
