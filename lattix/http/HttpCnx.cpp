/*
 * Wraps one stream as a pooled HTTP/1.1 connection and watches it while it lies idle. The plain
 * connection forwards its I/O to the attached stream, so a stream must be attached first, and its
 * HTTP/2 calls panic. The watching kind alternates between lent and idle: PrepareIdle starts a
 * zero-length read, TryClaim lends the connection out, and OnIdleReadDone decides what the end of
 * a read means. That decision rests on claimed_ and idleReadOutstanding_, both guarded by mutex_.
 * User completions run after the mutex is released.
 */
#include "lattix/http/HttpCnx.h"

#include <memory>

#include "lattix/http/PrimaryHttpConnectionPool.h"
#include "lattix/http/SecondaryHttpConnectionPool.h"
#include "lattix/main/Exception.h"
#include "lattix/main/App.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/system/SystemFactory.h"

// ReadBody has no return statement after this macro, so it depends on Panic not coming back.
#define HTTP_CNX_NOT_IMPLEMENTED() \
   ::Lattix::Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__)

namespace Lattix {
namespace Http {

namespace {

const char kIdleTimeoutMessage[] = "An idle stream in the pool is being closed.";

// The test clock is looked up only while one is installed.
std::atomic<bool> testClockInstalled(false);

// Allocated once and not destroyed, like the clock below, so both stay usable while static objects
// are being torn down at exit.
System::NativeMutex& TestClockMutex()
{
   static System::NativeMutex* mutex = new System::NativeMutex;
   return *mutex;
}

std::function<int64_t()>& TestClock()
{
   static std::function<int64_t()>* clock = new std::function<int64_t()>;
   return *clock;
}

} // namespace

// Without a test clock this costs one atomic load and takes no lock. The function is copied under
// the mutex and called outside it, so a clock may itself call SetPoolClockForTests. The copy can
// be empty if the clock was removed after the flag was read; the system clock then answers.
int64_t PoolMonotonicMicros()
{
   if (testClockInstalled.load(std::memory_order_acquire)) {
      std::function<int64_t()> clock;
      {
         System::NativeMutex::ScopedLock guard(TestClockMutex());
         clock = TestClock();
      }
      if (clock) {
         return clock();
      }
   }
   return System::GetMonotonicTimeMicros();
}

void SetPoolClockForTests(std::function<int64_t()> clock)
{
   System::NativeMutex::ScopedLock guard(TestClockMutex());
   // Read before the move below, which leaves clock in an unspecified state.
   bool installed = static_cast<bool>(clock);
   TestClock() = std::move(clock);
   testClockInstalled.store(installed, std::memory_order_release);
}

System::ThreadPool* ClientThreadPool()
{
   System::ThreadPool* pool = System::GetThreadPool();
   return pool != nullptr ? pool : Service::GetApp()->GetThreadPool();
}

// HttpCnx

HttpCnx::HttpCnx(SecondaryHttpConnectionPool* pool)
   : pool_(pool), lastIdleTime_(PoolMonotonicMicros()), closed_(false)
{
   LATTIX_ASSERT(pool != nullptr);
}

HttpCnx::~HttpCnx()
{
   // The stream is let go first, while the pool reference is still held.
   stream_ = nullptr;
   pool_ = nullptr;
}

void HttpCnx::OnLastRef()
{
   pool_->DecConnectionCount();
}

// The common gate for the forwarding methods: using a connection before AttachStream fails here
// instead of dereferencing null.
System::Stream& HttpCnx::AttachedStream() const
{
   LATTIX_ASSERT(!stream_.IsNull());
   return *stream_;
}

void HttpCnx::AttachStream(System::Stream* stream)
{
   LATTIX_ASSERT(stream != nullptr);
   LATTIX_ASSERT(stream_.IsNull());
   stream_ = stream;
}

std::string HttpCnx::ToString() const
{
   return stream_.IsNull() ? "(null)" : stream_->ToString();
}

void HttpCnx::Write(const char* data, int32_t length)
{
   AttachedStream().Write(data, length);
}

void HttpCnx::WriteV(const struct iovec* buffers, uint64_t count)
{
   AttachedStream().WriteV(buffers, count);
}

void HttpCnx::AsyncWrite(const char* data, int32_t length, const WriteCallback& callback)
{
   System::Stream& stream = AttachedStream();
   // The reference keeps the connection alive while the write is pending. The callback moves it
   // into a local, so it is dropped when the callback returns, even if the stream holds on to the
   // callable for longer.
   Ref<HttpCnx> self(this);
   stream.AsyncWrite(data, length, [self, callback](System::Stream*, Exception* error) mutable {
      Ref<HttpCnx> connection = std::move(self);
      WriteCallback completion = std::move(callback);
      completion(connection.Get(), error);
   });
}

void HttpCnx::AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback)
{
   System::Stream& stream = AttachedStream();
   Ref<HttpCnx> self(this);
   stream.AsyncWriteV(buffers, [self, callback](System::Stream*, Exception* error) mutable {
      Ref<HttpCnx> connection = std::move(self);
      WriteCallback completion = std::move(callback);
      completion(connection.Get(), error);
   });
}

int32_t HttpCnx::Read(char* buffer, int32_t size)
{
   return AttachedStream().Read(buffer, size);
}

void HttpCnx::AsyncRead(char* buffer, int32_t size, const ReadCallback& callback)
{
   System::Stream& stream = AttachedStream();
   Ref<HttpCnx> self(this);
   stream.AsyncRead(buffer, size, [self, callback](System::Stream*, Exception* error, int32_t bytes) mutable {
      Ref<HttpCnx> connection = std::move(self);
      ReadCallback completion = std::move(callback);
      completion(connection.Get(), error, bytes);
   });
}

void HttpCnx::SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description)
{
   AttachedStream().SetWriteTimeout(timeoutMicros, logLevel, description);
}

void HttpCnx::SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description)
{
   AttachedStream().SetReadTimeout(timeoutMicros, logLevel, description);
}

void HttpCnx::Close()
{
   // Set before the stream is closed, so that a thread that notices the closing already sees
   // IsClosed, and TryClaim refuses the connection.
   closed_.store(true);
   AttachedStream().Close();
}

bool HttpCnx::GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                             Ref<System::BindingInfo>& remote)
{
   return AttachedStream().GetBindingInfo(expectedType, local, remote);
}

int32_t HttpCnx::GetHttpVersion()
{
   return HTTP_1_1;
}

void HttpCnx::SubmitRequest(const HeaderMap&, DataProvider*, const SubmitCallback&)
{
   HTTP_CNX_NOT_IMPLEMENTED();
}

void HttpCnx::GetResponseHeaders(const ResponseHeadersCallback&)
{
   HTTP_CNX_NOT_IMPLEMENTED();
}

std::pair<int32_t, bool> HttpCnx::ReadBody(char*, int32_t)
{
   HTTP_CNX_NOT_IMPLEMENTED();
}

void HttpCnx::Http2Reserved()
{
   HTTP_CNX_NOT_IMPLEMENTED();
}

void HttpCnx::ForEachResponseCookie(const CookieVisitor&)
{
   HTTP_CNX_NOT_IMPLEMENTED();
}

// The plain connection keeps no record of being lent, so it can always be claimed; HttpCnxEx does
// the real check.
bool HttpCnx::TryClaim()
{
   return true;
}

bool HttpCnx::PrepareIdle()
{
   AttachedStream().SetReadTimeout(-1, Service::LOG_TRIVIA, "");
   return true;
}

// HttpCnxEx

HttpCnxEx::HttpCnxEx(SecondaryHttpConnectionPool* pool)
   : HttpCnx(pool),
     stashedBuffer_(nullptr),
     stashedLength_(0),
     idleReadOutstanding_(false),
     claimed_(true)
{
}

HttpCnxEx::~HttpCnxEx()
{
   readCompletion_ = nullptr;
   writeCompletion_ = nullptr;
}

// The callback is kept in writeCompletion_ so that PrepareIdle can check that no write is pending.
// There is one slot, so writes must not overlap. Holding mutex_ across the start makes OnWriteDone
// on another thread wait until the start is over.
void HttpCnxEx::AsyncWrite(const char* data, int32_t length, const WriteCallback& callback)
{
   System::Stream& stream = AttachedStream();
   Ref<HttpCnxEx> self(this);
   System::NativeMutex::ScopedLock guard(mutex_);
   writeCompletion_ = callback;
   stream.AsyncWrite(data, length, [self](System::Stream*, Exception* error) mutable {
      Ref<HttpCnxEx> connection = std::move(self);
      connection->OnWriteDone(error);
   });
}

void HttpCnxEx::AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback)
{
   System::Stream& stream = AttachedStream();
   Ref<HttpCnxEx> self(this);
   System::NativeMutex::ScopedLock guard(mutex_);
   writeCompletion_ = callback;
   stream.AsyncWriteV(buffers, [self](System::Stream*, Exception* error) mutable {
      Ref<HttpCnxEx> connection = std::move(self);
      connection->OnWriteDone(error);
   });
}

void HttpCnxEx::OnWriteDone(Exception* error)
{
   WriteCallback completion;
   {
      System::NativeMutex::ScopedLock guard(mutex_);
      LATTIX_ASSERT(writeCompletion_);
      completion = std::move(writeCompletion_);
      // Emptied before the callback runs, so that the callback can start the next write or hand
      // the connection back to the pool.
      writeCompletion_ = nullptr;
   }
   completion(this, error);
}

// A blocking read cannot share the stream with the zero-length read, which may outlast TryClaim;
// AsyncRead is the call that copes with that.
int32_t HttpCnxEx::Read(char* buffer, int32_t size)
{
   {
      System::NativeMutex::ScopedLock guard(mutex_);
      LATTIX_ASSERT(!idleReadOutstanding_);
   }
   return HttpCnx::Read(buffer, size);
}

// User reads and the idle read share one completion, OnIdleReadDone, which tells them apart by
// idleReadOutstanding_. The captured reference keeps the connection alive until then.
void HttpCnxEx::StartStreamRead(char* buffer, int32_t size)
{
   LATTIX_ASSERT(mutex_.IsLocked());
   Ref<HttpCnxEx> self(this);
   AttachedStream().AsyncRead(buffer, size, [self](System::Stream*, Exception* error, int32_t bytes) mutable {
      Ref<HttpCnxEx> connection = std::move(self);
      connection->OnIdleReadDone(error, bytes);
   });
}

void HttpCnxEx::AsyncRead(char* buffer, int32_t size, const ReadCallback& callback)
{
   LATTIX_ASSERT(GetStream() != nullptr);
   System::NativeMutex::ScopedLock guard(mutex_);
   readCompletion_ = callback;
   // The stream is still busy with the zero-length read, so the buffer and size are put aside. The
   // buffer must stay valid until the callback runs, as for a read started at once.
   if (idleReadOutstanding_) {
      // Started by OnIdleReadDone once the zero-length read is over.
      stashedBuffer_ = buffer;
      stashedLength_ = size;
      return;
   }
   StartStreamRead(buffer, size);
}

bool HttpCnxEx::TryClaim()
{
   System::NativeMutex::ScopedLock guard(mutex_);
   // A connection that closed itself while idle stays in the lists only until
   // its idle read removes it; it must not be lent meanwhile.
   if (claimed_ || IsClosed()) {
      return false;
   }
   // A new connection starts out claimed, so this succeeds only after PrepareIdle has cleared the
   // flag, and for one caller per idle time. The idle time-out set there is then replaced, so that
   // it does not hit the borrower's reads.
   claimed_ = true;
   AttachedStream().SetReadTimeout(-1, Service::LOG_TRIVIA, "");
   return true;
}

// The borrower must have no read or write pending. The time-out is set again on every return, even
// if an earlier zero-length read is still running. A false result means the stream refused the
// time-out or the read, and the connection cannot go into the idle lists.
bool HttpCnxEx::PrepareIdle()
{
   System::Stream& stream = AttachedStream();
   System::NativeMutex::ScopedLock guard(mutex_);
   LATTIX_ASSERT(!readCompletion_);
   LATTIX_ASSERT(!writeCompletion_);
   claimed_ = false;
   try {
      stream.SetReadTimeout(GetSecondaryPool()->GetPrimaryPool()->GetIdleTimeout(), Service::LOG_TRIVIA,
                            kIdleTimeoutMessage);
      // Lent and handed back unread: the zero-length read of the last idle time still watches.
      if (!idleReadOutstanding_) {
         StartStreamRead(nullptr, 0);
      }
   } catch (const Exception&) {
      return false;
   }
   // Setting this after the read has started is sound because mutex_ is held: a completion on
   // another thread cannot look at the flag before it is set.
   idleReadOutstanding_ = true;
   return true;
}

// Called with mutex_ held. The stashed buffer is cleared along with the callback, so no pointer to
// the user's memory outlives the read.
System::Stream::ReadCallback HttpCnxEx::TakeReadCompletion()
{
   ReadCallback completion = std::move(readCompletion_);
   readCompletion_ = nullptr;
   stashedBuffer_ = nullptr;
   stashedLength_ = 0;
   return completion;
}

// Unclaimed, any end of the read means the connection is finished: it is closed and removed.
// Claimed with a user read running, the result goes to the user. Claimed with the idle read
// ending, an error goes to a waiting reader if there is one; otherwise the stashed read starts
// now, or nothing happens if none was asked for.
void HttpCnxEx::OnIdleReadDone(Exception* error, int32_t bytes)
{
   ReadCallback completion;
   std::unique_ptr<Exception> startFailure;
   bool wasClaimed = false;
   {
      System::NativeMutex::ScopedLock guard(mutex_);
      wasClaimed = claimed_;
      bool idleRead = idleReadOutstanding_;
      if (!wasClaimed) {
         // The server closed, sent something unasked, or the idle time-out fired.
         LATTIX_ASSERT(idleRead);
         Close();
      } else if (!idleRead) {
         LATTIX_ASSERT(readCompletion_);
         completion = TakeReadCompletion();
      } else if (error != nullptr) {
         completion = TakeReadCompletion();
      } else if (readCompletion_) {
         char* buffer = stashedBuffer_;
         int32_t length = stashedLength_;
         stashedBuffer_ = nullptr;
         stashedLength_ = 0;
         try {
            StartStreamRead(buffer, length);
         } catch (const Exception& exception) {
            startFailure.reset(exception.Clone());
            completion = TakeReadCompletion();
         }
      }
      // Still under mutex_, so when a stashed read has just started, its completion finds the flag
      // cleared and is treated as the user's read.
      idleReadOutstanding_ = false;
   }
   // Runs without the mutex, so the callback may call AsyncRead or PrepareIdle again. If the
   // stashed read could not start, that failure is reported, since error is null in that case.
   if (completion) {
      completion(this, startFailure != nullptr ? startFailure.get() : error, bytes);
   }
   // Uses the value taken under the lock, as claimed_ may have changed since. The reference held
   // by the read's callback keeps this object alive through the removal.
   if (!wasClaimed) {
      GetSecondaryPool()->RemoveClosedIdleConnection(this);
   }
}

} // namespace Http
} // namespace Lattix
