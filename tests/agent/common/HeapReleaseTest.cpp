#include "agent/common/HeapRelease.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kInterval = 30000000;

// The process's resident anonymous memory in KB; -1 when unread.
long ResidentAnonymousKb()
{
   std::ifstream in("/proc/self/status");
   std::string line;
   while (std::getline(in, line)) {
      if (line.compare(0, 8, "RssAnon:") == 0) {
         return std::atol(line.c_str() + 8);
      }
   }
   return -1;
}

TEST(HeapRelease, ReleasesOncePerIntervalCountingTheFirstCall)
{
   struct Case {
      int64_t now;
      bool released;
   };
   const std::vector<Case> cases = {
      {1000, false},
      {1000 + kInterval - 1, false},
      {1000 + kInterval, true},
      {1000 + 2 * kInterval - 1, false},
      {1000 + 3 * kInterval + 5, true},
      {1000 + 3 * kInterval + 5, false},
   };
   Ivex::HeapRelease release(kInterval);
   for (const Case& item : cases) {
      EXPECT_EQ(release.RunIfDue(item.now), item.released) << "at " << item.now;
   }
}

// Freed blocks between live ones stay resident until the release hands their pages back.
TEST(HeapRelease, FreedMemoryBetweenLiveBlocksLeavesTheResidentSet)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
   GTEST_SKIP() << "the sanitizers' allocator keeps freed blocks itself";
#endif
   constexpr size_t kBlock = 4096;
   constexpr size_t kBlocks = 64 * 1024 * 1024 / kBlock;
   std::vector<char*> blocks(kBlocks);
   for (char*& block : blocks) {
      block = static_cast<char*>(std::malloc(kBlock));
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, kBlock);
   }
   // Every 64th block stays, the last one too, so that no free shrinks the heap's top.
   for (size_t index = 0; index < kBlocks; ++index) {
      if (index % 64 != 0 && index != kBlocks - 1) {
         std::free(blocks[index]);
         blocks[index] = nullptr;
      }
   }
   const long before = ResidentAnonymousKb();
   ASSERT_GT(before, 0);
   Ivex::HeapRelease release(kInterval);
   ASSERT_FALSE(release.RunIfDue(0));
   ASSERT_TRUE(release.RunIfDue(kInterval));
   const long after = ResidentAnonymousKb();
   for (char* block : blocks) {
      std::free(block);
   }
   // About 62 of the 64 MB were freed; at least half of it must have left.
   EXPECT_LT(after, before - 32 * 1024) << "RssAnon " << before << " KB before, " << after << " KB after";
}

} // namespace
