#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lattix/asio/ScheduledItem.h"
#include "lattix/http/BindingInfoCache.h"
#include "lattix/http/ConnectionTable.h"
#include "lattix/http/Header.h"
#include "lattix/http/Http2Layer.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/HttpTransaction.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/system/Stream.h"

namespace Lattix {

namespace Http2 {
namespace Experimental {

class Http2Transaction;

// The client side of an HTTP/2 session, as the client transactions use it.
class ClientSession {
public:
   virtual ~ClientSession() = default;
   // A request with its pseudo-header fields in place; null without a stream.
   virtual Ref<Http2Transaction> CreateRequest(int32_t method, const std::string& path,
                                               const std::string& authority, const std::string& scheme) = 0;
   // GOAWAY with NO_ERROR; only on a client session.
   virtual void Close() = 0;
   // A transaction for the user agent's exchange; null without a stream.
   virtual Ref<Http::HttpTransaction> CreatePoolTransaction() = 0;
   // Sends the request with the provider's body; the completion gets the
   // transaction once the response head is in, or the failure. False when no
   // stream id could be had: then the completion is never called.
   virtual bool SendRequest(const Http::HeaderMap& headers, Http::DataProvider* provider,
                            const Http::HttpTransaction::SubmitCallback& completion) = 0;
};

} // namespace Experimental
} // namespace Http2

namespace Http {

class DataProvider;
class Http2ServerTransaction;
class Http2Stream;

// One HTTP/2 connection over an accepted transport. It lives only through its
// own pending read, its write in flight and its dispatch jobs; streams and
// transactions reach it weakly. Input is decoded on the read path under the
// layer lock; requests whose head is complete are dispatched on the pool
// after the decode, never on the read path.
class Http2Session : public Http2Callbacks,
                     public Http2::Experimental::ClientSession,
                     public ServingProbe,
                     public std::enable_shared_from_this<Http2Session> {
public:
   bool IsClient() const { return isClient_; }
   enum DecodeResult : int32_t {
      DECODE_CONTINUE = 0,
      DECODE_ERROR = 1,
      DECODE_FINISHED = 2,
   };

   static constexpr int32_t LOCK_RANK = 2000000005;
   // Input not yet consumed by nghttp2 stays below this.
   static constexpr size_t READ_BUFFER_LIMIT = 20480;
   // The write time-out of a client session's writes.
   static constexpr int64_t WRITE_TIMEOUT_US = 1800000000;

   using StreamIdCallback = std::function<void(int32_t streamId)>;

   // A server session; the caller feeds it the preface with ProcessInput.
   static std::shared_ptr<Http2Session> Create(const Ref<System::Stream>& transport,
                                               const Ref<Http2SvcConfig>& config,
                                               const Ref<Service::Logger>& logger,
                                               const std::shared_ptr<RequestHandlerMap>& handlers,
                                               const Ref<RequestHandler>& defaultHandler);
   // Test seam: a client session over a connected transport. It sends its
   // preface and SETTINGS and starts reading at once.
   static std::shared_ptr<Http2Session> CreateClientForTests(const Ref<System::Stream>& transport,
                                                             const Ref<Http2SvcConfig>& config,
                                                             const Ref<Service::Logger>& logger);

   ~Http2Session() override;
   Http2Session(const Http2Session&) = delete;
   Http2Session& operator=(const Http2Session&) = delete;

   // Bytes already read from the transport; starts the read loop.
   void ProcessInput(const char* data, size_t length);

   void OnBeginHeaders(int32_t streamId) override;
   void OnHeader(int32_t streamId, const uint8_t* name, size_t nameLength, const uint8_t* value,
                 size_t valueLength) override;
   void OnData(int32_t streamId, const uint8_t* data, size_t length) override;
   void OnFrameReceived(int32_t streamId, bool endHeaders, bool endStream) override;
   void OnStreamEndSent(int32_t streamId) override;
   void OnFrameSent(int32_t streamId, uint32_t length, bool endStream) override;
   void OnStreamClose(int32_t streamId, bool refused) override;
   void ResetStreams(const std::string& reason) override;
   // No request on the session was authenticated, every stream whose request
   // is whole only waits for its answer to go, and the peer holds each back:
   // its window is shut, or the answer leaves slower than the least body rate
   // since it began to wait.
   bool ServesOnlyWhatItsPeerHolds() override;
   // No request on the session was authenticated, and every whole request's
   // answer has left its handler.
   bool ServesOnlyAnswersToAStranger() override;
   void AsyncWrite(const std::vector<struct iovec>& buffers,
                   const System::Stream::WriteCallback& completion) override;

   void Close() override;
   Ref<Http2::Experimental::Http2Transaction> CreateRequest(int32_t method, const std::string& path,
                                                            const std::string& authority,
                                                            const std::string& scheme) override;
   Ref<HttpTransaction> CreatePoolTransaction() override;
   bool SendRequest(const HeaderMap& headers, DataProvider* provider,
                    const HttpTransaction::SubmitCallback& completion) override;

   // The layer lock is held.
   size_t ActiveStreamCount();
   // A pooled stream or a new one; null when the connection's hold cannot
   // take a new one's record.
   std::shared_ptr<Http2Stream> AcquireStream();
   // The layer lock is held.
   void ReleaseStream(int32_t streamId);
   void LocalShutdown(const std::string& reason);
   // Client: submits the stream's request and hands the new stream id to the
   // callback. After a GOAWAY, or once nghttp2 wants neither to read nor to
   // write, nothing is submitted and the callback is not called.
   void SubmitRequest(const std::shared_ptr<Http2Stream>& stream, DataProvider* provider,
                      const HeaderMap& headers, bool noBody, const StreamIdCallback& streamIdCallback);
   void DispatchTransaction(Http2ServerTransaction* transaction);
   // A server stream's handler handed its response body bytes or its end: a
   // check that they can go is made due unless one is already. No lock held.
   void ArmOutputCheck();
   // A stream's request was authenticated: the session's writes get the
   // authenticated write time-out from now on, and what it holds is no
   // longer refused for the byte budget.
   void NoteAuthenticated();

   Http2Layer& GetLayer() { return layer_; }
   const Ref<BindingInfoCache>& GetBindingInfoCache() const { return bindingInfoCache_; }

   // For the tests.
   int32_t GetNextStreamIdForTests();
   size_t GetPooledStreamCountForTests();
   size_t GetActiveStreamCountForTests();

private:
   Http2Session(const Ref<System::Stream>& transport, const Ref<Http2SvcConfig>& config,
                const Ref<Service::Logger>& logger, const std::shared_ptr<RequestHandlerMap>& handlers,
                const Ref<RequestHandler>& defaultHandler, bool isClient);

   void OnInput(size_t count);
   // True, and reading left to the end of the write in flight, while the
   // connection holds more than its own bytes and a write is in flight.
   bool PauseReading();
   void ResumeReading();
   void OnReadComplete(Exception* error, int32_t count);
   void ScheduleRead();
   DecodeResult Decode();
   void DispatchPendingTransactions();
   void RunDispatchJob(Http2ServerTransaction* transaction);
   // Dispatches on this thread; a handler's failure resets the stream.
   void RunDispatch(Http2ServerTransaction* transaction);
   std::shared_ptr<Http2Stream> FindStream(int32_t streamId);
   std::shared_ptr<Http2Stream> PopPooledStream();
   void StartClient();
   // The layer lock is held for these: a stream over the service's bound of
   // waiting streams is refused; a counted one is given back once.
   void RefuseStream(int32_t streamId);
   // The connection's hold cannot take what the stream needs: it is reset,
   // with REFUSED_STREAM before its dispatch and CANCEL after, and leaves the
   // budget of waiting streams.
   void RefuseHeldStream(int32_t streamId, const std::shared_ptr<Http2Stream>& stream, bool dispatched);
   void EndWaiting(int32_t streamId);
   void GiveBackWaiting();
   // Tells the table where the session stands: serving while a whole request
   // is not released, else arriving while a stream waits for its input.
   void UpdateMark();
   // A waiting stream whose input falls behind the least body rate is reset,
   // as an HTTP/1.1 connection whose request does not come is closed. The
   // timer is armed with no lock held.
   void ArmInputTimer();
   // Only the check of the generation last armed walks the streams.
   void CheckWaitingInput(uint64_t generation);
   // A response body that has not moved for the write time-out while the
   // peer's window is shut ends its stream with CANCEL: a peer that never
   // opens its window would hold the stream, its buffers and its place among
   // the serving ones for ever, since nothing is written that a write
   // time-out could cover.
   void ScheduleOutputCheck(int64_t delayUs);
   void CheckWaitingOutput();

   Ref<System::Stream> transport_;
   // What the session holds for its caller counts here; null for a service
   // without a connection bound.
   const std::shared_ptr<ConnectionHold> hold_;
   // Where the session stands for its table; null for a service without a connection bound.
   const std::shared_ptr<ConnectionMark> mark_;
   Ref<BindingInfoCache> bindingInfoCache_;
   Ref<Http2SvcConfig> config_;
   Ref<Service::Logger> logger_;
   std::shared_ptr<RequestHandlerMap> handlers_;
   Ref<RequestHandler> defaultHandler_;
   const bool isClient_;
   char readBuffer_[READ_BUFFER_LIMIT];
   size_t readBufferUsed_;
   std::atomic<int64_t> readTimeout_;
   std::vector<std::shared_ptr<Http2Stream>> pooledStreams_;
   Ref<System::LockableObjectImpl> poolLock_;
   std::unordered_map<int32_t, std::shared_ptr<Http2Stream>> streams_;
   // The highest stream id the peer opened: a HEADERS frame for a lower id
   // belongs to a stream already seen and never opens one.
   int32_t highestPeerStreamId_;
   // Peer streams counted in the service's budget of waiting streams, until
   // their input ends, they are reset or released: when each began, and the
   // body bytes it has had.
   struct WaitingInput {
      int64_t startUs;
      uint64_t bytes;
   };
   std::unordered_map<int32_t, WaitingInput> waiting_;
   bool refusalLogged_ = false;
   bool heldRefusalLogged_ = false;
   bool readPaused_ = false;
   bool lateInputLogged_ = false;
   // When the armed input check is due; -1 while none is.
   int64_t inputTimerDueUs_ = -1;
   uint64_t inputTimerGeneration_ = 0;
   // The deadline of the first stream opened since the timer was last looked
   // at; -1 without one.
   int64_t earliestOpenedDueUs_ = -1;
   Ref<System::ScheduledItem> inputTimer_;
   std::atomic<bool> outputCheckArmed_{false};
   std::atomic<bool> authenticated_{false};
   bool stalledOutputLogged_ = false;
   Ref<System::ScheduledItem> outputTimer_;
   // Peer streams whose input is whole and which are not yet released: while
   // there are some, the connection is serving and no newcomer closes it.
   std::unordered_set<int32_t> serving_;
   std::vector<Ref<Http2ServerTransaction>> pendingTransactions_;
   Ref<System::LockableObjectImpl> dispatchLock_;
   Http2Layer layer_;
};

} // namespace Http
} // namespace Lattix
