#pragma once

#include "lattix/main/Object.h"
#include "lattix/system/Thread.h"

#include <cstdint>
#include <vector>

namespace Lattix {
namespace System {

class ThreadPosix : public Thread, public ObjectImpl {
public:
   ThreadPosix() = default;

   void Sleep(uint64_t micros) override;
   int32_t WaitReadable(int32_t fd) override;
   int32_t WaitReadable(int32_t fd, int64_t timeoutMicros) override;
   Object* GetTlsObject(uint32_t index) override;
   void SetTlsObject(uint32_t index, Object* value) override;

   // Releases every stored value (the thread is ending).
   void ClearTlsObjects();

protected:
   ~ThreadPosix() override;

private:
   struct TlsEntry {
      Object* value;
      // The index's generation; 0 when the entry is empty.
      int32_t generation;
   };

   std::vector<TlsEntry> objects_;
};

// The calling thread's object (borrowed, never null); made on first use for threads
// that the framework did not start.
ThreadPosix* GetCurrentThread();

} // namespace System
} // namespace Lattix
