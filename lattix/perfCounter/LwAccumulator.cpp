/*
 * Implements a plain counter and a meter that also keeps sample count, minimum, maximum and mean.
 * Samples come in through Add, Merge folds in another accumulator of the same kind, and GetValues
 * turns the fields into named items. None of this takes a lock.
 */
#include "lattix/perfCounter/LwAccumulator.h"

#include <typeinfo>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace PerfCounter {

namespace {

template <class T>
const T& CastForMerge(const LwAccumulator& other)
{
   // The pointer form of dynamic_cast yields null on a mismatch, which lets the error name both
   // types.
   const T* same = dynamic_cast<const T*>(&other);
   if (same == nullptr) {
      ThrowTypeMismatch(typeid(T), typeid(other));
   }
   return *same;
}

void AppendItem(std::vector<CounterItem>& items, const std::string& name, const char* suffix,
                int32_t type, int64_t value)
{
   // An accumulator named "/Db/Reads" gives an item named "/Db/Reads/total".
   items.push_back(CounterItem{new Metadata(name + "/" + suffix, type), Optional<int64_t>(value)});
}

} // namespace

void LwCounter::GetValues(std::vector<CounterItem>& items)
{
   AppendItem(items, GetName(), "total", COUNTER_CUMULATIVE, total_);
}

void LwCounter::Merge(const LwAccumulator& other)
{
   total_ += CastForMerge<LwCounter>(other).total_;
}

void LwMeterAccumulator::Add(int64_t value)
{
   int64_t previous = numSamples_;
   numSamples_ += 1;
   total_ += value;
   if (previous == 0) {
      // The first sample sets the range directly; compared with the initial zeros, a first sample
      // of 5 would leave min_ at 0.
      min_ = max_ = mean_ = value;
      return;
   }
   min_ = value < min_ ? value : min_;
   max_ = value > max_ ? value : max_;
   // Integer division drops the fraction: samples 3 and 4 give 7 / 2 = 3.
   mean_ = total_ / numSamples_;
}

void LwMeterAccumulator::GetValues(std::vector<CounterItem>& items)
{
   const std::string& name = GetName();
   AppendItem(items, name, "total", COUNTER_CUMULATIVE, total_);
   AppendItem(items, name, "numSamples", COUNTER_CUMULATIVE, numSamples_);
   AppendItem(items, name, "min", COUNTER_SAMPLED, min_);
   AppendItem(items, name, "max", COUNTER_SAMPLED, max_);
   AppendItem(items, name, "mean", COUNTER_SAMPLED, mean_);
}

void LwMeterAccumulator::Merge(const LwAccumulator& other)
{
   const LwMeterAccumulator& meter = CastForMerge<LwMeterAccumulator>(other);
   LATTIX_ASSERT(meter.numSamples_ >= 0);
   total_ += meter.total_;
   // An empty meter has no range: its zero min and max must not replace real samples.
   bool takeRange = numSamples_ == 0 || meter.numSamples_ > 0;
   if (takeRange && (numSamples_ == 0 || meter.min_ < min_)) {
      min_ = meter.min_;
   }
   if (takeRange && (numSamples_ == 0 || max_ < meter.max_)) {
      max_ = meter.max_;
   }
   // Raised only now, because the range tests above need the count from before the merge.
   numSamples_ += meter.numSamples_;
   // When both meters are empty there is nothing to divide by, and the mean stays as it is.
   if (numSamples_ > 0) {
      mean_ = total_ / numSamples_;
   }
}

} // namespace PerfCounter
} // namespace Lattix
