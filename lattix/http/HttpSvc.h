#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lattix/http/ConnectionTable.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/main/AtomicRef.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/system/ServerSocket.h"
#include "lattix/system/Stream.h"

namespace Lattix {
namespace Http {

// The server side: one listening socket, the handlers by path, the accept loop
// and the hand-over of each connection to a connection filter.
class HttpSvc : public virtual Object {
public:
   virtual void Start() = 0;
   virtual void Stop() = 0;
   virtual void SetDefaultRequestHandler(const Ref<RequestHandler>& handler) = 0;
   // Not counted.
   virtual RequestHandler* GetDefaultRequestHandler() = 0;
   virtual void AddRequestHandler(const std::string& path, const Ref<RequestHandler>& handler) = 0;
   // Microseconds.
   virtual int64_t GetReadTimeout() = 0;
   virtual int64_t GetWriteTimeout() = 0;
   virtual int64_t GetAuthenticatedReadTimeout() = 0;
   virtual int64_t GetAuthenticatedWriteTimeout() = 0;
   // Bounds the open connections (0: no bound, the default); before Start.
   virtual void SetMaxConnections(size_t limit) = 0;
   // The bound's table (null without a bound), for another service to share.
   virtual std::shared_ptr<ConnectionTable> GetConnectionTable() = 0;
   // Counts the open connections in another service's table, against its
   // bound, so that two ports a local caller reaches hold no more between
   // them than one (null: no bound); before Start.
   virtual void ShareConnectionTable(const std::shared_ptr<ConnectionTable>& table) = 0;
   // Open connections counted against the bound; 0 without one.
   virtual size_t GetConnectionCount() = 0;
   // What the bounded connections hold for their callers beyond each one's own; 0 without a bound.
   virtual int64_t GetHeldBytesForTests() = 0;

protected:
   virtual ~HttpSvc() = default;
};

// Takes over an accepted connection once its first bytes have arrived. The
// HTTP/2 configuration and the default handler may be null. May throw
// Lattix::Exception.
using ConnectionFilter = std::function<void(
   const Ref<System::Stream>& stream, const Ref<HttpSvcConfig>& config,
   const Ref<Http2SvcConfig>& http2Config, const Ref<Service::Logger>& logger,
   const std::shared_ptr<RequestHandlerMap>& handlers,
   const Ref<RequestHandler>& defaultRequestHandler)>;

Ref<HttpSvc> CreateHttpSvcWithFilter(const Ref<System::ServerSocket>& socket,
                                     const Ref<Service::Logger>& logger,
                                     const std::vector<SecurityHeaderSpec>& securityHeaders,
                                     const ConnectionFilter& filter);
// HTTP/1.1 and HTTP/2 on one port, told apart by the connection preface.
Ref<HttpSvc> CreateHttpSvc(const Ref<System::ServerSocket>& socket,
                           const Ref<Service::Logger>& logger,
                           const std::vector<SecurityHeaderSpec>& securityHeaders);
Ref<HttpSvc> CreateHttp1OnlySvc(const Ref<System::ServerSocket>& socket,
                                const Ref<Service::Logger>& logger,
                                const std::vector<SecurityHeaderSpec>& securityHeaders);

// Reads the first 24 octets: the preface starts HTTP/2, anything else HTTP/1.1.
void SelectProtocolFilter(const Ref<System::Stream>& stream, const Ref<HttpSvcConfig>& config,
                          const Ref<Http2SvcConfig>& http2Config,
                          const Ref<Service::Logger>& logger,
                          const std::shared_ptr<RequestHandlerMap>& handlers,
                          const Ref<RequestHandler>& defaultRequestHandler);
// Starts an HTTP/1.1 connection at once.
void Http1OnlyFilter(const Ref<System::Stream>& stream, const Ref<HttpSvcConfig>& config,
                     const Ref<Http2SvcConfig>& http2Config, const Ref<Service::Logger>& logger,
                     const std::shared_ptr<RequestHandlerMap>& handlers,
                     const Ref<RequestHandler>& defaultRequestHandler);

// Where a connection that sent the HTTP/2 preface goes, with its 24 octets.
void ContinueWithHttp2(const Ref<System::Stream>& stream, const Ref<Http2SvcConfig>& http2Config,
                       const Ref<Service::Logger>& logger,
                       const std::shared_ptr<RequestHandlerMap>& handlers,
                       const Ref<RequestHandler>& defaultRequestHandler, const char* octets,
                       size_t length);

class HttpSvcImpl : public HttpSvc, public ObjectImpl {
public:
   enum OpState : int32_t {
      NOT_READY = 1,
      READY = 2,
      STARTED = 3,
      STOPPED = 4,
   };

   HttpSvcImpl(const Ref<System::ServerSocket>& socket, const Ref<Service::Logger>& logger,
               const std::vector<SecurityHeaderSpec>& securityHeaders,
               const ConnectionFilter& filter);

   std::string ToString() const override;
   void Start() override;
   void Stop() override;
   void SetDefaultRequestHandler(const Ref<RequestHandler>& handler) override;
   RequestHandler* GetDefaultRequestHandler() override;
   void AddRequestHandler(const std::string& path, const Ref<RequestHandler>& handler) override;
   int64_t GetReadTimeout() override;
   int64_t GetWriteTimeout() override;
   int64_t GetAuthenticatedReadTimeout() override;
   int64_t GetAuthenticatedWriteTimeout() override;
   void SetMaxConnections(size_t limit) override;
   std::shared_ptr<ConnectionTable> GetConnectionTable() override;
   void ShareConnectionTable(const std::shared_ptr<ConnectionTable>& table) override;
   size_t GetConnectionCount() override;
   int64_t GetHeldBytesForTests() override;

   static const char* GetOpStateName(int32_t state);

protected:
   ~HttpSvcImpl() override;

private:
   void AcceptNext();
   void OnAcceptDone(System::ServerSocket* socket, Exception* error);
   void OnStreamAccepted(System::Stream* stream, Exception* error);
   void OnFirstData(System::Stream* stream, Exception* error);
   void BecomeReadyIfPossible();
   void CheckNotStarted() const;
   std::shared_ptr<RequestHandlerMap> GetHandlers() const;

   Ref<Service::Logger> _logger;
   AtomicRef<System::ServerSocket> _socket;
   ConnectionFilter _connectionFilter;
   // Both replaced whole (never changed in place): a stopped service's open
   // connections may still read them.
   AtomicRef<RequestHandler> _defaultRequestHandler;
   std::shared_ptr<RequestHandlerMap> _handlers;
   int64_t _readTimeoutUs;
   int64_t _writeTimeoutUs;
   int64_t _authenticatedReadTimeoutUs;
   int64_t _authenticatedWriteTimeoutUs;
   int64_t _acceptDelayUs;
   int64_t _maxHeldBytes = ConnectionTable::DEFAULT_MAX_HELD_BYTES;
   int32_t _opState;
   Ref<HttpSvcConfig> _config;
   Ref<Http2SvcConfig> _http2Config;
   Ref<Service::Logger> _connectionLogger;
   std::shared_ptr<ConnectionTable> _connections;
};

// A connection that failed or ended before its first octets told its
// protocol; through the throttle of its reason, as its caller may repeat it.
void LogPrefetchFailure(Service::Logger* logger, const Object* stream, Exception* error);

// The HTTP/2 connection preface.
constexpr char HTTP2_PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t HTTP2_PREFACE_LENGTH = sizeof(HTTP2_PREFACE) - 1;

// Reads a connection's first octets until they either are the HTTP/2 preface
// or differ from it, then hands them to one of its two continuations. Lives
// through a shared pointer while a read is pending.
template <class StreamType>
class ProtocolSelector : public std::enable_shared_from_this<ProtocolSelector<StreamType>> {
public:
   using Continuation = std::function<void(const char* octets, size_t length)>;

   ProtocolSelector(const Ref<StreamType>& stream, const Ref<Service::Logger>& logger,
                    const Continuation& http1Continuation, const Continuation& http2Continuation)
      : _stream(stream),
        _logger(logger),
        _http1Continuation(http1Continuation),
        _http2Continuation(http2Continuation),
        _buffer(),
        _filled(0)
   {
   }

   void AsyncSelectProtocol()
   {
      std::shared_ptr<ProtocolSelector> self = this->shared_from_this();
      _stream->AsyncRead(_buffer + _filled, static_cast<int32_t>(HTTP2_PREFACE_LENGTH - _filled),
                         [self](System::Stream*, Exception* error, int32_t count) {
                            self->OnOctets(error, count);
                         });
   }

private:
   void OnOctets(Exception* error, int32_t count)
   {
      if (error != nullptr || count <= 0) {
         LogPrefetchFailure(_logger.Get(), _stream.Get(), error);
         return;
      }
      _filled = static_cast<uint8_t>(_filled + count);
      if (_filled < HTTP2_PREFACE_LENGTH && std::memcmp(_buffer, HTTP2_PREFACE, _filled) == 0) {
         AsyncSelectProtocol();
         return;
      }
      if (_filled == HTTP2_PREFACE_LENGTH &&
          std::memcmp(_buffer, HTTP2_PREFACE, HTTP2_PREFACE_LENGTH) == 0) {
         _http2Continuation(_buffer, _filled);
         return;
      }
      _http1Continuation(_buffer, _filled);
   }

   Ref<StreamType> _stream;
   Ref<Service::Logger> _logger;
   Continuation _http1Continuation;
   Continuation _http2Continuation;
   char _buffer[HTTP2_PREFACE_LENGTH];
   uint8_t _filled;
};

} // namespace Http
} // namespace Lattix
