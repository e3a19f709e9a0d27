#include "lib/misc/BitVector.h"

#include <gtest/gtest.h>

namespace {

TEST(BitVectorTest, SizesFollowTheBitCount)
{
   struct Case {
      uint64_t bits;
      uint32_t words;
   } cases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {70, 3}};
   for (const Case& c : cases) {
      BitVector* vector = BitVector_Alloc(c.bits);
      EXPECT_EQ(vector->wordCount, c.words) << c.bits;
      EXPECT_TRUE(BitVector_IsClear(vector));
      BitVector_Free(vector);
   }
}

TEST(BitVectorTest, NextBitFindsTheWantedValueWithinTheCount)
{
   BitVector* vector = BitVector_Alloc(70);
   uint64_t index = 0;
   EXPECT_FALSE(BitVector_NextBit(vector, 0, true, &index));
   EXPECT_GE(index, 70u);
   EXPECT_FALSE(BitVector_NextBit(vector, 70, false, &index));
   EXPECT_EQ(index, 70u);

   BitVector_Set(vector, 5);
   BitVector_Set(vector, 40);
   BitVector_Set(vector, 69);
   struct Case {
      uint64_t start;
      bool wanted;
      bool found;
      uint64_t index;
   } cases[] = {
      {0, true, true, 5},   {5, true, true, 5},    {6, true, true, 40},  {41, true, true, 69},
      {5, false, true, 6},  {69, false, false, 70}, {0, false, true, 0},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(BitVector_NextBit(vector, c.start, c.wanted, &index), c.found) << c.start;
      if (c.found) {
         EXPECT_EQ(index, c.index) << c.start;
      } else {
         EXPECT_GE(index, 70u);
      }
   }
   EXPECT_FALSE(BitVector_IsClear(vector));
   BitVector_Free(vector);
}

TEST(BitVectorDeathTest, HugeCountsAreRefused)
{
   EXPECT_DEATH(BitVector_New(uint64_t(1) << 37), "ASSERT");
}

} // namespace
