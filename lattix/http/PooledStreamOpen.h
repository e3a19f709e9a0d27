#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"

namespace Lattix {

class Exception;

namespace System {
class Stream;
}

namespace Http {

// The cancel handle of one stream creation. The lowest connect sets the
// cancel function; the end of the creation clears it.
class SecondaryHttpConnectionPool::PendingLayeredConnect : public System::ScheduledItemMixin,
                                                           public System::LockableObjectImpl {
public:
   enum : int32_t { LOCK_RANK = 2000000004 };

   using CancelFunction = std::function<void()>;

   PendingLayeredConnect();

   // Runs the cancel function, if one is set, after the lock is released;
   // true when there was one.
   bool Cancel() override;
   // An empty function clears it.
   void SetCancelFunction(const CancelFunction& cancel);
   // For a layer that takes over the stream below it: replaces a set cancel
   // function; false, leaving it empty, when a cancel has already taken it.
   bool ReplaceCancelFunction(const CancelFunction& cancel);

protected:
   ~PendingLayeredConnect() override;

private:
   CancelFunction cancel_;
};

// Writes everything a reader yields to a stream, N bytes at a time, each
// write started from the completion of the one before.
template <size_t N>
class AsyncSender : public ObjectImpl {
public:
   AsyncSender() = default;

   // The completion gets (stream, null) after the reader's end, or (stream,
   // the failure).
   void Start(Reader* source, System::Stream* stream, const StreamCompletion& completion);
   void Step(System::Stream* stream, Exception* error);

protected:
   ~AsyncSender() override = default;

private:
   void Finish(System::Stream* stream, Exception* error);

   Ref<Reader> source_;
   StreamCompletion completion_;
   char buffer_[N];
};

extern template class AsyncSender<256>;

// Reads a proxy's answer head from a stream; the completion gets the stream
// when its status is the expected one, otherwise null and the failure (the
// stream is then closed).
class AsyncHttpResponseWaiter : public ObjectImpl {
public:
   enum : int32_t { BUFFER_SIZE = 256, MAX_HEADER_SIZE = 8192 };

   AsyncHttpResponseWaiter(int32_t expectedStatus, const StreamCompletion& completion);

   // Starts the next read into the buffer.
   void ReadNext(System::Stream* stream);
   void OnRead(System::Stream* stream, Exception* error, int32_t bytes);

protected:
   ~AsyncHttpResponseWaiter() override = default;

private:
   // Scans a chunk; the length up to and including the line feed that ends
   // the head, or -1 when the head goes on.
   int32_t ScanChunk(int32_t bytes);
   void OnHeaderEnd(System::Stream* stream);
   // Closes the stream and hands the completion (null, error).
   void Fail(System::Stream* stream, const Exception& error);
   void Deliver(System::Stream* stream, Exception* error);

   const int32_t expectedStatus_;
   StreamCompletion completion_;
   char buffer_[BUFFER_SIZE];
   bool lineHasContent_;
   bool contentSeen_;
   std::string header_;
};

// Arms the stream's read time-out with timeout (microseconds) and reads the
// response head; the time-out stays armed afterwards.
void WaitForResponse(System::Stream* stream, int32_t expectedStatus, int64_t timeout,
                     const StreamCompletion& completion);

} // namespace Http
} // namespace Lattix
