/*
 * Builds statistics paths from a stack of naming scopes and keeps one accumulator for each path.
 * Names pushed into the innermost scope form the current path; adding or merging a value looks up
 * that path plus a name and creates the accumulator on first use. Scopes and their strings are
 * cleared and reused instead of freed. The constructor and Reset each open a base scope that
 * PopScope does not remove, so there is always a current scope.
 */
#include "lattix/perfCounter/LwStatsBuilderImpl.h"

#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace PerfCounter {

namespace {

const size_t kPreparedScopes = 4;
const size_t kComponentsPerScope = 4;
const size_t kComponentCapacity = 96;

} // namespace

LwStatsBuilderImpl::LwStatsBuilderImpl() : scopes_(kPreparedScopes), depth_(0)
{
   for (Scope& scope : scopes_) {
      scope.components.resize(kComponentsPerScope);
   }
   // Brings depth_ to 1, which the accesses to scopes_[depth_ - 1] rely on.
   PushScope();
}

LwStatsBuilderImpl::~LwStatsBuilderImpl() = default;

std::string& LwStatsBuilderImpl::NextComponent()
{
   Scope& scope = scopes_[depth_ - 1];
   if (scope.count == scope.components.size()) {
      scope.components.emplace_back();
   }
   // The slot is empty at this point, because whatever lowers a count also clears the strings. The
   // callers can therefore append to it.
   std::string& component = scope.components[scope.count++];
   component.reserve(kComponentCapacity);
   return component;
}

void LwStatsBuilderImpl::PushName(const std::string& name)
{
   LATTIX_ASSERT(ValidateStatsScope(name));
   NextComponent().append(name);
}

void LwStatsBuilderImpl::PushName(const std::string& key, const std::string& value)
{
   // The key "Queue" and the value "a" give the component "Queue='a'".
   FormatAppend(NextComponent(), "%1='%2'", key, value);
}

void LwStatsBuilderImpl::PopName()
{
   Scope& scope = scopes_[depth_ - 1];
   // Popping from an empty scope does nothing; names of outer scopes are out of its reach.
   if (scope.count == 0) {
      return;
   }
   scope.components[--scope.count].clear();
}

void LwStatsBuilderImpl::PushScope()
{
   ++depth_;
   // Prepared or earlier used slots are taken first. With 4 slots, the push that makes depth_ 5
   // adds one.
   if (scopes_.size() < depth_) {
      scopes_.emplace_back();
      scopes_.back().components.resize(kComponentsPerScope);
   }
}

void LwStatsBuilderImpl::PopScope()
{
   if (depth_ <= 1) {
      return;
   }
   Scope& scope = scopes_[depth_ - 1];
   for (std::string& component : scope.components) {
      component.clear();
   }
   scope.count = 0;
   --depth_;
}

// Only the innermost scope counts, so a new scope starts again at "/". With "Db" and "Queue='a'"
// pushed the result is "/Db/Queue='a'/".
std::string LwStatsBuilderImpl::GetCurrentPath()
{
   std::string path;
   path.reserve(kComponentCapacity);
   path += '/';
   Scope& scope = scopes_[depth_ - 1];
   for (size_t i = 0; i < scope.count; ++i) {
      scope.components[i].reserve(kComponentCapacity);
      path += scope.components[i];
      path += '/';
   }
   return path;
}

LwAccumulator* LwStatsBuilderImpl::FindOrCreate(const std::string& name, const FactoryBase& factory)
{
   // An empty name is allowed and addresses the current path itself, with its closing slash.
   LATTIX_ASSERT(name.empty() || ValidateStatsScope(name));
   std::string path = GetCurrentPath() + name;
   // A missing path gets a null entry here, which is then filled in place. An existing accumulator
   // is returned as it is, and the factory goes unused.
   Ref<LwAccumulator>& entry = accumulators_[path];
   if (entry.IsNull()) {
      factory.Create(entry);
      // The map has its own copy of the key, so the path string can be handed over to the new
      // accumulator. After the swap, path holds the accumulator's former name and must not be used
      // as a path.
      entry->SwapName(path);
   }
   return entry.Get();
}

LwAccumulator* LwStatsBuilderImpl::GetAccumulator(const std::string& name, int64_t value,
                                                  const FactoryBase& factory)
{
   LwAccumulator* accumulator = FindOrCreate(name, factory);
   accumulator->Add(value);
   // The map keeps the reference. A caller that needs the accumulator after Reset must hold a
   // reference of its own.
   return accumulator;
}

void LwStatsBuilderImpl::AddCounter(const std::string& name, int64_t value)
{
   GetAccumulator(name, value, Factory<LwCounter>());
}

LwAccumulator* LwStatsBuilderImpl::MergeAccumulator(const std::string& name, const LwAccumulator& other,
                                                    const FactoryBase& factory)
{
   LwAccumulator* accumulator = FindOrCreate(name, factory);
   // Throws if the entry at this path is of another class than the one merged in.
   accumulator->Merge(other);
   return accumulator;
}

void LwStatsBuilderImpl::Reset()
{
   // Dropped to 0 so that the PushScope at the end makes the first slot the base scope again, as
   // in the constructor.
   depth_ = 0;
   for (Scope& scope : scopes_) {
      for (std::string& component : scope.components) {
         component.clear();
      }
      scope.count = 0;
   }
   accumulators_.clear();
   PushScope();
}

void LwStatsBuilderImpl::Dump(Writer& writer)
{
   std::vector<CounterItem> items;
   for (auto& entry : accumulators_) {
      // GetValues appends, so items of the previous accumulator would otherwise be written again.
      items.clear();
      entry.second->GetValues(items);
      for (const CounterItem& item : items) {
         FormatToWriter(&writer, "%1 %2\n", item.metadata->GetName(), CounterRawValue(item.value));
      }
   }
}

} // namespace PerfCounter
} // namespace Lattix
