// The stream operations the HTTP/2 transactions call: header and cookie
// changes, body reads and writes, completion and reset.

#include "lattix/http/Http2Stream.h"

#include <algorithm>
#include <atomic>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http2Session.h"
#include "lattix/http/Http2Support.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Http {

using Service::LOG_ERROR;
using Service::LOG_INFO;
using Service::LOG_TRIVIA;

namespace {

// More than this many buffered bytes make an asynchronous write wait for nghttp2.
constexpr size_t ASYNC_WRITE_THRESHOLD = 16343;

// Write throws this text and AsyncWrite posts it, for a completed stream as well as a reset one.
const char* const kSentAlready = "response has been sent already and completed; cannot write more";

std::atomic<Http2Stream::SessionUseObserver> sessionUseObserver{nullptr};

// The completion is handed to the pool instead of being called here, because AsyncWrite posts some
// results while it holds outboundLock_. The error is cloned since callers pass one from their own
// stack, gone by the time the job runs. The flag travels as the int32_t result, 1 or 0, and is
// turned back into a bool.
void PostWriteResult(const Http2Stream::WriteCompletion& completion, Exception* error, bool flag)
{
   Http2ThreadPool()->ScheduleIOCompletion(
      error != nullptr ? error->Clone() : nullptr, flag ? 1 : 0,
      [completion](Exception* failure, int32_t result) { completion(failure, result != 0); });
}

} // namespace

// Fields may change only until the head is submitted: a call in HEADERS_SUBMITTED or
// OUTBOUND_COMPLETE fails the assertion. After a reset the call does nothing, since a reset can
// come at a moment the handler cannot foresee.
void Http2Stream::SetResponseHeader(const std::string& name, const std::string& value)
{
   int32_t state = outboundState_.load();
   LATTIX_ASSERT(state == OUTBOUND_OPEN || state == OUTBOUND_RESET);
   if (state == OUTBOUND_RESET) {
      return;
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Response header set - %2: %3", GetStreamId(), name,
            Http2LoggedFieldValue(name, value));
   responseHeaders_.emplace(name, value);
}

void Http2Stream::RemoveResponseHeader(const std::string& name)
{
   int32_t state = outboundState_.load();
   LATTIX_ASSERT(state == OUTBOUND_OPEN || state == OUTBOUND_RESET);
   if (state == OUTBOUND_RESET) {
      return;
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Response header removed - %2", GetStreamId(), name);
   responseHeaders_.erase(name);
}

void Http2Stream::AddResponseCookie(const Ref<Cookie>& cookie)
{
   int32_t state = outboundState_.load();
   // Unlike the header setters, a late cookie is not fatal: it is logged and, unless the stream
   // was reset, still queued. The comparison relies on the submitted, complete and reset states
   // numbering above OUTBOUND_OPEN.
   if (state > OUTBOUND_OPEN) {
      // After the peer's reset it is the peer's doing, no error of the handler's.
      static Service::LineThrottle late;
      Service::LogThrottled(late, logger_.Get(), state == OUTBOUND_RESET ? LOG_INFO : LOG_ERROR,
                            "[Stream #%1] AddResponseCookie called after headers submitted.", GetStreamId());
   }
   if (state != OUTBOUND_RESET) {
      responseCookies_.push_back(cookie);
   }
}

void Http2Stream::AddOrReplaceResponseCookie(const Ref<Cookie>& cookie)
{
   int32_t state = outboundState_.load();
   if (state > OUTBOUND_OPEN) {
      static Service::LineThrottle late;
      Service::LogThrottled(late, logger_.Get(), state == OUTBOUND_RESET ? LOG_INFO : LOG_ERROR,
                            "[Stream #%1] AddOrReplaceResponseCookie called after headers submitted.", GetStreamId());
   }
   if (state == OUTBOUND_RESET) {
      return;
   }
   std::string name = cookie->GetName();
   // Only the exact name counts, not path or domain. With cookies a and b queued, a new a leaves
   // b, a: the old entry goes and the new one joins at the end.
   responseCookies_.erase(std::remove_if(responseCookies_.begin(), responseCookies_.end(),
                                         [&name](const Ref<Cookie>& queued) { return queued->GetName() == name; }),
                          responseCookies_.end());
   responseCookies_.push_back(cookie);
}

int32_t Http2Stream::Read(void* destination, int32_t length)
{
   return Read(destination, length, -1);
}

// Blocks until something is buffered, so it may return fewer bytes than length. A result of -1
// means the body has ended; a length of 0 returns 0 without waiting. A negative timeout waits
// without limit. An asynchronous read must not be pending.
int32_t Http2Stream::Read(void* destination, int32_t length, int64_t timeoutMicros)
{
   LATTIX_ASSERT(length >= 0);
   int64_t deadline = timeoutMicros < 0 ? -1 : System::GetMonotonicTimeMicros() + timeoutMicros;
   if (length == 0) {
      return 0;
   }
   std::pair<int32_t, int32_t> taken;
   {
      System::LockGuard guard(*inboundLock_);
      LATTIX_ASSERT(!pendingRead_.completion);
      // The buffer is tested before the state, so bytes still buffered at a reset or at the end of
      // the body are handed out first; the exception or the -1 follows once the buffer is empty.
      while (inboundBuffer_.Empty()) {
         int32_t state = inboundState_.load();
         if (state == INBOUND_RESET) {
            throw IOException(RESET_TEXT);
         }
         if (state != RECEIVING_BODY) {
            return -1;
         }
         if (deadline < 0) {
            inboundLock_->Wait();
            continue;
         }
         // Worked out anew after each wake-up, so that wake-ups without data do not stretch the
         // wait: called at 1000 with a timeout of 500, the deadline is 1500, and a wake-up at 1300
         // waits only 200 more.
         int64_t left = deadline - System::GetMonotonicTimeMicros();
         if (left <= 0) {
            throw TimeoutException("Operation timed out: no response bytes within the deadline");
         }
         inboundLock_->TimedWait(left);
      }
      taken = ReadBuffered(static_cast<char*>(destination), length);
      inboundLock_->Signal();
   }
   // A session gone meanwhile resets the stream as it goes: what was read is the reader's.
   if (std::shared_ptr<Http2Session> session = session_.lock()) {
      // Runs after inboundLock_ is released. A negative count is passed on as 0.
      session->GetLayer().UpdateStreamWindow(GetStreamId(), std::max(taken.second, 0));
   }
   return taken.first;
}

// The first write that has bytes submits the head; an empty write sends nothing and only reports
// whether the declared length is reached. On a completed or reset stream it throws, where
// AsyncWrite posts the error. No asynchronous write may be pending.
bool Http2Stream::Write(const char* bytes, uint64_t length)
{
   {
      System::LockGuard guard(*outboundLock_);
      LATTIX_ASSERT(!writeCompletion_.completion);
   }
   LATTIX_ASSERT(outboundState_.load() != OUTBOUND_IDLE);
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Write called with %2 bytes", GetStreamId(), length);
   int32_t state = outboundState_.load();
   if (state == OUTBOUND_COMPLETE || state == OUTBOUND_RESET) {
      throw IOException(kSentAlready);
   }
   if (length > 0) {
      if (outboundState_.load() == OUTBOUND_OPEN) {
         SubmitHeaders(true);
      }
      BufferResponse(bytes, length);
   }
   return IsDeclaredLengthReached();
}

void Http2Stream::AsyncWrite(const char* bytes, uint64_t length, const WriteCompletion& completion)
{
   {
      System::LockGuard guard(*outboundLock_);
      LATTIX_ASSERT(!writeCompletion_.completion);
   }
   int32_t state = outboundState_.load();
   LATTIX_ASSERT(state != OUTBOUND_IDLE);
   if (state == OUTBOUND_COMPLETE || state == OUTBOUND_RESET) {
      IOException error(kSentAlready);
      PostWriteResult(completion, &error, true);
      return;
   }
   // An empty asynchronous write submits the head too, which an empty Write does not.
   if (state == OUTBOUND_OPEN) {
      SubmitHeaders(true);
   }
   if (length == 0) {
      PostWriteResult(completion, nullptr, IsDeclaredLengthReached());
      return;
   }
   std::shared_ptr<Http2Session> session;
   bool held;
   {
      System::LockGuard guard(*outboundLock_);
      // Tested again under the lock: a reset may have come since the first look, and a completion
      // parked after OnReset had run would have missed its chance to be posted.
      if (outboundState_.load() == OUTBOUND_RESET) {
         IOException error("The request was reset by the remote peer");
         PostWriteResult(completion, &error, true);
         return;
      }
      outboundBuffer_.Append(bytes, length);
      if (hasContentLength_) {
         remainingContentLength_ -= static_cast<int64_t>(length);
      }
      // The whole buffer counts, not just this write: 16000 bytes waiting plus 400 new ones make
      // 16400, which is held, while a total of exactly 16343 completes at once.
      held = outboundBuffer_.Size() > ASYNC_WRITE_THRESHOLD;
      if (!held) {
         PostWriteResult(completion, nullptr, IsDeclaredLengthReached());
      } else {
         session = session_.lock();
         if (!session) {
            IOException error("Connection closed by peer.");
            PostWriteResult(completion, &error, true);
            return;
         }
         paused_ = false;
         // Parked before ResumeData is called, since the bytes may go out straight away and
         // OnDataSent must then find the completion.
         writeCompletion_.completion = completion;
         writeCompletion_.length = length;
      }
   }
   if (held) {
      // Posted by OnDataSent once the buffer is empty, or by OnReset.
      session->GetLayer().ResumeData(GetStreamId());
   }
   NoteOutputHanded();
}

// With a declared length of 10, an AsyncWrite of 4 bytes leaves 6 and gives false; 6 more leave 0
// and give true. Without a declared length the answer stays false.
bool Http2Stream::IsDeclaredLengthReached() const
{
   return hasContentLength_ && remainingContentLength_ == 0;
}

void Http2Stream::Complete()
{
   int32_t state = outboundState_.load();
   LATTIX_ASSERT(state != OUTBOUND_IDLE);
   if (state == OUTBOUND_COMPLETE || state == OUTBOUND_RESET) {
      return;
   }
   // The compare-and-set settles a race with a reset: if the state has moved on, this call leaves
   // without touching the session.
   if (state == HEADERS_SUBMITTED && !CompareAndSetOutbound(HEADERS_SUBMITTED, OUTBOUND_COMPLETE)) {
      return;
   }
   // Loaded once, so the test and the call use the same observer even if it is replaced in
   // between.
   if (SessionUseObserver observer = GetSessionUseObserver()) {
      observer(*this);
   }
   if (state == OUTBOUND_OPEN) {
      SubmitHeaders(false);
      Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Outbound transaction complete.", GetStreamId());
      // The head went out with END_STREAM; the stream may already serve another request.
      return;
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Outbound transaction complete.", GetStreamId());
   // The connection may have ended on another worker since the state was taken.
   std::shared_ptr<Http2Session> session = session_.lock();
   if (!session) {
      ResetOutbound();
      return;
   }
   session->GetLayer().ResumeData(GetStreamId());
   NoteOutputHanded();
}

void Http2Stream::SetSessionUseObserver(SessionUseObserver observer)
{
   sessionUseObserver.store(observer);
}

Http2Stream::SessionUseObserver Http2Stream::GetSessionUseObserver()
{
   return sessionUseObserver.load(std::memory_order_relaxed);
}

void Http2Stream::SendRstStream(uint32_t errorCode)
{
   static Service::LineThrottle resets;
   Service::LogThrottled(resets, logger_.Get(), LOG_INFO, "[Stream #%1] Sending RST_STREAM with error code %2",
                         GetStreamId(), errorCode);
   std::shared_ptr<Http2Session> session = GetSession();
   Http2Layer& layer = session->GetLayer();
   // An nghttp2 session is not thread-safe, so the layer's lock covers both calls.
   // nghttp2_submit_rst_stream only queues the frame; AsyncSendPendingData is asked to send it.
   System::LockGuard guard(layer.GetLock());
   nghttp2_submit_rst_stream(layer.GetNghttp2Session(), NGHTTP2_FLAG_NONE, GetStreamId(), errorCode);
   layer.AsyncSendPendingData();
}

void Http2Stream::Abort()
{
   int32_t state = outboundState_.load();
   if (state == OUTBOUND_RESET) {
      return;
   }
   // A server transaction lets go of its stream when it completes.
   LATTIX_ASSERT(state != OUTBOUND_COMPLETE);
   SendRstStream(NGHTTP2_INTERNAL_ERROR);
}

// Without the RST_STREAM, a response left unfinished would keep the peer waiting for its end. In
// other states there is nothing to end, so only a line is logged.
void Http2Stream::OnTransactionDestroyed()
{
   int32_t state = outboundState_.load();
   if (state == OUTBOUND_OPEN || state == HEADERS_SUBMITTED) {
      Http2Log(logger_.Get(), LOG_ERROR,
               "[Stream #%1] Transaction was destroyed before completing in state: %2; The handler probably "
               "needs to be fixed to always complete. Now resetting the stream...",
               GetStreamId(), state);
      SendRstStream(NGHTTP2_INTERNAL_ERROR);
      return;
   }
   static Service::LineThrottle destroyed;
   Service::LogThrottled(destroyed, logger_.Get(), LOG_INFO,
                         "[Stream #%1] Transaction was destroyed in an already completed state: %2", GetStreamId(),
                         state);
}

// The request's fields come from responseHeaders_, the map SetResponseHeader fills, so the
// outbound head has one home whether the stream sends a response or a request.
void Http2Stream::SubmitOwnRequest(bool bodyComplete, const ResponseCallback& callback)
{
   SubmitRequest(this, responseHeaders_, bodyComplete, callback);
}

} // namespace Http
} // namespace Lattix
