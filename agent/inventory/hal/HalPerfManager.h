#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

// The host agent's performance manager, as far as the agent uses it.
//
// The quick-stats provider uses the first four calls, which are the
// performance manager's own. The default manager makes them on the
// connection's performance manager; while the connection holds none (or no
// host object) each throws Plexo::Fault::HostCommunication.
//
// The three calls after them are the in-process fake host's form (by VM id);
// a manager that gives only those gets the first four from them.
class HalPerfManager {
public:
   using MetricIds = Plexo::DataArray<Zeb::PerformanceManager::MetricId>;
   using QuerySpecs = Plexo::DataArray<Zeb::PerformanceManager::QuerySpec>;
   using EntityMetrics = Plexo::DataArray<Zeb::PerformanceManager::EntityMetricBase>;

   // The newest samples of one quick-statistics query.
   struct LatestSamples {
      // Null when the host agent returned nothing for the host.
      Lattix::Ref<Zeb::PerformanceManager::EntityMetric> host;
      // By VM id; a VM the host agent returned nothing for is missing.
      std::map<std::string, Lattix::Ref<Zeb::PerformanceManager::EntityMetric>> vms;
   };

   virtual ~HalPerfManager() = default;

   // The local host's reference; null while not connected.
   virtual Lattix::Ref<Plexo::MoRef> GetHostEntity();
   virtual Lattix::Ref<Zeb::PerformanceManager::ProviderSummary> QueryProviderSummary(Plexo::MoRef* entity);
   // The entity's counters at the interval, no begin or end time.
   virtual Lattix::Ref<MetricIds> QueryAvailableMetric(Plexo::MoRef* entity, int32_t intervalId);
   virtual Lattix::Ref<EntityMetrics> QueryStats(QuerySpecs* specs);

   // The samples of the counters for the entity (a VM id) between start and
   // end, at most maxSamples of each when given. Throws the host agent's
   // fault; without a host agent Plexo::Fault::HostCommunication.
   virtual void QueryPerf(const std::string& entityId, const Lattix::System::DateTime& start,
                          const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                          const MetricIds& metricIds,
                          Lattix::Ref<Zeb::PerformanceManager::EntityMetric>& out);

   // The host's real-time sampling period in seconds, the refresh rate of
   // its performance provider summary; -1 when the summary gives none.
   // Throws as QueryPerf.
   virtual int32_t QueryRefreshRate();

   // In one call, the newest sample (one, at the interval) of hostMetricIds
   // for the host and of vmMetricIds for each VM (by VM id). Throws as
   // QueryPerf.
   virtual void QueryLatestSamples(const MetricIds& hostMetricIds, const std::vector<std::string>& vmIds,
                                   const MetricIds& vmMetricIds, int32_t intervalId, LatestSamples& out);

   // The installed manager; by default the connection's.
   static HalPerfManager& GetInstance();
   // Null restores the default. The object must outlive every use of it.
   static void SetInstance(HalPerfManager* manager);
};
