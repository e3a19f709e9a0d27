#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agent/inventory/hal/StatsProvider.h"
#include "common/YoxMutex.h"
#include "common/YoxScheduledSingleCallback.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"
#include "lattix/system/DateTime.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/DataArray.h"

namespace Ivex {

// The quick-stats provider. The inventory makes one and tells it when the
// host agent connects and disconnects. While quick-stats subscriptions wait
// and the host agent is connected, one poll per host sampling period asks
// the host agent's performance manager (HalPerfManager) for the newest
// sample of the host and of every subscribed VM; the subscribers hear each
// new sample on the poll's thread. One-shot queries run on their own, at once.
class StatsProviderImpl : public Inventory::StatsProvider, public Lattix::WeakLinkableImpl<Lattix::ObjectImpl> {
public:
   using MetricIds = Plexo::DataArray<Zeb::PerformanceManager::MetricId>;

   // The host's counters asked for with the VMs': its uptime, which carries
   // the host's sample time and interval.
   static constexpr int32_t kUptimeCounter = 262144;
   // The guest heartbeat counter of a VM.
   static constexpr int32_t kHeartbeatCounter = 262145;
   // Seconds between polls while the host's sampling period is not known.
   static constexpr int32_t kDefaultPollSeconds = 20;

   StatsProviderImpl();

   // Under the provider's lock ("StatsProviderImpl::Stats", rank 1): marked
   // connected or disconnected, and the next poll scheduled. The first poll
   // after a disconnect fails every subscriber with NotConnectedException
   // and drops its subscription.
   void OnConnect();
   void OnDisconnect();
   bool IsConnected();

   // Schedules the next poll in both cases.
   bool SubscribeForQuickStats(const std::string& vmId, const QuickStatsCallback& callback) override;
   void UnsubscribeFromQuickStats(const std::string& vmId) override;

   // Records a performance query and returns; the query runs later against
   // the host agent's performance manager (HalPerfManager) and the callback
   // runs once, on a pool thread. A null callback is fatal.
   void QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                   const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                   const Lattix::Ref<MetricIds>& metricIds, const QueryCallback& callback) override;

   // Seconds; -1 until the host agent told it.
   int32_t GetRefreshRate();

protected:
   ~StatsProviderImpl() override;

private:
   using Subscriptions = std::map<std::string, QuickStatsCallback>;

   // With lock_ held: one period after the last poll's start (at once when
   // that has passed), a whole period before the first; nothing without a
   // subscription or before the first connection.
   void ScheduleNextPoll();
   void Poll();
   // Serves the subscriptions it takes out of waiting; the rest are VMs
   // the inventory does not know.
   void RunQueries(Subscriptions& waiting);
   // The refresh rate, asked for until the host agent gives one.
   int32_t ReadRefreshRate();
   void ProcessHostQuickStats(Zeb::PerformanceManager::EntityMetric* answer, const Lattix::Exception* error);
   void ProcessVmQuickStats(const QuickStatsCallback& callback, const std::string& vmId, const std::string& moId,
                            Zeb::PerformanceManager::EntityMetric* answer, const Lattix::Exception* error);

   Lattix::Ref<MetricIds> hostMetricIds_;
   Lattix::Ref<MetricIds> vmMetricIds_;
   int32_t refreshRateSec_ = -1;
   // Monotonic microseconds; -1 before the first connected poll.
   int64_t lastPollStartUs_ = -1;
   // The two below belong to the poll, which never runs twice at a time.
   bool hostSampleValid_ = false;
   Lattix::Ref<Zeb::PerformanceManager::SampleInfo> lastHostSample_;
   Lattix::Ref<YoxMutex> lock_;
   // Made by the first OnConnect; reaches the provider through a weak link.
   Lattix::Ref<YoxScheduledSingleCallback> pollCallback_;
   Subscriptions quickStatsSubscriptions_;
   bool connected_ = false;
};

} // namespace Ivex
