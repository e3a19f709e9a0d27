/*
 * Serves one counter query as a managed object that registers itself on construction. Execute runs
 * the wrapped counter query and converts its result map into schema objects, while Destroy takes
 * the object out of the registry's list and off the server. Readers share the object's lock and
 * Destroy takes it exclusively, so it waits for executions in progress.
 */
#include "profiling/MoProfilerQuery.h"

#include "common/YoxPlexo.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/Metadata.h"
#include "lattix/system/RWLockGuard.h"
#include "plexo/typeSystem/DataArray.h"
#include "profiling/MoProfilerRegistry.h"

namespace {

using Lattix::Service::Logger;

// The schema's values of yox.profiler.CounterType, in order.
const Yox::Profiler::CounterType kCounter64 = static_cast<Yox::Profiler::CounterType>(0);
const Yox::Profiler::CounterType kGauge64 = static_cast<Yox::Profiler::CounterType>(1);
// The counter library's own number for a gauge, compared with GetType; kept apart from the
// schema's enum although both are 1.
const int32_t kGaugeKind = 1;

// Without counter metadata the result still gets a usable description: the map's key as its name,
// the counter64 type and no bounds.
Lattix::Ref<Yox::Profiler::Metadata> MakeMetadata(const std::string& name,
                                                  const Lattix::PerfCounter::Metadata* counter)
{
   Lattix::Ref<Yox::Profiler::Metadata> metadata(Yox::Profiler::Metadata::Create());
   metadata->SetName(counter != nullptr ? counter->GetName() : name);
   metadata->SetTypeField(counter != nullptr && counter->GetType() == kGaugeKind ? kGauge64 : kCounter64);
   // An unset bound is left out instead of being sent as zero, which a client could take for a
   // real limit.
   if (counter != nullptr && counter->GetMinValue().IsSet()) {
      metadata->SetMinValue(counter->GetMinValue().GetValue());
   }
   if (counter != nullptr && counter->GetMaxValue().IsSet()) {
      metadata->SetMaxValue(counter->GetMaxValue().GetValue());
   }
   return metadata;
}

} // namespace

MoProfilerQuery::MoProfilerQuery(Logger* logger, const std::string& id, MoProfilerRegistry* registry,
                                 Lattix::PerfCounter::Query* counterQuery, Yox::Profiler::Query::Info* info)
   : YoxMoMutexed(id, kLockRank, true, false),
     logger_(logger),
     registry_(registry),
     counterQuery_(counterQuery),
     info_(info)
{
   LATTIX_ASSERT(logger != nullptr);
   YoxPlexo::RegisterManagedObject(this, id);
}

MoProfilerQuery::~MoProfilerQuery() = default;

Lattix::Ref<Yox::Profiler::Query::Info> MoProfilerQuery::GetInfo()
{
   Lattix::System::ReadLockGuard hold(this);
   return info_;
}

Lattix::Ref<Plexo::DataArray<Yox::Profiler::QueryResult>> MoProfilerQuery::Execute()
{
   Lattix::System::ReadLockGuard hold(this);
   Lattix::PerfCounter::QueryResultMap results;
   counterQuery_->Execute(results);
   if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_VERBOSE, "Executed query with %1 results",
                  static_cast<int64_t>(results.size()));
   }
   Lattix::Ref<Plexo::DataArray<Yox::Profiler::QueryResult>> answered(
      Yox::Profiler::QueryResult::CreateArray());
   for (const auto& entry : results) {
      Lattix::Ref<Yox::Profiler::QueryResult> result(Yox::Profiler::QueryResult::Create());
      result->SetMetadata(MakeMetadata(entry.first, entry.second->GetMetadata()).Get());
      // A counter without a value still yields a result, with its metadata alone.
      if (entry.second->GetValue().IsSet()) {
         result->SetValue(entry.second->GetValue().GetValue());
      }
      answered->AppendElement(result.Get());
   }
   return answered;
}

void MoProfilerQuery::Destroy()
{
   Lattix::System::WriteLockGuard hold(this);
   if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_VERBOSE, "Destroy query");
   }
   // Leaves the list before the server lets go of the object: the registry lists plain pointers,
   // and one left behind could dangle. This call takes the registry's write lock while the query's
   // own is held, which fixes the order of the two locks.
   registry_->RemoveQuery(this);
   YoxPlexo::UnregisterManagedObject(this);
}
