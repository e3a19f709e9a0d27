/*
 * Checks the two lightweight accumulators, a plain counter and a meter, through adding, merging,
 * naming and creation by a factory. Meter tests build their input with MeterOf and compare all
 * five derived figures in one go with ExpectMeter. Merging works between objects of the same class
 * and otherwise throws without touching the target.
 */
#include "lattix/perfCounter/LwAccumulator.h"

#include "lattix/main/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lattix::Ref;
using Lattix::TypeMismatchException;
using namespace Lattix::PerfCounter;

Ref<LwMeterAccumulator> MeterOf(const std::vector<int64_t>& samples)
{
   Ref<LwMeterAccumulator> meter(new LwMeterAccumulator());
   for (int64_t sample : samples) {
      meter->Add(sample);
   }
   return meter;
}

struct MeterState {
   int64_t total, numSamples, min, max, mean;
};

// The label is added to each failure message, since one helper serves many table rows.
void ExpectMeter(const LwMeterAccumulator& meter, const MeterState& expected, const std::string& label)
{
   EXPECT_EQ(expected.total, meter.GetTotal()) << label;
   EXPECT_EQ(expected.numSamples, meter.GetNumSamples()) << label;
   EXPECT_EQ(expected.min, meter.GetMin()) << label;
   EXPECT_EQ(expected.max, meter.GetMax()) << label;
   EXPECT_EQ(expected.mean, meter.GetMean()) << label;
}

TEST(LwMeterAccumulator, SamplesGiveTotalRangeAndTruncatedMean)
{
   struct Case {
      std::vector<int64_t> samples;
      MeterState expected;
   };
   // The mean is an integer division that drops the fraction towards zero: 3 / 2 gives 1 and -7 /
   // 2 gives -3, not -4. Without samples all figures are 0, so the mean must not divide by the
   // count.
   const Case cases[] = {
      {{}, {0, 0, 0, 0, 0}},
      {{7, 1}, {8, 2, 1, 7, 4}},
      {{1, 2}, {3, 2, 1, 2, 1}},
      {{-3, -4}, {-7, 2, -4, -3, -3}},
      {{5}, {5, 1, 5, 5, 5}},
      {{-5, 10, 0}, {5, 3, -5, 10, 1}},
   };
   for (const Case& c : cases) {
      ExpectMeter(*MeterOf(c.samples), c.expected, ::testing::PrintToString(c.samples));
   }
}

TEST(LwMeterAccumulator, MergeCombinesRanges)
{
   struct Case {
      std::vector<int64_t> target;
      std::vector<int64_t> other;
      MeterState expected;
   };
   // The merged mean comes from the combined total and count: 10 + 10 over 2 + 2 samples gives 5.
   const Case cases[] = {
      {{7}, {1}, {8, 2, 1, 7, 4}},
      {{1, 9}, {4, 6}, {20, 4, 1, 9, 5}},
      // An empty target takes over the other's range.
      {{}, {3, 5}, {8, 2, 3, 5, 4}},
      {{}, {}, {0, 0, 0, 0, 0}},
      // An empty other has no range: min 5 and max -3 stay.
      {{5, 6}, {}, {11, 2, 5, 6, 5}},
      {{-3, -4}, {}, {-7, 2, -4, -3, -3}},
   };
   for (const Case& c : cases) {
      Ref<LwMeterAccumulator> target = MeterOf(c.target);
      target->Merge(*MeterOf(c.other));
      ExpectMeter(*target, c.expected,
                  ::testing::PrintToString(c.target) + " <- " + ::testing::PrintToString(c.other));
   }
}

// Tried in both directions, as each class checks the other by itself.
TEST(LwAccumulator, MergeOfAnotherClassThrowsAndChangesNothing)
{
   Ref<LwCounter> counter(new LwCounter());
   counter->Add(3);
   Ref<LwMeterAccumulator> meter = MeterOf({4});

   EXPECT_THROW(counter->Merge(*meter), TypeMismatchException);
   EXPECT_EQ(3, counter->GetTotal());
   // Caught by hand because the message has to name both classes.
   try {
      meter->Merge(*counter);
      FAIL() << "no exception";
   } catch (const TypeMismatchException& e) {
      std::string message = e.what();
      EXPECT_NE(std::string::npos, message.find("LwMeterAccumulator")) << message;
      EXPECT_NE(std::string::npos, message.find("LwCounter")) << message;
   }
   ExpectMeter(*meter, {4, 1, 4, 4, 4}, "meter");
}

TEST(LwAccumulator, ValuesAreNamedAfterTheAccumulator)
{
   Ref<LwCounter> counter(new LwCounter());
   counter->SetName("/C");
   counter->Add(2);
   counter->Add(-5);
   Ref<LwMeterAccumulator> meter = MeterOf({7, 1});
   meter->SetName("/A/B/C");

   // GetValues appends, so one list holds the counter's single item followed by the meter's five.
   std::vector<CounterItem> items;
   counter->GetValues(items);
   meter->GetValues(items);

   struct Expected {
      const char* name;
      int32_t type;
      int64_t value;
   };
   const Expected expected[] = {
      {"/C/total", 0, -3},
      {"/A/B/C/total", 0, 8},
      {"/A/B/C/numSamples", 0, 2},
      {"/A/B/C/min", 1, 1},
      {"/A/B/C/max", 1, 7},
      {"/A/B/C/mean", 1, 4},
   };
   // Must stop the test on a mismatch, because the loop indexes the expected array by the item
   // count.
   ASSERT_EQ(std::size(expected), items.size());
   for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(expected[i].name, items[i].metadata->GetName());
      EXPECT_EQ(expected[i].type, items[i].metadata->GetType()) << expected[i].name;
      EXPECT_TRUE(items[i].value == expected[i].value) << expected[i].name;
      EXPECT_FALSE(items[i].metadata->GetMinValue().IsSet());
      EXPECT_EQ(-1, CounterRawValue(items[i].metadata->GetMaxValue()));
   }
   EXPECT_NE(std::string::npos, items[0].metadata->ToString().find(" _name=/C/total"));
}

// Create replaces whatever the reference held: neither the old counter's class nor its name "/Old"
// carries over.
TEST(Factory, CreatesAFreshAccumulatorOfItsClass)
{
   Ref<LwAccumulator> out(new LwCounter());
   out->SetName("/Old");
   Factory<LwMeterAccumulator>().Create(out);
   LwMeterAccumulator* meter = dynamic_cast<LwMeterAccumulator*>(out.Get());
   ASSERT_NE(nullptr, meter);
   EXPECT_EQ("", meter->GetName());
   ExpectMeter(*meter, {0, 0, 0, 0, 0}, "fresh");
}

} // namespace
