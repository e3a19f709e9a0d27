#include "lattix/http/HttpSvc.h"

#include "lattix/http/Http.h"
#include "lattix/http/Http2Session.h"
#include "lattix/http/HttpConnection.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/system/SystemFactory.h"
#include "lib/misc/FuzzReach.h"

namespace Lattix {
namespace Http {

using Service::Logger;
using System::ServerSocket;
using System::Stream;

namespace {

// Each connection's failure, which its caller can repeat at will, through its reason's throttle.
void LogStreamFailure(Service::LineThrottle& throttle, Logger* logger, const char* format, Stream* stream,
                      const Exception& error, int32_t level = Service::LOG_ERROR)
{
   Service::LogThrottled(throttle, logger, level, format, static_cast<const Object*>(stream), error);
}

Service::LineThrottle& TransactionFailures()
{
   static Service::LineThrottle throttle;
   return throttle;
}

void StartHttp1Connection(const Ref<Stream>& stream, const Ref<HttpSvcConfig>& config,
                          const Ref<Logger>& logger,
                          const std::shared_ptr<RequestHandlerMap>& handlers,
                          const Ref<RequestHandler>& defaultRequestHandler, const char* octets,
                          size_t length)
{
   Ref<HttpConnection> connection(
      new HttpConnection(stream, config, logger, handlers, defaultRequestHandler));
   connection->StartRequest(false, octets, length);
}

// A server's next stream identifiers are even: 1 cannot be applied, nor any
// value beyond 31 bits. 0 or less leaves the choice to the session.
void CheckStartStreamId(const Http2SvcConfig* config)
{
   if (config == nullptr) {
      return;
   }
   int64_t start = config->startStreamId;
   if (start == 1 || start > INT32_MAX) {
      throw InvalidArgumentException(FormatToString(
         "Configuration key lattix/http/http2/startStreamId must be 0 or less, or from 2 to %1: %2",
         static_cast<int64_t>(INT32_MAX), start));
   }
}

} // namespace

HttpSvcImpl::HttpSvcImpl(const Ref<ServerSocket>& socket, const Ref<Logger>& logger,
                         const std::vector<SecurityHeaderSpec>& securityHeaders,
                         const ConnectionFilter& filter)
   : _socket(socket),
     _connectionFilter(filter),
     _handlers(std::make_shared<RequestHandlerMap>()),
     _readTimeoutUs(0),
     _writeTimeoutUs(0),
     _authenticatedReadTimeoutUs(0),
     _authenticatedWriteTimeoutUs(0),
     _acceptDelayUs(1000000),
     _opState(NOT_READY)
{
   Logger* parent = logger.IsNull() ? Service::GetDefaultLogger() : logger.Get();
   _logger = parent->CreateChild(FormatToString("%1.%2", parent->GetComponentName(), "HTTPService"));

   HttpSvcSettings settings;
   ReadHttpSvcSettings(nullptr, _logger.Get(), securityHeaders, settings);
   _readTimeoutUs = settings.readTimeoutUs;
   _writeTimeoutUs = settings.writeTimeoutUs;
   _authenticatedReadTimeoutUs = settings.authenticatedReadTimeoutUs;
   _authenticatedWriteTimeoutUs = settings.authenticatedWriteTimeoutUs;
   _acceptDelayUs = settings.acceptDelayUs;
   _maxHeldBytes = settings.maxHeldBytes;
   _config = settings.config;
   _http2Config = settings.http2Config;
   CheckStartStreamId(_http2Config.Get());
   Logger* configLogger = _config->logger.Get();
   _connectionLogger = configLogger->CreateChild(
      FormatToString("%1.HttpConnection", configLogger->GetComponentName()));
}

HttpSvcImpl::~HttpSvcImpl() = default;

const char* HttpSvcImpl::GetOpStateName(int32_t state)
{
   switch (state) {
   case NOT_READY:
      return "not-ready";
   case READY:
      return "ready";
   case STARTED:
      return "started";
   case STOPPED:
      return "stopped";
   }
   return "unknown";
}

std::string HttpSvcImpl::ToString() const
{
   try {
      std::string text;
      text.reserve(128);
      text += FormatToString("HttpSvcImpl @0x%1", static_cast<const void*>(this));
      text += " {";
      text += FormatToString("_logger=0x%1", static_cast<const void*>(_logger.Get()));
      text += FormatToString(", _socket=0x%1", static_cast<const void*>(_socket.Get().Get()));
      text += FormatToString(", _defaultRequestHandler=0x%1",
                             static_cast<const void*>(_defaultRequestHandler.Get().Get()));
      text += FormatToString(", _opState=%1", GetOpStateName(_opState));
      text += " }";
      return text;
   } catch (...) {
      return "HttpSvcImpl";
   }
}

void HttpSvcImpl::Start()
{
   LATTIX_ASSERT(_opState != STOPPED);
   if (_opState == STARTED) {
      if (LATTIX_LOG_ENABLED(_logger, Service::LOG_INFO)) {
         Logger::Log(_logger.Get(), Service::LOG_INFO, "Request to start ignored, already started");
      }
      return;
   }
   Ref<ServerSocket> socket = _socket.Get();
   if (socket.IsNull()) {
      throw Exception("ServerSocket not set");
   }
   if (_opState == NOT_READY) {
      throw Exception("No RequestHandler has been set");
   }
   AcceptNext();
   _opState = STARTED;
   if (LATTIX_LOG_ENABLED(_logger, Service::LOG_INFO)) {
      Logger::Log(_logger.Get(), Service::LOG_INFO, "Http Service started; %1", socket);
   }
}

void HttpSvcImpl::Stop()
{
   Ref<ServerSocket> socket = _socket.Get();
   if (LATTIX_LOG_ENABLED(_logger, Service::LOG_INFO)) {
      Logger::Log(_logger.Get(), Service::LOG_INFO, "Stopping Http Service; %1, %2",
                  GetOpStateName(_opState), socket);
   }
   if (_opState == STOPPED) {
      return;
   }
   // Cleared before the close, so that the cancelled accept ends the chain.
   _socket.Set(Ref<ServerSocket>());
   if (!socket.IsNull()) {
      socket->Close();
   }
   _opState = STOPPED;
   if (!_config.IsNull()) {
      _config->strangerDispatches->DropWaiting();
   }
   if (!_http2Config.IsNull()) {
      _http2Config->strangerDispatches->DropWaiting();
   }
}

void HttpSvcImpl::CheckNotStarted() const
{
   if (_opState == STARTED) {
      throw AlreadyInitializedException();
   }
}

void HttpSvcImpl::BecomeReadyIfPossible()
{
   if (_opState != STOPPED && !_socket.Get().IsNull()) {
      _opState = READY;
   }
}

void HttpSvcImpl::SetDefaultRequestHandler(const Ref<RequestHandler>& handler)
{
   CheckNotStarted();
   _defaultRequestHandler.Set(handler);
   BecomeReadyIfPossible();
}

RequestHandler* HttpSvcImpl::GetDefaultRequestHandler()
{
   return _defaultRequestHandler.Get().Get();
}

void HttpSvcImpl::AddRequestHandler(const std::string& path, const Ref<RequestHandler>& handler)
{
   CheckNotStarted();
   // A new map, swapped in whole: connections of a stopped service may be reading the old one.
   auto handlers = std::make_shared<RequestHandlerMap>(*GetHandlers());
   (*handlers)[path] = handler;
   std::atomic_store(&_handlers, handlers);
   BecomeReadyIfPossible();
}

std::shared_ptr<RequestHandlerMap> HttpSvcImpl::GetHandlers() const
{
   return std::atomic_load(&_handlers);
}

int64_t HttpSvcImpl::GetReadTimeout()
{
   return _readTimeoutUs;
}

int64_t HttpSvcImpl::GetWriteTimeout()
{
   return _writeTimeoutUs;
}

int64_t HttpSvcImpl::GetAuthenticatedReadTimeout()
{
   return _authenticatedReadTimeoutUs;
}

int64_t HttpSvcImpl::GetAuthenticatedWriteTimeout()
{
   return _authenticatedWriteTimeoutUs;
}

void HttpSvcImpl::SetMaxConnections(size_t limit)
{
   CheckNotStarted();
   _connections = limit == 0 ? nullptr : std::make_shared<ConnectionTable>(limit, _logger, _maxHeldBytes);
   if (limit > 0 && LATTIX_LOG_ENABLED(_logger, Service::LOG_INFO)) {
      Logger::Log(_logger.Get(), Service::LOG_INFO, "Open connections bounded to %1", static_cast<uint64_t>(limit));
   }
}

std::shared_ptr<ConnectionTable> HttpSvcImpl::GetConnectionTable()
{
   return _connections;
}

void HttpSvcImpl::ShareConnectionTable(const std::shared_ptr<ConnectionTable>& table)
{
   CheckNotStarted();
   _connections = table;
   if (table && LATTIX_LOG_ENABLED(_logger, Service::LOG_INFO)) {
      Logger::Log(_logger.Get(), Service::LOG_INFO, "Open connections bounded to %1 with another service's",
                  static_cast<uint64_t>(table->GetLimit()));
   }
}

size_t HttpSvcImpl::GetConnectionCount()
{
   return _connections ? _connections->Count() : 0;
}

int64_t HttpSvcImpl::GetHeldBytesForTests()
{
   return _connections ? _connections->GetHeldBeyond() : 0;
}

void HttpSvcImpl::AcceptNext()
{
   Ref<ServerSocket> socket = _socket.Get();
   if (socket.IsNull()) {
      if (LATTIX_LOG_ENABLED(_logger, Service::LOG_INFO)) {
         Logger::Log(_logger.Get(), Service::LOG_INFO, "Socket closed, not issuing another Accept");
      }
      return;
   }
   Ref<HttpSvcImpl> self(this);
   socket->AsyncAcceptEx(
      [self](ServerSocket* accepting, Exception* error) { self->OnAcceptDone(accepting, error); },
      [self](Stream* stream, Exception* error) { self->OnStreamAccepted(stream, error); });
}

void HttpSvcImpl::OnAcceptDone(ServerSocket* socket, Exception* error)
{
   if (error == nullptr) {
      AcceptNext();
      return;
   }
   if (LATTIX_LOG_ENABLED(_logger, Service::LOG_ERROR)) {
      Logger::Log(_logger.Get(), Service::LOG_ERROR, "Failed to accept connection; %1, %2",
                  static_cast<const Object*>(socket), error);
   }
   Ref<HttpSvcImpl> self(this);
   Ref<System::ScheduledItem> timer;
   System::GetThreadPool()->ScheduleIO([self](System::ScheduledItem*) { self->AcceptNext(); },
                                       _acceptDelayUs, timer);
}

void HttpSvcImpl::OnStreamAccepted(Stream* stream, Exception* error)
{
   if (error != nullptr) {
      if (stream != nullptr) {
         static Service::LineThrottle throttle;
         LogStreamFailure(throttle, _logger.Get(), "Failed to accept stream; %1, %2", stream, *error);
      }
      return;
   }
   if (stream == nullptr) {
      if (LATTIX_LOG_ENABLED(_logger, Service::LOG_ERROR)) {
         Logger::Log(_logger.Get(), Service::LOG_ERROR,
                     "Accepted connection with null stream; no read scheduled");
      }
      return;
   }
   Ref<Stream> admitted(stream);
   if (_connections) {
      admitted = _connections->Admit(admitted);
      if (admitted.IsNull()) {
         return;
      }
      stream = admitted.Get();
   }
   try {
      // The stream keeps one text and level for both time-outs: the read's, set
      // last, is the one a silent client meets.
      stream->SetWriteTimeout(_writeTimeoutUs, Service::LOG_WARNING,
                              "Timed out sending HTTP response.");
      stream->SetReadTimeout(_readTimeoutUs, Service::LOG_WARNING, "HTTP client never sent a request.");
      Ref<HttpSvcImpl> self(this);
      Ref<Stream> held(stream);
      stream->AsyncRead(nullptr, 0, [self, held](Stream*, Exception* readError, int32_t) {
         self->OnFirstData(held.Get(), readError);
      });
   } catch (const Exception& failure) {
      static Service::LineThrottle throttle;
      LogStreamFailure(throttle, _logger.Get(), "First read failed; %1, %2", stream, failure);
   }
}

void HttpSvcImpl::OnFirstData(Stream* stream, Exception* error)
{
   if (error != nullptr) {
      // The caller's reset is its own doing, not an error of the server's.
      static Service::LineThrottle throttle;
      LogStreamFailure(throttle, _logger.Get(), "Failed to read request; %1, %2", stream, *error,
                       IsResetByPeer(error) ? Service::LOG_INFO : Service::LOG_ERROR);
      return;
   }
   try {
      _connectionFilter(Ref<Stream>(stream), _config, _http2Config, _connectionLogger, GetHandlers(),
                        _defaultRequestHandler.Get());
   } catch (const Exception& failure) {
      LogStreamFailure(TransactionFailures(), _logger.Get(), "HTTP Transaction failed; %1, %2", stream, failure);
   }
}

Ref<HttpSvc> CreateHttpSvcWithFilter(const Ref<ServerSocket>& socket, const Ref<Logger>& logger,
                                     const std::vector<SecurityHeaderSpec>& securityHeaders,
                                     const ConnectionFilter& filter)
{
   return Ref<HttpSvc>(new HttpSvcImpl(socket, logger, securityHeaders, filter));
}

Ref<HttpSvc> CreateHttpSvc(const Ref<ServerSocket>& socket, const Ref<Logger>& logger,
                           const std::vector<SecurityHeaderSpec>& securityHeaders)
{
   return CreateHttpSvcWithFilter(socket, logger, securityHeaders, &SelectProtocolFilter);
}

Ref<HttpSvc> CreateHttp1OnlySvc(const Ref<ServerSocket>& socket, const Ref<Logger>& logger,
                                const std::vector<SecurityHeaderSpec>& securityHeaders)
{
   return CreateHttpSvcWithFilter(socket, logger, securityHeaders, &Http1OnlyFilter);
}

void SelectProtocolFilter(const Ref<Stream>& stream, const Ref<HttpSvcConfig>& config,
                          const Ref<Http2SvcConfig>& http2Config, const Ref<Logger>& logger,
                          const std::shared_ptr<RequestHandlerMap>& handlers,
                          const Ref<RequestHandler>& defaultRequestHandler)
{
   stream->SetReadTimeout(config->readTimeoutUs, Service::LOG_ERROR,
                          "Timed out reading HTTP request.");
   auto http1 = [stream, config, logger, handlers, defaultRequestHandler](const char* octets,
                                                                          size_t length) {
      FUZZ_REACHED("ProtocolSelector::Http1");
      // Runs in the selector's read completion: nothing may pass from here.
      try {
         StartHttp1Connection(stream, config, logger, handlers, defaultRequestHandler, octets,
                              length);
      } catch (const Exception& failure) {
         LogStreamFailure(TransactionFailures(), logger.Get(), "HTTP Transaction failed; %1, %2", stream.Get(),
                          failure);
         stream->Close();
      }
   };
   auto http2 = [stream, http2Config, logger, handlers, defaultRequestHandler](const char* octets,
                                                                               size_t length) {
      FUZZ_REACHED("ProtocolSelector::Http2");
      ContinueWithHttp2(stream, http2Config, logger, handlers, defaultRequestHandler, octets,
                        length);
   };
   auto selector = std::make_shared<ProtocolSelector<Stream>>(stream, logger, http1, http2);
   selector->AsyncSelectProtocol();
}

void Http1OnlyFilter(const Ref<Stream>& stream, const Ref<HttpSvcConfig>& config,
                     const Ref<Http2SvcConfig>&, const Ref<Logger>& logger,
                     const std::shared_ptr<RequestHandlerMap>& handlers,
                     const Ref<RequestHandler>& defaultRequestHandler)
{
   StartHttp1Connection(stream, config, logger, handlers, defaultRequestHandler, nullptr, 0);
}

void ContinueWithHttp2(const Ref<Stream>& stream, const Ref<Http2SvcConfig>& http2Config,
                       const Ref<Logger>& logger, const std::shared_ptr<RequestHandlerMap>& handlers,
                       const Ref<RequestHandler>& defaultRequestHandler, const char* octets,
                       size_t length)
{
   if (http2Config.IsNull()) {
      // The stream closes when its last reference goes.
      static Service::LineThrottle throttle;
      Service::LogThrottled(throttle, logger.Get(), Service::LOG_WARNING,
                            "Received an HTTP/2 preface, but HTTP/2 is disabled through configuration; %1",
                            static_cast<const Object*>(stream.Get()));
      return;
   }
   // Runs in the selector's read completion: nothing may pass from here. From
   // now on the session lives through its own reads, writes and dispatch jobs.
   try {
      std::shared_ptr<Http2Session> session =
         Http2Session::Create(stream, http2Config, logger, handlers, defaultRequestHandler);
      session->ProcessInput(octets, length);
   } catch (const Exception& failure) {
      LogStreamFailure(TransactionFailures(), logger.Get(), "HTTP Transaction failed; %1, %2", stream.Get(),
                       failure);
      stream->Close();
   }
}

void LogPrefetchFailure(Logger* logger, const Object* stream, Exception* error)
{
   // The caller's reset or close: its own doing, not an error of the server's.
   static Service::LineThrottle failed;
   static Service::LineThrottle closed;
   if (error != nullptr) {
      Service::LogThrottled(failed, logger, IsResetByPeer(error) ? Service::LOG_INFO : Service::LOG_ERROR,
                            "Exception while prefetching 24 initial octets; %1, %2", stream, error);
      return;
   }
   Service::LogThrottled(closed, logger, Service::LOG_INFO,
                         "Connection closed remotely while prefetching 24 initial octets; %1", stream);
}

} // namespace Http
} // namespace Lattix
