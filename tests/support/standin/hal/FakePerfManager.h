#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/inventory/hal/HalPerfManager.h"
#include "tests/support/standin/hal/FakeHost.h"

namespace OvoStandin {
namespace Hal {

// One series of a VM's answer: its counter and instance and the samples,
// oldest first. A series that is not an integer series carries the same
// samples as text.
struct PerfSeries {
   int32_t counterId = 0;
   std::string instance;
   std::vector<int64_t> values;
   bool integerSeries = true;
};

// A VM's newest quick-statistics sample as the host agent answers it: the
// last value of its heartbeat (262145) and uptime (262144) series, a missing
// value leaving its series out.
struct QuickStatsSample {
   std::optional<int64_t> hbValue;
   std::optional<int64_t> uptime;
   // The sample is of the sampling period before the host's.
   bool stale = false;
};

// The fake host's performance manager. It answers a query with the series
// the test scripted for the VM id, as they are (the script is the host
// agent's answer, asked-for counters or not), each cut to its last
// maxSamples samples. A VM without a script gets no answer at all; a script
// of nullopt gets an answer without a series list.
// Like the host's other immediate calls it needs the connection, takes the
// faults injected for Op::QueryStats and is journalled before it returns or
// throws: "HalCall host=<id> op=QueryStats target=<vm id>
// metrics=<counter>:<instance>,… samples=<n>|none seconds=<end−start>
// result=ok|<fault type>".
//
// Quick statistics: the host samples every sampling period of the clock
// seam's wall clock (a sample is stamped with the start of its period) and
// answers the newest sample of the host (its uptime) and of each VM with a
// script; a VM without one is left out of the answer. The provider summary
// gives the refresh rate (20 s unless set). Both calls are journalled like
// QueryStats, as op=QueryProviderSummary target=<host id> and
// op=QueryQuickStats target=<vm id>,… interval=<n>, and take the faults
// injected for their op.
class FakePerfManager : public HalPerfManager {
public:
   explicit FakePerfManager(FakeHost::Core& core) : core_(core) {}

   void SetSeries(const std::string& vmId, const std::optional<std::vector<PerfSeries>>& series);
   void ClearSeries(const std::string& vmId);

   void SetQuickStats(const std::string& vmId, const QuickStatsSample& sample);
   void ClearQuickStats(const std::string& vmId);
   // Seconds; nullopt: a summary without a refresh rate.
   void SetRefreshRate(const std::optional<int32_t>& seconds);
   // The interval the host's samples carry (seconds, as the refresh rate
   // unless set); the host samples at the refresh rate all the same.
   void SetSampleInterval(const std::optional<int32_t>& seconds);
   // The host stops sampling: every answer carries the newest sample taken
   // before, until sampling resumes.
   void SetSamplingStopped(bool stopped);

   void QueryPerf(const std::string& entityId, const Lattix::System::DateTime& start,
                  const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                  const MetricIds& metricIds, Lattix::Ref<Zeb::PerformanceManager::EntityMetric>& out) override;
   int32_t QueryRefreshRate() override;
   void QueryLatestSamples(const MetricIds& hostMetricIds, const std::vector<std::string>& vmIds,
                           const MetricIds& vmMetricIds, int32_t intervalId, LatestSamples& out) override;

private:
   // With lock_ held: the start of the newest sampling period, UTC micros.
   int64_t SampleTimeLocked();

   FakeHost::Core& core_;
   std::mutex lock_;
   std::map<std::string, std::optional<std::vector<PerfSeries>>> scripts_;
   std::map<std::string, QuickStatsSample> quickStats_;
   std::optional<int32_t> refreshRate_ = 20;
   std::optional<int32_t> sampleInterval_;
   std::optional<int64_t> stoppedAt_;
};

} // namespace Hal
} // namespace OvoStandin
