#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lattix/http/CharBuffer.h"
#include "lattix/http/Header.h"
#include "lattix/http/Http.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"
#include "lattix/main/Writer.h"
#include "lattix/system/RankedMutex.h"

namespace Lattix {

class Exception;
class Session;

namespace System {
class Stream;
class WriteWaitGate;
}

namespace Http {

class Cookie;
class HttpConnection;
class HttpSvcConfig;

// The answer to one request, as handlers see it. The HTTP/1.1 response and the
// HTTP/2 server transaction implement it.
class Response : public virtual Writer, public virtual WeakLinkable {
public:
   // Called once, never inside the AsyncWrite that started it; a null
   // exception means the bytes were taken.
   using AsyncWriteCompletion = std::function<void(Response* response, Exception* error)>;

   virtual void AddCookie(const Ref<Cookie>& cookie) = 0;
   virtual void AddOrReplaceCookie(const Ref<Cookie>& cookie) = 0;
   virtual void SetHeader(const std::string& name, const std::string& value) = 0;
   virtual void RemoveHeader(const std::string& name) = 0;
   // Canned answers: each ends the response and closes the connection after it.
   virtual void SendStatus(const HttpStatus& status) = 0;
   virtual void SendStatus(const HttpStatus& status, const std::string& message) = 0;
   virtual void Redirect(const std::string& location) = 0;
   virtual void RequestBasicAuth(const std::string& realm) = 0;
   // Writes the interim "100 Continue" at once; the response stays open.
   virtual void SendContinue() = 0;
   virtual void SetCacheable(bool cacheable) = 0;
   virtual void SetContentType(const std::string& type, const std::string& charset) = 0;
   // -1: no preset length.
   virtual void SetContentLength(int64_t length) = 0;
   virtual void Complete() = 0;
   // Sends what is buffered now, unless the client needs a Content-Length.
   virtual void FlushToStream() = 0;
   virtual bool IsComplete() = 0;
   virtual bool IsHeaderSent() = 0;
   virtual void SetStatus(const HttpStatus& status) = 0;
   virtual void SetSession(const Ref<Session>& session) = 0;
   // Borrowed: no new reference.
   virtual Session* GetSession() = 0;
   // Start over while no byte has gone out.
   virtual void Reset() = 0;
   virtual void ResetWithServerError() = 0;
   virtual void ResetWithServerErrorAndClose() = 0;
   virtual void MarkAuthenticated() = 0;
   virtual void AsyncWrite(const void* data, int32_t length,
                           const AsyncWriteCompletion& completion) = 0;

protected:
   virtual ~Response() = default;
};

// Bytes kept free in front of every body buffer for the head and a chunk-size line.
constexpr int64_t RESPONSE_HEAD_RESERVE = 2048;
constexpr int64_t DEFAULT_RESPONSE_BUFFER_SIZE = 16344;

// The process-wide size of a response body buffer; must exceed 2088 bytes
// (a fatal assertion otherwise).
void SetResponseBufferSize(int64_t size);
int64_t GetResponseBufferSize();

// The HTTP/1.1 response: buffers the body, chooses its framing from the
// client's capabilities and the preset length, writes the head in front of the
// first block and tells its connection when it is complete. One thread uses it
// at a time; only the header block is locked.
class ResponseImpl : public Response, public WeakLinkableImpl<System::LockableObjectImpl> {
public:
   explicit ResponseImpl(const Ref<HttpConnection>& connection);

   // Binds the response to a stream (null allowed) and starts it afresh.
   void SetStream(const Ref<System::Stream>& stream);

   void Write(const void* data, int32_t length) override;
   // Tells the connection to close the stream; sends nothing.
   void Close() override;
   using Writer::Flush;

   void AddCookie(const Ref<Cookie>& cookie) override;
   void AddOrReplaceCookie(const Ref<Cookie>& cookie) override;
   void SetHeader(const std::string& name, const std::string& value) override;
   void RemoveHeader(const std::string& name) override;
   void SendStatus(const HttpStatus& status) override;
   void SendStatus(const HttpStatus& status, const std::string& message) override;
   void Redirect(const std::string& location) override;
   void RequestBasicAuth(const std::string& realm) override;
   void SendContinue() override;
   void SetCacheable(bool cacheable) override;
   void SetContentType(const std::string& type, const std::string& charset) override;
   void SetContentLength(int64_t length) override;
   void Complete() override;
   void FlushToStream() override;
   bool IsComplete() override;
   bool IsHeaderSent() override;
   void SetStatus(const HttpStatus& status) override;
   void SetSession(const Ref<Session>& session) override;
   Session* GetSession() override;
   void Reset() override;
   void ResetWithServerError() override;
   void ResetWithServerErrorAndClose() override;
   void MarkAuthenticated() override;
   void AsyncWrite(const void* data, int32_t length,
                   const AsyncWriteCompletion& completion) override;

   // "<stream, session>" with a bound session, else the stream.
   std::string ToString() const override;

protected:
   ~ResponseImpl() override;

private:
   // The response's states.
   enum State : int32_t {
      STATE_ERROR = -1,
      STATE_OPEN = 0,
      STATE_CHUNKING_CHOSEN = 1,
      STATE_CHUNKED = 2,
      STATE_STREAMED = 3,
      STATE_LAST_BLOCK_WRITTEN = 4,
      STATE_COMPLETE = 5,
   };

   using Finish = void (ResponseImpl::*)(Exception* error);

   void SetKeepAlive(bool keep);
   void CheckHeaderNotSent() const;
   void CheckNoByteSent() const;
   void ResetBody();
   void ArmWriteTimeout();
   // Whether the request, or the session bound to it, is signed in.
   bool IsSignedIn();
   // The gate of this answer's synchronous writes: none for a signed-in one.
   System::WriteWaitGate* WriteGate();
   bool IsConnectionClose();
   void TellCompleted();

   // The body path.
   void PrepareBuffer();
   void CheckLimit(int64_t length);
   int64_t AppendBody(const char* data, int64_t length);
   void Flush(bool lastBlock);
   void PrepareFlush(bool lastBlock);
   void WriteHead(bool lastBlock);
   std::string FormatHead();
   std::string FormatChunkSize() const;
   void PrependChunkSize();
   void PrependHead(const std::string& head);
   void PrependAll(const std::string& text);
   void CheckHeadFits(size_t length);
   void AppendChunkEnd(bool lastBlock);
   void AppendAll(const char* data, int64_t length);
   void WriteBufferToStream();
   void AutoComplete();
   void LogAutoComplete();
   // The connection carried an authenticated request.
   void NoteAuthenticatedConnection();
   void AsyncWriteStep(Finish finish);
   void AsyncFlush(bool lastBlock);
   void OnBufferWritten(Exception* error);
   // The AsyncWrite completion: posted to the pool, or called on this thread.
   void FinishThroughPool(Exception* error);
   void FinishAtOnce(Exception* error);

   Header header_;
   System::RankedMutex headerLock_;
   int32_t statusCode_;
   std::string reason_;
   Ref<System::Stream> stream_;
   Ref<Session> session_;
   Ref<CharBuffer> buffer_;
   int64_t presetContentLength_;
   int64_t bodyBytes_;
   int64_t maxBufferedResponseBytes_;
   int32_t state_;
   AsyncWriteCompletion asyncCompletion_;
   const char* asyncData_;
   uint64_t asyncRemaining_;
   uint64_t asyncTotal_;
   bool asyncLastBlock_;
   bool authenticated_;
   bool wholeBodyBuffered_;
   Ref<HttpConnection> connection_;
   Ref<Service::Logger> logger_;
   bool canKeepAlive_;
   bool understandsChunking_;
   bool needsContentLength_;
};

} // namespace Http
} // namespace Lattix
