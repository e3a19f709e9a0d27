#include "lib/misc/Base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const uint8_t* Bytes(const char* text)
{
   return reinterpret_cast<const uint8_t*>(text);
}

TEST(Base64Test, EncodingNeedsRoomForGroupsAndNul)
{
   struct Case {
      const char* source;
      size_t size;
      bool ok;
      const char* text;
   } cases[] = {
      {"abc", 5, true, "YWJj"},   {"abc", 4, false, ""},   {"a", 5, true, "YQ=="},
      {"ab", 5, true, "YWI="},    {"", 1, true, ""},       {"", 0, false, ""},
      {"abcd", 9, true, "YWJjZA=="}, {"abcd", 8, false, ""},
   };
   for (const Case& c : cases) {
      char out[16] = "";
      size_t written = 99;
      EXPECT_EQ(Base64_Encode(Bytes(c.source), strlen(c.source), out, c.size, &written), c.ok)
         << c.source << " " << c.size;
      EXPECT_EQ(std::string(out), c.text);
      EXPECT_EQ(written, strlen(c.text));
      EXPECT_EQ(Base64_EncodedLength(Bytes(c.source), strlen(c.source)),
                (strlen(c.source) + 2) / 3 * 4 + 1);
   }
}

TEST(Base64Test, DecodingSkipsLineBreaksAndRejectsForeignCharacters)
{
   struct Case {
      const char* text;
      bool ok;
      const char* bytes;
   } cases[] = {
      {"aGVsbG8gd29y\nbGQ=", true, "hello world"},
      {" aGVs\r\n\tbG8= ", true, "hello"},
      {"aGVsbG8", true, "hello"},  // a short last group keeps its whole bytes
      {"aGVs-G8=", false, ""},
      {"aGVs_G8=", false, ""},
      {"", true, ""},
   };
   for (const Case& c : cases) {
      uint8_t out[32] = {};
      size_t decoded = 99;
      EXPECT_EQ(Base64_Decode(c.text, out, sizeof out, &decoded), c.ok) << c.text;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), decoded), c.bytes) << c.text;
   }
}

TEST(Base64Test, DecodingStopsWhenTheDestinationIsFull)
{
   uint8_t out[4];
   size_t decoded = 99;
   EXPECT_FALSE(Base64_Decode("aGVsbG8=", out, sizeof out, &decoded));
   EXPECT_EQ(decoded, 0u);
   uint8_t wide[8];
   EXPECT_TRUE(Base64_ChunkDecode("aGVsbG8gd29y", 8, wide, sizeof wide, &decoded));
   EXPECT_EQ(std::string(reinterpret_cast<char*>(wide), decoded), "hello ");
}

TEST(Base64Test, DecodedLengthCountsPadding)
{
   EXPECT_EQ(Base64_DecodedLength("YWJjZA==", 8), 4u);
   EXPECT_EQ(Base64_DecodedLength("YWJjZGU=", 8), 5u);
   EXPECT_EQ(Base64_DecodedLength("YWJj", 4), 3u);
   EXPECT_EQ(Base64_DecodedLength("YW", 2), 0u);
}

TEST(Base64Test, EasyFormsRoundTrip)
{
   std::string binary("\x00\xff\x10 binary\n", 11);
   char* text = nullptr;
   ASSERT_TRUE(Base64_EasyEncode(Bytes(binary.data()), binary.size(), &text));
   uint8_t* back = nullptr;
   size_t length = 0;
   ASSERT_TRUE(Base64_EasyDecode(text, &back, &length));
   EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), binary);
   free(text);
   free(back);

   EXPECT_FALSE(Base64_EasyDecode("not*base64", &back, &length));
   EXPECT_EQ(back, nullptr);
   EXPECT_EQ(length, 0u);
}

TEST(Base64DeathTest, ChunkLengthMustBeAMultipleOfFour)
{
   uint8_t out[8];
   size_t decoded;
   EXPECT_DEATH(Base64_ChunkDecode("YWJjZA", 6, out, sizeof out, &decoded), "ASSERT .*Base64");
}

} // namespace
