#pragma once

#include <cstdint>
#include <string>

namespace Lattix {

// A named point that fires on about one call in `rate`, for injecting delays
// around code another layer wants to stress.
class TriggerPoint {
public:
   explicit TriggerPoint(int32_t rate = 0) : rate(rate), randomState(0), hits(0) {}

   // False for no point or a rate of 0; a rate of 1 or -1 fires every time.
   static bool ShouldFire(TriggerPoint* point);

   int32_t rate;
   int32_t randomState;
   int32_t hits;
};

// The registered point of exactly that name, or null. The registry has no
// operation that adds a point, so it stays empty.
TriggerPoint* FindTriggerPoint(const char* name);
TriggerPoint* FindTriggerPoint(const std::string& name);

} // namespace Lattix
