#pragma once

#include <cstdint>

// A fixed-length vector of bits in one heap block. Bits at and beyond the bit count stay zero.
struct BitVector {
   uint64_t bitCount;
   uint32_t wordCount;
   uint32_t reserved;
   uint32_t words[1];  // wordCount words, padded to a multiple of 64 bits
};

// Bit counts of 2^37 or more are a programming error.
BitVector* BitVector_New(uint64_t bitCount);  // null when memory runs out
BitVector* BitVector_Alloc(uint64_t bitCount);  // running out of memory is fatal
void BitVector_Free(BitVector* vector);

void BitVector_Set(BitVector* vector, uint64_t index);
void BitVector_Clear(BitVector* vector, uint64_t index);
bool BitVector_Test(const BitVector* vector, uint64_t index);

// The first bit at or after the start with the wanted value; false (index at or beyond the bit
// count) when there is none.
bool BitVector_NextBit(const BitVector* vector, uint64_t start, bool wanted, uint64_t* index);
bool BitVector_IsClear(const BitVector* vector);
