#include "lib/misc/CodeSet.h"

#include <gtest/gtest.h>

namespace {

TEST(CodeSetUtf8CutBoundary, NeverSplitsACharacter)
{
   struct Case {
      const char* bytes;
      size_t offset;
      size_t expected;
   };
   const Case cases[] = {
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"a\xc3\xa9z", 2, 1},                 // inside a two-byte character
      {"a\xc3\xa9z", 3, 3},                 // right after it
      {"\xe2\x82\xac!", 2, 0},
      {"\xe2\x82\xac!", 3, 3},
      {"\xf0\x9f\x98\x80", 3, 0},
      {"\xf0\x9f\x98\x80", 4, 4},
      {"a\x80\x80\x80\x80", 5, 1},          // not UTF-8: the result only stays at or before
   };
   for (const Case& c : cases) {
      EXPECT_EQ(CodeSet_Utf8CutBoundary(c.bytes, c.offset), c.expected)
         << c.bytes << " at " << c.offset;
   }
}

} // namespace
