/*
 * Builds a non-reentrant lock on a recursive one: the native lock lets its owner in again, and the
 * hold count then exposes the second entry, which ends in a panic. Acquire and release validate
 * the header first and keep the per-thread tracking in step with the native lock.
 */
#include <cstdlib>
#include <new>

#include "lib/lock/MXUser.h"
#include "lib/lock/MXUserInt.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

struct MXUserExclLock {
   // Must stay the first member: the dump function casts the header's address back to the whole
   // lock.
   MXUserHeader header;
   MXRecLock recursiveLock;
};

namespace {

void MXUserDumpExclLock(MXUserHeader* header)
{
   MXUserExclLock* lock = reinterpret_cast<MXUserExclLock*>(header);
   LogFacility_Warning("%s: Exclusive lock @ %p\n", __func__, static_cast<void*>(lock));
   MXUserDumpHeaderLines(header);
   MXUserDumpOwnerLines(&lock->recursiveLock);
}

} // namespace

MXUserExclLock* MXUser_CreateExclLock(const char* name, uint32_t rank)
{
   MXUserExclLock* lock = new (Util_MustCalloc(1, sizeof(MXUserExclLock), -1, __FILE__,
                                               __LINE__)) MXUserExclLock();
   lock->header.name = MXUserNameFor(name, "X-", lock);
   if (!MXRecLockInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", __func__);
   }
   lock->header.signature = MXUserSignatureFor(MXUSER_TYPE_EXCL);
   lock->header.rank = rank;
   lock->header.serialNumber = MXUserAllocSerialNumber();
   lock->header.dumpFunc = MXUserDumpExclLock;
   lock->header.statsFunc = nullptr;
   return lock;
}

void MXUser_DestroyExclLock(MXUserExclLock* lock)
{
   if (lock == nullptr) {
      return;
   }
   MXUserValidateHeader(&lock->header, MXUSER_TYPE_EXCL);
   if (MXRecLockCount(&lock->recursiveLock) > 0) {
      MXUserFailLock(&lock->header, "%s: Destroy of an acquired exclusive lock\n", __func__);
   }
   MXRecLockDestroy(&lock->recursiveLock);
   free(lock->header.name);
   // The object was built by placement new in calloc'ed memory, so it is ended by an explicit
   // destructor call and free, not by delete.
   lock->~MXUserExclLock();
   free(lock);
}

void MXUser_AcquireExclLock(MXUserExclLock* lock)
{
   ASSERT(lock != nullptr);
   MXUserValidateHeader(&lock->header, MXUSER_TYPE_EXCL);
   // Before blocking, so a rank violation is reported instead of a deadlock.
   MXUserAcquisitionTracking(&lock->header);
   MXRecLockAcquire(&lock->recursiveLock);
   // The owner's second acquire does not block but raises the count from 1 to 2. Unranked locks
   // are exempt from rank checks, so this test is what catches them.
   if (MXRecLockCount(&lock->recursiveLock) > 1) {
      MXUserFailLock(&lock->header, "%s: Acquire on an acquired exclusive lock\n", __func__);
   }
}

void MXUser_ReleaseExclLock(MXUserExclLock* lock)
{
   ASSERT(lock != nullptr);
   MXUserValidateHeader(&lock->header, MXUSER_TYPE_EXCL);
   if (MXRecLockCount(&lock->recursiveLock) == 0) {
      MXUserFailLock(&lock->header, "%s: Release of an unacquired exclusive lock\n", __func__);
   }
   if (!MXRecLockIsOwner(&lock->recursiveLock)) {
      MXUserFailLock(&lock->header, "%s: Non-owner release of a exclusive lock\n", __func__);
   }
   // Done while the lock is still held: after the native release another thread may take the lock
   // or destroy it.
   MXUserReleaseTracking(&lock->header);
   MXRecLockRelease(&lock->recursiveLock);
}

MXUserExclLock* MXUser_ExclLockOnce(std::atomic<MXUserExclLock*>* storage, const char* name,
                                    uint32_t rank)
{
   ASSERT(storage != nullptr);
   MXUserExclLock* lock = storage->load();
   if (lock != nullptr) {
      return lock;
   }
   MXUserExclLock* created = MXUser_CreateExclLock(name, rank);
   // A failed exchange loads the winner's pointer into lock, so the loser destroys its own
   // unpublished copy and returns the shared one.
   if (storage->compare_exchange_strong(lock, created)) {
      return created;
   }
   MXUser_DestroyExclLock(created);
   return lock;
}
