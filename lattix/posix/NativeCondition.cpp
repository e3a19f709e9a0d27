#include "lattix/posix/NativeCondition.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace Lattix {
namespace System {

namespace {

// Gives the mutex's owner back to the waiting thread, also when the wait throws.
class OwnerHandOver {
public:
   OwnerHandOver(std::atomic<pthread_t>& owner)
      : owner_(owner), saved_(owner.load(std::memory_order_relaxed))
   {
      owner_.store(0, std::memory_order_relaxed);
   }
   ~OwnerHandOver()
   {
      LATTIX_ASSERT(owner_.load(std::memory_order_relaxed) == 0);
      owner_.store(saved_, std::memory_order_relaxed);
   }

private:
   std::atomic<pthread_t>& owner_;
   pthread_t saved_;
};

void ThrowOnError(int result)
{
   if (result != 0) {
      throw SystemException(result);
   }
}

} // namespace

// Time-outs run on the monotonic clock, so that a step of the wall clock neither
// stretches nor cuts them.
void NativeCondition::Init()
{
   pthread_condattr_t attributes;
   ThrowOnError(pthread_condattr_init(&attributes));
   int result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
   if (result == 0) {
      result = pthread_cond_init(&cond_, &attributes);
   }
   pthread_condattr_destroy(&attributes);
   ThrowOnError(result);
}

void NativeCondition::Destroy()
{
   int result = pthread_cond_destroy(&cond_);
   LATTIX_ASSERT(result == 0);
}

void NativeCondition::Wait(NativeMutex& mutex)
{
   LATTIX_ASSERT(mutex.IsLocked());
   OwnerHandOver handOver(mutex._owner);
   ThrowOnError(pthread_cond_wait(&cond_, &mutex.mutex_));
}

bool NativeCondition::TimedWait(NativeMutex& mutex, int64_t micros)
{
   if (micros < 0) {
      return false;
   }
   LATTIX_ASSERT(mutex.IsLocked());
   struct timespec deadline;
   clock_gettime(CLOCK_MONOTONIC, &deadline);
   int64_t nanos = deadline.tv_nsec + micros % 1000000 * 1000;
   deadline.tv_sec += static_cast<time_t>(micros / 1000000 + nanos / 1000000000);
   deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
   OwnerHandOver handOver(mutex._owner);
   int result = pthread_cond_timedwait(&cond_, &mutex.mutex_, &deadline);
   if (result == ETIMEDOUT) {
      return false;
   }
   ThrowOnError(result);
   return true;
}

void NativeCondition::Signal()
{
   ThrowOnError(pthread_cond_signal(&cond_));
}

void NativeCondition::Broadcast()
{
   ThrowOnError(pthread_cond_broadcast(&cond_));
}

} // namespace System
} // namespace Lattix
