#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"

namespace Lattix {
namespace Http {

class Request;
class Response;

// Application code that answers requests. Operations run on I/O or pool
// threads, several requests at a time; the request and the response are valid
// for the call, and the handler owns the response from then on (a Ref keeps it).
class RequestHandler : public virtual Object {
public:
   virtual void HandleDelete(Request* request, Response* response) = 0;
   virtual void HandlePost(Request* request, Response* response) = 0;
   virtual void HandleHead(Request* request, Response* response) = 0;
   virtual void HandleGet(Request* request, Response* response) = 0;
   virtual void HandlePut(Request* request, Response* response) = 0;

   // Not called by the server: the handlers implement the two notifications
   // as doing nothing and answer the first query with false.
   virtual void OnAttached() = 0;
   virtual void OnDetached() = 0;
   virtual bool IsExclusive() = 0;
   virtual int32_t GetOptions() { return 0; }

protected:
   virtual ~RequestHandler() = default;
};

// A handler that can also take OPTIONS and PATCH.
class RequestHandlerEx : public virtual RequestHandler {
public:
   virtual void HandleOptions(Request* request, Response* response) = 0;
   virtual void HandlePatch(Request* request, Response* response) = 0;

protected:
   ~RequestHandlerEx() override = default;
};

// Answers every method the deriving handler does not override with 400.
class RequestHandlerMixin : public virtual RequestHandler {
public:
   void HandleDelete(Request* request, Response* response) override;
   void HandlePost(Request* request, Response* response) override;
   void HandleHead(Request* request, Response* response) override;
   void HandleGet(Request* request, Response* response) override;
   void HandlePut(Request* request, Response* response) override;

   // Drains the body (unless bodyDone or the client waits for 100 Continue),
   // logs the refusal and sends 400.
   static void RejectMethod(Request* request, Response* response, const char* methodName,
                            Service::Logger* logger, bool bodyDone);

protected:
   explicit RequestHandlerMixin(const Ref<Service::Logger>& logger);
   ~RequestHandlerMixin() override;

   Ref<Service::Logger> _logger;
};

// The service's handler table: path to handler, ordered byte-wise.
using RequestHandlerMap = std::map<std::string, Ref<RequestHandler>>;

} // namespace Http
} // namespace Lattix
