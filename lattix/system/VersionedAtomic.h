#pragma once

#include <atomic>
#include <cstdint>

#include "lattix/main/Panic.h"

namespace Lattix {
namespace System {

// A sequence-lock version word: even while the guarded data is stable, odd while
// its one writer changes it. Readers read the word, the data and the word again,
// and accept the data when both reads gave the same even value.
class VersionedAtomic {
public:
   VersionedAtomic() : word_(0) {}

   void BeginWrite()
   {
      CheckAligned();
      uint32_t value = word_.load(std::memory_order_relaxed);
      LATTIX_ASSERT((value & 1) == 0);
      word_.store(value + 1, std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_seq_cst);
   }

   void EndWrite()
   {
      CheckAligned();
      uint32_t value = word_.load(std::memory_order_relaxed);
      LATTIX_ASSERT((value & 1) == 1);
      word_.store(value + 1, std::memory_order_seq_cst);
   }

   uint32_t Read() const { return word_.load(std::memory_order_acquire); }

private:
   void CheckAligned() const { LATTIX_ASSERT((reinterpret_cast<uintptr_t>(&word_) & 3) == 0); }

   std::atomic<uint32_t> word_;
};

} // namespace System
} // namespace Lattix
