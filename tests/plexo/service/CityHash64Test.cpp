#include "plexo/service/CityHash64.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const uint64_t K0 = 0xc3a5c85c97cb3127ULL;
const uint64_t K2 = 0x9ae16a3b2f90404fULL;

// Bytes of a fixed pseudo-random pattern.
std::string Pattern(size_t length, uint32_t seed = 1)
{
   std::string bytes(length, '\0');
   uint32_t state = seed;
   for (char& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 23);
   }
   return bytes;
}

uint64_t Hash(const std::string& bytes)
{
   return Plexo::CityHash64(bytes.data(), bytes.size());
}

// The published check values of the hash for the empty input (seed 1234567,
// second seed k0); they pin the 128-to-64-bit mix and the seeding.
TEST(CityHash64Test, EmptyInputGivesThePublishedValues)
{
   EXPECT_EQ(K2, Plexo::CityHash64("", 0));
   EXPECT_EQ(0x75106db890237a4aULL, Plexo::CityHash64WithSeed("", 0, 1234567));
   EXPECT_EQ(0x3feac5f636039766ULL, Plexo::CityHash64WithSeeds("", 0, 1234567, K0));
}

// Every length class (up to 16, 17-32, 33-64, longer in 64-byte chunks) reads
// every one of its bytes.
TEST(CityHash64Test, EveryByteChangesTheHash)
{
   for (size_t length = 1; length <= 200; ++length) {
      std::string bytes = Pattern(length);
      uint64_t original = Hash(bytes);
      for (size_t i = 0; i < length; ++i) {
         std::string changed = bytes;
         changed[i] = static_cast<char>(changed[i] ^ 0x01);
         EXPECT_NE(original, Hash(changed)) << "length " << length << ", byte " << i;
      }
   }
}

TEST(CityHash64Test, LengthAndSeedTakePart)
{
   std::set<uint64_t> hashes;
   std::string zeros(200, '\0');
   for (size_t length = 0; length <= 200; ++length) {
      hashes.insert(Plexo::CityHash64(zeros.data(), length));
   }
   EXPECT_EQ(201u, hashes.size());

   std::string name = "zeb.version.version1";
   std::set<uint64_t> seeded;
   for (uint64_t seed : {uint64_t{0}, uint64_t{1}, K2, ~uint64_t{0}}) {
      seeded.insert(Plexo::CityHash64WithSeed(name.data(), name.size(), seed));
   }
   EXPECT_EQ(4u, seeded.size());
}

TEST(CityHash64Test, AlignmentDoesNotMatter)
{
   std::string bytes = Pattern(150, 7);
   for (size_t length : {3u, 8u, 15u, 24u, 50u, 150u}) {
      uint64_t expected = Plexo::CityHash64(bytes.data(), length);
      for (size_t offset = 1; offset < 8; ++offset) {
         std::string shifted = std::string(offset, 'x') + bytes;
         EXPECT_EQ(expected, Plexo::CityHash64(shifted.data() + offset, length)) << length << "/" << offset;
      }
   }
}

// Values this implementation gives, one or two per length class, kept so that
// a change of the algorithm shows: peers compare codec identifiers built on it.
TEST(CityHash64Test, PinnedValues)
{
   struct Case {
      size_t length;
      uint64_t expected;
   };
   const Case cases[] = {
      {1, 0x81d38382eb6dfbeeULL},  {3, 0xee8012a9888d4e0cULL},  {4, 0x84e842c79e27c144ULL},
      {8, 0xd3235ff961379471ULL},  {9, 0xf7333b0764000a0aULL},  {16, 0xfbcd2d5162d5a8a4ULL},
      {17, 0xcd5a666b4570fb66ULL}, {32, 0x6385b99a2cf5e822ULL}, {33, 0x57ea2088fdb86bd3ULL},
      {64, 0x6139fea514459fc6ULL}, {65, 0x1cfd3fccb3568404ULL}, {200, 0xf8ee09a6b44dd0c3ULL},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, Hash(Pattern(c.length))) << c.length;
   }
}

} // namespace
