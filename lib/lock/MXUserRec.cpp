/*
 * Implements a lock that its owning thread may take repeatedly, with one release for each acquire.
 * The object is also reference counted, separately from the hold count: creation gives one
 * reference, and the destroy path frees the memory only when the last one is dropped.
 */
#include <cstdlib>
#include <new>

#include "lib/lock/MXUser.h"
#include "lib/lock/MXUserInt.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

struct MXUserRecLock {
   MXUserHeader header;
   MXRecLock recursiveLock;
   // Zero means the object is dead, which CheckLock asserts against; it says nothing about how
   // often the lock is held.
   std::atomic<uint32_t> refCount;  // of the lock object, 1 at creation
};

namespace {

void MXUserDumpRecLock(MXUserHeader* header)
{
   MXUserRecLock* lock = reinterpret_cast<MXUserRecLock*>(header);
   LogFacility_Warning("%s: Recursive lock @ %p\n", __func__, static_cast<void*>(lock));
   MXUserDumpHeaderLines(header);
   LogFacility_Warning("\treference count %u\n", lock->refCount.load());
   MXUserDumpOwnerLines(&lock->recursiveLock);
}

void CheckLock(MXUserRecLock* lock)
{
   ASSERT(lock != nullptr);
   MXUserValidateHeader(&lock->header, MXUSER_TYPE_REC);
   ASSERT(lock->refCount.load() != 0);
}

void MXUserCondDestroyRecLock(MXUserRecLock* lock)
{
   CheckLock(lock);
   // fetch_sub returns the value before the decrement: 1 means this call dropped the last
   // reference and goes on to destroy the lock, 2 means one reference remains and the lock stays.
   if (lock->refCount.fetch_sub(1) != 1) {
      return;
   }
   if (MXRecLockCount(&lock->recursiveLock) > 0) {
      MXUserFailLock(&lock->header, "%s: Destroy of an acquired recursive lock\n", __func__);
   }
   MXRecLockDestroy(&lock->recursiveLock);
   free(lock->header.name);
   lock->~MXUserRecLock();
   free(lock);
}

} // namespace

MXUserRecLock* MXUser_CreateRecLock(const char* name, uint32_t rank)
{
   MXUserRecLock* lock = new (Util_MustCalloc(1, sizeof(MXUserRecLock), -1, __FILE__,
                                              __LINE__)) MXUserRecLock();
   // The memory is allocated before the name is made because a null name is built from the lock's
   // address.
   lock->header.name = MXUserNameFor(name, "R-", lock);
   if (!MXRecLockInit(&lock->recursiveLock)) {
      Panic("%s: native lock initialization routine failed\n", __func__);
   }
   lock->header.signature = MXUserSignatureFor(MXUSER_TYPE_REC);
   lock->header.rank = rank;
   lock->header.serialNumber = MXUserAllocSerialNumber();
   lock->header.dumpFunc = MXUserDumpRecLock;
   lock->header.statsFunc = nullptr;
   lock->refCount.store(1);
   return lock;
}

void MXUser_DestroyRecLock(MXUserRecLock* lock)
{
   if (lock != nullptr) {
      MXUserCondDestroyRecLock(lock);
   }
}

void MXUser_AcquireRecLock(MXUserRecLock* lock)
{
   CheckLock(lock);
   // Runs on nested acquires too and is matched by the tracking call in each release, so the two
   // must stay paired.
   MXUserAcquisitionTracking(&lock->header);
   MXRecLockAcquire(&lock->recursiveLock);
}

void MXUser_ReleaseRecLock(MXUserRecLock* lock)
{
   CheckLock(lock);
   // Tested before ownership because a free lock has no owner; in the other order an unmatched
   // release would be reported as a non-owner one.
   if (MXRecLockCount(&lock->recursiveLock) == 0) {
      MXUserFailLock(&lock->header, "%s: Release of an unacquired recursive lock\n", __func__);
   }
   if (!MXRecLockIsOwner(&lock->recursiveLock)) {
      MXUserFailLock(&lock->header, "%s: Non-owner release of an recursive lock\n", __func__);
   }
   MXUserReleaseTracking(&lock->header);
   MXRecLockRelease(&lock->recursiveLock);
}

// Answers for the calling thread only: a lock held by another thread gives false, as does a free
// one.
bool MXUser_RecLockHeldHere(MXUserRecLock* lock)
{
   CheckLock(lock);
   return MXRecLockIsOwner(&lock->recursiveLock);
}

MXUserRecLock* MXUser_RecLockOnce(std::atomic<MXUserRecLock*>* storage, const char* name,
                                  uint32_t rank)
{
   ASSERT(storage != nullptr);
   MXUserRecLock* lock = storage->load();
   if (lock != nullptr) {
      return lock;
   }
   MXUserRecLock* created = MXUser_CreateRecLock(name, rank);
   // Two threads may both have found the storage empty, but only one exchange from null succeeds;
   // the other thread receives the stored pointer in lock.
   if (storage->compare_exchange_strong(lock, created)) {
      return created;
   }
   MXUser_DestroyRecLock(created);
   return lock;
}
