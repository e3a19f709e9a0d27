/*
 * Creates counter queries, hands out references to them and lists those still alive. Each creation
 * holds the write lock while it builds the counter query, describes it, takes an identifier and
 * lists the served object. The list holds plain pointers while each query holds a counted
 * reference back to the registry, so the two form no ownership cycle. A query leaves the list
 * through RemoveQuery, called from its Destroy.
 */
#include "profiling/MoProfilerRegistry.h"

#include <algorithm>

#include "common/YoxPlexo.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"
#include "lattix/perfCounter/Query.h"
#include "lattix/system/RWLockGuard.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "profiling/MoProfilerQuery.h"

namespace {

using Lattix::Service::Logger;

const char* const kQueryIdPrefix = "internal-profiler-query-";

} // namespace

MoProfilerRegistry::MoProfilerRegistry(Logger* logger, const std::string& id)
   : YoxMoMutexed(id, kLockRank, true, false), logger_(logger), counterRegistry_(Lattix::PerfCounter::GetRegistry())
{
   LATTIX_ASSERT(logger != nullptr);
   YoxPlexo::RegisterManagedObject(this, id);
}

MoProfilerRegistry::~MoProfilerRegistry()
{
   // Each query holds its registry: a registry goes only once none is listed.
   LATTIX_ASSERT(queries_.empty());
}

Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> MoProfilerRegistry::GetQuery()
{
   // Keeps queries from being removed while the plain pointers are followed.
   Lattix::System::ReadLockGuard hold(this);
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> references(Plexo::DataArray<Plexo::MoRef>::Create());
   for (MoProfilerQuery* query : queries_) {
      references->AppendElement(query->GetMoRef().Get());
   }
   return references;
}

Lattix::Ref<Plexo::Array<std::string>> MoProfilerRegistry::EnumeratePath(const std::string& path)
{
   Lattix::System::ReadLockGuard hold(this);
   std::vector<std::string> names;
   counterRegistry_->EnumeratePath(path, names);
   Lattix::Ref<Plexo::Array<std::string>> listed(Plexo::Array<std::string>::Create());
   for (const std::string& name : names) {
      listed->Append(name);
   }
   return listed;
}

// Both kinds draw on one counter: a regex query made first ends in "regex0", and a names query
// made next ends in "names1". The increment is not atomic, hence the write lock.
std::string MoProfilerRegistry::NextQueryId(const char* kind)
{
   return Lattix::FormatToString("%1%2%3", kQueryIdPrefix, kind, queryCounter_++);
}

// Expects the write lock to be held. The query registered itself in its constructor, and that
// registration keeps it alive once the creator's local reference is gone.
Lattix::Ref<Plexo::MoRef> MoProfilerRegistry::AddQuery(MoProfilerQuery* query)
{
   queries_.push_back(query);
   return query->GetMoRef();
}

Lattix::Ref<Plexo::MoRef> MoProfilerRegistry::CreateRegexQuery(const std::string& regex, bool caseSensitive)
{
   Lattix::System::WriteLockGuard hold(this);
   Lattix::Ref<Lattix::PerfCounter::Query> counterQuery;
   // Runs before an identifier is taken and anything is registered, so an exception here leaves
   // the counter and the list as they were.
   counterRegistry_->CreateRegexQuery(regex, caseSensitive, counterQuery);
   Lattix::Ref<Yox::Profiler::Query::RegexInfo> info(Yox::Profiler::Query::RegexInfo::Create());
   info->SetRegex(regex);
   info->SetCaseSensitive(caseSensitive);
   std::string id = NextQueryId("regex");
   Lattix::Ref<MoProfilerQuery> query(new MoProfilerQuery(logger_.Get(), id, this, counterQuery.Get(), info.Get()));
   if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_VERBOSE,
                  "CreateRegexQuery created query '%1' with regex='%2' caseSensitive='%3'", id, regex, caseSensitive);
   }
   return AddQuery(query.Get());
}

Lattix::Ref<Plexo::MoRef> MoProfilerRegistry::CreateNamesQuery(Plexo::Array<std::string>* names)
{
   Lattix::System::WriteLockGuard hold(this);
   std::vector<std::string> list;
   // A null array counts as an empty list of names.
   for (int32_t index = 0; names != nullptr && index < names->GetLength(); ++index) {
      list.push_back(names->GetAt(index));
   }
   Lattix::Ref<Lattix::PerfCounter::Query> counterQuery;
   counterRegistry_->CreateNamesQuery(list, counterQuery);
   Lattix::Ref<Yox::Profiler::Query::NamesInfo> info(Yox::Profiler::Query::NamesInfo::Create());
   // The description gets the caller's array itself, null included, not the copied list.
   info->SetNames(names);
   std::string id = NextQueryId("names");
   Lattix::Ref<MoProfilerQuery> query(new MoProfilerQuery(logger_.Get(), id, this, counterQuery.Get(), info.Get()));
   if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_VERBOSE)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_VERBOSE, "CreateNamesQuery created query '%1' with %2 names",
                  id, static_cast<int64_t>(list.size()));
   }
   return AddQuery(query.Get());
}

// Works on the process's published counters; the queries made here stay listed.
void MoProfilerRegistry::ClearAll()
{
   Lattix::PerfCounter::GetPublishedAccumulatorMap()->ClearAll();
}

// Reached from a query's Destroy with that query's lock already held, so code here must not wait
// for a query's lock.
void MoProfilerRegistry::RemoveQuery(MoProfilerQuery* query)
{
   Lattix::System::WriteLockGuard hold(this);
   auto found = std::find(queries_.begin(), queries_.end(), query);
   if (found != queries_.end()) {
      queries_.erase(found);
   }
}
