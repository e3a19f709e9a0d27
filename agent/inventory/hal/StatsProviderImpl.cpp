#include "agent/inventory/hal/StatsProviderImpl.h"

#include <exception>
#include <memory>

#include "agent/inventory/hal/HalPerfManager.h"
#include "common/WorkItem.h"
#include "lattix/main/Panic.h"

namespace Ivex {

StatsProviderImpl::StatsProviderImpl() : lock_(new YoxMutex("StatsProviderImpl::Stats", 1)) {}

void StatsProviderImpl::OnConnect()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   connected_ = true;
}

void StatsProviderImpl::OnDisconnect()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   connected_ = false;
}

bool StatsProviderImpl::IsConnected()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   return connected_;
}

// The query runs on a pool thread so the caller never waits for the host
// agent; whatever the performance manager throws reaches the callback.
void StatsProviderImpl::QueryStats(const std::string& entityId, const Lattix::System::DateTime& start,
                                   const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                                   const Lattix::Ref<Plexo::DataArray<Zeb::PerformanceManager::MetricId>>& metricIds,
                                   const QueryCallback& callback)
{
   LATTIX_ASSERT(static_cast<bool>(callback));
   using MetricIds = Plexo::DataArray<Zeb::PerformanceManager::MetricId>;
   Lattix::Ref<MetricIds> ids = metricIds ? metricIds : Lattix::Ref<MetricIds>(MetricIds::Create());
   ScheduleWorkItem([entityId, start, end, maxSamples, ids, callback]() {
      Lattix::Ref<Zeb::PerformanceManager::EntityMetric> answer;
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

} // namespace Ivex
