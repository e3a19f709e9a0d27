#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/perfCounter/PublishedAccumulator.h"
#include "lattix/perfCounter/Registry.h"

namespace Lattix {
namespace PerfCounter {

// The process-wide published accumulators by counter base name. Failures to
// publish or unpublish are logged, never thrown.
class PublishedAccumulatorMap : public ObjectImpl {
public:
   static constexpr int32_t kLockRank = 2000000000;

   explicit PublishedAccumulatorMap(Registry* registry);

   // An existing entry is returned unchanged, whatever the factory.
   Ref<PublishedAccumulator> GetOrCreate(const std::string& name, const FactoryBase& factory);
   void Unpublish(const std::string& name);
   // Takes over the builder's accumulator objects for new names: the builder
   // must be reset or discarded afterwards.
   void Merge(LwStatsBuilderImpl& builder);
   // Empties the map and unpublishes every accumulator.
   void ClearAll();

   // Null when name is absent.
   Ref<PublishedAccumulator> Find(const std::string& name);

private:
   ~PublishedAccumulatorMap() override = default;

   std::unordered_map<std::string, Ref<PublishedAccumulator>> table_;
   Registry* registry_;
   Ref<System::LockableObject> lock_;
};

// The process-wide map over GetRegistry(), created on first call and never destroyed.
PublishedAccumulatorMap* GetPublishedAccumulatorMap();

} // namespace PerfCounter
} // namespace Lattix
