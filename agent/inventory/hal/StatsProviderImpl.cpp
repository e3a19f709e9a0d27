#include "agent/inventory/hal/StatsProviderImpl.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalPerfManager.h"
#include "agent/notifications/HostStateChange.h"
#include "common/YoxClock.h"
#include "common/YoxStatsUtil.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MethodFault.h"

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using OvoInvtHost::HalLog;
using Zeb::PerformanceManager;

namespace Ivex {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;

int64_t NowMicros()
{
   return GetYoxClock()->GetMonotonicTimeMicros();
}

Plexo::ManagedObjectType* TypeOf(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

bool IsOfType(const Plexo::MoRef* entity, Plexo::Type* type)
{
   return entity != nullptr && entity->GetManagedType() == TypeOf(type);
}

Ref<StatsProviderImpl::MetricIds> MakeMetricIds(const std::vector<int32_t>& counterIds)
{
   Ref<StatsProviderImpl::MetricIds> ids(StatsProviderImpl::MetricIds::Create());
   for (int32_t counterId : counterIds) {
      Ref<PerformanceManager::MetricId> id(PerformanceManager::MetricId::Create());
      id->SetCounterId(counterId);
      id->SetInstance("");
      ids->Append(id.Get());
   }
   return ids;
}

Zeb::PerformanceManager::SampleInfo* LastSample(const PerformanceManager::EntityMetric* answer)
{
   const Plexo::DataArray<PerformanceManager::SampleInfo>* samples = answer->GetSampleInfo();
   if (samples == nullptr || samples->GetLength() == 0) {
      return nullptr;
   }
   return samples->GetAt(samples->GetLength() - 1);
}

int64_t TimestampMicros(const PerformanceManager::SampleInfo* sample)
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

// A copy of the error for callbacks run after the catch.
std::unique_ptr<Lattix::Exception> Keep(const std::exception& error)
{
   if (const auto* lattix = dynamic_cast<const Lattix::Exception*>(&error)) {
      return std::unique_ptr<Lattix::Exception>(lattix->Clone());
   }
   return std::make_unique<Lattix::Exception>(error.what());
}

std::string Text(const std::exception& error)
{
   return error.what();
}

Ref<PerformanceManager::QuerySpec> QuickStatsSpec(Plexo::MoRef* entity, StatsProviderImpl::MetricIds* ids,
                                                   int32_t refreshRate)
{
   Ref<PerformanceManager::QuerySpec> spec(PerformanceManager::QuerySpec::Create());
   spec->SetEntity(entity);
   spec->SetMetricId(ids);
   spec->SetMaxSample(1);
   spec->SetIntervalId(refreshRate);
   spec->SetFormat("normal");
   return spec;
}

} // namespace

StatsProviderImpl::StatsProviderImpl()
   : hostMetricIds_(MakeMetricIds({kUptimeCounter, kCpuLoadCounter, kMemLoadCounter})),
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
   const bool added = quickStatsSubscriptions_.emplace(vmId, callback).second;
   ScheduleNextPoll();
   return added;
}

void StatsProviderImpl::UnsubscribeFromQuickStats(const std::string& vmId)
{
   YoxMutex::ScopedLock hold(lock_.Get());
   quickStatsSubscriptions_.erase(vmId);
}

void StatsProviderImpl::QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                                   const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                                   const Ref<MetricIds>& metricIds, const QueryCallback& callback)
{
   LATTIX_ASSERT(metricIds);
   LATTIX_ASSERT(static_cast<bool>(callback));
   Ref<StatsQuerySpec> query(new StatsQuerySpec());
   query->vmId = entityId;
   query->startTime = start;
   query->endTime = end;
   query->maxSample = maxSamples;
   query->metricIds = metricIds;
   query->callback = callback;
   YoxMutex::ScopedLock hold(lock_.Get());
   pendingQueries_.push_back(query);
   ScheduleNextPoll();
}

void StatsProviderImpl::ScheduleNextPoll()
{
   if (!pollCallback_) {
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
   Subscriptions subscriptions;
   Queries queries;
   bool connected = false;
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      queries.swap(pendingQueries_);
      connected = connected_;
      if (connected) {
         subscriptions = quickStatsSubscriptions_;
         lastPollStartUs_ = start;
      } else {
         subscriptions.swap(quickStatsSubscriptions_);
      }
   }
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   if (!connected) {
      // Nothing is rescheduled: subscribers subscribe again once connected.
      const Inventory::StatsProvider::NotConnectedException notConnected;
      for (const Ref<StatsQuerySpec>& query : queries) {
         query->callback(query->vmId, nullptr, &notConnected);
      }
      for (const auto& entry : subscriptions) {
         entry.second(entry.first, nullptr, &notConnected);
      }
      return;
   }
   std::unique_ptr<Lattix::Exception> failure;
   try {
      RunQueries(subscriptions, queries);
   } catch (const Plexo::MethodFault::Exception& fault) {
      HalLog(LOG_ERROR, "Failed to query host. Fault: %1", fault);
      failure = Keep(fault);
   } catch (const std::exception& error) {
      HalLog(LOG_ERROR, "Failed to query host. Exception: %1", Text(error));
      failure = Keep(error);
   }
   hostSampleValid_ = false;
   HalLog(LOG_TRIVIA, "Stats polling took [%1] ms", (NowMicros() - start) / 1000);
   LATTIX_ASSERT(!lock_->IsLockedByCurrentThread());
   const Inventory::StatsProvider::EntityNotFoundException notFound;
   const Lattix::Exception* error = failure ? failure.get() : &notFound;
   for (const Ref<StatsQuerySpec>& query : queries) {
      query->callback(query->vmId, nullptr, error);
   }
   for (const auto& entry : subscriptions) {
      entry.second(entry.first, nullptr, error);
   }
   YoxMutex::ScopedLock hold(lock_.Get());
   ScheduleNextPoll();
}

void StatsProviderImpl::RunQueries(Subscriptions& subscriptions, Queries& queries)
{
   hostSampleValid_ = false;
   const int32_t refreshRate = GetRefreshRate();
   if (refreshRate < 1) {
      throw Lattix::InternalErrorException("Failed to get host stats refresh rate");
   }
   for (bool firstPass = true;; firstPass = false) {
      Ref<Specs> specs(Specs::Create());
      Handlers handlers;
      if (firstPass) {
         GenerateQuickStatsQuery(refreshRate, subscriptions, *specs, handlers);
      }
      GenerateStatsQuery(refreshRate, queries, *specs, handlers);
      LATTIX_ASSERT(static_cast<size_t>(specs->GetLength()) == handlers.size());
      if (specs->GetLength() == 0) {
         break;
      }
      Ref<HalPerfManager::EntityMetrics> results;
      std::unique_ptr<Lattix::Exception> error;
      try {
         results = HalPerfManager::GetInstance().QueryStats(specs.Get());
      } catch (const Plexo::MethodFault::Exception& fault) {
         HalLog(LOG_ERROR, "Failed to query stats. Fault: %1", fault);
         error = Keep(fault);
      } catch (const std::exception& thrown) {
         HalLog(LOG_ERROR, "Failed to query stats. Exception: %1", Text(thrown));
         error = Keep(thrown);
      }
      if (results) {
         std::vector<Ref<PerformanceManager::EntityMetricBase>> answers;
         for (int32_t at = 0; at < results->GetLength(); ++at) {
            answers.emplace_back(results->GetAt(at));
         }
         // The host's sample first: it tells which VM samples are new.
         for (size_t at = 0; at < answers.size(); ++at) {
            if (answers[at] && IsOfType(answers[at]->GetEntity(), Zeb::HostSystem::GetStaticType())) {
               std::swap(answers[0], answers[at]);
               break;
            }
         }
         for (const Ref<PerformanceManager::EntityMetricBase>& answer : answers) {
            const Plexo::MoRef* entity = answer ? answer->GetEntity() : nullptr;
            const std::string moId = entity != nullptr ? entity->GetId() : std::string();
            auto handler = handlers.find(moId);
            if (handler == handlers.end()) {
               HalLog(LOG_WARNING, "Could not find metric handlers for %1", moId);
               continue;
            }
            Handler run = std::move(handler->second);
            handlers.erase(handler);
            run(answer.Get(), nullptr);
         }
      }
      if (!handlers.empty()) {
         if (!error) {
            error = std::make_unique<Lattix::NotFoundException>();
            for (const auto& left : handlers) {
               HalLog(LOG_ERROR, "No metrics are returned for MoId %1", left.first);
            }
         }
         for (const auto& left : handlers) {
            left.second(nullptr, error.get());
         }
      }
   }
   hostSampleValid_ = false;
}

void StatsProviderImpl::GenerateQuickStatsQuery(int32_t refreshRate, Subscriptions& subscriptions, Specs& specs,
                                                Handlers& handlers)
{
   Ref<Plexo::MoRef> host = HalPerfManager::GetInstance().GetHostEntity();
   if (!host) {
      throw Inventory::StatsProvider::NotConnectedException();
   }
   specs.Append(QuickStatsSpec(host.Get(), GetQuickStatsMetrics(host.Get(), refreshRate).Get(), refreshRate).Get());
   handlers[host->GetId()] = [this](PerformanceManager::EntityMetricBase* answer, const Lattix::Exception* error) {
      ProcessHostQuickStats(answer, error);
   };
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   for (auto entry = subscriptions.begin(); entry != subscriptions.end();) {
      Ref<Inventory::Vm> vm;
      if (!inventory || !inventory->GetRegisteredVm(entry->first, vm) || !vm) {
         HalLog(LOG_WARNING, "MoRef is not found for %1", entry->first);
         ++entry;
         continue;
      }
      Ref<Plexo::MoRef> entity = Plexo::MoRef::Create(TypeOf(Zeb::VirtualMachine::GetStaticType()), vm->moId);
      specs.Append(
         QuickStatsSpec(entity.Get(), GetQuickStatsMetrics(entity.Get(), refreshRate).Get(), refreshRate).Get());
      const std::string vmId = entry->first;
      const QuickStatsCallback callback = entry->second;
      handlers[vm->moId] = [this, vmId, callback](PerformanceManager::EntityMetricBase* answer,
                                                  const Lattix::Exception* error) {
         ProcessVmQuickStats(callback, vmId, answer, error);
      };
      entry = subscriptions.erase(entry);
   }
}

void StatsProviderImpl::GenerateStatsQuery(int32_t refreshRate, Queries& queries, Specs& specs, Handlers& handlers)
{
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   for (auto query = queries.begin(); query != queries.end();) {
      Ref<Inventory::Vm> vm;
      if (!inventory || !inventory->GetRegisteredVm((*query)->vmId, vm) || !vm ||
          handlers.count(vm->moId) != 0) {
         ++query;
         continue;
      }
      Ref<PerformanceManager::QuerySpec> spec(PerformanceManager::QuerySpec::Create());
      spec->SetEntity(Plexo::MoRef::Create(TypeOf(Zeb::VirtualMachine::GetStaticType()), vm->moId).Get());
      if ((*query)->startTime) {
         spec->SetStartTime(*(*query)->startTime);
      }
      if ((*query)->endTime) {
         spec->SetEndTime(*(*query)->endTime);
      }
      if ((*query)->maxSample) {
         spec->SetMaxSample(*(*query)->maxSample);
      }
      spec->SetMetricId((*query)->metricIds.Get());
      spec->SetIntervalId(refreshRate);
      spec->SetFormat("csv");
      specs.Append(spec.Get());
      Ref<StatsQuerySpec> held = *query;
      handlers[vm->moId] = [this, held](PerformanceManager::EntityMetricBase* answer,
                                        const Lattix::Exception* error) { ProcessStatsResult(*held, answer, error); };
      query = queries.erase(query);
   }
}

int32_t StatsProviderImpl::GetRefreshRate()
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (refreshRateSec_ > 0) {
         return refreshRateSec_;
      }
   }
   Ref<PerformanceManager::ProviderSummary> summary;
   try {
      HalPerfManager& manager = HalPerfManager::GetInstance();
      Ref<Plexo::MoRef> host = manager.GetHostEntity();
      if (!host) {
         throw Inventory::StatsProvider::NotConnectedException();
      }
      summary = manager.QueryProviderSummary(host.Get());
   } catch (const std::exception& error) {
      HalLog(LOG_ERROR, "Failed to get performance provider summary, %1", Text(error));
      throw;
   }
   LATTIX_ASSERT(summary);
   YoxMutex::ScopedLock hold(lock_.Get());
   if (summary->IsSetRefreshRate()) {
      refreshRateSec_ = summary->GetRefreshRate();
   }
   return refreshRateSec_;
}

Ref<StatsProviderImpl::MetricIds> StatsProviderImpl::GetQuickStatsMetrics(Plexo::MoRef* entity, int32_t refreshRate)
{
   const bool isHost = IsOfType(entity, Zeb::HostSystem::GetStaticType());
   LATTIX_ASSERT(isHost || IsOfType(entity, Zeb::VirtualMachine::GetStaticType()));
   Ref<MetricIds>& wanted = isHost ? hostMetricIds_ : vmMetricIds_;
   bool& resolved = isHost ? hostMetricsResolved_ : vmMetricsResolved_;
   if (resolved) {
      return wanted;
   }
   Ref<MetricIds> available;
   try {
      available = HalPerfManager::GetInstance().QueryAvailableMetric(entity, refreshRate);
   } catch (const std::exception& error) {
      HalLog(LOG_ERROR, "Failed to query available metrics for %1, %2", entity->GetId(), Text(error));
      throw;
   }
   if (!available || available->GetLength() == 0) {
      HalLog(LOG_ERROR, "Failed to get available metrics for entity %1", entity->GetId());
      throw Lattix::InternalErrorException("Failed to get available metrics");
   }
   Ref<MetricIds> kept(MetricIds::Create());
   for (int32_t at = 0; at < wanted->GetLength(); ++at) {
      PerformanceManager::MetricId* id = wanted->GetAt(at);
      for (int32_t offered = 0; offered < available->GetLength(); ++offered) {
         const PerformanceManager::MetricId* other = available->GetAt(offered);
         if (other != nullptr && other->GetCounterId() == id->GetCounterId() &&
             other->GetInstance() == id->GetInstance()) {
            HalLog(LOG_VERBOSE, "Quick stat metric %1, %2 is available", id->GetCounterId(), id->GetInstance());
            kept->Append(id);
            break;
         }
      }
   }
   wanted = kept;
   resolved = true;
   return wanted;
}

void StatsProviderImpl::ProcessHostQuickStats(PerformanceManager::EntityMetricBase* answer,
                                              const Lattix::Exception* error)
{
   LATTIX_ASSERT(!hostSampleValid_);
   if (error != nullptr) {
      HalLog(LOG_ERROR, "No host quick stats to process because of: %1", *error);
      return;
   }
   auto* metric = dynamic_cast<PerformanceManager::EntityMetric*>(answer);
   if (metric == nullptr) {
      HalLog(LOG_ERROR, "Unexpected host metric type");
      return;
   }
   if (!IsOfType(metric->GetEntity(), Zeb::HostSystem::GetStaticType())) {
      HalLog(LOG_ERROR, "No host quick stats to process because of entity type mismatch: %1 ",
             metric->GetEntity() != nullptr ? metric->GetEntity()->ToString() : std::string());
      return;
   }
   PerformanceManager::SampleInfo* last = LastSample(metric);
   if (last == nullptr) {
      return;
   }
   const int32_t samples = metric->GetSampleInfo()->GetLength();
   if (samples > 1) {
      HalLog(LOG_WARNING, "Unexpected return result. Expected 1 sample, received %1", samples);
   }
   Ref<Inventory::InventoryManagerImpl> inventory = Inventory::GetInventoryManagerImpl();
   Ref<Notifications::HostStateChange> change(
      new Notifications::HostStateChange(inventory ? inventory->GetLocalHostKey() : std::string()));
   const Plexo::DataArray<PerformanceManager::MetricSeries>* series = metric->GetValue();
   for (int32_t at = 0; series != nullptr && at < series->GetLength(); ++at) {
      const auto* integers = dynamic_cast<const PerformanceManager::IntSeries*>(series->GetAt(at));
      if (integers == nullptr) {
         HalLog(LOG_ERROR, "Unexpected metric series type");
         continue;
      }
      const Plexo::Array<int64_t>* values = integers->GetValue();
      if (values == nullptr || values->GetLength() == 0) {
         HalLog(LOG_WARNING, "Unexpected metric series size (0)");
         continue;
      }
      const int32_t counterId = integers->GetId() != nullptr ? integers->GetId()->GetCounterId() : -1;
      const int64_t value = values->GetAt(values->GetLength() - 1);
      if (value == -1) {
         HalLog(LOG_WARNING, "Host CounterId %1 has no value", counterId);
      } else if (value < 1) {
         HalLog(LOG_ERROR, "Host CounterId %1 returns invalid value %2", counterId, value);
      } else if (counterId == kCpuLoadCounter) {
         change->cpuLoadMHz = value;
      } else if (counterId == kMemLoadCounter) {
         change->memLoadMB = value >> 10;
      }
   }
   if (inventory) {
      inventory->QueueHostChange(change);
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
                                            PerformanceManager::EntityMetricBase* answer,
                                            const Lattix::Exception* error)
{
   LATTIX_ASSERT((answer == nullptr) != (error == nullptr));
   if (error != nullptr) {
      callback(vmId, nullptr, error);
      return;
   }
   auto* metric = dynamic_cast<PerformanceManager::EntityMetric*>(answer);
   if (metric == nullptr) {
      HalLog(LOG_ERROR, "Unexpected metric type for %1", vmId);
      return;
   }
   if (metric->GetEntity() == nullptr) {
      HalLog(LOG_ERROR, "Unknown VM managed object returned for %1", vmId);
      return;
   }
   PerformanceManager::SampleInfo* last = LastSample(metric);
   if (!hostSampleValid_ || last == nullptr || TimestampMicros(last) != TimestampMicros(lastHostSample_.Get())) {
      HalLog(LOG_WARNING, "No new sample of quick stats for %1", vmId);
      return;
   }
   Ref<Inventory::VmQuickStats> vmStats(new Inventory::VmQuickStats(vmId));
   Ref<Inventory::QuickStats> stats(new Inventory::QuickStats());
   stats->vmStats = vmStats;
   stats->sampleInterval = lastHostSample_->GetInterval();
   HalLog(LOG_TRIVIA, "VM quick stats for MoId %1 (vmId=%2)", metric->GetEntity()->GetId(), vmId);
   const Plexo::DataArray<PerformanceManager::MetricSeries>* series = metric->GetValue();
   for (int32_t at = 0; series != nullptr && at < series->GetLength(); ++at) {
      const auto* integers = dynamic_cast<const PerformanceManager::IntSeries*>(series->GetAt(at));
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

void StatsProviderImpl::ProcessStatsResult(const StatsQuerySpec& query, PerformanceManager::EntityMetricBase* answer,
                                           const Lattix::Exception* error)
{
   if (error != nullptr) {
      query.callback(query.vmId, nullptr, error);
      return;
   }
   auto* csv = dynamic_cast<PerformanceManager::EntityMetricCSV*>(answer);
   if (csv == nullptr) {
      HalLog(LOG_ERROR, "Unexpected metric type for %1", query.vmId);
      const Lattix::InternalErrorException unexpected("Unexpected metric type");
      query.callback(query.vmId, nullptr, &unexpected);
      return;
   }
   Ref<PerformanceManager::EntityMetric> normal;
   YoxStatsUtil::ConvertCSVToNormal(csv, normal);
   if (!normal) {
      HalLog(LOG_ERROR, "Unable to convert CSV metric to normal for %1", query.vmId);
      const Lattix::InternalErrorException bad("Bad CSV metric");
      query.callback(query.vmId, nullptr, &bad);
      return;
   }
   query.callback(query.vmId, normal.Get(), nullptr);
}

} // namespace Ivex
