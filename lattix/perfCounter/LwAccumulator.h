#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/Metadata.h"

namespace Lattix {
namespace PerfCounter {

// One statistic. Not locked: a published accumulator wraps one under its lock.
class LwAccumulator : public ObjectImpl {
public:
   virtual const std::string& GetName() const { return name_; }
   virtual void SetName(const std::string& name) { name_ = name; }
   virtual void SwapName(std::string& name) { name_.swap(name); }
   virtual void Add(int64_t value) = 0;
   // Appends the accumulator's items, each with fresh metadata.
   virtual void GetValues(std::vector<CounterItem>& items) = 0;
   // Throws TypeMismatchException, changing nothing, for another class.
   virtual void Merge(const LwAccumulator& other) = 0;

protected:
   LwAccumulator() = default;
   ~LwAccumulator() override = default;

private:
   std::string name_;
};

class LwCounter : public LwAccumulator {
public:
   void Add(int64_t value) override { total_ += value; }
   void GetValues(std::vector<CounterItem>& items) override;
   void Merge(const LwAccumulator& other) override;

   int64_t GetTotal() const { return total_; }

private:
   int64_t total_ = 0;
};

class LwMeterAccumulator : public LwAccumulator {
public:
   void Add(int64_t value) override;
   void GetValues(std::vector<CounterItem>& items) override;
   void Merge(const LwAccumulator& other) override;

   int64_t GetTotal() const { return total_; }
   int64_t GetNumSamples() const { return numSamples_; }
   int64_t GetMin() const { return min_; }
   int64_t GetMax() const { return max_; }
   int64_t GetMean() const { return mean_; }

private:
   int64_t total_ = 0;
   int64_t numSamples_ = 0;
   int64_t min_ = 0;
   int64_t max_ = 0;
   int64_t mean_ = 0;
};

class FactoryBase {
public:
   // Stores a new accumulator (empty name, zero fields) in out.
   virtual void Create(Ref<LwAccumulator>& out) const = 0;

protected:
   ~FactoryBase() = default;
};

template <class T>
class Factory : public FactoryBase {
public:
   void Create(Ref<LwAccumulator>& out) const override { out = new T(); }
};

} // namespace PerfCounter
} // namespace Lattix
