#include "tests/support/standin/hal/FakePerfManager.h"

#include <algorithm>

#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/support/standin/hal/FakeHostCore.h"

namespace OvoStandin {
namespace Hal {

namespace {

using Lattix::Ref;
using MetricSeries = Zeb::PerformanceManager::MetricSeries;

std::string Describe(const HalPerfManager::MetricIds& metricIds)
{
   std::string text;
   for (int32_t at = 0; at < metricIds.GetLength(); ++at) {
      const Zeb::PerformanceManager::MetricId* id = metricIds.GetAt(at);
      text += (at > 0 ? "," : "") + std::to_string(id->GetCounterId()) + ":" + id->GetInstance();
   }
   return text;
}

Ref<MetricSeries> MakeSeries(const PerfSeries& scripted, const std::optional<int32_t>& maxSamples)
{
   const size_t keep = maxSamples && *maxSamples >= 0
                          ? std::min(scripted.values.size(), static_cast<size_t>(*maxSamples))
                          : scripted.values.size();
   const std::vector<int64_t> values(scripted.values.end() - static_cast<std::ptrdiff_t>(keep),
                                     scripted.values.end());
   Ref<Zeb::PerformanceManager::MetricId> id(Zeb::PerformanceManager::MetricId::Create());
   id->SetCounterId(scripted.counterId);
   id->SetInstance(scripted.instance);
   if (!scripted.integerSeries) {
      Ref<Zeb::PerformanceManager::MetricSeriesCSV> text(Zeb::PerformanceManager::MetricSeriesCSV::Create());
      text->SetId(id.Get());
      std::string joined;
      for (int64_t value : values) {
         joined += (joined.empty() ? "" : ",") + std::to_string(value);
      }
      text->SetValue(joined);
      return text;
   }
   Ref<Zeb::PerformanceManager::IntSeries> series(Zeb::PerformanceManager::IntSeries::Create());
   series->SetId(id.Get());
   Ref<Plexo::Array<int64_t>> samples(Plexo::Array<int64_t>::Create());
   for (int64_t value : values) {
      samples->Append(value);
   }
   series->SetValue(samples.Get());
   return series;
}

} // namespace

void FakePerfManager::SetSeries(const std::string& vmId, const std::optional<std::vector<PerfSeries>>& series)
{
   std::lock_guard<std::mutex> guard(lock_);
   scripts_[vmId] = series;
}

void FakePerfManager::ClearSeries(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(lock_);
   scripts_.erase(vmId);
}

void FakePerfManager::QueryPerf(const std::string& entityId, const Lattix::System::DateTime& start,
                                const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                                const MetricIds& metricIds, Ref<Zeb::PerformanceManager::EntityMetric>& out)
{
   const std::string target = entityId + " metrics=" + Describe(metricIds) +
                              " samples=" + (maxSamples ? std::to_string(*maxSamples) : std::string("none")) +
                              " seconds=" + std::to_string((end.ToMicros() - start.ToMicros()) / 1000000);
   core_.Immediate(Op::QueryStats, target, [this, &entityId, &maxSamples, &out]() {
      std::lock_guard<std::mutex> guard(lock_);
      auto found = scripts_.find(entityId);
      if (found == scripts_.end()) {
         out = nullptr;
         return FakeHost::Core::Outcome();
      }
      Ref<Zeb::PerformanceManager::EntityMetric> answer(Zeb::PerformanceManager::EntityMetric::Create());
      if (found->second) {
         Ref<Plexo::DataArray<MetricSeries>> list(Plexo::DataArray<MetricSeries>::Create());
         for (const PerfSeries& scripted : *found->second) {
            list->Append(MakeSeries(scripted, maxSamples).Get());
         }
         answer->SetValue(list.Get());
      }
      out = answer;
      return FakeHost::Core::Outcome();
   });
}

} // namespace Hal
} // namespace OvoStandin
