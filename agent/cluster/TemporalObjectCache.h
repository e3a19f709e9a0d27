#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>

#include "common/YoxClock.h"
#include "common/YoxMutex.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Cluster {

// Keys that stay present for a lifetime after their last insertion. Expired
// keys are dropped when the cache is next touched.
class TemporalObjectCache : public Lattix::ObjectImpl {
public:
   explicit TemporalObjectCache(int64_t lifetimeMicros)
      : mutex_(new YoxMutex("TemporalObjectCacheMutex", -10)), lifetime_(lifetimeMicros)
   {
   }

   // A later insertion of the same key refreshes its time.
   void Insert(const std::string& key)
   {
      YoxMutex::ScopedLock hold(mutex_.Get());
      const int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
      DropExpired(now);
      inserted_[key] = now;
   }

   bool IsInTemporalCache(const std::string& key)
   {
      YoxMutex::ScopedLock hold(mutex_.Get());
      DropExpired(GetYoxClock()->GetMonotonicTimeMicros());
      return inserted_.count(key) > 0;
   }

private:
   ~TemporalObjectCache() override = default;

   void DropExpired(int64_t now)
   {
      for (auto position = inserted_.begin(); position != inserted_.end();) {
         position = now - position->second >= lifetime_ ? inserted_.erase(position) : std::next(position);
      }
   }

   Lattix::Ref<YoxMutex> mutex_;
   const int64_t lifetime_;
   std::unordered_map<std::string, int64_t> inserted_;
};

} // namespace Cluster
} // namespace Ivex
