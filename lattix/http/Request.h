#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>

#include <opentracing/span.h>

#include "lattix/http/ConnectionDeadlines.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/Header.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/Stream.h"

namespace Lattix {

namespace System {
class ThreadPool;
}

namespace Http {

class ConnectionHold;

// The method of a request line; 6 is reserved and never produced.
enum Method : int32_t {
   METHOD_OPTIONS = 0,
   METHOD_GET = 1,
   METHOD_HEAD = 2,
   METHOD_POST = 3,
   METHOD_PUT = 4,
   METHOD_DELETE = 5,
   METHOD_CONNECT = 7,
   METHOD_PATCH = 8,
   METHOD_OTHER = 9,
};

// Version codes: major * 256 + minor * 16.
enum : int32_t {
   HTTP_VERSION_1_0 = 256,
   HTTP_VERSION_1_1 = 272,
   HTTP_VERSION_2 = 512,
};

using QueryParameterMap = std::map<std::string, std::string>;

// A request as the handlers see it, over HTTP/1.1 or HTTP/2. Read (the
// Reader's) returns the body's bytes, -1 at its end.
class Request : public virtual Reader {
public:
   // Count 0 without an exception: the end of the body.
   using ReadCompletion = std::function<void(Request* request, Exception* error, int32_t count)>;

   virtual bool GetContentType(std::string& type) const = 0;
   // -1 without a Content-Length.
   virtual int64_t GetContentLength() const = 0;
   virtual bool TryGetContentLength(int64_t& length) const = 0;
   // The decoded path, then "?" and the decoded query when there is one.
   virtual std::string GetUri() const = 0;
   // The request-URI as it stood on the request line.
   virtual const std::string& GetRawUri() const = 0;
   virtual bool GetCookie(const std::string& name, Ref<Cookie>& cookie) const = 0;
   virtual void GetCookies(CookieList& cookies) const = 0;
   virtual Method GetMethod() const = 0;
   virtual int32_t GetVersion() const = 0;
   virtual bool GetHeader(const std::string& name, std::string& value) const = 0;
   virtual void GetHeaders(HeaderMap& headers) const = 0;
   virtual const QueryParameterMap& GetQueryParameters() const = 0;
   virtual std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const = 0;
   virtual bool IsKeepAlive() const = 0;
   // Both references null when the request has no binding of that kind.
   virtual void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                               Ref<System::BindingInfo>& remote) = 0;
   // One piece of at most length bytes of the body; the completion never runs
   // inside this call. One read at a time.
   virtual void AsyncRead(void* destination, int32_t length, const ReadCompletion& completion) = 0;
   // What the request's connection holds for its caller, for a handler that
   // holds more for it (a body read ahead); null when the service bounds none.
   virtual std::shared_ptr<ConnectionHold> GetConnectionHold() { return nullptr; }

protected:
   virtual ~Request() = default;
};

// The HTTP/1.1 request: reads its head from the connection's stream, parses
// it and then serves the body. Used by one thread at a time.
class RequestImpl : public Request, public ObjectImpl {
public:
   // complete false without an exception: the client closed before a byte.
   using HeadCompletion = std::function<void(RequestImpl* request, Exception* error, bool complete)>;

   // The request line and the header fields, counted from the first byte.
   static constexpr uint32_t HEAD_LIMIT = 20480;

   RequestImpl();

   // "<stream, head bytes>", with the values of the credential fields hidden.
   std::string ToString() const override;

   int32_t Read(void* destination, int32_t length) override;
   void Close() override;

   bool GetContentType(std::string& type) const override;
   int64_t GetContentLength() const override;
   bool TryGetContentLength(int64_t& length) const override;
   std::string GetUri() const override;
   const std::string& GetRawUri() const override;
   bool GetCookie(const std::string& name, Ref<Cookie>& cookie) const override;
   void GetCookies(CookieList& cookies) const override;
   Method GetMethod() const override;
   int32_t GetVersion() const override;
   bool GetHeader(const std::string& name, std::string& value) const override;
   void GetHeaders(HeaderMap& headers) const override;
   const QueryParameterMap& GetQueryParameters() const override;
   std::shared_ptr<opentracing::SpanContext> ExtractSpanContext() const override;
   bool IsKeepAlive() const override;
   void GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) override;
   void AsyncRead(void* destination, int32_t length, const ReadCompletion& completion) override;
   std::shared_ptr<ConnectionHold> GetConnectionHold() override;

   // No read of any kind may be pending.
   void SetStream(System::Stream* stream);
   // Reads the head from the stream.
   void AsyncReadHeader(const HeadCompletion& completion);
   // The same for a head that may be long in coming: arrived runs once, on the
   // completing thread, when its first bytes came and before they are scanned.
   // A failure or the end before any byte reaches the completion alone.
   void AsyncReadHeader(const HeadCompletion& completion, const std::function<void()>& arrived);
   // The first count bytes of the head were already read by the caller.
   void AsyncReadHeader(const char* bytes, uint32_t count, const HeadCompletion& completion);

   // The body has been read to its end: the whole Content-Length, or the last
   // chunk and the trailer. False after a failed body read. A connection that
   // answers before this must not read a next request from the stream.
   bool IsBodyComplete() const;
   // The bytes read past the end of the body: the start of the next request
   // on the stream. Handed out once; none unless IsBodyComplete.
   uint32_t TakeBytesPastBody(const char*& bytes);
   // The body is still to come: the bytes that came with the head and those
   // read from now on, and the time the reads wait on the client, are
   // reported to the connection's watch, which settles at the body's end (or
   // failure) and then marks the connection as serving its request: until
   // then a newcomer at the service's bound may close it.
   void WatchBody(const std::shared_ptr<ConnectionDeadlines::Watch>& watch);

protected:
   ~RequestImpl() override;

private:
   // DataEnd: the CR LF after a chunk's data is due.
   enum class ChunkState { DataEnd, SizeLine, SkipLine, Trailer };
   // How far a size line has come: its number, the blanks after it, its extensions.
   enum class SizeLinePart { Number, Blanks, Extensions };
   enum class RequestLine { Full, Simple };

   static constexpr uint32_t CHUNK_READ_SIZE = 512;
   static constexpr uint32_t CHUNK_LINE_KEPT = 31;

   // Head reading (Request.cpp).
   void OnHeadBytes(Exception* error, int32_t count);
   void ContinueHeadRead();
   void FinishHead(Exception* error, bool complete);
   void CompleteHead(uint32_t headLength, uint32_t received);
   void ParseHead(const char* bytes, uint32_t length);
   RequestLine ParseRequestLine(const char* bytes, uint32_t length);
   void ParseQuery(const char* bytes, size_t length);
   uint32_t HeadBytesReceived() const { return HEAD_LIMIT - headFree_; }

   // Body reading (RequestBody.cpp).
   uint64_t TakePrefetched(char* destination, uint64_t count);
   int32_t ReadSome(char* destination, int32_t length);
   void ReadChunkHeader();
   bool FeedChunkByte(char byte);
   void CheckSizeLineByte(char byte);
   void CheckTrailerByte(char byte);
   bool ParseChunkSize();
   void ReadBodyAsync(char* destination, uint64_t length);
   void OnBodyBytes(Exception* error, int32_t count);
   void ReadChunkHeaderAsync();
   void OnChunkBytes(Exception* error, int32_t count);
   void Deliver(Exception* error, int32_t count);
   void FinishRead(Exception* error, int32_t count);
   void FailBody(const Exception& error);
   void StartChunkSizeLine();
   bool EndChunkLine();
   // Around every read of the stream for the body.
   void NoteBodyWaitStarted();
   void NoteBodyWaitEnded(int32_t count);
   void SetBodyEnded(bool ended);
   // The calling thread's pool, else the application's.
   static System::ThreadPool* CompletionPool();

   Header header_;
   std::string rawUri_;
   std::string path_;
   std::string query_;
   Method method_;
   int32_t version_;
   QueryParameterMap queryParameters_;
   Ref<System::Stream> stream_;

   const char* prefetchData_;
   uint64_t prefetchCount_;
   uint64_t bodyRemaining_;
   bool moreChunks_;
   bool bodyEnded_;
   // The failure of a body read, reported again by every later read.
   std::unique_ptr<Exception> bodyError_;
   std::shared_ptr<ConnectionDeadlines::Watch> bodyWatch_;

   ChunkState chunkState_;
   uint32_t chunkLineLength_;
   uint64_t trailerLineCount_;
   // A chunk's data was announced, so CR LF ends it before the next size.
   bool chunkDataEnds_ = false;
   // The line's CR came: its LF must follow.
   bool chunkLineCr_ = false;
   SizeLinePart sizeLinePart_ = SizeLinePart::Number;
   // The current trailer line has its colon.
   bool trailerColon_ = false;

   bool insideAsyncRead_;
   ReadCompletion readCompletion_;
   char* readDestination_;
   uint64_t readLength_;

   HeadCompletion headCompletion_;
   std::function<void()> headArrived_;
   bool sawContent_;
   bool lineHasContent_;
   uint32_t headFree_;
   // 0 until the end of the head has been found.
   uint32_t headLength_;

   char headBuffer_[HEAD_LIMIT];
   char chunkReadBuffer_[CHUNK_READ_SIZE];
   char chunkLine_[CHUNK_LINE_KEPT + 1];
};

// The user name and password of an Authorization field "Basic <base64>";
// false when there is none or it does not decode to "user:password".
bool GetBasicAuthCredentials(Request* request, std::string& user, std::string& password);

// The request carries "Expect: 100-continue" (case ignored).
bool ExpectsContinue(Request* request);

// The peer's address; a loopback (or local-socket) peer may name the client
// in X-Forwarded-For.
std::string GetClientAddress(Request* request);

} // namespace Http
} // namespace Lattix
