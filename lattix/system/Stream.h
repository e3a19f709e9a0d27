#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <typeinfo>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"

namespace Lattix {

class Exception;

namespace System {

// The framework's byte stream. Asynchronous calls never throw their own
// errors: every failure reaches the callback, which runs as a work item after
// the call returned. One operation per direction may run at a time. The
// exception given to a callback is valid only during the call.
class Stream : public virtual Object {
public:
   using WriteCallback = std::function<void(Stream*, Exception*)>;
   using ReadCallback = std::function<void(Stream*, Exception*, int32_t)>;

   // Return when everything is written; throw on failure.
   virtual void Write(const char* data, int32_t length) = 0;
   virtual void WriteV(const struct iovec* buffers, uint64_t count) = 0;
   // A length of 0 completes when the channel can take data.
   virtual void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) = 0;
   // The buffers must stay valid until the callback ran.
   virtual void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) = 0;
   // Blocks until at least one byte or the end; returns the count.
   virtual int32_t Read(char* buffer, int32_t size) = 0;
   // A size of 0 completes when the channel has data.
   virtual void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) = 0;
   // Microseconds (negative: none), the level of the time-out line and its prefix (or null).
   virtual void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) = 0;
   virtual void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) = 0;
   // Running operations end with an error; closing is final.
   virtual void Close() = 0;
   // Both references are cleared; true with both ends when they are of the expected kind.
   virtual bool GetBindingInfo(const std::type_info& expectedType, Ref<BindingInfo>& local,
                               Ref<BindingInfo>& remote) = 0;

protected:
   virtual ~Stream() = default;
};

} // namespace System
} // namespace Lattix
