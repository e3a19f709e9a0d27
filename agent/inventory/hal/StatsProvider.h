#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/inventory/hal/QuickStats.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {
namespace Inventory {

// The host's performance samples as the agent's modules read them: quick
// statistics of subscribed VMs, once per sampling period, and one-shot
// queries. Callbacks run on the provider's threads, never on the caller's.
class StatsProvider : public virtual Lattix::Object {
public:
   class NotConnectedException : public Lattix::Exception {
   public:
      NotConnectedException() : Lattix::Exception("Stats provider is not connected") {}
      LATTIX_EXCEPTION_CLONE_THROW(NotConnectedException)
   };
   class EntityNotFoundException : public Lattix::Exception {
   public:
      EntityNotFoundException() : Lattix::Exception("Entity with stats is not found") {}
      LATTIX_EXCEPTION_CLONE_THROW(EntityNotFoundException)
   };

   // The VM id, the record or null, the error or null.
   using QuickStatsCallback =
      std::function<void(const std::string& vmId, QuickStats* stats, const Lattix::Exception* error)>;
   // The entity id, the answer or null, the error or null.
   using QueryCallback = std::function<void(const std::string& entityId,
                                            Zeb::PerformanceManager::EntityMetric* answer,
                                            const Lattix::Exception* error)>;

   // False when the VM already has a subscription: that one stays and this
   // callback is never called.
   virtual bool SubscribeForQuickStats(const std::string& vmId, const QuickStatsCallback& callback) = 0;
   // No callback for the VM after this returns, but one already under way.
   virtual void UnsubscribeFromQuickStats(const std::string& vmId) = 0;
   virtual void QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                           const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                           const Lattix::Ref<Plexo::DataArray<Zeb::PerformanceManager::MetricId>>& metricIds,
                           const QueryCallback& callback) = 0;

protected:
   virtual ~StatsProvider() = default;
};

} // namespace Inventory
} // namespace Ivex
