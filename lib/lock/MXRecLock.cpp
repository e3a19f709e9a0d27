/*
 * Builds a nesting lock from a plain POSIX mutex, an owner and a count. The first acquisition
 * locks the mutex and the last release unlocks it; those between only change the count. Owner and
 * count are written by the holder but read by other threads too, hence the atomics.
 */
#include "lib/lock/MXRecLock.h"

#include <cstdlib>
#include <cstring>
#include <gnu/libc-version.h>
#include <new>

#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

namespace {

const pthread_t kNoOwner = static_cast<pthread_t>(-1);

// Before glibc 2.18 a failing mutex destroy meant a real fault; later versions report EBUSY
// for harmless cases.
bool DestroyFailureMatters()
{
   const char* version = gnu_get_libc_version();
   return version == nullptr || strcmp(version, "2.18") < 0;
}

} // namespace

bool MXRecLockInit(MXRecLock* lock)
{
   // Default attributes give a mutex that does not nest, so a thread must not lock it twice; the
   // count handles nesting.
   if (pthread_mutex_init(&lock->mutex, nullptr) != 0) {
      return false;
   }
   lock->count.store(0);
   lock->owner.store(kNoOwner);
   return true;
}

void MXRecLockDestroy(MXRecLock* lock)
{
   int error = pthread_mutex_destroy(&lock->mutex);
   if (error != 0 && DestroyFailureMatters()) {
      Panic("%s: MXRecLockDestroyInternal returned %d\n", "MXRecLockDestroy", error);
   }
}

bool MXRecLockIsOwner(const MXRecLock* lock)
{
   // Relaxed order is enough: only the calling thread ever stores its own id, so it cannot mistake
   // another's lock for its own.
   return pthread_equal(lock->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

int MXRecLockCount(const MXRecLock* lock)
{
   return lock->count.load(std::memory_order_relaxed);
}

void MXRecLockAcquire(MXRecLock* lock)
{
   // Only the owner's own count is checked: another thread's nesting depth is none of ours.
   if (MXRecLockCount(lock) > 0 && MXRecLockIsOwner(lock)) {
      int count = MXRecLockCount(lock);
      // A count of 15 may still rise to 16; a seventeenth acquisition stops here.
      ASSERT(count < MXUSER_MAX_REC_DEPTH);
      lock->count.store(count + 1, std::memory_order_relaxed);
      return;
   }
   int error = pthread_mutex_lock(&lock->mutex);
   if (error != 0) {
      Panic("%s: MXRecLockAcquireInternal error %d\n", "MXRecLockAcquire", error);
   }
   ASSERT(MXRecLockCount(lock) == 0);
   lock->owner.store(pthread_self(), std::memory_order_relaxed);
   lock->count.store(1, std::memory_order_relaxed);
}

void MXRecLockRelease(MXRecLock* lock)
{
   int count = MXRecLockCount(lock) - 1;
   ASSERT(count >= 0 && count < MXUSER_MAX_REC_DEPTH);
   if (count == 0) {
      // The owner must be cleared while the mutex is still held. After the unlock another thread
      // may already have stored its id, which a late store would wipe out.
      lock->owner.store(kNoOwner, std::memory_order_relaxed);
   }
   lock->count.store(count, std::memory_order_relaxed);
   if (count == 0) {
      int error = pthread_mutex_unlock(&lock->mutex);
      if (error != 0) {
         Panic("%s: MXRecLockReleaseInternal returned %d\n", "MXRecLockRelease", error);
      }
   }
}

MXRecLock* MXUserNativeLockOnce(std::atomic<MXRecLock*>* storage)
{
   MXRecLock* lock = storage->load();
   if (lock != nullptr) {
      return lock;
   }
   MXRecLock* created =
      new (Util_MustMalloc(sizeof(MXRecLock), -1, __FILE__, __LINE__)) MXRecLock();
   VERIFY(MXRecLockInit(created));
   // If another thread was first, the exchange puts its lock into the local variable. The lock
   // made here was never visible to others and can be destroyed.
   if (storage->compare_exchange_strong(lock, created)) {
      return created;
   }
   MXRecLockDestroy(created);
   created->~MXRecLock();
   free(created);
   return lock;
}
