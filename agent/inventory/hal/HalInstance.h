#pragma once

#include <atomic>

namespace OvoInvtHost {
namespace Detail {

// A process-wide object of the layer: the installed one, else a default
// made on first use and never destroyed.
template <class Interface, class Default>
class InstanceSlot {
public:
   Interface& Get()
   {
      Interface* installed = installed_.load(std::memory_order_acquire);
      return installed != nullptr ? *installed : GetDefault();
   }

   void Set(Interface* object) { installed_.store(object, std::memory_order_release); }
   bool IsInstalled() const { return installed_.load(std::memory_order_acquire) != nullptr; }

private:
   static Interface& GetDefault()
   {
      static Default* object = new Default;
      return *object;
   }

   std::atomic<Interface*> installed_{nullptr};
};

} // namespace Detail
} // namespace OvoInvtHost
