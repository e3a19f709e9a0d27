#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lattix/main/Format.h"
#include "lattix/main/Logger.h"

namespace Lattix {
namespace Service {

// The lines of one reason that a caller or peer can make the process write as
// often as it likes (a connection refused, closed or timed out, a stream
// reset, a request that fails): in each interval the first BURST of them are
// written and the rest only counted, and the first written after some were
// left out says how many occurrences it stands for. One throttle per reason,
// shared by every service of the process.
class LineThrottle {
public:
   static constexpr uint32_t BURST = 10;
   static constexpr int64_t INTERVAL_US = 10 * 1000 * 1000;

   // Whether to write this occurrence; prefix is "[N times] " when the line
   // stands for N of them, else empty.
   bool Admit(std::string& prefix);
   // The same at a monotonic time in microseconds.
   bool Admit(int64_t nowUs, std::string& prefix);

private:
   std::mutex lock_;  // a leaf: held only over the counts
   bool started_ = false;
   // Written under the lock; read without it by the occurrences a full
   // interval only counts, so that a flood takes no lock per line.
   std::atomic<int64_t> intervalStartUs_{0};
   std::atomic<uint32_t> written_{0};
   std::atomic<uint64_t> leftOut_{0};
};

// The throttle of a reason named at run time (a time-out's description, a
// stream failure's text): one per text, at most MAX_NAMED_REASONS of them;
// texts past those share one. Never destroyed.
LineThrottle& GetLineThrottle(const std::string& reason);
constexpr size_t MAX_NAMED_REASONS = 64;

// One record through the reason's throttle, when the logger wants the level.
template <typename... Arguments>
void LogThrottled(LineThrottle& throttle, Logger* logger, int32_t level, const char* format,
                  const Arguments&... arguments)
{
   if (logger == nullptr || !LATTIX_LOG_ENABLED(logger, level)) {
      return;
   }
   std::string prefix;
   if (!throttle.Admit(prefix)) {
      return;
   }
   if (prefix.empty()) {
      Logger::Log(logger, level, format, arguments...);
      return;
   }
   Logger::Log(logger, level, "%1%2", prefix, FormatToString(format, arguments...));
}

inline void LogThrottled(LineThrottle& throttle, Logger* logger, int32_t level, const char* text)
{
   if (logger == nullptr || !LATTIX_LOG_ENABLED(logger, level)) {
      return;
   }
   std::string prefix;
   if (throttle.Admit(prefix)) {
      Logger::Log(logger, level, "%1%2", prefix, std::string(text));
   }
}

} // namespace Service
} // namespace Lattix
