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
class FakePerfManager : public HalPerfManager {
public:
   explicit FakePerfManager(FakeHost::Core& core) : core_(core) {}

   void SetSeries(const std::string& vmId, const std::optional<std::vector<PerfSeries>>& series);
   void ClearSeries(const std::string& vmId);

   void QueryPerf(const std::string& entityId, const Lattix::System::DateTime& start,
                  const Lattix::System::DateTime& end, const std::optional<int32_t>& maxSamples,
                  const MetricIds& metricIds, Lattix::Ref<Zeb::PerformanceManager::EntityMetric>& out) override;

private:
   FakeHost::Core& core_;
   std::mutex lock_;
   std::map<std::string, std::optional<std::vector<PerfSeries>>> scripts_;
};

} // namespace Hal
} // namespace OvoStandin
