#pragma once

#include "lattix/main/Object.h"

#include <cstdint>

namespace Lattix {
namespace System {

// A framework thread with its per-thread object storage (indexes from AllocateTlsIndex).
class Thread : public virtual Object {
public:
   // Panics when the calling thread holds a lock.
   virtual void Sleep(uint64_t micros) = 0;
   // 1 when the descriptor is readable (or in error or hung up); errors throw SystemException.
   virtual int32_t WaitReadable(int32_t fd) = 0;
   // 0 when the time ran out; a negative time-out waits without limit.
   virtual int32_t WaitReadable(int32_t fd, int64_t timeoutMicros) = 0;
   // Borrowed; null when nothing is stored. A stale index is fatal.
   virtual Object* GetTlsObject(uint32_t index) = 0;
   // Takes a reference on the value and releases the old one.
   virtual void SetTlsObject(uint32_t index, Object* value) = 0;

protected:
   virtual ~Thread() = default;
};

} // namespace System
} // namespace Lattix
