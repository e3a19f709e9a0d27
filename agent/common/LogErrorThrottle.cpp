#include "agent/common/LogErrorThrottle.h"

#include <algorithm>

#include "common/YoxClock.h"

LogErrorThrottle::LogErrorThrottle(uint32_t limit, uint32_t intervalMicros, size_t maxKeys)
   : limit_(limit), intervalMicros_(intervalMicros), maxKeys_(std::max<size_t>(maxKeys, 1))
{
}

bool LogErrorThrottle::ShouldLog(const std::string& key, std::string& prefix)
{
   std::lock_guard<std::mutex> guard(lock_);
   if (entries_.count(key) == 0 && entries_.size() >= maxKeys_) {
      MakeRoomLocked(GetYoxClock()->GetMonotonicTimeMicros());
   }
   return OvoShouldLogError(key, entries_, limit_, intervalMicros_, prefix);
}

size_t LogErrorThrottle::KeyCount() const
{
   std::lock_guard<std::mutex> guard(lock_);
   return entries_.size();
}

void LogErrorThrottle::MakeRoomLocked(int64_t now)
{
   // A key quiet for longer than the interval would start its count again anyway.
   for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (now - entry->second->lastTime > intervalMicros_) {
         entry = entries_.erase(entry);
      } else {
         ++entry;
      }
   }
   if (entries_.size() < maxKeys_) {
      return;
   }
   auto quietest = std::min_element(entries_.begin(), entries_.end(), [](const auto& left, const auto& right) {
      return left.second->lastTime < right.second->lastTime;
   });
   entries_.erase(quietest);
}
