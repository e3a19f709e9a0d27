#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwStatsBuilder.h"

namespace Lattix {

class Writer;

namespace PerfCounter {

// A private, single-threaded builder. Storage is reused rather than freed so
// that hot paths do not allocate.
class LwStatsBuilderImpl : public LwStatsBuilder {
public:
   typedef std::unordered_map<std::string, Ref<LwAccumulator>> AccumulatorTable;

   LwStatsBuilderImpl();
   ~LwStatsBuilderImpl();
   LwStatsBuilderImpl(const LwStatsBuilderImpl&) = delete;
   LwStatsBuilderImpl& operator=(const LwStatsBuilderImpl&) = delete;

   void PushName(const std::string& name) override;
   void PushName(const std::string& key, const std::string& value) override;
   void PopName() override;
   void PushScope() override;
   void PopScope() override;
   std::string GetCurrentPath() override;
   LwAccumulator* GetAccumulator(const std::string& name, int64_t value,
                                 const FactoryBase& factory) override;
   void AddCounter(const std::string& name, int64_t value) override;
   LwAccumulator* MergeAccumulator(const std::string& name, const LwAccumulator& other,
                                   const FactoryBase& factory) override;

   // Back to the state after construction, accumulators released.
   void Reset();
   // One "name value" line per item, accumulators in the table's order.
   void Dump(Writer& writer);

   const AccumulatorTable& GetAccumulators() const { return accumulators_; }
   size_t GetDepth() const { return depth_; }

private:
   struct Scope {
      std::vector<std::string> components;
      size_t count = 0;
   };

   std::string& NextComponent();
   // Validates name and finds or creates the accumulator at the current path + name.
   LwAccumulator* FindOrCreate(const std::string& name, const FactoryBase& factory);

   AccumulatorTable accumulators_;
   std::vector<Scope> scopes_;
   size_t depth_;
};

} // namespace PerfCounter
} // namespace Lattix
