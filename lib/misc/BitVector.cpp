/*
 * Keeps bits in 32-bit words behind a small header, all in one zeroed allocation. Bit i lives in
 * word i / 32 at position i % 32. Setting and clearing check the index against the bit count,
 * which keeps the padding bits zero, and the whole-word scans build on that.
 */
#include "lib/misc/BitVector.h"

#include <cstdlib>

#include "lib/misc/Assert.h"

namespace {

constexpr uint64_t kLimit = uint64_t(1) << 37;
constexpr size_t kHeadSize = 16;

// Rounds the words up to 64 bits: 33 bits take 16 + 8 bytes, 65 bits take 16 + 16. An empty vector
// still gets 8 bytes, so the block covers the declared words member.
size_t BlockSize(uint64_t bitCount)
{
   return kHeadSize + static_cast<size_t>((bitCount + 63) / 64 * 8) + (bitCount == 0 ? 8 : 0);
}

} // namespace

BitVector* BitVector_New(uint64_t bitCount)
{
   ASSERT(bitCount < kLimit);
   BitVector* vector = static_cast<BitVector*>(calloc(1, BlockSize(bitCount)));
   if (vector == nullptr) {
      return nullptr;
   }
   vector->bitCount = bitCount;
   vector->wordCount = static_cast<uint32_t>((bitCount + 31) / 32);
   return vector;
}

BitVector* BitVector_Alloc(uint64_t bitCount)
{
   BitVector* vector = BitVector_New(bitCount);
   VERIFY(vector != nullptr);
   return vector;
}

void BitVector_Free(BitVector* vector)
{
   free(vector);
}

void BitVector_Set(BitVector* vector, uint64_t index)
{
   ASSERT(vector != nullptr && index < vector->bitCount);
   vector->words[index / 32] |= 1u << (index % 32);
}

void BitVector_Clear(BitVector* vector, uint64_t index)
{
   ASSERT(vector != nullptr && index < vector->bitCount);
   vector->words[index / 32] &= ~(1u << (index % 32));
}

bool BitVector_Test(const BitVector* vector, uint64_t index)
{
   ASSERT(vector != nullptr && index < vector->bitCount);
   return (vector->words[index / 32] >> (index % 32)) & 1;
}

bool BitVector_NextBit(const BitVector* vector, uint64_t start, bool wanted, uint64_t* index)
{
   ASSERT(vector != nullptr && index != nullptr);
   if (start >= vector->bitCount) {
      *index = vector->bitCount;
      return false;
   }
   uint64_t word = start / 32;
   // Hides the bits before the start in the first word only: start 37 gives word 1 without its
   // bits 0 to 4. The loop step resets the mask to all ones.
   uint32_t mask = ~0u << (start % 32);
   for (; word < vector->wordCount; word++, mask = ~0u) {
      uint32_t bits = (wanted ? vector->words[word] : ~vector->words[word]) & mask;
      if (bits != 0) {
         *index = word * 32 + static_cast<uint64_t>(__builtin_ctz(bits));
         // Inverted padding looks like clear bits. With 40 bits all set, a search for a clear bit
         // stops at index 40, which this comparison turns into false.
         return *index < vector->bitCount;
      }
   }
   *index = vector->bitCount;
   return false;
}

bool BitVector_IsClear(const BitVector* vector)
{
   ASSERT(vector != nullptr);
   // Whole words can be compared because padding bits are zero.
   for (uint32_t i = 0; i < vector->wordCount; i++) {
      if (vector->words[i] != 0) {
         return false;
      }
   }
   return true;
}
