#include "lib/featureStateSwitch/FeatureState.h"

#include <gtest/gtest.h>

namespace {

TEST(FeatureStateTest, LookupIsExactAndCaseSensitive)
{
   FeatureState_Init();
   struct Case {
      const char* name;
      bool known;
      uint8_t state;
   } cases[] = {
      // The type system reads this one; it must stay off.
      {"PANDL_FSS", true, 0},
      {"PreemptibleVMs", true, 1},
      {"LodexComponentProtection", true, 0},
      {"pandl_fss", false, 0},
      {"PANDL_FS", false, 0},
      {"", false, 0},
   };
   for (const Case& test : cases) {
      const uint8_t* state = FeatureState_Lookup(test.name);
      ASSERT_EQ(test.known, state != nullptr) << test.name;
      if (state != nullptr) {
         EXPECT_EQ(test.state, *state) << test.name;
      }
   }
}

} // namespace
