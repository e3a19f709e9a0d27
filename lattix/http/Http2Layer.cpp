/*
 * Drives one nghttp2 session for a client or server connection and turns its callbacks into calls
 * on the owner. Received frames reach the static callbacks, which find the layer through the user
 * data. Outgoing work is submitted to nghttp2 as frames; AsyncSendPendingData collects them and
 * starts one asynchronous write, and OnWriteDone starts the next. The session, the output buffer
 * and the write flags are shared state under layerLock_, which a method either takes itself or
 * asserts to be held. Some methods just queue a frame, which then leaves with a later pull.
 */
#include "lattix/http/Http2Layer.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "lattix/http/ClientRequest.h"
#include "lattix/http/ConnectionTable.h"
#include "lattix/http/Http2Support.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/system/LockGuard.h"

namespace Lattix {
namespace Http {

using Service::LOG_ERROR;
using Service::LOG_INFO;
using Service::LOG_TRIVIA;
using Service::LOG_VERBOSE;
using Service::LineThrottle;
using Service::LogThrottled;

namespace {

// A peer's SETTINGS frame with more entries is refused.
constexpr size_t MAX_PEER_SETTINGS = 32;

// The user data is the "this" that the constructor gave to nghttp2 with the session.
Http2Layer* LayerOf(void* userData)
{
   return static_cast<Http2Layer*>(userData);
}

// nghttp2's own memory, counted as the allocator really gives it.
ConnectionHold* HoldOf(void* userData)
{
   // For the memory functions the user data is the first member of memory_, the hold, and not the
   // layer.
   return static_cast<ConnectionHold*>(userData);
}

void* HeldMalloc(size_t size, void* userData)
{
   void* block = std::malloc(size);
   if (block != nullptr) {
      // The usable size is counted and not the requested one, because HeldFree is not told a size
      // and has to ask the allocator. If 20 octets were requested and the block has 24, both sides
      // count 24.
      HoldOf(userData)->Hold(static_cast<int64_t>(malloc_usable_size(block)));
   }
   return block;
}

void HeldFree(void* block, void* userData)
{
   if (block != nullptr) {
      // Must come before the free, after which the block can no longer be asked for its size.
      HoldOf(userData)->Release(static_cast<int64_t>(malloc_usable_size(block)));
      std::free(block);
   }
}

void* HeldCalloc(size_t count, size_t size, void* userData)
{
   void* block = std::calloc(count, size);
   if (block != nullptr) {
      HoldOf(userData)->Hold(static_cast<int64_t>(malloc_usable_size(block)));
   }
   return block;
}

void* HeldRealloc(void* block, size_t size, void* userData)
{
   // Read before realloc, which may free the old block.
   size_t before = block != nullptr ? malloc_usable_size(block) : 0;
   void* moved = std::realloc(block, size);
   if (moved == nullptr) {
      // Left as it was, unless the size was 0 and it was freed.
      if (size == 0) {
         HoldOf(userData)->Release(static_cast<int64_t>(before));
      }
      return nullptr;
   }
   // The new size is added before the old one is taken off, so the count does not dip in between.
   // Growing from 64 to 128 adds 128 and releases 64.
   HoldOf(userData)->Hold(static_cast<int64_t>(malloc_usable_size(moved)));
   HoldOf(userData)->Release(static_cast<int64_t>(before));
   return moved;
}

} // namespace

Http2Layer::Http2Layer(Http2Callbacks* owner, const Http2SvcConfig& config,
                       const Ref<Service::Logger>& logger, bool isClient,
                       const std::shared_ptr<ConnectionHold>& hold)
   : owner_(owner),
     hold_(hold),
     memory_{hold.get(), &HeldMalloc, &HeldFree, &HeldCalloc, &HeldRealloc},
     session_(nullptr),
     callbacks_(nullptr),
     logger_(logger),
     layerLock_(new System::LockableObjectImpl(LOCK_RANK)),
     outputBufferSize_(config.outputBufferSize > 0 ? static_cast<size_t>(config.outputBufferSize) : 0),
     goAwayLastStreamId_(-1),
     lastSentHeadersStreamId_(-1),
     writing_(false),
     discarding_(false),
     isClient_(isClient)
{
   // LATTIX_ASSERT has to evaluate its argument in every build, since the call inside it does the
   // work. The same holds for the other nghttp2 calls wrapped in it.
   LATTIX_ASSERT(nghttp2_session_callbacks_new(&callbacks_) == 0);
   nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks_, &OnBeginHeadersCallback);
   nghttp2_session_callbacks_set_on_header_callback(callbacks_, &OnHeaderCallback);
   nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks_, &OnDataChunkRecvCallback);
   nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks_, &OnFrameRecvCallback);
   nghttp2_session_callbacks_set_on_stream_close_callback(callbacks_, &OnStreamCloseCallback);
   nghttp2_session_callbacks_set_error_callback2(callbacks_, &ErrorCallback);
   nghttp2_session_callbacks_set_on_frame_send_callback(callbacks_, &OnFrameSendCallback);
   nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks_, &OnFrameNotSendCallback);

   // Without a hold, null selects nghttp2's default allocator and its memory is not counted.
   nghttp2_mem* memory = hold_ ? &memory_ : nullptr;
   // A closed stream is let go at once: kept for priorities, a peer's
   // refused and reset streams would each hold nghttp2's record of them.
   nghttp2_option* option = nullptr;
   LATTIX_ASSERT(nghttp2_option_new(&option) == 0);
   nghttp2_option_set_no_closed_streams(option, 1);
   // "this" becomes the user data of the callbacks, so the layer must stay at its address as long
   // as the session exists.
   int created = isClient ? nghttp2_session_client_new3(&session_, callbacks_, this, option, memory)
                          : nghttp2_session_server_new3(&session_, callbacks_, this, option, memory);
   nghttp2_option_del(option);
   LATTIX_ASSERT(created == 0);

   // Once per session, and a caller opens as many as it likes.
   static LineThrottle configured;
   LogThrottled(configured, logger_.Get(), LOG_VERBOSE, "Max concurrent streams set to %1",
                config.maxConcurrentStreams);
   nghttp2_settings_entry entry;
   entry.settings_id = NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS;
   entry.value = static_cast<uint32_t>(config.maxConcurrentStreams);
   // Queued, not sent: the constructor starts no write, so the SETTINGS frame leaves with the
   // first AsyncSendPendingData.
   LATTIX_ASSERT(nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &entry, 1) == 0);

   if (config.startStreamId > 0 && config.startStreamId <= INT32_MAX) {
      // Even identifiers for a server, odd ones for a client.
      int64_t next = (config.startStreamId & ~static_cast<int64_t>(1)) + (isClient ? 1 : 0);
      // The lowest bit is cleared and 1 added for a client: 10 becomes 10 for a server and 11 for
      // a client, and so does 11. A start of 1 on a server gives 0, which is passed over here, and
      // nghttp2's own first identifier stays.
      if (next > 0 && next <= INT32_MAX) {
         nghttp2_session_set_next_stream_id(session_, static_cast<int32_t>(next));
      }
   }
}

Http2Layer::~Http2Layer()
{
   nghttp2_session_callbacks_del(callbacks_);
   // nghttp2 frees its blocks through HeldFree, which calls the hold. The session therefore has to
   // go here in the body, while hold_ still exists.
   nghttp2_session_del(session_);
   if (hold_) {
      // The capacity of the output buffer was counted apart from nghttp2's blocks and is given
      // back separately.
      hold_->Release(static_cast<int64_t>(heldOutputCapacity_));
   }
}

// Finds room for length more octets; false tells AsyncSendPendingData to write the chunk from
// nghttp2's own memory. outputBufferSize_ is a hard limit: with 16384 and 16000 octets buffered,
// 300 more fit and 400 do not. With a limit of 0 nothing is copied and chunks go out one by one.
bool Http2Layer::MakeOutputRoom(size_t length)
{
   size_t needed = outputBuffer_.size() + length;
   if (needed > outputBufferSize_) {
      return false;
   }
   if (needed <= outputBuffer_.capacity()) {
      return true;
   }
   // Doubling keeps reallocations rare, and the limit caps it. With 1000 octets in a capacity of
   // 1000, a chunk of 200 and a limit of 1800, the larger of 1200 and 2000 is cut to 1800. The
   // result is at least needed, which was checked against the limit above.
   size_t capacity = std::min(std::max(needed, 2 * outputBuffer_.capacity()), outputBufferSize_);
   // A chunk the hold cannot take a copy of is written where it lies.
   return ReserveHeld(hold_.get(), outputBuffer_, capacity, heldOutputCapacity_);
}

nghttp2_session* Http2Layer::GetNghttp2Session()
{
   // The lock must stay held for as long as the caller uses the session, not just for this call.
   LATTIX_ASSERT(IsLocked());
   return session_;
}

void Http2Layer::AsyncSendPendingData()
{
   LATTIX_ASSERT(IsLocked());
   // One write is in flight at a time. Frames queued meanwhile are not lost, as OnWriteDone calls
   // this method again.
   if (writing_ || discarding_) {
      return;
   }
   // Set before the first pull: nghttp2 runs callbacks inside mem_send, and one that ends up here
   // again must return at once.
   writing_ = true;
   const uint8_t* setAside = nullptr;
   size_t setAsideLength = 0;
   for (;;) {
      const uint8_t* chunk = nullptr;
      // Gives one serialised chunk per call and 0 when nothing can be sent now. The chunk is valid
      // until the next call, so it is copied before the loop goes round.
      ssize_t count = nghttp2_session_mem_send(session_, &chunk);
      LATTIX_ASSERT(count >= 0);
      if (count == 0) {
         break;
      }
      size_t length = static_cast<size_t>(count);
      if (!MakeOutputRoom(length)) {
         // Valid until the next mem_send, which writing_ holds off until the write is done.
         setAside = chunk;
         setAsideLength = length;
         break;
      }
      outputBuffer_.insert(outputBuffer_.end(), chunk, chunk + length);
   }
   if (outputBuffer_.empty() && setAside == nullptr) {
      // No write was started, so no completion will clear the flag; left set, it would stop the
      // output for good.
      writing_ = false;
      return;
   }
   writeBuffers_.clear();
   // The buffer holds the chunks pulled earlier and the set-aside one came last. The peer needs
   // them in that order, as frames and compressed header blocks build on what went before.
   if (!outputBuffer_.empty()) {
      writeBuffers_.push_back({outputBuffer_.data(), outputBuffer_.size()});
   }
   if (setAside != nullptr) {
      writeBuffers_.push_back({const_cast<uint8_t*>(setAside), setAsideLength});
   }
   // The entries point into outputBuffer_ and nghttp2's chunk, so neither may change until
   // OnWriteDone. The completion captures a bare "this", so the layer must outlive the write.
   owner_->AsyncWrite(writeBuffers_, [this](System::Stream*, Exception* error) { OnWriteDone(error); });
}

void Http2Layer::OnWriteDone(Exception* error)
{
   System::LockGuard guard(*layerLock_);
   if (error != nullptr) {
      Http2Log(logger_.Get(), LOG_TRIVIA, "Exception while writing %1 bytes (%2)",
               static_cast<uint64_t>(outputBuffer_.size()), error->GetMessage());
      // writing_ stays set: nothing more goes out on this connection.
      owner_->ResetStreams(error->GetMessage());
      return;
   }
   // The HEADERS frames of this write are out, so none is in doubt any more. This precedes the
   // next pull, which may set a new mark.
   lastSentHeadersStreamId_ = -1;
   writing_ = false;
   outputBuffer_.clear();
   writeBuffers_.clear();
   // Picks up what was queued during the write. The chain ends when a pull yields nothing.
   AsyncSendPendingData();
}

// The entries point into headers, which must stay unchanged while out is in use. With
// NGHTTP2_NV_FLAG_NONE nghttp2 makes its own copies on submission, so both may go after that. The
// const_cast serves the field types of nghttp2_nv.
void Http2Layer::ToNameValueList(const HeaderMap& headers, std::vector<nghttp2_nv>& out)
{
   out.clear();
   out.reserve(headers.size());
   for (const auto& field : headers) {
      nghttp2_nv entry;
      entry.name = reinterpret_cast<uint8_t*>(const_cast<char*>(field.first.data()));
      entry.namelen = field.first.size();
      entry.value = reinterpret_cast<uint8_t*>(const_cast<char*>(field.second.data()));
      entry.valuelen = field.second.size();
      entry.flags = NGHTTP2_NV_FLAG_NONE;
      out.push_back(entry);
   }
}

nghttp2_data_provider Http2Layer::MakeDataProvider(DataProvider* provider)
{
   nghttp2_data_provider body;
   // The pointer passes through void* and ReadData casts it back to DataProvider*, so it must be
   // stored as exactly that type. The provider has to live until nghttp2 is done with the body,
   // long after this call.
   body.source.ptr = provider;
   body.read_callback = &ReadData;
   return body;
}

void Http2Layer::SubmitResponse(int32_t streamId, const HeaderMap& headers, DataProvider* provider,
                                bool noBody)
{
   std::vector<nghttp2_nv> fields;
   ToNameValueList(headers, fields);
   nghttp2_data_provider body = MakeDataProvider(provider);
   System::LockGuard guard(*layerLock_);
   // Without a body nghttp2 sets END_STREAM on the HEADERS frame; otherwise DATA frames filled by
   // ReadData follow. Fields and body struct are copied, so the locals may go on return.
   nghttp2_submit_response(session_, streamId, fields.data(), fields.size(),
                           noBody ? nullptr : &body);
   AsyncSendPendingData();
}

void Http2Layer::SubmitGoAway(int32_t lastStreamId, uint32_t errorCode)
{
   LATTIX_ASSERT(IsLocked());
   nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, lastStreamId, errorCode, nullptr, 0);
   AsyncSendPendingData();
}

void Http2Layer::Shutdown(int32_t lastStreamId, uint32_t errorCode)
{
   System::LockGuard guard(*layerLock_);
   // -1 ends the session: nghttp2 picks the last stream identifier itself and closes down after
   // the GOAWAY. Another value is announced as given, and streams up to it can still finish.
   if (lastStreamId == -1) {
      nghttp2_session_terminate_session(session_, errorCode);
      AsyncSendPendingData();
      return;
   }
   SubmitGoAway(lastStreamId, errorCode);
}

void Http2Layer::SetStreamWindow(int32_t streamId, int32_t windowSize)
{
   LATTIX_ASSERT(IsLocked());
   LATTIX_ASSERT(windowSize >= 0);
   // windowSize is the new size and not an increment. A larger window makes nghttp2 queue a
   // WINDOW_UPDATE, hence the send that follows.
   LATTIX_ASSERT(nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, streamId,
                                                       windowSize) == 0);
   AsyncSendPendingData();
}

void Http2Layer::UpdateStreamWindow(int32_t streamId, int32_t windowSize)
{
   // This variant is for callers without the lock; those who hold it call SetStreamWindow
   // directly.
   System::LockGuard guard(*layerLock_);
   SetStreamWindow(streamId, windowSize);
}

void Http2Layer::ResumeData(int32_t streamId)
{
   System::LockGuard guard(*layerLock_);
   // After ReadData has answered DATA_DEFERRED, nghttp2 does not ask for that body again until it
   // is resumed; the send below then does. A failure, as for a stream with nothing deferred, is
   // ignored.
   nghttp2_session_resume_data(session_, streamId);
   AsyncSendPendingData();
}

void Http2Layer::RefuseStream(int32_t streamId)
{
   LATTIX_ASSERT(IsLocked());
   // Queued without a send, as in CancelStream, so the frame leaves with a later pull.
   // REFUSED_STREAM tells the peer that the request was not processed, which CANCEL does not.
   nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_REFUSED_STREAM);
}

void Http2Layer::CancelStream(int32_t streamId)
{
   LATTIX_ASSERT(IsLocked());
   nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_CANCEL);
}

bool Http2Layer::IsStreamLocallyClosed(int32_t streamId)
{
   LATTIX_ASSERT(IsLocked());
   return nghttp2_session_get_stream_local_close(session_, streamId) != 0;
}

void Http2Layer::SendContinue(int32_t streamId)
{
   static const char kStatus[] = ":status";
   static const char kContinue[] = "100";
   nghttp2_nv field;
   field.name = reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus));
   // sizeof counts the terminating zero: ":status" takes 8 octets, of which 7 are sent.
   field.namelen = sizeof kStatus - 1;
   field.value = reinterpret_cast<uint8_t*>(const_cast<char*>(kContinue));
   field.valuelen = sizeof kContinue - 1;
   field.flags = NGHTTP2_NV_FLAG_NONE;
   System::LockGuard guard(*layerLock_);
   // The flags leave out END_STREAM because the final response follows on the same stream. The
   // frame is queued without a send of its own.
   nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, streamId, nullptr, &field, 1, nullptr);
}

void Http2Layer::DiscardOutput()
{
   LATTIX_ASSERT(IsLocked());
   // Set first: the frame callbacks of the pulls below must not start a write.
   discarding_ = true;
   // Pulling lets nghttp2 go through its usual sending steps, callbacks included, while the octets
   // are dropped. discarding_ is not cleared afterwards, so AsyncSendPendingData starts no further
   // write.
   while (nghttp2_session_want_read(session_) != 0 && nghttp2_session_want_write(session_) != 0) {
      const uint8_t* chunk = nullptr;
      // Nothing pulled, or an error, has to end the loop, as the session may still claim that it
      // wants to write.
      if (nghttp2_session_mem_send(session_, &chunk) <= 0) {
         break;
      }
   }
}

int32_t Http2Layer::GetGoAwayLastStreamId()
{
   LATTIX_ASSERT(IsLocked());
   // Stays -1 until the peer sends a GOAWAY.
   return goAwayLastStreamId_;
}

bool Http2Layer::IsWriting()
{
   LATTIX_ASSERT(IsLocked());
   return writing_;
}

int32_t Http2Layer::GetLastSentHeadersStreamId()
{
   LATTIX_ASSERT(IsLocked());
   // The latest HEADERS pulled into a write that has not reported yet, or -1 when none is in
   // doubt.
   return lastSentHeadersStreamId_;
}

void Http2Layer::NotePeerHasStream(const nghttp2_frame* frame)
{
   int32_t answered;
   switch (frame->hd.type) {
   case NGHTTP2_HEADERS:
   case NGHTTP2_DATA:
   case NGHTTP2_RST_STREAM:
      answered = frame->hd.stream_id;
      break;
   case NGHTTP2_GOAWAY:
      answered = frame->goaway.last_stream_id;
      break;
   default:
      return;
   }
   // The peer answered on that stream, or took it, so it has every HEADERS up
   // to it, though the write that carried them may not have reported yet:
   // a reset of such a stream must not count as a request never written.
   if (isClient_ && answered > 0 && answered >= lastSentHeadersStreamId_) {
      // With the mark at 7, an answer on stream 7 or a GOAWAY naming 9 clears it, while an answer
      // on 5 says nothing about 7 and leaves it.
      lastSentHeadersStreamId_ = -1;
   }
}

int Http2Layer::OnBeginHeadersCallback(nghttp2_session*, const nghttp2_frame* frame, void* userData)
{
   LayerOf(userData)->owner_->OnBeginHeaders(frame->hd.stream_id);
   // Zero tells nghttp2 to carry on; the other notification callbacks also return it, so what the
   // owner does with an event does not stop the session.
   return 0;
}

int Http2Layer::OnHeaderCallback(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                 size_t nameLength, const uint8_t* value, size_t valueLength,
                                 uint8_t, void* userData)
{
   LayerOf(userData)->owner_->OnHeader(frame->hd.stream_id, name, nameLength, value, valueLength);
   return 0;
}

int Http2Layer::OnDataChunkRecvCallback(nghttp2_session*, uint8_t, int32_t streamId,
                                        const uint8_t* data, size_t length, void* userData)
{
   Http2Layer* layer = LayerOf(userData);
   Http2Log(layer->logger_.Get(), LOG_TRIVIA, "OnData hit");
   layer->owner_->OnData(streamId, data, length);
   return 0;
}

int Http2Layer::OnFrameRecvCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                    void* userData)
{
   Http2Layer* layer = LayerOf(userData);
   int32_t streamId = frame->hd.stream_id;
   Http2Log(layer->logger_.Get(), LOG_TRIVIA, "OnFrameRecv hit, type = %1, stream_id = %2",
            static_cast<int32_t>(frame->hd.type), streamId);
   // Comes before the owner hears of the frame, so that a look at GetLastSentHeadersStreamId from
   // there finds the mark already cleared.
   layer->NotePeerHasStream(frame);
   switch (frame->hd.type) {
   case NGHTTP2_SETTINGS:
      if (frame->settings.niv > MAX_PEER_SETTINGS) {
         // SETTINGS travels on stream 0, so 0 is the last stream named. SubmitGoAway asserts the
         // lock, so whoever feeds received octets to nghttp2 must hold it.
         layer->SubmitGoAway(streamId, NGHTTP2_INTERNAL_ERROR);
      }
      break;
   case NGHTTP2_WINDOW_UPDATE:
      // A deferred body is retried after every window update.
      nghttp2_session_resume_data(session, streamId);
      break;
   case NGHTTP2_GOAWAY:
      Http2Log(layer->logger_.Get(), LOG_TRIVIA, "SetGoAwayDetected on stream %1",
               frame->goaway.last_stream_id);
      layer->goAwayLastStreamId_ = frame->goaway.last_stream_id;
      break;
   case NGHTTP2_DATA:
   case NGHTTP2_HEADERS:
      if (streamId != 0) {
         // nghttp2 calls this after the whole frame, so the owner has had its fields or data
         // before it learns of the end flags.
         layer->owner_->OnFrameReceived(streamId, (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) != 0,
                                        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
      }
      break;
   default:
      break;
   }
   return 0;
}

int Http2Layer::OnStreamCloseCallback(nghttp2_session*, int32_t streamId, uint32_t errorCode,
                                      void* userData)
{
   Http2Layer* layer = LayerOf(userData);
   // A peer that has thousands of streams refused or reset gets one line of
   // each at its level; the rest are trivia.
   bool first = errorCode == NGHTTP2_NO_ERROR || !layer->errorCloseLogged_;
   // Updated after first was taken, so that the first close with an error still gets its line at
   // the higher level.
   layer->errorCloseLogged_ = layer->errorCloseLogged_ || errorCode != NGHTTP2_NO_ERROR;
   if (first) {
      static LineThrottle closed;
      LogThrottled(closed, layer->logger_.Get(), LOG_VERBOSE, "OnStreamClose on stream %1 with errcode %2", streamId,
                   errorCode);
   } else {
      Http2Log(layer->logger_.Get(), LOG_TRIVIA, "OnStreamClose on stream %1 with errcode %2", streamId, errorCode);
   }
   // The owner learns whether the stream was refused, that is, not processed, as opposed to closed
   // for another reason.
   layer->owner_->OnStreamClose(streamId, errorCode == NGHTTP2_REFUSED_STREAM);
   return 0;
}

int Http2Layer::ErrorCallback(nghttp2_session*, int libErrorCode, const char* message, size_t length,
                              void* userData)
{
   // What the peer sent wrong: it can send it again at will.
   static LineThrottle errors;
   LogThrottled(errors, LayerOf(userData)->logger_.Get(), LOG_ERROR, "Error (code %1): %2",
                static_cast<int32_t>(libErrorCode), std::string(message, length));
   return 0;
}

// "Sent" here means serialised by nghttp2_session_mem_send: the octets may still wait in
// outputBuffer_ or be dropped by DiscardOutput. HEADERS and DATA go on to the owner, while
// RST_STREAM is logged and other types end here.
int Http2Layer::OnFrameSendCallback(nghttp2_session*, const nghttp2_frame* frame, void* userData)
{
   Http2Layer* layer = LayerOf(userData);
   int32_t streamId = frame->hd.stream_id;
   if (streamId == 0) {
      return 0;
   }
   Http2Log(layer->logger_.Get(), LOG_TRIVIA, "OnFrameSend on stream %1 with type=%2, flags=%3, length=%4",
            streamId, static_cast<int32_t>(frame->hd.type), static_cast<int32_t>(frame->hd.flags),
            static_cast<uint64_t>(frame->hd.length));
   switch (frame->hd.type) {
   case NGHTTP2_HEADERS:
      if (layer->isClient_) {
         // A client opens its streams with rising identifiers, and the mark is -1 or that of an
         // earlier stream.
         LATTIX_ASSERT(layer->lastSentHeadersStreamId_ < streamId);
      }
      // Stays until OnWriteDone reports the write or NotePeerHasStream sees the peer answer.
      layer->lastSentHeadersStreamId_ = streamId;
      break;
   case NGHTTP2_RST_STREAM:
      if (!layer->resetLogged_) {
         static LineThrottle resets;
         LogThrottled(resets, layer->logger_.Get(), LOG_INFO, "[Http2Layer] Sending RST_STREAM on stream %1", streamId);
      } else {
         Http2Log(layer->logger_.Get(), LOG_TRIVIA, "[Http2Layer] Sending RST_STREAM on stream %1", streamId);
      }
      layer->resetLogged_ = true;
      return 0;
   case NGHTTP2_DATA:
      break;
   default:
      return 0;
   }
   bool endStream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
   layer->owner_->OnFrameSent(streamId, static_cast<uint32_t>(frame->hd.length), endStream);
   // A message without a body ends with its HEADERS frame and others with the last DATA frame;
   // both come through here.
   if (endStream) {
      layer->owner_->OnStreamEndSent(streamId);
   }
   return 0;
}

int Http2Layer::OnFrameNotSendCallback(nghttp2_session*, const nghttp2_frame* frame, int libErrorCode,
                                       void* userData)
{
   // A frame of a stream the peer reset or closed, or of a session it ended,
   // is the peer's doing and no error of the server's.
   bool peers = libErrorCode == NGHTTP2_ERR_STREAM_CLOSED || libErrorCode == NGHTTP2_ERR_STREAM_CLOSING ||
                libErrorCode == NGHTTP2_ERR_STREAM_SHUT_WR || libErrorCode == NGHTTP2_ERR_SESSION_CLOSING;
   static LineThrottle unsent;
   LogThrottled(unsent, LayerOf(userData)->logger_.Get(), peers ? LOG_INFO : LOG_ERROR,
                "Could not send frame on stream %1 of type %2 (err code %3)", frame->hd.stream_id,
                static_cast<int32_t>(frame->hd.type), static_cast<int32_t>(libErrorCode));
   return 0;
}

// Fills the payload of the next DATA frame. It runs inside mem_send and hence with the layer lock
// held, so ProvideData is called under that lock too.
ssize_t Http2Layer::ReadData(nghttp2_session*, int32_t streamId, uint8_t* buffer, size_t length,
                             uint32_t* dataFlags, nghttp2_data_source* source, void* userData)
{
   Http2Layer* layer = LayerOf(userData);
   // ProvideData counts in int32_t, so a larger length would not survive the cast.
   LATTIX_ASSERT(length <= static_cast<size_t>(INT32_MAX));
   auto* provider = static_cast<DataProvider*>(source->ptr);
   std::pair<int32_t, int32_t> provided =
      provider->ProvideData(reinterpret_cast<char*>(buffer), static_cast<int32_t>(length));
   Http2Log(layer->logger_.Get(), LOG_TRIVIA, "Fetched %1 bytes on stream %2 with ProvideData return code %3",
            provided.second, streamId, provided.first);
   switch (provided.first) {
   // The end may come with the last octets: DATA_END with 500 puts 500 octets and END_STREAM in
   // the same frame, and with 0 the frame is empty.
   case DataProvider::DATA_END:
      Http2Log(layer->logger_.Get(), LOG_TRIVIA, "EndStream flag set on stream %1", streamId);
      *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
      return provided.second;
   case DataProvider::DATA_DEFERRED:
      // nghttp2 now leaves the body alone until it is resumed, by ResumeData or on a WINDOW_UPDATE
      // in OnFrameRecvCallback.
      return NGHTTP2_ERR_DEFERRED;
   default:
      return provided.second;
   }
}

} // namespace Http
} // namespace Lattix
