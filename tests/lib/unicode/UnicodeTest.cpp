/*
 * Exercises the UTF-8 string library: operations addressed by code point, conversion between
 * encodings, and the ways in which each reports bad input. Tables feed literal byte sequences to
 * the functions, and a small owner type frees the strings they return. Failure takes three forms
 * here: a null result, a false return with errno set, or the end of the process. Tests that change
 * the environment do so inside a death or exit statement, so the change stays in the child
 * process.
 */
#include "lib/unicode/Unicode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Owns a result of the library.
struct Owned {
   // Takes over a string from malloc. Null is fine too, since free accepts it, so results expected
   // to be null can be held as well.
   explicit Owned(char* text) : text(text) {}
   ~Owned() { free(text); }
   // A copy would hold the same pointer and free it a second time.
   Owned(const Owned&) = delete;
   Owned& operator=(const Owned&) = delete;
   char* text;
};

TEST(UnicodeSubstr, CountsCodePoints)
{
   // Three code points in 1 + 2 + 4 = 7 bytes, so a function that counted bytes would fail the
   // rows below.
   const char* text = "a\xC3\xA9\xF0\x9F\x98\x80";  // a, é, 😀
   // A length of -1 means up to the end, and a length that is too long is cut: {1, 5} yields the
   // two code points that remain. A start at the end, past it or below zero gives an empty string,
   // not null.
   struct Case {
      UnicodeIndex start;
      UnicodeIndex length;
      const char* expected;
   } cases[] = {
      {1, 5, "\xC3\xA9\xF0\x9F\x98\x80"},
      {7, 1, ""},
      {-1, 2, ""},
      {0, -1, text},
      {1, 1, "\xC3\xA9"},
      {3, -1, ""},
   };
   for (const Case& c : cases) {
      Owned result(Unicode_Substr(text, c.start, c.length));
      EXPECT_STREQ(result.text, c.expected) << c.start << "," << c.length;
   }
   EXPECT_EQ(Unicode_CodePointCount(text), 3);
   EXPECT_EQ(Unicode_ByteLength(text), 7u);
}

TEST(UnicodeFind, SearchesInsideTheRanges)
{
   // The literal is split because a hex escape takes in all hex digits that follow, and "a" and
   // "b" are hex digits.
   const char* text = "\xC3\xA9" "ab\xC3\xA9" "ab";  // é a b é a b
   // Results count from the start of the text, not of the range: from 2 the range is "b é a b" and
   // the match is at 4. In {0, 3} the second "éa", at 3, lies outside the range, so first and last
   // agree on 0. An empty search string in {2, 3} gives 2 for the first and 2 + 3 = 5 for the
   // last.
   struct Case {
      UnicodeIndex start;
      UnicodeIndex length;
      const char* find;
      UnicodeIndex findStart;
      UnicodeIndex findLength;
      UnicodeIndex first;
      UnicodeIndex last;
   } cases[] = {
      {0, -1, "ab", 0, -1, 1, 4},
      {2, -1, "ab", 0, -1, 4, 4},
      {0, 3, "\xC3\xA9" "a", 0, -1, 0, 0},
      {0, -1, "xab", 1, 2, 1, 4},         // a range of the string to find
      {2, 3, "", 0, -1, 2, 5},            // empty: at the range's start (first), end (last)
      {0, 2, "\xC3\xA9" "ab", 0, -1, -1, -1},  // longer than the range
      {0, -1, "ba", 0, -1, -1, -1},
   };
   // Both directions share a row; their answers differ when the range holds more than one match.
   for (const Case& c : cases) {
      EXPECT_EQ(Unicode_FindSubstrInRange(text, c.start, c.length, c.find, c.findStart,
                                          c.findLength),
                c.first)
         << c.find << " from " << c.start;
      EXPECT_EQ(Unicode_FindLastSubstrInRange(text, c.start, c.length, c.find, c.findStart,
                                              c.findLength),
                c.last)
         << c.find << " from " << c.start;
   }
}

TEST(UnicodeReplaceAndJoin, BuildNewStrings)
{
   // Code points 1 and 2 ("ab") give way to the source from its code point 2 on ("z€"), which
   // leaves "éz€c".
   Owned replaced(Unicode_ReplaceRange("\xC3\xA9" "abc", 1, 2, "xyz\xE2\x82\xAC", 2, -1));
   EXPECT_STREQ(replaced.text, "\xC3\xA9z\xE2\x82\xAC" "c");
   // A start at the end with length 0 replaces nothing and so appends.
   Owned appended(Unicode_ReplaceRange("ab", 2, 0, "cd", 0, -1));
   EXPECT_STREQ(appended.text, "abcd");
   // Length -1 with an empty replacement removes the tail.
   Owned cut(Unicode_ReplaceRange("abcd", 1, -1, "", 0, -1));
   EXPECT_STREQ(cut.text, "a");
   // The null pointer ends the argument list; an empty string adds nothing but does not end it.
   Owned joined(Unicode_Join("a", "\xC3\xA9", "", "c", nullptr));
   EXPECT_STREQ(joined.text, "a\xC3\xA9" "c");
   // A null first argument gives a null result, even with more strings behind it.
   EXPECT_EQ(Unicode_Join(nullptr, "a", nullptr), nullptr);
   Owned formatted(Unicode_FormatNew("%s-%d", "x", 7));
   EXPECT_STREQ(formatted.text, "x-7");
}

TEST(UnicodeCompareRanges, OrdersByCodePointWithOptionalFolding)
{
   // U+10000 against U+FFFF tells code point order from UTF-16 order, where the surrogate D800
   // would sort first. "a" against "B" must be compared after folding: the raw values 0x61 and
   // 0x42 would give 1 instead of -1. Folded "SS" starts with 0x73, below ß at 0xDF, hence 1.
   struct Case {
      const char* left;
      const char* right;
      bool ignoreCase;
      int expected;
   } cases[] = {
      {"\xCE\xA3", "\xCF\x83", true, 0},        // Σ and σ
      {"\xCF\x82", "\xCF\x83", true, 0},        // final ς folds to σ
      {"\xCE\xA3", "\xCF\x83", false, -1},
      {"\xF0\x90\x80\x80", "\xEF\xBF\xBF", false, 1},  // U+10000 after U+FFFF
      {"\xEF\xBF\xBF", "\xF0\x90\x80\x80", false, -1},
      {"abc", "ABC", true, 0},
      {"a", "B", true, -1},                     // folded order agrees with folded equality
      {"B", "a", true, 1},
      {"ab", "a", false, 1},
      {"", "", false, 0},
      {"\xC3\x9F", "SS", true, 1},              // simple folding: ß stays ß
      {"\xE1\xBA\x9E", "\xC3\x9F", true, 0},    // capital sharp s folds to ß
   };
   for (const Case& c : cases) {
      EXPECT_EQ(Unicode_CompareRanges(c.left, 0, -1, c.right, 0, -1, c.ignoreCase), c.expected)
         << c.left << " vs " << c.right << " ignoreCase " << c.ignoreCase;
   }
   // The range picks "Ab" out of "xAbc". Without folding 'A' (0x41) sorts before 'a' (0x61), hence
   // -1.
   EXPECT_EQ(Unicode_CompareRanges("xAbc", 1, 2, "ab", 0, -1, true), 0);
   EXPECT_EQ(Unicode_CompareRanges("xAbc", 1, 2, "ab", 0, -1, false), -1);
}

TEST(UnicodeImport, StrictAndLenient)
{
   // Lenient import keeps the text before the first bad byte, where strict import gives null.
   // Buffers with zero bytes inside are built with an explicit length, because a std::string made
   // from a plain literal would stop at the first zero.
   struct Case {
      std::string buffer;
      StringEncoding encoding;
      const char* strict;   // null: fails
      const char* lenient;  // null: fails
   } cases[] = {
      {"caf\xC3\xA9", STRING_ENCODING_UTF8, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"ab\xFF" "cd", STRING_ENCODING_UTF8, nullptr, "ab"},
      {std::string("ab\0cd", 5), STRING_ENCODING_UTF8, "ab", "ab"},
      {"caf\xE9", STRING_ENCODING_ISO_8859_1, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"ab\x80", STRING_ENCODING_US_ASCII, nullptr, "ab"},
      {std::string("a\0\xE9\0", 4), STRING_ENCODING_UTF16_LE, "a\xC3\xA9", "a\xC3\xA9"},
      {std::string("\0a\0\xE9", 4), STRING_ENCODING_UTF16_BE, "a\xC3\xA9", "a\xC3\xA9"},
      {"\x80", 35, "\xE2\x82\xAC", "\xE2\x82\xAC"},  // windows-1252
   };
   for (const Case& c : cases) {
      Owned strict(Unicode_ImportBuffer(c.buffer.data(), c.buffer.size(), c.encoding, true));
      Owned lenient(Unicode_ImportBuffer(c.buffer.data(), c.buffer.size(), c.encoding, false));
      if (c.strict == nullptr) {
         EXPECT_EQ(strict.text, nullptr) << c.buffer;
      } else {
         EXPECT_STREQ(strict.text, c.strict) << c.buffer;
      }
      if (c.lenient == nullptr) {
         EXPECT_EQ(lenient.text, nullptr) << c.buffer;
      } else {
         EXPECT_STREQ(lenient.text, c.lenient) << c.buffer;
      }
      // Validation must agree with strict import: a buffer is valid exactly when the strict column
      // is not null.
      EXPECT_EQ(Unicode_ValidateBuffer(c.buffer.data(), static_cast<ssize_t>(c.buffer.size()),
                                       c.encoding),
                c.strict != nullptr)
         << c.buffer;
   }
}

TEST(UnicodeAllocWithLength, MeasuresByUnitSizeAndConvertsLeniently)
{
   // The zero after 'a' is the upper half of its unit, so a byte-wise search for the end would
   // stop too early. The text ends at the zero unit in the last two bytes.
   const char utf16[] = {'a', 0, 'b', 0, 0, 0};
   Owned fromUtf16(Unicode_AllocWithLength(utf16, -1, STRING_ENCODING_UTF16_LE));
   EXPECT_STREQ(fromUtf16.text, "ab");
   Owned fromUtf8(Unicode_AllocWithLength("ab\xFF" "cd", -1, STRING_ENCODING_UTF8));
   EXPECT_STREQ(fromUtf8.text, "ab");
   // Null text is accepted with length -1 or 0 and gives null; the death test below shows that a
   // positive length with null is fatal.
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, -1, STRING_ENCODING_UTF8), nullptr);
   EXPECT_EQ(Unicode_AllocWithLength(nullptr, 0, STRING_ENCODING_UTF8), nullptr);
   // This length is in bytes, two units of two bytes, whereas Unicode_Utf16Length below counts
   // units.
   EXPECT_EQ(Unicode_BufferLength(utf16, STRING_ENCODING_UTF16_LE), 4u);
   const uint16_t units[] = {0x61, 0xE9, 0};
   EXPECT_EQ(Unicode_Utf16Length(units), 2u);
}

// The message shows the buffer in escaped form, with the tab as \x09. The pattern doubles its
// backslashes twice, once for C++ and once for the regular expression.
TEST(UnicodeAllocWithLengthDeathTest, UnconvertibleBufferEndsTheProcess)
{
   // SCSU is a supported row that this platform's converter cannot open.
   EXPECT_DEATH(Unicode_AllocWithLength("a\tb", -1, 144),
                "Unicode_AllocWithLength: Couldn't convert invalid buffer \\[a\\\\x09b\\] from "
                "SCSU to Unicode");
   EXPECT_DEATH(Unicode_AllocWithLength(nullptr, 3, STRING_ENCODING_UTF8), "ASSERT");
}

TEST(UnicodeAllocWithLengthDeathTest, CurrentEncodingThePlatformCannotOpen)
{
   // Known and supported by the table, so it becomes the current encoding; only a non-empty
   // buffer reaches the converter.
   EXPECT_DEATH(
      {
         setenv("G_FILENAME_ENCODING", "SCSU", 1);
         char* empty = Unicode_AllocWithLength("", -1, STRING_ENCODING_DEFAULT);
         bool emptyOk = empty != nullptr && empty[0] == '\0';
         char* exported = nullptr;
         bool erange = !Unicode_ToCurrentOrErange("abc", &exported) && errno == ERANGE;
         if (emptyOk && erange) {
            // Reached when the empty buffer converted to an empty string and the export failed
            // with ERANGE. If either check fails, the statement ends normally and EXPECT_DEATH
            // reports that nothing died.
            Unicode_AllocWithLength("abc", -1, STRING_ENCODING_DEFAULT);
         }
      },
      "Unicode_AllocWithLength: Couldn't convert invalid buffer \\[abc\\] from SCSU to "
      "Unicode");
}

TEST(UnicodeExport, RepresentsTextOrGivesNull)
{
   // U+1F600 lies beyond 16 bits and becomes the surrogate pair D83D DE00, stored low byte first
   // as 3D D8 00 DE. With the two bytes of "a" that makes six.
   struct Case {
      const char* text;
      StringEncoding encoding;
      bool exported;
      std::string expected;
   } cases[] = {
      {"caf\xC3\xA9", STRING_ENCODING_US_ASCII, false, ""},
      {"cafe", STRING_ENCODING_US_ASCII, true, "cafe"},
      {"caf\xC3\xA9", STRING_ENCODING_ISO_8859_1, true, "caf\xE9"},
      {"\xE2\x82\xAC", STRING_ENCODING_ISO_8859_1, false, ""},
      {"a\xF0\x9F\x98\x80", STRING_ENCODING_UTF16_LE, true, std::string("a\0\x3D\xD8\x00\xDE", 6)},
      {"a\xC3\xA9", STRING_ENCODING_UTF16_BE, true, std::string("\0a\0\xE9", 4)},
      {"a\xC3\xA9", STRING_ENCODING_UTF8, true, "a\xC3\xA9"},
   };
   for (const Case& c : cases) {
      // UTF-16 output contains zero bytes, so the comparison relies on the returned length and not
      // on a terminator.
      size_t length = 0;
      Owned result(Unicode_ExportWithLength(c.text, c.encoding, -1, &length));
      ASSERT_EQ(result.text != nullptr, c.exported) << c.text << " to " << c.encoding;
      if (c.exported) {
         EXPECT_EQ(std::string(result.text, length), c.expected);
      }
   }
   // The limit of 3 cuts the input, and a null length pointer is allowed.
   Owned part(Unicode_ExportWithLength("abcdef", STRING_ENCODING_UTF8, 3, nullptr));
   EXPECT_STREQ(part.text, "abc");
   EXPECT_EQ(Unicode_Export(nullptr, STRING_ENCODING_UTF8), nullptr);
}

TEST(UnicodeToCurrentOrErange, SetsErangeOnlyOnFailure)
{
   // The child's exit code carries the verdict: 0 if every check held. Setting errno to EINTR
   // first shows that success leaves it alone. After the free, result still holds the old pointer,
   // so the failing call must itself store null. Null input counts as success with a null result.
   EXPECT_EXIT(
      {
         setenv("G_FILENAME_ENCODING", "ISO-8859-1", 1);
         char* result = nullptr;
         errno = EINTR;
         bool ok = Unicode_ToCurrentOrErange("caf\xC3\xA9", &result) &&
                   strcmp(result, "caf\xE9") == 0 && errno == EINTR;
         free(result);
         ok = ok && !Unicode_ToCurrentOrErange("\xE2\x82\xAC", &result) && result == nullptr &&
              errno == ERANGE;
         ok = ok && Unicode_ToCurrentOrErange(nullptr, &result) && result == nullptr;
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UnicodeEscapeBuffer, WritesControlBytesAndBackslashAsHex)
{
   // The bytes of é are escaped as well; just the printable "a" passes through. The backslash is
   // written as \x5C, so it cannot be confused with the start of an escape.
   Owned escaped(Unicode_EscapeBuffer("\t\\a\xC3\xA9\x7F", -1, STRING_ENCODING_UTF8));
   EXPECT_STREQ(escaped.text, "\\x09\\x5Ca\\xC3\\xA9\\x7F");
   // The answer depends on the encoding passed: the same two bytes pass as UTF-8 and fail as
   // US-ASCII.
   EXPECT_TRUE(Unicode_CheckAscii("\xC3\xA9", -1, STRING_ENCODING_UTF8));
   EXPECT_FALSE(Unicode_CheckAscii("\xC3\xA9", -1, STRING_ENCODING_US_ASCII));
   EXPECT_TRUE(Unicode_IsUtf8("\xC3\xA9"));
   Owned copy(Unicode_Dup("x"));
   EXPECT_STREQ(copy.text, "x");
   EXPECT_EQ(Unicode_Dup(nullptr), nullptr);
}

TEST(UnicodeOperationsDeathTest, MalformedUtf8EndsTheProcess)
{
   // The requested part is just "a", yet the bad byte behind it is fatal: the string is checked
   // beyond the range asked for.
   EXPECT_DEATH(Unicode_Substr("a\xFF", 0, 1), "Unicode_Substr: invalid UTF8 string @ ");
   // C0 AF is an overlong form, which UTF-8 forbids; here it is the string to find that is
   // malformed.
   EXPECT_DEATH(Unicode_FindSubstrInRange("a", 0, -1, "\xC0\xAF", 0, -1),
                "Unicode_FindSubstrInRange: invalid UTF8 string @ ");
   // E2 82 is a three-byte sequence cut short.
   EXPECT_DEATH(Unicode_FindLastSubstrInRange("\xE2\x82", 0, -1, "a", 0, -1),
                "Unicode_FindLastSubstrInRange: invalid UTF8 string @ ");
}

} // namespace
