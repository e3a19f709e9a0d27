#pragma once

#include <atomic>
#include <pthread.h>

// The native lock under every MXUser lock: a POSIX mutex that nests up to 16 levels for its
// owning thread. Internal to lib/lock.

constexpr int MXUSER_MAX_REC_DEPTH = 16;

struct MXRecLock {
   pthread_mutex_t mutex;
   std::atomic<int> count;         // 0 free, up to 16 nested acquisitions
   std::atomic<pthread_t> owner;   // all bits set without an owner
};

bool MXRecLockInit(MXRecLock* lock);
void MXRecLockDestroy(MXRecLock* lock);
void MXRecLockAcquire(MXRecLock* lock);
void MXRecLockRelease(MXRecLock* lock);
bool MXRecLockIsOwner(const MXRecLock* lock);
int MXRecLockCount(const MXRecLock* lock);

// A bare native lock created once in the storage word (the library's own bookkeeping).
MXRecLock* MXUserNativeLockOnce(std::atomic<MXRecLock*>* storage);
