#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lattix/http/Http2Transaction.h"
#include "lattix/http/HttpTransaction.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {

class Http2Stream;
struct RequestDescriptor;

// The session's own client transaction: a view over one stream, which carries
// the request out and collects the response head in its descriptor. It takes
// no lock; the stream's locks guard its buffers.
class Http2ClientTransaction : public Http2::Experimental::Http2Transaction, public ObjectImpl {
public:
   Http2ClientTransaction(const std::shared_ptr<Http2Stream>& stream,
                          const std::shared_ptr<RequestDescriptor>& descriptor);

   void SubmitRequest(bool bodyComplete, const SubmitCompletion& completion) override;
   void SetHeader(const std::string& name, const std::string& value) override;
   bool GetHeader(const std::string& name, std::string& value) override;
   void AsyncRead(void* destination, int32_t length, const ReadCompletion& completion) override;
   bool IsBodyConsumed() override;
   bool Write(const char* bytes, uint64_t length) override;
   void Complete() override;
   CookieList GetCookies() override;
   void Cancel() override;

protected:
   ~Http2ClientTransaction() override;

private:
   std::shared_ptr<Http2Stream> stream_;
   std::shared_ptr<RequestDescriptor> descriptor_;
};

// The transaction the user agent's request exchange works with over an HTTP/2
// pool: the HTTP/2 request operations, the binding query and the version; the
// byte-stream operations are not supported.
class Http2ClientPoolTransaction : public HttpTransaction, public ObjectImpl {
public:
   Http2ClientPoolTransaction(const std::shared_ptr<Http2Stream>& stream,
                              const std::shared_ptr<RequestDescriptor>& descriptor);

   void Write(const char* data, int32_t length) override;
   void WriteV(const struct iovec* buffers, uint64_t count) override;
   void AsyncWrite(const char* data, int32_t length, const WriteCallback& callback) override;
   void AsyncWriteV(const std::vector<struct iovec>& buffers, const WriteCallback& callback) override;
   int32_t Read(char* buffer, int32_t size) override;
   void AsyncRead(char* buffer, int32_t size, const ReadCallback& callback) override;
   void SetWriteTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override;
   // The stream's reads carry no time-out of their own.
   void SetReadTimeout(int64_t timeoutMicros, int32_t logLevel, const char* description) override;
   // Only logs: the stream goes when the last transaction lets go of it.
   void Close() override;
   // From the session's bindings; both outputs stay as they are when none matches.
   bool GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                       Ref<System::BindingInfo>& remote) override;

   int32_t GetHttpVersion() override { return HTTP_2; }
   // provider must be this transaction's own stream.
   void SubmitRequest(const HeaderMap& headers, DataProvider* provider, const SubmitCallback& callback) override;
   void GetResponseHeaders(const ResponseHeadersCallback& callback) override;
   std::pair<int32_t, bool> ReadBody(char* destination, int32_t length) override;
   void Http2Reserved() override;
   void ForEachResponseCookie(const CookieVisitor& visitor) override;

   const std::shared_ptr<Http2Stream>& GetStream() const { return stream_; }

protected:
   ~Http2ClientPoolTransaction() override;

private:
   std::shared_ptr<Http2Stream> stream_;
   // What the next body read may wait for bytes; negative: no bound.
   int64_t readTimeoutUs_ = -1;
   std::shared_ptr<RequestDescriptor> descriptor_;
};

} // namespace Http
} // namespace Lattix
