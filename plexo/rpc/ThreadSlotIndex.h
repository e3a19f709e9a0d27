#pragma once

#include <atomic>
#include <cstdint>

namespace Plexo {

// A unit's thread-local-storage index (for the framework thread objects'
// slots): allocated once per process on first use, returned at exit.
// Constant-initialised, so it may be used during static initialisation.
class ThreadSlotIndex {
public:
   constexpr ThreadSlotIndex() = default;
   ~ThreadSlotIndex() { Release(); }
   ThreadSlotIndex(const ThreadSlotIndex&) = delete;
   ThreadSlotIndex& operator=(const ThreadSlotIndex&) = delete;

   // Threads racing on the first use all get the index published first; the
   // others give theirs back. 0 once released.
   uint32_t Get();
   // Returns the index to the allocator; later calls do nothing.
   void Release();

private:
   std::atomic<uint32_t> index_{0};
   std::atomic<bool> released_{false};
};

} // namespace Plexo
