#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/YoxMutex.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {

// The quick-stats provider. The inventory makes one and tells it when the
// host agent connects and disconnects; the polling itself belongs to the
// host layer.
class StatsProviderImpl : public Lattix::ObjectImpl {
public:
   StatsProviderImpl();

   // Under the provider's lock ("StatsProviderImpl::Stats", rank 1): marked
   // connected or disconnected.
   void OnConnect();
   void OnDisconnect();
   bool IsConnected();

   // The entity id, the answer or null, the error or null.
   using QueryCallback = std::function<void(const std::string& entityId,
                                            Zeb::PerformanceManager::EntityMetric* answer,
                                            const Lattix::Exception* error)>;
   // Records a performance query and returns; the query runs later against
   // the host agent's performance manager (HalPerfManager) and the callback
   // runs once, on a pool thread. A null callback is fatal.
   void QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                   const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                   const Lattix::Ref<Plexo::DataArray<Zeb::PerformanceManager::MetricId>>& metricIds,
                   const QueryCallback& callback);

protected:
   ~StatsProviderImpl() override = default;

private:
   Lattix::Ref<YoxMutex> lock_;
   bool connected_ = false;
};

} // namespace Ivex
