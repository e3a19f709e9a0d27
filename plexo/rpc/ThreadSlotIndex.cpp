#include "plexo/rpc/ThreadSlotIndex.h"

#include "lattix/system/Tls.h"

namespace Plexo {

uint32_t ThreadSlotIndex::Get()
{
   uint32_t index = index_.load(std::memory_order_acquire);
   if (index != 0 || released_.load(std::memory_order_acquire)) {
      return index;
   }
   // Allocated indexes are never 0: their generation is at least 1.
   uint32_t fresh = Lattix::System::AllocateTlsIndex();
   uint32_t expected = 0;
   if (index_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
      return fresh;
   }
   Lattix::System::ReleaseTlsIndex(fresh);
   return expected;
}

void ThreadSlotIndex::Release()
{
   released_.store(true, std::memory_order_release);
   uint32_t index = index_.exchange(0, std::memory_order_acq_rel);
   if (index != 0) {
      Lattix::System::ReleaseTlsIndex(index);
   }
}

} // namespace Plexo
