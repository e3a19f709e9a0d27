#include "lattix/main/AtomicRef.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lattix/main/Panic.h"
#include "lattix/system/NativeMutex.h"

namespace Lattix {
namespace Detail {

namespace {

// Each mutex in a cache line of its own.
struct alignas(64) Stripe {
   System::NativeMutex mutex;
};

static_assert(sizeof(Stripe) == 64, "one stripe per 64-byte block");

std::atomic<Stripe*> stripes{nullptr};

Stripe* GetStripes()
{
   Stripe* current = stripes.load(std::memory_order_acquire);
   if (current != nullptr) {
      return current;
   }
   void* block = std::aligned_alloc(64, sizeof(Stripe) * ATOMIC_REF_STRIPES);
   LATTIX_ASSERT(block != nullptr);
   std::memset(block, 0, sizeof(Stripe) * ATOMIC_REF_STRIPES);
   Stripe* built = static_cast<Stripe*>(block);
   for (int i = 0; i < ATOMIC_REF_STRIPES; ++i) {
      new (&built[i]) Stripe();
   }
   if (stripes.compare_exchange_strong(current, built, std::memory_order_acq_rel)) {
      return built;
   }
   // Another thread built them first; the array is never freed, so neither is ours needed.
   for (int i = 0; i < ATOMIC_REF_STRIPES; ++i) {
      built[i].~Stripe();
   }
   std::free(block);
   return current;
}

System::NativeMutex& StripeOf(const void* slot)
{
   return GetStripes()[AtomicRefStripeIndex(reinterpret_cast<uintptr_t>(slot))].mutex;
}

// Built before main, like every process-wide table of the framework.
struct StripesInitializer {
   StripesInitializer() { InitAtomicRefStripes(); }
} stripesInitializer;

} // namespace

void InitAtomicRefStripes()
{
   GetStripes();
}

void LockAtomicRefStripe(const void* slot)
{
   StripeOf(slot).Lock();
}

void UnlockAtomicRefStripe(const void* slot)
{
   StripeOf(slot).Unlock();
}

} // namespace Detail
} // namespace Lattix
