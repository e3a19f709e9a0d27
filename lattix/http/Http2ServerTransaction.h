#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"

namespace Lattix {

class Session;

namespace Http {

class Http2Stream;
struct RequestDescriptor;

// One request of an HTTP/2 connection as the handlers see it: the request and
// the response of one stream. Response operations go to the stream; once the
// transaction is complete (completed, status sent, aborted, or its stream
// reset) they log or throw and touch no stream again. Its lock serialises the
// operations; a blocked Read or Write holds it.
class Http2ServerTransaction : public Request, public Response, public WeakLinkableImpl<ObjectImpl> {
public:
   // By the stream only.
   Http2ServerTransaction(const std::shared_ptr<Http2Stream>& stream,
                          const std::shared_ptr<RequestDescriptor>& descriptor);

   // Request.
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
   std::shared_ptr<ConnectionHold> GetConnectionHold() override { return hold_; }

   // Response.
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
   void AsyncWrite(const void* data, int32_t length, const AsyncWriteCompletion& completion) override;
   void Write(const void* data, int32_t length) override;

   // After a handler's exception: resets the stream unless it already ended.
   void Abort();
   // Its request waits for a thread of the callers without credentials.
   void SetWaitingForThread(bool waiting);

protected:
   ~Http2ServerTransaction() override;

private:
   // lock_ is held.
   bool IsCompleteLocked();
   bool IsHeaderSentLocked();
   // Logs "Http2ServerTransaction::<operation> called after Complete()" when complete.
   bool RefusedAfterComplete(const char* operation);
   void ResetStatus(int32_t code);
   // lock_ is held and the stream is there: an answer on a session that
   // logged in is an authenticated one, as over HTTP/1.1.
   void NoteAuthenticationLocked();
   // Lets go of the stream, noting whether its peer had reset it.
   void ReleaseStreamLocked();

   std::shared_ptr<Http2Stream> stream_;
   // The peer reset the stream before the transaction let go of it: what the
   // handler calls afterwards comes late through the caller's doing.
   bool resetByPeer_ = false;
   std::shared_ptr<RequestDescriptor> descriptor_;
   // The stream's, kept after the transaction lets go of it.
   const std::shared_ptr<ConnectionHold> hold_;
   Ref<System::LockableObjectImpl> lock_;
   Ref<Session> session_;
};

} // namespace Http
} // namespace Lattix
