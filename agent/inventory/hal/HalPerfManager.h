#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/DataArray.h"

// The host agent's performance manager, as far as the agent uses it.
class HalPerfManager {
public:
   using MetricIds = Plexo::DataArray<Zeb::PerformanceManager::MetricId>;

   virtual ~HalPerfManager() = default;

   // The samples of the counters for the entity (a VM id) between start and
   // end, at most maxSamples of each when given. Throws the host agent's
   // fault; without a host agent Plexo::Fault::HostCommunication.
   virtual void QueryPerf(const std::string& entityId, const Lattix::System::DateTime& start,
                          const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                          const MetricIds& metricIds,
                          Lattix::Ref<Zeb::PerformanceManager::EntityMetric>& out) = 0;

   // The installed manager; without a host agent every call throws.
   static HalPerfManager& GetInstance();
   // Null restores the default. The object must outlive every use of it.
   static void SetInstance(HalPerfManager* manager);
};
