#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lattix/main/Lockable.h"
#include "lattix/main/Ref.h"
#include "lattix/perfCounter/LwAccumulator.h"
#include "lattix/perfCounter/Registry.h"

namespace Lattix {
namespace PerfCounter {

// An accumulator behind a mutex whose values are one counter group of the
// registry. While published, the registry's group keeps it alive.
class PublishedAccumulator : public LwAccumulator, public GroupPublisher {
public:
   static constexpr int32_t kLockRank = 2000000002;

   explicit PublishedAccumulator(LwAccumulator* inner);

   bool IsPublished() const { return !registration_.IsNull(); }
   // Throws InvalidStateException when already published; registration errors propagate.
   void Publish(Registry& registry);
   // Throws InvalidStateException when not published.
   void Unpublish();

   void Add(int64_t value) override;
   void GetValues(std::vector<CounterItem>& items) override;
   void Merge(const LwAccumulator& other) override;
   void GetValues(const std::vector<Ref<Metadata>>& counters, std::vector<Optional<int64_t>>& values) override;
   std::string ToString() const override { return ObjectImpl::ToString(); }

   LwAccumulator* GetInner() const { return inner_.Get(); }

private:
   ~PublishedAccumulator() override = default;

   Ref<LwAccumulator> inner_;
   Ref<RegistryItem> registration_;
   Ref<System::LockableObject> lock_;
};

} // namespace PerfCounter
} // namespace Lattix
