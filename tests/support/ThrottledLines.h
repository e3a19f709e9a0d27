#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "lattix/main/LineThrottle.h"

namespace OvoTest {

// The most lines of one reason that its throttle writes from start until now:
// a burst for each interval begun meanwhile.
inline size_t ThrottledLinesSince(std::chrono::steady_clock::time_point start)
{
   auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
   return Lattix::Service::LineThrottle::BURST *
          static_cast<size_t>(1 + elapsed.count() / Lattix::Service::LineThrottle::INTERVAL_US);
}

// The occurrences of part in text.
inline size_t OccurrencesOf(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
      ++count;
   }
   return count;
}

} // namespace OvoTest
