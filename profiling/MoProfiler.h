#pragma once

#include <string>

#include "common/YoxMoBase.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"
#include "plexo/schema/Pandl/yox.profiler.h"

class MoProfilerRegistry;

// The served profiler: its counter registry object and the process statistics
// as text. Collection switching and the management agent's scores are the
// agent's subclass's.
class MoProfiler : public virtual Yox::Profiler::Profiler,
                   public Lattix::PerfCounter::LwStatsProvider,
                   public YoxMoMutexed {
public:
   static constexpr int32_t kLockRank = 7;

   // Creates the registry "internal-profiler-registry".
   MoProfiler(const std::string& id, Lattix::Service::Logger* logger);

   // yox.profiler.Profiler
   Lattix::Ref<Plexo::MoRef> GetPerfCounterRegistry() override;
   // This object's statistics report as text.
   std::string GetObjectScores() override;
   std::string GetRefTrackerScores() override;
   // The text of a builder nothing fills: there is no heap walk.
   std::string GetHeapInformation() override;

   // "MoRegistryStats" (the served objects), "SessionStats" (the session pool),
   // with "debug.heapWalkEnabled" the empty "SystemStats/Heap", and
   // "SystemStats" (thread pool, operation queues, HTTP connection pool).
   void GetStats(Lattix::PerfCounter::LwStatsBuilder& builder) override;

protected:
   ~MoProfiler() override;

private:
   Lattix::Ref<MoProfilerRegistry> registry_;
};
