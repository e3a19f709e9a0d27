#include "agent/common/OvoShouldLogError.h"

#include "common/YoxClock.h"

bool OvoShouldLogErrorEntry(LogErrorEntry& entry, uint32_t limit, uint32_t intervalMicros, int64_t& represented)
{
   represented = 0;
   int64_t now = GetYoxClock()->GetMonotonicTimeMicros();
   if (now - entry.lastTime > intervalMicros) {
      entry.count = 0;
   }
   entry.lastTime = now;
   entry.count += 1;
   if (entry.count > limit && now - entry.lastLogTime <= intervalMicros) {
      return false;
   }
   // Signed: after a pause the count starts below the count last let through.
   represented = static_cast<int64_t>(entry.count) - static_cast<int64_t>(entry.loggedCount);
   entry.loggedCount = entry.count;
   entry.lastLogTime = now;
   return true;
}

bool OvoShouldLogError(const std::string& key, LogErrorMap& entries, uint32_t limit, uint32_t intervalMicros,
                       std::string& prefix)
{
   prefix.clear();
   Lattix::Ref<LogErrorEntry>& entry = entries[key];
   if (!entry) {
      entry = new LogErrorEntry;
   }
   int64_t represented = 0;
   if (!OvoShouldLogErrorEntry(*entry, limit, intervalMicros, represented)) {
      return false;
   }
   if (represented > 1) {
      prefix = "[" + std::to_string(represented) + " times" + "] ";
   }
   return true;
}
