/*
 * Wraps one HTTP/2 stream in two kinds of client transaction, both created by the stream and both
 * sharing ownership of it and of its request descriptor. Http2ClientTransaction mostly passes its
 * calls straight on to the stream. Http2ClientPoolTransaction fits the stream to the
 * HttpTransaction interface, with a body read bounded by a time-out set beforehand. Response
 * fields and cookies come from the descriptor, body octets from the stream. Completions capture a
 * reference to their transaction, so it lives until they have run.
 */
#include "lattix/http/Http2ClientTransaction.h"

#include <memory>

#include "lattix/http/Http2Layer.h"
#include "lattix/http/Http2Stream.h"
#include "lattix/http/Http2Support.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"

namespace Lattix {
namespace Http {

namespace {

// The error code of RST_STREAM for a request the client gives up.
constexpr uint32_t kCancel = 8;

// Being noreturn, it lets Read below, which should yield an int32_t, end without a return
// statement.
[[noreturn]] void NotImplemented(int line)
{
   Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, line);
}

} // namespace

Ref<Http2ClientTransaction> Http2Stream::CreateClientTransaction()
{
   // Must come before the constructor call, which takes descriptor_ as it is at that moment.
   PrepareClientTransaction();
   // shared_from_this needs a stream that a shared_ptr already owns.
   return Ref<Http2ClientTransaction>(new Http2ClientTransaction(shared_from_this(), descriptor_));
}

Ref<Http2ClientPoolTransaction> Http2Stream::CreateClientPoolTransaction()
{
   PrepareClientTransaction();
   return Ref<Http2ClientPoolTransaction>(new Http2ClientPoolTransaction(shared_from_this(), descriptor_));
}

Http2ClientTransaction::Http2ClientTransaction(const std::shared_ptr<Http2Stream>& stream,
                                               const std::shared_ptr<RequestDescriptor>& descriptor)
   : stream_(stream), descriptor_(descriptor)
{
}

Http2ClientTransaction::~Http2ClientTransaction() = default;

void Http2ClientTransaction::SubmitRequest(bool bodyComplete, const SubmitCompletion& completion)
{
   // The caller may drop its last reference before the stream reports; self keeps the transaction
   // alive for the completion.
   Ref<Http2ClientTransaction> self(this);
   stream_->SubmitOwnRequest(bodyComplete, [self, completion](Exception* error, bool endStream) {
      completion(self.Get(), error, endStream);
   });
}

void Http2ClientTransaction::SetHeader(const std::string& name, const std::string& value)
{
   stream_->SetResponseHeader(name, value);
}

// On a miss value stays as it was, unlike in Http2ClientResponseImpl::GetHeader, which clears it.
bool Http2ClientTransaction::GetHeader(const std::string& name, std::string& value)
{
   auto found = descriptor_->headers.find(name);
   if (found == descriptor_->headers.end()) {
      return false;
   }
   value = found->second;
   return true;
}

void Http2ClientTransaction::AsyncRead(void* destination, int32_t length, const ReadCompletion& completion)
{
   Ref<Http2ClientTransaction> self(this);
   stream_->AsyncRead(
      destination, length,
      [self, completion](Exception* error, int32_t count) { completion(self.Get(), error, count); }, nullptr);
}

bool Http2ClientTransaction::IsBodyConsumed()
{
   // A reset stream counts as consumed even with octets still buffered. After a regular end the
   // buffer must be empty too, so a complete body that is partly unread gives false.
   int32_t state = stream_->GetInboundState();
   return state == Http2Stream::INBOUND_RESET ||
          (state == Http2Stream::INBOUND_COMPLETE && stream_->IsInboundBufferEmpty());
}

bool Http2ClientTransaction::Write(const char* bytes, uint64_t length)
{
   return stream_->Write(bytes, length);
}

void Http2ClientTransaction::Complete()
{
   stream_->Complete();
}

CookieList Http2ClientTransaction::GetCookies()
{
   return descriptor_->cookies;
}

void Http2ClientTransaction::Cancel()
{
   stream_->SendRstStream(kCancel);
}

Http2ClientPoolTransaction::Http2ClientPoolTransaction(const std::shared_ptr<Http2Stream>& stream,
                                                       const std::shared_ptr<RequestDescriptor>& descriptor)
   : stream_(stream), descriptor_(descriptor)
{
}

Http2ClientPoolTransaction::~Http2ClientPoolTransaction() = default;

void Http2ClientPoolTransaction::Write(const char*, int32_t)
{
   // __LINE__ is expanded here and not in the helper, so the panic message points at the operation
   // that was called.
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::WriteV(const struct iovec*, uint64_t)
{
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::AsyncWrite(const char*, int32_t, const WriteCallback&)
{
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::AsyncWriteV(const std::vector<struct iovec>&, const WriteCallback&)
{
   NotImplemented(__LINE__);
}

int32_t Http2ClientPoolTransaction::Read(char*, int32_t)
{
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::AsyncRead(char*, int32_t, const ReadCallback&)
{
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::SetWriteTimeout(int64_t, int32_t, const char*)
{
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::SetReadTimeout(int64_t timeoutMicros, int32_t, const char*)
{
   // Kept for ReadBody, which uses it for each read until it is set again; level and description
   // are not used. Http2ClientResponseImpl::Read sets it anew before a read when it has a
   // deadline.
   readTimeoutUs_ = timeoutMicros;
}

void Http2ClientPoolTransaction::Close()
{
   Http2Log(Service::GetDefaultLogger(), Service::LOG_TRIVIA,
            "Http2ClientPoolTransaction::Close() : Not implemented. Marked for deprecation.");
}

bool Http2ClientPoolTransaction::GetBindingInfo(const std::type_info& expectedType, Ref<System::BindingInfo>& local,
                                                Ref<System::BindingInfo>& remote)
{
   if (descriptor_->bindingInfoCache.IsNull()) {
      return false;
   }
   descriptor_->bindingInfoCache->GetBindingInfo(expectedType, local, remote);
   // Success is judged by the outputs themselves, and they stay as they are when nothing matches.
   // Callers should therefore pass both empty, or an old value would count as found.
   return !local.IsNull() && !remote.IsNull();
}

void Http2ClientPoolTransaction::SubmitRequest(const HeaderMap& headers, DataProvider* provider,
                                               const SubmitCallback& callback)
{
   Ref<Http2ClientPoolTransaction> self(this);
   std::shared_ptr<Http2Stream> stream = stream_;
   stream_->SubmitRequest(provider, headers, false, [self, stream, callback](Exception* error, bool) {
      // Ends the request body when it is still open; a session gone by now
      // fails the request unless it failed already.
      std::unique_ptr<Exception> completeError;
      try {
         stream->Complete();
      } catch (const Exception& failure) {
         // The caught exception ends with its handler, but the callback below needs the error,
         // hence the clone.
         completeError.reset(failure.Clone());
      }
      // An error of the submission itself goes before one from Complete; with neither, the
      // callback gets null. The clone is freed when this lambda returns, so the callback must not
      // keep the pointer.
      callback(self.Get(), error != nullptr ? error : completeError.get());
   });
}

void Http2ClientPoolTransaction::GetResponseHeaders(const ResponseHeadersCallback& callback)
{
   // Does not wait: the callback runs inside this call and sees what the descriptor holds by then.
   callback(this, nullptr, &descriptor_->headers);
}

std::pair<int32_t, bool> Http2ClientPoolTransaction::ReadBody(char* destination, int32_t length)
{
   int32_t count;
   try {
      count = stream_->Read(destination, length, readTimeoutUs_);
   } catch (const TimeoutException&) {
      // Nothing more of this response is wanted.
      stream_->SendRstStream(NGHTTP2_CANCEL);
      // The caller still gets the time-out. RST_STREAM ends this one stream, not the connection it
      // shares with others.
      throw;
   }
   // The stream's -1 for the end becomes {0, true}, and Http2ClientResponseImpl::Read marks the
   // response COMPLETE by that flag. Other counts go out with false.
   if (count == -1) {
      return {0, true};
   }
   return {count, false};
}

void Http2ClientPoolTransaction::Http2Reserved()
{
   NotImplemented(__LINE__);
}

void Http2ClientPoolTransaction::ForEachResponseCookie(const CookieVisitor& visitor)
{
   for (const Ref<Cookie>& cookie : descriptor_->cookies) {
      visitor(cookie);
   }
}

} // namespace Http
} // namespace Lattix
