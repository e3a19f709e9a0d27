#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "lattix/http/ConnectionSpec.h"
#include "lattix/http/Header.h"
#include "lattix/http/Http.h"
#include "lattix/http/HttpTransaction.h"
#include "lattix/main/Exception.h" // TruncatedResponseException
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {

class CookieStore;
class HttpConnectionPool;

// The stored bytes of a header value, valid while the response lives; (null,
// 0, false) when the field is absent.
struct FoundHeader {
   const char* value;
   size_t length;
   bool found;
};

// A response as the user agent hands it out: the body through Read, then
// Close, which gives the connection back to its pool or closes it.
class ClientResponse : public virtual Reader {
public:
   // Body bytes, or -1 at the end; length must be at least 1.
   int32_t Read(void* destination, int32_t length) override = 0;
   // Ends the use of the connection; a second call does nothing.
   void Close() override = 0;
   // Code and reason of the status line.
   virtual const HttpStatus& GetStatus() const = 0;
   // The field's value; names compare ASCII case-insensitively.
   virtual bool GetHeader(const std::string& name, std::string& value) const = 0;
   virtual FoundHeader FindHeader(const std::string& name) const = 0;
   // The monotonic time (microseconds) by which the whole body must have
   // arrived, -1 for none: a read past it, or one that would wait beyond it,
   // fails with TimeoutException.
   virtual void SetDeadline(int64_t) {}

protected:
   virtual ~ClientResponse() = default;
};

// What the HTTP/1.1 and HTTP/2 responses share: the connection, where it goes
// back, the target, and how far the body was read.
class ClientResponseCommon : public ClientResponse, public ObjectImpl {
public:
   enum : int32_t {
      BAD_STREAM = 0,    // reading failed
      END_OF_STREAM = 1, // body ended, connection not reusable
      COMPLETE = 2,      // body read to its exact end
      READING = 3,       // body not finished
   };

   // Returns the connection to the pool or closes it, by state and status;
   // releases the transaction.
   void Close() override;

   int32_t GetState() const { return state_; }
   // Null after Close.
   HttpTransaction* GetTransaction() const { return transaction_.Get(); }

protected:
   // The transaction must be set; the state starts READING.
   ClientResponseCommon(HttpTransaction* transaction, HttpConnectionPool* pool, ConnectionSpec* spec);
   // Closes the connection if Close has not run; derived classes run Close
   // in their own destructors.
   ~ClientResponseCommon() override;

   void SetState(int32_t state) { state_ = state; }
   HttpConnectionPool* GetPool() const { return pool_.Get(); }
   // Hands the transaction over (empty after Close); the response holds none afterwards.
   Ref<HttpTransaction> TakeTransaction() { return std::move(transaction_); }
   ConnectionSpec* GetConnectionSpec() const { return connectionSpec_.Get(); }

private:
   Ref<HttpTransaction> transaction_;
   Ref<HttpConnectionPool> pool_;
   Ref<ConnectionSpec> connectionSpec_;
   int32_t state_;
};

// The HTTP/1.1 response: a parsed head and one of three body readers over the
// connection.
class Http1ClientResponseImpl : public ClientResponseCommon {
public:
   static constexpr int32_t kBufferSize = 8192;

   Http1ClientResponseImpl(HttpTransaction* transaction, HttpConnectionPool* pool, ConnectionSpec* spec);

   // Takes the bytes already read behind the head, parses the head, hands
   // its cookies to the store (may be null) and picks the body reader.
   // Throws MalformedHeaderException.
   void Init(const char* headBegin, const char* headEnd, int32_t bytesBehind, CookieStore* cookieStore);

   int32_t Read(void* destination, int32_t length) override;
   const HttpStatus& GetStatus() const override { return status_; }
   bool GetHeader(const std::string& name, std::string& value) const override;
   FoundHeader FindHeader(const std::string& name) const override;
   void SetDeadline(int64_t deadline) override { deadline_ = deadline; }

protected:
   ~Http1ClientResponseImpl() override;

private:
   enum class BodyReader { UNTIL_CLOSE, CONTENT_LENGTH, CHUNKED };

   int32_t ReadUntilClose(char* destination, int32_t length);
   int32_t ReadContentLength(char* destination, int32_t length);
   int32_t ReadChunked(char* destination, int32_t length);
   void ReadChunkSize();
   int32_t ReadChunkData(char* destination, int32_t length);
   // True for a clean end: nothing left behind the last chunk.
   bool ReadLastChunk();
   // One read of the connection; 0 at its end, and for length < 1.
   int32_t ReadStream(char* destination, int32_t length);
   void ArmDeadline(HttpTransaction* transaction);
   int32_t Buffered() const { return length_ - position_; }

   BodyReader bodyReader_;
   char buffer_[kBufferSize];
   int32_t position_;
   int32_t length_;
   int64_t remaining_;
   int64_t chunkConsumed_;
   int64_t deadline_ = -1;
   ResponseHeader header_;
   HttpStatus status_;
};

// The response for the request exchange: headBegin up to headEnd is the head
// including its blank line; bytesBehind bytes (at most 8192) follow it. A
// malformed head throws MalformedHeaderException and closes the connection.
Ref<ClientResponse> CreateHttp1ClientResponse(HttpTransaction* transaction, HttpConnectionPool* pool,
                                              ConnectionSpec* spec, const char* headBegin,
                                              const char* headEnd, int32_t bytesBehind,
                                              CookieStore* cookieStore);

// The format with %1 the message and %2 the object's text (or "(null)").
std::string FormatWithObject(const char* format, const std::string& message, const Object* object);

// Throw TruncatedResponseException and InvalidStateException with the
// message and the text of the response's transaction.
[[noreturn]] void ThrowTruncatedResponse(const ClientResponseCommon* response, const std::string& message);
[[noreturn]] void ThrowInvalidState(const ClientResponseCommon* response, const std::string& message);

} // namespace Http
} // namespace Lattix
