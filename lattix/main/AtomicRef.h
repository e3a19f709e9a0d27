#pragma once

#include <atomic>
#include <cstdint>

#include "lattix/main/Panic.h"
#include "lattix/main/Ref.h"

namespace Lattix {

namespace Detail {

// The slots share 41 process-wide mutexes, chosen by hashing the slot's address.
constexpr int ATOMIC_REF_STRIPES = 41;

constexpr int AtomicRefStripeIndex(uint64_t slotAddress)
{
   uint64_t mixed = (slotAddress >> 3) * 48271u;
   return static_cast<int>(((mixed >> 16) ^ (mixed & 0xFFFF)) % ATOMIC_REF_STRIPES);
}

void LockAtomicRefStripe(const void* slot);
void UnlockAtomicRefStripe(const void* slot);

// Builds the stripes; the static initialiser of the unit and the first use both call it.
void InitAtomicRefStripes();

} // namespace Detail

// A slot holding a counted reference that several threads read and replace at once.
template <class T>
class AtomicRef {
public:
   AtomicRef() : object_(nullptr) {}
   explicit AtomicRef(Ref<T> object) : object_(object.Detach()) {}
   ~AtomicRef() { Clear(); }
   AtomicRef(const AtomicRef&) = delete;
   AtomicRef& operator=(const AtomicRef&) = delete;

   Ref<T> Get() const
   {
      Detail::LockAtomicRefStripe(this);
      Ref<T> result(object_.load(std::memory_order_relaxed));
      Detail::UnlockAtomicRefStripe(this);
      return result;
   }

   // The previous object is released after the stripe lock is given back, so
   // no destructor runs under it.
   void Set(Ref<T>&& object)
   {
      T* incoming = object.Detach();
      Detail::LockAtomicRefStripe(this);
      T* old = object_.exchange(incoming, std::memory_order_acq_rel);
      Detail::UnlockAtomicRefStripe(this);
      Ref<T>::Release(old);
   }
   void Set(const Ref<T>& object) { Set(Ref<T>(object)); }

   // Only where no other thread can still reach the slot (owner's destructor).
   void Clear() { Ref<T>::Release(object_.exchange(nullptr, std::memory_order_acq_rel)); }

private:
   std::atomic<T*> object_;
};

// A process-wide shared object made on first use. Racing first users each
// build one; the first to install it wins and the others release theirs.
// Never freed, and constant-initialised, so usable during static initialisation.
template <class T>
class LazyRef {
public:
   constexpr LazyRef() : object_(nullptr) {}
   LazyRef(const LazyRef&) = delete;
   LazyRef& operator=(const LazyRef&) = delete;

   // make() returns a new, unreferenced T; its first reference is taken here.
   template <class Make>
   T* Get(Make make)
   {
      T* current = object_.load(std::memory_order_acquire);
      if (current != nullptr) {
         return current;
      }
      Ref<T> built(make());
      if (object_.compare_exchange_strong(current, built.Get(), std::memory_order_acq_rel)) {
         return built.Detach();
      }
      return current;
   }

   // Once installed; fatal before.
   T* Get() const
   {
      T* current = object_.load(std::memory_order_acquire);
      LATTIX_ASSERT(current != nullptr);
      return current;
   }

private:
   std::atomic<T*> object_;
};

} // namespace Lattix
