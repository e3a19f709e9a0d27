#pragma once

#include <cstdint>
#include <functional>
#include <list>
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
#include "plexo/typeSystem/MoRef.h"

namespace Ivex {

// The quick-stats provider. The inventory makes one and tells it when the
// host agent connects and disconnects. While connected, one poll per host
// sampling period asks the host agent's performance manager (HalPerfManager)
// for the newest sample of the host and of every subscribed VM, queues the
// host's load with the inventory, tells the subscribers of each new sample
// and runs the waiting one-shot queries. Callbacks run on the poll's thread,
// without the provider's lock.
class StatsProviderImpl : public Inventory::StatsProvider, public Lattix::WeakLinkableImpl<Lattix::ObjectImpl> {
public:
   using MetricIds = Plexo::DataArray<Zeb::PerformanceManager::MetricId>;

   // Host counters: CPU load (MHz), memory load (KiB), uptime.
   static constexpr int32_t kCpuLoadCounter = 5;
   static constexpr int32_t kMemLoadCounter = 65611;
   static constexpr int32_t kUptimeCounter = 262144;
   // The guest heartbeat counter of a VM.
   static constexpr int32_t kHeartbeatCounter = 262145;
   // Seconds between polls while the host's sampling period is not known.
   static constexpr int32_t kDefaultPollSeconds = 20;

   // One waiting one-shot query.
   class StatsQuerySpec : public Lattix::ObjectImpl {
   public:
      std::string vmId;
      std::optional<Lattix::System::DateTime> startTime;
      std::optional<Lattix::System::DateTime> endTime;
      std::optional<int32_t> maxSample;
      Lattix::Ref<MetricIds> metricIds;
      QueryCallback callback;

   protected:
      ~StatsQuerySpec() override = default;
   };

   StatsProviderImpl();

   // Under the provider's lock ("StatsProviderImpl::Stats", rank 1): marked
   // connected or disconnected, and the next poll scheduled. The first poll
   // after a disconnect fails every waiting client with
   // NotConnectedException and drops the subscriptions.
   void OnConnect();
   void OnDisconnect();
   bool IsConnected();

   // Schedules the next poll in both cases.
   bool SubscribeForQuickStats(const std::string& vmId, const QuickStatsCallback& callback) override;
   // Schedules nothing.
   void UnsubscribeFromQuickStats(const std::string& vmId) override;

   // Waits for the next poll, which calls the callback once. A null counter
   // list is fatal.
   void QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                   const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                   const Lattix::Ref<MetricIds>& metricIds, const QueryCallback& callback) override;

   // Seconds: the stored refresh rate, else the host agent's (stored when it
   // gives one); -1 while unknown. Throws the host agent's error.
   int32_t GetRefreshRate();

protected:
   ~StatsProviderImpl() override;

private:
   using Subscriptions = std::map<std::string, QuickStatsCallback>;
   using Queries = std::list<Lattix::Ref<StatsQuerySpec>>;
   // Called with the result entity's answer or with the error.
   using Handler = std::function<void(Zeb::PerformanceManager::EntityMetricBase* answer,
                                      const Lattix::Exception* error)>;
   using Handlers = std::map<std::string, Handler>;
   using Specs = Plexo::DataArray<Zeb::PerformanceManager::QuerySpec>;

   // With lock_ held.
   void ScheduleNextPoll();
   void Poll();
   // Serves the subscriptions and queries it takes out of the local copies;
   // the rest are VMs the inventory does not know.
   void RunQueries(Subscriptions& subscriptions, Queries& queries);
   void GenerateQuickStatsQuery(int32_t refreshRate, Subscriptions& subscriptions, Specs& specs,
                                Handlers& handlers);
   void GenerateStatsQuery(int32_t refreshRate, Queries& queries, Specs& specs, Handlers& handlers);
   Lattix::Ref<MetricIds> GetQuickStatsMetrics(Plexo::MoRef* entity, int32_t refreshRate);
   void ProcessHostQuickStats(Zeb::PerformanceManager::EntityMetricBase* answer, const Lattix::Exception* error);
   void ProcessVmQuickStats(const QuickStatsCallback& callback, const std::string& vmId,
                            Zeb::PerformanceManager::EntityMetricBase* answer, const Lattix::Exception* error);
   void ProcessStatsResult(const StatsQuerySpec& query, Zeb::PerformanceManager::EntityMetricBase* answer,
                           const Lattix::Exception* error);

   Lattix::Ref<MetricIds> hostMetricIds_;
   Lattix::Ref<MetricIds> vmMetricIds_;
   int32_t refreshRateSec_ = -1;
   // Monotonic microseconds; -1 before the first connected poll.
   int64_t lastPollStartUs_ = -1;
   bool hostMetricsResolved_ = false;
   bool vmMetricsResolved_ = false;
   // The two below belong to the poll, which never runs twice at a time.
   bool hostSampleValid_ = false;
   Lattix::Ref<Zeb::PerformanceManager::SampleInfo> lastHostSample_;
   Lattix::Ref<YoxMutex> lock_;
   // Made by the first OnConnect; reaches the provider through a weak link.
   Lattix::Ref<YoxScheduledSingleCallback> pollCallback_;
   Subscriptions quickStatsSubscriptions_;
   Queries pendingQueries_;
   bool connected_ = false;
};

} // namespace Ivex
