/*
 * Keeps one published accumulator per name and folds the contents of stats builders into them. A
 * name seen for the first time gets a wrapper that is published at once; later merges add to that
 * same wrapper. The map's mutex is held across publishing and merging, so the locks are taken in
 * the order map, then registry or accumulator. Exceptions of the library's type raised while
 * publishing, unpublishing or merging end as warnings in the log.
 */
#include "lattix/perfCounter/PublishedAccumulatorMap.h"

#include <atomic>

#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace PerfCounter {

namespace {

std::atomic<PublishedAccumulatorMap*> g_map{nullptr};

void LogWarning(const char* format, const std::string& name, const Exception& e)
{
   Service::Logger* logger = Service::GetDefaultLoggerAtAnyStage();
   if (logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING)) {
      Service::Logger::Log(logger, Service::LOG_WARNING, format, name, e);
   }
}

} // namespace

// Threads that race on the first call may each build a map, but the exchange lets one win. A loser
// drops the sole reference to its own map and returns the winner's, which the failed exchange left
// in expected.
PublishedAccumulatorMap* GetPublishedAccumulatorMap()
{
   PublishedAccumulatorMap* map = g_map.load(std::memory_order_acquire);
   if (map != nullptr) {
      return map;
   }
   PublishedAccumulatorMap* created = new PublishedAccumulatorMap(GetRegistry());
   created->IncRef();
   PublishedAccumulatorMap* expected = nullptr;
   if (g_map.compare_exchange_strong(expected, created, std::memory_order_acq_rel)) {
      return created;
   }
   created->DecRef();
   return expected;
}

PublishedAccumulatorMap::PublishedAccumulatorMap(Registry* registry) : registry_(registry)
{
   System::GetSystemFactory()->CreateMutex(kLockRank, lock_);
}

Ref<PublishedAccumulator> PublishedAccumulatorMap::GetOrCreate(const std::string& name, const FactoryBase& factory)
{
   System::LockGuard guard(*lock_);
   Ref<PublishedAccumulator>& entry = table_[name];
   if (entry.IsNull()) {
      Ref<LwAccumulator> accumulator;
      factory.Create(accumulator);
      // Named before it is wrapped, because the wrapper's constructor takes its name from the
      // inner accumulator.
      accumulator->SetName(name);
      entry = new PublishedAccumulator(accumulator.Get());
      try {
         entry->Publish(*registry_);
      } catch (const Exception& e) {
         // The entry stays in the table after a failure: it still accumulates, and later calls
         // return it without another attempt to publish.
         LogWarning("While publishing ctr %1: %2", name, e);
      }
   }
   return entry;
}

void PublishedAccumulatorMap::Unpublish(const std::string& name)
{
   System::LockGuard guard(*lock_);
   auto found = table_.find(name);
   if (found == table_.end()) {
      return;
   }
   try {
      found->second->Unpublish();
      // Reached only if unpublishing succeeded; on an exception the entry remains in the table.
      table_.erase(found);
   } catch (const Exception& e) {
      LogWarning("While un-publishing ctr %1: %2", name, e);
   }
}

void PublishedAccumulatorMap::Merge(LwStatsBuilderImpl& builder)
{
   System::LockGuard guard(*lock_);
   for (const auto& source : builder.GetAccumulators()) {
      const std::string& name = source.first;
      try {
         Ref<PublishedAccumulator>& entry = table_[name];
         if (!entry.IsNull()) {
            entry->Merge(*source.second);
            continue;
         }
         // A new name wraps the builder's own accumulator object rather than a copy, so later
         // additions through the builder would bypass the wrapper's mutex.
         entry = new PublishedAccumulator(source.second.Get());
         entry->Publish(*registry_);
      } catch (const Exception& e) {
         LogWarning("While merging %1: %2", name, e);
      }
   }
}

void PublishedAccumulatorMap::ClearAll()
{
   std::unordered_map<std::string, Ref<PublishedAccumulator>> moved;
   {
      System::LockGuard guard(*lock_);
      moved.swap(table_);
   }
   // The entries are unpublished from the local table, after the map's mutex is released, so other
   // callers can already fill the emptied map. The try block sits inside the loop so that one
   // failure does not stop the rest.
   for (auto& entry : moved) {
      try {
         entry.second->Unpublish();
      } catch (const Exception& e) {
         LogWarning("While publishing ctr %1: %2", entry.first, e);
      }
   }
}

Ref<PublishedAccumulator> PublishedAccumulatorMap::Find(const std::string& name)
{
   System::LockGuard guard(*lock_);
   auto found = table_.find(name);
   return found == table_.end() ? Ref<PublishedAccumulator>() : found->second;
}

} // namespace PerfCounter
} // namespace Lattix
