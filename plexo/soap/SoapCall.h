#pragma once

#include <string>

#include <opentracing/span.h>

#include "lattix/http/ClientRequest.h"
#include "lattix/http/ClientResponse.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/types/ManagedMethod.h"

namespace Lattix {
class Exception;
namespace Xml {
class ElementNode;
}
} // namespace Lattix

namespace Plexo {

class Any;
class MethodFault;
class MoRef;
class RequestContext;
class StubAdapter;
class Version;

namespace Soap {

class RequestSigner;

namespace Parse {
class DocumentReader;
}

// Called after each response that was read, with the method, the result
// (which it may replace), the reader that read it and the adapter.
class SoapResultHook : public virtual Lattix::Object {
public:
   virtual void OnResult(const ManagedMethod* method, Lattix::Ref<Any>& result, Parse::DocumentReader& reader,
                         StubAdapter* adapter) = 0;

protected:
   virtual ~SoapResultHook() = default;
};

// Tags the span (null: none) with the exception's type and text, as the
// tracing glue records errors.
void RecordCallError(opentracing::Span* span, const Lattix::Exception& error);

// The POST of one SOAP call on path, ready to send: the envelope with the
// header written from the context (when given), the call's body, and the
// headers Content-Type, SOAPAction, the tracing context and the context's
// extra headers. With a signing key in the context the envelope is signed by
// signer. span may be null. A failure is logged at error level, recorded on
// the span and rethrown.
Lattix::Ref<Lattix::Http::ClientRequest> CreateSoapRequest(const std::string& path, MoRef* reference,
                                                           const ManagedMethod* method, Version* version,
                                                           const MethodArguments& arguments,
                                                           RequestContext* requestContext, bool asTask,
                                                           RequestSigner* signer, const std::string& description,
                                                           opentracing::Span* span, Lattix::Service::Logger* logger);

// The result of the call that response answers (null for none), read with
// references completed by serverGuid. Throws the fault of a 500 answer as
// its own exception (NotSupportedVersionException for a version mismatch),
// SSLVerifyException for 526, HttpException for any other failure status
// and InvalidResponseException for a body that cannot be read. adapter null
// means the adapter is gone; with a hook that fails the call as cancelled.
// Every failure is recorded on the span; the response is closed.
Lattix::Ref<Any> ReadSoapResponse(Lattix::Http::ClientResponse* response, const ManagedMethod* method,
                                  Version* version, const std::string& serverGuid, StubAdapter* adapter,
                                  SoapResultHook* resultHook, const std::string& description, bool asTask,
                                  opentracing::Span* span, Lattix::Service::Logger* logger);

// The method fault a soapenv:Fault element carries, its message set to
// "Received SOAP response fault from [description]: method\nfaultstring".
// Throws NotSupportedVersionException with that message for the code
// "VersionMismatchFaultCode", SystemError "invalid response" for a missing
// or unnamed detail, and the reader's failures.
void ReadSoapFault(Lattix::Xml::ElementNode* faultElement, Version* version, Lattix::Ref<MethodFault>& faultOut,
                   const std::string& description, const std::string& methodName);

} // namespace Soap
} // namespace Plexo
