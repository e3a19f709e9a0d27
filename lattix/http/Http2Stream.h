#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lattix/http/BindingInfoCache.h"
#include "lattix/http/ClientRequest.h"
#include "lattix/http/Cookie.h"
#include "lattix/http/Header.h"
#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WaitableObjectImpl.h"

namespace Lattix {

class Exception;

namespace Http {

class ConnectionHold;
class Http2ClientPoolTransaction;
class Http2ClientTransaction;
class Http2ServerTransaction;
class Http2Session;
class Http2SvcConfig;
class StrangerWriteWaits;

// The head of a request as its stream received it (on a client stream: the
// response head). Filled on the session's read path, read by the transactions
// once the head is complete.
struct RequestDescriptor {
   // The session's, set when a transaction is made.
   Ref<BindingInfoCache> bindingInfoCache;
   // Method code; 0 until a ":method" field arrives.
   int32_t method = 0;
   // The ":path" value as received.
   std::string rawUri;
   std::string path;
   std::string query;
   // The first occurrence of a name (letter case ignored) wins.
   QueryParameterMap queryParameters;
   // Every received field, pseudo-header fields included; the first occurrence wins.
   HeaderMap headers;
   // From the "cookie" fields (server) or the "set-cookie" fields (client).
   CookieList cookies;
};

// One HTTP/2 stream of a session: the request head and body in, the response
// head and body out (on a client stream the other way round). Its inbound side
// is driven by the session's read path under the layer lock; its outbound side
// by the transactions, with nghttp2 pulling the body through ProvideData.
class Http2Stream : public DataProvider, public std::enable_shared_from_this<Http2Stream> {
public:
   enum InboundState : int32_t {
      INBOUND_IDLE = 0,
      RECEIVING_HEADERS = 1,
      RECEIVING_BODY = 2,
      INBOUND_COMPLETE = 3,
      INBOUND_RESET = 4,
   };
   enum OutboundState : int32_t {
      OUTBOUND_IDLE = 0,
      OUTBOUND_OPEN = 1,
      HEADERS_SUBMITTED = 2,
      OUTBOUND_COMPLETE = 3,
      OUTBOUND_RESET = 4,
   };

   static constexpr int32_t LOCK_RANK = 2000000005;
   // A stream's receive window: this minus the bytes received and not yet read.
   static constexpr int32_t RECEIVE_WINDOW = 16344;
   // What a read of the body of a stream reset by its peer fails with.
   static constexpr const char* RESET_TEXT = "The request was reset by the remote peer";

   // Count 0 without an exception: the end of the body; a reset stream or a
   // lost connection fails the read instead.
   using ReadCompletion = std::function<void(Exception* error, int32_t count)>;
   // The flag: true after a failure, else whether the declared length was reached.
   using WriteCompletion = std::function<void(Exception* error, bool flag)>;
   // Client streams: the response head arrived (flag: it ended the stream) or the stream failed.
   using ResponseCallback = std::function<void(Exception* error, bool endStream)>;

   // What a stream record holds, its locks and descriptor included (measured
   // with the allocator's own figures), before its fields and body bytes.
   static constexpr int64_t RECORD_BYTES = 1536;
   // A received field as the descriptor keeps it, beyond its octets.
   static constexpr int64_t FIELD_BYTES = 160;

   // With a hold, the stream gives back RECORD_BYTES, which its session took
   // for it, and what it took for its fields and body when it ends.
   Http2Stream(const std::weak_ptr<Http2Session>& session, const Ref<Service::Logger>& logger,
               const Http2SvcConfig& config, const std::shared_ptr<ConnectionHold>& hold = nullptr);
   ~Http2Stream() override;
   Http2Stream(const Http2Stream&) = delete;
   Http2Stream& operator=(const Http2Stream&) = delete;

   // The session's read path; the layer lock is held.
   void BindInbound(int32_t streamId);
   // False, and the field dropped, when the connection's hold cannot take it.
   bool OnHeader(const std::string& name, const std::string& value);
   // True when the frame ended the head (a later HEADERS frame carries trailers).
   bool OnFrame(bool endHeaders, bool endStream);
   // The stream's new receive window: 16344 minus the bytes still buffered;
   // REFUSED_DATA, and the bytes dropped, when the connection's hold cannot
   // take the room they need.
   int32_t OnData(const uint8_t* data, size_t count);
   static constexpr int32_t REFUSED_DATA = INT32_MIN;
   void OnDataSent(int64_t count);
   void OnReset(const std::string& reason, bool refused);
   // Ends a pending read with 0 bytes; false when none was pending.
   bool EndPendingRead();
   // Only for a stream whose states allow it and with no read pending.
   void ResetForReuse();
   Ref<Http2ServerTransaction> CreateServerTransaction();

   // The layer's data source; the layer lock is held.
   std::pair<int32_t, int32_t> ProvideData(char* buffer, int32_t capacity) override;

   // Throws IOException "Connection closed by peer." when the session is gone.
   std::shared_ptr<Http2Session> GetSession();
   // Holder stays referenced until the completion ran.
   void AsyncRead(void* destination, int32_t length, const ReadCompletion& completion,
                  const Ref<Object>& holder);
   // A session that is gone leaves the stream reset: nothing is submitted.
   void SubmitHeaders(bool hasBody);
   // May block the caller at maxWriteBuffer buffered bytes.
   void BufferResponse(const char* data, uint64_t length);
   void SendContinue();
   void SendError(const HttpStatus& status, const char* body, uint64_t length);

   // The common start of the client transactions: both states Idle, the
   // session's bindings in the descriptor, OutboundState Open.
   void PrepareClientTransaction();
   // The client transactions over this stream; they keep it and its descriptor.
   Ref<Http2ClientTransaction> CreateClientTransaction();
   Ref<Http2ClientPoolTransaction> CreateClientPoolTransaction();
   // The stream's own request; provider must be this stream.
   void SubmitRequest(DataProvider* provider, const HeaderMap& headers, bool bodyComplete,
                      const ResponseCallback& callback);
   // A request whose body comes from another provider; false without a stream id.
   bool SubmitPoolRequest(DataProvider* provider, const HeaderMap& headers,
                          const ResponseCallback& callback);

   // The operations the transactions call.
   void SetResponseHeader(const std::string& name, const std::string& value);
   void RemoveResponseHeader(const std::string& name);
   void AddResponseCookie(const Ref<Cookie>& cookie);
   void AddOrReplaceResponseCookie(const Ref<Cookie>& cookie);
   // -1 at the end of the body.
   int32_t Read(void* destination, int32_t length);
   // The same, waiting at most timeoutMicros (negative: no bound) for bytes;
   // TimeoutException when none came in time.
   int32_t Read(void* destination, int32_t length, int64_t timeoutMicros);
   // True when the declared length has been reached.
   bool Write(const char* bytes, uint64_t length);
   void AsyncWrite(const char* bytes, uint64_t length, const WriteCompletion& completion);
   bool IsDeclaredLengthReached() const;
   // Never throws for a session that is gone: the stream counts as reset.
   void Complete();
   // Test seam: runs in Complete() and SendContinue() once they have taken
   // the outbound state, and before they ask for the session (null: nothing).
   using SessionUseObserver = void (*)(Http2Stream& stream);
   static void SetSessionUseObserver(SessionUseObserver observer);
   static SessionUseObserver GetSessionUseObserver();
   void SendRstStream(uint32_t errorCode);
   void Abort();
   void OnTransactionDestroyed();
   void SubmitOwnRequest(bool bodyComplete, const ResponseCallback& callback);

   int32_t GetStreamId() const { return streamId_.load(); }
   const std::shared_ptr<ConnectionHold>& GetHold() const { return hold_; }
   int32_t GetInboundState() const { return inboundState_.load(); }
   int32_t GetOutboundState() const { return outboundState_.load(); }
   const std::shared_ptr<RequestDescriptor>& GetDescriptor() const { return descriptor_; }
   void SetStatus(const HttpStatus& status) { status_ = status; }
   // Nothing waits to be read.
   bool IsInboundBufferEmpty();
   // When the response body last moved (the handler handed bytes or its end,
   // or bytes went out), while bytes or the end still wait to go; else -1.
   int64_t GetWaitingOutputSinceUs();
   // The handler still holds the answer: it has not handed its end, and each
   // byte it handed has gone to the session. Else the answer waits only on
   // its way out.
   bool IsAnswerWithHandler();
   // Its request waits for one of the threads of callers without
   // credentials: no handler holds its answer yet.
   void SetWaitingForThread(bool waiting) { waitingForThread_.store(waiting); }
   // When the answer first had something to go (-1 before), and the octets
   // of it gone to the session since; the layer lock is held.
   int64_t GetOutputStartUs() const { return outputStartUs_.load(); }
   int64_t GetSentBytes() const { return bytesSent_; }
   // The request was authenticated: its answer gets the authenticated write
   // time-out, and so do its session's writes from now on.
   void MarkAuthenticated();
   bool IsAuthenticated() const { return authenticated_.load(); }

private:
   struct PendingRead {
      char* destination = nullptr;
      int32_t capacity = 0;
      ReadCompletion completion;
      Ref<Object> holder;
   };
   struct HeldWrite {
      WriteCompletion completion;
      uint64_t length = 0;
   };
   // Bytes appended at the back and taken from the front.
   class ByteQueue {
   public:
      void Append(const char* data, size_t length);
      // Copies and consumes up to length bytes; the count.
      size_t Take(char* destination, size_t length);
      size_t Size() const { return bytes_.size() - start_; }
      bool Empty() const { return Size() == 0; }
      size_t Capacity() const { return bytes_.capacity(); }
      // What appending length octets will take beyond the present capacity.
      size_t GrowthFor(size_t length) const;
      void Clear();

   private:
      std::vector<char> bytes_;
      size_t start_ = 0;
   };

   void ParsePath(const std::string& value);
   // Copies up to length buffered bytes; (count, new window).
   std::pair<int32_t, int32_t> ReadBuffered(char* destination, int32_t length);
   bool CompareAndSetOutbound(int32_t expected, int32_t desired);
   void PostRead(PendingRead& read, Exception* error, int32_t count);
   void PostWrite(HeldWrite& write, Exception* error, bool flag);
   void PostResponseCallback(ResponseCallback& callback, Exception* error, bool endStream);
   // Nothing more goes out: the body is dropped and a held write fails.
   void ResetOutbound();
   // The handler handed the body bytes or its end: the session checks that
   // they can go.
   void NoteOutputHanded();

   // Waits while the outbound buffer is full, as the write gate lets it.
   void WaitForRoom();
   // Resets the stream whose answer may not wait for its peer.
   void ResetForAShutWindow();
   // Moves the held count to the inbound buffer's capacity; inboundLock_ held.
   void HoldInboundCapacity();
   // Gives back what the fields and the body took.
   void ReleaseHeld();

   std::weak_ptr<Http2Session> session_;
   Ref<Service::Logger> logger_;
   const std::shared_ptr<ConnectionHold> hold_;
   // What the fields took, and the inbound buffer's capacity as held.
   int64_t heldFieldBytes_ = 0;
   size_t heldInboundCapacity_ = 0;
   std::atomic<int32_t> streamId_;
   const uint32_t flushWatermark_;
   const uint32_t maxWriteBuffer_;
   // The gate of the service's answers to callers without credentials.
   const std::shared_ptr<StrangerWriteWaits> strangerWriteWaits_;

   std::atomic<int32_t> inboundState_;
   Ref<System::WaitableObjectImpl> inboundLock_;
   ByteQueue inboundBuffer_;
   std::shared_ptr<RequestDescriptor> descriptor_;
   PendingRead pendingRead_;

   HeldWrite writeCompletion_;
   HttpStatus status_;
   HeaderMap responseHeaders_;
   CookieList responseCookies_;
   std::atomic<int32_t> outboundState_;
   Ref<System::WaitableObjectImpl> outboundLock_;
   ByteQueue outboundBuffer_;
   int64_t remainingContentLength_;
   int64_t bytesSent_;
   bool hasContentLength_;
   bool paused_;
   // -1 while no response body is under way.
   std::atomic<int64_t> outputMovedUs_;
   std::atomic<bool> authenticated_{false};
   std::atomic<bool> waitingForThread_{false};
   std::atomic<int64_t> outputStartUs_{-1};
   ResponseCallback responseCallback_;
};

} // namespace Http
} // namespace Lattix
