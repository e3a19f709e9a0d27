#pragma once

#include "lattix/posix/SyncWaitLock.h"

namespace Lattix {

class Exception;

namespace System {

// The signal between a synchronous call and the completion of the asynchronous
// operation it started, on the calling thread's record (InitSyncWaitLock).
class CompletionWaiter {
public:
   // Called once per synchronous call, on another thread; a null exception
   // means success. The record keeps a copy of the exception.
   static void Complete(SyncWaitLock& record, const Exception* exception);
   // Returns once Complete has run and throws a copy of its exception; leaves
   // the record idle for the thread's next call.
   static void Wait(SyncWaitLock& record);
};

} // namespace System
} // namespace Lattix
