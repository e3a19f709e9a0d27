/*
 * Records what each thread is doing as named markers that another thread can read without stopping
 * the owner. Pushing or popping finds the calling thread's record in its thread-local storage,
 * creating it on first use, and brackets each change with the version word that ReadSnapshot
 * checks. A new record enters the registry through a weak link, so observers can find it there
 * while the registry does not keep it alive.
 */
#include "lattix/system/ThreadState.h"

#include <cstring>
#include <iterator>

#include "lattix/main/Panic.h"
#include "lattix/posix/ThreadId.h"
#include "lattix/posix/ThreadPosix.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/Tls.h"

namespace Lattix {
namespace System {

namespace {

std::atomic<ThreadStateRegistry*> registry{nullptr};

uint32_t ThreadStateTlsIndex()
{
   static const uint32_t index = AllocateTlsIndex();
   return index;
}

ThreadState* GetCallingThreadState()
{
   Thread* thread = GetCurrentThread();
   uint32_t index = ThreadStateTlsIndex();
   ThreadState* state = dynamic_cast<ThreadState*>(thread->GetTlsObject(index));
   if (state != nullptr) {
      return state;
   }
   Ref<ThreadState> created(new ThreadState);
   thread->SetTlsObject(index, created.Get());
   return created.Get();
}

} // namespace

ThreadState::ThreadState() : overflow_(0), sequenceCounter_(0)
{
   LATTIX_ASSERT((reinterpret_cast<uintptr_t>(this) & 3) == 0);
   std::memset(slots_, 0, sizeof slots_);
   for (uint64_t slot = 0; slot < kThreadStateSlots; ++slot) {
      freeSlots_.insert(slot);
   }
}

// Register files the record under the calling thread's id, so the first reference must be taken on
// the thread that owns the record.
void ThreadState::OnFirstRef()
{
   GetThreadStateRegistry()->Register(this);
}

uint64_t ThreadState::Push(const char* name)
{
   // With all slots taken the marker is only counted and its name is lost; the returned 16 tells
   // Pop to lower the count.
   if (freeSlots_.empty()) {
      LATTIX_ASSERT(overflow_ != 4294967295u);
      version_.BeginWrite();
      ++overflow_;
      version_.EndWrite();
      return kThreadStateSlots;
   }
   uint64_t slot = *freeSlots_.begin();
   freeSlots_.erase(freeSlots_.begin());
   // Slots are reused, so the sequence gives the order: after pushing A and B and popping A, C
   // takes slot 0 with sequence 3, newer than B's 2 in slot 1.
   ++sequenceCounter_;
   size_t length = strnlen(name, kThreadStateNameMax);
   version_.BeginWrite();
   slots_[slot].sequence = sequenceCounter_;
   std::memcpy(slots_[slot].name, name, length);
   slots_[slot].name[length] = '\0';
   version_.EndWrite();
   return slot;
}

void ThreadState::Pop(uint64_t slot)
{
   LATTIX_ASSERT(slot <= kThreadStateSlots);
   if (slot == kThreadStateSlots) {
      LATTIX_ASSERT(overflow_ > 0);
      version_.BeginWrite();
      --overflow_;
      version_.EndWrite();
      return;
   }
   LATTIX_ASSERT(slots_[slot].sequence != 0);
   LATTIX_ASSERT(freeSlots_.count(slot) == 0);
   freeSlots_.insert(slot);
   if (freeSlots_.size() == kThreadStateSlots) {
      sequenceCounter_ = 0;
   }
   version_.BeginWrite();
   slots_[slot].sequence = 0;
   version_.EndWrite();
}

bool ThreadState::ReadSnapshot(Slot (&slots)[kThreadStateSlots], uint64_t& overflow) const
{
   uint32_t before = version_.Read();
   if ((before & 1) != 0) {
      return false;
   }
   std::memcpy(slots, slots_, sizeof slots_);
   overflow = overflow_;
   // Keeps the copy ahead of the second version read. If the version has changed, the copy may mix
   // old and new data and the caller must discard it.
   std::atomic_thread_fence(std::memory_order_acquire);
   return version_.Read() == before;
}

void ThreadStateRegistry::Register(ThreadState* record)
{
   Ref<WeakLink> link;
   record->GetWeakLink(link);
   LockGuard guard(*this);
   entries_.insert(Entry(GetCurrentThreadId(), link));
   // With swept_ at 0 the first sweep comes at 16 entries; if 10 survive it, the next comes at 36.
   if (entries_.size() < 2 * swept_ + 16) {
      return;
   }
   for (auto entry = entries_.begin(); entry != entries_.end();) {
      entry = entry->second->IsExpired() ? entries_.erase(entry) : std::next(entry);
   }
   swept_ = entries_.size();
}

std::set<ThreadStateRegistry::Entry> ThreadStateRegistry::GetEntries()
{
   LockGuard guard(*this);
   return entries_;
}

ThreadStateRegistry* GetThreadStateRegistry()
{
   ThreadStateRegistry* current = registry.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   ThreadStateRegistry* created = new ThreadStateRegistry;
   created->IncRef();
   ThreadStateRegistry* expected = nullptr;
   // When another thread has published first, the exchange leaves its registry in expected and the
   // one made here is dropped.
   if (registry.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
      return created;
   }
   created->DecRef();
   return expected;
}

uint64_t PushThreadStateMarker(const char* name)
{
   return GetCallingThreadState()->Push(name);
}

void PopThreadStateMarker(uint64_t slot)
{
   GetCallingThreadState()->Pop(slot);
}

} // namespace System
} // namespace Lattix
