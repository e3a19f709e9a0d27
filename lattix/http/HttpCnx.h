#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lattix/http/HttpTransaction.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/NativeMutex.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace System {
class ThreadPool;
}
namespace Http {

class SecondaryHttpConnectionPool;
class HttpCnx;

// The monotonic clock of the connection pools; tests may replace it (an empty
// function restores the system clock).
int64_t PoolMonotonicMicros();
void SetPoolClockForTests(std::function<int64_t()> clock);

// Where the client's completions and tasks are queued: the calling thread's
// pool, or the application's when the caller is no pool thread.
System::ThreadPool* ClientThreadPool();

using IdleList = std::list<Ref<HttpCnx>>;

// Where a connection sits in one idle list; it counts only while generation
// equals the list owner's.
struct IdleMembership {
   IdleList::iterator position;
   int32_t generation;
};

// A pooled HTTP/1.1 connection: one open stream to one server. The last
// reference gives the server's connection slot back.
class HttpCnx : public HttpTransaction, public ObjectImpl {
public:
   explicit HttpCnx(SecondaryHttpConnectionPool* pool);

   // The stream's own text; "(null)" before a stream is attached.
   std::string ToString() const override;

   void Write(const char* data, int32_t length) override;
   void WriteV(const struct iovec* buffers, uint64_t count) override;
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override;
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override;
   int32_t Read(char* buffer, int32_t size) override;
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override;
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override;
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override;
   void Close() override;
   bool GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) override;

   int32_t GetHttpVersion() override;

   void SubmitRequest(const HeaderMap& headers, DataProvider* provider, const SubmitCallback& callback) override;
   void GetResponseHeaders(const ResponseHeadersCallback& callback) override;
   std::pair<int32_t, bool> ReadBody(char* destination, int32_t length) override;
   void Http2Reserved() override;
   void ForEachResponseCookie(const CookieVisitor& visitor) override;

   // False when the connection may not be lent (already claimed or closed).
   virtual bool TryClaim();
   // Readies the connection for the idle lists; false when it cannot lie idle.
   virtual bool PrepareIdle();

   // Once, by the pool, after the stream has been opened.
   void AttachStream(System::Stream* stream);
   System::Stream* GetStream() const { return stream_.Get(); }
   bool IsClosed() const { return closed_.load(); }
   int64_t GetLastIdleTime() const { return lastIdleTime_; }
   void SetLastIdleTime(int64_t micros) { lastIdleTime_ = micros; }
   SecondaryHttpConnectionPool* GetSecondaryPool() const { return pool_.Get(); }

   // Guarded by the primary pool's lock.
   std::optional<IdleMembership> primaryMembership;
   // Guarded by the secondary pool's lock.
   std::optional<IdleMembership> secondaryMembership;

protected:
   ~HttpCnx() override;

   // Frees the server's connection slot.
   void OnLastRef() override;

   // The attached stream; fatal when there is none.
   System::Stream& AttachedStream() const;

private:
   Ref<SecondaryHttpConnectionPool> pool_;
   Ref<System::Stream> stream_;
   // Guarded by the primary pool's lock once the connection is pooled.
   int64_t lastIdleTime_;
   std::atomic<bool> closed_;
};

// A pooled connection that notices, while it lies idle, that the server has
// closed it or that its idle time-out has fired: each return to the pool
// starts a zero-length read on the stream.
class HttpCnxEx : public HttpCnx {
public:
   explicit HttpCnxEx(SecondaryHttpConnectionPool* pool);

   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override;
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override;
   int32_t Read(char* buffer, int32_t size) override;
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override;

   bool TryClaim() override;
   bool PrepareIdle() override;

protected:
   ~HttpCnxEx() override;

private:
   void OnWriteDone(Exception* error);
   // The completion of the idle read and of every read a user starts.
   void OnIdleReadDone(Exception* error, int32_t bytes);
   // With mutex_ held.
   void StartStreamRead(char* buffer, int32_t size);
   ReadCallback TakeReadCompletion();

   System::NativeMutex mutex_;
   ReadCallback readCompletion_;
   WriteCallback writeCompletion_;
   char* stashedBuffer_;
   int32_t stashedLength_;
   bool idleReadOutstanding_;
   bool claimed_;
};

} // namespace Http
} // namespace Lattix
