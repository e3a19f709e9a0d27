#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/system/error_code.hpp>

#include "lattix/asio/WorkQueue.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/StreamBase.h"
#include "lattix/system/StreamIoObject.h"

namespace Lattix {
namespace System {

class ThreadPoolWorkBinder;

// The whole Stream over one IO object: one operation per direction, the
// time-outs of StreamBase, completions as work items of the completion queue
// (never on an IO thread, never under the stream's lock) and error codes
// turned into framework exceptions.
class GenericStream : public StreamBase {
public:
   using ErrorList = std::vector<boost::system::error_code>;

   // The calling thread's current work queue and its completion queue
   // (WrongThreadException off a pool thread); the IO object comes later.
   GenericStream();
   // The queue and its completion queue; the IO object comes later.
   explicit GenericStream(WorkQueue* queue);
   // Both queues as given; the IO object comes later.
   GenericStream(WorkQueue* queue, WorkQueue* completionQueue);
   // As the first and second forms, then AttachIoObject.
   explicit GenericStream(StreamIoObject* ioObject);
   GenericStream(StreamIoObject* ioObject, WorkQueue* queue);

   // Stream
   void Write(const char* data, int32_t length) override;
   void WriteV(const struct iovec* buffers, uint64_t count) override;
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override;
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override;
   int32_t Read(char* buffer, int32_t size) override;
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override;
   void Close() override;
   bool GetBindingInfo(const std::type_info& expectedType, Ref<BindingInfo>& local,
                       Ref<BindingInfo>& remote) override;
   // The IO object's description, "(null)" without one.
   std::string ToString() const override;

   // The one override point of derived streams (the client socket); the caller
   // holds the lock.
   void CloseLocked() override;

   // Once, with a non-null object; both are fatal assertions otherwise.
   void AttachIoObject(StreamIoObject* ioObject);
   // Read errors in the list end a read as a plain end of data (0 bytes).
   void SetIgnoredReadErrors(const ErrorList& errors);
   // A connected socket or pipe: the end of file ends a read with 0 bytes.
   void IgnoreEndOfFile();

   // asio's end of file (miscellaneous category, value 2).
   static boost::system::error_code EndOfFileError();

protected:
   ~GenericStream() override;

   StreamIoObject* GetIoObject() const { return ioObject_.Get(); }
   // Only the TLS stream, on the stream it wraps.
   void DetachIoObject() { ioObject_.Release(); }
   WorkQueue* GetWorkQueue() const { return workQueue_.Get(); }
   WorkQueue* GetCompletionQueue() const { return completionQueue_.Get(); }

private:
   enum Direction {
      WriteDirection,
      ReadDirection,
   };
   enum class WriteKind {
      Buffer,
      Vector,
      Ready,
   };

   void InitQueues(WorkQueue* queue);
   // Under the lock: false, with the refusal in exception, when the operation cannot start.
   bool BeginOperation(Direction direction, std::shared_ptr<Exception>& exception);
   OperationState& RecordOf(Direction direction) { return direction == ReadDirection ? readOp_ : writeOp_; }
   // After a synchronous call, under the lock: throws its failure or resets the countdown.
   void EndSyncOperation(Direction direction, const boost::system::error_code& error);
   void CloseIoObject();
   bool IsIgnoredReadError(const boost::system::error_code& error) const;

   // Starts a synchronous call of the direction; throws the refusal.
   Ref<StreamIoObject> StartSync(Direction direction);
   void SyncWrite(const char* failure, uint64_t total, const std::function<void(StreamIoObject*)>& write);

   // Under the lock: takes the direction, or posts its refusal to the callback.
   bool TakeDirectionOrPost(const WriteCallback& callback);
   bool TakeDirectionOrPost(const ReadCallback& callback);
   void PostWriteError(const Exception& exception, const WriteCallback& callback);
   void PostReadError(const Exception& exception, const ReadCallback& callback);
   // Readiness waits; false when the IO object has none.
   bool StartWriteWait(ThreadPoolWorkBinder* binder);
   bool StartReadWait(ThreadPoolWorkBinder* binder);
   // The completion, bound to the completion queue; it holds a reference to the stream.
   StreamIoObject::IoHandler BindWrite(ThreadPoolWorkBinder* binder, WriteKind kind);
   StreamIoObject::IoHandler BindRead(ThreadPoolWorkBinder* binder);
   void OnWriteDone(WriteKind kind, int64_t start, const boost::system::error_code& error,
                    std::size_t bytes);
   void OnReadDone(bool readyWait, int64_t start, const boost::system::error_code& error,
                   std::size_t bytes);

   Ref<StreamIoObject> ioObject_;
   // Under the lock: the peer ended the stream. The reactor signals the end
   // once, so later reads report it without waiting on the descriptor.
   bool readEnded_ = false;
   ErrorList ignoredReadErrors_;
   Ref<WorkQueue> workQueue_;
   Ref<WorkQueue> completionQueue_;
};

} // namespace System
} // namespace Lattix
