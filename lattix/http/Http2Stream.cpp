/*
 * Carries the two halves of one HTTP/2 stream between the session's read path and the code that
 * handles the exchange. Input arrives as header fields, frames and data, and either fills a parked
 * read or waits in the inbound buffer; output waits in the outbound buffer until ProvideData is
 * asked for it. Each half has an atomic state and its own lock, and completions are posted to the
 * thread pool, so that they run without the stream's locks. Both states start idle, move forward
 * to complete or reset, and go back to idle only through ResetForReuse. Input storage is counted
 * against the connection's hold, and the session is reached weakly, so most methods must cope with
 * its having gone.
 */
#include "lattix/http/Http2Stream.h"

#include <cstring>
#include <set>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http2ServerTransaction.h"
#include "lattix/http/Http2Session.h"
#include "lattix/http/Http2Support.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/posix/Time.h"
#include "lattix/system/DateTime.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Http {

using Service::LOG_INFO;
using Service::LOG_TRIVIA;

namespace {

// The match is exact and case-sensitive, as HTTP methods are: "GET" gives METHOD_GET, while "get"
// falls through to METHOD_OTHER.
int32_t MethodCode(const std::string& value)
{
   static const struct {
      const char* name;
      int32_t code;
   } kMethods[] = {{"OPTIONS", METHOD_OPTIONS}, {"GET", METHOD_GET},       {"HEAD", METHOD_HEAD},
                   {"POST", METHOD_POST},       {"PUT", METHOD_PUT},       {"DELETE", METHOD_DELETE},
                   {"CONNECT", METHOD_CONNECT}, {"PATCH", METHOD_PATCH}};
   for (const auto& method : kMethods) {
      if (value == method.name) {
         return method.code;
      }
   }
   return METHOD_OTHER;
}

// The error a client stream's response callback gets when the connection lets it down.
Exception* NewConnectionClosedError(bool canRetry)
{
   return new Http2IOException("Connection was closed by the remote peer", canRetry);
}

} // namespace

void Http2Stream::ByteQueue::Append(const char* data, size_t length)
{
   bytes_.insert(bytes_.end(), data, data + length);
}

// Copies at most length bytes from the unread part, which starts at start_, and returns how many
// were copied; 0 means the queue was empty or nothing was asked for.
size_t Http2Stream::ByteQueue::Take(char* destination, size_t length)
{
   size_t count = std::min(length, Size());
   if (count == 0) {
      // An empty queue may have no storage at all: nothing to copy from.
      return 0;
   }
   std::memcpy(destination, bytes_.data() + start_, count);
   start_ += count;
   if (start_ == bytes_.size()) {
      // clear() keeps the capacity, so the next Append reuses the storage and the bytes counted
      // for it stay right.
      bytes_.clear();
      start_ = 0;
   } else if (start_ > bytes_.size() / 2) {
      // The unread bytes move to the front only once more than half the storage is used up, which
      // keeps small reads from shifting the rest each time. With 100 bytes stored, taking 40
      // leaves start_ at 40; taking 20 more makes it 60, so the last 40 bytes are moved and start_
      // returns to 0.
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
   }
   return count;
}

// Foretells how many bytes of capacity an Append of this length would add, so that they can be
// reserved before anything is stored.
size_t Http2Stream::ByteQueue::GrowthFor(size_t length) const
{
   // The size includes the part already taken, since the vector still stores it. With 1000 bytes
   // stored, a capacity of 1024 and 100 to add, 1100 does not fit: the vector is expected to grow
   // to 2000, and the result is 976.
   size_t needed = bytes_.size() + length;
   if (needed <= bytes_.capacity()) {
      return 0;
   }
   // As the vector grows: by its size, or by what is asked if that is more.
   return bytes_.size() + std::max(bytes_.size(), length) - bytes_.capacity();
}

// Unlike a Take that drains the queue, this also asks the vector to give its storage back, so that
// an ended or pooled stream does not sit on a large buffer.
void Http2Stream::ByteQueue::Clear()
{
   bytes_.clear();
   bytes_.shrink_to_fit();
   start_ = 0;
}

// The id of -2 stands for no id yet; SubmitRequest takes any negative id for a failed submission.
// paused_ starts true so that the first response bytes to reach the watermark resume the sending.
// RECORD_BYTES is not taken here although the destructor gives it back, so whoever creates a
// stream with a hold must have taken it before.
Http2Stream::Http2Stream(const std::weak_ptr<Http2Session>& session, const Ref<Service::Logger>& logger,
                         const Http2SvcConfig& config, const std::shared_ptr<ConnectionHold>& hold)
   : session_(session),
     logger_(logger),
     hold_(hold),
     streamId_(-2),
     flushWatermark_(static_cast<uint32_t>(config.streamFlushWatermark)),
     maxWriteBuffer_(static_cast<uint32_t>(config.streamMaxWriteBuffer)),
     strangerWriteWaits_(config.strangerWriteWaits),
     inboundState_(INBOUND_IDLE),
     inboundLock_(new System::WaitableObjectImpl(LOCK_RANK)),
     descriptor_(std::make_shared<RequestDescriptor>()),
     status_(GetHttpStatus(200)),
     outboundState_(OUTBOUND_IDLE),
     outboundLock_(new System::WaitableObjectImpl(LOCK_RANK)),
     remainingContentLength_(0),
     bytesSent_(0),
     hasContentLength_(false),
     paused_(true),
     outputMovedUs_(-1)
{
}

Http2Stream::~Http2Stream()
{
   ReleaseHeld();
   if (hold_) {
      hold_->Release(RECORD_BYTES);
   }
}

// Setting the counters to zero makes a second call release nothing, which matters because both
// ResetForReuse and the destructor call it.
void Http2Stream::ReleaseHeld()
{
   if (hold_) {
      hold_->Release(heldFieldBytes_ + static_cast<int64_t>(heldInboundCapacity_));
   }
   heldFieldBytes_ = 0;
   heldInboundCapacity_ = 0;
}

// Brings the count in line with the storage the vector really has, since GrowthFor is only an
// estimate. If 2000 bytes were reserved and the capacity came out at 1500, 500 are released. The
// caller holds the inbound lock. Reads need no such step, because Take does not change the
// capacity.
void Http2Stream::HoldInboundCapacity()
{
   size_t capacity = inboundBuffer_.Capacity();
   if (hold_ && capacity > heldInboundCapacity_) {
      hold_->Hold(static_cast<int64_t>(capacity - heldInboundCapacity_));
   } else if (hold_ && capacity < heldInboundCapacity_) {
      hold_->Release(static_cast<int64_t>(heldInboundCapacity_ - capacity));
   }
   heldInboundCapacity_ = capacity;
}

// For callers that cannot go on without a session. The methods on the response path lock session_
// themselves and treat a missing session as a reset instead.
std::shared_ptr<Http2Session> Http2Stream::GetSession()
{
   std::shared_ptr<Http2Session> session = session_.lock();
   if (!session) {
      throw IOException("Connection closed by peer.");
   }
   return session;
}

// Empties the read before posting it, so that an empty completion means no read is pending and
// none is completed twice. The error is cloned because callers pass one from their own stack. The
// holder travels with the completion and is kept until that has run. Callers may hold the inbound
// lock, as the completion runs on the pool.
void Http2Stream::PostRead(PendingRead& read, Exception* error, int32_t count)
{
   ReadCompletion completion;
   completion.swap(read.completion);
   Ref<Object> holder;
   holder.Swap(read.holder);
   read.destination = nullptr;
   read.capacity = 0;
   Http2ThreadPool()->ScheduleIOCompletion(
      error != nullptr ? error->Clone() : nullptr, count,
      [completion, holder](Exception* failure, int32_t result) { completion(failure, result); });
}

// The write's flag has no place of its own in an I/O completion, so it travels as the count, 1 or
// 0, and is turned back into a bool on the pool.
void Http2Stream::PostWrite(HeldWrite& write, Exception* error, bool flag)
{
   WriteCompletion completion;
   completion.swap(write.completion);
   write.length = 0;
   Http2ThreadPool()->ScheduleIOCompletion(
      error != nullptr ? error->Clone() : nullptr, flag ? 1 : 0,
      [completion](Exception* failure, int32_t result) { completion(failure, result != 0); });
}

// Takes ownership of the error, which must be allocated with new or be null. The swap leaves the
// member empty, so a reset after the response head finds no callback and reports nothing more.
void Http2Stream::PostResponseCallback(ResponseCallback& callback, Exception* error, bool endStream)
{
   ResponseCallback taken;
   taken.swap(callback);
   std::shared_ptr<Exception> owned(error);
   Http2ThreadPool()->Post([taken, owned, endStream]() { taken(owned.get(), endStream); });
}

// Fails when the state is no longer the expected one. Callers that ignore the result rely on this:
// a reset that came first stays in place.
bool Http2Stream::CompareAndSetOutbound(int32_t expected, int32_t desired)
{
   return outboundState_.compare_exchange_strong(expected, desired);
}

void Http2Stream::BindInbound(int32_t streamId)
{
   LATTIX_ASSERT(inboundState_.load() == INBOUND_IDLE && outboundState_.load() == OUTBOUND_IDLE);
   inboundState_.store(RECEIVING_HEADERS);
   streamId_.store(streamId);
}

// Returns false when the connection's hold cannot take the field, which is then not stored. A
// field costs FIELD_BYTES plus the lengths of name and value, so ":path" with "/index" costs
// FIELD_BYTES + 11. The sum is remembered for ReleaseHeld.
bool Http2Stream::OnHeader(const std::string& name, const std::string& value)
{
   LATTIX_ASSERT(inboundState_.load() == RECEIVING_HEADERS);
   int64_t field = FIELD_BYTES + static_cast<int64_t>(name.size() + value.size());
   if (hold_) {
      if (!hold_->TryHold(field)) {
         return false;
      }
      heldFieldBytes_ += field;
   }
   RequestDescriptor& descriptor = *descriptor_;
   if (name == ":method") {
      descriptor.method = MethodCode(value);
   } else if (name == ":path") {
      ParsePath(value);
   } else if (name == ":authority") {
      // The authority is filed under "host" too, so code that looks for the Host field of HTTP/1.1
      // finds it.
      descriptor.headers.emplace("host", value);
   } else {
      // Tells a response's fields from a request's. A server stream's outbound side is still idle
      // while its request head arrives, whereas a client stream has moved past OUTBOUND_OPEN by
      // the time its response can come in.
      bool response = outboundState_.load() > OUTBOUND_OPEN;
      const char* cookieField = response ? "set-cookie" : "cookie";
      if (name == cookieField) {
         CookieSink sink = [&descriptor](Cookie* cookie) {
            if (cookie != nullptr) {
               descriptor.cookies.push_back(Ref<Cookie>(cookie));
            }
         };
         int32_t length = static_cast<int32_t>(value.size());
         if (response) {
            ParseSetCookieHeader(value.data(), length, sink);
         } else {
            ParseCookieHeader(value.data(), length, sink);
         }
      }
   }
   // The field is kept as received as well, pseudo-headers and cookie fields included.
   descriptor.headers.emplace(name, value);
   return true;
}

// Runs once for each descriptor, as the assertion requires. The query is split before it is
// decoded, so an encoded separator stays part of its value: "q=a%26b" is one parameter with the
// value "a&b". For "/a%20b?x=1&x=2&=3&y" the path is "/a b" and the only parameter is x=1, because
// the second x is a duplicate, "=3" has no name and "y" has no equals sign.
void Http2Stream::ParsePath(const std::string& value)
{
   RequestDescriptor& descriptor = *descriptor_;
   LATTIX_ASSERT(descriptor.queryParameters.empty() && descriptor.path.empty() &&
                 descriptor.query.empty());
   descriptor.rawUri = value;
   size_t question = value.find('?');
   if (question == std::string::npos) {
      descriptor.path = UrlDecode(value);
      return;
   }
   descriptor.path = UrlDecode(value.substr(0, question));
   // A fragment is cut off only behind a question mark. In "/p?x=1#y" the marks are at 2 and 6, so
   // 6 - 2 - 1 = 3 characters are taken: "x=1".
   size_t hash = value.find('#', question + 1);
   std::string queryText = value.substr(question + 1, hash == std::string::npos
                                                         ? std::string::npos
                                                         : hash - question - 1);
   descriptor.query = UrlDecode(queryText);
   // Names are compared without regard to case and the first one wins: "Id=1&id=2" keeps only
   // Id=1.
   std::set<std::string, StringUtil::CaseInsensitiveStringLess> names;
   size_t start = 0;
   for (;;) {
      size_t end = queryText.find('&', start);
      std::string piece = queryText.substr(start, end == std::string::npos ? std::string::npos : end - start);
      size_t equals = piece.find('=');
      if (piece.empty() || equals == std::string::npos || equals == 0) {
         Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Skipping Query parameter '%2' in RequestHeader <%3>",
                  GetStreamId(), piece, static_cast<const void*>(this));
      } else {
         std::string name = UrlDecode(piece.substr(0, equals));
         if (names.insert(name).second) {
            descriptor.queryParameters.emplace(name, UrlDecode(piece.substr(equals + 1)));
         }
      }
      if (end == std::string::npos) {
         break;
      }
      start = end + 1;
   }
}

// Returns true only for the frame that completes the head. A later frame that ends headers finds
// the state already at RECEIVING_BODY and gives false, so a caller acting on the result does so
// once per exchange.
bool Http2Stream::OnFrame(bool endHeaders, bool endStream)
{
   bool headComplete = false;
   if (endHeaders && inboundState_.load() == RECEIVING_HEADERS) {
      inboundState_.store(RECEIVING_BODY);
      headComplete = true;
      if (responseCallback_) {
         PostResponseCallback(responseCallback_, nullptr, endStream);
      }
   }
   if (endStream) {
      System::LockGuard guard(*inboundLock_);
      // A reset stays a reset: an end of stream that comes after it must not make a broken body
      // look whole.
      if (inboundState_.load() != INBOUND_RESET) {
         inboundState_.store(INBOUND_COMPLETE);
      }
      if (pendingRead_.completion) {
         // A read is parked only while the buffer is empty, and arriving data completes it before
         // anything is buffered, so no bytes are passed over here. A count of 0 tells the reader
         // that the body has ended.
         PostRead(pendingRead_, nullptr, 0);
      } else {
         inboundLock_->Broadcast();
      }
   }
   return headComplete;
}

// Returns the receive window that is left once the buffered bytes are taken off, or REFUSED_DATA
// when the hold cannot take the buffer's growth. The refusal comes before any byte is copied, so a
// parked read stays parked for the reset to end.
int32_t Http2Stream::OnData(const uint8_t* data, size_t count)
{
   LATTIX_ASSERT(inboundState_.load() == RECEIVING_BODY);
   const char* bytes = reinterpret_cast<const char*>(data);
   System::LockGuard guard(*inboundLock_);
   // A parked read gets the first bytes directly and only the rest is buffered and charged. If 100
   // bytes arrive for a read of 60, then 60 go to the reader and 40 to the buffer.
   size_t copied = pendingRead_.completion ? std::min(count, static_cast<size_t>(pendingRead_.capacity)) : 0;
   size_t growth = inboundBuffer_.GrowthFor(count - copied);
   if (hold_ && growth > 0) {
      if (!hold_->TryHold(static_cast<int64_t>(growth))) {
         return REFUSED_DATA;
      }
      heldInboundCapacity_ += growth;
   }
   if (pendingRead_.completion) {
      std::memcpy(pendingRead_.destination, bytes, copied);
      inboundBuffer_.Append(bytes + copied, count - copied);
      // Comes after the copy, since posting clears the destination and lets the reader go on to
      // use its memory.
      PostRead(pendingRead_, nullptr, static_cast<int32_t>(copied));
   } else {
      inboundBuffer_.Append(bytes, count);
      inboundLock_->Signal();
   }
   // The reservation above followed the estimate; this settles it against the real capacity.
   HoldInboundCapacity();
   // Without a pending read too: the window then holds the peer back while
   // nobody reads, instead of letting the buffer grow without bound.
   return RECEIVE_WINDOW - static_cast<int32_t>(std::min(inboundBuffer_.Size(), static_cast<size_t>(INT32_MAX / 2)));
}

void Http2Stream::OnDataSent(int64_t count)
{
   LATTIX_ASSERT(count >= 0);
   bytesSent_ += count;
   // A negative time means that no body is being timed. Only a clock that already runs is set
   // forward, so a response without a body does not gain one.
   if (outputMovedUs_.load() >= 0) {
      outputMovedUs_.store(System::GetMonotonicTimeMicros());
   }
   System::LockGuard guard(*outboundLock_);
   // A held write completes once its last bytes have been taken from the buffer, not when it was
   // accepted. Its flag tells whether the declared length has been reached.
   if (writeCompletion_.completion && outboundBuffer_.Empty()) {
      PostWrite(writeCompletion_, nullptr, IsDeclaredLengthReached());
   }
}

void Http2Stream::OnReset(const std::string& reason, bool refused)
{
   static Service::LineThrottle resets;
   Service::LogThrottled(resets, logger_.Get(), LOG_INFO, "[StreamId #%1] Stream has been reset. %2", GetStreamId(),
                         reason);
   // The outbound side first: a completion of the failed read below that
   // completes the response then finds the stream reset.
   ResetOutbound();
   {
      System::LockGuard guard(*inboundLock_);
      inboundState_.store(INBOUND_RESET);
      // The body ends in a failure, never as if it were whole: a caller that
      // went away must not be taken for one that sent its request.
      if (pendingRead_.completion) {
         IOException error(reason);
         PostRead(pendingRead_, &error, 0);
      } else {
         inboundLock_->Broadcast();
      }
   }
   if (!responseCallback_) {
      return;
   }
   // A session that is gone can no longer tell whether the request went out.
   bool notWritten = false;
   if (std::shared_ptr<Http2Session> session = session_.lock()) {
      int32_t lastSent = session->GetLayer().GetLastSentHeadersStreamId();
      notWritten = lastSent >= 1 && GetStreamId() >= lastSent;
   }
   bool canRetry = refused || notWritten;
   static Service::LineThrottle closed;
   Service::LogThrottled(closed, logger_.Get(), LOG_INFO,
                         "[StreamId #%1] Closed by the remote. Bytes sent=%2. Can retry?=%3 ", GetStreamId(),
                         bytesSent_, canRetry);
   PostResponseCallback(responseCallback_, NewConnectionClosedError(canRetry), true);
}

// The state changes under the outbound lock, where BufferResponse also tests it, so no bytes can
// be appended after the buffer is cleared. The broadcast frees a writer blocked in WaitForRoom,
// whose loop ends when the state leaves HEADERS_SUBMITTED.
void Http2Stream::ResetOutbound()
{
   System::LockGuard guard(*outboundLock_);
   outboundState_.store(OUTBOUND_RESET);
   outputMovedUs_.store(-1);
   // Nothing more goes out of a reset stream: its body is let go now, not
   // when the handler lets go of the transaction.
   outboundBuffer_.Clear();
   outboundLock_->Broadcast();
   if (writeCompletion_.completion) {
      IOException error("Request was reset by the remote peer");
      PostWrite(writeCompletion_, &error, true);
   }
}

// Ends a parked read with 0 bytes, just as the end of the body would, but leaves the inbound state
// as it is. Returns whether there was one.
bool Http2Stream::EndPendingRead()
{
   System::LockGuard guard(*inboundLock_);
   if (!pendingRead_.completion) {
      return false;
   }
   PostRead(pendingRead_, nullptr, 0);
   return true;
}

// Takes a stream that was never used, or one whose outbound side has ended and whose request or
// response head is in; the input itself need not be whole. The fields are cleared without the
// stream's locks, so no other thread may still be using it.
void Http2Stream::ResetForReuse()
{
   int32_t inbound = inboundState_.load();
   int32_t outbound = outboundState_.load();
   bool bothIdle = inbound == INBOUND_IDLE && outbound == OUTBOUND_IDLE;
   bool finished = inbound > RECEIVING_HEADERS &&
                   (outbound == OUTBOUND_COMPLETE || outbound == OUTBOUND_RESET);
   LATTIX_ASSERT(bothIdle || finished);
   LATTIX_ASSERT(!pendingRead_.completion);
   bytesSent_ = 0;
   inboundState_.store(INBOUND_IDLE);
   outboundState_.store(OUTBOUND_IDLE);
   // The storage goes before its bytes are released, so the hold does not count less than the
   // stream keeps.
   inboundBuffer_.Clear();
   ReleaseHeld();
   // A new descriptor rather than a cleared one: the transaction shares the old one and may
   // outlive this use of the stream.
   descriptor_ = std::make_shared<RequestDescriptor>();
   responseHeaders_.clear();
   responseCookies_.clear();
   outboundBuffer_.Clear();
   paused_ = true;
   outputMovedUs_.store(-1);
   outputStartUs_.store(-1);
   authenticated_.store(false);
   hasContentLength_ = false;
   remainingContentLength_ = 0;
   status_ = GetHttpStatus(200);
}

// Must run under the layer lock with the outbound side idle. The state becomes OUTBOUND_OPEN only
// after the transaction exists, so an exception on the way leaves it idle.
Ref<Http2ServerTransaction> Http2Stream::CreateServerTransaction()
{
   std::shared_ptr<Http2Session> session = GetSession();
   LATTIX_ASSERT(session->GetLayer().IsLocked());
   LATTIX_ASSERT(outboundState_.load() == OUTBOUND_IDLE);
   descriptor_->bindingInfoCache = session->GetBindingInfoCache();
   Ref<Http2ServerTransaction> transaction(new Http2ServerTransaction(shared_from_this(), descriptor_));
   outboundState_.store(OUTBOUND_OPEN);
   return transaction;
}

// Returns what nghttp2 is to do next and how many bytes were copied. With 10 bytes buffered, the
// response complete and a capacity of 4, three calls give DATA_MORE with 4, DATA_MORE with 4 and
// DATA_END with 2.
std::pair<int32_t, int32_t> Http2Stream::ProvideData(char* buffer, int32_t capacity)
{
   if (outboundState_.load() == OUTBOUND_RESET) {
      // Nothing more goes out for a reset stream; nghttp2 may still ask while
      // the connection shuts down.
      return {DATA_DEFERRED, 0};
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Provision of %2 bytes requested", GetStreamId(), capacity);
   System::LockGuard guard(*outboundLock_);
   if (outboundBuffer_.Empty() && outboundState_.load() < OUTBOUND_COMPLETE) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] No data available for sending at this time -- pausing",
               GetStreamId());
      // Set under the lock that BufferResponse takes, so the next write to reach the watermark
      // sees it and resumes the stream. Without it the deferred stream would not be woken by that
      // write.
      paused_ = true;
      return {DATA_DEFERRED, 0};
   }
   int32_t count = static_cast<int32_t>(outboundBuffer_.Take(buffer, static_cast<size_t>(capacity)));
   bool atEnd = outboundState_.load() == OUTBOUND_COMPLETE && outboundBuffer_.Empty();
   // Room has been made, so a writer blocked in WaitForRoom can check the size again.
   outboundLock_->Signal();
   if (!atEnd) {
      return {DATA_MORE, count};
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Full body provided. Setting END_STREAM...", GetStreamId());
   return {DATA_END, count};
}

// Only one read may be parked at a time. Buffered bytes are delivered first, even after a reset or
// the end of the body. With an empty buffer the read waits for OnData, OnFrame or OnReset, or, if
// the input is already over, fails after a reset and gives 0 bytes after a whole body.
void Http2Stream::AsyncRead(void* destination, int32_t length, const ReadCompletion& completion,
                            const Ref<Object>& holder)
{
   LATTIX_ASSERT(length >= 0);
   PendingRead read{static_cast<char*>(destination), length, completion, holder};
   // A read of no length completes at once without looking at the state, so its count of 0 does
   // not mean the end of the body.
   if (length == 0) {
      PostRead(read, nullptr, 0);
      return;
   }
   int32_t window = 0;
   {
      System::LockGuard guard(*inboundLock_);
      LATTIX_ASSERT(!pendingRead_.completion);
      if (inboundBuffer_.Empty()) {
         int32_t state = inboundState_.load();
         if (state < INBOUND_COMPLETE) {
            pendingRead_ = read;
         } else if (state == INBOUND_RESET) {
            IOException error(RESET_TEXT);
            PostRead(read, &error, 0);
         } else {
            PostRead(read, nullptr, 0);
         }
         return;
      }
      std::pair<int32_t, int32_t> taken = ReadBuffered(read.destination, length);
      PostRead(read, nullptr, taken.first);
      window = taken.second;
   }
   // More can be buffered than one window (the peer's initial window is the
   // protocol's 65535): the window then stays shut rather than going negative.
   if (window < 0) {
      window = 0;
   }
   // The inbound lock is released by now. The read path holds the layer lock when it enters OnData
   // and takes the inbound lock second; calling the layer with the inbound lock held could take
   // the two in the opposite order.
   if (std::shared_ptr<Http2Session> session = session_.lock()) {
      session->GetLayer().UpdateStreamWindow(GetStreamId(), window);
   }
}

// Returns the bytes copied and the window that remains: with 1000 buffered and 300 asked for, that
// is 300 and RECEIVE_WINDOW - 700. The cap at INT32_MAX / 2 keeps the cast and the subtraction
// within range.
std::pair<int32_t, int32_t> Http2Stream::ReadBuffered(char* destination, int32_t length)
{
   LATTIX_ASSERT(inboundLock_->IsLockedByCurrentThread());
   int32_t count = static_cast<int32_t>(inboundBuffer_.Take(destination, static_cast<size_t>(length)));
   size_t left = std::min(inboundBuffer_.Size(), static_cast<size_t>(INT32_MAX / 2));
   return {count, RECEIVE_WINDOW - static_cast<int32_t>(left)};
}

bool Http2Stream::IsInboundBufferEmpty()
{
   System::LockGuard guard(*inboundLock_);
   return inboundBuffer_.Empty();
}

int64_t Http2Stream::GetWaitingOutputSinceUs()
{
   System::LockGuard guard(*outboundLock_);
   int32_t state = outboundState_.load();
   // With the head submitted and nothing buffered, the next move is the handler's and the peer is
   // not to blame. A complete response counts even with an empty buffer, since its end may still
   // have to go out. One without a body gives -1 anyway, because its clock was not started.
   bool waiting = (state == HEADERS_SUBMITTED && !outboundBuffer_.Empty()) || state == OUTBOUND_COMPLETE;
   return waiting ? outputMovedUs_.load() : -1;
}

bool Http2Stream::IsAnswerWithHandler()
{
   if (waitingForThread_.load()) {
      return false;
   }
   int32_t state = outboundState_.load();
   if (state == OUTBOUND_OPEN) {
      return true;
   }
   if (state != HEADERS_SUBMITTED) {
      return false;
   }
   // The state is read again under the lock, because the handler may have buffered bytes or a
   // reset may have come since the first look.
   System::LockGuard guard(*outboundLock_);
   return outboundBuffer_.Empty() && outboundState_.load() == HEADERS_SUBMITTED;
}

void Http2Stream::MarkAuthenticated()
{
   // The exchange lets only the first call of each use tell the session; ResetForReuse clears the
   // flag for the next one.
   if (authenticated_.exchange(true)) {
      return;
   }
   if (std::shared_ptr<Http2Session> session = session_.lock()) {
      session->NoteAuthenticated();
   }
}

void Http2Stream::NoteOutputHanded()
{
   if (outputMovedUs_.load() < 0) {
      return;
   }
   // The clock starts afresh when the handler hands over output, so the time the handler took is
   // not counted as the peer's delay.
   outputMovedUs_.store(System::GetMonotonicTimeMicros());
   if (std::shared_ptr<Http2Session> session = session_.lock()) {
      session->ArmOutputCheck();
   }
}

// The handler may get here just after a reset, so that state is allowed too; the exchange of
// states below then fails and the stream stays reset.
void Http2Stream::SubmitHeaders(bool hasBody)
{
   int32_t state = outboundState_.load();
   LATTIX_ASSERT(state == OUTBOUND_OPEN || state == OUTBOUND_RESET);
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] SubmitHeaders called with hasBody=%2", GetStreamId(), hasBody);
   std::shared_ptr<Http2Session> session = session_.lock();
   if (!session) {
      // The connection ended under the handler: the stream is as good as reset.
      Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Session gone; the response is dropped", GetStreamId());
      ResetOutbound();
      return;
   }
   auto length = responseHeaders_.find("Content-Length");
   if (length != responseHeaders_.end()) {
      // std::stol throws on text that does not start with a number or is out of range, and does so
      // before the state changes or anything is submitted.
      int64_t declared = std::stol(length->second);
      hasContentLength_ = true;
      remainingContentLength_ = declared;
   }
   responseHeaders_[":status"] = FormatToString("%1", status_.code);
   System::DateTime now = System::DateTime::GetUtcNow();
   responseHeaders_["date"] = FormatToString("%1", MakeHttpDateArg(now));
   if (!responseCookies_.empty()) {
      std::string cookies;
      for (const Ref<Cookie>& cookie : responseCookies_) {
         cookies += cookie->ToString();
         cookies += ";";
      }
      responseHeaders_["Set-Cookie"] = cookies;
   }
   int64_t startUs = System::GetMonotonicTimeMicros();
   outputStartUs_.store(startUs);
   if (hasBody) {
      // Only a response with a body gets this clock; OnDataSent and NoteOutputHanded leave a
      // negative one alone.
      outputMovedUs_.store(startUs);
   }
   // The state changes before the head is handed over: the head may leave (and
   // a bodiless stream be released to the pool) inside the submission.
   CompareAndSetOutbound(OUTBOUND_OPEN, hasBody ? HEADERS_SUBMITTED : OUTBOUND_COMPLETE);
   session->GetLayer().SubmitResponse(GetStreamId(), responseHeaders_, this, !hasBody);
}

// Collects small writes and resumes the sending only from the watermark on. With a watermark of
// 100 and a larger write limit, writes of 40 bytes leave 40, then 80 waiting, and the third makes
// 120 and resumes. A caller that fills the buffer to the limit is blocked here until there is
// room, so this must not run with the stream's locks held.
void Http2Stream::BufferResponse(const char* data, uint64_t length)
{
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] Buffering response bytes: %2", GetStreamId(), length);
   size_t buffered;
   bool resume;
   {
      System::LockGuard guard(*outboundLock_);
      int32_t state = outboundState_.load();
      LATTIX_ASSERT(state == HEADERS_SUBMITTED || state == OUTBOUND_RESET);
      if (state == OUTBOUND_RESET) {
         return;
      }
      outboundBuffer_.Append(data, length);
      buffered = outboundBuffer_.Size();
      // Also at the write limit, where the writer is about to wait for the
      // data source: a watermark above the limit would otherwise never be met.
      resume = paused_ && (buffered >= flushWatermark_ || buffered >= maxWriteBuffer_);
      if (resume) {
         // Later writes do not resume again until ProvideData has run dry and set the flag once
         // more.
         paused_ = false;
      }
   }
   if (hasContentLength_) {
      remainingContentLength_ -= static_cast<int64_t>(length);
   }
   if (resume) {
      std::shared_ptr<Http2Session> session = session_.lock();
      if (!session) {
         // The connection ended under the handler: the stream is as good as reset.
         ResetOutbound();
         return;
      }
      // Called after the outbound lock is released, since ProvideData takes that lock when the
      // layer asks for the bytes.
      session->GetLayer().ResumeData(GetStreamId());
   }
   NoteOutputHanded();
   if (buffered >= maxWriteBuffer_ && outboundState_.load() == HEADERS_SUBMITTED) {
      WaitForRoom();
   }
}

void Http2Stream::WaitForRoom()
{
   // A caller without credentials holds this thread while its window stays
   // shut only in one of the service's few waits.
   std::shared_ptr<Http2Session> session = session_.lock();
   bool stranger = session && !session->IsClient() && !IsAuthenticated();
   // The strong reference is dropped before the wait, so a blocked writer does not keep a session
   // alive that would otherwise end.
   session.reset();
   System::WriteWaitGate* gate = stranger ? strangerWriteWaits_.get() : nullptr;
   if (gate != nullptr && !gate->BeginWait()) {
      ResetForAShutWindow();
      return;
   }
   {
      System::LockGuard guard(*outboundLock_);
      // Each wake-up checks again, as one Take may not free enough. With a limit of 1000 and 1200
      // buffered, the writer goes on once at least 201 bytes are gone, or as soon as the stream is
      // reset.
      while (outboundBuffer_.Size() >= maxWriteBuffer_ && outboundState_.load() == HEADERS_SUBMITTED) {
         outboundLock_->Wait();
      }
   }
   // Only a BeginWait that returned true is paired with EndWait; the refused path above has
   // already left.
   if (gate != nullptr) {
      gate->EndWait();
   }
}

void Http2Stream::ResetForAShutWindow()
{
   static Service::LineThrottle refused;
   Service::LogThrottled(refused, logger_.Get(), LOG_INFO,
                         "[Stream #%1] Reset: its response waits for the peer, and every wait for a caller "
                         "without credentials is taken",
                         GetStreamId());
   std::shared_ptr<Http2Session> session = session_.lock();
   if (!session) {
      ResetOutbound();
      return;
   }
   // As the session resets a stream whose window stays shut: the body goes
   // at once, the stream when its reset is sent.
   Http2Layer& layer = session->GetLayer();
   // The layer lock is taken first and the stream's own locks inside OnReset, the same order as on
   // the read path. The caller must hold neither stream lock.
   System::LockGuard guard(layer.GetLock());
   OnReset("Its caller may not wait for its window", false);
   layer.CancelStream(GetStreamId());
   layer.AsyncSendPendingData();
}

// Throws once the final head has been submitted, because an interim response can only come before
// it. After a reset the call is dropped, as the handler may not know of the reset yet.
void Http2Stream::SendContinue()
{
   int32_t state = outboundState_.load();
   if (state == HEADERS_SUBMITTED || state == OUTBOUND_COMPLETE) {
      throw IOException("SendContinue called after Outbound connection sent headers");
   }
   if (state == OUTBOUND_RESET) {
      static Service::LineThrottle afterReset;
      Service::LogThrottled(afterReset, logger_.Get(), LOG_INFO,
                            "[Stream #%1] SendContinue called after RST_STREAM, ignoring the call", GetStreamId());
      return;
   }
   if (SessionUseObserver observer = GetSessionUseObserver()) {
      observer(*this);
   }
   std::shared_ptr<Http2Session> session = session_.lock();
   // The session can end at any time after the state was checked, so its absence is handled as a
   // reset rather than an error.
   if (!session) {
      ResetOutbound();
      return;
   }
   session->GetLayer().SendContinue(GetStreamId());
}

void Http2Stream::SendError(const HttpStatus& status, const char* body, uint64_t length)
{
   Http2Log(logger_.Get(), LOG_TRIVIA, "[Stream #%1] SendError called", GetStreamId());
   int32_t state = outboundState_.load();
   if (state == HEADERS_SUBMITTED || state == OUTBOUND_COMPLETE) {
      throw IOException("SendError called after Outbound connection sent headers");
   }
   if (state == OUTBOUND_RESET) {
      static Service::LineThrottle afterReset;
      Service::LogThrottled(afterReset, logger_.Get(), LOG_INFO,
                            "[Stream #%1] SendError called after RST_STREAM, ignoring the call", GetStreamId());
      return;
   }
   status_ = status;
   // Without a body the head alone ends the stream, and neither BufferResponse nor Complete may
   // follow. With one, the body takes the ordinary path and may block at the write limit like any
   // other.
   SubmitHeaders(length != 0);
   if (length != 0) {
      BufferResponse(body, length);
      Complete();
   }
}

// Must come before either submit method: both move the state on from OUTBOUND_OPEN, and their
// exchange fails from any other state.
void Http2Stream::PrepareClientTransaction()
{
   LATTIX_ASSERT(inboundState_.load() == INBOUND_IDLE && outboundState_.load() == OUTBOUND_IDLE);
   descriptor_->bindingInfoCache = GetSession()->GetBindingInfoCache();
   outboundState_.store(OUTBOUND_OPEN);
}

void Http2Stream::SubmitRequest(DataProvider* provider, const HeaderMap& headers, bool bodyComplete,
                                const ResponseCallback& callback)
{
   LATTIX_ASSERT(inboundState_.load() == INBOUND_IDLE);
   LATTIX_ASSERT(provider == this);
   std::shared_ptr<Http2Session> session = GetSession();
   inboundState_.store(RECEIVING_HEADERS);
   // Set before the submission, since the response can arrive on another thread before
   // SubmitRequest returns.
   responseCallback_ = callback;
   bool empty;
   {
      System::LockGuard guard(*outboundLock_);
      empty = outboundBuffer_.Empty();
   }
   // The request goes out without a body only if it is complete and nothing is buffered. Buffered
   // bytes keep the state at HEADERS_SUBMITTED, as ProvideData still has to hand them out.
   int32_t target = bodyComplete && empty ? OUTBOUND_COMPLETE : HEADERS_SUBMITTED;
   // The state changes under the layer lock, before any response field can
   // arrive: the read path tells response fields by it.
   session->SubmitRequest(shared_from_this(), provider, headers, target == OUTBOUND_COMPLETE,
                          [this, target](int32_t streamId) {
                             streamId_.store(streamId);
                             CompareAndSetOutbound(OUTBOUND_OPEN, target);
                          });
   // The id is still negative when the session submitted nothing, for example after a GOAWAY. Both
   // sides are then marked complete, which ResetForReuse needs to take the stream back, and the
   // caller learns of it through the callback.
   if (GetStreamId() < 0) {
      outboundState_.store(OUTBOUND_COMPLETE);
      inboundState_.store(INBOUND_COMPLETE);
      PostResponseCallback(responseCallback_, new Exception("Unable to allocate stream for request"), true);
   }
}

// Here the body comes from a provider other than the stream and bypasses the outbound buffer, so
// the outbound state goes straight to OUTBOUND_COMPLETE. The callback is stored only once there is
// a valid id; on false it has not been kept and will not be called.
bool Http2Stream::SubmitPoolRequest(DataProvider* provider, const HeaderMap& headers,
                                    const ResponseCallback& callback)
{
   LATTIX_ASSERT(inboundState_.load() == INBOUND_IDLE);
   LATTIX_ASSERT(provider != this);
   std::shared_ptr<Http2Session> session = GetSession();
   inboundState_.store(RECEIVING_HEADERS);
   session->SubmitRequest(shared_from_this(), provider, headers, false, [this, callback](int32_t streamId) {
      if (streamId > 0) {
         streamId_.store(streamId);
         responseCallback_ = callback;
         CompareAndSetOutbound(OUTBOUND_OPEN, OUTBOUND_COMPLETE);
      }
   });
   return GetStreamId() > 0;
}

} // namespace Http
} // namespace Lattix
