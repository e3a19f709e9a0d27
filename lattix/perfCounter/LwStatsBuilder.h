#pragma once

#include <cstdint>
#include <string>

#include "lattix/perfCounter/LwAccumulator.h"

namespace Lattix {
namespace PerfCounter {

// Names accumulators by slash-separated paths built from nested naming scopes.
// Providers use only these operations: other subsystems implement it too.
class LwStatsBuilder {
public:
   // A name that fails ValidateStatsScope is fatal.
   virtual void PushName(const std::string& name) = 0;
   // Pushes key='value', not validated.
   virtual void PushName(const std::string& key, const std::string& value) = 0;
   virtual void PopName() = 0;
   virtual void PushScope() = 0;
   virtual void PopScope() = 0;
   // "/" and each used component of the innermost scope followed by "/".
   virtual std::string GetCurrentPath() = 0;
   // Finds or creates (with factory) the accumulator at the current path + name and adds value.
   virtual LwAccumulator* GetAccumulator(const std::string& name, int64_t value,
                                         const FactoryBase& factory) = 0;
   virtual void AddCounter(const std::string& name, int64_t value) = 0;
   virtual LwAccumulator* MergeAccumulator(const std::string& name, const LwAccumulator& other,
                                           const FactoryBase& factory) = 0;

protected:
   ~LwStatsBuilder() = default;
};

// Something that contributes its values to a builder.
class LwStatsProvider {
public:
   virtual void GetStats(LwStatsBuilder& builder) = 0;

protected:
   ~LwStatsProvider() = default;
};

// True for a valid name component; logs the key at error level otherwise.
bool ValidateStatsScope(const std::string& scope);

// A component that passes ValidateStatsScope: scope itself when it is valid, else
// scope with empty segments dropped, each '=' made '_', each segment started with a
// capital letter (a small one raised, anything else preceded by 'X'), or "Unnamed"
// when nothing is left. For names from outside (queue names) that must never
// stop the process. Distinct invalid names may share one result.
std::string SanitizeStatsScope(const std::string& scope);

// Pops on leaving the block what the constructor pushed.
class StatsNameGuard {
public:
   StatsNameGuard(LwStatsBuilder& builder, const std::string& name) : builder_(builder)
   {
      builder_.PushName(name);
   }
   StatsNameGuard(LwStatsBuilder& builder, const std::string& key, const std::string& value)
      : builder_(builder)
   {
      builder_.PushName(key, value);
   }
   ~StatsNameGuard() { builder_.PopName(); }
   StatsNameGuard(const StatsNameGuard&) = delete;
   StatsNameGuard& operator=(const StatsNameGuard&) = delete;

private:
   LwStatsBuilder& builder_;
};

class StatsScopeGuard {
public:
   explicit StatsScopeGuard(LwStatsBuilder& builder) : builder_(builder) { builder_.PushScope(); }
   ~StatsScopeGuard() { builder_.PopScope(); }
   StatsScopeGuard(const StatsScopeGuard&) = delete;
   StatsScopeGuard& operator=(const StatsScopeGuard&) = delete;

private:
   LwStatsBuilder& builder_;
};

} // namespace PerfCounter
} // namespace Lattix
