/*
 * Refuses requests whose method the deriving handler does not implement. The five Handle methods
 * pass their method name to the static RejectMethod, which first reads the request body to its end
 * and throws it away. Each read completion calls RejectMethod again, so the draining is a chain of
 * asynchronous calls whose whole state travels in the lambda's captures, not in the handler. The
 * final call logs the refusal and sends status 400.
 */
#include "lattix/http/RequestHandler.h"

#include <memory>

#include "lattix/http/Http.h"
#include "lattix/http/Request.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"

namespace Lattix {
namespace Http {

namespace {

constexpr const char* HANDLER_NAME = "UnimplementedRequestHandler";
// Size of the scratch buffer that RejectMethod allocates anew for each read. The bytes are dropped
// unseen, so this sets only the number of reads.
constexpr int32_t DISCARD_PIECE = 1024;

} // namespace

RequestHandlerMixin::RequestHandlerMixin(const Ref<Service::Logger>& logger) : _logger(logger) {}

RequestHandlerMixin::~RequestHandlerMixin() = default;

void RequestHandlerMixin::HandleDelete(Request* request, Response* response)
{
   RejectMethod(request, response, "DELETE", _logger.Get(), false);
}

void RequestHandlerMixin::HandlePost(Request* request, Response* response)
{
   RejectMethod(request, response, "POST", _logger.Get(), false);
}

void RequestHandlerMixin::HandleHead(Request* request, Response* response)
{
   RejectMethod(request, response, "HEAD", _logger.Get(), false);
}

void RequestHandlerMixin::HandleGet(Request* request, Response* response)
{
   RejectMethod(request, response, "GET", _logger.Get(), false);
}

void RequestHandlerMixin::HandlePut(Request* request, Response* response)
{
   RejectMethod(request, response, "PUT", _logger.Get(), false);
}

// methodName is captured as a bare pointer and used after this call returns, so it must outlive
// the draining; the string literals passed above do.
void RequestHandlerMixin::RejectMethod(Request* request, Response* response,
                                       const char* methodName, Service::Logger* logger,
                                       bool bodyDone)
{
   // A client waiting for 100 Continue has not sent its body yet, so it is refused at once instead
   // of being read from.
   if (!bodyDone && !ExpectsContinue(request)) {
      // Each piece's completion comes back here; the last one answers.
      std::shared_ptr<char> discard(new char[DISCARD_PIECE], std::default_delete<char[]>());
      // Request and response are promised only for the duration of the handler call; these
      // references keep them and the logger alive until the read completes.
      Ref<Request> heldRequest(request);
      Ref<Response> heldResponse(response);
      Ref<Service::Logger> heldLogger(logger);
      request->AsyncRead(discard.get(), DISCARD_PIECE,
                         [discard, heldRequest, heldResponse, heldLogger, methodName](
                            Request*, Exception* error, int32_t count) {
                            // A failed read ends the draining just like the end of the body, and
                            // the answer is still attempted. If reads fill the buffer, a 2500-byte
                            // body arrives as 1024, 1024 and 452 bytes, and the following count of
                            // 0 sets bodyDone.
                            RejectMethod(heldRequest.Get(), heldResponse.Get(), methodName,
                                         heldLogger.Get(), error != nullptr || count == 0);
                         });
      return;
   }
   // Any caller can send as many as it likes.
   static Service::LineThrottle unsupported;
   Service::LogThrottled(unsupported, logger, Service::LOG_WARNING,
                         "%1: HTTP method %2 not supported for URI %3. Request from %4.", HANDLER_NAME, methodName,
                         request->GetUri(), GetClientAddress(request));
   // The client may be gone by now. A failure to send is logged and goes no further, as this often
   // runs inside a read completion.
   try {
      response->SendStatus(GetHttpStatus(400));
   } catch (const Exception& error) {
      static Service::LineThrottle unsent;
      Service::LogThrottled(unsent, logger, Service::LOG_ERROR, "%1: error sending response '%2'", HANDLER_NAME,
                            error);
   }
}

} // namespace Http
} // namespace Lattix
