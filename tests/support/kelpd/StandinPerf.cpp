#include "tests/support/kelpd/StandinPerf.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

namespace KelpdStandin {

using Lattix::Ref;
using Zeb::PerformanceManager;

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

bool IsHost(const Plexo::MoRef* entity)
{
   return entity->GetManagedType() ==
          Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::HostSystem::GetStaticType());
}

std::vector<int64_t> ParseValues(const std::string& text)
{
   std::vector<int64_t> values;
   std::istringstream fields(text);
   std::string field;
   while (std::getline(fields, field, ',')) {
      size_t used = 0;
      values.push_back(std::stoll(field, &used));
      if (used != field.size()) {
         throw std::invalid_argument("not a number: " + field);
      }
   }
   if (values.empty()) {
      throw std::invalid_argument("no values");
   }
   return values;
}

int64_t ParseMicros(const std::string& text)
{
   size_t used = 0;
   const int64_t micros = std::stoll(text, &used);
   if (used != text.size() || micros < 0) {
      throw std::invalid_argument("not a time: " + text);
   }
   return micros;
}

std::string Word(std::istringstream& words)
{
   std::string word;
   if (!(words >> word)) {
      throw std::invalid_argument("missing argument");
   }
   return word;
}

} // namespace

StandinPerf& StandinPerf::Instance()
{
   static StandinPerf perf;
   return perf;
}

int64_t StandinPerf::HostTimeLocked()
{
   if (hostTime_) {
      return *hostTime_;
   }
   const int64_t period = PeriodLocked() * kMicrosPerSecond;
   const int64_t now = Lattix::System::DateTime::GetUtcNow().ToMicros();
   return now - now % period;
}

void StandinPerf::Call(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
                       Ref<Plexo::Any>& result, std::string& outcome)
{
   const std::string& operation = method->GetWsdlName();
   auto* entity = arguments.empty() ? nullptr : dynamic_cast<Plexo::MoRef*>(arguments[0].Get());
   if (operation == "QueryPerf" && delayMillis_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMillis_.load()));
   }
   std::lock_guard<std::mutex> hold(lock_);
   outcome = "ok";
   if (operation == "QueryPerfProviderSummary" && entity != nullptr) {
      Ref<PerformanceManager::ProviderSummary> summary(PerformanceManager::ProviderSummary::Create());
      summary->SetEntity(entity);
      summary->SetCurrentSupported(true);
      summary->SetSummarySupported(true);
      if (refreshRate_) {
         summary->SetRefreshRate(*refreshRate_);
      }
      result = summary.Get();
      return;
   }
   if (operation == "QueryAvailablePerfMetric" && entity != nullptr) {
      Ref<Plexo::DataArray<PerformanceManager::MetricId>> ids(Plexo::DataArray<PerformanceManager::MetricId>::Create());
      for (int32_t counterId : IsHost(entity) ? std::vector<int32_t>{5, 65611, 262144}
                                              : std::vector<int32_t>{262145, 262144}) {
         Ref<PerformanceManager::MetricId> id(PerformanceManager::MetricId::Create());
         id->SetCounterId(counterId);
         id->SetInstance("");
         ids->Append(id.Get());
      }
      result = ids.Get();
      return;
   }
   auto* specs = arguments.empty() ? nullptr
                                   : dynamic_cast<Plexo::DataArray<PerformanceManager::QuerySpec>*>(arguments[0].Get());
   if (operation != "QueryPerf" || specs == nullptr) {
      outcome = "pandl.fault.NotSupported";
      Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
      fault->Throw();
   }
   Ref<Plexo::DataArray<PerformanceManager::EntityMetricBase>> answers(
      Plexo::DataArray<PerformanceManager::EntityMetricBase>::Create());
   const int32_t interval = PeriodLocked();
   for (int32_t at = 0; at < specs->GetLength(); ++at) {
      PerformanceManager::QuerySpec* spec = specs->GetAt(at);
      Plexo::MoRef* target = spec->GetEntity();
      const Values* values = nullptr;
      int64_t newest = HostTimeLocked();
      if (IsHost(target)) {
         values = &host_;
      } else {
         auto found = vms_.find(target->GetId());
         if (found == vms_.end()) {
            continue;
         }
         values = &found->second;
         auto pinned = vmTimes_.find(target->GetId());
         if (pinned != vmTimes_.end()) {
            newest = pinned->second;
         }
      }
      // The asked-for counters (all offered ones when none is named) that have values.
      std::vector<std::pair<PerformanceManager::MetricId*, const std::vector<int64_t>*>> series;
      size_t samples = 0;
      const Plexo::DataArray<PerformanceManager::MetricId>* asked = spec->GetMetricId();
      for (int32_t n = 0; asked != nullptr && n < asked->GetLength(); ++n) {
         auto value = values->find(asked->GetAt(n)->GetCounterId());
         if (value != values->end()) {
            series.emplace_back(asked->GetAt(n), &value->second);
            samples = std::max(samples, value->second.size());
         }
      }
      if (spec->IsSetMaxSample() && spec->GetMaxSample() >= 0) {
         samples = std::min(samples, static_cast<size_t>(spec->GetMaxSample()));
      }
      samples = std::max<size_t>(samples, 1);
      // Sample k of samples (0 oldest); a shorter series repeats its first value.
      auto valueAt = [samples](const std::vector<int64_t>& list, size_t k) {
         const size_t fromEnd = samples - 1 - k;
         return fromEnd < list.size() ? list[list.size() - 1 - fromEnd] : list.front();
      };
      auto timeAt = [&](size_t k) {
         return Lattix::System::DateTime::FromMicros(
            newest - static_cast<int64_t>(samples - 1 - k) * interval * kMicrosPerSecond, false);
      };
      if (spec->GetFormat() == "csv") {
         Ref<PerformanceManager::EntityMetricCSV> csv(PerformanceManager::EntityMetricCSV::Create());
         csv->SetEntity(target);
         std::string info;
         for (size_t k = 0; k < samples; ++k) {
            info += (k > 0 ? "," : "") + std::to_string(interval) + "," + timeAt(k).ToIso8601String();
         }
         csv->SetSampleInfoCSV(info);
         Ref<Plexo::DataArray<PerformanceManager::MetricSeriesCSV>> list(
            Plexo::DataArray<PerformanceManager::MetricSeriesCSV>::Create());
         for (const auto& one : series) {
            Ref<PerformanceManager::MetricSeriesCSV> text(PerformanceManager::MetricSeriesCSV::Create());
            text->SetId(one.first);
            std::string joined;
            for (size_t k = 0; k < samples; ++k) {
               joined += (k > 0 ? "," : "") + std::to_string(valueAt(*one.second, k));
            }
            text->SetValue(joined);
            list->Append(text.Get());
         }
         csv->SetValue(list.Get());
         answers->Append(csv.Get());
         continue;
      }
      Ref<PerformanceManager::EntityMetric> metric(PerformanceManager::EntityMetric::Create());
      metric->SetEntity(target);
      Ref<Plexo::DataArray<PerformanceManager::SampleInfo>> infos(
         Plexo::DataArray<PerformanceManager::SampleInfo>::Create());
      for (size_t k = 0; k < samples; ++k) {
         Ref<PerformanceManager::SampleInfo> info(PerformanceManager::SampleInfo::Create());
         info->SetTimestamp(timeAt(k));
         info->SetInterval(interval);
         infos->Append(info.Get());
      }
      metric->SetSampleInfo(infos.Get());
      Ref<Plexo::DataArray<PerformanceManager::MetricSeries>> list(
         Plexo::DataArray<PerformanceManager::MetricSeries>::Create());
      for (const auto& one : series) {
         Ref<PerformanceManager::IntSeries> integers(PerformanceManager::IntSeries::Create());
         integers->SetId(one.first);
         Ref<Plexo::Array<int64_t>> numbers(Plexo::Array<int64_t>::Create());
         for (size_t k = 0; k < samples; ++k) {
            numbers->Append(valueAt(*one.second, k));
         }
         integers->SetValue(numbers.Get());
         list->Append(integers.Get());
      }
      metric->SetValue(list.Get());
      answers->Append(metric.Get());
   }
   result = answers.Get();
}

std::string StandinPerf::Command(const std::string& arguments)
{
   std::istringstream words(arguments);
   const std::string what = Word(words);
   std::lock_guard<std::mutex> hold(lock_);
   if (what == "refresh-rate") {
      const std::string rate = Word(words);
      refreshRate_.reset();
      if (rate != "none") {
         refreshRate_ = std::stoi(rate);
      }
      return "ok";
   }
   if (what == "host" || what == "vm") {
      const std::string moId = what == "vm" ? Word(words) : std::string();
      const int32_t counterId = std::stoi(Word(words));
      const std::string text = Word(words);
      Values& values = what == "vm" ? vms_[moId] : host_;
      if (text == "none") {
         values.erase(counterId);
      } else {
         values[counterId] = ParseValues(text);
      }
      return "ok";
   }
   if (what == "delay") {
      const int32_t millis = std::stoi(Word(words));
      if (millis < 0) {
         throw std::invalid_argument("a delay is not negative");
      }
      delayMillis_ = millis;
      return "ok";
   }
   if (what == "host-time") {
      const std::string text = Word(words);
      hostTime_.reset();
      if (text != "clock") {
         hostTime_ = ParseMicros(text);
      }
      return "ok";
   }
   if (what == "vm-time") {
      const std::string moId = Word(words);
      const std::string text = Word(words);
      vmTimes_.erase(moId);
      if (text != "host") {
         vmTimes_[moId] = ParseMicros(text);
      }
      return "ok";
   }
   throw std::invalid_argument("unknown perf command " + what);
}

} // namespace KelpdStandin
