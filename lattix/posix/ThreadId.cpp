#include "lattix/posix/ThreadId.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Lattix {
namespace System {

namespace {

thread_local bool threadIdCached = false;
thread_local int64_t cachedThreadId = 0;

// A forked child keeps the parent's thread-local cache but runs under a new id.
void ForgetThreadIdInChild()
{
   threadIdCached = false;
}

int RegisterForkHandler()
{
   return pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
}

} // namespace

int64_t GetCurrentThreadId()
{
   static int forkHandlerRegistered = RegisterForkHandler();
   (void)forkHandlerRegistered;
   if (!threadIdCached) {
      cachedThreadId = static_cast<int64_t>(syscall(SYS_gettid));
      threadIdCached = true;
   }
   return cachedThreadId;
}

} // namespace System
} // namespace Lattix
