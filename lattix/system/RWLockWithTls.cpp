/*
 * Adds recursion, ranking and misuse checks to a core reader/writer lock, using a table each
 * thread keeps of its own holds, keyed by the core's address. LockRead, LockWrite and Unlock read
 * the table first and touch the core and the rank stack only when the thread's hold begins or
 * ends. The table needs no locking, because only its own thread uses it.
 */
#include "lattix/system/RWLockWithTls.h"

#include "lattix/main/Panic.h"
#include "lattix/system/NativeMutex.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace Lattix {
namespace System {

namespace RWLockHoldings {

namespace {

const int32_t kGrowth = 10;

struct Entry {
   const void* lock;
   int32_t hold;
};

// The calling thread's holdings, oldest first; searched from the newest end because
// locks are normally released in reverse order.
class Table {
public:
   ~Table() { free(entries_); }

   int32_t Find(const void* lock) const
   {
      for (int32_t i = count_ - 1; i >= 0; --i) {
         if (entries_[i].lock == lock) {
            return i;
         }
      }
      return -1;
   }

   int32_t GetHold(const void* lock) const
   {
      int32_t position = Find(lock);
      return position < 0 ? 0 : entries_[position].hold;
   }

   void SetHold(const void* lock, int32_t hold)
   {
      int32_t position = Find(lock);
      if (position >= 0) {
         if (hold != 0) {
            entries_[position].hold = hold;
         } else {
            Remove(position);
         }
         return;
      }
      if (hold != 0) {
         Add(lock, hold);
      }
   }

private:
   void Add(const void* lock, int32_t hold)
   {
      if (count_ == capacity_) {
         Grow();
      }
      entries_[count_].lock = lock;
      entries_[count_].hold = hold;
      ++count_;
   }

   void Grow()
   {
      int32_t capacity = capacity_ + kGrowth;
      // The old block stays in place until the new one exists, so a failed allocation leaves the
      // table intact.
      Entry* entries = static_cast<Entry*>(calloc(capacity, sizeof(Entry)));
      if (entries == nullptr) {
         throw std::bad_alloc();
      }
      if (count_ > 0) {
         memcpy(entries, entries_, count_ * sizeof(Entry));
      }
      free(entries_);
      entries_ = entries;
      capacity_ = capacity;
   }

   void Remove(int32_t position)
   {
      // Closes the gap and keeps the age order: with 4 entries and position 1, the 2 entries
      // behind it move down.
      memmove(entries_ + position, entries_ + position + 1, (count_ - position - 1) * sizeof(Entry));
      --count_;
   }

   Entry* entries_ = nullptr;
   int32_t count_ = 0;
   int32_t capacity_ = 0;
};

// A plain pointer, freed by a key destructor: those run after the thread's C++
// thread-local destructors, which may still take reader/writer locks.
thread_local Table* holdings = nullptr;

void FreeTable(void* table)
{
   // A key destructor that runs later may still take a lock; with the pointer cleared, GetTable
   // builds a new table instead of using the freed one.
   if (holdings == table) {
      holdings = nullptr;
   }
   delete static_cast<Table*>(table);
}

Table& GetTable()
{
   static pthread_key_t key = [] {
      pthread_key_t created;
      int result = pthread_key_create(&created, FreeTable);
      LATTIX_ASSERT(result == 0);
      return created;
   }();
   if (holdings == nullptr) {
      Table* table = new Table;
      int result = pthread_setspecific(key, table);
      LATTIX_ASSERT(result == 0);
      holdings = table;
   }
   return *holdings;
}

} // namespace

int32_t GetHold(const void* lock)
{
   if (holdings == nullptr) {
      return 0;
   }
   return holdings->GetHold(lock);
}

void SetHold(const void* lock, int32_t hold)
{
   if (hold == 0 && holdings == nullptr) {
      return;
   }
   GetTable().SetHold(lock, hold);
}

} // namespace RWLockHoldings

using RWLockHoldings::GetHold;
using RWLockHoldings::SetHold;
using RWLockHoldings::kWriteHold;

template <class Core>
void RWLockWithTls<Core>::LockRead()
{
   NoteLockAcquired();
   int32_t hold = GetHold(&core_);
   LATTIX_ASSERT(hold != kWriteHold);
   SetHold(&core_, hold + 1);
   // A nested read stops here: pushing the same nonzero rank again would fail the check and end
   // the process. Three nested reads make the hold 3 but lock the core once.
   if (hold > 0) {
      return;
   }
   Ranking::ValidateAndPushRank(rank_);
   core_.LockRead();
}

template <class Core>
void RWLockWithTls<Core>::LockWrite()
{
   NoteLockAcquired();
   // Refuses a nested write and also a write on top of a read; a single read hold has to go
   // through TryUpgrade.
   LATTIX_ASSERT(GetHold(&core_) == 0);
   Ranking::ValidateAndPushRank(rank_);
   core_.LockWrite();
   SetHold(&core_, kWriteHold);
}

template <class Core>
void RWLockWithTls<Core>::Unlock()
{
   int32_t hold = GetHold(&core_);
   LATTIX_ASSERT(hold != 0);
   if (hold == kWriteHold) {
      Ranking::PopRank(rank_);
      core_.UnlockWrite();
      SetHold(&core_, 0);
   } else {
      SetHold(&core_, hold - 1);
      // Only the last read release reaches the core: a hold of 3 falls to 2, then 1, and the third
      // Unlock frees it.
      if (hold == 1) {
         Ranking::PopRank(rank_);
         core_.UnlockRead();
      }
   }
   NoteLockReleased();
}

template <class Core>
bool RWLockWithTls<Core>::TryUpgrade()
{
   // The write hold replaces the count, so with two reads outstanding the second Unlock would find
   // no hold.
   LATTIX_ASSERT(GetHold(&core_) == 1);
   // The rank stays on the stack, unchecked: the read hold becomes the write hold.
   Ranking::PopRank(rank_);
   Ranking::PushRank(rank_);
   // On failure the table still shows one read hold and the rank is still pushed, matching what
   // Unlock expects.
   if (!core_.TryUpgrade()) {
      return false;
   }
   SetHold(&core_, kWriteHold);
   return true;
}

template <class Core>
void RWLockWithTls<Core>::Downgrade()
{
   LATTIX_ASSERT(GetHold(&core_) == kWriteHold);
   core_.Downgrade();
   SetHold(&core_, 1);
}

// The member templates are defined only in this source, so a further core type needs its own
// instantiation here.
template class RWLockWithTls<FairRWLockImpl>;
template class RWLockWithTls<UnfairRWLockImpl>;

} // namespace System
} // namespace Lattix
