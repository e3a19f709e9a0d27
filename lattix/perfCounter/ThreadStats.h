#pragma once

#include <cstdint>
#include <map>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilderImpl.h"
#include "lattix/perfCounter/PublishedAccumulatorMap.h"

namespace Lattix {
namespace PerfCounter {

// A thread's statistics builders, one per map, merged when its outermost scope ends.
class TlsMapObj : public ObjectImpl {
public:
   std::map<Ref<PublishedAccumulatorMap>, LwStatsBuilderImpl> builders;
   int32_t nesting = 0;

private:
   ~TlsMapObj() override = default;
};

// Opens the calling thread's statistics scope.
void BeginThreadStats();
// The thread's builder for map, valid until its outermost EndThreadStats. On a
// thread that never began a scope it starts the thread's state.
LwStatsBuilder* GetStatsBuilderFor(PublishedAccumulatorMap* map);
// Closes a scope; the outermost one merges every builder into its map.
// Without a matching BeginThreadStats it does nothing.
void EndThreadStats();

} // namespace PerfCounter
} // namespace Lattix
