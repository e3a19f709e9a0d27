#include "lib/misc/UUID.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(UUIDSpacedText, ParsesOnlyTheSpacedLayout)
{
   struct Case {
      const char* text;
      bool parses;
   } cases[] = {
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff", true},
      {"00 11 22 33 44 55 66 77-88 99 AA BB CC DD EE FF \n", true},  // trailing white space
      {"0 1 2 3 4 5 6 7-8 9 a b c d e f", true},
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff 10", false},  // 17 numbers
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee 100", false},    // above 255
      {"00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff", false},     // no '-'
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee", false},        // 15 numbers
      {"00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ffx", false},
   };
   for (const Case& c : cases) {
      uint8_t bytes[16];
      EXPECT_EQ(UUID_FromSpacedString(bytes, c.text), c.parses) << c.text;
   }
}

TEST(UUIDSpacedText, ConvertsToCanonicalAndBack)
{
   const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
   char* spaced = UUID_ToSpacedString(bytes);
   ASSERT_NE(spaced, nullptr);
   EXPECT_STREQ(spaced, "00 11 22 33 44 55 66 77-88 99 aa bb cc dd ee ff");
   char canonical[UUID_CANONICAL_SIZE];
   EXPECT_EQ(UUID_ToString(spaced, canonical, sizeof canonical), canonical);
   EXPECT_STREQ(canonical, "00112233-4455-6677-8899-aabbccddeeff");
   char small[UUID_CANONICAL_SIZE - 1];
   EXPECT_EQ(UUID_ToString(spaced, small, sizeof small), nullptr);
   EXPECT_EQ(UUID_ToString("not a uuid", canonical, sizeof canonical), nullptr);
   uint8_t parsed[16];
   ASSERT_TRUE(UUID_FromSpacedString(parsed, spaced));
   for (int i = 0; i < 16; i++) {
      EXPECT_EQ(parsed[i], bytes[i]);
   }
   free(spaced);
}

} // namespace
