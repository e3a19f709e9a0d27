#pragma once

#include <cstdint>
#include <string>

#include "common/YoxMoBase.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Query.h"
#include "plexo/schema/Pandl/yox.profiler.h"

class MoProfilerRegistry;

// One served query of the profiler registry over the process counters: its
// description (names or a regular expression), its execution, its end.
class MoProfilerQuery : public virtual Yox::Profiler::Query, public YoxMoMutexed {
public:
   static constexpr int32_t kLockRank = 6;

   // Registers itself; the logger is required.
   MoProfilerQuery(Lattix::Service::Logger* logger, const std::string& id, MoProfilerRegistry* registry,
                   Lattix::PerfCounter::Query* counterQuery, Yox::Profiler::Query::Info* info);

   // yox.profiler.Query
   Lattix::Ref<Yox::Profiler::Query::Info> GetInfo() override;
   // One result per matching counter in name order: its name, kind ("gauge64"
   // for kind 1, else "counter64"), bounds and value as far as they are set.
   Lattix::Ref<Plexo::DataArray<Yox::Profiler::QueryResult>> Execute() override;
   // Leaves the registry's list and the server; its reference resolves no more.
   void Destroy() override;

protected:
   ~MoProfilerQuery() override;

private:
   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<MoProfilerRegistry> registry_;
   Lattix::Ref<Lattix::PerfCounter::Query> counterQuery_;
   Lattix::Ref<Yox::Profiler::Query::Info> info_;
};
