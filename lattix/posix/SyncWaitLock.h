#pragma once

#include "lattix/posix/NativeCondition.h"
#include "lattix/system/NativeMutex.h"

#include <memory>

namespace Lattix {

class Exception;

namespace System {

// The calling thread's record on which a synchronous call waits for its asynchronous completion.
struct SyncWaitLock {
   NativeMutex mutex;
   NativeCondition cond;
   // The exception the completed operation ended with; empty on success.
   std::shared_ptr<Exception> exception;
   bool done = false;
};

// The calling thread's record, created on first use and destroyed at thread exit.
SyncWaitLock& InitSyncWaitLock();

} // namespace System
} // namespace Lattix
