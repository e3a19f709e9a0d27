/*
 * Decides when a queue stands in its priority level's line: a serial queue leaves it while an item
 * runs and returns afterwards, an unrestricted one is inserted whenever work arrives.
 */
#include "lattix/asio/ExecutionStrategy.h"

#include "lattix/asio/WorkQueueImpl.h"

namespace Lattix {
namespace System {

bool SerialStrategy::CanStart(WorkQueueImpl* queue)
{
   // Out of the line, the queue cannot be picked again before OnDone.
   queue->level->RemoveQueue(queue->position);
   return true;
}

bool SerialStrategy::IsBlocked(WorkQueueImpl* queue)
{
   return queue->GetRunningCount() != 0;
}

void SerialStrategy::OnPendingWhileRunning(WorkQueueImpl* queue)
{
   if (queue->GetRunningCount() == 0) {
      queue->level->InsertQueue(queue, queue->position);
   }
}

void SerialStrategy::OnDone(WorkQueueImpl* queue)
{
   if (queue->HasPending()) {
      queue->level->InsertQueue(queue, queue->position);
   }
}

void UnrestrictedStrategy::OnPendingWhileRunning(WorkQueueImpl* queue)
{
   queue->level->InsertQueue(queue, queue->position);
}

} // namespace System
} // namespace Lattix
