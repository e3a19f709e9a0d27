#pragma once

#include <cstddef>
#include <cstdint>

// Non-cryptographic generators whose state belongs to the caller (who must not share one state
// between threads without a lock of its own), and bytes from the kernel's random device.

// TT800 (twisted generalised feedback shift register, N = 25, M = 7).
struct RandomQuickState {
   uint32_t words[25];
   int32_t first;
   int32_t second;
};

// A new state on the heap, owned by the caller (release with free).
RandomQuickState* Random_QuickSeed(uint32_t seed);
uint32_t Random_Quick(RandomQuickState* state);

// PCG32 (XSH RR).
uint32_t PCG32_Next(uint64_t* state, uint64_t increment);
// The increment is the state's own address (made odd): every state object is its own stream.
uint32_t PCG32_NextSelfStream(uint64_t* state);

// The minimal-standard generator: previous * 16807 modulo 2^31 - 1, for values in 1 .. 2^31 - 2.
int32_t Random_ParkMillerNext(int32_t previous);

// Fills the buffer from "/dev/urandom"; false (logged) when the device fails.
bool RandomBytesPosix(size_t length, void* buffer);
