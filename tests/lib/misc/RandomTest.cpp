#include "lib/misc/Random.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "lib/misc/SleepAtLeast.h"

namespace {

TEST(RandomTest, ParkMillerIsTimes16807ModuloMersennePrime)
{
   struct Case {
      int32_t previous;
      int32_t next;
   } cases[] = {
      {1, 16807},
      {16807, 282475249},
      {2147483646, 2147466840},
      {127773, 2147480811},
      {1407677000, 1},  // the inverse of 16807: the fold lands on exactly 1
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Random_ParkMillerNext(c.previous), c.next) << c.previous;
      EXPECT_EQ(Random_ParkMillerNext(c.previous),
                static_cast<int32_t>(int64_t(c.previous) * 16807 % 2147483647))
         << c.previous;
   }
}

TEST(RandomTest, Pcg32StepsStateAndPermutesOutput)
{
   uint64_t state = 0;
   EXPECT_EQ(PCG32_Next(&state, 1), 0u);
   EXPECT_EQ(state, 1u);

   // The published demonstration stream: seed 42, sequence 54 (increment 109), seeded as
   // state 0, one step, state += 42, one step.
   uint64_t demo = 0;
   PCG32_Next(&demo, 109);
   demo += 42;
   PCG32_Next(&demo, 109);
   std::vector<uint32_t> outputs;
   for (int i = 0; i < 6; i++) {
      outputs.push_back(PCG32_Next(&demo, 109));
   }
   EXPECT_EQ(outputs, (std::vector<uint32_t>{0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293,
                                             0xbfa4784b, 0xcbed606e}));
}

TEST(RandomTest, Pcg32SelfStreamsDifferByObject)
{
   uint64_t first = 7;
   uint64_t second = 7;
   uint32_t a = PCG32_NextSelfStream(&first);
   uint32_t b = PCG32_NextSelfStream(&second);
   EXPECT_EQ(a, b);  // the output depends only on the old state
   EXPECT_NE(first, second);
}

// The reference TT800 (whole-block regeneration, with the 1996 tempering).
std::vector<uint32_t> ReferenceTt800(uint32_t seed, int count)
{
   RandomQuickState* seeded = Random_QuickSeed(seed);
   uint32_t x[25];
   for (int i = 0; i < 25; i++) {
      x[i] = seeded->words[i];
   }
   free(seeded);
   const uint32_t mag01[2] = {0, 0x8ebfd028};
   std::vector<uint32_t> out;
   int k = 25;
   while (static_cast<int>(out.size()) < count) {
      if (k == 25) {
         int kk = 0;
         for (; kk < 25 - 7; kk++) {
            x[kk] = x[kk + 7] ^ (x[kk] >> 1) ^ mag01[x[kk] % 2];
         }
         for (; kk < 25; kk++) {
            x[kk] = x[kk + (7 - 25)] ^ (x[kk] >> 1) ^ mag01[x[kk] % 2];
         }
         k = 0;
      }
      uint32_t y = x[k++];
      y ^= (y << 7) & 0x2b5b2500;
      y ^= (y << 15) & 0xdb8b0000;
      y ^= y >> 16;
      out.push_back(y);
   }
   return out;
}

TEST(RandomTest, Tt800FollowsTheReferenceGenerator)
{
   RandomQuickState* zero = Random_QuickSeed(0);
   EXPECT_EQ(zero->words[0], 0x95F24DABu);
   EXPECT_EQ(zero->words[24], 0xA6B7AADBu);
   EXPECT_EQ(zero->first, 24);
   EXPECT_EQ(zero->second, 6);
   free(zero);

   for (uint32_t seed : {0u, 12345u}) {
      std::vector<uint32_t> expected = ReferenceTt800(seed, 200);
      RandomQuickState* state = Random_QuickSeed(seed);
      RandomQuickState* twin = Random_QuickSeed(seed);
      for (size_t i = 0; i < expected.size(); i++) {
         ASSERT_EQ(Random_Quick(state), expected[i]) << "seed " << seed << " output " << i;
         ASSERT_EQ(Random_Quick(twin), expected[i]);
      }
      free(state);
      free(twin);
   }
}

TEST(RandomTest, KernelBytesFillTheBuffer)
{
   std::vector<unsigned char> bytes(4096, 0);
   ASSERT_TRUE(RandomBytesPosix(bytes.size(), bytes.data()));
   int zeros = 0;
   for (unsigned char b : bytes) {
      zeros += b == 0;
   }
   EXPECT_LT(zeros, 100);
}

TEST(RandomTest, SleepAtLeastWaitsTheWholeTime)
{
   struct timespec before, after;
   clock_gettime(CLOCK_MONOTONIC, &before);
   Util_SleepAtLeast(2000);
   clock_gettime(CLOCK_MONOTONIC, &after);
   int64_t elapsed = (after.tv_sec - before.tv_sec) * 1000000 +
                     (after.tv_nsec - before.tv_nsec) / 1000;
   EXPECT_GE(elapsed, 2000);
}

} // namespace
