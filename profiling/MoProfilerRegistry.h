#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/YoxMoBase.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Registry.h"
#include "plexo/schema/Pandl/yox.profiler.h"

class MoProfilerQuery;

// The served "internal-profiler-registry": lists the process's counter paths
// and makes queries over them, each a served object of its own named
// "internal-profiler-query-<regex|names><n>" (n counts every query made).
// Lock order: a query's lock before the registry's.
class MoProfilerRegistry : public virtual Yox::Profiler::Registry, public YoxMoMutexed {
public:
   static constexpr int32_t kLockRank = 5;

   // Registers itself; the logger is required.
   MoProfilerRegistry(Lattix::Service::Logger* logger, const std::string& id);

   // yox.profiler.Registry
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> GetQuery() override;
   Lattix::Ref<Plexo::Array<std::string>> EnumeratePath(const std::string& path) override;
   Lattix::Ref<Plexo::MoRef> CreateNamesQuery(Plexo::Array<std::string>* names) override;
   Lattix::Ref<Plexo::MoRef> CreateRegexQuery(const std::string& regex, bool caseSensitive) override;
   // Unpublishes every published counter.
   void ClearAll() override;

   // A destroyed query leaves the list; one not listed is ignored.
   void RemoveQuery(MoProfilerQuery* query);

protected:
   // Destroys the queries still listed, then unregisters itself.
   ~MoProfilerRegistry() override;

private:
   // Under the write lock: the next query's identifier, the counter raised.
   std::string NextQueryId(const char* kind);
   Lattix::Ref<Plexo::MoRef> AddQuery(MoProfilerQuery* query);

   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Lattix::PerfCounter::Registry> counterRegistry_;
   // Owned by the server's registry while registered.
   std::vector<MoProfilerQuery*> queries_;
   int32_t queryCounter_ = 0;
};
