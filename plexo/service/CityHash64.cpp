/*
 * Hashes a byte range to 64 bits with one of four routines chosen by length: up to 16 bytes, 17 to
 * 32, 33 to 64, and longer. The short routines load words from both ends of the input, so the
 * loads may overlap but stay inside it; the long one carries a running state over 64-byte chunks.
 * The seeded forms mix their seeds into the finished unseeded hash. The arithmetic is unsigned and
 * wraps modulo 2^64, and nothing is kept between calls.
 */
#include "plexo/service/CityHash64.h"

#include <utility>

namespace Plexo {

namespace {

const uint64_t K0 = 0xc3a5c85c97cb3127ULL;
const uint64_t K1 = 0xb492b66fbe98f273ULL;
const uint64_t K2 = 0x9ae16a3b2f90404fULL;
const uint64_t K3 = 0xc949d7c7509e6557ULL;
const uint64_t K_MUL = 0x9ddfea08eb382d69ULL;

// Little-endian loads whatever the alignment.
uint64_t Fetch64(const char* p)
{
   uint64_t value = 0;
   // Starting at the highest byte leaves p[0] in the low bits: bytes 01 02 followed by six zeros
   // give 0x0201. The cast keeps a negative char from spreading its sign over the bytes already
   // gathered.
   for (int i = 7; i >= 0; --i) {
      value = value << 8 | static_cast<uint8_t>(p[i]);
   }
   return value;
}

uint32_t Fetch32(const char* p)
{
   uint32_t value = 0;
   for (int i = 3; i >= 0; --i) {
      value = value << 8 | static_cast<uint8_t>(p[i]);
   }
   return value;
}

// Right rotation; a shift of 0 leaves the value (a shift by 64 is undefined).
uint64_t Rotate(uint64_t value, int shift)
{
   return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

uint64_t ShiftMix(uint64_t value)
{
   // The shift leaves the top 17 bits, which are folded into the lowest 17.
   return value ^ (value >> 47);
}

// 128 bits (low u, high v) down to 64.
uint64_t HashLen16(uint64_t u, uint64_t v)
{
   uint64_t a = (u ^ v) * K_MUL;
   a ^= a >> 47;
   // v enters a second time here, so the order of the two arguments matters.
   uint64_t b = (v ^ a) * K_MUL;
   b ^= b >> 47;
   return b * K_MUL;
}

uint64_t HashLen0to16(const char* s, size_t length)
{
   if (length > 8) {
      uint64_t a = Fetch64(s);
      // The two loads overlap below 16 bytes: a length of 10 reads bytes 0-7 and 2-9.
      uint64_t b = Fetch64(s + length - 8);
      return HashLen16(a, Rotate(b + length, static_cast<int>(length))) ^ b;
   }
   if (length >= 4) {
      uint64_t a = Fetch32(s);
      return HashLen16(length + (a << 3), Fetch32(s + length - 4));
   }
   if (length > 0) {
      uint8_t a = static_cast<uint8_t>(s[0]);
      // The three picks cover every byte of a 1 to 3 byte input: length 3 reads 0, 1 and 2, length
      // 2 reads 0, 1 and 1, length 1 reads byte 0 three times.
      uint8_t b = static_cast<uint8_t>(s[length >> 1]);
      uint8_t c = static_cast<uint8_t>(s[length - 1]);
      uint32_t y = static_cast<uint32_t>(a) + (static_cast<uint32_t>(b) << 8);
      uint32_t z = static_cast<uint32_t>(length) + (static_cast<uint32_t>(c) << 2);
      return ShiftMix(y * K2 ^ z * K3) * K2;
   }
   // Empty input gives a constant, and s is not read.
   return K2;
}

uint64_t HashLen17to32(const char* s, size_t length)
{
   uint64_t a = Fetch64(s) * K1;
   uint64_t b = Fetch64(s + 8);
   // Counted from the end, so 17 bytes are read as 0-15 and 1-16, and 32 bytes exactly once.
   uint64_t c = Fetch64(s + length - 8) * K2;
   uint64_t d = Fetch64(s + length - 16) * K0;
   return HashLen16(Rotate(a - b, 43) + Rotate(c, 30) + d, a + Rotate(b ^ K3, 20) - c + length);
}

uint64_t HashLen33to64(const char* s, size_t length)
{
   uint64_t z = Fetch64(s + 24);
   uint64_t a = Fetch64(s) + (length + Fetch64(s + length - 16)) * K0;
   uint64_t b = Rotate(a + z, 52);
   uint64_t c = Rotate(a, 37);
   a += Fetch64(s + 8);
   c += Rotate(a, 7);
   a += Fetch64(s + 16);
   uint64_t vf = a + z;
   uint64_t vs = b + Rotate(a, 31) + c;
   // The second pass repeats the rounds on the last 32 bytes, which overlap the first 32 unless
   // the length is 64.
   a = Fetch64(s + 16) + Fetch64(s + length - 32);
   z = Fetch64(s + length - 8);
   b = Rotate(a + z, 52);
   c = Rotate(a, 37);
   a += Fetch64(s + length - 24);
   c += Rotate(a, 7);
   a += Fetch64(s + length - 16);
   uint64_t wf = a + z;
   uint64_t ws = b + Rotate(a, 31) + c;
   uint64_t r = ShiftMix((vf + ws) * K2 + (wf + vs) * K0);
   return ShiftMix(r * K0 + vs) * K2;
}

// A 16-byte hash of 32 bytes (w, x, y, z) and two seeds.
std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a,
                                                     uint64_t b)
{
   a += w;
   b = Rotate(b + a + z, 21);
   uint64_t c = a;
   a += x;
   a += y;
   b += Rotate(a, 44);
   return {a + z, b + c};
}

std::pair<uint64_t, uint64_t> WeakHashLen32WithSeeds(const char* s, uint64_t a, uint64_t b)
{
   return WeakHashLen32WithSeeds(Fetch64(s), Fetch64(s + 8), Fetch64(s + 16), Fetch64(s + 24), a, b);
}

// Over 64 bytes: the last 64 bytes first, then 64-byte chunks from the start
// with 56 bytes of state.
uint64_t HashOver64(const char* s, size_t length)
{
   uint64_t x = Fetch64(s);
   uint64_t y = Fetch64(s + length - 16) ^ K1;
   uint64_t z = Fetch64(s + length - 56) ^ K0;
   std::pair<uint64_t, uint64_t> v = WeakHashLen32WithSeeds(s + length - 64, length, y);
   std::pair<uint64_t, uint64_t> w = WeakHashLen32WithSeeds(s + length - 32, length * K1, K0);
   z += ShiftMix(v.second) * K1;
   x = Rotate(z + x, 39) * K1;
   y = Rotate(y, 33) * K1;

   // Rounds down from length - 1, so a full last chunk is left to the tail read above: 65 and 128
   // give one chunk, 129 gives two. A length of 64 would give 0, and the subtraction in the loop
   // would wrap, hence the lower bound of 65.
   size_t remaining = (length - 1) & ~static_cast<size_t>(63);
   do {
      x = Rotate(x + y + v.first + Fetch64(s + 16), 37) * K1;
      y = Rotate(y + v.second + Fetch64(s + 48), 42) * K1;
      x ^= w.second;
      y ^= v.first;
      z = Rotate(z ^ w.first, 33);
      // v has to be renewed before w, because it takes the old w.first.
      v = WeakHashLen32WithSeeds(s, v.second * K1, x + w.first);
      w = WeakHashLen32WithSeeds(s + 32, z + w.second, y);
      std::swap(z, x);
      s += 64;
      remaining -= 64;
   } while (remaining != 0);
   return HashLen16(HashLen16(v.first, w.first) + ShiftMix(y) * K1 + z, HashLen16(v.second, w.second) + x);
}

} // namespace

uint64_t CityHash64(const char* data, size_t length)
{
   if (length <= 16) {
      return HashLen0to16(data, length);
   }
   if (length <= 32) {
      return HashLen17to32(data, length);
   }
   if (length <= 64) {
      return HashLen33to64(data, length);
   }
   return HashOver64(data, length);
}

uint64_t CityHash64WithSeed(const char* data, size_t length, uint64_t seed)
{
   return CityHash64WithSeeds(data, length, K2, seed);
}

uint64_t CityHash64WithSeeds(const char* data, size_t length, uint64_t seed0, uint64_t seed1)
{
   // The seeds enter after the data is hashed, so a stored unseeded hash can be seeded later
   // without the data.
   return HashLen16(CityHash64(data, length) - seed0, seed1);
}

} // namespace Plexo
