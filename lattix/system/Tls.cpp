/*
 * Hands out and takes back thread-local-storage indexes from one mutex-guarded table. Allocation
 * takes the slot freed last, or appends one when none is free, and stamps it with the next
 * generation. Release checks the full index against the table and pushes its slot onto a free list
 * threaded through the same table.
 */
#include "lattix/system/Tls.h"

#include "lattix/main/Panic.h"
#include "lattix/system/NativeMutex.h"

#include <vector>

namespace Lattix {
namespace System {

namespace {

// Keeps slot numbers at 131069 or below, so kTlsNoSlot (131071) can mark the end of the free list
// without ever being a real slot.
const uint32_t kMaxSlots = 131070;
const uint32_t kGenerationMask = 0x7FFF;

// For an allocated slot its current full index; for a free slot the next free slot.
struct TlsAllocator {
   NativeMutex mutex;
   uint32_t freeHead = kTlsNoSlot;
   std::vector<uint32_t> slots;
   uint32_t generationCounter = 0;
};

// Created on first use and never destroyed: holders release their indexes at exit.
TlsAllocator& GetAllocator()
{
   static TlsAllocator* allocator = new TlsAllocator;
   return *allocator;
}

// 1 to 32767, never 0.
uint32_t NextGeneration(TlsAllocator& allocator)
{
   ++allocator.generationCounter;
   // Counter 32768 masks to 0, so it moves on to 32769, which yields 1.
   if ((allocator.generationCounter & kGenerationMask) == 0) {
      ++allocator.generationCounter;
   }
   return allocator.generationCounter & kGenerationMask;
}

} // namespace

uint32_t AllocateTlsIndex()
{
   TlsAllocator& allocator = GetAllocator();
   NativeMutex::ScopedLock guard(allocator.mutex);
   uint32_t generation = NextGeneration(allocator);
   if (allocator.freeHead == kTlsNoSlot) {
      uint32_t slot = static_cast<uint32_t>(allocator.slots.size());
      LATTIX_ASSERT(slot < kMaxSlots);
      uint32_t index = generation << kTlsGenerationShift | slot;
      allocator.slots.push_back(index);
      return index;
   }
   uint32_t slot = allocator.freeHead;
   uint32_t next = allocator.slots[slot];
   LATTIX_ASSERT(next == kTlsNoSlot || next < allocator.slots.size());
   allocator.freeHead = next;
   uint32_t index = generation << kTlsGenerationShift | slot;
   allocator.slots[slot] = index;
   return index;
}

void ReleaseTlsIndex(uint32_t index)
{
   TlsAllocator& allocator = GetAllocator();
   NativeMutex::ScopedLock guard(allocator.mutex);
   uint32_t slot = index & kTlsSlotMask;
   // Generation 5 of slot 3 is 5 * 131072 + 3 = 655363. A free slot's entry is below 131072, so
   // releasing that index twice fails here.
   LATTIX_ASSERT(slot < allocator.slots.size() && allocator.slots[slot] == index);
   allocator.slots[slot] = allocator.freeHead;
   allocator.freeHead = slot;
}

} // namespace System
} // namespace Lattix
