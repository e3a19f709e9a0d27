/*
 * Keeps the bookkeeping shared by the MXUser locks: header signatures, serial numbers, names, and
 * a record per thread of the locks it holds. MXUserAcquisitionTracking checks a lock's rank
 * against that record and adds an entry, and MXUserReleaseTracking takes one out, so the two must
 * be called in pairs on the same thread. Failures are logged and end in a panic, during which rank
 * checks are switched off so that the reporting can take locks itself.
 */
#include "lib/lock/MXUser.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "lib/lock/MXUserInt.h"
#include "lib/log/LogFacility.h"
#include "lib/misc/Assert.h"
#include "lib/misc/HashTable.h"
#include "lib/string/Str.h"
#include "lib/user/ThreadIdentity.h"
#include "lib/user/Util.h"

namespace {

// Nested acquisitions of one lock count separately towards this limit.
constexpr int kMaxLocksPerThread = 32;
constexpr int kFailuresBeforePanicMode = 5;
constexpr uint32_t kThreadTableBuckets = 1024;

std::atomic<bool> inPanic{false};
std::atomic<uint32_t> signatureSalt{0};
std::atomic<uint64_t> serialNumbers{1};
std::atomic<int> lockFailures{0};
std::atomic<HashTable*> threadTable{nullptr};
std::atomic<MXRecLock*> freeListLock{nullptr};

// The locks one thread holds, in acquisition order (one entry per acquisition).
struct MXUserThreadRecord {
   int locksHeld;
   MXUserHeader* lockArray[kMaxLocksPerThread];
   // Links unused records only; it means nothing while the record is in the thread table.
   MXUserThreadRecord* nextFree;
};

MXUserThreadRecord* freeRecords = nullptr;

// Set on a thread that is reporting a lock failure on its way to the panic: the report itself
// takes the log's lock, which must not fail (and recurse) on the rank check.
thread_local bool reportingFailure = false;

const void* ThreadKey()
{
   return reinterpret_cast<const void*>(Thread_Self());
}

HashTable* ThreadTable()
{
   return HashTable_CreateShared(&threadTable, kThreadTableBuckets,
                                 HASH_INT_KEY | HASH_FLAG_ATOMIC, nullptr);
}

MXUserThreadRecord* TakeFreeRecord()
{
   // The free list is guarded by a bare MXRecLock, which has no header or rank. Taking it does not
   // lead back into the tracking code that is running here.
   MXRecLock* lock = MXUserNativeLockOnce(&freeListLock);
   MXRecLockAcquire(lock);
   MXUserThreadRecord* record = freeRecords;
   if (record != nullptr) {
      freeRecords = record->nextFree;
   }
   MXRecLockRelease(lock);
   return record;
}

void PutFreeRecord(MXUserThreadRecord* record)
{
   MXRecLock* lock = MXUserNativeLockOnce(&freeListLock);
   MXRecLockAcquire(lock);
   record->nextFree = freeRecords;
   freeRecords = record;
   MXRecLockRelease(lock);
}

MXUserThreadRecord* FindThreadRecord()
{
   void* record = nullptr;
   return HashTable_Find(ThreadTable(), ThreadKey(), &record)
             ? static_cast<MXUserThreadRecord*>(record)
             : nullptr;
}

MXUserThreadRecord* GetThreadRecord()
{
   MXUserThreadRecord* record = FindThreadRecord();
   if (record != nullptr) {
      return record;
   }
   MXUserThreadRecord* created = TakeFreeRecord();
   if (created == nullptr) {
      created = static_cast<MXUserThreadRecord*>(
         Util_MustMalloc(sizeof(MXUserThreadRecord), -1, __FILE__, __LINE__));
   }
   // Fresh memory is uninitialised and a recycled record still carries its list link, so both are
   // cleared before the table can hand the record out.
   memset(static_cast<void*>(created), 0, sizeof *created);
   record = static_cast<MXUserThreadRecord*>(
      HashTable_FindOrAdd(ThreadTable(), ThreadKey(), created));
   // If the table already holds a record for this thread, that one stays in use and the spare goes
   // to the free list.
   if (record != created) {
      PutFreeRecord(created);
   }
   return record;
}

void ReportRankViolation(const MXUserThreadRecord* record)
{
   reportingFailure = true;
   LogFacility_Warning("%s: lock rank violation by thread %s\n", "MXUserAcquisitionTracking",
                       Thread_Name());
   LogFacility_Warning("%s: locks held:\n", "MXUserAcquisitionTracking");
   for (int index = 0; index < record->locksHeld; index++) {
      const MXUserHeader* held = record->lockArray[index];
      LogFacility_Warning("\tMXUser lock %s (@0x%p) rank 0x%x\n", held->name, held, held->rank);
   }
}

} // namespace

void MXUser_SetInPanic()
{
   inPanic.store(true);
}

bool MXUser_Panicking()
{
   return inPanic.load();
}

uint32_t MXUserSignatureFor(uint32_t kind)
{
   VERIFY(kind >= 1 && kind <= 15);
   uint32_t salt = signatureSalt.load();
   // Zero means that no salt is chosen yet, so a clock value of 0 becomes 1. Threads racing here
   // all reload the value that won, or their signatures would differ.
   if (salt == 0) {
      uint32_t now = static_cast<uint32_t>(time(nullptr));
      uint32_t expected = 0;
      signatureSalt.compare_exchange_strong(expected, now == 0 ? 1 : now);
      salt = signatureSalt.load();
   }
   // The kind fills the top four bits and the salt the rest: kind 3 with salt 0x65A1B2C3 gives
   // 0x35A1B2C3. As kind is at least 1, zeroed memory never matches.
   return (kind << 28) | (salt & 0x0FFFFFFF);
}

uint64_t MXUserAllocSerialNumber()
{
   uint64_t serial = serialNumbers.fetch_add(1);
   // Numbering starts at 1, so 0 can come up only after the counter has wrapped.
   // MXUserValidateHeader relies on 0 being invalid.
   if (serial == 0) {
      Panic("%s: too many locks!\n", __func__);
   }
   return serial;
}

char* MXUserNameFor(const char* name, const char* prefix, const void* lock)
{
   if (name != nullptr) {
      return Util_MustStrdup(name, -1, __FILE__, __LINE__);
   }
   return Str_SafeAsprintf(nullptr, "%s%p", prefix, lock);
}

void MXUserValidateHeader(MXUserHeader* header, uint32_t kind)
{
   if (header->badHeader) {
      return;
   }
   uint32_t expected = MXUserSignatureFor(kind);
   if (header->signature != expected) {
      // Marked before the panic, so that validating the same header again on the way down returns
      // at once and does not panic a second time.
      header->badHeader = true;
      Panic("%s: signature failure! expected 0x%X observed 0x%X\n", __func__, expected,
            header->signature);
   }
   if (header->serialNumber == 0) {
      header->badHeader = true;
      Panic("%s: Invalid serial number!\n", __func__);
   }
}

void MXUserFailLock(MXUserHeader* header, const char* format, ...)
{
   VERIFY(header != nullptr && header->dumpFunc != nullptr);
   reportingFailure = true;
   // The first five failures leave the process-wide flag alone; the sixth sets it and stops rank
   // checks in all threads.
   if (lockFailures.fetch_add(1) + 1 > kFailuresBeforePanicMode) {
      MXUser_SetInPanic();
   }
   header->dumpFunc(header);
   va_list args;
   va_start(args, format);
   Panic_V(format, args);
}

void MXUserAcquisitionTracking(MXUserHeader* header)
{
   MXUserThreadRecord* record = GetThreadRecord();
   VERIFY(record->locksHeld < kMaxLocksPerThread);

   if (header->rank != RANK_UNRANKED && !MXUser_Panicking() && !reportingFailure) {
      uint32_t maxRank = 0;
      bool alreadyHeld = false;
      for (int index = 0; index < record->locksHeld; index++) {
         const MXUserHeader* held = record->lockArray[index];
         if (held->rank > maxRank) {
            maxRank = held->rank;
         }
         alreadyHeld = alreadyHeld || held == header;
      }
      // A new lock must rank above everything held. With 0x10 and 0x30 held, 0x20 fails, and so
      // does a different lock of rank 0x30. Taking a held lock again is allowed whatever its rank,
      // since it cannot wait for another thread.
      if (!alreadyHeld && maxRank >= header->rank) {
         ReportRankViolation(record);
         MXUserFailLock(header, "%s: rank violation maxRank=0x%x\n", __func__, maxRank);
      }
   }
   // Locks that skipped the rank check are entered as well, because their release looks for the
   // entry.
   record->lockArray[record->locksHeld++] = header;
}

void MXUserReleaseTracking(MXUserHeader* header)
{
   // Looks the record up without creating one: a thread that has no record has not acquired
   // anything it could release.
   MXUserThreadRecord* record = FindThreadRecord();
   if (record == nullptr) {
      MXUserFailLock(header, "%s: perThread not found! (thread 0x%p)\n", __func__,
                     const_cast<void*>(ThreadKey()));
   }
   int index = 0;
   while (index < record->locksHeld && record->lockArray[index] != header) {
      index++;
   }
   if (index == record->locksHeld) {
      MXUserFailLock(header, "%s: lock not found! (thread 0x%p; count %u)\n", __func__,
                     const_cast<void*>(ThreadKey()), static_cast<unsigned>(record->locksHeld));
   }
   // Locks may be released in any order; closing the gap keeps the rest in sequence. A, B, C
   // becomes A, C after releasing B. For a nested lock the oldest entry goes, leaving one per open
   // acquisition.
   for (; index + 1 < record->locksHeld; index++) {
      record->lockArray[index] = record->lockArray[index + 1];
   }
   record->locksHeld--;
}

void MXUserDumpHeaderLines(const MXUserHeader* header)
{
   LogFacility_Warning("\tsignature 0x%X\n", header->signature);
   LogFacility_Warning("\tname %s\n", header->name);
   LogFacility_Warning("\trank 0x%X\n", header->rank);
   LogFacility_Warning("\tserial number %lu\n", static_cast<unsigned long>(header->serialNumber));
}

void MXUserDumpOwnerLines(const MXRecLock* lock)
{
   // Read without taking the lock, so the count may have changed by the time it is logged.
   LogFacility_Warning("\tlock count %d\n", MXRecLockCount(lock));
   LogFacility_Warning("\taddress of owner data %p\n", static_cast<const void*>(&lock->owner));
}
