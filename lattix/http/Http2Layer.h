#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "lattix/http/Header.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

namespace Lattix {

class Exception;

namespace Http {

class ConnectionHold;
class DataProvider;
class Http2SvcConfig;

// What the HTTP/2 layer's nghttp2 callbacks tell the session that embeds it.
// Every operation runs with the layer lock held.
class Http2Callbacks {
public:
   // A HEADERS frame opens a stream.
   virtual void OnBeginHeaders(int32_t streamId) = 0;
   virtual void OnHeader(int32_t streamId, const uint8_t* name, size_t nameLength,
                         const uint8_t* value, size_t valueLength) = 0;
   virtual void OnData(int32_t streamId, const uint8_t* data, size_t length) = 0;
   // A DATA or HEADERS frame of a stream arrived whole.
   virtual void OnFrameReceived(int32_t streamId, bool endHeaders, bool endStream) = 0;
   // A frame carrying END_STREAM was sent.
   virtual void OnStreamEndSent(int32_t streamId) = 0;
   // A DATA or HEADERS frame of a stream was sent.
   virtual void OnFrameSent(int32_t streamId, uint32_t length, bool endStream) = 0;
   // refused: the error code was REFUSED_STREAM.
   virtual void OnStreamClose(int32_t streamId, bool refused) = 0;
   // Every stream must fail with the reason.
   virtual void ResetStreams(const std::string& reason) = 0;
   // The buffers stay valid until the completion ran.
   virtual void AsyncWrite(const std::vector<struct iovec>& buffers,
                           const System::Stream::WriteCallback& completion) = 0;

protected:
   ~Http2Callbacks() = default;
};

// The part of an HTTP/2 session that talks to nghttp2 in its memory mode:
// input is pushed by the session, output is pulled into one buffer and written
// by the owner, one write at a time. Every nghttp2 call is made with the layer
// lock held; the operations that do not take it assert that the caller does.
class Http2Layer {
public:
   static constexpr int32_t LOCK_RANK = 2000000004;

   // With a hold, nghttp2's memory and the output buffer are counted in it.
   Http2Layer(Http2Callbacks* owner, const Http2SvcConfig& config,
              const Ref<Service::Logger>& logger, bool isClient,
              const std::shared_ptr<ConnectionHold>& hold = nullptr);
   ~Http2Layer();
   Http2Layer(const Http2Layer&) = delete;
   Http2Layer& operator=(const Http2Layer&) = delete;

   System::LockableObject& GetLock() { return *layerLock_; }
   bool IsLocked() { return layerLock_->IsLockedByCurrentThread(); }
   // For the session's own nghttp2 calls; lock asserted.
   nghttp2_session* GetNghttp2Session();

   // Pulls all pending output and starts one write when none is in flight.
   void AsyncSendPendingData();
   // Takes the lock.
   void SubmitResponse(int32_t streamId, const HeaderMap& headers, DataProvider* provider,
                       bool noBody);
   void SubmitGoAway(int32_t lastStreamId, uint32_t errorCode);
   // -1: terminate the session with the code; takes the lock.
   void Shutdown(int32_t lastStreamId, uint32_t errorCode);
   // Stream 0 is the connection.
   void SetStreamWindow(int32_t streamId, int32_t windowSize);
   // Takes the lock.
   void UpdateStreamWindow(int32_t streamId, int32_t windowSize);
   // Takes the lock.
   void ResumeData(int32_t streamId);
   // Queues RST_STREAM with REFUSED_STREAM: the peer may send the request again.
   void RefuseStream(int32_t streamId);
   // RST_STREAM with CANCEL.
   void CancelStream(int32_t streamId);
   // A stream nghttp2 no longer knows counts as closed.
   bool IsStreamLocallyClosed(int32_t streamId);
   // Queues an interim ":status" 100; takes the lock.
   void SendContinue(int32_t streamId);
   // The transport is gone: from now on output is pulled and dropped, never
   // written. Lock asserted.
   void DiscardOutput();

   // -1 until a GOAWAY arrived; lock asserted.
   int32_t GetGoAwayLastStreamId();
   // -1 after each completed write, and once the peer answered on the last
   // stream sent or took it in a GOAWAY; lock asserted.
   int32_t GetLastSentHeadersStreamId();
   // A transport write is in flight; lock asserted.
   bool IsWriting();

   // The map as nghttp2 fields in map order, pointing into the map.
   static void ToNameValueList(const HeaderMap& headers, std::vector<nghttp2_nv>& out);
   // A body source that nghttp2 reads through the provider.
   static nghttp2_data_provider MakeDataProvider(DataProvider* provider);

private:
   void OnWriteDone(Exception* error);
   // Room for length more octets in the output buffer, within its size and
   // what the hold can take; false leaves the buffer as it is.
   bool MakeOutputRoom(size_t length);
   // Called for every frame received, under the lock.
   void NotePeerHasStream(const nghttp2_frame* frame);

   static int OnBeginHeadersCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                     void* userData);
   static int OnHeaderCallback(nghttp2_session* session, const nghttp2_frame* frame,
                               const uint8_t* name, size_t nameLength, const uint8_t* value,
                               size_t valueLength, uint8_t flags, void* userData);
   static int OnDataChunkRecvCallback(nghttp2_session* session, uint8_t flags, int32_t streamId,
                                      const uint8_t* data, size_t length, void* userData);
   static int OnFrameRecvCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                  void* userData);
   static int OnStreamCloseCallback(nghttp2_session* session, int32_t streamId,
                                    uint32_t errorCode, void* userData);
   static int ErrorCallback(nghttp2_session* session, int libErrorCode, const char* message,
                            size_t length, void* userData);
   static int OnFrameSendCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                  void* userData);
   static int OnFrameNotSendCallback(nghttp2_session* session, const nghttp2_frame* frame,
                                     int libErrorCode, void* userData);
   static ssize_t ReadData(nghttp2_session* session, int32_t streamId, uint8_t* buffer,
                           size_t length, uint32_t* dataFlags, nghttp2_data_source* source,
                           void* userData);

   Http2Callbacks* owner_;
   // Before session_: nghttp2 gives its memory back into it when it ends.
   const std::shared_ptr<ConnectionHold> hold_;
   nghttp2_mem memory_;
   nghttp2_session* session_;
   nghttp2_session_callbacks* callbacks_;
   Ref<Service::Logger> logger_;
   Ref<System::LockableObjectImpl> layerLock_;
   const size_t outputBufferSize_;
   std::vector<uint8_t> outputBuffer_;
   // The output buffer's capacity as the hold counts it.
   size_t heldOutputCapacity_ = 0;
   std::vector<struct iovec> writeBuffers_;
   int32_t goAwayLastStreamId_;
   int32_t lastSentHeadersStreamId_;
   bool writing_;
   bool discarding_;
   // The first reset sent and the first stream closed in an error were logged.
   bool resetLogged_ = false;
   bool errorCloseLogged_ = false;
   bool isClient_;
};

} // namespace Http
} // namespace Lattix
