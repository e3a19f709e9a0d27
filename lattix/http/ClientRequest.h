#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "lattix/http/Header.h"
#include "lattix/main/Object.h"
#include "lattix/main/Reader.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WriteReadBuffer.h"
#include "lattix/main/Writer.h"

namespace Lattix {
namespace Http {

// The source of the body bytes of an outgoing HTTP/2 stream.
class DataProvider {
public:
   enum : int32_t {
      // The bytes now in the buffer are the last ones (possibly none).
      DATA_END = 0,
      // Nothing to send now; the sender pauses until told that data is available.
      DATA_DEFERRED = 1,
      // Bytes were copied; more may follow.
      DATA_MORE = 2,
   };

   virtual ~DataProvider() = default;

   // (code, number of bytes copied into buffer).
   virtual std::pair<int32_t, int32_t> ProvideData(char* buffer, int32_t capacity) = 0;
};

// An outgoing request. Read as a byte stream it yields its HTTP/1.1 head and
// then its body; over HTTP/2 it gives a header map and serves the body as a
// DataProvider. Filled by one thread, then read by one thread at a time.
class ClientRequest : public DataProvider, public virtual Reader, public virtual Writer {
public:
   virtual const std::string& GetPath() const = 0;
   virtual void SetUriPrefix(const char* prefix) = 0;
   // The prefix followed by the path.
   virtual std::string GetUri() const = 0;
   // Replaces a value stored under a name that differs only in letter case;
   // the stored name keeps the case it was first set with.
   virtual void SetHeader(const std::string& name, const std::string& value) = 0;
   // Makes the request readable again from its first byte.
   virtual void Rewind() = 0;
   // The close of both the reader and the writer.
   void Close() override = 0;
   // Adds the pseudo-headers and the HTTP/2 fields to the header map once.
   virtual HeaderMap& GetHttp2Headers() = 0;
   int32_t Read(void* destination, int32_t length) override = 0;
   // Refused once the head was produced or the request closed.
   void Write(const void* data, int32_t length) override = 0;
};

class ClientRequestImpl : public ClientRequest, public ObjectImpl {
public:
   ClientRequestImpl(int32_t method, const std::string& path);

   std::pair<int32_t, int32_t> ProvideData(char* buffer, int32_t capacity) override;
   const std::string& GetPath() const override;
   void SetUriPrefix(const char* prefix) override;
   std::string GetUri() const override;
   void SetHeader(const std::string& name, const std::string& value) override;
   void Rewind() override;
   void Close() override;
   HeaderMap& GetHttp2Headers() override;
   int32_t Read(void* destination, int32_t length) override;
   void Write(const void* data, int32_t length) override;

protected:
   ~ClientRequestImpl() override = default;

private:
   void ProduceHead();

   int32_t method_;
   std::string uriPrefix_;
   std::string path_;
   HeaderMap headers_;
   int64_t bodyLength_;
   bool headWritten_;
   bool readingBody_;
   bool closed_;
   Ref<WriteReadBuffer> head_;
   Ref<WriteReadBuffer> body_;
   // ProvideData has read from the body, so a rewind must rewind it too.
   bool bodyProvided_;
};

// The new request goes into request, replacing what it held.
void CreateClientRequest(int32_t method, const std::string& path, Ref<ClientRequest>& request);

} // namespace Http
} // namespace Lattix
