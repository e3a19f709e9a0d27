#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace KelpdStandin {

// The stand-in's performance manager: QueryPerfProviderSummary,
// QueryAvailablePerfMetric and QueryPerf over scripted values.
//
// The host offers counters 5, 65611 and 262144, a VM 262145 and 262144 (all
// with instance ""). A counter's value is a list, oldest first; a counter
// without one is left out of the answers. Samples are one refresh period
// apart and the newest is stamped with the sample time: the host's is the
// start of the current refresh period on the wall clock unless pinned; a
// VM's is the host's unless pinned. A "normal" spec gets at most maxSample
// (default all) newest samples as integer series, a "csv" spec the same in
// the comma-separated form; an unknown entity gets no result. QueryPerf may
// be set to answer late.
class StandinPerf {
public:
   static StandinPerf& Instance();

   // Runs one call of the performance manager; outcome "ok" or the refusal.
   void Call(const Plexo::ManagedMethod* method, const Plexo::MethodArguments& arguments,
             Lattix::Ref<Plexo::Any>& result, std::string& outcome);

   // The "perf" control command's arguments; "ok" or throws
   // std::invalid_argument.
   std::string Command(const std::string& arguments);

private:
   using Values = std::map<int32_t, std::vector<int64_t>>;

   int64_t HostTimeLocked();
   int32_t PeriodLocked() const { return refreshRate_ && *refreshRate_ > 0 ? *refreshRate_ : 20; }

   std::mutex lock_;
   std::optional<int32_t> refreshRate_ = 20;
   Values host_ = {{5, {1000}}, {65611, {4096 * 1024}}, {262144, {864000}}};
   std::map<std::string, Values> vms_;
   std::optional<int64_t> hostTime_;
   std::map<std::string, int64_t> vmTimes_;
   // QueryPerf answers this much later.
   std::atomic<int32_t> delayMillis_{0};
};

} // namespace KelpdStandin
