/*
 * Pins the output of CityHash64 and its two seeded forms, because codec identifiers are built on
 * these values and have to agree between peers. Some tests check properties over generated inputs:
 * each byte, the length, the seed and the start address are varied in turn. Others compare against
 * fixed tables of expected values. Both kinds draw their input from one deterministic byte
 * generator, so changing that generator invalidates the tables even when the hash itself is
 * untouched.
 */
#include "plexo/service/CityHash64.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

const uint64_t K0 = 0xc3a5c85c97cb3127ULL;
// Serves twice: it is the expected hash of empty input, and it is one of the seeds tried in the
// seed test.
const uint64_t K2 = 0x9ae16a3b2f90404fULL;

// Bytes of a fixed pseudo-random pattern.
std::string Pattern(size_t length, uint32_t seed = 1)
{
   // The string is sized first and then overwritten in place, so length 0 gives an empty string
   // and the loop does not run.
   std::string bytes(length, '\0');
   uint32_t state = seed;
   for (char& byte : bytes) {
      // Unsigned 32-bit arithmetic wraps by definition, so the sequence is the same on each
      // platform. That matters because the tables below were computed from these very bytes.
      state = state * 1103515245u + 12345u;
      // Takes bits 23 to 30 of the state. The low bits of such a generator repeat after short
      // periods (the lowest one simply alternates), so they would make a poor pattern.
      byte = static_cast<char>(state >> 23);
   }
   return bytes;
}

uint64_t Hash(const std::string& bytes)
{
   // Pointer and size are passed rather than a C string, since the patterns may hold zero bytes
   // that have to be hashed too.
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
   // Running to 200 covers the short classes and goes on past three full 64-byte chunks with 8
   // bytes left over, so the handling of a partial tail is reached as well.
   for (size_t length = 1; length <= 200; ++length) {
      std::string bytes = Pattern(length);
      uint64_t original = Hash(bytes);
      for (size_t i = 0; i < length; ++i) {
         std::string changed = bytes;
         // Flips a single bit, the smallest change a byte can have. The inputs are fixed, so a
         // pass or a failure here repeats on the next run.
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
   // Lengths 0 to 200 make 201 inputs that differ in nothing but their length. A set drops
   // duplicates, so a smaller size means two lengths collided.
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
         // The prefix moves the same bytes 1 to 7 places further, so word-sized reads start at
         // other addresses. The hash has to depend on content alone.
         std::string shifted = std::string(offset, 'x') + bytes;
         EXPECT_EQ(expected, Plexo::CityHash64(shifted.data() + offset, length)) << length << "/" << offset;
      }
   }
}

// Check values from the reference program beside this test
// (cityhash64_reference.py), written from the algorithm apart from this
// implementation; run it to print them. Every length class and a seeded hash,
// which the codec identifier chains: peers compare codec identifiers built on
// it, so these values must never change.
TEST(CityHash64Test, MatchesTheReferenceInEveryLengthClass)
{
   struct Case {
      size_t length;
      uint64_t expected;
   };
   // Lengths sit on both sides of the class borders: 16 and 17, 32 and 33, 64 and 65, 128 and 129.
   // The inputs use the generator's default seed of 1.
   const Case cases[] = {
      {0, 0x9ae16a3b2f90404fULL},   {1, 0x81d38382eb6dfbeeULL},   {2, 0x16b9a7e7c5f2beacULL},
      {3, 0xee8012a9888d4e0cULL},   {4, 0x84e842c79e27c144ULL},   {7, 0x14675b1a12259e0aULL},
      {8, 0xd3235ff961379471ULL},   {9, 0xf7333b0764000a0aULL},   {15, 0xd4b12fcc686ce60eULL},
      {16, 0xfbcd2d5162d5a8a4ULL},  {17, 0xcd5a666b4570fb66ULL},  {24, 0xe1bbc00ca184362bULL},
      {31, 0xb43b4bb7200153d6ULL},  {32, 0x6385b99a2cf5e822ULL},  {33, 0x57ea2088fdb86bd3ULL},
      {48, 0x71967ca6b929ed24ULL},  {63, 0x57b1336ab00ba338ULL},  {64, 0x6139fea514459fc6ULL},
      {65, 0x1cfd3fccb3568404ULL},  {127, 0x2c33a8792939585cULL}, {128, 0x60aa254ef118b8d7ULL},
      {129, 0xd6cb1483d2b0cdd3ULL}, {200, 0xf8ee09a6b44dd0c3ULL}, {1000, 0xe3308b9cd635e54fULL},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, Hash(Pattern(c.length))) << c.length;
   }

   struct SeededCase {
      size_t length;
      uint64_t seed;
      uint64_t expected;
   };
   // Four lengths, one from each class, are each combined with the same five seeds. These rows use
   // pattern seed 7, so they cannot be checked against the bytes of the table above.
   const SeededCase seeded[] = {
      {5, 0x0000000000000000ULL, 0x0842bbc0b1bc8b7bULL},   {5, 0x0000000000000001ULL, 0x86d27bf80d6c0e1fULL},
      {5, 0x000000000012d687ULL, 0x32dc21079490daf8ULL},   {5, 0x9ae16a3b2f90404fULL, 0x5df917179b1fc6d3ULL},
      {5, 0xffffffffffffffffULL, 0x707179f618909cf1ULL},   {20, 0x0000000000000000ULL, 0x0c5c85f8e6980a2dULL},
      {20, 0x0000000000000001ULL, 0x20ecf3e4c51dbacdULL},  {20, 0x000000000012d687ULL, 0x43fcc33c003ef4c2ULL},
      {20, 0x9ae16a3b2f90404fULL, 0x4e460aada43ed075ULL},  {20, 0xffffffffffffffffULL, 0x151f970d0c692994ULL},
      {40, 0x0000000000000000ULL, 0x6c2a896e61988f53ULL},  {40, 0x0000000000000001ULL, 0xddf20bfa22343541ULL},
      {40, 0x000000000012d687ULL, 0xf2eef4d14718b098ULL},  {40, 0x9ae16a3b2f90404fULL, 0xbd855a749daf6485ULL},
      {40, 0xffffffffffffffffULL, 0x235ec850c4856c6fULL},  {100, 0x0000000000000000ULL, 0x3d0776c5a296fa5fULL},
      {100, 0x0000000000000001ULL, 0x44f4f6305e29199cULL}, {100, 0x000000000012d687ULL, 0x1284348ad2e249ebULL},
      {100, 0x9ae16a3b2f90404fULL, 0x2476817bf741fea8ULL}, {100, 0xffffffffffffffffULL, 0x2e737d5b1e2613f1ULL},
   };
   for (const SeededCase& c : seeded) {
      std::string bytes = Pattern(c.length, 7);
      EXPECT_EQ(c.expected, Plexo::CityHash64WithSeed(bytes.data(), bytes.size(), c.seed))
         << c.length << " seed " << c.seed;
   }

   // Names as version sets hold them, one per class they reach.
   struct NameCase {
      std::string name;
      uint64_t expected;
      uint64_t seededZero;
   };
   // The names are 20, 33 and 67 bytes long, which puts them in three different length classes. A
   // seed of zero is not the same as no seed, so each name has two expected values.
   const NameCase names[] = {
      {"zeb.version.version1", 0x3384dc8aef8d942fULL, 0xdfabf377c09d8418ULL},
      {"ns.version.a-second-release-of-ns", 0xdcdf6bb5b21eb039ULL, 0x97d3043934dc1ec7ULL},
      {"ns.version.a-release-whose-name-runs-past-sixty-four-bytes.internal", 0x044e67b5e0432994ULL,
       0xaa9ceb6dce023e5fULL},
   };
   for (const NameCase& c : names) {
      EXPECT_EQ(c.expected, Hash(c.name)) << c.name;
      EXPECT_EQ(c.seededZero, Plexo::CityHash64WithSeed(c.name.data(), c.name.size(), 0)) << c.name;
   }
}

} // namespace
