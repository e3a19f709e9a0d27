#include "agent/policies/PolicyFeatures.h"

#include <atomic>
#include <cstdint>

#include "lib/featureStateSwitch/FeatureState.h"

namespace Ivex {
namespace Policies {

namespace {

constexpr int kNoOverride = -1;

// kNoOverride, or 0/1 as set by OverrideLodexComponentProtection.
std::atomic<int> lodexOverride{kNoOverride};

} // namespace

// An absent switch counts as off.
bool IsLodexComponentProtectionEnabled()
{
   const int forced = lodexOverride.load();
   if (forced != kNoOverride) {
      return forced != 0;
   }
   FeatureState_Init();
   const uint8_t* state = FeatureState_Lookup("LodexComponentProtection");
   return state != nullptr && *state != 0;
}

void OverrideLodexComponentProtection(std::optional<bool> enabled)
{
   lodexOverride.store(enabled ? (*enabled ? 1 : 0) : kNoOverride);
}

} // namespace Policies
} // namespace Ivex
