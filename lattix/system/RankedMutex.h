#pragma once

#include "lattix/system/LockRanking.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace System {

// A plain member mutex that takes part in lock ranking.
class RankedMutex {
public:
   explicit RankedMutex(Ranking::LockRank rank) : rank_(rank) {}
   RankedMutex(const RankedMutex&) = delete;
   RankedMutex& operator=(const RankedMutex&) = delete;

   void Lock()
   {
      Ranking::ValidateAndPushRank(rank_);
      mutex_.Lock();
   }
   void Unlock()
   {
      Ranking::PopRank(rank_);
      mutex_.Unlock();
   }
   bool IsLocked() const { return mutex_.IsLocked(); }
   Ranking::LockRank GetRank() const { return rank_; }

private:
   NativeMutex mutex_;
   Ranking::LockRank rank_;
};

} // namespace System
} // namespace Lattix
