/*
 * Reads HTTP/1.x requests from a stream one after another, picks a handler by URI prefix and
 * decides after each response whether the stream is read again. StartRequest or WaitForNextRequest
 * creates a request and response pair, ReadHead starts the asynchronous read, and its completion
 * enters ProcessRequest, which leads through DispatchRequest to Dispatch. The finished response
 * comes back through ResponseCompleted, which closes the stream or begins the next round. _request
 * is set only while a head is read or awaited, _servedRequest only from dispatch to the end of the
 * response, and both must be empty before the next round.
 */
#include "lattix/http/HttpConnection.h"

#include "lattix/http/ConnectionTable.h"
#include "lattix/posix/Time.h"

#include "lattix/http/Http.h"
#include "lattix/http/HttpSvcConfig.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Session.h"
#include "lattix/main/Tracing.h"
#include "lattix/system/System.h"
#include "lattix/system/SystemFactory.h"
#include "lib/misc/FuzzReach.h"

namespace Lattix {
namespace Http {

using Service::LineThrottle;
using Service::LogThrottled;
using Service::Logger;

namespace {

// The lines a caller can make every connection or request write, each
// through the throttle of its reason.
LineThrottle& ConnectionLostThrottle()
{
   // One throttle shared by all connections; C++ builds a function's static once, even when
   // several threads get here first.
   static LineThrottle throttle;
   return throttle;
}

// A dispatch that failed, at once or after its wait for a place.
LineThrottle& DispatchFailedThrottle()
{
   static LineThrottle throttle;
   return throttle;
}

// Puts the thread's tracing span back at the end of a scope that ran without it.
class DetachedSpan {
public:
   // Takes the span off the thread, so that work started within the scope does not inherit it.
   DetachedSpan() : span_(nullptr) { Kwl::TakeCurrentSpan(span_); }
   // Runs on an exception too: a head read that throws still leaves the thread with its span.
   ~DetachedSpan() { Kwl::SetCurrentSpan(span_); }
   // A copy would put the same span back a second time, at the end of another scope.
   DetachedSpan(const DetachedSpan&) = delete;
   DetachedSpan& operator=(const DetachedSpan&) = delete;

private:
   Kwl::TransparentSpan* span_;
};

} // namespace

// The stream stays registered with the service's deadlines as long as the connection lives; the
// destructor ends that. No request exists yet, StartRequest creates the first.
HttpConnection::HttpConnection(const Ref<System::Stream>& stream, const Ref<HttpSvcConfig>& config,
                               const Ref<Logger>& logger,
                               const std::shared_ptr<RequestHandlerMap>& handlers,
                               const Ref<RequestHandler>& defaultRequestHandler)
   : _stream(stream),
     _authenticated(false),
     _config(config),
     _logger(logger),
     _defaultRequestHandler(defaultRequestHandler),
     _handlers(handlers),
     _watch(config->deadlines->Register(stream, logger, GetConnectionMark(stream.Get()))),
     _hold(GetConnectionHold(stream.Get()))
{
}

HttpConnection::~HttpConnection()
{
   // _config is a member and is released only after this body, so the deadlines can still be
   // reached here.
   _config->deadlines->Unregister(_watch);
}

// No head read may be under way, since a second one would overwrite _request. The order counts:
// GetReadTimeout looks at _authenticated, so the flag is set before it, and the deadline is armed
// before ReadHead, because ProcessRequest settles it and a read that completed at once would
// otherwise leave it running.
void HttpConnection::StartRequest(bool authenticated, const char* octets, size_t length)
{
   LATTIX_ASSERT(!_stream.IsNull());
   LATTIX_ASSERT(_request.IsNull());
   Ref<ResponseImpl> response = CreateRequest(_response);
   _authenticated = authenticated;
   _stream->SetReadTimeout(GetReadTimeout(), Service::LOG_ERROR, "Timed out reading HTTP request.");
   ArmHeadDeadline();
   ReadHead(response, octets, length);
}

void HttpConnection::ArmHeadDeadline()
{
   // The monotonic clock keeps the deadline in place when the wall clock is set.
   _watch->HeadStarted(System::GetMonotonicTimeMicros());
}

void HttpConnection::EndHeadDeadline()
{
   _watch->Settle();
}

// The response holds the connection strongly, so the connection keeps only a weak link back; two
// strong references would form a cycle and neither object would be freed. The caller chooses the
// link: _response for a request that starts now, _awaitedResponse for one still waited for.
Ref<ResponseImpl> HttpConnection::CreateRequest(Ref<WeakLink>& responseLink)
{
   _request = new RequestImpl();
   Ref<ResponseImpl> response(new ResponseImpl(Ref<HttpConnection>(this)));
   response->GetWeakLink(responseLink);
   _request->SetStream(_stream.Get());
   response->SetStream(_stream);
   return response;
}

__attribute__((always_inline)) inline void HttpConnection::ReadHead(const Ref<ResponseImpl>& response,
                                                                 const char* octets, size_t length)
{
   // The completion owns both the connection and the response, which keeps them alive while the
   // read is pending. Nothing else needs to hold the connection between two requests.
   Ref<HttpConnection> self(this);
   RequestImpl::HeadCompletion completion = [self, response](RequestImpl* request, Exception* error,
                                                             bool complete) {
      self->ProcessRequest(response.Get(), request, error, complete);
   };
   try {
      // Three ways to read: bytes already at hand are parsed first, a keep-alive wait also asks to
      // be told of its first bytes, and a plain start needs neither.
      if (length > 0) {
         _request->AsyncReadHeader(octets, static_cast<uint32_t>(length), completion);
      } else if (!_awaitedResponse.IsNull()) {
         // The completion holds the connection while the read is pending.
         HttpConnection* connection = this;
         _request->AsyncReadHeader(completion, [connection] { connection->OnNextRequestBytes(); });
      } else {
         _request->AsyncReadHeader(completion);
      }
   } catch (...) {
      // No completion will empty these after a throw. A _request left behind would trip the
      // assertion at the next start, and a leftover _awaitedResponse would make a later failure
      // look like one of the idle wait.
      _request = nullptr;
      _awaitedResponse = nullptr;
      throw;
   }
}

int64_t HttpConnection::GetReadTimeout()
{
   // In microseconds. The choice is made anew at each call, so a login during one request already
   // lengthens or shortens the wait for the next.
   return IsAuthenticated() ? _config->authenticatedReadTimeoutUs : _config->readTimeoutUs;
}

bool HttpConnection::IsAuthenticated()
{
   // The flag speaks for earlier requests whose response may be gone by now. Without it the answer
   // comes from the session of the current response, and a missing response, session or login data
   // each count as not authenticated.
   if (_authenticated) {
      return true;
   }
   Ref<ResponseImpl> response;
   if (_response.IsNull() || !_response->GetStrongRef(response)) {
      return false;
   }
   Session* session = response->GetSession();
   if (session == nullptr) {
      return false;
   }
   Ref<SessionAuthData> user;
   session->GetAuthData(user);
   return !user.IsNull();
}

void HttpConnection::GetClientCapabilities(ClientCapabilities& out)
{
   out = _capabilities;
}

bool HttpConnection::IsRequestBodyUnread()
{
   // False as well when nothing is dispatched: before DispatchRequest has accepted a request and
   // after ResponseCompleted has emptied _servedRequest.
   return !_servedRequest.IsNull() && !_servedRequest->IsBodyComplete();
}

void HttpConnection::GetConfig(Ref<HttpSvcConfig>& out)
{
   out = _config;
}

void HttpConnection::ComputeClientCapabilities(Request* request, ClientCapabilities& out)
{
   // out is the connection's _capabilities and still holds the values of the previous request, so
   // each field is written on both paths.
   out.needsContentLength = false;
   std::string connection;
   bool hasConnection = request->GetHeader("Connection", connection);
   // The default turns with the version: without a Connection header a 1.0 request gets
   // canKeepAlive false and a 1.1 request gets true.
   if (request->GetVersion() < HTTP_VERSION_1_1) {
      out.understandsChunking = false;
      // A 1.0 peer or proxy may not know the transfer coding the body came in,
      // and take its end elsewhere: nothing more is read from the connection.
      std::string encoding;
      out.canKeepAlive = hasConnection && connection == "Keep-Alive" &&
                         !request->GetHeader("Transfer-Encoding", encoding);
   } else {
      out.understandsChunking = true;
      out.canKeepAlive = !(hasConnection && connection == "close");
   }
}

void HttpConnection::ProcessRequest(ResponseImpl* response, RequestImpl* request, Exception* error,
                                    bool headerComplete)
{
   LATTIX_ASSERT(!_request.IsNull());
   Ref<RequestImpl> finished;
   // _request is emptied before the handler can run. A handler may finish its response within the
   // call, and ResponseCompleted then starts the next read, which asserts that _request is null.
   finished.Swap(_request);
   // Still set: the keep-alive wait ended before a byte of the next request.
   // Only its time-out or its cancellation fail the wait itself; any other
   // failure is the head read's, as when the wait only watched for readability.
   bool waitFailed = !_awaitedResponse.IsNull() &&
                     (dynamic_cast<TimeoutException*>(error) != nullptr ||
                      dynamic_cast<CanceledException*>(error) != nullptr);
   _awaitedResponse = nullptr;
   EndHeadDeadline();
   // The read ended without an error and without a whole head, so there is no request to answer
   // and the stream is closed without a status.
   if (error == nullptr && !headerComplete) {
      _stream->Close();
      return;
   }
   // Nobody has sent a request yet, so a wait that ran out gets a log line at INFO level and no
   // response.
   if (waitFailed) {
      static LineThrottle throttle;
      LogThrottled(throttle, _logger.Get(), Service::LOG_INFO,
                   "HTTP Connection read failed while waiting for further requests; %1, %2",
                   static_cast<const Object*>(_stream.Get()), error);
      return;
   }
   try {
      // Exceptions of the handler arrive here too when it runs within this call, not only those of
      // the header checks.
      DispatchRequest(response, request, error);
   } catch (const Exception& failure) {
      LogThrottled(DispatchFailedThrottle(), _logger.Get(), Service::LOG_ERROR, "Ill-formed header on stream %1: %2",
                   static_cast<const Object*>(_stream.Get()), failure);
      _stream->Close();
   }
}

// Inline, as are the head read and the wait for the next request: the handler runs under
// them, and every item it posts takes a backtrace that walks each frame below.
__attribute__((always_inline)) inline void HttpConnection::DispatchRequest(ResponseImpl* response,
                                                                        RequestImpl* request,
                                                                        Exception* error)
{
   // Done before the error is looked at, because the refusals below are responses as well and
   // ResponseCompleted reads canKeepAlive after them.
   ComputeClientCapabilities(request, _capabilities);
   if (error != nullptr) {
      static LineThrottle throttle;
      LogThrottled(throttle, _logger.Get(), Service::LOG_INFO, "Failed to read header; %1: %2",
                   static_cast<const Object*>(_stream.Get()), error);
      // Only a head that was understood well enough to be refused gets an answer: 501 for
      // something not supported, 400 with the parser's text for a malformed one. After any other
      // error, such as a time-out, the stream is just closed. _servedRequest is still null here,
      // so ResponseCompleted closes the connection after these answers even if the client asked
      // for keep-alive.
      if (dynamic_cast<NotSupportedException*>(error) != nullptr) {
         response->SendStatus(GetHttpStatus(501));
      } else if (dynamic_cast<MalformedHeaderException*>(error) != nullptr) {
         response->SendStatus(GetHttpStatus(400), error->what());
      } else {
         _stream->Close();
      }
      return;
   }

   std::string uri = request->GetUri();
   if (RefuseInvalidUtf8(uri, response)) {
      return;
   }
   // Set before the handler is looked up, so that the 404 below carries these headers too.
   for (const auto& header : _config->securityHeaders) {
      response->SetHeader(header.first, header.second);
   }
   Ref<RequestHandler> handler;
   if (!LookupHandlerByPrefix(uri, *_handlers, handler, _logger.Get())) {
      if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
         Logger::Log(_logger.Get(), Service::LOG_TRIVIA, "ProcessRequest: using default handler");
      }
      // The lookup leaves handler null when it finds nothing, and the default may be null itself,
      // which the next check turns into a 404.
      handler = _defaultRequestHandler;
   }
   if (handler.IsNull()) {
      response->SendStatus(GetHttpStatus(404));
      static LineThrottle throttle;
      LogThrottled(throttle, _logger.Get(), Service::LOG_ERROR, "ProcessRequest: Handler not found");
      return;
   }
   if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
      Logger::Log(_logger.Get(), Service::LOG_TRIVIA,
                  "ProcessRequest: finished reading header from %1", _stream);
   }
   FUZZ_REACHED("HttpConnection::DispatchRequest");
   // From here on ResponseCompleted can tell whether the body was read to its end; requests
   // refused above never get this far.
   _servedRequest = request;
   // A request whose body is still to come is no more under way than an
   // incomplete head: the newcomer at the bound may take its place.
   if (request->IsBodyComplete()) {
      _watch->MarkServing(true);
   } else {
      request->WatchBody(_watch);
   }
   // POST requests and signed-in connections do not queue for a place: a login sent by POST gets
   // through even when all places for callers without credentials are taken.
   if (request->GetMethod() == METHOD_POST || IsSignedInConnection()) {
      Dispatch(handler.Get(), request, response);
      return;
   }
   // What needs no login, for a caller without credentials: one of the
   // service's few places, else a wait for one that holds no thread.
   // Until it runs a newcomer at the bound may take its place.
   bool bodyComplete = request->IsBodyComplete();
   // With a body still to come the watch already follows the body, so only a complete request is
   // marked as queued, and the same bodyComplete decides below whether it is marked as served
   // again.
   if (bodyComplete) {
      _watch->MarkQueued();
   }
   // The dispatch can outlive this call and the read's completion, so the closure holds its own
   // references; the raw parameters would dangle after a wait.
   Ref<HttpConnection> self(this);
   Ref<RequestImpl> heldRequest(request);
   Ref<ResponseImpl> heldResponse(response);
   _config->strangerDispatches->Run([self, handler, heldRequest, heldResponse, bodyComplete](bool waited) {
      // Closed for a newcomer while it waited: nobody is left to answer.
      if (waited && self->_hold && !self->_hold->IsPlaced()) {
         return;
      }
      if (bodyComplete) {
         self->_watch->MarkServing(true);
      }
      // Without a wait this still runs below ProcessRequest, whose handler deals with exceptions.
      // After a wait no such frame exists and DispatchAfterTheWait has to catch them.
      if (!waited) {
         self->Dispatch(handler.Get(), heldRequest.Get(), heldResponse.Get());
         return;
      }
      self->DispatchAfterTheWait(handler.Get(), heldRequest.Get(), heldResponse.Get());
   });
}

bool HttpConnection::IsSignedInConnection()
{
   return IsAuthenticated() || (_hold && _hold->IsAuthenticated());
}

void HttpConnection::DispatchAfterTheWait(RequestHandler* handler, RequestImpl* request, ResponseImpl* response)
{
   // On a pool thread of its own: a failure ends the connection as one
   // under the head's read does.
   try {
      Dispatch(handler, request, response);
   } catch (const Exception& failure) {
      LogThrottled(DispatchFailedThrottle(), _logger.Get(), Service::LOG_ERROR, "Ill-formed header on stream %1: %2",
                   static_cast<const Object*>(_stream.Get()), failure);
      _stream->Close();
   }
}

// Runs the handler method for the request's verb. OPTIONS and PATCH exist only in
// RequestHandlerEx, so a handler that does not implement it answers them with 501, as does a
// method the switch does not know.
void HttpConnection::Dispatch(RequestHandler* handler, RequestImpl* request, ResponseImpl* response)
{
   switch (request->GetMethod()) {
   case METHOD_GET:
      handler->HandleGet(request, response);
      return;
   case METHOD_HEAD:
      handler->HandleHead(request, response);
      return;
   case METHOD_POST:
      handler->HandlePost(request, response);
      return;
   case METHOD_PUT:
      handler->HandlePut(request, response);
      return;
   case METHOD_DELETE:
      handler->HandleDelete(request, response);
      return;
   case METHOD_OPTIONS:
   case METHOD_PATCH: {
      bool options = request->GetMethod() == METHOD_OPTIONS;
      auto* extended = dynamic_cast<RequestHandlerEx*>(handler);
      if (extended == nullptr) {
         static LineThrottle throttle;
         LogThrottled(throttle, _logger.Get(), Service::LOG_WARNING,
                      options ? "OPTIONS method not supported with this Request Handler; %1"
                              : "PATCH method not supported with this Request Handler; %1",
                      static_cast<const Object*>(_stream.Get()));
         response->SendStatus(GetHttpStatus(501));
      } else if (options) {
         extended->HandleOptions(request, response);
      } else {
         extended->HandlePatch(request, response);
      }
      return;
   }
   default: {
      static LineThrottle throttle;
      std::string prefix;
      // Two lines belong to one event, so the throttle is asked once for both and its prefix goes
      // into the first. The level is tested first, so a disabled level uses up no admission.
      if (LATTIX_LOG_ENABLED(_logger, Service::LOG_WARNING) && throttle.Admit(prefix)) {
         Logger::Log(_logger.Get(), Service::LOG_WARNING, "%1Unknown method in HTTP parser", prefix);
         Logger::Log(_logger.Get(), Service::LOG_WARNING, "Method: %1 in:\n%2",
                     static_cast<int32_t>(request->GetMethod()), static_cast<const Object*>(request));
      }
      response->SendStatus(GetHttpStatus(501));
      return;
   }
   }
}

void HttpConnection::ResponseCompleted(bool closeStream)
{
   if (_stream.IsNull()) {
      return;
   }
   // The marks are cleared before any decision about the stream, so the time until the next
   // request is not counted as serving, nor against the finished request's deadline.
   _watch->MarkServing(false);
   _watch->Settle();
   if (_hold) {
      _hold->MarkAnswered();
   }
   if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
      Logger::Log(_logger.Get(), Service::LOG_TRIVIA, "Completed response to %1", _stream);
   }
   // Bytes of a body the handler left unread would be taken for the next request.
   Ref<RequestImpl> served;
   served.Swap(_servedRequest);
   // No served request counts as a body not consumed. A request that was refused before dispatch
   // may have left a body behind, so its connection is closed and not reused.
   bool bodyConsumed = !served.IsNull() && served->IsBodyComplete();
   try {
      if (closeStream) {
         if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
            Logger::Log(_logger.Get(), Service::LOG_TRIVIA, "ResponseCompleted(true)");
         }
         _stream->Close();
         return;
      }
      if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
         Logger::Log(_logger.Get(), Service::LOG_TRIVIA,
                     "ResponseCompleted(false), request keep alive %1, closeStream %2",
                     _capabilities.canKeepAlive, !_capabilities.canKeepAlive);
      }
      if (!_capabilities.canKeepAlive) {
         _stream->Close();
         return;
      }
      if (!bodyConsumed) {
         if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
            Logger::Log(_logger.Get(), Service::LOG_TRIVIA,
                        "Request body not read to its end; closing %1", _stream);
         }
         _stream->Close();
         return;
      }
      // Bytes of the next request that came with this one start it at once.
      const char* pipelined = nullptr;
      // served stays in scope until WaitForNextRequest returns, so the request these bytes were
      // taken from outlives their use.
      uint32_t pipelinedLength = served->TakeBytesPastBody(pipelined);
      if (pipelinedLength > 0) {
         FUZZ_REACHED("HttpConnection::PipelinedRequest");
      }
      WaitForNextRequest(pipelined, pipelinedLength);
   } catch (const Exception& failure) {
      LogThrottled(ConnectionLostThrottle(), _logger.Get(), Service::LOG_ERROR,
                   "Connection lost while waiting for the next request on stream %1: %2",
                   static_cast<const Object*>(_stream.Get()), failure);
   }
}

__attribute__((always_inline)) inline void HttpConnection::WaitForNextRequest(const char* octets,
                                                                           uint32_t length)
{
   // The wait for the next request is no part of the finished request's span.
   DetachedSpan detached;
   if (length > 0) {
      StartNextRequest(octets, length);
      return;
   }
   // Microseconds, logged as milliseconds: 30000000 appears as 30000.
   int64_t timeout = GetReadTimeout();
   if (LATTIX_LOG_ENABLED(_logger, Service::LOG_TRIVIA)) {
      Logger::Log(_logger.Get(), Service::LOG_TRIVIA, "Setting read timeout on %1 to %2 ms", _stream,
                  timeout / 1000);
   }
   _stream->SetReadTimeout(timeout, Service::LOG_TRIVIA, "Timed out reading between HTTP requests.");
   // The wait is the next request's first head read, so its bytes need no second read.
   LATTIX_ASSERT(_request.IsNull());
   // The link goes to _awaitedResponse, not _response: until the first byte comes, IsAuthenticated
   // must still see the session of the previous response.
   Ref<ResponseImpl> response = CreateRequest(_awaitedResponse);
   ReadHead(response, nullptr, 0);
}

void HttpConnection::OnNextRequestBytes()
{
   // Whether the previous response (when it still exists) or the flag says authenticated.
   _authenticated = IsAuthenticated();
   _response.Swap(_awaitedResponse);
   _awaitedResponse = nullptr;
   _stream->SetReadTimeout(GetReadTimeout(), Service::LOG_ERROR, "Timed out reading HTTP request.");
   ArmHeadDeadline();
}

void HttpConnection::StartNextRequest(const char* octets, uint32_t length)
{
   try {
      // IsAuthenticated is evaluated before StartRequest replaces _response, so it still judges by
      // the response just completed.
      StartRequest(IsAuthenticated(), octets, length);
   } catch (const Exception& failure) {
      LogThrottled(ConnectionLostThrottle(), _logger.Get(), Service::LOG_ERROR,
                   "Connection lost while waiting for the next request on stream %1: %2",
                   static_cast<const Object*>(_stream.Get()), failure);
      _stream->Close();
   }
}

bool RefuseInvalidUtf8(const std::string& uri, Response* response)
{
   if (System::IsValidUtf8(uri)) {
      return false;
   }
   response->SendStatus(GetHttpStatus(400), "Invalid UTF-8");
   return true;
}

// Shortens the path step by step and looks up each form, longest first. "/a/b/?x=1" is tried as it
// stands, then as "/a/b/", "/a/b" and "/a"; the last cut leaves an empty string, which ends the
// search without a lookup. On false, out is left untouched.
bool LookupHandlerByPrefix(const std::string& path, const RequestHandlerMap& handlers,
                           Ref<RequestHandler>& out, Logger* logger)
{
   bool trivia = logger != nullptr && LATTIX_LOG_ENABLED(logger, Service::LOG_TRIVIA);
   if (trivia) {
      Logger::Log(logger, Service::LOG_TRIVIA, "Lookup handler by prefix for: %1", path);
   }
   std::string candidate = path;
   while (!candidate.empty()) {
      if (trivia) {
         Logger::Log(logger, Service::LOG_TRIVIA, "Inspecting path: %1", candidate);
      }
      auto found = handlers.find(candidate);
      if (found != handlers.end()) {
         if (trivia) {
            Logger::Log(logger, Service::LOG_TRIVIA, "Found matching path: %1", candidate);
         }
         out = found->second;
         return true;
      }
      // Dropping only the slash lets a handler registered as "/a/b" serve "/a/b/" as well, before
      // the last segment is given up.
      if (candidate.size() > 1 && candidate.back() == '/') {
         candidate.pop_back();
         continue;
      }
      // The separator goes with what follows it: "/a/b" becomes "/a", so a key "/a/" is not tried
      // for that path.
      size_t cut = candidate.find_last_of("/?#");
      // A rest without any separator, such as "*", has no shorter prefix to try.
      if (cut == std::string::npos) {
         break;
      }
      candidate.erase(cut);
   }
   if (trivia) {
      Logger::Log(logger, Service::LOG_TRIVIA, "No match found for: %1", path);
   }
   return false;
}

} // namespace Http
} // namespace Lattix
