/*
 * Pins the edge behaviour of string helpers that format, join, search and change case, using
 * GoogleTest. Several tests run a table of inputs through one function and compare the return
 * value as well as the bytes left in the buffer. Calls that must end the process sit inside
 * EXPECT_DEATH, which runs them in a child, so the parent's buffers stay usable for the checks
 * that follow.
 */
#include "lib/string/Str.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

TEST(StrSnprintf, CutsAtBufferSizeAndCharacterBoundary)
{
   struct Case {
      const char* text;
      size_t size;
      int expectedResult;
      const char* expectedBuffer;
   };
   // Size 10 leaves nine text bytes. In the second row "abcdefgh" takes eight, and the ninth could
   // hold just \xc3, so the whole character is dropped.
   const Case cases[] = {
      {"abcdefghijkl", 10, -1, "abcdefghi"},
      {"abcdefgh\xc3\xa9kl", 10, -1, "abcdefgh"},  // byte 9 starts a two-byte character
      {"abcdefghi", 10, 9, "abcdefghi"},            // size - 1 bytes fit
      {"abcdefghij", 10, -1, "abcdefghi"},          // exactly size bytes do not
      {"", 1, 0, ""},
   };
   for (const Case& c : cases) {
      char buffer[16];
      // The fill makes a missing terminator show up; a stray zero byte could otherwise let the
      // string comparison pass.
      memset(buffer, 'X', sizeof buffer);
      EXPECT_EQ(Str_Snprintf(buffer, c.size, "%s", c.text), c.expectedResult) << c.text;
      EXPECT_STREQ(buffer, c.expectedBuffer) << c.text;
   }
}

TEST(StrSnprintf, SizeZeroWritesNothing)
{
   char buffer[4] = "abc";
   // With size 0 not even a terminator may be written, so "abc" must survive.
   EXPECT_EQ(Str_Snprintf(buffer, 0, "%d", 12345), -1);
   EXPECT_STREQ(buffer, "abc");
}

TEST(StrAsprintf, AllocatesToFitAndReportsLength)
{
   std::string big(1000, 'q');
   size_t length = 0;
   char* text = Str_Asprintf(&length, "<%s>%d", big.c_str(), 42);
   ASSERT_NE(text, nullptr);
   // 1 + 1000 + 1 + 2 characters; the terminator is not counted.
   EXPECT_EQ(length, 1004u);
   EXPECT_EQ(std::string(text), "<" + big + ">42");
   free(text);

   // A stale non-zero value proves that the call stores the 0 itself.
   length = 99;
   text = Str_Asprintf(&length, "%s", "");
   ASSERT_NE(text, nullptr);
   EXPECT_STREQ(text, "");
   EXPECT_EQ(length, 0u);
   free(text);
}

TEST(StrAsprintfDeathTest, SafeFormsDieOnEngineFailure)
{
   // In this style the child re-runs the test from its start up to the death statement. GoogleTest
   // restores its flags after a test, so the setting does not carry over.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // The C locale cannot express U+20AC, so the engine fails.
   size_t length = 5;
   // The plain form reports failure by null and leaves length at 5; the Safe form below dies on
   // the same arguments.
   EXPECT_EQ(Str_Asprintf(&length, "%lc", static_cast<wint_t>(0x20AC)), nullptr);
   EXPECT_EQ(length, 5u);
   EXPECT_DEATH(Str_SafeAsprintf(nullptr, "%lc", static_cast<wint_t>(0x20AC)),
                "^VERIFY .*Str.cpp:[0-9]+\n$");
}

TEST(StrCopyDeathTest, OverflowIsFatal)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   char buffer[10];
   EXPECT_STREQ(Str_Strcpy(buffer, "123456789", 10), "123456789");
   // Nine characters and a terminator need 10 bytes, so the stated size of 9 is fatal although the
   // array has 10.
   EXPECT_DEATH(Str_Strcpy(buffer, "123456789", 9), "Buffer too small");

   char joined[8] = "abc";
   // 3 + 4 + 1 bytes fill the array exactly, so one more character must die.
   EXPECT_STREQ(Str_Strcat(joined, "defg", sizeof joined), "abcdefg");
   EXPECT_DEATH(Str_Strcat(joined, "h", sizeof joined), "Buffer too small");

   char small[4];
   // "1234" needs five bytes with its terminator, while "123" needs exactly four.
   EXPECT_DEATH(Str_Sprintf(small, sizeof small, "%d", 1234), "Buffer too small");
   EXPECT_EQ(Str_Sprintf(small, sizeof small, "%d", 123), 3);

   EXPECT_DEATH(Str_Strcpy(buffer, nullptr, 10), "ASSERT .*Str.cpp:[0-9]+");
}

TEST(StrStrncat, AppendsWhenCountOrSourceFits)
{
   struct Case {
      const char* start;
      const char* source;
      size_t n;
      const char* expected;
   };
   const Case cases[] = {
      {"ab", "cdefgh", 3, "abcde"},    // L + n fits although the source does not
      {"ab", "cd", 100, "abcd"},       // the source fits although n does not
      {"", "abcdefg", 7, "abcdefg"},
   };
   for (const Case& c : cases) {
      char buffer[8];
      strcpy(buffer, c.start);
      EXPECT_STREQ(Str_Strncat(buffer, sizeof buffer, c.source, c.n), c.expected);
   }
   char full[8] = "abcd";
   // Four kept plus four appended characters fill all eight bytes and leave no room for the
   // terminator.
   EXPECT_DEATH(Str_Strncat(full, sizeof full, "efghij", 4), "Buffer too small");
}

TEST(StrStrnstr, SearchStopsAtNulAndLimit)
{
   const char buffer[7] = {'a', 'b', 'c', '\0', 'd', 'e', 'f'};
   EXPECT_EQ(Str_Strnstr(buffer, "def", sizeof buffer), nullptr);
   EXPECT_EQ(Str_Strnstr(buffer, "", sizeof buffer), buffer);
   EXPECT_EQ(Str_Strnstr(buffer, "bc", sizeof buffer), buffer + 1);
   // The match would start inside the limit but end at byte 3, outside it.
   EXPECT_EQ(Str_Strnstr(buffer, "bc", 2), nullptr);
   EXPECT_EQ(Str_Strnlen(buffer, 2), 2u);
   EXPECT_EQ(Str_Strnlen(buffer, 7), 3u);
}

TEST(StrCase, MapsAsciiOnly)
{
   char text[] = "Ab\xc3\x89z-Q";
   // C3 89 is É; its lower-case form would be C3 A9, so unchanged bytes show that non-ASCII
   // letters are left alone.
   EXPECT_STREQ(Str_ToUpper(text), "AB\xc3\x89Z-Q");
   EXPECT_STREQ(Str_ToLower(text), "ab\xc3\x89z-q");
}

} // namespace
