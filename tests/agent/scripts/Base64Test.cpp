/*
 * Checks how Base64 text becomes bytes in both decoders, Base64_EasyDecode with its status and
 * allocated buffer, and Pellorn::Base64Decode over a range or a string.
 */
#include "agent/scripts/Base64.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct DecodeCase {
   std::string text;
   bool succeeds;
   std::vector<uint8_t> bytes;
};

TEST(PellornBase64, EasyDecodeFollowsTheLibraryRules)
{
   const DecodeCase cases[] = {
      {"BQ==", true, {0x05}},
      {"AAE=", true, {0x00, 0x01}},
      {"AQID", true, {0x01, 0x02, 0x03}},
      {"AQ\nID\r\n", true, {0x01, 0x02, 0x03}},   // white space is skipped
      {"AQ==AQID", true, {0x01}},                  // decoding stops at the first '='
      {"AQ-D", false, {}},
      {"AQ_D", false, {}},
      {"", true, {}},
   };
   for (const DecodeCase& c : cases) {
      // Starting from a non-null pointer and a length of 99 shows that the decoder itself writes
      // the null and the zero expected on failure.
      uint8_t* data = reinterpret_cast<uint8_t*>(1);
      size_t length = 99;
      bool succeeded = Base64_EasyDecode(c.text.c_str(), &data, &length);
      EXPECT_EQ(succeeded, c.succeeds) << c.text;
      if (!succeeded) {
         EXPECT_EQ(data, nullptr) << c.text;
         EXPECT_EQ(length, 0u) << c.text;
         continue;
      }
      EXPECT_EQ(std::vector<uint8_t>(data, data + length), c.bytes) << c.text;
      // On success the caller owns the buffer and releases it with free(), for the empty text too.
      free(data);
   }
}

TEST(PellornBase64, RangeAndStringDecodeAlike)
{
   const std::string text = "<compatMask>AAE=</compatMask>";
   std::vector<uint8_t> expected = {0x00, 0x01};
   // The opening tag is 12 characters long, so offsets 12 to 16 enclose exactly AAE=.
   EXPECT_EQ(Pellorn::Base64Decode(text.data() + 12, text.data() + 16), expected);
   EXPECT_EQ(Pellorn::Base64Decode(std::string("AAE=")), expected);
   EXPECT_TRUE(Pellorn::Base64Decode(std::string("AA*=")).empty());
}

TEST(PellornBase64, LengthNotAMultipleOfFourPanics)
{
   EXPECT_EXIT(Pellorn::Base64Decode(std::string("BQ=")), testing::ExitedWithCode(1),
               "^Panic: .*multiple of 4");
}

} // namespace
