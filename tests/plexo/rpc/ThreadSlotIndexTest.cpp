#include "plexo/rpc/ThreadSlotIndex.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "lattix/system/Tls.h"

namespace {

uint32_t SlotOf(uint32_t index)
{
   return index & Lattix::System::kTlsSlotMask;
}

TEST(ThreadSlotIndexTest, RacingFirstUsersShareOneIndex)
{
   for (int round = 0; round < 20; ++round) {
      Plexo::ThreadSlotIndex slot;
      std::vector<uint32_t> seen(8);
      std::vector<std::thread> threads;
      for (uint32_t& index : seen) {
         threads.emplace_back([&slot, &index] { index = slot.Get(); });
      }
      for (std::thread& thread : threads) {
         thread.join();
      }
      EXPECT_NE(0u, seen[0]);
      EXPECT_EQ(1u, std::set<uint32_t>(seen.begin(), seen.end()).size());
      EXPECT_EQ(seen[0], slot.Get());
   }
}

// The published index goes back to the allocator, which hands its slot out
// next; the losers' indexes went back already (the slots do not pile up).
TEST(ThreadSlotIndexTest, ReleaseReturnsTheIndexOnce)
{
   uint32_t index = 0;
   {
      Plexo::ThreadSlotIndex slot;
      index = slot.Get();
      slot.Release();
      EXPECT_EQ(0u, slot.Get());
      slot.Release();
      uint32_t reused = Lattix::System::AllocateTlsIndex();
      EXPECT_EQ(SlotOf(index), SlotOf(reused));
      EXPECT_NE(index, reused);
      Lattix::System::ReleaseTlsIndex(reused);
   }
   // Destroying a released slot gives nothing back twice (that would be fatal).
   Plexo::ThreadSlotIndex another;
   EXPECT_EQ(SlotOf(index), SlotOf(another.Get()));
}

} // namespace
