/*
 * Wraps an accumulator so that callers adding values and queries reading them take turns on one
 * mutex. Publish registers the counters reported by the inner accumulator as one group, with this
 * object as the publisher, and keeps the returned handle, whose presence marks the published
 * state. Queries then come in through the two-argument GetValues until Unpublish gives the handle
 * up.
 */
#include "lattix/perfCounter/PublishedAccumulator.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace PerfCounter {

PublishedAccumulator::PublishedAccumulator(LwAccumulator* inner) : inner_(inner)
{
   SetName(inner->GetName());
   System::GetSystemFactory()->CreateMutex(kLockRank, lock_);
}

void PublishedAccumulator::Publish(Registry& registry)
{
   if (IsPublished()) {
      throw InvalidStateException();
   }
   std::vector<Ref<Metadata>> counters;
   {
      std::vector<CounterItem> items;
      System::LockGuard guard(*lock_);
      inner_->GetValues(items);
      for (const CounterItem& item : items) {
         counters.push_back(item.metadata);
      }
   }
   // The mutex is already released here. A query holds the registry's lock when its GetValues call
   // takes the mutex, so registering with the mutex held would reverse that order and could
   // deadlock.
   registry.RegisterGroup(counters, this, registration_);
}

void PublishedAccumulator::Unpublish()
{
   if (!IsPublished()) {
      throw InvalidStateException();
   }
   // Unregistering drops the registry's reference, possibly the last one.
   Ref<PublishedAccumulator> self(this);
   registration_->Unregister();
   registration_ = nullptr;
}

void PublishedAccumulator::Add(int64_t value)
{
   System::LockGuard guard(*lock_);
   inner_->Add(value);
}

void PublishedAccumulator::GetValues(std::vector<CounterItem>& items)
{
   System::LockGuard guard(*lock_);
   inner_->GetValues(items);
}

void PublishedAccumulator::Merge(const LwAccumulator& other)
{
   System::LockGuard guard(*lock_);
   inner_->Merge(other);
}

void PublishedAccumulator::GetValues(const std::vector<Ref<Metadata>>& counters,
                                     std::vector<Optional<int64_t>>& values)
{
   std::vector<CounterItem> items;
   System::LockGuard guard(*lock_);
   inner_->GetValues(items);
   for (const Ref<Metadata>& counter : counters) {
      const CounterItem* match = nullptr;
      for (const CounterItem& item : items) {
         // Matched by name, with values appended in the order requested: for counters b, a and
         // items a, b the output is b's value, then a's.
         if (item.metadata->GetName() == counter->GetName()) {
            match = &item;
            break;
         }
      }
      LATTIX_ASSERT(match != nullptr);
      LATTIX_ASSERT(match->metadata->GetType() == counter->GetType());
      values.push_back(match->value);
   }
}

} // namespace PerfCounter
} // namespace Lattix
