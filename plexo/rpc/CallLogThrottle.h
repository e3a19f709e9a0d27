#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Plexo {

class Activation;

// Lines by reason: per key, the first burst lines of a burst pass, then one
// per interval, with the prefix "[N times] " when it stands for more
// occurrences than its own; a burst ends after an interval without one.
class LogThrottle {
public:
   LogThrottle(uint32_t burst, int64_t intervalMicros);

   bool ShouldLog(const std::string& key, int64_t nowMicros, std::string& prefix);

private:
   struct Entry {
      uint32_t count = 0;
      uint32_t loggedCount = 0;
      int64_t lastTime = 0;
      int64_t lastLogTime = 0;
   };

   const uint32_t burst_;
   const int64_t intervalMicros_;
   std::mutex lock_;  // a leaf
   std::map<std::string, Entry> entries_;
};

// The call log of callers without credentials. Such a caller can make calls
// as fast as they are answered (a login refused at once, a call refused for
// want of a login), and each call writes lines at every step of its way: per
// step and method, five lines of a burst pass, then one per ten seconds. The
// calls of a session with credentials are logged as ever. site names the
// step ("begin", "result", ...); the keys are as many as the API's methods.
bool ShouldLogCall(Activation* activation, const char* site, std::string& prefix);
// The same for a line a request without credentials causes before it is a
// call (its body cut off, say), by the line's reason.
bool ShouldLogUncredentialed(const char* reason, std::string& prefix);

} // namespace Plexo
