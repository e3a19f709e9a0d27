/*
 * Keeps the head and the life cycle of an HTTP/1.1 response, while its body functions buffer and
 * frame the content. state_ ties the two halves together: header fields can change until the head
 * goes out, and a reset is possible up to the same point. The canned answers all follow one path:
 * reset, mark the connection for closing, fill in the head, then complete. Complete flushes
 * whatever is left and tells the connection whether to close. Being signed in, by mark or through
 * the session, selects the write timeout and the write gate.
 */
#include "lattix/http/Response.h"

#include <atomic>

#include "lattix/http/ConnectionTable.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/HttpConnection.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Session.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/Stream.h"
#include "lattix/system/WriteWaitGate.h"

namespace Lattix {
namespace Http {

namespace {

// The innermost lock of the HTTP layer: nothing is called while it is held.
const System::Ranking::LockRank kHeaderLockRank = 2000000100;

// Read each time a response prepares a buffer, so a new size applies to later buffers and leaves
// existing ones alone.
std::atomic<int64_t> responseBufferSize{DEFAULT_RESPONSE_BUFFER_SIZE};

// Asks for the level first, so that a disabled one costs no formatting. The caller still evaluates
// the arguments.
template <typename... Arguments>
void LogAt(Service::Logger* logger, int32_t level, const char* format,
           const Arguments&... arguments)
{
   if (LATTIX_LOG_ENABLED(logger, level)) {
      Service::Logger::Log(logger, level, format, arguments...);
   }
}

} // namespace

void SetResponseBufferSize(int64_t size)
{
   LATTIX_ASSERT(size > MIN_REFUSED_BUFFER_SIZE);
   responseBufferSize.store(size);
}

int64_t GetResponseBufferSize()
{
   return responseBufferSize.load();
}

ResponseImpl::ResponseImpl(const Ref<HttpConnection>& connection)
   : headerLock_(kHeaderLockRank),
     statusCode_(0),
     presetContentLength_(-1),
     bodyBytes_(0),
     maxBufferedResponseBytes_(0),
     state_(STATE_OPEN),
     asyncData_(nullptr),
     asyncRemaining_(0),
     asyncTotal_(0),
     asyncLastBlock_(false),
     authenticated_(false),
     wholeBodyBuffered_(false),
     connection_(connection),
     canKeepAlive_(false),
     understandsChunking_(false),
     needsContentLength_(false)
{
   LATTIX_ASSERT(!connection_.IsNull());
   Ref<HttpSvcConfig> config;
   connection_->GetConfig(config);
   LATTIX_ASSERT(!config.IsNull());
   // Must be set before SetContentLength below, which already logs through it.
   logger_ = config->logger.IsNull() ? Ref<Service::Logger>(HttpLogger()) : config->logger;
   maxBufferedResponseBytes_ = config->maxBufferedResponseBytes;
   SetStream(nullptr);
   SetContentLength(-1);
}

// Balances the BeginUse made by SetSession for the session still bound.
ResponseImpl::~ResponseImpl()
{
   if (!session_.IsNull()) {
      session_->EndUse();
   }
}

// Clears the header block as well, which Reset does not do.
void ResponseImpl::SetStream(const Ref<System::Stream>& stream)
{
   stream_ = stream;
   {
      System::LockGuard guard(headerLock_);
      header_.Clear();
   }
   SetStatus(GetHttpStatus(200));
   ResetBody();
}

// Dropping the buffer together with the byte count makes the next write prepare a new one. No
// asynchronous write may be pending, because it still works on this buffer.
void ResponseImpl::ResetBody()
{
   LATTIX_ASSERT(!asyncCompletion_);
   presetContentLength_ = -1;
   bodyBytes_ = 0;
   state_ = STATE_OPEN;
   buffer_ = nullptr;
}

// Relies on the numeric order of State: up to STATE_CHUNKING_CHOSEN (1) the head can still change,
// from STATE_CHUNKED (2) on it cannot. A new state has to be placed with this in mind.
void ResponseImpl::CheckHeaderNotSent() const
{
   if (state_ > STATE_CHUNKING_CHOSEN) {
      throw IOException("Header already sent to client.");
   }
}

// Body bytes that are only buffered do not count: they leave the state at STATE_OPEN, so a
// response with a partly filled buffer can still start over.
void ResponseImpl::CheckNoByteSent() const
{
   if (state_ >= STATE_CHUNKED) {
      throw IOException("Data already transmitted; cannot reset.");
   }
}

void ResponseImpl::AddCookie(const Ref<Cookie>& cookie)
{
   CheckHeaderNotSent();
   System::LockGuard guard(headerLock_);
   header_.AddCookie(cookie);
}

void ResponseImpl::AddOrReplaceCookie(const Ref<Cookie>& cookie)
{
   CheckHeaderNotSent();
   System::LockGuard guard(headerLock_);
   header_.AddOrReplaceCookie(cookie);
}

void ResponseImpl::SetHeader(const std::string& name, const std::string& value)
{
   CheckHeaderNotSent();
   System::LockGuard guard(headerLock_);
   header_.SetField(name, value);
}

void ResponseImpl::RemoveHeader(const std::string& name)
{
   CheckHeaderNotSent();
   System::LockGuard guard(headerLock_);
   header_.RemoveField(name);
}

void ResponseImpl::SetCacheable(bool cacheable)
{
   CheckHeaderNotSent();
   System::LockGuard guard(headerLock_);
   // Removes any Cache-Control field, including one set through SetHeader.
   if (cacheable) {
      header_.RemoveField("Cache-Control");
   } else {
      header_.SetField("Cache-Control", "no-cache");
   }
}

void ResponseImpl::SetContentType(const std::string& type, const std::string& charset)
{
   CheckHeaderNotSent();
   // "text/plain" with "utf-8" gives "text/plain; charset=utf-8"; an empty charset leaves the type
   // alone.
   std::string value = charset.empty() ? type : type + "; charset=" + charset;
   System::LockGuard guard(headerLock_);
   header_.SetField("Content-Type", value);
}

// Keeps the header field and presetContentLength_ in step. The field is what the client reads; the
// member decides the framing and the point at which a write completes the response by itself.
void ResponseImpl::SetContentLength(int64_t length)
{
   CheckHeaderNotSent();
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Setting Content-Length: %1", length);
   {
      System::LockGuard guard(headerLock_);
      header_.SetContentLength(length);
   }
   presetContentLength_ = length;
}

// Changes only the header field. The connection learns of it at completion, when IsConnectionClose
// reads the field back.
void ResponseImpl::SetKeepAlive(bool keep)
{
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: SetKeepAlive(%1)", keep);
   CheckHeaderNotSent();
   System::LockGuard guard(headerLock_);
   header_.SetField("Connection", keep ? "Keep-Alive" : "close");
}

// Unlike the header setters this does not check the state. The values are read when the head is
// formatted, so a later change no longer reaches the client.
void ResponseImpl::SetStatus(const HttpStatus& status)
{
   statusCode_ = status.code;
   reason_ = status.reason;
}

// Goes straight to the stream, past the buffer and without touching state_, so the real head can
// still follow. The timeout is armed here because PrepareBuffer may not have run yet.
void ResponseImpl::SendContinue()
{
   if (IsComplete() || stream_.IsNull()) {
      throw IOException("Cannot send continue -- not in state where output is valid.");
   }
   ArmWriteTimeout();
   std::string text = FormatToString("%1 %2 %3\r\n\r\n", "HTTP/1.1", 100, "Continue");
   System::WriteWaitScope gate(WriteGate());
   stream_->Write(text.data(), static_cast<int32_t>(text.size()));
}

void ResponseImpl::SendStatus(const HttpStatus& status)
{
   SendStatus(status, std::string());
}

// A message such as "Gone" has a preset length of 4, so Write reaches it, completes the response,
// and the closing Complete returns at once. With an empty message Write does nothing, and Complete
// sends the head with Content-Length 0.
void ResponseImpl::SendStatus(const HttpStatus& status, const std::string& message)
{
   CheckHeaderNotSent();
   Reset();
   SetKeepAlive(false);
   SetStatus(status);
   SetContentType("text/plain", "utf-8");
   SetContentLength(static_cast<int64_t>(message.size()));
   Write(message.data(), static_cast<int32_t>(message.size()));
   Complete();
}

void ResponseImpl::Redirect(const std::string& location)
{
   CheckHeaderNotSent();
   Reset();
   SetKeepAlive(false);
   // 303 makes the client fetch the location with GET, whatever method it used here.
   SetStatus(GetHttpStatus(303));
   SetHeader("Location", location);
   SetContentLength(0);
   bodyBytes_ = 0;
   Complete();
}

void ResponseImpl::RequestBasicAuth(const std::string& realm)
{
   // Stands in for the header check of the other canned answers: it throws from the same state on.
   Reset();
   SetKeepAlive(false);
   SetStatus(GetHttpStatus(401));
   SetHeader("WWW-Authenticate", FormatToString("Basic realm=\"%1\"", realm));
   SetContentLength(0);
   bodyBytes_ = 0;
   Complete();
}

// Discards the buffered body and the preset length, but fields set earlier, such as cookies, stay
// in the header block.
void ResponseImpl::Reset()
{
   CheckNoByteSent();
   SetStatus(GetHttpStatus(200));
   ResetBody();
}

void ResponseImpl::ResetWithServerError()
{
   CheckNoByteSent();
   SetStatus(GetHttpStatus(500));
   ResetBody();
}

void ResponseImpl::ResetWithServerErrorAndClose()
{
   CheckNoByteSent();
   SetStatus(GetHttpStatus(500));
   SetKeepAlive(false);
   ResetBody();
}

void ResponseImpl::SetSession(const Ref<Session>& session)
{
   // Binding the same session again must not count as another use.
   if (session.Get() == session_.Get()) {
      return;
   }
   // The new session is taken into use before the old one is let go, so if BeginUse throws, the
   // old binding is intact.
   if (!session.IsNull()) {
      session->BeginUse();
   }
   if (!session_.IsNull()) {
      session_->EndUse();
   }
   session_ = session;
   if (!session_.IsNull()) {
      Ref<SessionAuthData> authData;
      session_->GetAuthData(authData);
      if (!authData.IsNull()) {
         NoteAuthenticatedConnection();
      }
   }
}

void ResponseImpl::NoteAuthenticatedConnection()
{
   // A caller with credentials on this connection: the connection is never
   // refused for the byte budget nor closed for a newcomer from now on.
   if (stream_.IsNull()) {
      return;
   }
   std::shared_ptr<ConnectionHold> hold = GetConnectionHold(stream_.Get());
   if (hold) {
      hold->MarkAuthenticated();
   }
}

Session* ResponseImpl::GetSession()
{
   return session_.Get();
}

void ResponseImpl::MarkAuthenticated()
{
   authenticated_ = true;
   NoteAuthenticatedConnection();
}

// Not a pure query: finding credentials also marks the connection. The session is asked anew on
// each call, because it can gain its credentials after it was bound.
bool ResponseImpl::IsSignedIn()
{
   if (authenticated_) {
      return true;
   }
   if (session_.IsNull()) {
      return false;
   }
   Ref<SessionAuthData> authData;
   session_->GetAuthData(authData);
   if (authData.IsNull()) {
      return false;
   }
   NoteAuthenticatedConnection();
   return true;
}

// Runs when a buffer is prepared and before a 100 Continue. Signing in between two blocks
// therefore does not change a timeout already armed.
void ResponseImpl::ArmWriteTimeout()
{
   if (stream_.IsNull()) {
      return;
   }
   Ref<HttpSvcConfig> config;
   connection_->GetConfig(config);
   int64_t timeout = IsSignedIn() ? config->authenticatedWriteTimeoutUs : config->writeTimeoutUs;
   stream_->SetWriteTimeout(timeout, Service::LOG_WARNING, "Timed out writing HTTP response.");
}

// Decided anew for each synchronous write, so a response that becomes signed in halfway sends its
// remaining blocks without a gate.
System::WriteWaitGate* ResponseImpl::WriteGate()
{
   if (IsSignedIn()) {
      return nullptr;
   }
   Ref<HttpSvcConfig> config;
   connection_->GetConfig(config);
   // The service's config outlives its connections and their answers.
   return config->strangerWriteWaits.get();
}

void ResponseImpl::Complete()
{
   LogAt(logger_.Get(), Service::LOG_TRIVIA, "HTTP Response: Complete (processed %1 bytes)",
         bodyBytes_);
   // Makes a second call harmless, which callers depend on when a write has already completed the
   // response at its preset length.
   if (state_ == STATE_COMPLETE) {
      return;
   }
   if (state_ == STATE_ERROR) {
      throw IOException("Cannot complete -- response is in error state");
   }
   LATTIX_ASSERT(!asyncCompletion_);
   // FlushToStream may already have sent the last block; then only the connection remains to be
   // told. A response without a body gets its head from this flush.
   if (state_ < STATE_LAST_BLOCK_WRITTEN) {
      Flush(true);
   }
   // Set before the connection is told, so that another Complete cannot tell it twice. If the
   // flush throws, neither step happens.
   state_ = STATE_COMPLETE;
   TellCompleted();
}

// Reads the same field the client saw, so both sides agree on whether the connection stays open.
// The lock is released before TellCompleted calls the connection.
bool ResponseImpl::IsConnectionClose()
{
   System::LockGuard guard(headerLock_);
   return !header_.IsKeepAlive();
}

void ResponseImpl::TellCompleted()
{
   connection_->ResponseCompleted(IsConnectionClose());
}

void ResponseImpl::Close()
{
   connection_->ResponseCompleted(true);
}

// Means that no more output is accepted, not that the response succeeded: a failed one counts too.
bool ResponseImpl::IsComplete()
{
   return state_ == STATE_ERROR || state_ == STATE_LAST_BLOCK_WRITTEN || state_ == STATE_COMPLETE;
}

bool ResponseImpl::IsHeaderSent()
{
   return state_ > STATE_CHUNKING_CHOSEN;
}

std::string ResponseImpl::ToString() const
{
   const Object* stream = stream_.Get();
   if (session_.IsNull()) {
      return FormatToString("%1", stream);
   }
   // The key is the client's session secret: logs get its digest.
   return FormatToString("<%1, %2>", stream, GetSessionLogId(session_->GetKey()));
}

} // namespace Http
} // namespace Lattix
