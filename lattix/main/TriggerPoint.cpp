/*
 * Looks trigger points up by exact name in a registry shared by the whole process, and decides by
 * a pseudo-random draw whether a given point fires on this call.
 */
#include "lattix/main/TriggerPoint.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "lattix/posix/Time.h"
#include "lib/misc/Random.h"

namespace Lattix {
namespace {

struct TriggerPointRegistry {
   std::unordered_map<std::string, TriggerPoint*> byName;
   std::vector<std::unique_ptr<TriggerPoint>> owned;
};

// Made on first use; the owned points go with the process's static objects.
TriggerPointRegistry& GetRegistry()
{
   static TriggerPointRegistry registry;
   return registry;
}

} // namespace

bool TriggerPoint::ShouldFire(TriggerPoint* point)
{
   if (point == nullptr || point->rate == 0) {
      return false;
   }
   // A state of 0 stands for not yet seeded, so the first call that gets past the rate check takes
   // the low 32 bits of the clock.
   if (point->randomState == 0) {
      point->randomState =
         static_cast<int32_t>(static_cast<uint64_t>(System::GetMonotonicTimeMicros()) & 0xffffffffu);
   }
   point->randomState = Random_ParkMillerNext(point->randomState);
   // With a rate of 100 a draw of 4200 fires and 4201 does not.
   if (point->randomState % point->rate != 0) {
      return false;
   }
   ++point->hits;
   return true;
}

TriggerPoint* FindTriggerPoint(const std::string& name)
{
   TriggerPointRegistry& registry = GetRegistry();
   auto found = registry.byName.find(name);
   return found != registry.byName.end() ? found->second : nullptr;
}

TriggerPoint* FindTriggerPoint(const char* name)
{
   return FindTriggerPoint(std::string(name));
}

} // namespace Lattix
