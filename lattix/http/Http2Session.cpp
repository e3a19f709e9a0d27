/*
 * Drives one HTTP/2 connection over a transport stream. Bytes read from the transport gather in
 * one buffer and go to nghttp2, whose callbacks, run under the layer lock, open streams, feed them
 * headers and body, and queue a server transaction once a request's head is complete. After
 * decoding has let go of that lock, the queued transactions are posted to the thread pool, where
 * the handler is picked by URI prefix and method. The layer lock guards the tables of active,
 * waiting and served streams; the stream pool and the dispatch queue have locks of their own,
 * taken inside it. Two timers, which hold the session weakly, reset streams whose request arrives
 * too slowly or whose response the peer does not take.
 */
#include "lattix/http/Http2Session.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "lattix/asio/ThreadPool.h"
#include "lattix/http/Http.h"
#include "lattix/http/Http2ClientTransaction.h"
#include "lattix/http/Http2ServerTransaction.h"
#include "lattix/http/Http2Stream.h"
#include "lattix/http/Http2Support.h"
#include "lattix/http/HttpConnection.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/posix/Time.h"
#include "lattix/system/LockGuard.h"
#include "lib/misc/FuzzReach.h"

namespace Lattix {
namespace Http {

using Service::LOG_ERROR;
using Service::LOG_INFO;
using Service::LOG_TRIVIA;
using Service::LOG_VERBOSE;
using Service::LOG_WARNING;
using Service::LineThrottle;
using Service::LogThrottled;
using Service::Logger;

namespace {

// A dispatch that failed, which a caller's requests can repeat at will: the
// session's other such lines (a session opened or ended, a stream refused,
// reset or released) each have a throttle of their own.
LineThrottle& DispatchFailures()
{
   // One throttle for the process: a failed Post and a handler's exception draw on the same one,
   // whichever session they come from.
   static LineThrottle throttle;
   return throttle;
}

// Input checks due this close together are made as one.
constexpr int64_t kInputCheckSlackUs = 50000;

// Numbers the sessions of the process in their loggers' names.
std::atomic<int32_t> sessionCounter{0};

const char* const kReadTimeoutText = "Timed out reading HTTP request.";
const char* const kWriteTimeoutText = "Timed out writing HTTP response.";

// The counter is atomic and raised before use, so sessions created on several threads get
// different numbers, from #1 on.
Ref<Logger> CreateSessionLogger(const Ref<Logger>& parent)
{
   Logger* base = parent.IsNull() ? Service::GetDefaultLogger() : parent.Get();
   return base->CreateChild(FormatToString("Http2Session #%1", ++sessionCounter));
}

} // namespace

// No read is started here. The first bytes come in through ProcessInput, after which OnInput
// schedules the reads itself.
std::shared_ptr<Http2Session> Http2Session::Create(const Ref<System::Stream>& transport,
                                                   const Ref<Http2SvcConfig>& config,
                                                   const Ref<Logger>& logger,
                                                   const std::shared_ptr<RequestHandlerMap>& handlers,
                                                   const Ref<RequestHandler>& defaultHandler)
{
   std::shared_ptr<Http2Session> session(
      new Http2Session(transport, config, logger, handlers, defaultHandler, false));
   // Has to wait until the shared_ptr owns the session: inside the constructor there is no owner
   // yet to hand to the probe.
   SetConnectionProbe(transport.Get(), session);
   return session;
}

std::shared_ptr<Http2Session> Http2Session::CreateClientForTests(const Ref<System::Stream>& transport,
                                                                 const Ref<Http2SvcConfig>& config,
                                                                 const Ref<Logger>& logger)
{
   // The empty handler map and the null default handler are not consulted by a client, as
   // OnFrameReceived returns before it queues a transaction for dispatch.
   std::shared_ptr<Http2Session> session(new Http2Session(
      transport, config, logger, std::make_shared<RequestHandlerMap>(), nullptr, true));
   session->StartClient();
   return session;
}

Http2Session::Http2Session(const Ref<System::Stream>& transport, const Ref<Http2SvcConfig>& config,
                           const Ref<Logger>& logger,
                           const std::shared_ptr<RequestHandlerMap>& handlers,
                           const Ref<RequestHandler>& defaultHandler, bool isClient)
   : transport_(transport),
     hold_(GetConnectionHold(transport.Get())),
     mark_(GetConnectionMark(transport.Get())),
     bindingInfoCache_(new BindingInfoCache(transport.Get())),
     config_(config),
     logger_(CreateSessionLogger(logger)),
     handlers_(handlers),
     defaultHandler_(defaultHandler),
     isClient_(isClient),
     readBufferUsed_(0),
     readTimeout_(config->idleTimeoutUs),
     poolLock_(new System::LockableObjectImpl(LOCK_RANK)),
     highestPeerStreamId_(0),
     dispatchLock_(new System::LockableObjectImpl(LOCK_RANK)),
     layer_(this, *config, logger_, isClient, hold_)
{
   // Charged without asking, unlike a stream's record, for which AcquireStream uses TryHold and
   // may be turned down. The destructor releases the same amount, so the two must stay equal.
   if (hold_) {
      hold_->Hold(static_cast<int64_t>(sizeof(Http2Session)));
   }
   static LineThrottle started;
   LogThrottled(started, logger_.Get(), LOG_INFO,
                isClient ? "Starting a Http2Session (client): %1" : "Starting a Http2Session (server): %1",
                static_cast<const Object*>(transport_.Get()));
}

Http2Session::~Http2Session()
{
   // No lock is needed: the last shared_ptr is gone, and a timer callback that starts now fails to
   // lock its weak pointer and does nothing.
   if (!inputTimer_.IsNull()) {
      inputTimer_->Cancel();
   }
   if (!outputTimer_.IsNull()) {
      outputTimer_->Cancel();
   }
   // The places belong to the shared configuration and not to this session, so any still taken
   // must go back or the limit would shrink for the other sessions.
   if (!waiting_.empty()) {
      config_->waitingStreams->Give(static_cast<int32_t>(waiting_.size()));
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "Destroying Http2Session");
   if (hold_) {
      hold_->Release(static_cast<int64_t>(sizeof(Http2Session)));
   }
}

// Must not be called from the constructor, since ScheduleRead uses shared_from_this. What the
// layer has pending goes out before the first read is scheduled.
void Http2Session::StartClient()
{
   {
      System::LockGuard guard(layer_.GetLock());
      layer_.AsyncSendPendingData();
   }
   ScheduleRead();
}

// Takes bytes the caller has already read from the connection. A length of 0 would pass through
// OnInput as the end of the connection, so there must be at least one byte. readBufferUsed_ is
// left alone here, because OnInput adds the count.
void Http2Session::ProcessInput(const char* data, size_t length)
{
   LATTIX_ASSERT(length <= READ_BUFFER_LIMIT - readBufferUsed_);
   std::memcpy(readBuffer_ + readBufferUsed_, data, length);
   OnInput(length);
}

void Http2Session::OnInput(size_t count)
{
   if (count == 0) {
      // The caller's own end, not an error of the server's.
      static LineThrottle closed;
      static LineThrottle cut;
      // Decode either takes the whole buffer or fails and leaves it as it was, so bytes can remain
      // here only after a failed decode.
      if (readBufferUsed_ == 0) {
         LogThrottled(closed, logger_.Get(), LOG_VERBOSE, "Connection closed remotely.");
      } else {
         LogThrottled(cut, logger_.Get(), LOG_INFO, "Connection closed prematurely with %1 bytes left undecoded.",
                      static_cast<uint64_t>(readBufferUsed_));
      }
      LocalShutdown("Transport connection closed by remote - read = 0");
      return;
   }
   readBufferUsed_ += count;
   // Everything below relies on Decode having run: it makes the output that PauseReading weighs,
   // the transactions to dispatch and the waiting streams the timer watches.
   Decode();
   if (hold_ && hold_->IsOverBudget()) {
      // What nghttp2 keeps for the input cannot be refused: the session that
      // made it pass the budget ends.
      static LineThrottle overBudget;
      LogThrottled(overBudget, logger_.Get(), LOG_WARNING,
                   "Closing the session: it holds %1 bytes for its caller, past what the port keeps", hold_->Held());
      // Requests that this input completed are not dispatched after this; LocalShutdown resets
      // their streams along with the others.
      LocalShutdown("The connection holds too much for its caller");
      return;
   }
   if (!PauseReading()) {
      ScheduleRead();
   }
   // The next read may already be in flight, and its OnInput can queue further transactions
   // meanwhile, which is why the pending list is swapped out under a lock.
   DispatchPendingTransactions();
   ArmInputTimer();
}

// Returns true when the next read is put off, and then the end of the write in flight must restart
// it. A connection that holds exactly FREE_BYTES is still read.
bool Http2Session::PauseReading()
{
   if (!hold_) {
      return false;
   }
   System::LockGuard guard(layer_.GetLock());
   // What the input made (refusals and answers among it) waits in nghttp2
   // until the write in flight is done: past its own bytes, a connection
   // whose peer does not take them is not read further meanwhile.
   if (!layer_.IsWriting() || hold_->Held() <= ConnectionHold::FREE_BYTES) {
      return false;
   }
   // Set under the same lock as the IsWriting test. If the two were apart, the write could end in
   // between, its ResumeReading would find no flag, and reading would stop for good.
   readPaused_ = true;
   return true;
}

void Http2Session::ResumeReading()
{
   {
      System::LockGuard guard(layer_.GetLock());
      // Each finished write comes here, but only one that finds the flag set restarts the read.
      // Testing and clearing it in one locked step keeps two reads from filling the same buffer at
      // once.
      if (!readPaused_) {
         return;
      }
      readPaused_ = false;
   }
   ScheduleRead();
}

void Http2Session::OnReadComplete(Exception* error, int32_t count)
{
   if (error != nullptr) {
      // The caller's reset is its own doing, not an error of the server's.
      std::string text = FormatToString("Read returned an error - closing data stream: %1", error);
      static LineThrottle failed;
      LogThrottled(failed, logger_.Get(), IsResetByPeer(error) ? LOG_INFO : LOG_ERROR, "%1", text);
      LocalShutdown(text);
      return;
   }
   // A count of 0 or less is passed on as 0, which OnInput takes as the peer having closed the
   // connection.
   OnInput(count > 0 ? static_cast<size_t>(count) : 0);
}

void Http2Session::ScheduleRead()
{
   // Loaded anew for each read, so a change between the idle and the busy time-out made by the
   // stream callbacks applies from the next read on.
   transport_->SetReadTimeout(readTimeout_.load(), LOG_ERROR, kReadTimeoutText);
   size_t frameSize = config_->maxFrameSize > 0 ? static_cast<size_t>(config_->maxFrameSize) : 0;
   // The read asks for a whole frame size, so that much room must be free behind the bytes in use.
   // Without it the layer is shut down and no further read is scheduled; a read that ends exactly
   // at the limit still fits.
   if (readBufferUsed_ + frameSize > READ_BUFFER_LIMIT) {
      layer_.Shutdown(0, NGHTTP2_INTERNAL_ERROR);
      return;
   }
   // The callback owns the session while the read is in flight, so readBuffer_, which the
   // transport writes into, cannot be destroyed under it.
   std::shared_ptr<Http2Session> self = shared_from_this();
   transport_->AsyncRead(readBuffer_ + readBufferUsed_, static_cast<int32_t>(frameSize),
                         [self](System::Stream*, Exception* error, int32_t count) {
                            self->OnReadComplete(error, count);
                         });
}

// Hands the whole buffer to nghttp2 and sorts the outcome into failed, going on or finished. The
// stream callbacks of this class run inside the nghttp2 call and therefore under the layer lock,
// so they must not take it for themselves or dispatch handlers.
Http2Session::DecodeResult Http2Session::Decode()
{
   ssize_t decoded;
   DecodeResult result;
   {
      System::LockGuard guard(layer_.GetLock());
      nghttp2_session* session = layer_.GetNghttp2Session();
      decoded = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(readBuffer_),
                                         readBufferUsed_);
      // Partial progress counts as failure too: with 100 bytes in the buffer, a return of 60 is
      // treated like a negative error code.
      if (decoded < 0 || static_cast<size_t>(decoded) != readBufferUsed_) {
         result = DECODE_ERROR;
      } else if (nghttp2_session_want_read(session) != 0 || nghttp2_session_want_write(session) != 0) {
         // Decoding may have queued answers such as acknowledgements and resets; they are sent
         // now, under the same lock, and do not wait for a handler to write.
         layer_.AsyncSendPendingData();
         result = DECODE_CONTINUE;
      } else {
         // nghttp2 wants neither to read nor to write, which is how it shows that the session is
         // over.
         result = DECODE_FINISHED;
      }
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "Decoded %1 bytes, return code %2", static_cast<int64_t>(decoded),
            static_cast<int32_t>(result));
   if (result == DECODE_ERROR) {
      // Only the transport is closed here. The streams are reset in LocalShutdown, when a read
      // then completes with an error or with 0 bytes. The buffer keeps its bytes, which is what
      // the log of a premature close counts.
      transport_->Close();
      return result;
   }
   if (result == DECODE_FINISHED) {
      static LineThrottle finished;
      LogThrottled(finished, logger_.Get(), LOG_VERBOSE, "Shutting down...");
      System::LockGuard guard(layer_.GetLock());
      // This walks the live map, so OnReset must not add to or erase from streams_. The entries
      // stay until their streams are released.
      for (auto& entry : streams_) {
         entry.second->OnReset("The connection is shutting down (GOAWAY?)", false);
      }
      GiveBackWaiting();
   }
   // Past the error return, decoded equals readBufferUsed_: 300 bytes in and 300 decoded leave 0,
   // and the next read starts at the front of the buffer.
   size_t consumed = static_cast<size_t>(decoded);
   std::memmove(readBuffer_, readBuffer_ + consumed, readBufferUsed_ - consumed);
   readBufferUsed_ -= consumed;
   // Stream 0 is the connection itself in HTTP/2. Its window is given the room left in the read
   // buffer, and the layer lock is no longer held at this point.
   layer_.UpdateStreamWindow(0, static_cast<int32_t>(READ_BUFFER_LIMIT - readBufferUsed_));
   return result;
}

// The caller holds the layer lock. Null is an ordinary answer, for a stream that was refused,
// already released or never opened, and the callers drop the event then.
std::shared_ptr<Http2Stream> Http2Session::FindStream(int32_t streamId)
{
   auto found = streams_.find(streamId);
   return found == streams_.end() ? nullptr : found->second;
}

// Opens a stream for a new request if two limits allow it: a place among the streams waiting in
// all sessions, and memory from the connection's hold. Failing either, the stream is refused and
// nothing is entered in streams_.
void Http2Session::OnBeginHeaders(int32_t streamId)
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (isClient_) {
      return;
   }
   if (streamId <= highestPeerStreamId_) {
      // Trailers, or a header block of a stream already released: its fields
      // are dropped and it opens nothing.
      Http2Log(logger_.Get(), LOG_TRIVIA, "Header block on stream %1 past its header phase", streamId);
      return;
   }
   // Raised before the limits are tried, so a refused stream counts as seen. If stream 7 is
   // refused, a later header block on 7 is taken as past its header phase and opens nothing, while
   // 9 is a new request.
   highestPeerStreamId_ = streamId;
   if (!config_->waitingStreams->TryTake()) {
      RefuseStream(streamId);
      return;
   }
   int64_t now = System::GetMonotonicTimeMicros();
   // Entered before AcquireStream may fail, because RefuseHeldStream gives the place back through
   // EndWaiting, which does so only for a stream found in waiting_.
   waiting_[streamId] = WaitingInput{now, 0};
   UpdateMark();
   // The first stream opened since the input check was armed is the earliest due of them.
   if (earliestOpenedDueUs_ < 0) {
      // A negative value means that no stream has opened since ArmInputTimer last looked; it takes
      // this value and sets it back to -1.
      earliestOpenedDueUs_ = now + config_->minBodyRate.AllowanceUs(0);
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "Assigning a Http2Stream for stream %1", streamId);
   std::shared_ptr<Http2Stream> stream = AcquireStream();
   if (!stream) {
      RefuseHeldStream(streamId, nullptr, false);
      return;
   }
   stream->BindInbound(streamId);
   streams_[streamId] = stream;
   // Applies while at least one stream is active; ReleaseStream goes back to the idle time-out
   // when the last one is gone.
   readTimeout_.store(config_->busyReadTimeoutUs);
}

void Http2Session::OnHeader(int32_t streamId, const uint8_t* name, size_t nameLength, const uint8_t* value,
                            size_t valueLength)
{
   LATTIX_ASSERT(layer_.IsLocked());
   // The bytes come with a length and need not end in a zero, so they are copied by length into
   // strings.
   std::string fieldName(reinterpret_cast<const char*>(name), nameLength);
   std::string fieldValue(reinterpret_cast<const char*>(value), valueLength);
   Http2Log(logger_.Get(), LOG_TRIVIA, "OnHeader - %1: %2", fieldName,
            Http2LoggedFieldValue(fieldName, fieldValue));
   std::shared_ptr<Http2Stream> stream = FindStream(streamId);
   if (!stream || stream->GetInboundState() != Http2Stream::RECEIVING_HEADERS) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "Header field %1 of stream %2 dropped", fieldName, streamId);
      return;
   }
   if (!stream->OnHeader(fieldName, fieldValue)) {
      // Passed as not dispatched, since the transaction is created only when the head is complete,
      // and no handler can have seen this request.
      RefuseHeldStream(streamId, stream, false);
   }
}

void Http2Session::OnData(int32_t streamId, const uint8_t* data, size_t length)
{
   LATTIX_ASSERT(layer_.IsLocked());
   // Stays in force for data that is dropped below, so a peer that goes on sending an unwanted
   // body is not stalled by a shut window.
   int32_t window = Http2Stream::RECEIVE_WINDOW;
   std::shared_ptr<Http2Stream> stream;
   if (!isClient_ && layer_.IsStreamLocallyClosed(streamId)) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "OnData with %1 bytes called on zombie stream %2.",
               static_cast<uint64_t>(length), streamId);
   } else if (!(stream = FindStream(streamId)) || stream->GetInboundState() != Http2Stream::RECEIVING_BODY) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "OnData with %1 bytes dropped on stream %2",
               static_cast<uint64_t>(length), streamId);
   } else {
      // The bytes themselves are not logged: a body may carry credentials.
      Http2Log(logger_.Get(), LOG_TRIVIA, "OnData - %1 bytes", static_cast<uint64_t>(length));
      // These bytes extend the time the request is allowed. There is no entry once the request has
      // ended or has been given up as late, and then nothing is counted.
      auto waiting = waiting_.find(streamId);
      if (waiting != waiting_.end()) {
         waiting->second.bytes += length;
      }
      window = stream->OnData(data, length);
      if (window == Http2Stream::REFUSED_DATA) {
         // Passed as dispatched: on a server a body arrives after the head was completed, so a
         // handler may already be at work on the request. The early return leaves the window of
         // the cancelled stream alone.
         RefuseHeldStream(streamId, stream, true);
         return;
      }
      // A window of 0 holds the peer back until the reader has taken bytes.
      if (window < 0) {
         window = 0;
      }
   }
   layer_.SetStreamWindow(streamId, window);
}

void Http2Session::OnFrameReceived(int32_t streamId, bool endHeaders, bool endStream)
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (!isClient_ && layer_.IsStreamLocallyClosed(streamId)) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "Frame with endHeaders=%1, endStream=%2 received on a zombie stream.",
               endHeaders, endStream);
      return;
   }
   std::shared_ptr<Http2Stream> stream = FindStream(streamId);
   if (!stream || stream->GetInboundState() == Http2Stream::INBOUND_RESET) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "Frame with endHeaders=%1, endStream=%2 dropped on stream %3",
               endHeaders, endStream, streamId);
      return;
   }
   // True is taken to mean that this frame completed the head. Each true makes a transaction
   // below, so a stream may report it once only, and a later frame with trailers must yield false.
   bool headComplete = stream->OnFrame(endHeaders, endStream);
   if (endStream) {
      EndWaiting(streamId);
      // A whole request moves from waiting to serving and stays there until ReleaseStream. insert
      // reports false for an id already present, which spares a second update of the mark.
      if (stream->GetInboundState() == Http2Stream::INBOUND_COMPLETE && serving_.insert(streamId).second) {
         UpdateMark();
      }
   }
   if (!headComplete || isClient_) {
      return;
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "Creating server transaction %1", streamId);
   // Happens at the end of the head and not of the body, so a handler can start while the body is
   // still arriving and read it as it comes.
   Ref<Http2ServerTransaction> transaction = stream->CreateServerTransaction();
   // Set on the stream itself, as the transaction would: no other thread can
   // reach the transaction yet, and its lock is never taken after the layer lock.
   for (const auto& header : config_->securityHeaders) {
      stream->SetResponseHeader(header.first, header.second);
   }
   // Taken while the layer lock is held. Code that holds dispatchLock_ must therefore not take the
   // layer lock, or two threads could block each other.
   System::LockGuard guard(*dispatchLock_);
   pendingTransactions_.push_back(transaction);
}

void Http2Session::DispatchPendingTransactions()
{
   std::vector<Ref<Http2ServerTransaction>> taken;
   {
      System::LockGuard guard(*dispatchLock_);
      if (pendingTransactions_.empty()) {
         return;
      }
      // The swap empties the list in one step, so each transaction is taken once and no Post runs
      // under the lock.
      taken.swap(pendingTransactions_);
   }
   std::shared_ptr<Http2Session> self = shared_from_this();
   for (const Ref<Http2ServerTransaction>& transaction : taken) {
      try {
         // The job holds references to both the session and the transaction, so either outlives
         // the connection's end until the job has run.
         Http2ThreadPool()->Post([self, transaction]() { self->RunDispatchJob(transaction.Get()); });
      } catch (const Exception& failure) {
         LogThrottled(DispatchFailures(), logger_.Get(), LOG_ERROR, "Unhandled exception while dispacting stream: %1",
                      failure);
      }
   }
}

void Http2Session::RunDispatchJob(Http2ServerTransaction* transaction)
{
   // A POST, or any request once the session has authenticated, runs at once on this thread. A GET
   // on a connection that has not logged in takes the limited way below.
   if (transaction->GetMethod() == METHOD_POST || authenticated_.load()) {
      RunDispatch(transaction);
      return;
   }
   // What needs no login, for a caller without credentials: one of the
   // service's few places, else a wait for one that holds no thread.
   std::shared_ptr<Http2Session> self = shared_from_this();
   // The callback may run after this job has returned and dropped its own reference, so it needs
   // one that it owns.
   Ref<Http2ServerTransaction> held(transaction);
   // Set before Run, because the callback clears the flag and may be called right away. In the
   // opposite order the flag would stay set on a request that is already being handled.
   held->SetWaitingForThread(true);
   config_->strangerDispatches->Run([self, held](bool waited) {
      held->SetWaitingForThread(false);
      // Its caller reset it meanwhile, or the session ended.
      if (waited && held->IsComplete()) {
         return;
      }
      self->RunDispatch(held.Get());
   });
}

void Http2Session::RunDispatch(Http2ServerTransaction* transaction)
{
   std::string failure;
   try {
      DispatchTransaction(transaction);
      return;
   } catch (const Exception& error) {
      failure = FormatToString("%1", error);
   } catch (const std::exception& error) {
      failure = FormatToString("%1", error);
   } catch (...) {
      // Wrapped in a runtime_error so that a thrown value of unknown type is logged in the same
      // form as the other exceptions.
      failure = FormatToString("%1", std::runtime_error("Unknown exception"));
   }
   LogThrottled(DispatchFailures(), logger_.Get(), LOG_ERROR, "Unhandled exception while dispacting stream: %1",
                failure);
   try {
      // Without this the peer would wait for an answer that no handler is going to give. Abort can
      // throw as well, and its exception must not leave the pool's job either.
      transaction->Abort();
   } catch (const std::exception& error) {
      static LineThrottle abortFailures;
      LogThrottled(abortFailures, logger_.Get(), LOG_ERROR, "Abort failed; %1", error);
   }
}

// Answers or hands on one request. An exception from a handler passes through to RunDispatch,
// which logs it and aborts the transaction.
void Http2Session::DispatchTransaction(Http2ServerTransaction* transaction)
{
   FUZZ_REACHED("Http2Session::DispatchTransaction");
   Http2Log(logger_.Get(), LOG_TRIVIA, "Dispatching transaction");
   std::string uri = transaction->GetUri();
   if (RefuseInvalidUtf8(uri, transaction)) {
      return;
   }
   Ref<RequestHandler> handler;
   // The default handler serves what no registered prefix matches. A 404 is sent only when that
   // handler is null too.
   if (!LookupHandlerByPrefix(uri, *handlers_, handler, logger_.Get())) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "ProcessRequest: using default handler");
      handler = defaultHandler_;
   }
   if (handler.IsNull()) {
      transaction->SendStatus(GetHttpStatus(404));
      static LineThrottle notFound;
      LogThrottled(notFound, logger_.Get(), LOG_ERROR, "ProcessRequest: Handler not found");
      return;
   }
   switch (transaction->GetMethod()) {
   case METHOD_GET:
      // The same object is passed twice, since it is both the request and the response of its
      // stream.
      handler->HandleGet(transaction, transaction);
      return;
   case METHOD_HEAD:
      handler->HandleHead(transaction, transaction);
      return;
   case METHOD_POST:
      handler->HandlePost(transaction, transaction);
      return;
   case METHOD_PUT:
      handler->HandlePut(transaction, transaction);
      return;
   case METHOD_DELETE:
      handler->HandleDelete(transaction, transaction);
      return;
   case METHOD_OPTIONS:
   case METHOD_PATCH: {
      bool options = transaction->GetMethod() == METHOD_OPTIONS;
      // OPTIONS and PATCH exist only on the extended interface, so a handler that does not
      // implement it gets a 501 for them.
      auto* extended = dynamic_cast<RequestHandlerEx*>(handler.Get());
      if (extended == nullptr) {
         static LineThrottle unsupported;
         LogThrottled(unsupported, logger_.Get(), LOG_WARNING,
                      options ? "OPTIONS method not supported with this Request Handler."
                              : "PATCH method not supported with this Request Handler.");
         transaction->SendStatus(GetHttpStatus(501));
      } else if (options) {
         extended->HandleOptions(transaction, transaction);
      } else {
         extended->HandlePatch(transaction, transaction);
      }
      return;
   }
   default: {
      static LineThrottle unknown;
      std::string prefix;
      // The level is tested first, so a disabled level uses up nothing of the throttle. Admit is
      // asked once for both lines, which are thus logged or left out together.
      if (LATTIX_LOG_ENABLED(logger_.Get(), LOG_WARNING) && unknown.Admit(prefix)) {
         Logger::Log(logger_.Get(), LOG_WARNING, "%1Unknown method in HTTP parser", prefix);
         Logger::Log(logger_.Get(), LOG_WARNING, "Method: %1 in:\n%2", static_cast<int32_t>(transaction->GetMethod()),
                     static_cast<const Object*>(static_cast<Request*>(transaction)));
      }
      transaction->SendStatus(GetHttpStatus(501));
      return;
   }
   }
}

void Http2Session::OnFrameSent(int32_t streamId, uint32_t length, bool)
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (std::shared_ptr<Http2Stream> stream = FindStream(streamId)) {
      stream->OnDataSent(length);
   }
}

void Http2Session::OnStreamEndSent(int32_t streamId)
{
   LATTIX_ASSERT(layer_.IsLocked());
   // A client that has sent its whole request still awaits the response, so its stream stays until
   // OnStreamClose.
   if (isClient_) {
      return;
   }
   // The response is finished, and the stream goes even if the request body is still arriving.
   // What comes afterwards is dropped in OnData, and the full window set next lets the peer finish
   // sending it.
   ReleaseStream(streamId);
   layer_.SetStreamWindow(streamId, Http2Stream::RECEIVE_WINDOW);
}

void Http2Session::OnStreamClose(int32_t streamId, bool refused)
{
   LATTIX_ASSERT(layer_.IsLocked());
   std::shared_ptr<Http2Stream> stream = FindStream(streamId);
   // Usual for a server stream whose response ended normally, as OnStreamEndSent has released it
   // already.
   if (!stream) {
      return;
   }
   // Compares states by their order in the enumerations, so those from COMPLETE on must stay
   // behind the unfinished ones. A request received whole with a half-sent response counts as a
   // reset; one with both sides ended does not.
   if (stream->GetInboundState() < Http2Stream::INBOUND_COMPLETE ||
       stream->GetOutboundState() < Http2Stream::OUTBOUND_COMPLETE) {
      stream->OnReset("RST_STREAM was received", refused);
   }
   ReleaseStream(streamId);
}

// For a stream that got no place among the waiting ones, so there is nothing to give back. The
// first refusal of a session is logged as a warning and later ones as trivia.
void Http2Session::RefuseStream(int32_t streamId)
{
   FUZZ_REACHED("Http2Session::RefuseStream");
   // Its fields are dropped and its frames find no stream; the peer may retry.
   layer_.RefuseStream(streamId);
   int32_t limit = config_->waitingStreams->GetLimit();
   if (!refusalLogged_) {
      refusalLogged_ = true;
      static LineThrottle refused;
      LogThrottled(refused, logger_.Get(), LOG_WARNING,
                   "Refusing stream %1: %2 streams wait for their body or dispatch in all sessions", streamId, limit);
      return;
   }
   Http2Log(logger_.Get(), LOG_TRIVIA, "Refusing stream %1: %2 streams wait", streamId, limit);
}

void Http2Session::RefuseHeldStream(int32_t streamId, const std::shared_ptr<Http2Stream>& stream,
                                    bool dispatched)
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (!heldRefusalLogged_) {
      static LineThrottle refused;
      LogThrottled(refused, logger_.Get(), LOG_WARNING,
                   "Refusing stream %1: the connections hold all the port keeps for their callers (%2 bytes here)",
                   streamId, hold_ ? hold_->Held() : 0);
   } else {
      Http2Log(logger_.Get(), LOG_TRIVIA,
               "Refusing stream %1: the connections hold all the port keeps for their callers (%2 bytes here)",
               streamId, hold_ ? hold_->Held() : 0);
   }
   heldRefusalLogged_ = true;
   // Does nothing if the request had already ended, so this may be called in any phase of the
   // stream.
   EndWaiting(streamId);
   if (stream) {
      // Its reader fails; the stream goes when its reset has been sent.
      stream->OnReset("The connection holds too much for its caller", false);
   }
   // A request whose handler has it may have been acted on: not to be sent again.
   if (dispatched) {
      layer_.CancelStream(streamId);
   } else {
      layer_.RefuseStream(streamId);
   }
}

// Keeps at most one check armed for all waiting requests, set for the earliest deadline. It runs
// after each input and after each check, and returns early when nothing is waiting or the armed
// check still serves. It takes the layer lock itself, so it must be called without it.
void Http2Session::ArmInputTimer()
{
   const MinBodyRate& rate = config_->minBodyRate;
   if (isClient_ || !rate.Enabled()) {
      return;
   }
   int64_t now = System::GetMonotonicTimeMicros();
   int64_t due = INT64_MAX;
   uint64_t generation;
   Ref<System::ScheduledItem> replaced;
   {
      System::LockGuard guard(layer_.GetLock());
      int64_t opened = earliestOpenedDueUs_;
      earliestOpenedDueUs_ = -1;
      if (waiting_.empty()) {
         return;
      }
      if (inputTimerDueUs_ >= 0) {
         // Bytes only move a stream's deadline later: the armed check stays
         // right unless a stream opened since is due before it.
         if (opened < 0 || opened + kInputCheckSlackUs >= inputTimerDueUs_) {
            // With a check armed for 1000000 us, a stream due at 960000 is left to it, as 960000 +
            // 50000 reaches past it. One due at 900000 gives 950000 and has the check moved
            // forward.
            return;
         }
         due = opened;
         // Leaves inputTimer_ null and keeps the old item for cancelling after the lock is
         // released.
         replaced.Swap(inputTimer_);
      } else {
         for (const auto& entry : waiting_) {
            // A stream's deadline is its start plus the time allowed for the body bytes received
            // so far, so each one that sends data moves its own deadline.
            due = std::min(due, entry.second.startUs + rate.AllowanceUs(entry.second.bytes));
         }
      }
      // Streams due close together are checked together: a check walks them all.
      due = std::max(due, now + kInputCheckSlackUs);
      inputTimerDueUs_ = due;
      // Makes an older check void even if it has already begun and is waiting for the lock:
      // CheckWaitingInput compares its number and returns. Cancelling too late therefore does no
      // harm.
      generation = ++inputTimerGeneration_;
   }
   if (!replaced.IsNull()) {
      replaced->Cancel();
   }
   std::weak_ptr<Http2Session> weak = weak_from_this();
   Ref<System::ScheduledItem> timer;
   Http2ThreadPool()->ScheduleIO(
      [weak, generation](System::ScheduledItem*) {
         if (std::shared_ptr<Http2Session> self = weak.lock()) {
            self->CheckWaitingInput(generation);
         }
      },
      due - now, timer);
   System::LockGuard guard(layer_.GetLock());
   // The lock was released while the timer was being scheduled, so another thread may have armed a
   // newer check. This older item must not overwrite it.
   if (generation == inputTimerGeneration_) {
      inputTimer_ = timer;
   }
}

void Http2Session::CheckWaitingInput(uint64_t generation)
{
   const MinBodyRate& rate = config_->minBodyRate;
   {
      System::LockGuard guard(layer_.GetLock());
      if (generation != inputTimerGeneration_) {
         // Moved earlier since: the check that replaced this one runs instead.
         return;
      }
      // Marks that no check is armed, so the ArmInputTimer call at the end walks the remaining
      // streams and picks a new deadline.
      inputTimerDueUs_ = -1;
      inputTimer_ = nullptr;
      int64_t now = System::GetMonotonicTimeMicros();
      // Gathered first and handled in a second loop, because EndWaiting erases from waiting_,
      // which would invalidate the iterator of the walk.
      std::vector<int32_t> late;
      for (const auto& entry : waiting_) {
         int64_t elapsed = now - entry.second.startUs;
         // The limit itself is late: with an allowance of 10000000 us, a stream passes at 9999999
         // elapsed and is reset at 10000000.
         if (elapsed < rate.AllowanceUs(entry.second.bytes)) {
            continue;
         }
         late.push_back(entry.first);
         static LineThrottle lateInput;
         LogThrottled(lateInput, logger_.Get(), lateInputLogged_ ? LOG_VERBOSE : LOG_WARNING,
                      "Resetting stream %1: its request is slower than %2 bytes a second (%3 body bytes in %4 ms)",
                      entry.first, rate.bytesPerSecond, entry.second.bytes, elapsed / 1000);
         lateInputLogged_ = true;
      }
      for (int32_t streamId : late) {
         // Out of the budget at once; the stream itself goes when its reset is sent.
         EndWaiting(streamId);
         layer_.CancelStream(streamId);
      }
      if (!late.empty()) {
         layer_.AsyncSendPendingData();
      }
   }
   // Outside the block above because it takes the layer lock itself.
   ArmInputTimer();
}

void Http2Session::ArmOutputCheck()
{
   int64_t timeout = config_->writeTimeoutUs;
   // A negative time-out means no limit. With writeTimeoutUs at -1 and the authenticated one at
   // 60000000, the first check comes after 60 seconds; with both negative none is armed.
   // CheckWaitingOutput then applies the time-out that fits each stream.
   ScheduleOutputCheck(timeout >= 0 ? timeout : config_->authenticatedWriteTimeoutUs);
}

void Http2Session::ScheduleOutputCheck(int64_t delayUs)
{
   // The exchange comes last, so a client or a negative delay leaves the flag clear. Of several
   // threads that arrive together, the one that finds false arms the check and the others return.
   if (isClient_ || delayUs < 0 || outputCheckArmed_.exchange(true)) {
      return;
   }
   std::weak_ptr<Http2Session> weak = weak_from_this();
   Ref<System::ScheduledItem> timer;
   // The delay is raised to at least 50 ms, so a deadline that is nearly due cannot make the
   // checks follow one another without pause.
   Http2ThreadPool()->ScheduleIO(
      [weak](System::ScheduledItem*) {
         if (std::shared_ptr<Http2Session> self = weak.lock()) {
            self->CheckWaitingOutput();
         }
      },
      std::max<int64_t>(delayUs, 50000), timer);
   System::LockGuard guard(layer_.GetLock());
   outputTimer_ = timer;
}

// Resets streams whose output has waited for the whole time-out while the peer's window is shut,
// then arms the next check for the earliest remaining deadline. If no output is waiting, no check
// is armed.
void Http2Session::CheckWaitingOutput()
{
   int64_t next = -1;
   {
      System::LockGuard guard(layer_.GetLock());
      // Cleared before the walk: output handed from now on arms a check of its own.
      outputCheckArmed_.store(false);
      outputTimer_ = nullptr;
      nghttp2_session* session = layer_.GetNghttp2Session();
      // Data counts against both the connection's and the stream's window, so the smaller one
      // decides: 0 on the connection and 65535 on the stream still means that nothing can go out.
      int32_t connectionWindow = nghttp2_session_get_remote_window_size(session);
      int64_t now = System::GetMonotonicTimeMicros();
      std::vector<int32_t> stalled;
      for (const auto& entry : streams_) {
         int64_t since = entry.second->GetWaitingOutputSinceUs();
         // nghttp2 returns -1 for a stream it does not know; such a stream is passed over below.
         int32_t streamWindow = nghttp2_session_get_stream_remote_window_size(session, entry.first);
         // An authenticated answer waits as long as it would over HTTP/1.1.
         const int64_t timeout = entry.second->IsAuthenticated() ? config_->authenticatedWriteTimeoutUs
                                                                 : config_->writeTimeoutUs;
         if (since < 0 || streamWindow < 0 || timeout < 0) {
            continue;
         }
         int64_t due = since + timeout;
         // Both conditions are needed. With a time-out of 30 seconds, output waiting for 31 is
         // given up if the window is 0, but with an open window it is looked at again 30 seconds
         // later.
         if (std::min(streamWindow, connectionWindow) <= 0 && now >= due) {
            stalled.push_back(entry.first);
            static LineThrottle stalledOutput;
            LogThrottled(stalledOutput, logger_.Get(), stalledOutputLogged_ ? LOG_VERBOSE : LOG_WARNING,
                         "Resetting stream %1: its response could not be sent for %2 ms; the peer's window is shut",
                         entry.first, (now - since) / 1000);
            stalledOutputLogged_ = true;
            continue;
         }
         // A body held back by anything else is looked at again a time-out later.
         int64_t wait = due > now ? due - now : timeout;
         next = next < 0 ? wait : std::min(next, wait);
      }
      for (int32_t streamId : stalled) {
         // The body goes at once; the stream when its reset is sent.
         streams_[streamId]->OnReset("Its response could not be sent", false);
         layer_.CancelStream(streamId);
      }
      if (!stalled.empty()) {
         layer_.AsyncSendPendingData();
      }
   }
   if (next >= 0) {
      // Called after the lock is released, since it takes the lock to store the timer. If other
      // output has armed a check meanwhile, this call does nothing.
      ScheduleOutputCheck(next);
   }
}

// Can be called repeatedly for one stream: the place is given back only by the call that erases
// the entry, so the shared count is not raised twice.
void Http2Session::EndWaiting(int32_t streamId)
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (waiting_.erase(streamId) != 0) {
      config_->waitingStreams->Give();
      UpdateMark();
   }
}

void Http2Session::UpdateMark()
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (mark_) {
      // Serving outranks arriving: with one request being answered and three still coming in, the
      // mark says serving. Relaxed order suffices for the value alone; a reader must not conclude
      // from it that other data is visible.
      mark_->store(!serving_.empty()   ? CONNECTION_SERVING
                   : !waiting_.empty() ? CONNECTION_ARRIVING
                                       : CONNECTION_IDLE,
                   std::memory_order_relaxed);
   }
}

size_t Http2Session::ActiveStreamCount()
{
   LATTIX_ASSERT(layer_.IsLocked());
   return streams_.size();
}

// The pool has its own lock because streams are acquired both under the layer lock, for inbound
// requests, and without it, for client requests.
std::shared_ptr<Http2Stream> Http2Session::PopPooledStream()
{
   System::LockGuard guard(*poolLock_);
   if (pooledStreams_.empty()) {
      return nullptr;
   }
   std::shared_ptr<Http2Stream> stream = pooledStreams_.back();
   pooledStreams_.pop_back();
   return stream;
}

// A pooled stream is reused without a new charge; only a new one asks the hold for RECORD_BYTES.
// Null means the hold refused, which each caller has to handle.
std::shared_ptr<Http2Stream> Http2Session::AcquireStream()
{
   std::shared_ptr<Http2Stream> stream = PopPooledStream();
   if (stream) {
      return stream;
   }
   if (hold_ && !hold_->TryHold(Http2Stream::RECORD_BYTES)) {
      return nullptr;
   }
   return std::make_shared<Http2Stream>(weak_from_this(), logger_, *config_, hold_);
}

void Http2Session::ReleaseStream(int32_t streamId)
{
   LATTIX_ASSERT(layer_.IsLocked());
   static LineThrottle released;
   LogThrottled(released, logger_.Get(), LOG_VERBOSE, "Releasing stream %1, active streams remaining: %2", streamId,
                static_cast<int64_t>(ActiveStreamCount()) - 1);
   auto found = streams_.find(streamId);
   if (found == streams_.end()) {
      return;
   }
   // A reference of its own, so that the stream stays valid after its entry is erased below.
   std::shared_ptr<Http2Stream> stream = found->second;
   EndWaiting(streamId);
   // Only a server stream whose response completed is reused. One that was reset, or belongs to a
   // client, is dropped from the map and not pooled.
   if (!isClient_ && stream->GetOutboundState() == Http2Stream::OUTBOUND_COMPLETE) {
      // The response is done; a handler read still waiting for the body ends here.
      stream->EndPendingRead();
      System::LockGuard guard(*poolLock_);
      if (config_->maxPooledStreams > 0 &&
          pooledStreams_.size() < static_cast<size_t>(config_->maxPooledStreams)) {
         // Cleaned before it enters the pool, so the next AcquireStream gets a stream without the
         // last request's state.
         stream->ResetForReuse();
         pooledStreams_.push_back(stream);
      }
   }
   streams_.erase(found);
   if (serving_.erase(streamId) != 0) {
      if (hold_) {
         hold_->MarkAnswered();
      }
      UpdateMark();
   }
   if (streams_.empty()) {
      readTimeout_.store(config_->idleTimeoutUs);
      // Also set on the transport itself, since readTimeout_ is not looked at again until the next
      // ScheduleRead, and the current read may have been started with the busy time-out.
      transport_->SetReadTimeout(config_->idleTimeoutUs, LOG_ERROR, kReadTimeoutText);
   }
}

// The streams are reset but stay in streams_, so those that still hold an id can find them until
// they are released. The waiting places go back at once.
void Http2Session::ResetStreams(const std::string& reason)
{
   LATTIX_ASSERT(layer_.IsLocked());
   for (auto& entry : streams_) {
      entry.second->OnReset(reason, false);
   }
   GiveBackWaiting();
}

void Http2Session::NoteAuthenticated()
{
   // Atomic, so the dispatch path can read it without the layer lock. Nothing here sets it back:
   // one login covers the later requests of the connection.
   authenticated_.store(true);
   if (hold_) {
      hold_->MarkAuthenticated();
   }
}

// False as soon as one served stream has its answer still with a handler. With nothing being
// served the result is true for a caller who has not authenticated.
bool Http2Session::ServesOnlyAnswersToAStranger()
{
   if (authenticated_.load()) {
      return false;
   }
   System::LockGuard guard(layer_.GetLock());
   for (int32_t streamId : serving_) {
      auto found = streams_.find(streamId);
      if (found != streams_.end() && found->second->IsAnswerWithHandler()) {
         return false;
      }
   }
   return true;
}

bool Http2Session::ServesOnlyWhatItsPeerHolds()
{
   // A caller who signed in is never closed for a newcomer, however long its
   // window stays shut between two updates.
   if (authenticated_.load()) {
      return false;
   }
   const MinBodyRate& rate = config_->minBodyRate;
   System::LockGuard guard(layer_.GetLock());
   nghttp2_session* session = layer_.GetNghttp2Session();
   int32_t connectionWindow = nghttp2_session_get_remote_window_size(session);
   int64_t now = System::GetMonotonicTimeMicros();
   for (int32_t streamId : serving_) {
      auto found = streams_.find(streamId);
      if (found == streams_.end()) {
         continue;
      }
      Http2Stream& stream = *found->second;
      if (stream.IsAnswerWithHandler()) {
         return false;
      }
      if (stream.GetOutboundState() == Http2Stream::OUTBOUND_RESET) {
         // Nothing more goes out: it waits only for its reset to.
         continue;
      }
      // The smaller of the two windows again: with either one at 0 the answer cannot move, and it
      // is the peer that holds it.
      int32_t window = std::min(connectionWindow, nghttp2_session_get_stream_remote_window_size(session, streamId));
      int64_t start = stream.GetOutputStartUs();
      // Measured from the start of the output, like the rate for request bodies. The sent count is
      // kept from going below 0 before the cast, as a negative value would turn into a huge number
      // of bytes and a huge allowance.
      bool slow = rate.Enabled() && start >= 0 &&
                  now - start > rate.AllowanceUs(static_cast<uint64_t>(std::max<int64_t>(stream.GetSentBytes(), 0)));
      // One stream that could be sent and is not slow is enough to make the result false.
      if (window > 0 && !slow) {
         return false;
      }
   }
   return true;
}

void Http2Session::GiveBackWaiting()
{
   LATTIX_ASSERT(layer_.IsLocked());
   if (!waiting_.empty()) {
      config_->waitingStreams->Give(static_cast<int32_t>(waiting_.size()));
      // Cleared together with giving the places back, so a later EndWaiting for one of these
      // streams, or the destructor, does not return them again.
      waiting_.clear();
      UpdateMark();
   }
}

void Http2Session::AsyncWrite(const std::vector<struct iovec>& buffers,
                              const System::Stream::WriteCallback& completion)
{
   LATTIX_ASSERT(layer_.IsLocked());
   // As an HTTP/1.1 answer's: a caller that never authenticated gets the short one.
   int64_t timeout = isClient_ ? WRITE_TIMEOUT_US
                     : authenticated_.load() ? config_->authenticatedWriteTimeoutUs
                                             : config_->writeTimeoutUs;
   transport_->SetWriteTimeout(timeout, LOG_ERROR, kWriteTimeoutText);
   std::shared_ptr<Http2Session> self = shared_from_this();
   // The callback keeps the session alive until the write ends. The completion runs first so that
   // it can record the end of the write, which PauseReading looks at through IsWriting, before
   // reading is resumed.
   transport_->AsyncWriteV(buffers, [self, completion](System::Stream* stream, Exception* error) {
      completion(stream, error);
      if (error != nullptr) {
         // Nothing more goes out: what the peer sent from now on would only
         // pile up in nghttp2 unanswered. The read path ends the session.
         self->transport_->Close();
      }
      // Called after an error as well: a paused read has to be started again on the closed
      // transport, so that its failure leads to LocalShutdown.
      self->ResumeReading();
   });
}

// Ends the session from this side and gives the reason to each stream. It takes the layer lock
// twice, so it must be called without it.
void Http2Session::LocalShutdown(const std::string& reason)
{
   size_t active;
   {
      System::LockGuard guard(layer_.GetLock());
      active = streams_.size();
   }
   // Its caller closed, failed or held too much: the caller's doing, not an
   // error of the server's, however many streams it leaves.
   static LineThrottle shutDown;
   LogThrottled(shutDown, logger_.Get(), LOG_INFO, "LocalShutdown called with %1 active streams",
                static_cast<uint64_t>(active));
   transport_->Close();
   System::LockGuard guard(layer_.GetLock());
   // Terminating makes nghttp2 queue a GOAWAY, which the closed transport cannot carry; the output
   // is discarded after that and not before.
   nghttp2_session_terminate_session(layer_.GetNghttp2Session(), NGHTTP2_NO_ERROR);
   layer_.DiscardOutput();
   ResetStreams(reason);
}

void Http2Session::Close()
{
   LATTIX_ASSERT(isClient_);
   layer_.Shutdown(0, NGHTTP2_NO_ERROR);
}

// Prepares a client request without sending it: the stream has no id and is not in streams_ until
// SubmitRequest. Null means that the hold had no room for another stream.
Ref<Http2::Experimental::Http2Transaction> Http2Session::CreateRequest(int32_t method, const std::string& path,
                                                                       const std::string& authority,
                                                                       const std::string& scheme)
{
   // Indexed by the method number, so 1 gives GET and 8 gives PATCH. The order must match the
   // numbering, with METHOD_PATCH no higher than the last index; the null entry marks a number
   // that has no name here and ends in the panic below.
   static const char* const kMethodNames[] = {"OPTIONS", "GET",    "HEAD",    "POST", "PUT",
                                              "DELETE",  nullptr, "CONNECT", "PATCH"};
   std::shared_ptr<Http2Stream> stream = AcquireStream();
   if (!stream) {
      return nullptr;
   }
   Ref<Http2ClientTransaction> transaction = stream->CreateClientTransaction();
   if (method < 0 || method > METHOD_PATCH || kMethodNames[method] == nullptr) {
      Panic("NOT_IMPLEMENTED %s:%d\n", LATTIX_SOURCE_PATH, __LINE__);
   }
   // The stream's setter for outgoing fields, which on a client are those of the request. HTTP/2
   // requires the fields that start with a colon to come before the ordinary ones.
   stream->SetResponseHeader(":method", kMethodNames[method]);
   stream->SetResponseHeader(":path", path);
   stream->SetResponseHeader(":authority", authority);
   stream->SetResponseHeader(":scheme", scheme);
   return Ref<Http2::Experimental::Http2Transaction>(transaction.Get());
}

Ref<HttpTransaction> Http2Session::CreatePoolTransaction()
{
   std::shared_ptr<Http2Stream> stream = AcquireStream();
   if (!stream) {
      return nullptr;
   }
   Ref<Http2ClientPoolTransaction> transaction = stream->CreateClientPoolTransaction();
   return Ref<HttpTransaction>(transaction.Get());
}

bool Http2Session::SendRequest(const HeaderMap& headers, DataProvider* provider,
                               const HttpTransaction::SubmitCallback& completion)
{
   std::shared_ptr<Http2Stream> stream = AcquireStream();
   if (!stream) {
      // On false the completion is not called, so the caller has to deal with the failure itself.
      return false;
   }
   Ref<Http2ClientPoolTransaction> transaction = stream->CreateClientPoolTransaction();
   // The callback holds the transaction and the stream until the answer or the error has come. On
   // an error the completion gets a null transaction.
   return stream->SubmitPoolRequest(provider, headers, [transaction, stream, completion](Exception* error, bool) {
      // The body came from the provider: the stream is complete already.
      stream->Complete();
      if (error != nullptr) {
         completion(nullptr, error);
      } else {
         completion(transaction.Get(), nullptr);
      }
   });
}

void Http2Session::SubmitRequest(const std::shared_ptr<Http2Stream>& stream, DataProvider* provider,
                                 const HeaderMap& headers, bool noBody,
                                 const StreamIdCallback& streamIdCallback)
{
   std::vector<nghttp2_nv> fields;
   Http2Layer::ToNameValueList(headers, fields);
   nghttp2_data_provider body = Http2Layer::MakeDataProvider(provider);
   System::LockGuard guard(layer_.GetLock());
   nghttp2_session* session = layer_.GetNghttp2Session();
   // After a GOAWAY, or once nghttp2 is finished, nothing is submitted and streamIdCallback is not
   // called, so a caller knows a request was accepted only by receiving its id.
   if (layer_.GetGoAwayLastStreamId() >= 0 ||
       (nghttp2_session_want_read(session) == 0 && nghttp2_session_want_write(session) == 0)) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "Cannot create transaction...");
      return;
   }
   // Without a data provider nghttp2 ends the stream with the header block; with one, the body is
   // pulled from the provider as the windows allow.
   int32_t streamId = nghttp2_submit_request(session, nullptr, fields.data(), fields.size(),
                                             noBody ? nullptr : &body, nullptr);
   if (streamId > 0) {
      Http2Log(logger_.Get(), LOG_VERBOSE, "Allocated new stream id %1", streamId);
      streams_[streamId] = stream;
      readTimeout_.store(config_->busyReadTimeoutUs);
      // Called under the layer lock, after the stream is entered and before anything is sent, so
      // the stream knows its id when the first event for it arrives. The callback must not take
      // that lock in a way that waits for another thread.
      streamIdCallback(streamId);
   }
   layer_.AsyncSendPendingData();
}

int32_t Http2Session::GetNextStreamIdForTests()
{
   System::LockGuard guard(layer_.GetLock());
   return static_cast<int32_t>(nghttp2_session_get_next_stream_id(layer_.GetNghttp2Session()));
}

size_t Http2Session::GetPooledStreamCountForTests()
{
   System::LockGuard guard(*poolLock_);
   return pooledStreams_.size();
}

size_t Http2Session::GetActiveStreamCountForTests()
{
   System::LockGuard guard(layer_.GetLock());
   return streams_.size();
}

} // namespace Http
} // namespace Lattix
