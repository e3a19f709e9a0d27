#include "lib/misc/Escape.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// The escaped or unescaped text, checked against its reported size and NUL.
std::string Take(char* text, const size_t& size)
{
   EXPECT_NE(text, nullptr);
   EXPECT_EQ(text[size], '\0');
   std::string result(text, size);
   free(text);
   return result;
}

TEST(Escape, RoundTrip)
{
   bool set[256] = {};
   set[static_cast<unsigned char>('%')] = true;
   set[static_cast<unsigned char>('\n')] = true;
   set[0] = true;
   const std::string input("50% off\nnow\0!", 13);
   size_t size = 0;
   std::string escaped = Take(Escape_Do('%', set, input.data(), input.size(), &size), size);
   EXPECT_EQ(escaped, "50%25 off%0Anow%00!");
   EXPECT_EQ(Take(Escape_Undo('%', escaped.data(), escaped.size(), &size), size), input);

   escaped = Take(Escape_DoString("%%", set, "a%", 2, &size), size);
   EXPECT_EQ(escaped, "a%%25");
}

TEST(Escape, UndoLeavesBrokenSequences)
{
   struct Case {
      const char* input;
      const char* expected;
   };
   const Case cases[] = {
      {"%41%4", "A%4"},
      {"%%41", "%%41"},    // a byte that breaks a sequence starts no new one
      {"%4x%4a", "%4x\x4a"},
      {"%", "%"},
      {"x%7e", "x~"},
   };
   for (const Case& c : cases) {
      size_t size = 0;
      EXPECT_EQ(Take(Escape_Undo('%', c.input, strlen(c.input), &size), size), c.expected)
         << c.input;
   }
}

TEST(EscapeDeathTest, EscapeByteMustBeInTheSet)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   bool set[256] = {};
   EXPECT_DEATH(Escape_Do('%', set, "a", 1, nullptr), "ASSERT ");
}

} // namespace
