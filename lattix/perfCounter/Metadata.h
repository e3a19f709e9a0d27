#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace PerfCounter {

// Counter types: cumulative values and sampled statistics.
enum : int32_t {
   COUNTER_CUMULATIVE = 0,
   COUNTER_SAMPLED = 1,
};

// Describes one reported value; `_name` is its full counter path.
class Metadata : public ObjectImpl {
public:
   Metadata(const std::string& name, int32_t type) : _name(name), type_(type) {}

   const std::string& GetName() const { return _name; }
   int32_t GetType() const { return type_; }
   const Optional<int64_t>& GetMinValue() const { return minValue_; }
   const Optional<int64_t>& GetMaxValue() const { return maxValue_; }

   std::string ToString() const override;

private:
   ~Metadata() override = default;

   std::string _name;
   int32_t type_;
   Optional<int64_t> minValue_;
   Optional<int64_t> maxValue_;
};

// One value reported by an accumulator.
struct CounterItem {
   Ref<Metadata> metadata;
   Optional<int64_t> value;
};

// The raw value field: an unset value carries -1.
inline int64_t CounterRawValue(const Optional<int64_t>& value)
{
   return value.IsSet() ? value.GetValue() : -1;
}

} // namespace PerfCounter
} // namespace Lattix
