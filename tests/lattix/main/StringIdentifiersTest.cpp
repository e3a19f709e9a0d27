/*
 * Checks the Base64 helpers in both directions and the two sources of generated identifiers. The
 * hex identifiers come from one sequence with a fixed start, so exact values are tested in a child
 * process; UUIDs are random in most places, so only their shape and their difference are tested.
 */
#include "lattix/main/StringUtils.h"

#include <regex.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lattix/main/Exception.h"

namespace {

TEST(Base64Utilities, EncodeAndDecode)
{
   // The texts cover both padding lengths and none. The last case needs the explicit length 3,
   // since a std::string built from the literal alone would stop at its leading zero byte.
   struct Case {
      std::string bytes;
      std::string text;
   } cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
   };
   for (const Case& test : cases) {
      EXPECT_EQ(test.text, Lattix::Base64EncodeBuffer(test.bytes.data(), test.bytes.size()));
      EXPECT_EQ(test.bytes, Lattix::Base64Decode(test.text));
      std::vector<uint8_t> bytes;
      Lattix::Base64DecodeBytes(test.text.data(), test.text.size(), bytes);
      EXPECT_EQ(test.bytes, std::string(bytes.begin(), bytes.end()));
   }
}

TEST(Base64Utilities, InvalidTextThrowsAndEmptiesTheOutput)
{
   EXPECT_THROW(Lattix::Base64Decode("YW*j"), Lattix::Base64FormatException);
   // Starts filled, so the check below shows that a failed decode doesn't leave old bytes behind.
   std::vector<uint8_t> bytes{1, 2, 3};
   EXPECT_THROW(Lattix::Base64DecodeBytes("YW*j", 4, bytes), Lattix::Base64FormatException);
   EXPECT_TRUE(bytes.empty());
   // Shorter than one group: nothing to decode, and no error.
   bytes = {1};
   Lattix::Base64DecodeBytes("Y*", 2, bytes);
   EXPECT_TRUE(bytes.empty());
}

// The sequence is process-wide, so its start is checked in a fresh process.
TEST(HexIdentifiers, SequenceStartsAtOneAndSharesOneState)
{
   // Each draw multiplies the last value by 16807, which is 0x41a7. && fixes the order of the
   // three draws, and the exit status carries the result back to the parent.
   EXPECT_EXIT(
      {
         // 1, 16807, 282475249 (0x10d63af1): the short form keeps "f1".
         bool ok = Lattix::NextUniqueHexId() == "1" && Lattix::NextUniqueHexId() == "41a7" &&
                   Lattix::NextShortHexId() == "f1";
         _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GeneratedUuid, HasTheGroupsAndPrefix)
{
   regex_t pattern;
   // ASSERT leaves the test here if the pattern doesn't compile, so regexec and regfree never see
   // an unusable one.
   ASSERT_EQ(0, regcomp(&pattern, "^52[0-9a-f]{6}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$",
                        REG_EXTENDED | REG_NOSUB));
   std::string first = Lattix::GenerateUuid();
   std::string second = Lattix::GenerateUuid();
   EXPECT_EQ(0, regexec(&pattern, first.c_str(), 0, nullptr, 0)) << first;
   EXPECT_EQ(0, regexec(&pattern, second.c_str(), 0, nullptr, 0)) << second;
   EXPECT_NE(first, second);
   regfree(&pattern);
}

} // namespace
