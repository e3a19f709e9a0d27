#include "agent/inventory/hal/HalPerfManager.h"

#include <algorithm>
#include <exception>

#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalVm.h"
#include "plexo/typeSystem/Array.h"

using Lattix::Ref;
using Zeb::PerformanceManager;

namespace {

constexpr int32_t kQuickStatCounters[] = {262144, 5, 65611, 262145};

[[noreturn]] void NoManager()
{
   OvoInvtHost::ThrowHostCommunication("No performance manager of a host agent");
}

Plexo::ManagedObjectType* TypeOf(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

Ref<HalPerfManager::MetricIds> CopyIds(const HalPerfManager::MetricIds* ids)
{
   Ref<HalPerfManager::MetricIds> copy(HalPerfManager::MetricIds::Create());
   for (int32_t at = 0; ids != nullptr && at < ids->GetLength(); ++at) {
      copy->Append(ids->GetAt(at));
   }
   return copy;
}

// The answer of the by-id form as the performance manager gives it for a
// "csv" spec: one sample field pair per value of the longest series.
Ref<PerformanceManager::EntityMetricCSV> ToCsv(Plexo::MoRef* entity, const PerformanceManager::EntityMetric* answer)
{
   Ref<PerformanceManager::EntityMetricCSV> csv(PerformanceManager::EntityMetricCSV::Create());
   csv->SetEntity(entity);
   Ref<Plexo::DataArray<PerformanceManager::MetricSeriesCSV>> values(
      Plexo::DataArray<PerformanceManager::MetricSeriesCSV>::Create());
   const Plexo::DataArray<PerformanceManager::MetricSeries>* series = answer->GetValue();
   int32_t samples = 0;
   for (int32_t at = 0; series != nullptr && at < series->GetLength(); ++at) {
      const PerformanceManager::MetricSeries* one = series->GetAt(at);
      Ref<PerformanceManager::MetricSeriesCSV> text;
      if (const auto* already = dynamic_cast<const PerformanceManager::MetricSeriesCSV*>(one)) {
         text = static_cast<PerformanceManager::MetricSeriesCSV*>(already->Clone());
      } else if (const auto* integers = dynamic_cast<const PerformanceManager::IntSeries*>(one)) {
         text = PerformanceManager::MetricSeriesCSV::Create();
         text->SetId(integers->GetId());
         std::string joined;
         const Plexo::Array<int64_t>* numbers = integers->GetValue();
         const int32_t count = numbers != nullptr ? numbers->GetLength() : 0;
         for (int32_t n = 0; n < count; ++n) {
            joined += (n > 0 ? "," : "") + std::to_string(numbers->GetAt(n));
         }
         samples = std::max(samples, count);
         text->SetValue(joined);
      }
      if (text) {
         values->Append(text.Get());
      }
   }
   const Plexo::DataArray<PerformanceManager::SampleInfo>* infos = answer->GetSampleInfo();
   std::string sampleInfo;
   for (int32_t n = 0; n < samples; ++n) {
      const PerformanceManager::SampleInfo* info =
         infos != nullptr && infos->GetLength() == samples ? infos->GetAt(n) : nullptr;
      const int32_t interval = info != nullptr ? info->GetInterval() : 20;
      const Lattix::System::DateTime at =
         info != nullptr ? info->GetTimestamp() : Lattix::System::DateTime::FromMicros(n * 20000000LL, false);
      sampleInfo += (n > 0 ? "," : "") + std::to_string(interval) + "," + at.ToIso8601String();
   }
   csv->SetSampleInfoCSV(sampleInfo);
   if (series != nullptr) {
      csv->SetValue(values.Get());
   }
   return csv;
}

// The VM ids of the local host's VMs by moId.
std::map<std::string, std::string> LocalVmIds()
{
   std::map<std::string, std::string> ids;
   Ref<Ivex::Inventory::InventoryManager> inventory = Ivex::Inventory::GetInventoryManager();
   if (!inventory) {
      return ids;
   }
   Ivex::Inventory::VmList vms;
   inventory->GetVmsOfHost(inventory->GetLocalHostKey(), vms);
   for (const Ref<Ivex::Inventory::Vm>& vm : vms) {
      if (vm && !vm->moId.empty()) {
         ids[vm->moId] = vm->id;
      }
   }
   return ids;
}

// The connection's performance manager and host object.
class ConnectionPerfManager final : public HalPerfManager {
public:
   Ref<Plexo::MoRef> GetHostEntity() override
   {
      return OvoInvtHost::ReferenceOf(HalCnx::GetManagers().hostSystem.Get());
   }
   Ref<PerformanceManager::ProviderSummary> QueryProviderSummary(Plexo::MoRef* entity) override
   {
      return Manager()->QueryProviderSummary(entity);
   }
   Ref<MetricIds> QueryAvailableMetric(Plexo::MoRef* entity, int32_t intervalId) override
   {
      return Manager()->QueryAvailableMetric(entity, {}, {}, Plexo::Schema::OptionalValue<int32_t>{intervalId, true});
   }
   Ref<EntityMetrics> QueryStats(QuerySpecs* specs) override { return Manager()->QueryStats(specs); }

private:
   static Ref<PerformanceManager> Manager()
   {
      HalCnx::Managers managers = HalCnx::GetManagers();
      if (!managers.perfManager || !managers.hostSystem) {
         NoManager();
      }
      return managers.perfManager;
   }
};

OvoInvtHost::Detail::InstanceSlot<HalPerfManager, ConnectionPerfManager>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalPerfManager, ConnectionPerfManager> slot;
   return slot;
}

} // namespace

// The fake answers by VM id: the host's reference only labels its answer.
Ref<Plexo::MoRef> HalPerfManager::GetHostEntity()
{
   std::string moId;
   Ref<Ivex::Inventory::InventoryManager> inventory = Ivex::Inventory::GetInventoryManager();
   if (inventory) {
      try {
         moId = inventory->GetHostMoId(inventory->GetLocalHostKey());
      } catch (const Lattix::Exception&) {
      }
      if (moId.empty()) {
         moId = inventory->GetLocalHostKey();
      }
   }
   return Plexo::MoRef::Create(TypeOf(Zeb::HostSystem::GetStaticType()), moId.empty() ? "ha-host" : moId);
}

Ref<PerformanceManager::ProviderSummary> HalPerfManager::QueryProviderSummary(Plexo::MoRef* entity)
{
   const int32_t refreshRate = QueryRefreshRate();
   Ref<PerformanceManager::ProviderSummary> summary(PerformanceManager::ProviderSummary::Create());
   summary->SetEntity(entity);
   summary->SetCurrentSupported(true);
   if (refreshRate > 0) {
      summary->SetRefreshRate(refreshRate);
   }
   return summary;
}

Ref<HalPerfManager::MetricIds> HalPerfManager::QueryAvailableMetric(Plexo::MoRef*, int32_t)
{
   Ref<MetricIds> ids(MetricIds::Create());
   for (int32_t counterId : kQuickStatCounters) {
      Ref<PerformanceManager::MetricId> id(PerformanceManager::MetricId::Create());
      id->SetCounterId(counterId);
      id->SetInstance("");
      ids->Append(id.Get());
   }
   return ids;
}

// The "normal" specs go in one QueryLatestSamples, each "csv" spec in its own
// QueryPerf; an entity the fake does not answer is left out.
Ref<HalPerfManager::EntityMetrics> HalPerfManager::QueryStats(QuerySpecs* specs)
{
   Ref<EntityMetrics> results(EntityMetrics::Create());
   const std::map<std::string, std::string> vmIds = LocalVmIds();
   Ref<Plexo::MoRef> hostEntity;
   Ref<MetricIds> hostIds(MetricIds::Create());
   Ref<MetricIds> vmMetricIds(MetricIds::Create());
   std::vector<std::pair<Ref<Plexo::MoRef>, std::string>> latestVms;
   std::vector<std::string> latestIds;
   int32_t intervalId = 20;
   for (int32_t at = 0; specs != nullptr && at < specs->GetLength(); ++at) {
      PerformanceManager::QuerySpec* spec = specs->GetAt(at);
      Plexo::MoRef* entity = spec->GetEntity();
      const bool isHost = entity->GetManagedType() == TypeOf(Zeb::HostSystem::GetStaticType());
      auto vmId = vmIds.find(entity->GetId());
      if (spec->IsSetIntervalId()) {
         intervalId = spec->GetIntervalId();
      }
      if (spec->GetFormat() != "csv") {
         if (isHost) {
            hostEntity = entity;
            hostIds = CopyIds(spec->GetMetricId());
         } else if (vmId != vmIds.end()) {
            latestVms.emplace_back(entity, vmId->second);
            latestIds.push_back(vmId->second);
            vmMetricIds = CopyIds(spec->GetMetricId());
         }
         continue;
      }
      if (vmId == vmIds.end()) {
         continue;
      }
      Ref<PerformanceManager::EntityMetric> answer;
      QueryPerf(vmId->second, spec->IsSetStartTime() ? spec->GetStartTime() : Lattix::System::DateTime(),
                spec->IsSetEndTime() ? spec->GetEndTime() : Lattix::System::DateTime(),
                spec->IsSetMaxSample() ? std::optional<int32_t>(spec->GetMaxSample()) : std::nullopt,
                *CopyIds(spec->GetMetricId()), answer);
      if (answer) {
         results->Append(ToCsv(entity, answer.Get()).Get());
      }
   }
   if (!hostEntity && latestVms.empty()) {
      return results;
   }
   LatestSamples latest;
   QueryLatestSamples(*hostIds, latestIds, *vmMetricIds, intervalId, latest);
   if (hostEntity && latest.host) {
      latest.host->SetEntity(hostEntity.Get());
      results->Append(latest.host.Get());
   }
   for (const auto& vm : latestVms) {
      auto found = latest.vms.find(vm.second);
      if (found != latest.vms.end() && found->second) {
         found->second->SetEntity(vm.first.Get());
         results->Append(found->second.Get());
      }
   }
   return results;
}

void HalPerfManager::QueryPerf(const std::string&, const Lattix::System::DateTime&, const Lattix::System::DateTime&,
                               const std::optional<int32_t>&, const MetricIds&,
                               Ref<PerformanceManager::EntityMetric>&)
{
   NoManager();
}

int32_t HalPerfManager::QueryRefreshRate()
{
   NoManager();
}

void HalPerfManager::QueryLatestSamples(const MetricIds&, const std::vector<std::string>&, const MetricIds&, int32_t,
                                        LatestSamples&)
{
   NoManager();
}

HalPerfManager& HalPerfManager::GetInstance()
{
   return Slot().Get();
}

void HalPerfManager::SetInstance(HalPerfManager* manager)
{
   Slot().Set(manager);
}
