#include "lib/misc/Random.h"

#include <cstdlib>

#include "lib/misc/Assert.h"
#include "lib/user/Util.h"

namespace {

constexpr int kWords = 25;
constexpr int kShift = 7;  // M
constexpr uint32_t kTwist = 0x8EBFD028;

// The reference generator's initial words.
constexpr uint32_t kInitialWords[kWords] = {
   0x95F24DAB, 0x0B685215, 0xE76CCAE7, 0xAF3EC239, 0x715FAD23, 0x24A590AD, 0x69E4B5EF,
   0xBF456141, 0x96BC1B7B, 0xA7BDF825, 0xC1DE75B7, 0x8858A9C9, 0x2DA87693, 0xB657F9DD,
   0xFFDC8A9F, 0x8121DA71, 0x8B823ECB, 0x885D05F5, 0x4E20CD47, 0x5A9AD5D9, 0x512C0C03,
   0xEA857CCD, 0x4CC1D30F, 0x8891A8A1, 0xA6B7AADB,
};

int32_t NextIndex(int32_t index)
{
   return index == kWords - 1 ? 0 : index + 1;
}

} // namespace

RandomQuickState* Random_QuickSeed(uint32_t seed)
{
   RandomQuickState* state = static_cast<RandomQuickState*>(
      Util_MustMalloc(sizeof(RandomQuickState), -1, __FILE__, __LINE__));
   for (int i = 0; i < kWords; i++) {
      state->words[i] = seed ^ kInitialWords[i];
   }
   state->first = kWords - 1;
   state->second = kShift - 1;
   return state;
}

uint32_t Random_Quick(RandomQuickState* state)
{
   ASSERT(state != nullptr);
   state->first = NextIndex(state->first);
   state->second = NextIndex(state->second);
   uint32_t z = state->words[state->first];
   uint32_t y = state->words[state->second] ^ (z >> 1);
   if ((z & 1) != 0) {
      y ^= kTwist;
   }
   // The new word takes the place of the one it was made from, which the ring needs again only
   // after a full turn; that keeps the sequence the reference generator's.
   state->words[state->first] = y;
   y ^= (y << 7) & 0x2B5B2500;
   y ^= (y << 15) & 0xDB8B0000;
   return y ^ (y >> 16);
}

uint32_t PCG32_Next(uint64_t* state, uint64_t increment)
{
   uint64_t old = *state;
   *state = old * 6364136223846793005ULL + increment;
   uint32_t shifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
   uint32_t rotation = static_cast<uint32_t>(old >> 59);
   return (shifted >> rotation) | (shifted << ((32 - rotation) & 31));
}

uint32_t PCG32_NextSelfStream(uint64_t* state)
{
   return PCG32_Next(state, reinterpret_cast<uintptr_t>(state) | 1);
}

int32_t Random_ParkMillerNext(int32_t previous)
{
   // Schrage-free form: 2^31 = 1 modulo 2^31 - 1, so the high part folds onto the low part.
   int64_t product = static_cast<int64_t>(previous) * 33614;
   uint32_t low = static_cast<uint32_t>(product) >> 1;
   int32_t high = static_cast<int32_t>(product >> 32);
   int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(high) + low);
   if (sum <= 0) {
      return (sum & 0x7FFFFFFF) + 1;
   }
   return sum;
}
