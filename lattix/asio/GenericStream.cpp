/*
 * Runs reads and writes on one IO object, blocking or asynchronous, with one operation at a time
 * per direction. An operation claims its direction under the stream lock. A blocking call then
 * releases the lock for the transfer and takes it again to finish, while an asynchronous one
 * stores its callback before releasing it. Completions arrive through the completion queue, turn
 * the error code into an exception and finish the operation under the same lock. Once a read has
 * met end of file, the stream remembers it and later reads no longer ask the IO object.
 */
#include "lattix/asio/GenericStream.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "lattix/asio/AsioErrorMapping.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/asio/ThreadPoolWorkBinder.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/LogTyped.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"

namespace Lattix {
namespace System {

namespace {

// These texts also select the log throttle in LogStreamTraceAsync, so failures that share a text
// share a throttle.
const char kWriteFailed[] = "Failed to write buffer to stream";
const char kWriteVectorFailed[] = "Failed to write buffer vector to stream";
const char kReadFailed[] = "Failed to read buffer from stream";

WorkQueue* CurrentWorkQueue()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   return pool->GetCurrentWorkQueue();
}

ThreadPool* CurrentPool()
{
   ThreadPool* pool = GetThreadPool();
   if (pool == nullptr) {
      throw WrongThreadException();
   }
   return pool;
}

Service::Logger* IoLogger()
{
   return GetIoLogger();
}

// False only when the descriptor is open and has nothing to read, no end and no error.
bool IsReadableNow(StreamIoObject* io)
{
   int handle = io->GetNativeHandle();
   // A closed object counts as readable, so a waiting read ends instead of waiting on a descriptor
   // that is gone.
   if (handle < 0) {
      return true;
   }
   struct pollfd entry = {handle, POLLIN | POLLPRI | POLLRDHUP, 0};
   int ready;
   do {
      ready = poll(&entry, 1, 0);
   } while (ready < 0 && errno == EINTR);
   // poll reports errors and hang-ups without being asked, and its own failure is negative. All of
   // these count as readable, so the read can end; only a zero result means keep waiting.
   return ready != 0;
}

bool IsCancellation(const boost::system::error_code& error)
{
   return error.value() == ECANCELED && error.category() == boost::system::system_category();
}

// The TLS engine's truncated-stream report, in both forms the TLS library gives it.
bool IsTlsTruncation(const boost::system::error_code& error)
{
   // The category has to match as well as the number, since values repeat between categories: 1 in
   // the system category is EPERM.
   const char* category = error.category().name();
   if (std::strcmp(category, "asio.ssl") == 0) {
      return error.value() == 0x140000DB;
   }
   return std::strcmp(category, "asio.ssl.stream") == 0 && error.value() == 1;
}

void LogStreamTraceAsync(const char* message, const Object* ioObject,
                         const boost::system::error_code& error, int64_t startMicros)
{
   // A peer's resets can repeat it at will: through the throttle of its message.
   Service::Logger* logger = GetConnectionLogger();
   std::string prefix;
   // The level is tested first, so a disabled logger does not use up the throttle's admissions.
   if (!LATTIX_LOG_ENABLED(logger, Service::LOG_WARNING) || !Service::GetLineThrottle(message).Admit(prefix)) {
      return;
   }
   int64_t durationMillis = (GetMonotonicTimeMicros() - startMicros) / 1000;
   Service::LogTyped(logger, Service::LOG_WARNING, "%1%2; %3 e: %4, async: %5, duration: %6msec", prefix,
                     message, ioObject, error, true, durationMillis);
}

// A Close from another thread between the stream's check and the IO object's
// call leaves the object closed under the call; that call was running, so it
// ends as the close ends running calls.
boost::system::error_code SyncCallError(StreamIoObject* io, const boost::system::error_code& error)
{
   // Both tests are needed: a bad descriptor on an object that still reports itself open is a real
   // error and stays as it is.
   if (error == boost::asio::error::bad_descriptor && !io->IsOpen()) {
      return boost::asio::error::operation_aborted;
   }
   return error;
}

// The descriptors as asio buffers (a count no vector can hold: std::length_error), and their total length.
StreamIoObject::ConstBufferSequence ToSequence(const struct iovec* buffers, uint64_t count, uint64_t& total)
{
   // The sequence only points to the caller's memory, which must stay valid for the whole
   // transfer. Lengths 10, 0 and 5 give three entries and a total of 15.
   StreamIoObject::ConstBufferSequence sequence;
   sequence.reserve(count);
   total = 0;
   for (uint64_t i = 0; i < count; ++i) {
      sequence.emplace_back(buffers[i].iov_base, buffers[i].iov_len);
      total += buffers[i].iov_len;
   }
   return sequence;
}

std::shared_ptr<Exception> ExceptionOf(const boost::system::error_code& error)
{
   std::shared_ptr<Exception> exception;
   if (error) {
      MakeExceptionFromErrorCode(error, exception);
   }
   return exception;
}

} // namespace

GenericStream::GenericStream() : StreamBase(kLockRank)
{
   InitQueues(CurrentWorkQueue());
}

GenericStream::GenericStream(WorkQueue* queue) : StreamBase(kLockRank)
{
   InitQueues(queue);
}

// Takes both queues as given, so unlike InitQueues it does not derive the completion queue from
// the work queue.
GenericStream::GenericStream(WorkQueue* queue, WorkQueue* completionQueue)
   : StreamBase(kLockRank), workQueue_(queue), completionQueue_(completionQueue)
{
}

GenericStream::GenericStream(StreamIoObject* ioObject) : GenericStream()
{
   AttachIoObject(ioObject);
}

GenericStream::GenericStream(StreamIoObject* ioObject, WorkQueue* queue) : GenericStream(queue)
{
   AttachIoObject(ioObject);
}

// Calls CloseIoObject directly because CloseLocked asserts that the lock is held. Handlers of
// unfinished asynchronous operations hold a reference to the stream, so this does not run under
// them.
GenericStream::~GenericStream()
{
   CloseIoObject();
}

void GenericStream::InitQueues(WorkQueue* queue)
{
   workQueue_ = queue;
   workQueue_->GetCompletionQueue(completionQueue_);
}

// An IO object can be attached only once, and must be before the first operation, since
// BeginOperation asserts that it is there.
void GenericStream::AttachIoObject(StreamIoObject* ioObject)
{
   LATTIX_ASSERT(ioObject_.IsNull() && ioObject != nullptr);
   ioObject_ = ioObject;
}

// Replaces the whole list, as IgnoreEndOfFile does too, so the later of the two calls decides.
void GenericStream::SetIgnoredReadErrors(const ErrorList& errors)
{
   ignoredReadErrors_ = errors;
}

void GenericStream::IgnoreEndOfFile()
{
   ignoredReadErrors_.assign(1, EndOfFileError());
}

boost::system::error_code GenericStream::EndOfFileError()
{
   return boost::asio::error::make_error_code(boost::asio::error::eof);
}

std::string GenericStream::ToString() const
{
   return ioObject_.IsNull() ? std::string("(null)") : ioObject_->ToString();
}

bool GenericStream::GetBindingInfo(const std::type_info& expectedType, Ref<BindingInfo>& local,
                                   Ref<BindingInfo>& remote)
{
   local = nullptr;
   remote = nullptr;
   LATTIX_ASSERT(!ioObject_.IsNull());
   return ioObject_->TakeIfType(expectedType, local, remote);
}

// Can interrupt a blocking read or write on another thread, because those do not hold the lock
// during the transfer.
void GenericStream::Close()
{
   LockGuard guard(*this);
   CloseLocked();
}

void GenericStream::CloseLocked()
{
   LATTIX_ASSERT(IsLockedByCurrentThread());
   CloseIoObject();
}

// May be repeated, and may run on a stream without an IO object, as the destructor does when none
// was attached.
void GenericStream::CloseIoObject()
{
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_VERBOSE)) {
      Service::LogTyped(logger, Service::LOG_VERBOSE, "Close; %1", ioObject_);
   }
   if (!ioObject_.IsNull() && ioObject_->IsOpen()) {
      ioObject_->Close();
   }
}

// Claims a direction, or returns false with the reason in exception and leaves the record to
// whoever holds it. The open test comes first, so a closed stream reports a time-out even while an
// earlier operation in that direction is still unfinished. The caller must hold the lock until it
// has taken what it needs from the stream.
bool GenericStream::BeginOperation(Direction direction, std::shared_ptr<Exception>& exception)
{
   LATTIX_ASSERT(direction == WriteDirection || direction == ReadDirection);
   LATTIX_ASSERT(IsLockedByCurrentThread());
   LATTIX_ASSERT(!ioObject_.IsNull());
   OperationState& record = RecordOf(direction);
   if (!ioObject_->IsOpen()) {
      exception = std::make_shared<TimeoutException>("Operation timed out: " + DescribeStream(*this, record));
      return false;
   }
   if (!record.CheckNotInProgress(exception)) {
      return false;
   }
   record.StartOperation();
   return true;
}

// Frees the direction before any throw; otherwise the next operation would be refused as in
// progress. A time-out counts only if ticks is set and remaining has reached zero. With ticks 5
// and remaining 0, a write throws TimeoutException even without an error, while a read that got
// data returns it. An ignored read error counts as success, and success refills remaining from
// ticks.
void GenericStream::EndSyncOperation(Direction direction, const boost::system::error_code& error)
{
   OperationState& record = RecordOf(direction);
   record.state.store(OperationState::Idle);
   bool failed = error && (direction == WriteDirection || !IsIgnoredReadError(error));
   bool timedOut = record.ticks != 0 && record.remaining.load() == 0;
   if (direction == WriteDirection ? timedOut : failed && timedOut) {
      throw TimeoutException("Operation timed out: " + DescribeStream(*this, record));
   }
   if (failed) {
      ThrowErrorCode(error);
   }
   record.remaining.store(record.ticks);
}

bool GenericStream::IsIgnoredReadError(const boost::system::error_code& error) const
{
   for (const boost::system::error_code& ignored : ignoredReadErrors_) {
      if (ignored == error) {
         return true;
      }
   }
   return false;
}

// Zero is refused here, whereas AsyncWrite takes a zero length as a wait until the stream is
// writable.
void GenericStream::Write(const char* data, int32_t length)
{
   if (length < 1) {
      throw InvalidArgumentException("Write buffer length must be positive");
   }
   SyncWrite(kWriteFailed, static_cast<uint64_t>(length), [data, length](StreamIoObject* io) {
      io->Write(boost::asio::const_buffer(data, static_cast<std::size_t>(length)));
   });
}

void GenericStream::WriteV(const struct iovec* buffers, uint64_t count)
{
   uint64_t total = 0;
   StreamIoObject::ConstBufferSequence sequence = ToSequence(buffers, count, total);
   SyncWrite(kWriteVectorFailed, total, [&sequence](StreamIoObject* io) { io->Write(sequence); });
}

// Shared by both blocking writes, which differ only in the call they pass in. The local reference
// keeps the IO object alive while the lock is not held. An error is kept in a variable instead of
// leaving the catch block, so that the direction is released under the lock before anything is
// thrown.
void GenericStream::SyncWrite(const char* failure, uint64_t total,
                              const std::function<void(StreamIoObject*)>& write)
{
   Ref<StreamIoObject> io = StartSync(WriteDirection);
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "Write; %1, bytes: %2", io, total);
   }
   int64_t start = GetMonotonicTimeMicros();
   boost::system::error_code error;
   try {
      write(io.Get());
   } catch (const boost::system::system_error& failed) {
      error = SyncCallError(io.Get(), failed.code());
      if (error != boost::asio::error::would_block) {
         LogStreamTrace(failure, io.Get(), boost::system::system_error(error), start);
      }
   }
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "Write done; e: %1", error);
   }
   LockGuard guard(*this);
   if (error == boost::asio::error::would_block) {
      // The thread's write gate let it not wait for a peer that takes
      // nothing: part of it may be sent, so the stream ends, as its time-out
      // would end it.
      OperationState& record = RecordOf(WriteDirection);
      // This branch does not reach EndSyncOperation, so it frees the direction itself before it
      // throws.
      record.state.store(OperationState::Idle);
      CloseLocked();
      throw TimeoutException("Operation timed out: " + DescribeStream(*this, record));
   }
   EndSyncOperation(WriteDirection, error);
}

// Throws the refusal only after the lock is released. On return the direction is claimed, and the
// caller must end the operation itself.
Ref<StreamIoObject> GenericStream::StartSync(Direction direction)
{
   std::shared_ptr<Exception> refusal;
   Ref<StreamIoObject> io;
   {
      LockGuard guard(*this);
      if (BeginOperation(direction, refusal)) {
         io = ioObject_;
      }
   }
   if (refusal) {
      refusal->Throw();
   }
   return io;
}

// After end of file each further read gets the same error without touching the IO object.
// EndSyncOperation then decides the outcome: zero bytes if end of file is ignored, an exception if
// not.
int32_t GenericStream::Read(char* buffer, int32_t size)
{
   if (size < 0) {
      throw InvalidArgumentException("Read buffer size must be non-negative");
   }
   Ref<StreamIoObject> io = StartSync(ReadDirection);
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "Read; %1, bytes: %2", io, size);
   }
   int64_t start = GetMonotonicTimeMicros();
   boost::system::error_code error;
   std::size_t bytes = 0;
   bool ended = false;
   {
      LockGuard guard(*this);
      ended = readEnded_;
   }
   if (ended) {
      error = EndOfFileError();
   } else {
      try {
         bytes = io->ReadSome(boost::asio::mutable_buffer(buffer, static_cast<std::size_t>(size)));
      } catch (const boost::system::system_error& failed) {
         error = SyncCallError(io.Get(), failed.code());
         LogStreamTrace(kReadFailed, io.Get(), boost::system::system_error(error), start);
         bytes = 0;
      }
   }
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "Read done; e: %1, bytes: %2", error,
                        static_cast<uint64_t>(bytes));
   }
   LockGuard guard(*this);
   // Recorded before EndSyncOperation, which may throw and would otherwise lose the end of file.
   readEnded_ = readEnded_ || error == EndOfFileError();
   EndSyncOperation(ReadDirection, error);
   // The cast cannot overflow, because the buffer length handed to the IO object was itself an
   // int32_t.
   return static_cast<int32_t>(bytes);
}

// Posts instead of calling back, because some callers hold the stream lock. The exception and the
// callback are copied, since both may be gone when the completion runs, and the captured reference
// keeps the stream alive until then.
void GenericStream::PostWriteError(const Exception& exception, const WriteCallback& callback)
{
   Ref<GenericStream> self(this);
   WriteCallback copy = callback;
   CurrentPool()->ScheduleIOCompletion(exception.Clone(), 0, [self, copy](Exception* error, int32_t) {
      copy(self.Get(), error);
   });
}

void GenericStream::PostReadError(const Exception& exception, const ReadCallback& callback)
{
   Ref<GenericStream> self(this);
   ReadCallback copy = callback;
   CurrentPool()->ScheduleIOCompletion(exception.Clone(), 0, [self, copy](Exception* error, int32_t result) {
      copy(self.Get(), error, result);
   });
}

// The caller must hold the lock. On false the callback has already been given its error, so the
// caller just returns.
bool GenericStream::TakeDirectionOrPost(const WriteCallback& callback)
{
   std::shared_ptr<Exception> refusal;
   if (BeginOperation(WriteDirection, refusal)) {
      return true;
   }
   PostWriteError(*refusal, callback);
   return false;
}

bool GenericStream::TakeDirectionOrPost(const ReadCallback& callback)
{
   std::shared_ptr<Exception> refusal;
   if (BeginOperation(ReadDirection, refusal)) {
      return true;
   }
   PostReadError(*refusal, callback);
   return false;
}

// The data is not copied and must stay valid until the callback. The lock is held from the claim
// until writeFun_ is set: a completion that arrives early waits for it in OnWriteDone and then
// finds the callback. A negative length is answered before the claim, so it does not disturb a
// running write.
void GenericStream::AsyncWrite(const char* data, int32_t length, const WriteCallback& callback)
{
   ThreadPoolWorkBinder* binder = GetCurrentWorkBinder();
   if (length < 0) {
      PostWriteError(InvalidArgumentException("Write buffer length must be positive"), callback);
      return;
   }
   LATTIX_ASSERT(callback != nullptr);
   LockGuard guard(*this);
   if (!TakeDirectionOrPost(callback)) {
      return;
   }
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "AsyncWrite; %1, bytes: %2", ioObject_, length);
   }
   boost::asio::const_buffer buffer(data, static_cast<std::size_t>(length));
   bool started = false;
   // A zero length asks only for writability. If the IO object cannot wait for that, an ordinary
   // write of zero bytes takes its place.
   if (length == 0) {
      started = StartWriteWait(binder);
   }
   if (!started) {
      ioObject_->AsyncWrite(buffer, BindWrite(binder, WriteKind::Buffer));
   }
   writeFun_ = callback;
}

// The memory behind the entries must stay valid until the callback. An empty vector is an error
// here, not a wait for writability.
void GenericStream::AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback)
{
   ThreadPoolWorkBinder* binder = GetCurrentWorkBinder();
   if (buffers.empty()) {
      PostWriteError(InvalidArgumentException("Valid IoVecs must be passed"), callback);
      return;
   }
   LATTIX_ASSERT(callback != nullptr);
   LockGuard guard(*this);
   if (!TakeDirectionOrPost(callback)) {
      return;
   }
   uint64_t total = 0;
   StreamIoObject::ConstBufferSequence sequence = ToSequence(buffers.data(), buffers.size(), total);
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "AsyncWriteIoVec; %1, bytes: %2 from %3 iovecs",
                        ioObject_, total, static_cast<uint64_t>(buffers.size()));
   }
   ioObject_->AsyncWrite(sequence, BindWrite(binder, WriteKind::Vector));
   writeFun_ = callback;
}

// False means that nothing was started, so the caller still has to start an operation for the
// direction it has claimed.
bool GenericStream::StartWriteWait(ThreadPoolWorkBinder* binder)
{
   Ref<GenericStream> self(this);
   int64_t start = GetMonotonicTimeMicros();
   ThreadPoolWorkBinder::ErrorHandler done = [self, start](const boost::system::error_code& error) {
      self->OnWriteDone(WriteKind::Ready, start, error, 0);
   };
   try {
      ioObject_->AsyncWaitWritable(binder->Bind(completionQueue_.Get(), done));
   } catch (const NotSupportedException&) {
      return false;
   }
   return true;
}

// Inline in the operations: the bind takes a backtrace, which walks each frame under it.
__attribute__((always_inline)) inline StreamIoObject::IoHandler GenericStream::BindWrite(
   ThreadPoolWorkBinder* binder, WriteKind kind)
{
   // The reference in the handler keeps the stream alive until the completion, and the start time
   // gives the duration for the failure log.
   Ref<GenericStream> self(this);
   int64_t start = GetMonotonicTimeMicros();
   ThreadPoolWorkBinder::SizeHandler done = [self, kind, start](const boost::system::error_code& error,
                                                               unsigned long bytes) {
      self->OnWriteDone(kind, start, error, bytes);
   };
   return binder->Bind(completionQueue_.Get(), done);
}

void GenericStream::AsyncRead(char* buffer, int32_t size, const ReadCallback& callback)
{
   ThreadPoolWorkBinder* binder = GetCurrentWorkBinder();
   if (size < 0) {
      PostReadError(InvalidArgumentException("Read buffer size must be non-negative"), callback);
      return;
   }
   LockGuard guard(*this);
   if (!TakeDirectionOrPost(callback)) {
      return;
   }
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA, "AsyncRead; %1, bytes: %2", ioObject_, size);
   }
   // Completes through the pool with end of file, so the callback still comes later and not from
   // inside this call. A zero-length read on an ended stream takes this way too.
   if (readEnded_) {
      Ref<GenericStream> self(this);
      int64_t start = GetMonotonicTimeMicros();
      CurrentPool()->ScheduleIOCompletion(nullptr, 0, [self, start](Exception*, int32_t) {
         self->OnReadDone(false, start, EndOfFileError(), 0);
      });
      readFun_ = callback;
      return;
   }
   bool started = false;
   // A zero-length read waits until there is something to read and consumes nothing.
   if (size == 0) {
      started = StartReadWait(binder);
   }
   if (!started) {
      ioObject_->AsyncReadSome(boost::asio::mutable_buffer(buffer, static_cast<std::size_t>(size)),
                               BindRead(binder));
   }
   readFun_ = callback;
}

bool GenericStream::StartReadWait(ThreadPoolWorkBinder* binder)
{
   Ref<GenericStream> self(this);
   int64_t start = GetMonotonicTimeMicros();
   ThreadPoolWorkBinder::ErrorHandler done = [self, start](const boost::system::error_code& error) {
      self->OnReadDone(true, start, error, 0);
   };
   try {
      ioObject_->AsyncWaitReadable(binder->Bind(completionQueue_.Get(), done));
   } catch (const NotSupportedException&) {
      return false;
   }
   return true;
}

__attribute__((always_inline)) inline StreamIoObject::IoHandler GenericStream::BindRead(
   ThreadPoolWorkBinder* binder)
{
   Ref<GenericStream> self(this);
   int64_t start = GetMonotonicTimeMicros();
   ThreadPoolWorkBinder::SizeHandler done = [self, start](const boost::system::error_code& error,
                                                         unsigned long bytes) {
      self->OnReadDone(false, start, error, bytes);
   };
   return binder->Bind(completionQueue_.Get(), done);
}

// A failed wait for writability is logged with the text of a single-buffer write.
// CompleteOperation gets a null exception on success.
void GenericStream::OnWriteDone(WriteKind kind, int64_t start, const boost::system::error_code& error,
                                std::size_t bytes)
{
   if (error) {
      LogStreamTraceAsync(kind == WriteKind::Vector ? kWriteVectorFailed : kWriteFailed, ioObject_.Get(),
                          error, start);
   }
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA,
                        "AsyncWrite done; %1, e: %2, bytes: %3, writeReadyCb: %4", ioObject_, error,
                        static_cast<uint64_t>(bytes), kind == WriteKind::Ready);
   }
   std::shared_ptr<Exception> exception = ExceptionOf(error);
   LockGuard guard(*this);
   CompleteOperation(false, static_cast<int32_t>(bytes), exception.get());
}

// Completes data reads and readiness waits alike; readyWait tells them apart, and only a wait
// without an error is checked against the descriptor.
void GenericStream::OnReadDone(bool readyWait, int64_t start, const boost::system::error_code& error,
                               std::size_t bytes)
{
   if (readyWait && !error && !IsReadableNow(ioObject_.Get())) {
      // The reactor may report a readiness it saw before the wait began, its
      // data read since: a zero-length read waits on until the stream is readable.
      LockGuard guard(*this);
      // Waiting again leaves the direction claimed and readFun_ in place, so the same callback
      // answers later. If the object was closed meanwhile or cannot wait, the read completes now.
      if (ioObject_->IsOpen() && StartReadWait(GetCurrentWorkBinder())) {
         return;
      }
   }
   bool ignored = error && IsIgnoredReadError(error);
   // Cancellation and TLS truncation are only kept out of the log; unless they are on the ignored
   // list, they still reach the callback as exceptions.
   if (error && !ignored && !IsCancellation(error) && !IsTlsTruncation(error)) {
      LogStreamTraceAsync(kReadFailed, ioObject_.Get(), error, start);
   }
   Service::Logger* logger = IoLogger();
   if (LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA)) {
      Service::LogTyped(logger, Service::LOG_TRIVIA,
                        "AsyncRead done; %1, e: %2, bytes: %3, readReadyCb: %4", ioObject_, error,
                        static_cast<uint64_t>(bytes), readyWait);
   }
   // An ignored error becomes a null exception: with end of file ignored, the callback sees
   // success with zero bytes.
   std::shared_ptr<Exception> exception = ignored ? nullptr : ExceptionOf(error);
   LockGuard guard(*this);
   // Set even when end of file is ignored, so the next read ends at once.
   readEnded_ = readEnded_ || error == EndOfFileError();
   CompleteOperation(true, static_cast<int32_t>(bytes), exception.get());
}

} // namespace System
} // namespace Lattix
