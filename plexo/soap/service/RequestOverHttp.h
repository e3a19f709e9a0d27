#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Optional.h"
#include "lattix/main/Ref.h"
#include "plexo/soap/SoapRequest.h"

namespace Lattix {
namespace Http {
class Request;
}
} // namespace Lattix

namespace Plexo {
namespace Soap {
namespace Service {

// An HTTP request seen as a SOAP request: the body is the HTTP body, the
// texts come from the "SOAPAction" and "User-Agent" headers and the
// "quandrel_client" cookie, as the SOAP service read them.
class RequestOverHttp : public SoapRequest, public Lattix::ObjectImpl {
public:
   RequestOverHttp(const Lattix::Ref<Lattix::Service::Logger>& logger,
                   const Lattix::Ref<Lattix::Http::Request>& request,
                   const Lattix::Optional<std::string>& soapAction,
                   const Lattix::Optional<std::string>& userAgent, const std::string& clientName);

   // "<request, SOAP action>", the action "<unset>" without one.
   std::string ToString() const override;

   int32_t Read(void* destination, int32_t length) override;
   void Close() override;
   TraceContext GetTraceContext() const override;
   bool GetSoapAction(std::string& action) const override;
   bool GetUserAgent(std::string& userAgent) const override;
   bool GetClientName(std::string& clientName) const override;
   // A second read while one is pending is fatal.
   void ReadAsync(void* buffer, int32_t length, const ReadCompletion& completion) override;

protected:
   ~RequestOverHttp() override;

private:
   void OnRead(Lattix::Exception* error, int32_t count);

   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<Lattix::Http::Request> request_;
   Lattix::Optional<std::string> soapAction_;
   Lattix::Optional<std::string> userAgent_;
   Lattix::Optional<std::string> clientName_;
   // The pending read's completion; empty while none is pending.
   ReadCompletion readCallback_;
};

} // namespace Service
} // namespace Soap
} // namespace Plexo
