#include "lattix/posix/SyncWaitLock.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

#include <pthread.h>

#include <memory>

namespace Lattix {
namespace System {

namespace {

// A plain pointer, freed by a key destructor: those run after the thread's C++
// thread-local destructors, which may still make synchronous calls.
thread_local SyncWaitLock* syncWaitLock = nullptr;

// The exception first, then the condition and the mutex.
void FreeSyncWaitLock(void* record)
{
   SyncWaitLock* waitLock = static_cast<SyncWaitLock*>(record);
   if (syncWaitLock == waitLock) {
      syncWaitLock = nullptr;
   }
   waitLock->exception.reset();
   waitLock->cond.Destroy();
   delete waitLock;
}

pthread_key_t SyncWaitLockKey()
{
   static pthread_key_t key = [] {
      pthread_key_t created;
      int result = pthread_key_create(&created, FreeSyncWaitLock);
      LATTIX_ASSERT(result == 0);
      return created;
   }();
   return key;
}

} // namespace

SyncWaitLock& InitSyncWaitLock()
{
   if (syncWaitLock == nullptr) {
      std::unique_ptr<SyncWaitLock> record(new SyncWaitLock);
      record->cond.Init();
      int result = pthread_setspecific(SyncWaitLockKey(), record.get());
      LATTIX_ASSERT(result == 0);
      syncWaitLock = record.release();
   }
   return *syncWaitLock;
}

} // namespace System
} // namespace Lattix
