/*
 * Checks how encoding names map to the library's encoding numbers and back, and how the process's
 * current encoding is chosen. Look-ups are judged by their result and by whether they leave a line
 * in the captured log. The current encoding is driven through G_FILENAME_ENCODING, set in child
 * processes so that it cannot reach other tests.
 */
#include "lib/unicode/UnicodeTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/LogCapture.h"

namespace {

TEST(UnicodeIANALookup, FindsNamesAliasesAndCodePages)
{
   OvoLibTest::LogCapture& log = OvoLibTest::LogCapture::Get();
   // Two kinds of failure share the result STRING_ENCODING_UNKNOWN: a known but unsupported name
   // stays silent, while a name without any match is logged.
   struct Case {
      const char* name;
      StringEncoding expected;
      bool logged;
   } cases[] = {
      {"utf8", STRING_ENCODING_UTF8, false},        // through the normalised names
      {"UTF-8", STRING_ENCODING_UTF8, false},
      {"windows-65001", STRING_ENCODING_UTF8, false},
      {"Windows-1252", 35, false},
      {"latin1", STRING_ENCODING_ISO_8859_1, false},
      {"LATIN1", STRING_ENCODING_ISO_8859_1, false},
      {"ANSI_X3.4-1968", STRING_ENCODING_US_ASCII, false},
      {"windows-949-2000", 318, false},              // digits and more: a name, not a code page
      {"EUC-JP", STRING_ENCODING_UNKNOWN, false},    // known but unsupported
      {"no-such-charset", STRING_ENCODING_UNKNOWN, true},
      {"windows-4711", STRING_ENCODING_UNKNOWN, true},  // a code page no row has
   };
   for (const Case& c : cases) {
      // The capture outlives a row, so a line left by an earlier name must not count for this one.
      log.Clear();
      EXPECT_EQ(UnicodeIANALookup(c.name), c.expected) << c.name;
      std::string line =
         std::string("UnicodeIANALookup: Did not find an IANA match for encoding \"") + c.name +
         "\"\n";
      // Checked before the second look-up, so the line is known to come from the first.
      EXPECT_EQ(log.Contains(line), c.logged) << c.name;
      // A second look-up answers the same (from the cache, or again from the table).
      EXPECT_EQ(UnicodeIANALookup(c.name), c.expected) << c.name;
   }
}

TEST(UnicodeEncodingNames, PreferredNamesAndNormalisation)
{
   struct Case {
      StringEncoding encoding;
      const char* preferred;
   } cases[] = {
      {STRING_ENCODING_UTF8, "UTF-8"},     {STRING_ENCODING_UTF16_LE, "UTF-16LE"},
      {STRING_ENCODING_US_ASCII, "ASCII"}, {STRING_ENCODING_ISO_8859_1, "ISO-8859-1"},
      {13, "ISO-8859-6"},                  {323, "ibm-874"},
   };
   for (const Case& c : cases) {
      EXPECT_STREQ(Unicode_EncodingEnumToName(c.encoding), c.preferred);
   }
   // Normalising lowers the letters and drops "_", "-" and ":", so spellings that differ in these
   // alone compare equal.
   char* normalized = Unicode_NormalizeEncodingName("ISO_8859-1:1987");
   EXPECT_STREQ(normalized, "iso885911987");
   free(normalized);
   // 323 is the highest number accepted; 324 is already out of range.
   EXPECT_TRUE(Unicode_EncodingInRange(323));
   EXPECT_FALSE(Unicode_EncodingInRange(324));
   EXPECT_FALSE(Unicode_EncodingInRange(STRING_ENCODING_UNKNOWN));
}

TEST(UnicodeCurrentEncoding, FollowsTheCurrentCodeSet)
{
   // STRING_ENCODING_DEFAULT must resolve to the same encoding that the current code set gives.
   // Exit code 0 reports that both checks held.
   EXPECT_EXIT(
      {
         setenv("G_FILENAME_ENCODING", "latin1", 1);
         bool ok = Unicode_CurrentEncoding() == STRING_ENCODING_ISO_8859_1 &&
                   Unicode_ResolveEncoding(STRING_ENCODING_DEFAULT) == STRING_ENCODING_ISO_8859_1;
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(UnicodeCurrentEncodingDeathTest, UnknownCodeSetIsABrokenPrecondition)
{
   // The look-up test gets STRING_ENCODING_UNKNOWN for this name; as the current code set it ends
   // the process instead.
   EXPECT_DEATH(
      {
         setenv("G_FILENAME_ENCODING", "EUC-JP", 1);
         Unicode_CurrentEncoding();
      },
      "VERIFY .*UnicodeSimpleTypes.cpp");
}

} // namespace
