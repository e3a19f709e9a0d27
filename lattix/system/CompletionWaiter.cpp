#include "lattix/system/CompletionWaiter.h"

#include <memory>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

void CompletionWaiter::Complete(SyncWaitLock& record, const Exception* exception)
{
   NativeMutex::ScopedLock lock(record.mutex);
   LATTIX_ASSERT(record.mutex.IsLocked());
   if (exception != nullptr) {
      record.exception.reset(exception->Clone());
   }
   record.done = true;
   record.cond.Signal();
}

void CompletionWaiter::Wait(SyncWaitLock& record)
{
   std::shared_ptr<Exception> exception;
   {
      NativeMutex::ScopedLock lock(record.mutex);
      while (!record.done) {
         record.cond.Wait(record.mutex);
      }
      record.done = false;
      exception.swap(record.exception);
   }
   if (exception) {
      exception->Throw();
   }
}

} // namespace System
} // namespace Lattix
