#include "lib/misc/StrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(StrUtilNextToken, SkipsDelimitersAndLeavesIndexAfterToken)
{
   const char text[] = ",,a,b";
   unsigned int index = 0;
   struct Step {
      const char* token;
      unsigned int index;
   };
   const Step steps[] = {{"a", 3}, {"b", 5}, {nullptr, 5}};
   for (const Step& step : steps) {
      char* token = StrUtil_NextToken(&index, text, ",");
      if (step.token == nullptr) {
         EXPECT_EQ(token, nullptr);
      } else {
         ASSERT_NE(token, nullptr);
         EXPECT_STREQ(token, step.token);
      }
      EXPECT_EQ(index, step.index);
      free(token);
   }
}

TEST(StrUtilTakeUint32, ParsesOrLeavesEverything)
{
   struct Case {
      const char* text;
      bool ok;
      uint32_t value;
      size_t consumed;
   };
   const Case cases[] = {
      {"12 rest", true, 12, 2},
      {"  4294967295", true, 4294967295u, 12},
      {"4294967296", false, 0, 0},
      {"-1", false, 0, 0},
      {"x1", false, 0, 0},
      {"", false, 0, 0},
   };
   for (const Case& c : cases) {
      uint32_t value = 77;
      const char* cursor = c.text;
      EXPECT_EQ(StrUtil_TakeUint32(&value, &cursor), c.ok) << c.text;
      EXPECT_EQ(value, c.ok ? c.value : 77u) << c.text;
      EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.consumed) << c.text;
   }
}

} // namespace
