#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"
#include "lattix/system/VersionedAtomic.h"

namespace Lattix {
namespace System {

const uint64_t kThreadStateSlots = 16;
const uint64_t kThreadStateNameMax = 255;

// What a thread is doing now, as named markers. Written only by its own thread;
// an observer reads it without a lock through the version word.
class ThreadState : public WeakLinkableImpl<ObjectImpl> {
public:
   struct Slot {
      uint64_t sequence;
      char name[kThreadStateNameMax + 1];
   };

   ThreadState();

   uint64_t Push(const char* name);
   void Pop(uint64_t slot);

   // Observer side: a consistent copy of the slots and overflow; false while
   // the owner is writing (try again).
   bool ReadSnapshot(Slot (&slots)[kThreadStateSlots], uint64_t& overflow) const;

protected:
   ~ThreadState() override = default;
   void OnFirstRef() override;

private:
   VersionedAtomic version_;
   Slot slots_[kThreadStateSlots];
   uint64_t overflow_;
   uint64_t sequenceCounter_;
   std::set<uint64_t> freeSlots_;
};

// Every thread's record, by kernel thread id, through weak links. An ended
// thread's link yields no record; such entries go once the set has doubled
// since they were last swept, so threads that come and go leave no trace.
class ThreadStateRegistry : public LockableObjectImpl {
public:
   typedef std::pair<int64_t, Ref<WeakLink>> Entry;

   ThreadStateRegistry() : LockableObjectImpl(0) {}

   void Register(ThreadState* record);
   // A copy of the entries, for an observer.
   std::set<Entry> GetEntries();

protected:
   ~ThreadStateRegistry() override = default;

private:
   std::set<Entry> entries_;
   // The size after the last sweep.
   size_t swept_ = 0;
};

ThreadStateRegistry* GetThreadStateRegistry();

// Answers the slot number, or 16 when all slots were taken.
uint64_t PushThreadStateMarker(const char* name);
void PopThreadStateMarker(uint64_t slot);

} // namespace System
} // namespace Lattix
