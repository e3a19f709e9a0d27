#include "lib/misc/DynBuf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DynBufEnlarge, FollowsTheGrowthPolicy)
{
   struct Case {
      size_t capacity;
      size_t minimum;
      size_t expected;
   };
   const Case cases[] = {
      {0, 1, 128},
      {200 * 1024, 200 * 1024 + 1, 400 * 1024},
      {300 * 1024, 300 * 1024 + 1, 556 * 1024},
      {128, 10000, 10000},  // at least the minimum
   };
   for (const Case& c : cases) {
      DynBuf buffer;
      DynBuf_Init(&buffer);
      if (c.capacity > 0) {
         ASSERT_TRUE(DynBuf_Realloc(&buffer, c.capacity));
      }
      EXPECT_TRUE(DynBuf_Enlarge(&buffer, c.minimum));
      EXPECT_EQ(buffer.capacity, c.expected) << c.capacity;
      DynBuf_Destroy(&buffer);
   }
   // Under the address sanitizer an impossible request is itself reported.
#if !defined(__SANITIZE_ADDRESS__)
   DynBuf buffer;
   DynBuf_Init(&buffer);
   ASSERT_TRUE(DynBuf_Realloc(&buffer, 512 * 1024));
   EXPECT_FALSE(DynBuf_Enlarge(&buffer, SIZE_MAX));  // reallocation fails, buffer unchanged
   EXPECT_EQ(buffer.capacity, 512u * 1024);
   DynBuf_Destroy(&buffer);
#endif
}

TEST(DynBuf, InsertAppendTrimDetach)
{
   DynBuf buffer;
   DynBuf_Init(&buffer);
   ASSERT_TRUE(DynBuf_Append(&buffer, "12345", 5));
   ASSERT_TRUE(DynBuf_Insert(&buffer, 0, "abc", 3));
   ASSERT_TRUE(DynBuf_Insert(&buffer, 4, "-", 1));
   EXPECT_TRUE(DynBuf_Insert(&buffer, 2, nullptr, 0));
   EXPECT_EQ(std::string(buffer.data, buffer.size), "abc1-2345");
   EXPECT_FALSE(DynBuf_Append(&buffer, "x", SIZE_MAX));  // size + count overflows
   EXPECT_TRUE(DynBuf_Trim(&buffer));
   EXPECT_EQ(buffer.capacity, 9u);
   DynBuf_SetSize(&buffer, 3);
   char* data = static_cast<char*>(DynBuf_Detach(&buffer));
   EXPECT_EQ(std::string(data, 3), "abc");
   EXPECT_EQ(buffer.data, nullptr);
   EXPECT_EQ(buffer.capacity, 0u);
   free(data);
}

TEST(DynBufDeathTest, OffsetBeyondSizeIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   DynBuf buffer;
   DynBuf_Init(&buffer);
   EXPECT_DEATH(DynBuf_Insert(&buffer, 1, "x", 1), "ASSERT ");
   EXPECT_DEATH(DynBuf_SetSize(&buffer, 1), "ASSERT ");
}

} // namespace
