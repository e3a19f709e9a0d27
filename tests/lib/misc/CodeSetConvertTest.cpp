#include "lib/misc/CodeSetConvert.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Bytes(const char* data, size_t length)
{
   return std::string(data, length);
}

TEST(CodeSetDecodeUtf8Char, AcceptsWellFormedAndRejectsMalformedLeads)
{
   struct Case {
      std::string bytes;
      int expectedLength;
      uint32_t expectedCodePoint;
   } cases[] = {
      {"A", 1, 0x41},
      {"\xC3\xA9", 2, 0xE9},
      {"\xC0\xAF", 0, 0},            // over-long through its lead byte
      {"\xE0\x80\xAF", 0, 0},        // over-long three-byte form
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xED\xA0\x80", 3, 0xD800},   // surrogates pass here
      {"\xF4\x90\x80\x80", 4, 0x110000},
      {"\xE2\x82", 0, 0},            // cut short by the end
      {"\xE2\x41\x41", 0, 0},        // no continuation byte
   };
   for (const Case& c : cases) {
      const unsigned char* start = reinterpret_cast<const unsigned char*>(c.bytes.data());
      uint32_t codePoint = 0;
      EXPECT_EQ(CodeSet_DecodeUtf8Char(start, start + c.bytes.size(), &codePoint),
                c.expectedLength)
         << c.bytes;
      if (c.expectedLength != 0) {
         EXPECT_EQ(codePoint, c.expectedCodePoint) << c.bytes;
      }
   }
}

TEST(CodeSetWellFormedUtf8, AcceptsExactlyTheStandardForms)
{
   struct Case {
      std::string bytes;
      bool wellFormed;
   } cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {std::string("a\0b", 3), true},  // counted bytes: NUL is a character
      {"\xC0\xAF", false},
      {"\xE0\x9F\xBF", false},         // over-long
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF0\x8F\xBF\xBF", false},     // over-long four-byte form
      {"\xE2\x82", false},             // truncated at the end
      {"\x80", false},
      {"\xFF", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(CodeSet_IsWellFormedUtf8Bytes(
                   reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                c.wellFormed)
         << c.bytes;
   }
   EXPECT_TRUE(CodeSet_IsWellFormedUtf8("\xC3\xA9"));
   EXPECT_FALSE(CodeSet_IsWellFormedUtf8("\xC3"));
   EXPECT_EQ(CodeSet_CountCodePoints("a\xC3\xA9\xF0\x9F\x98\x80"), 3);
   EXPECT_EQ(CodeSet_CountCodePoints("a\xC3"), -1);
}

TEST(CodeSetUtf16Le, ConvertsPairsAndRefusesBrokenInput)
{
   struct Case {
      std::string units;
      bool converts;
      std::string utf8;
   } cases[] = {
      {Bytes("a\0\xE9\0", 4), true, "a\xC3\xA9"},
      {Bytes("\x3D\xD8\x00\xDE", 4), true, "\xF0\x9F\x98\x80"},
      {Bytes("a\0b", 3), false, ""},                 // odd byte count
      {Bytes("a\0\x3D\xD8", 4), false, ""},          // high surrogate at the very end
      {Bytes("\x00\xDE\x3D\xD8", 4), false, ""},     // reversed pair
      {Bytes("\x3D\xD8" "a\0", 4), false, ""},       // high surrogate without low
      {"", true, ""},
   };
   for (const Case& c : cases) {
      char* result = nullptr;
      size_t length = 99;
      ASSERT_EQ(CodeSet_Utf16LeToUtf8(c.units.data(), c.units.size(), &result, &length),
                c.converts);
      if (c.converts) {
         EXPECT_EQ(std::string(result, length), c.utf8);
         EXPECT_EQ(memcmp(result + length, "\0\0\0\0", 4), 0);
         free(result);
      }
   }
}

TEST(CodeSetUtf16Le, FromUtf8WritesSurrogatePairsAndRefusesSurrogates)
{
   struct Case {
      std::string utf8;
      bool converts;
      std::string units;
   } cases[] = {
      {"a\xC3\xA9", true, Bytes("a\0\xE9\0", 4)},
      {"\xF0\x9F\x98\x80", true, Bytes("\x3D\xD8\x00\xDE", 4)},
      {"\xF4\x8F\xBF\xBF", true, Bytes("\xFF\xDB\xFF\xDF", 4)},
      {"\xED\xA0\x80", false, ""},       // a surrogate code point
      {"\xF4\x90\x80\x80", false, ""},   // above U+10FFFF
      {"\xC3", false, ""},
   };
   for (const Case& c : cases) {
      char* result = nullptr;
      size_t length = 0;
      ASSERT_EQ(CodeSet_Utf8ToUtf16Le(c.utf8.data(), c.utf8.size(), &result, &length),
                c.converts)
         << c.utf8;
      if (c.converts) {
         EXPECT_EQ(std::string(result, length), c.units);
         free(result);
      }
   }
}

TEST(CodeSetUtf32, RoundTripsAndRefusesValuesAboveTheRange)
{
   uint32_t* points = nullptr;
   ASSERT_TRUE(CodeSet_Utf8ToUtf32("a\xC3\xA9\xF0\x9F\x98\x80", &points));
   EXPECT_EQ(points[0], 0x61u);
   EXPECT_EQ(points[1], 0xE9u);
   EXPECT_EQ(points[2], 0x1F600u);
   EXPECT_EQ(points[3], 0u);
   char* back = nullptr;
   ASSERT_TRUE(CodeSet_Utf32ToUtf8(points, &back));
   EXPECT_STREQ(back, "a\xC3\xA9\xF0\x9F\x98\x80");
   free(points);
   free(back);

   EXPECT_FALSE(CodeSet_Utf8ToUtf32("\xC0\xAF", &points));
   EXPECT_EQ(points, nullptr);
   EXPECT_TRUE(CodeSet_Utf8ToUtf32(nullptr, &points));
   EXPECT_EQ(points, nullptr);

   const uint32_t tooLarge[] = {0x41, 0x110000, 0};
   back = reinterpret_cast<char*>(1);
   EXPECT_FALSE(CodeSet_Utf32ToUtf8(tooLarge, &back));
   EXPECT_EQ(back, nullptr);
   const uint32_t surrogate[] = {0xD800, 0};
   ASSERT_TRUE(CodeSet_Utf32ToUtf8(surrogate, &back));
   EXPECT_STREQ(back, "\xED\xA0\x80");
   free(back);
}

TEST(CodeSetUtf32, StepReportsWhereItStopped)
{
   struct Case {
      std::vector<uint32_t> source;
      size_t room;
      bool lenient;
      int expectedResult;
      size_t expectedConsumed;
      std::string expectedBytes;
   } cases[] = {
      {{0x110000, 0x41}, 8, false, CODESET_STEP_SOURCE_ILLEGAL, 2, "\xEF\xBF\xBD" "A"},
      {{0x41, 0xD800, 0x42}, 8, false, CODESET_STEP_SOURCE_ILLEGAL, 1, "A"},
      {{0x41, 0xD800}, 8, true, CODESET_STEP_OK, 2, "A\xED\xA0\x80"},
      {{0x41, 0x20AC}, 3, false, CODESET_STEP_TARGET_EXHAUSTED, 1, "A"},  // nothing of € written
      {{0x41, 0x42}, 2, false, CODESET_STEP_OK, 2, "AB"},
   };
   for (const Case& c : cases) {
      char buffer[16] = {};
      const uint32_t* in = c.source.data();
      char* out = buffer;
      EXPECT_EQ(CodeSet_Utf32ToUtf8Step(&in, c.source.data() + c.source.size(), &out,
                                        buffer + c.room, c.lenient),
                c.expectedResult);
      EXPECT_EQ(static_cast<size_t>(in - c.source.data()), c.expectedConsumed);
      EXPECT_EQ(std::string(buffer, static_cast<size_t>(out - buffer)), c.expectedBytes);
   }
}

TEST(CodeSetConvert, StrictFailsAndLenientKeepsTextBeforeMalformedInput)
{
   struct Case {
      const char* from;
      std::string input;
      const char* to;
      int policy;
      bool converts;
      std::string expected;
   } cases[] = {
      {"UTF-8", "ab\xFF" "cd", "ISO-8859-1", CSGTG_NORMAL, false, ""},
      {"UTF-8", "ab\xFF" "cd", "ISO-8859-1", CSGTG_TRANSLIT, true, "ab"},
      {"UTF-8", "ab\xFF" "cd", "ISO-8859-1", CSGTG_IGNORE, true, "ab"},
      {"UTF-8", "caf\xC3\xA9", "ISO-8859-1", CSGTG_NORMAL, true, "caf\xE9"},
      {"ISO-8859-1", "caf\xE9", "UTF-8", CSGTG_NORMAL, true, "caf\xC3\xA9"},
      {"UTF-8", "\xE2\x82\xAC", "ISO-8859-1", CSGTG_NORMAL, false, ""},  // not representable
      {"UTF-8", "", "ISO-8859-1", CSGTG_NORMAL, true, ""},
      {"UTF-8", "x", "NO-SUCH-CODE-SET", CSGTG_TRANSLIT, false, ""},
   };
   for (const Case& c : cases) {
      char* result = nullptr;
      size_t length = 99;
      ASSERT_EQ(CodeSet_Convert(c.from, c.input.data(), c.input.size(), c.to, c.policy, &result,
                                &length),
                c.converts)
         << c.input << " to " << c.to << " policy " << c.policy;
      if (c.converts) {
         EXPECT_EQ(std::string(result, length), c.expected);
         EXPECT_EQ(memcmp(result + length, "\0\0\0\0", 4), 0);
         free(result);
      } else {
         EXPECT_EQ(result, nullptr);
      }
   }
}

TEST(CodeSetConvert, GrowsTheOutputAcrossManyPasses)
{
   std::string input;
   for (int i = 0; i < 50000; i++) {
      input += "\xF0\x9F\x98\x80";
   }
   char* result = nullptr;
   size_t length = 0;
   ASSERT_TRUE(
      CodeSet_Convert("UTF-8", input.data(), input.size(), "UTF-16LE", CSGTG_NORMAL, &result,
                      &length));
   EXPECT_EQ(length, 200000u);
   EXPECT_EQ(memcmp(result + length - 4, "\x3D\xD8\x00\xDE", 4), 0);
   free(result);
   EXPECT_TRUE(CodeSet_CheckEncoding(input.data(), input.size(), "UTF-8"));
   EXPECT_FALSE(CodeSet_CheckEncoding("\xFF", 1, "UTF-8"));
   EXPECT_TRUE(CodeSet_CheckEncoding("", 0, "UTF-8"));
}

TEST(CodeSetConvert, CharacterWiderThanTheFreeRoomStillConverts)
{
   // 124 bytes fill the first 128-byte block up to its last four; the kanji then needs its
   // escape sequence and two bytes at once, and the text ends back in ASCII.
   std::string input = std::string(124, 'a') + "\xE6\x97\xA5";
   char* result = nullptr;
   size_t length = 0;
   ASSERT_TRUE(CodeSet_Convert("UTF-8", input.data(), input.size(), "ISO-2022-JP", CSGTG_NORMAL,
                               &result, &length));
   EXPECT_EQ(std::string(result, length), std::string(124, 'a') + "\x1B$BF|\x1B(B");
   free(result);
}

// The name is computed once per process, so every case runs in a child of its own.
TEST(CodeSetCurrentName, FollowsTheFileNameEncodingVariables)
{
   struct Case {
      const char* fileNameEncoding;  // null: unset
      const char* brokenFileNames;   // null: unset
      const char* expected;
   } cases[] = {
      {"ISO-8859-15,@locale", nullptr, "ISO-8859-15"},
      {"@locale", nullptr, "ANSI_X3.4-1968"},
      {nullptr, nullptr, "UTF-8"},
      {"", nullptr, "UTF-8"},
      {nullptr, "1", "ANSI_X3.4-1968"},
   };
   for (const Case& c : cases) {
      EXPECT_EXIT(
         {
            setenv("LC_ALL", "C", 1);
            c.fileNameEncoding != nullptr ? setenv("G_FILENAME_ENCODING", c.fileNameEncoding, 1)
                                          : unsetenv("G_FILENAME_ENCODING");
            c.brokenFileNames != nullptr ? setenv("G_BROKEN_FILENAMES", c.brokenFileNames, 1)
                                         : unsetenv("G_BROKEN_FILENAMES");
            const char* name = CodeSet_CurrentName();
            bool same = strcmp(name, c.expected) == 0 && CodeSet_CurrentName() == name;
            _exit(same ? 0 : 1);
         },
         ::testing::ExitedWithCode(0), "")
         << c.expected;
   }
}

} // namespace
