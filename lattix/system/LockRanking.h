#pragma once

#include <cstdint>

namespace Lattix {
namespace System {
namespace Ranking {

// 0 means not ranked: such a lock is never checked or recorded.
typedef int32_t LockRank;

// Creates the calling thread's rank stack, holding the bottom entry 0.
void InitThreadRankStack();
// A rank not above the top of the thread's stack ends the process after logging the stack.
void ValidateAndPushRank(LockRank rank);
// The top of the stack must be the rank.
void PopRank(LockRank rank);
// Pushes without a check (a read hold turned into a write hold).
void PushRank(LockRank rank);

} // namespace Ranking
} // namespace System
} // namespace Lattix
