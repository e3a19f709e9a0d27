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
   uint64_t standsFor = 0;
   {
      std::lock_guard<std::mutex> guard(lock_);
      if (!started_ || nowUs - intervalStartUs_ >= INTERVAL_US || nowUs < intervalStartUs_) {
         started_ = true;
         intervalStartUs_ = nowUs;
         written_ = 0;
      }
      if (written_ >= BURST) {
         ++leftOut_;
         return false;
      }
      ++written_;
      standsFor = leftOut_ + 1;
      leftOut_ = 0;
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
