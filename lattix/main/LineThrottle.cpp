#include "lattix/main/LineThrottle.h"

#include <map>

#include "lattix/posix/Time.h"

namespace Lattix {
namespace Service {

bool LineThrottle::Admit(std::string& prefix)
{
   return Admit(System::GetMonotonicTimeMicros(), prefix);
}

bool LineThrottle::Admit(int64_t nowUs, std::string& prefix)
{
   prefix.clear();
   int64_t start = intervalStartUs_.load(std::memory_order_acquire);
   if (written_.load(std::memory_order_relaxed) >= BURST && nowUs >= start && nowUs - start < INTERVAL_US) {
      leftOut_.fetch_add(1, std::memory_order_relaxed);
      return false;
   }
   uint64_t standsFor = 0;
   {
      std::lock_guard<std::mutex> guard(lock_);
      start = intervalStartUs_.load(std::memory_order_relaxed);
      if (!started_ || nowUs - start >= INTERVAL_US || nowUs < start) {
         started_ = true;
         written_.store(0, std::memory_order_relaxed);
         intervalStartUs_.store(nowUs, std::memory_order_release);
      }
      if (written_.load(std::memory_order_relaxed) >= BURST) {
         leftOut_.fetch_add(1, std::memory_order_relaxed);
         return false;
      }
      written_.fetch_add(1, std::memory_order_relaxed);
      standsFor = leftOut_.exchange(0, std::memory_order_relaxed) + 1;
   }
   if (standsFor > 1) {
      prefix = FormatToString("[%1 times] ", standsFor);
   }
   return true;
}

LineThrottle& GetLineThrottle(const std::string& reason)
{
   struct Named {
      std::mutex lock;  // a leaf
      std::map<std::string, LineThrottle> throttles;
      LineThrottle others;
   };
   static Named* named = new Named;
   std::lock_guard<std::mutex> guard(named->lock);
   auto found = named->throttles.find(reason);
   if (found != named->throttles.end()) {
      return found->second;
   }
   if (named->throttles.size() >= MAX_NAMED_REASONS) {
      return named->others;
   }
   return named->throttles[reason];
}

} // namespace Service
} // namespace Lattix
