/*
 * Serves one request and its response over an Http2Stream. Request getters read the shared
 * descriptor without the lock, while body reads and response calls take lock_ and go to stream_.
 * The response ends through Complete, SendStatus, Abort or a write that the stream reports as
 * final; each then drops stream_, and a null stream_ counts as complete from there on. After that
 * point reads, writes and SendStatus fail with an IOException, while setters only log or return.
 * Status, headers and cookies therefore have to be set before the call that ends the response.
 */
#include "lattix/http/Http2ServerTransaction.h"

#include <cerrno>
#include <cstdlib>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http2Stream.h"
#include "lattix/http/Http2Support.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Session.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/Tracing.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Http {

using Service::LOG_ERROR;
using Service::LOG_INFO;
using Service::LOG_TRIVIA;

namespace {

const char* const kAfterComplete = "Attempted to access Http2Transaction's stream after Complete()";

} // namespace

// The stream must not be null, because its hold is fetched here. hold_ is a member of its own, so
// it stays after stream_ has been released.
Http2ServerTransaction::Http2ServerTransaction(const std::shared_ptr<Http2Stream>& stream,
                                               const std::shared_ptr<RequestDescriptor>& descriptor)
   : stream_(stream), descriptor_(descriptor), hold_(stream->GetHold()), lock_(new System::LockableObjectImpl(0))
{
}

Http2ServerTransaction::~Http2ServerTransaction()
{
   Http2Log(HttpLogger(), LOG_TRIVIA, "Destroying Http2ServerTransaction");
   // Balances the BeginUse that SetSession made for the session still attached.
   if (!session_.IsNull()) {
      session_->EndUse();
   }
   // stream_ is still set only when no call released it, so the stream learns here that its
   // transaction is gone. The exception is caught because one that leaves a destructor would
   // terminate the process.
   if (stream_) {
      try {
         stream_->OnTransactionDestroyed();
      } catch (const std::exception&) {
         static Service::LineThrottle failures;
         Service::LogThrottled(failures, HttpLogger(), LOG_ERROR,
                               "Exception was thrown while notifying the Http2Stream the transaction has ended.");
      }
   }
}

// Expects lock_ to be held. A stream that is still attached counts as complete too once its
// outbound side has finished or was reset.
bool Http2ServerTransaction::IsCompleteLocked()
{
   LATTIX_ASSERT(lock_->IsLockedByCurrentThread());
   if (!stream_) {
      return true;
   }
   int32_t state = stream_->GetOutboundState();
   return state == Http2Stream::OUTBOUND_COMPLETE || state == Http2Stream::OUTBOUND_RESET;
}

bool Http2ServerTransaction::IsHeaderSentLocked()
{
   // The completeness test must come first: it is true for a null stream_, which keeps the second
   // half from dereferencing it.
   return IsCompleteLocked() || stream_->GetOutboundState() == Http2Stream::HEADERS_SUBMITTED;
}

// Guard for the response setters: true means the call was logged and the setter must return
// without touching stream_. It expects lock_ to be held, as IsCompleteLocked asserts.
bool Http2ServerTransaction::RefusedAfterComplete(const char* operation)
{
   if (!IsCompleteLocked()) {
      return false;
   }
   // Once the peer reset the stream a handler's next call comes after its end
   // through no fault of the handler's: the caller's doing, and not an error.
   bool peerReset = stream_ ? stream_->GetOutboundState() == Http2Stream::OUTBOUND_RESET : resetByPeer_;
   // Being static, this throttle is shared by all transactions and all operation names, so a burst
   // of late calls on many streams is limited as one.
   static Service::LineThrottle afterComplete;
   Service::LogThrottled(afterComplete, HttpLogger(), peerReset ? LOG_INFO : LOG_ERROR,
                         "Http2ServerTransaction::%1 called after Complete()", operation);
   return true;
}

int32_t Http2ServerTransaction::Read(void* destination, int32_t length)
{
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      throw IOException(kAfterComplete);
   }
   // Runs with lock_ held, so other calls that take the lock wait until the stream's read returns.
   return stream_->Read(destination, length);
}

// Does nothing; the response is ended by Complete, SendStatus, Abort or a final write.
void Http2ServerTransaction::Close()
{
}

bool Http2ServerTransaction::GetContentType(std::string& type) const
{
   return GetHeader("Content-Type", type);
}

// Gives -1 when the header is missing or cannot be converted, the same value SetContentLength
// takes to mean no length.
int64_t Http2ServerTransaction::GetContentLength() const
{
   int64_t length = -1;
   return TryGetContentLength(length) ? length : -1;
}

bool Http2ServerTransaction::TryGetContentLength(int64_t& length) const
{
   std::string text;
   if (!GetHeader("Content-Length", text)) {
      return false;
   }
   const char* start = text.c_str();
   char* end = nullptr;
   // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE would make
   // a good number look out of range.
   errno = 0;
   long value = std::strtol(start, &end, 10);
   // end equals start when no number was found, as with "abc"; ERANGE means the number does not
   // fit a long. Either way length keeps its old value.
   if (end == start || errno == ERANGE) {
      return false;
   }
   length = value;
   return true;
}

// Joins path and query again: "/a" with "x=1" gives "/a?x=1", and an empty query adds no question
// mark.
std::string Http2ServerTransaction::GetUri() const
{
   if (descriptor_->query.empty()) {
      return descriptor_->path;
   }
   return FormatToString("%1?%2", descriptor_->path, descriptor_->query);
}

const std::string& Http2ServerTransaction::GetRawUri() const
{
   return descriptor_->rawUri;
}

// The first cookie with the name wins when there are duplicates; without a match the caller's
// reference is left as it was.
bool Http2ServerTransaction::GetCookie(const std::string& name, Ref<Cookie>& cookie) const
{
   for (const Ref<Cookie>& candidate : descriptor_->cookies) {
      if (candidate->GetName() == name) {
         cookie = candidate;
         return true;
      }
   }
   return false;
}

void Http2ServerTransaction::GetCookies(CookieList& cookies) const
{
   cookies = descriptor_->cookies;
}

Method Http2ServerTransaction::GetMethod() const
{
   return static_cast<Method>(descriptor_->method);
}

int32_t Http2ServerTransaction::GetVersion() const
{
   return HTTP_VERSION_2;
}

bool Http2ServerTransaction::GetHeader(const std::string& name, std::string& value) const
{
   auto found = descriptor_->headers.find(name);
   if (found == descriptor_->headers.end()) {
      return false;
   }
   value = found->second;
   return true;
}

void Http2ServerTransaction::GetHeaders(HeaderMap& headers) const
{
   // Skips the copy when the caller passes the descriptor's own map.
   if (&headers != &descriptor_->headers) {
      headers = descriptor_->headers;
   }
}

const QueryParameterMap& Http2ServerTransaction::GetQueryParameters() const
{
   return descriptor_->queryParameters;
}

std::shared_ptr<opentracing::SpanContext> Http2ServerTransaction::ExtractSpanContext() const
{
   opentracing::Tracer* tracer = Kwl::GetGlobalTracer();
   if (tracer == nullptr) {
      return nullptr;
   }
   HttpHeadersReader reader(&descriptor_->headers);
   auto extracted = tracer->Extract(reader);
   if (!extracted) {
      return nullptr;
   }
   // Extract can succeed and still yield an empty pointer when the headers carry no span context,
   // so callers have to expect null here as well.
   return std::shared_ptr<opentracing::SpanContext>(std::move(*extracted));
}

bool Http2ServerTransaction::IsKeepAlive() const
{
   return true;
}

void Http2ServerTransaction::GetBindingInfo(const std::type_info& type, Ref<System::BindingInfo>& local,
                                            Ref<System::BindingInfo>& remote)
{
   // Without a cache both references stay as the caller passed them.
   if (!descriptor_->bindingInfoCache.IsNull()) {
      descriptor_->bindingInfoCache->GetBindingInfo(type, local, remote);
   }
}

void Http2ServerTransaction::AsyncRead(void* destination, int32_t length, const ReadCompletion& completion)
{
   // Captured by the completions below, this reference keeps the transaction alive until they have
   // run, even if the caller lets go of it.
   Ref<Http2ServerTransaction> self(this);
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      // Unlike Read, the failure is reported through the completion. It goes to the thread pool
      // instead of being called here, where lock_ is held.
      Http2ThreadPool()->ScheduleIOCompletion(
         new IOException(kAfterComplete), 0,
         [self, completion](Exception* error, int32_t) { completion(self.Get(), error, 0); });
      return;
   }
   Http2Stream::ReadCompletion wrapped = [self, completion](Exception* error, int32_t count) {
      completion(self.Get(), error, count);
   };
   stream_->AsyncRead(destination, length, wrapped, Ref<Object>(self.Get()));
}

void Http2ServerTransaction::AddCookie(const Ref<Cookie>& cookie)
{
   System::LockGuard guard(*lock_);
   if (RefusedAfterComplete("AddCookie")) {
      return;
   }
   stream_->AddResponseCookie(cookie);
}

void Http2ServerTransaction::AddOrReplaceCookie(const Ref<Cookie>& cookie)
{
   System::LockGuard guard(*lock_);
   if (RefusedAfterComplete("AddOrReplaceCookie")) {
      return;
   }
   stream_->AddOrReplaceResponseCookie(cookie);
}

void Http2ServerTransaction::SetHeader(const std::string& name, const std::string& value)
{
   // The connection is HTTP/2's own business.
   if (CompareNoCase("Connection", name) == 0) {
      return;
   }
   System::LockGuard guard(*lock_);
   if (RefusedAfterComplete("SetHeader")) {
      return;
   }
   stream_->SetResponseHeader(name, value);
}

void Http2ServerTransaction::RemoveHeader(const std::string& name)
{
   System::LockGuard guard(*lock_);
   if (RefusedAfterComplete("RemoveHeader")) {
      return;
   }
   stream_->RemoveResponseHeader(name);
}

void Http2ServerTransaction::SendStatus(const HttpStatus& status)
{
   SendStatus(status, std::string());
}

void Http2ServerTransaction::SendStatus(const HttpStatus& status, const std::string& message)
{
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      throw IOException(kAfterComplete);
   }
   // Has to come before the release, since it works on stream_.
   NoteAuthenticationLocked();
   stream_->SendError(status, message.data(), message.size());
   ReleaseStreamLocked();
}

void Http2ServerTransaction::Redirect(const std::string& location)
{
   // Throws when the headers are already out or the response is complete, so nothing of the
   // redirect is applied in that case. The calls that follow each take the lock on their own.
   Reset();
   SetStatus(GetHttpStatus(303));
   SetHeader("Location", location);
   SetContentLength(0);
   Complete();
}

void Http2ServerTransaction::RequestBasicAuth(const std::string& realm)
{
   // A realm of files gives the header value Basic realm="files".
   std::string challenge = FormatToString("Basic realm=\"%1\"", realm);
   Reset();
   SetStatus(GetHttpStatus(401));
   SetHeader("WWW-Authenticate", challenge);
   SetContentLength(0);
   Complete();
}

void Http2ServerTransaction::SendContinue()
{
   std::shared_ptr<Http2Stream> stream;
   {
      System::LockGuard guard(*lock_);
      if (IsCompleteLocked()) {
         throw IOException("Cannot send continue -- not in state where output is valid.");
      }
      // The copy keeps the stream alive after the lock is released, even if another thread
      // completes the transaction meanwhile. The call itself is then made without holding lock_.
      stream = stream_;
   }
   stream->SendContinue();
}

void Http2ServerTransaction::SetCacheable(bool cacheable)
{
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      return;
   }
   if (cacheable) {
      // Cacheable is expressed by the absence of the header, so this also removes a Cache-Control
      // value that was set through SetHeader.
      stream_->RemoveResponseHeader("Cache-Control");
   } else {
      stream_->SetResponseHeader("Cache-Control", "no-cache");
   }
}

void Http2ServerTransaction::SetContentType(const std::string& type, const std::string& charset)
{
   System::LockGuard guard(*lock_);
   if (RefusedAfterComplete("SetContentType")) {
      return;
   }
   // "text/html" with "utf-8" becomes "text/html; charset=utf-8"; an empty charset leaves the type
   // alone.
   std::string value = charset.empty() ? type : type + "; charset=" + charset;
   stream_->SetResponseHeader("Content-Type", value);
}

void Http2ServerTransaction::SetContentLength(int64_t length)
{
   System::LockGuard guard(*lock_);
   if (RefusedAfterComplete("SetContentLength")) {
      return;
   }
   // -1 withdraws a length set earlier, while 0 is a real length and is sent as "0".
   if (length == -1) {
      stream_->RemoveResponseHeader("Content-Length");
      return;
   }
   stream_->SetResponseHeader("Content-Length", FormatToString("%1", FormatArg(static_cast<long>(length), "%ld")));
}

// May be called repeatedly: later calls find the response complete and return. The completion in
// AsyncWrite relies on this.
void Http2ServerTransaction::Complete()
{
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      return;
   }
   NoteAuthenticationLocked();
   stream_->Complete();
   ReleaseStreamLocked();
}

void Http2ServerTransaction::FlushToStream()
{
}

bool Http2ServerTransaction::IsComplete()
{
   System::LockGuard guard(*lock_);
   return IsCompleteLocked();
}

bool Http2ServerTransaction::IsHeaderSent()
{
   System::LockGuard guard(*lock_);
   return IsHeaderSentLocked();
}

void Http2ServerTransaction::SetStatus(const HttpStatus& status)
{
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      return;
   }
   stream_->SetStatus(status);
}

// Keeps the use counts balanced: each attached session gets one BeginUse, and one EndUse when it
// is replaced or the transaction is destroyed. Null detaches the current session.
void Http2ServerTransaction::SetSession(const Ref<Session>& session)
{
   System::LockGuard guard(*lock_);
   // Setting the same session again must not count as a second use.
   if (session.Get() == session_.Get()) {
      return;
   }
   if (!session.IsNull()) {
      session->BeginUse();
   }
   if (!session_.IsNull()) {
      session_->EndUse();
   }
   session_ = session;
   // A caller with credentials is known from now on, before its body is read.
   if (stream_) {
      NoteAuthenticationLocked();
   }
}

Session* Http2ServerTransaction::GetSession()
{
   return session_.Get();
}

void Http2ServerTransaction::ResetStatus(int32_t code)
{
   // Also true once the response is complete, so a reset then throws instead of being ignored as
   // SetStatus would do.
   if (IsHeaderSent()) {
      throw IOException("Data already transmitted; cannot reset.");
   }
   SetStatus(GetHttpStatus(code));
}

void Http2ServerTransaction::Reset()
{
   ResetStatus(200);
}

void Http2ServerTransaction::ResetWithServerError()
{
   ResetStatus(500);
}

void Http2ServerTransaction::ResetWithServerErrorAndClose()
{
   ResetStatus(500);
}

void Http2ServerTransaction::MarkAuthenticated()
{
   System::LockGuard guard(*lock_);
   // Tests only for the stream itself, so a stream whose outbound side has ended but is still
   // attached gets marked too.
   if (stream_) {
      stream_->MarkAuthenticated();
   }
}

void Http2ServerTransaction::SetWaitingForThread(bool waiting)
{
   System::LockGuard guard(*lock_);
   if (stream_) {
      stream_->SetWaitingForThread(waiting);
   }
}

// Expects lock_ to be held. The state is read before the pointer is dropped, because
// RefusedAfterComplete needs it later to choose between the info and error levels.
void Http2ServerTransaction::ReleaseStreamLocked()
{
   resetByPeer_ = stream_ && stream_->GetOutboundState() == Http2Stream::OUTBOUND_RESET;
   stream_.reset();
}

// Marks the stream once the session has authentication data. It is repeated before writes and
// completion because the data may be added after SetSession; a stream already marked returns
// early. With a session attached, stream_ must not be null.
void Http2ServerTransaction::NoteAuthenticationLocked()
{
   if (session_.IsNull() || stream_->IsAuthenticated()) {
      return;
   }
   Ref<SessionAuthData> authData;
   session_->GetAuthData(authData);
   if (!authData.IsNull()) {
      stream_->MarkAuthenticated();
   }
}

void Http2ServerTransaction::AsyncWrite(const void* data, int32_t length,
                                        const AsyncWriteCompletion& completion)
{
   // Checked before the cast to uint64_t below, which would turn -1 into 18446744073709551615.
   if (length < 0) {
      throw IOException("Write buffer length must not be negative");
   }
   Ref<Http2ServerTransaction> self(this);
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      Http2ThreadPool()->ScheduleIOCompletion(
         new IOException(kAfterComplete), 0,
         [self, completion](Exception* error, int32_t) { completion(self.Get(), error); });
      return;
   }
   Http2Stream::WriteCompletion wrapped = [self, completion](Exception* error, bool flag) {
      // The caller's completion runs first, and only then is the response finished if the flag
      // asks for it.
      completion(self.Get(), error);
      // True after a failure too; Complete then finds nothing to do.
      if (!flag) {
         return;
      }
      // Complete runs inside a callback, with no caller who could handle its exception, so a
      // failure is logged here.
      try {
         self->Complete();
      } catch (const std::exception& failure) {
         static Service::LineThrottle failures;
         Service::LogThrottled(failures, HttpLogger(), LOG_ERROR,
                               "Failed to complete the response after an asynchronous write; %1", failure);
      }
   };
   NoteAuthenticationLocked();
   stream_->AsyncWrite(static_cast<const char*>(data), static_cast<uint64_t>(length), wrapped);
}

void Http2ServerTransaction::Write(const void* data, int32_t length)
{
   if (length < 0) {
      throw IOException("Write buffer length must not be negative");
   }
   System::LockGuard guard(*lock_);
   if (IsCompleteLocked()) {
      throw IOException(kAfterComplete);
   }
   NoteAuthenticationLocked();
   // A true result means that the response is to be ended with this write, so the stream is
   // completed and released under the same lock.
   if (stream_->Write(static_cast<const char*>(data), static_cast<uint64_t>(length))) {
      stream_->Complete();
      ReleaseStreamLocked();
   }
}

void Http2ServerTransaction::Abort()
{
   System::LockGuard guard(*lock_);
   // Looks only at the pointer, not at the outbound state, so a stream that was reset but not yet
   // released is still aborted and let go. A second Abort ends here with a log entry.
   if (!stream_) {
      static Service::LineThrottle late;
      Service::LogThrottled(late, HttpLogger(), LOG_INFO,
                            "Abort called on a transaction which was already completed. Exception was thrown because "
                            "someone tried to access the stream after Complete()ing");
      return;
   }
   stream_->Abort();
   ReleaseStreamLocked();
}

} // namespace Http
} // namespace Lattix
