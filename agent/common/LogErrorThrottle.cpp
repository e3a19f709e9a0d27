#include "agent/common/LogErrorThrottle.h"

#include <algorithm>

#include "common/YoxClock.h"

LogErrorThrottle::LogErrorThrottle(uint32_t limit, uint32_t intervalMicros, size_t maxKeys)
   : limit_(limit), intervalMicros_(intervalMicros), maxKeys_(std::max<size_t>(maxKeys, 1))
{
}

bool LogErrorThrottle::ShouldLog(const std::string& key, std::string& prefix, bool reserved)
{
   std::lock_guard<std::mutex> guard(lock_);
   if (!reserved && entries_.size() >= maxKeys_ && entries_.count(key) == 0) {
      MakeRoomLocked(GetYoxClock()->GetMonotonicTimeMicros());
      if (entries_.size() >= maxKeys_) {
         prefix.clear();
         int64_t represented = 0;
         if (!OvoShouldLogErrorEntry(others_, limit_, intervalMicros_, represented)) {
            return false;
         }
         prefix = "[" + std::to_string(std::max<int64_t>(represented, 1)) + " times among others] ";
         return true;
      }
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
   // Keys only grow busier, so until the quietest one's interval ends a walk finds none:
   // a flood of new keys walks the map once per interval's end, not once per line.
   if (now < nextSweep_) {
      return;
   }
   int64_t quietest = now;
   for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (now - entry->second->lastTime > intervalMicros_) {
         entry = entries_.erase(entry);
      } else {
         quietest = std::min(quietest, entry->second->lastTime);
         ++entry;
      }
   }
   nextSweep_ = quietest + intervalMicros_ + 1;
}
