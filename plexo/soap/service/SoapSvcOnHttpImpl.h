#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "lattix/http/HttpSvc.h"
#include "lattix/http/RequestHandler.h"
#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "plexo/soap/SoapRequestHandler.h"
#include "plexo/soap/SoapSvc.h"

namespace Lattix {
namespace Http {
class Request;
class Response;
} // namespace Http
} // namespace Lattix

namespace Plexo {
namespace Soap {
namespace Service {

class RequestOverHttp;

// The SOAP server on an HTTP service: its handler is the service's default
// handler, so every path without a handler of its own reaches it. POST is a
// SOAP call, GET of ".../service" the service-state document, any other GET a
// description file under the document root.
class SoapSvcOnHttpImpl : public SoapSvc {
public:
   class RequestHandlerImpl : public Lattix::System::LockableObjectImpl,
                              public Lattix::Http::RequestHandlerMixin {
   public:
      // An unusable document root is logged and leaves the root empty.
      RequestHandlerImpl(const Lattix::Ref<Lattix::Service::Logger>& logger,
                         const std::string& documentRoot);

      void HandlePost(Lattix::Http::Request* request, Lattix::Http::Response* response) override;
      void HandleGet(Lattix::Http::Request* request, Lattix::Http::Response* response) override;
      void OnAttached() override;
      void OnDetached() override;
      bool IsExclusive() override;

      void SetSoapRequestHandler(const Lattix::Ref<SoapRequestHandler>& handler);
      // True when the request was for the service-state document and is answered.
      bool HandleServiceState(Lattix::Http::Request* request, Lattix::Http::Response* response);

      // A request that names no existing session has its body read ahead, up
      // to more than limit bytes (the unauthenticated body bound), before a
      // session is made for it; 0: none is read ahead.
      void SetReadAheadLimit(int64_t limit) { readAheadLimit_.store(limit); }

      // The canonical absolute path of the directory, or empty.
      const std::string& GetDocumentRoot() const { return documentRoot_; }
      const std::string& GetServiceStateDocument() const { return serviceState_; }

      static std::string ResolveDocumentRoot(Lattix::Service::Logger* logger,
                                             const std::string& path);

   protected:
      ~RequestHandlerImpl() override;

   private:
      void SendFile(const std::string& path, Lattix::Http::Response* response);
      // Resolves the session, unless the caller has gone, and hands the call
      // to the SOAP handler.
      void Serve(Lattix::Http::Request* request, Lattix::Http::Response* response, RequestOverHttp* soapRequest,
                 const std::string& clientDescription);
      Lattix::Ref<SoapRequestHandler> GetSoapRequestHandler();

      const std::string documentRoot_;
      const std::string serviceState_;
      Lattix::Ref<SoapRequestHandler> soapRequestHandler_;
      std::atomic<int64_t> readAheadLimit_{0};
   };

   // Registers the request handler as the HTTP service's default handler;
   // the service must not have been started.
   SoapSvcOnHttpImpl(const Lattix::Ref<Lattix::Service::Logger>& logger,
                     const Lattix::Ref<Lattix::Http::HttpSvc>& httpSvc,
                     const std::string& documentRoot);

   void SetRequestHandler(const Lattix::Ref<SoapRequestHandler>& handler) override;
   // Applies the "lattix/soap/..." session settings, then starts the HTTP service.
   void Start() override;
   // Stops the HTTP service and lets it and the request handler go; a
   // stopped service cannot be started again.
   void Stop() override;

   // Null once stopped.
   RequestHandlerImpl* GetRequestHandler() const { return requestHandler_.Get(); }

protected:
   ~SoapSvcOnHttpImpl() override;

private:
   void ApplySessionSettings();

   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Lattix::Http::HttpSvc> httpSvc_;
   Lattix::Ref<RequestHandlerImpl> requestHandler_;
};

} // namespace Service
} // namespace Soap
} // namespace Plexo
