#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "lattix/main/Session.h"
#include "lattix/posix/Time.h"
#include "lib/crypto/CryptoRandom.h"

namespace Lattix {
namespace {

struct DigestKey {
   uint64_t k0;
   uint64_t k1;
};

DigestKey MakeDigestKey()
{
   DigestKey key{0, 0};
   if (CryptoRandom_GetBytes(&key, sizeof key) != 0) {
      // Without a random source the digest still hides the ID; it is only
      // easier to confirm a guessed one.
      key.k0 = static_cast<uint64_t>(System::GetSystemTimeMicros());
      key.k1 = reinterpret_cast<uintptr_t>(&key) ^ static_cast<uint64_t>(System::GetMonotonicTimeMicros());
   }
   return key;
}

const DigestKey& GetDigestKey()
{
   static const DigestKey key = MakeDigestKey();
   return key;
}

inline uint64_t RotateLeft(uint64_t value, int bits)
{
   return (value << bits) | (value >> (64 - bits));
}

struct SipState {
   uint64_t v0, v1, v2, v3;

   void Round()
   {
      v0 += v1; v1 = RotateLeft(v1, 13); v1 ^= v0; v0 = RotateLeft(v0, 32);
      v2 += v3; v3 = RotateLeft(v3, 16); v3 ^= v2;
      v0 += v3; v3 = RotateLeft(v3, 21); v3 ^= v0;
      v2 += v1; v1 = RotateLeft(v1, 17); v1 ^= v2; v2 = RotateLeft(v2, 32);
   }

   void Absorb(uint64_t word)
   {
      v3 ^= word;
      Round();
      Round();
      v0 ^= word;
   }
};

// SipHash-2-4: a keyed function made for short secret inputs like these.
uint64_t SipHash24(const DigestKey& key, const unsigned char* data, size_t length)
{
   SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                  key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
   size_t whole = length - length % 8;
   for (size_t offset = 0; offset < whole; offset += 8) {
      uint64_t word = 0;
      for (int i = 7; i >= 0; --i) {
         word = (word << 8) | data[offset + i];
      }
      state.Absorb(word);
   }
   uint64_t last = static_cast<uint64_t>(length & 0xff) << 56;
   for (size_t i = whole; i < length; ++i) {
      last |= static_cast<uint64_t>(data[i]) << (8 * (i - whole));
   }
   state.Absorb(last);
   state.v2 ^= 0xff;
   for (int i = 0; i < 4; ++i) {
      state.Round();
   }
   return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

} // namespace

std::string GetSessionLogId(const std::string& sessionId)
{
   uint64_t digest = SipHash24(GetDigestKey(), reinterpret_cast<const unsigned char*>(sessionId.data()),
                               sessionId.size());
   char text[24];
   std::snprintf(text, sizeof text, "sid:%012llx",
                 static_cast<unsigned long long>(digest >> 16));
   return text;
}

} // namespace Lattix
