#include "common/YoxStatsUtil.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/YoxLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/StringUtils.h"
#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"

namespace {

using Zeb::PerformanceManager;

std::vector<std::string> SplitFields(const std::string& text)
{
   std::vector<std::string> fields;
   Lattix::Split(text, ",", fields);
   return fields;
}

Lattix::Ref<Plexo::DataArray<PerformanceManager::SampleInfo>> ConvertSamples(const std::string& sampleInfoCSV)
{
   std::vector<std::string> fields = SplitFields(sampleInfoCSV);
   if (fields.size() % 2 != 0) {
      throw Lattix::InvalidArgumentException("sampleInfoCSV has an odd number of fields: " + sampleInfoCSV);
   }
   Lattix::Ref<Plexo::DataArray<PerformanceManager::SampleInfo>> samples(PerformanceManager::SampleInfo::CreateArray());
   for (size_t field = 0; field < fields.size(); field += 2) {
      Lattix::Ref<PerformanceManager::SampleInfo> sample(PerformanceManager::SampleInfo::Create());
      sample->SetInterval(Lattix::ParseInt32(fields[field]));
      sample->SetTimestamp(Lattix::System::DateTime::ParseIso8601(fields[field + 1]));
      samples->Append(sample.Get());
   }
   return samples;
}

Lattix::Ref<PerformanceManager::IntSeries> ConvertSeries(const PerformanceManager::MetricSeriesCSV* source,
                                                         int32_t sampleCount)
{
   std::vector<std::string> fields = SplitFields(source->GetValue());
   if (fields.size() != static_cast<size_t>(sampleCount)) {
      throw Lattix::InvalidArgumentException("series has " + std::to_string(fields.size()) + " values for " +
                                             std::to_string(sampleCount) + " samples: " + source->GetValue());
   }
   Lattix::Ref<Plexo::Array<int64_t>> values(Plexo::Array<int64_t>::Create());
   for (const std::string& field : fields) {
      values->Append(Lattix::ParseInt64(field));
   }
   Lattix::Ref<PerformanceManager::IntSeries> series(PerformanceManager::IntSeries::Create());
   series->SetId(source->GetId());
   series->SetValue(values.Get());
   return series;
}

Lattix::Ref<PerformanceManager::EntityMetric> Convert(const PerformanceManager::EntityMetricCSV* source)
{
   Lattix::Ref<PerformanceManager::EntityMetric> metric(PerformanceManager::EntityMetric::Create());
   metric->SetEntity(source->GetEntity());
   Lattix::Ref<Plexo::DataArray<PerformanceManager::SampleInfo>> samples = ConvertSamples(source->GetSampleInfoCSV());
   metric->SetSampleInfo(samples.Get());

   Lattix::Ref<Plexo::DataArray<PerformanceManager::MetricSeries>> values(
      PerformanceManager::MetricSeries::CreateArray());
   const Plexo::DataArray<PerformanceManager::MetricSeriesCSV>* sourceValues = source->GetValue();
   int32_t count = sourceValues == nullptr ? 0 : sourceValues->GetLength();
   for (int32_t index = 0; index < count; ++index) {
      const PerformanceManager::MetricSeriesCSV* sourceSeries = sourceValues->GetAt(index);
      if (sourceSeries == nullptr || !sourceSeries->IsSetValue()) {
         continue;
      }
      values->Append(ConvertSeries(sourceSeries, samples->GetLength()).Get());
   }
   metric->SetValue(values.Get());
   return metric;
}

} // namespace

namespace YoxStatsUtil {

void ConvertCSVToNormal(const PerformanceManager::EntityMetricCSV* source,
                        Lattix::Ref<PerformanceManager::EntityMetric>& out)
{
   if (source == nullptr) {
      return;
   }
   try {
      out = Convert(source);
   } catch (const Lattix::Exception& error) {
      Lattix::Service::Logger* logger = YoxLog::GetUtilExLogger();
      if (logger->level >= Lattix::Service::LOG_ERROR) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_ERROR,
                                      "[YoxStatsUtil::ConvertCSVToNormal] Unable to convert stats. "
                                      "Lattix exception: %1.",
                                      std::string(error.what()));
      }
      out = nullptr;
   }
}

} // namespace YoxStatsUtil
