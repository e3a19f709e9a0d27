/*
 * Checks that looking up a trigger point by name finds nothing, and that a point's rate decides
 * how often it fires.
 */
#include "lattix/main/TriggerPoint.h"

#include <gtest/gtest.h>

using Lattix::FindTriggerPoint;
using Lattix::TriggerPoint;

namespace {

TEST(TriggerPointTest, RegistryIsEmpty)
{
   EXPECT_EQ(nullptr, FindTriggerPoint("namedMutexAcquireDelay"));
   EXPECT_EQ(nullptr, FindTriggerPoint(std::string("")));
   // The lookup result goes straight in, so a null point must count as not firing.
   EXPECT_FALSE(TriggerPoint::ShouldFire(FindTriggerPoint("anything")));
}

TEST(TriggerPointTest, RateDecidesFiring)
{
   struct Case {
      int32_t rate;
      int32_t expectedHits; // of 100 calls; -1: some but not all
   };
   const Case cases[] = {{1, 100}, {-1, 100}, {0, 0}, {2, -1}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.rate);
      TriggerPoint point(c.rate);
      int32_t fired = 0;
      for (int i = 0; i < 100; ++i) {
         fired += TriggerPoint::ShouldFire(&point) ? 1 : 0;
      }
      // hits counts firings, not calls.
      EXPECT_EQ(fired, point.hits);
      if (c.expectedHits >= 0) {
         EXPECT_EQ(c.expectedHits, fired);
      } else {
         EXPECT_GT(fired, 0);
         EXPECT_LT(fired, 100);
      }
      // Only rate 0 may leave the random state at zero.
      EXPECT_EQ(c.rate != 0, point.randomState != 0);
   }
}

} // namespace
