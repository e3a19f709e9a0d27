#pragma once

#include <cstdint>

#include "lattix/main/Object.h"

namespace Lattix {
namespace System {

// The TCP options of a stream's socket. Times are microseconds, passed to the
// system as whole seconds rounded up. Socket errors: EBADF and ENOTSOCK give
// InvalidArgumentException, ENOPROTOOPT NotSupportedException, others
// SystemException; the Try forms answer false instead.
class TCPNativeOptions : public virtual Object {
public:
   virtual void EnableKeepAlive() = 0;
   virtual void DisableKeepAlive() = 0;
   virtual bool IsKeepAliveEnabled() = 0;
   virtual void SetKeepAliveIdleTime(int64_t micros) = 0;
   virtual void SetKeepAliveProbeTime(int64_t micros) = 0;
   virtual bool TrySetKeepAliveProbeTime(int64_t micros) = 0;
   virtual void SetKeepAliveProbeCount(int count) = 0;
   virtual bool TrySetKeepAliveProbeCount(int count) = 0;
   virtual int64_t GetKeepAliveIdleTime() = 0;
   virtual int64_t GetKeepAliveProbeTime() = 0;
   virtual int GetKeepAliveProbeCount() = 0;
   // A raw setsockopt: its result, errno left for the caller.
   virtual int SetNativeOption(int level, int optionName, const void* value, int valueLength) = 0;
   // A raw getsockopt (valueLength in and out): its result, errno left for
   // the caller; -1 with EBADF once the stream is closed.
   virtual int GetNativeOption(int level, int optionName, void* value, int* valueLength) = 0;

protected:
   virtual ~TCPNativeOptions() = default;
};

} // namespace System
} // namespace Lattix
