/*
 * Answers performance queries from values that a test has scripted in memory. The setters store
 * scripts and sampling settings under lock_. A query builds its answer in the callback it passes
 * to core_.Immediate, takes the same lock there and writes to a variable captured by reference.
 * QueryPerf and QueryLatestSamples both turn scripted values into series through MakeSeries.
 * Stamps for quick statistics come from SampleTimeLocked, which rounds the clock down to a period
 * start or returns the frozen time.
 */
#include "tests/support/standin/hal/FakePerfManager.h"

#include <algorithm>

#include "common/YoxClock.h"

#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "tests/support/standin/hal/FakeHostCore.h"

namespace OvoStandin {
namespace Hal {

namespace {

using Lattix::Ref;
using MetricSeries = Zeb::PerformanceManager::MetricSeries;

// Joins the ids as counter:instance pairs. Ids 6 with an empty instance and 24 with instance "a"
// give "6:,24:a", and an empty list gives an empty string.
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
   // A missing or negative limit keeps all samples, and 0 keeps none. The minimum stops the
   // iterator below from going in front of the first value. Values {1, 2, 3} with a limit of 2
   // give keep = 2 and so {2, 3}, the newest two.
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
         // No number turns into an empty string, so joined is empty just before the first value,
         // and only later values get a comma: {5, 6} becomes "5,6".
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

constexpr int64_t kMicrosPerSecond = 1000000;
constexpr int32_t kUptimeCounter = 262144;
constexpr int32_t kHeartbeatCounter = 262145;
// The host's own uptime, as its sample reports it.
constexpr int64_t kHostUptimeSeconds = 864000;

Ref<MetricSeries> OneValue(int32_t counterId, int64_t value)
{
   // The missing limit keeps the single value, and integerSeries stays at its default, so the
   // result is an IntSeries with an empty instance.
   return MakeSeries(PerfSeries{counterId, "", {value}}, std::nullopt);
}

// One sample of the period starting at sampleTime, carrying the series.
Ref<Zeb::PerformanceManager::EntityMetric> MakeSample(int64_t sampleTime, int32_t interval,
                                                       const std::vector<Ref<MetricSeries>>& series)
{
   Ref<Zeb::PerformanceManager::SampleInfo> info(Zeb::PerformanceManager::SampleInfo::Create());
   info->SetTimestamp(Lattix::System::DateTime::FromMicros(sampleTime, false));
   info->SetInterval(interval);
   // The sample carries one SampleInfo because the series passed in hold one value each.
   Ref<Plexo::DataArray<Zeb::PerformanceManager::SampleInfo>> infos(
      Plexo::DataArray<Zeb::PerformanceManager::SampleInfo>::Create());
   infos->Append(info.Get());
   Ref<Plexo::DataArray<MetricSeries>> list(Plexo::DataArray<MetricSeries>::Create());
   for (const Ref<MetricSeries>& entry : series) {
      list->Append(entry.Get());
   }
   Ref<Zeb::PerformanceManager::EntityMetric> sample(Zeb::PerformanceManager::EntityMetric::Create());
   sample->SetSampleInfo(infos.Get());
   sample->SetValue(list.Get());
   return sample;
}

} // namespace

void FakePerfManager::SetQuickStats(const std::string& vmId, const QuickStatsSample& sample)
{
   std::lock_guard<std::mutex> guard(lock_);
   // Replaces the VM's earlier sample as a whole; a value missing from the new one is not kept
   // from the old.
   quickStats_[vmId] = sample;
}

void FakePerfManager::ClearQuickStats(const std::string& vmId)
{
   std::lock_guard<std::mutex> guard(lock_);
   quickStats_.erase(vmId);
}

void FakePerfManager::SetRefreshRate(const std::optional<int32_t>& seconds)
{
   std::lock_guard<std::mutex> guard(lock_);
   refreshRate_ = seconds;
}

void FakePerfManager::SetSampleInterval(const std::optional<int32_t>& seconds)
{
   std::lock_guard<std::mutex> guard(lock_);
   sampleInterval_ = seconds;
}

void FakePerfManager::SetSamplingStopped(bool stopped)
{
   std::lock_guard<std::mutex> guard(lock_);
   // Must come before SampleTimeLocked, which would otherwise return the old frozen time. Stopping
   // a second time therefore freezes at the current period, and passing false leaves sampling
   // running again.
   stoppedAt_.reset();
   if (stopped) {
      stoppedAt_ = SampleTimeLocked();
   }
}

int64_t FakePerfManager::SampleTimeLocked()
{
   if (stoppedAt_) {
      return *stoppedAt_;
   }
   // A missing, zero or negative rate falls back to 20 s, which also keeps the modulo below from
   // dividing by zero. With a period of 20,000,000 and now at 47,500,000 the remainder is
   // 7,500,000, so the sample time is 40,000,000.
   const int64_t period = static_cast<int64_t>(refreshRate_ && *refreshRate_ > 0 ? *refreshRate_ : 20) *
                          kMicrosPerSecond;
   const int64_t now = GetYoxClock()->GetUtcTimeMicros();
   return now - now % period;
}

int32_t FakePerfManager::QueryRefreshRate()
{
   int32_t answer = -1;
   core_.Immediate(Op::QueryProviderSummary, core_.options.hostId, [this, &answer]() {
      std::lock_guard<std::mutex> guard(lock_);
      // A summary without a rate is reported as -1, the same value answer starts with.
      answer = refreshRate_.value_or(-1);
      return FakeHost::Core::Outcome();
   });
   return answer;
}

// The metric ids are ignored: the answer holds whatever was scripted, and intervalId only shows up
// in the target text.
void FakePerfManager::QueryLatestSamples(const MetricIds&, const std::vector<std::string>& vmIds, const MetricIds&,
                                         int32_t intervalId, LatestSamples& out)
{
   std::string target;
   for (const std::string& vmId : vmIds) {
      // VMs "a" and "b" with interval 20 give the target "a,b interval=20".
      target += (target.empty() ? "" : ",") + vmId;
   }
   target += " interval=" + std::to_string(intervalId);
   core_.Immediate(Op::QueryQuickStats, target, [this, &vmIds, &out]() {
      std::lock_guard<std::mutex> guard(lock_);
      const int64_t sampleTime = SampleTimeLocked();
      // Uses the same fallback as SampleTimeLocked, so that a stale sample is stamped one whole
      // period before the host's. The two expressions have to change together.
      const int64_t period = static_cast<int64_t>(refreshRate_ && *refreshRate_ > 0 ? *refreshRate_ : 20) *
                             kMicrosPerSecond;
      // Only the interval written into the samples, not the spacing of their stamps. Unlike the
      // period, it passes a zero rate on: a refresh rate of 0 gives interval 0 but a period of 20
      // s.
      const int32_t interval = sampleInterval_.value_or(refreshRate_.value_or(20));
      // Drops what the caller's object held before, so VMs from an earlier query do not linger.
      out = LatestSamples();
      out.host = MakeSample(sampleTime, interval, {OneValue(kUptimeCounter, kHostUptimeSeconds)});
      for (const std::string& vmId : vmIds) {
         auto found = quickStats_.find(vmId);
         if (found == quickStats_.end()) {
            continue;
         }
         const QuickStatsSample& scripted = found->second;
         std::vector<Ref<MetricSeries>> series;
         if (scripted.hbValue) {
            series.push_back(OneValue(kHeartbeatCounter, *scripted.hbValue));
         }
         if (scripted.uptime) {
            series.push_back(OneValue(kUptimeCounter, *scripted.uptime));
         }
         // A script with neither value still gets a sample, with an empty series list; only a VM
         // without a script is left out.
         out.vms[vmId] = MakeSample(scripted.stale ? sampleTime - period : sampleTime, interval, series);
      }
      return FakeHost::Core::Outcome();
   });
}

void FakePerfManager::SetSeries(const std::string& vmId, const std::optional<std::vector<PerfSeries>>& series)
{
   std::lock_guard<std::mutex> guard(lock_);
   // Storing nullopt differs from ClearSeries: the entry stays, and QueryPerf then answers with an
   // object that has no series list instead of null.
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
   // The time range serves only this text and does not filter the scripted samples. The division
   // drops part seconds, so a range of 59.9 s reads as 59.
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
      // An empty vector takes this branch and gives an empty list, while nullopt leaves the value
      // unset.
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
