#include "agent/inventory/hal/StatsProviderImpl.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <vector>

#include "agent/inventory/InventoryManager.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalPerfManager.h"
#include "common/WorkItem.h"
#include "common/YoxClock.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MethodFault.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using OvoInvtHost::HalLog;

namespace Ivex {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

Ref<StatsProviderImpl::MetricIds> MakeMetricIds(const std::vector<int32_t>& counterIds)
{
   Ref<StatsProviderImpl::MetricIds> ids(StatsProviderImpl::MetricIds::Create());
   for (int32_t counterId : counterIds) {
      Ref<Zeb::PerformanceManager::MetricId> id(Zeb::PerformanceManager::MetricId::Create());
      id->SetCounterId(counterId);
      id->SetInstance("");
      ids->Append(id.Get());
   }
   return ids;
}

// The newest of the answer's samples; null without one.
Zeb::PerformanceManager::SampleInfo* LastSample(const Zeb::PerformanceManager::EntityMetric* answer)
{
   const Plexo::DataArray<Zeb::PerformanceManager::SampleInfo>* samples =
      answer != nullptr ? answer->GetSampleInfo() : nullptr;
   if (samples == nullptr || samples->GetLength() == 0) {
      return nullptr;
   }
   return samples->GetAt(samples->GetLength() - 1);
}

int64_t TimestampMicros(const Zeb::PerformanceManager::SampleInfo* sample)
{
   return sample != nullptr ? sample->GetTimestamp().ToMicros() : -1;
}

int32_t ToInt32(int64_t value)
{
   return static_cast<int32_t>(std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

uint8_t HeartbeatStatus(int64_t value)
{
   if (value > 18) {
      return 1;
   }
   return value >= 11 ? 2 : 3;
}

} // namespace

StatsProviderImpl::StatsProviderImpl()
   : hostMetricIds_(MakeMetricIds({kUptimeCounter})),
     vmMetricIds_(MakeMetricIds({kHeartbeatCounter, kUptimeCounter})),
     lock_(new YoxMutex("StatsProviderImpl::Stats", 1))
{
}

StatsProviderImpl::~StatsProviderImpl()
{
   if (pollCallback_) {
      pollCallback_->Stop();
   }
}

void StatsProviderImpl::OnConnect()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   if (!pollCallback_) {
      Ref<Lattix::WeakLink> link;
      GetWeakLink(link);
      pollCallback_ = new YoxScheduledSingleCallback([link]() {
         Ref<StatsProviderImpl> provider;
         if (link->GetStrongRef(provider)) {
            provider->Poll();
         }
      });
   }
   connected_ = true;
   ScheduleNextPoll();
}

void StatsProviderImpl::OnDisconnect()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   connected_ = false;
   ScheduleNextPoll();
}

bool StatsProviderImpl::IsConnected()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return connected_;
}

bool StatsProviderImpl::SubscribeForQuickStats(const std::string& vmId, const QuickStatsCallback& callback)
{
   LATTIX_ASSERT(static_cast<bool>(callback));
   YoxMutex::ScopedLock hold(lock_.Get());
   bool added = quickStatsSubscriptions_.emplace(vmId, callback).second;
   ScheduleNextPoll();
   return added;
}

void StatsProviderImpl::UnsubscribeFromQuickStats(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   quickStatsSubscriptions_.erase(vmId);
}

int32_t StatsProviderImpl::GetRefreshRate()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return refreshRateSec_;
}

// The query runs on a pool thread so the caller never waits for the host
// agent; whatever the performance manager throws reaches the callback.
void StatsProviderImpl::QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                                   const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                                   const Ref<MetricIds>& metricIds, const QueryCallback& callback)
{
   LATTIX_ASSERT(static_cast<bool>(callback));
   Ref<MetricIds> ids = metricIds ? metricIds : Ref<MetricIds>(MetricIds::Create());
   ScheduleWorkItem([entityId, start, end, maxSamples, ids, callback]() {
      Ref<Zeb::PerformanceManager::EntityMetric> answer;
      std::unique_ptr<Lattix::Exception> error;
      try {
         HalPerfManager::GetInstance().QueryPerf(entityId, start, end, maxSamples, *ids, answer);
      } catch (const Lattix::Exception& thrown) {
         error.reset(thrown.Clone());
      } catch (const std::exception& thrown) {
         error.reset(new Lattix::Exception(thrown.what()));
      }
      callback(entityId, error ? nullptr : answer.Get(), error.get());
   });
}

void StatsProviderImpl::ScheduleNextPoll()
{
   // Nothing waits for a poll: the host's load, which would need one always,
   // is not read here.
   if (!pollCallback_ || quickStatsSubscriptions_.empty()) {
      return;
   }
   const int64_t period = static_cast<int64_t>(refreshRateSec_ > 0 ? refreshRateSec_ : kDefaultPollSeconds) *
                          kMicrosPerSecond;
   int64_t delay = period;
   if (lastPollStartUs_ >= 0) {
      delay = std::clamp<int64_t>(period + lastPollStartUs_ - NowMicros(), 0, period);
   }
   try {
      pollCallback_->Request(delay, false);
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Fatal error, unable to schedule next poll. Exception: %1", error);
      LATTIX_NOT_REACHED();
   }
}

void StatsProviderImpl::Poll()
{
   const int64_t start = NowMicros();
   Subscriptions waiting;
   bool connected = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      connected = connected_;
      if (connected) {
         waiting = quickStatsSubscriptions_;
         lastPollStartUs_ = start;
      } else {
         waiting.swap(quickStatsSubscriptions_);
      }
   }
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   if (!connected) {
      // Nothing is rescheduled: subscribers subscribe again once connected.
      const Inventory::StatsProvider::NotConnectedException notConnected;
      for (const auto& entry : waiting) {
         entry.second(entry.first, nullptr, &notConnected);
      }
      return;
   }
   std::unique_ptr<Lattix::Exception> failure;
   try {
      RunQueries(waiting);
   } catch (const Plexo::MethodFault::Exception& fault) {
      HalLog(LOG_ERROR, "Failed to query host. Fault: %1", fault);
      failure.reset(fault.Clone());
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to query host. Exception: %1", error);
      failure.reset(error.Clone());
   } catch (const std::exception& error) {
      failure.reset(new Lattix::Exception(error.what()));
      HalLog(LOG_ERROR, "Failed to query host. Exception: %1", *failure);
   }
   hostSampleValid_ = false;
   HalLog(LOG_TRIVIA, "Stats polling took [%1] ms", (NowMicros() - start) / 1000);
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   const Inventory::StatsProvider::EntityNotFoundException notFound;
   for (const auto& entry : waiting) {
      entry.second(entry.first, nullptr, failure ? failure.get() : &notFound);
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   ScheduleNextPoll();
}

void StatsProviderImpl::RunQueries(Subscriptions& waiting)
{
   hostSampleValid_ = false;
   if (waiting.empty()) {
      return;
   }
   const int32_t refreshRate = ReadRefreshRate();
   if (refreshRate < 1) {
      throw Lattix::InternalErrorException("Failed to get host stats refresh rate");
   }
   struct Handler {
      std::string moId;
      QuickStatsCallback callback;
   };
   std::map<std::string, Handler> handlers;
   std::vector<std::string> vmIds;
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   for (auto entry = waiting.begin(); entry != waiting.end();) {
      Ref<Inventory::Vm> vm;
      if (!inventory || !inventory->GetRegisteredVm(entry->first, vm) || !vm) {
         HalLog(LOG_WARNING, "MoRef is not found for %1", entry->first);
         ++entry;
         continue;
      }
      vmIds.push_back(entry->first);
      handlers[entry->first] = Handler{vm->moId, entry->second};
      entry = waiting.erase(entry);
   }
   if (handlers.empty()) {
      return;
   }

   HalPerfManager::LatestSamples answers;
   std::unique_ptr<Lattix::Exception> error;
   try {
      HalPerfManager::GetInstance().QueryLatestSamples(*hostMetricIds_, vmIds, *vmMetricIds_, refreshRate, answers);
   } catch (const Plexo::MethodFault::Exception& fault) {
      HalLog(LOG_ERROR, "Failed to query stats. Fault: %1", fault);
      error.reset(fault.Clone());
   } catch (const Lattix::Exception& thrown) {
      HalLog(LOG_ERROR, "Failed to query stats. Exception: %1", thrown);
      error.reset(thrown.Clone());
   } catch (const std::exception& thrown) {
      error.reset(new Lattix::Exception(thrown.what()));
      HalLog(LOG_ERROR, "Failed to query stats. Exception: %1", *error);
   }
   // The host's sample first: it tells which VM samples are new.
   std::unique_ptr<Lattix::Exception> hostError(error ? error->Clone() : nullptr);
   if (!error && !answers.host) {
      hostError.reset(new Lattix::NotFoundException());
      Ref<Inventory::Host> host;
      inventory->GetHost(inventory->GetLocalHostKey(), host);
      HalLog(LOG_ERROR, "No metrics are returned for MoId %1", host ? host->moId : std::string());
   }
   ProcessHostQuickStats(hostError ? nullptr : answers.host.Get(), hostError.get());
   for (const auto& entry : handlers) {
      auto answer = answers.vms.find(entry.first);
      if (error || answer == answers.vms.end() || !answer->second) {
         const Lattix::NotFoundException notFound;
         if (!error) {
            HalLog(LOG_ERROR, "No metrics are returned for MoId %1", entry.second.moId);
         }
         ProcessVmQuickStats(entry.second.callback, entry.first, entry.second.moId, nullptr,
                             error ? error.get() : &notFound);
         continue;
      }
      ProcessVmQuickStats(entry.second.callback, entry.first, entry.second.moId, answer->second.Get(), nullptr);
   }
}

int32_t StatsProviderImpl::ReadRefreshRate()
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (refreshRateSec_ > 0) {
         return refreshRateSec_;
      }
   }
   int32_t refreshRate = -1;
   try {
      refreshRate = HalPerfManager::GetInstance().QueryRefreshRate();
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get performance provider summary, %1", error);
      throw;
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   if (refreshRate > 0) {
      refreshRateSec_ = refreshRate;
   }
   return refreshRateSec_;
}

void StatsProviderImpl::ProcessHostQuickStats(Zeb::PerformanceManager::EntityMetric* answer,
                                              const Lattix::Exception* error)
{
   LATTIX_ASSERT(!hostSampleValid_);
   if (error != nullptr) {
      HalLog(LOG_ERROR, "No host quick stats to process because of: %1", *error);
      return;
   }
   Zeb::PerformanceManager::SampleInfo* last = LastSample(answer);
   if (last == nullptr) {
      return;
   }
   const int32_t samples = answer->GetSampleInfo()->GetLength();
   if (samples > 1) {
      HalLog(LOG_WARNING, "Unexpected return result. Expected 1 sample, received %1", samples);
   }
   if (!lastHostSample_ || TimestampMicros(lastHostSample_.Get()) < TimestampMicros(last)) {
      lastHostSample_ = last;
      hostSampleValid_ = true;
      return;
   }
   HalLog(LOG_VERBOSE, "No host quick stats to process because of entity sample time mismatch: %1 vs %2",
          TimestampMicros(last), TimestampMicros(lastHostSample_.Get()));
}

void StatsProviderImpl::ProcessVmQuickStats(const QuickStatsCallback& callback, const std::string& vmId,
                                            const std::string& moId, Zeb::PerformanceManager::EntityMetric* answer,
                                            const Lattix::Exception* error)
{
   LATTIX_ASSERT((answer == nullptr) != (error == nullptr));
   if (error != nullptr) {
      callback(vmId, nullptr, error);
      return;
   }
   Zeb::PerformanceManager::SampleInfo* last = LastSample(answer);
   if (!hostSampleValid_ || last == nullptr || TimestampMicros(last) != TimestampMicros(lastHostSample_.Get())) {
      HalLog(LOG_WARNING, "No new sample of quick stats for %1", vmId);
      return;
   }
   Ref<Inventory::VmQuickStats> vmStats(new Inventory::VmQuickStats(vmId));
   Ref<Inventory::QuickStats> stats(new Inventory::QuickStats());
   stats->vmStats = vmStats;
   stats->sampleInterval = lastHostSample_->GetInterval();
   HalLog(LOG_TRIVIA, "VM quick stats for MoId %1 (vmId=%2)", moId, vmId);
   const Plexo::DataArray<Zeb::PerformanceManager::MetricSeries>* series = answer->GetValue();
   for (int32_t at = 0; series != nullptr && at < series->GetLength(); ++at) {
      const auto* integers = dynamic_cast<const Zeb::PerformanceManager::IntSeries*>(series->GetAt(at));
      if (integers == nullptr) {
         HalLog(LOG_ERROR, "Unexpected metric series type for %1", vmId);
         continue;
      }
      const Plexo::Array<int64_t>* values = integers->GetValue();
      if (values == nullptr || values->GetLength() == 0) {
         HalLog(LOG_WARNING, "Unexpected metric series size (0) for %1", vmId);
         continue;
      }
      const int32_t counterId = integers->GetId() != nullptr ? integers->GetId()->GetCounterId() : -1;
      const int64_t value = values->GetAt(values->GetLength() - 1);
      if (value == -1) {
         HalLog(LOG_WARNING, "VM CounterId %1 has no value", counterId);
         continue;
      }
      if (value < 0) {
         HalLog(LOG_ERROR, "VM CounterId %1 returns invalid value %2", counterId, value);
         continue;
      }
      if (counterId == kHeartbeatCounter) {
         vmStats->hbValue = ToInt32(value);
         vmStats->hbStatus = HeartbeatStatus(value);
      } else if (counterId == kUptimeCounter) {
         vmStats->uptime = ToInt32(value);
      }
   }
   callback(vmId, stats.Get(), nullptr);
}

} // namespace Ivex
