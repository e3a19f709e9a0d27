#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lattix/http/ConnectionDeadlines.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/WeakLink.h"
#include "lattix/system/Stream.h"

namespace Lattix {

class Exception;

namespace Http {

class HttpSvcConfig;
class Request;
class RequestImpl;
class Response;
class ResponseImpl;

// What the client of the current request can take.
struct ClientCapabilities {
   bool canKeepAlive = false;
   bool understandsChunking = false;
   bool needsContentLength = false;
};

// Serves one HTTP/1.1 connection: reads one request after another, hands each
// to the handler of the longest matching path prefix and, after each
// response, waits for the next request or closes the stream. Held only by its
// pending completions and by the current response.
class HttpConnection : public ObjectImpl {
public:
   HttpConnection(const Ref<System::Stream>& stream, const Ref<HttpSvcConfig>& config,
                  const Ref<Service::Logger>& logger,
                  const std::shared_ptr<RequestHandlerMap>& handlers,
                  const Ref<RequestHandler>& defaultRequestHandler);

   // Begins the next request; octets (length 0: none) are its first bytes.
   void StartRequest(bool authenticated, const char* octets, size_t length);
   // From the response: sent completely (closeStream when it said "close") or aborted (true).
   virtual void ResponseCompleted(bool closeStream);
   virtual void GetClientCapabilities(ClientCapabilities& out);
   // The dispatched request's body has bytes its handler has not read: the
   // response that goes out now must close the connection.
   virtual bool IsRequestBodyUnread();
   virtual void GetConfig(Ref<HttpSvcConfig>& out);
   virtual bool IsAuthenticated();
   virtual int64_t GetReadTimeout();

protected:
   ~HttpConnection() override;

private:
   void ProcessRequest(ResponseImpl* response, RequestImpl* request, Exception* error,
                       bool headerComplete);
   void DispatchRequest(ResponseImpl* response, RequestImpl* request, Exception* error);
   void Dispatch(RequestHandler* handler, RequestImpl* request, ResponseImpl* response);
   // Dispatch of a request that waited for a place of the callers without credentials.
   void DispatchAfterTheWait(RequestHandler* handler, RequestImpl* request, ResponseImpl* response);
   // The connection carried an authenticated request.
   bool IsSignedInConnection();
   // A new request and its response, bound to the stream; only a weak link to the response is kept.
   Ref<ResponseImpl> CreateRequest(Ref<WeakLink>& responseLink);
   // The head read whose completion dispatches the request.
   void ReadHead(const Ref<ResponseImpl>& response, const char* octets, size_t length);
   // Starts the next request at once with the octets that followed the
   // last one, else waits for its first byte.
   void WaitForNextRequest(const char* octets, uint32_t length);
   void StartNextRequest(const char* octets, uint32_t length);
   // The first bytes of the awaited request came: it starts as StartRequest starts one.
   void OnNextRequestBytes();
   // The head's deadline, from its first bytes; ended once the head is read.
   void ArmHeadDeadline();
   void EndHeadDeadline();
   static void ComputeClientCapabilities(Request* request, ClientCapabilities& out);

   Ref<RequestImpl> _request;
   Ref<WeakLink> _response;
   // While the keep-alive wait reads the next head: that request's response,
   // which becomes _response when the first bytes come.
   Ref<WeakLink> _awaitedResponse;
   Ref<System::Stream> _stream;
   bool _authenticated;
   Ref<HttpSvcConfig> _config;
   Ref<Service::Logger> _logger;
   ClientCapabilities _capabilities;
   Ref<RequestHandler> _defaultRequestHandler;
   std::shared_ptr<RequestHandlerMap> _handlers;
   // The dispatched request until its response completes: an unread body rest
   // keeps the connection from being reused.
   Ref<RequestImpl> _servedRequest;
   // The head's deadline and the body's least rate, which the service's
   // timer checks, and the mark of a request being served.
   std::shared_ptr<ConnectionDeadlines::Watch> _watch;
   // The holding of a bounded service's connection; null for any other.
   const std::shared_ptr<ConnectionHold> _hold;
};

// Answers 400 "Invalid UTF-8", before any handler sees it, a request whose
// decoded URI is not valid UTF-8; true when it did. Both protocols check.
bool RefuseInvalidUtf8(const std::string& uri, Response* response);

// The handler of the longest prefix of path (cut at "/", "?" and "#") that the
// map holds. Also used by the HTTP/2 server transactions.
bool LookupHandlerByPrefix(const std::string& path, const RequestHandlerMap& handlers,
                           Ref<RequestHandler>& out, Service::Logger* logger);

} // namespace Http
} // namespace Lattix
