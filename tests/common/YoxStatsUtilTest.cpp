#include "common/YoxStatsUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/support/ApiTypes.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"

namespace {

using Zeb::PerformanceManager;
using MetricRef = Lattix::Ref<PerformanceManager::EntityMetric>;

const int64_t kTenOClock = 1798365600LL * 1000000;  // 2026-12-27T10:00:00Z
const char kFailure[] = "[YoxStatsUtil::ConvertCSVToNormal] Unable to convert stats. Lattix exception: ";

Lattix::Ref<Plexo::MoRef> VmRef(const std::string& id)
{
   return Plexo::MoRef::Create(
      Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::VirtualMachine::GetStaticType()), id);
}

Lattix::Ref<PerformanceManager::MetricId> MetricId(int32_t counter, const std::string& instance)
{
   Lattix::Ref<PerformanceManager::MetricId> id(PerformanceManager::MetricId::Create());
   id->SetCounterId(counter);
   id->SetInstance(instance);
   return id;
}

// One series per entry; nullptr stands for a series without a value.
Lattix::Ref<PerformanceManager::EntityMetricCSV> MakeSource(const std::string& sampleInfoCSV,
                                                            const std::vector<const char*>& seriesValues)
{
   Lattix::Ref<PerformanceManager::EntityMetricCSV> source(PerformanceManager::EntityMetricCSV::Create());
   source->SetEntity(VmRef("vm-7").Get());
   source->SetSampleInfoCSV(sampleInfoCSV);
   Lattix::Ref<Plexo::DataArray<PerformanceManager::MetricSeriesCSV>> values(
      PerformanceManager::MetricSeriesCSV::CreateArray());
   int32_t counter = 1;
   for (const char* value : seriesValues) {
      Lattix::Ref<PerformanceManager::MetricSeriesCSV> series(PerformanceManager::MetricSeriesCSV::Create());
      series->SetId(MetricId(counter++, "").Get());
      if (value != nullptr) {
         series->SetValue(value);
      }
      values->Append(series.Get());
   }
   source->SetValue(values.Get());
   return source;
}

struct Sample {
   int32_t interval;
   int64_t micros;
   bool operator==(const Sample& other) const { return interval == other.interval && micros == other.micros; }
};

std::vector<Sample> SamplesOf(const PerformanceManager::EntityMetric* metric)
{
   std::vector<Sample> samples;
   const Plexo::DataArray<PerformanceManager::SampleInfo>* array = metric->GetSampleInfo();
   for (int32_t i = 0; array != nullptr && i < array->GetLength(); ++i) {
      samples.push_back({array->GetAt(i)->GetInterval(), array->GetAt(i)->GetTimestamp().ToMicros()});
   }
   return samples;
}

struct Series {
   int32_t counter;
   std::vector<int64_t> values;
   bool operator==(const Series& other) const { return counter == other.counter && values == other.values; }
};

std::vector<Series> SeriesOf(const PerformanceManager::EntityMetric* metric)
{
   std::vector<Series> result;
   const Plexo::DataArray<PerformanceManager::MetricSeries>* array = metric->GetValue();
   for (int32_t i = 0; array != nullptr && i < array->GetLength(); ++i) {
      auto* series = dynamic_cast<PerformanceManager::IntSeries*>(array->GetAt(i));
      if (series == nullptr) {
         result.push_back({-1, {}});
         continue;
      }
      result.push_back({series->GetId()->GetCounterId(), series->GetValue()->GetElements()});
   }
   return result;
}

class YoxStatsUtilTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      OvoTest::CommonTestApp::Get();
      OvoTest::StartApiTypes();
   }
};

TEST_F(YoxStatsUtilTest, PairsBecomeSamplesAndValuesBecomeSeriesInOrder)
{
   struct Case {
      const char* name;
      std::string sampleInfoCSV;
      std::vector<const char*> seriesValues;
      std::vector<Sample> samples;
      std::vector<Series> series;
   };
   const Case cases[] = {
      {"two pairs of interval 20",
       "20,2026-12-27T10:00:00Z,20,2026-12-27T10:00:20Z",
       {"5,-7"},
       {{20, kTenOClock}, {20, kTenOClock + 20000000}},
       {{1, {5, -7}}}},
      {"a series without a value is left out",
       "20,2026-12-27T10:00:00Z,20,2026-12-27T10:00:20Z",
       {"1,2", nullptr, "9000000000,0"},
       {{20, kTenOClock}, {20, kTenOClock + 20000000}},
       {{1, {1, 2}}, {3, {9000000000LL, 0}}}},
      {"a zone offset", "300,2026-12-27T12:00:00+02:00", {"42"}, {{300, kTenOClock}}, {{1, {42}}}},
      {"no samples and no series", "", {}, {}, {}},
   };
   for (const Case& c : cases) {
      Lattix::Ref<PerformanceManager::EntityMetricCSV> source = MakeSource(c.sampleInfoCSV, c.seriesValues);
      MetricRef out;
      YoxStatsUtil::ConvertCSVToNormal(source.Get(), out);
      ASSERT_FALSE(out.IsNull()) << c.name;
      EXPECT_EQ(source->GetEntity(), out->GetEntity()) << c.name;
      EXPECT_EQ(c.samples, SamplesOf(out.Get())) << c.name;
      EXPECT_EQ(c.series, SeriesOf(out.Get())) << c.name;
   }
}

TEST_F(YoxStatsUtilTest, ASeriesSharesTheSourceSeriesId)
{
   Lattix::Ref<PerformanceManager::EntityMetricCSV> source = MakeSource("20,2026-12-27T10:00:00Z", {"3"});
   MetricRef out;
   YoxStatsUtil::ConvertCSVToNormal(source.Get(), out);
   ASSERT_FALSE(out.IsNull());
   ASSERT_EQ(1, out->GetValue()->GetLength());
   EXPECT_EQ(source->GetValue()->GetAt(0)->GetId(), out->GetValue()->GetAt(0)->GetId());
}

TEST_F(YoxStatsUtilTest, InputThatDoesNotConvertGivesNullAndTheErrorLine)
{
   struct Case {
      const char* name;
      std::string sampleInfoCSV;
      std::vector<const char*> seriesValues;
   };
   const Case cases[] = {
      {"a value that is not a number", "20,2026-12-27T10:00:00Z,20,2026-12-27T10:00:20Z", {"5,x"}},
      {"a value out of range", "20,2026-12-27T10:00:00Z", {"99999999999999999999"}},
      {"an interval that is not a number", "twenty,2026-12-27T10:00:00Z", {"5"}},
      {"a malformed timestamp", "20,2026-13-45T10:00:00Z", {"5"}},
      {"an odd number of fields", "20,2026-12-27T10:00:00Z,20", {}},
      {"fewer values than samples", "20,2026-12-27T10:00:00Z,20,2026-12-27T10:00:20Z", {"5"}},
      {"more values than samples", "20,2026-12-27T10:00:00Z", {"5,6"}},
   };
   for (const Case& c : cases) {
      Lattix::Ref<PerformanceManager::EntityMetricCSV> source = MakeSource(c.sampleInfoCSV, c.seriesValues);
      // A failed conversion also drops what out held.
      MetricRef out(PerformanceManager::EntityMetric::Create());
      OvoTest::CapturedLog log;
      YoxStatsUtil::ConvertCSVToNormal(source.Get(), out);
      EXPECT_TRUE(out.IsNull()) << c.name;
      std::string text = log.Text();
      size_t at = text.find(kFailure);
      ASSERT_NE(std::string::npos, at) << c.name << ":\n" << text;
      size_t start = text.rfind('\n', at);
      std::string line = text.substr(start == std::string::npos ? 0 : start + 1,
                                     text.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
      EXPECT_NE(std::string::npos, line.find(" error ")) << line;
      EXPECT_NE(std::string::npos, line.find("sub=UtilEx]")) << line;
      EXPECT_EQ('.', line.back()) << line;
   }
}

TEST_F(YoxStatsUtilTest, ANullSourceLeavesTheOutputAlone)
{
   MetricRef previous(PerformanceManager::EntityMetric::Create());
   MetricRef out(previous);
   OvoTest::CapturedLog log;
   YoxStatsUtil::ConvertCSVToNormal(nullptr, out);
   EXPECT_EQ(previous.Get(), out.Get());
   EXPECT_EQ(std::string::npos, log.Text().find(kFailure));
}

} // namespace
