#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lattix/main/LockableObjectImpl.h"
#include "lattix/main/Logger.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/soap/parse/ReferenceContext.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Lattix {
class Exception;
}

namespace Plexo {

namespace Soap {
class PlexoSoapRequestHandler;
class Reply;
class SoapActivationResponseImpl;
class SoapRequest;
namespace Parse {
class ContextHandler;
class SAXLiteParser;
} // namespace Parse
} // namespace Soap

// Carries one SOAP call through the server: reads the body part by part
// without holding a thread, parses it as it arrives under the size, depth and
// element limits, lets the request handler choose the version when the method
// element starts, and runs the call on the thread pool. Every failure before
// the call runs is answered with a SOAP fault. Read completions, the pool
// task and the activation hold references, so it lives until it is done.
class RequestDispatcher : public Lattix::System::LockableObjectImpl {
public:
   static constexpr int32_t kLockRank = 1000000100;
   // The size of each read, and of the parser's buffer.
   static constexpr int32_t kBufferSize = 8172;

   // A body limit of 0 or less means none.
   RequestDispatcher(Soap::SoapRequest* request, Soap::Reply* reply, Lattix::Session* session,
                     const std::string& clientDescription, Soap::PlexoSoapRequestHandler* handler,
                     int64_t bodyLimit);

   void Start();

protected:
   ~RequestDispatcher() override;

private:
   void ReadNextPart();
   void OnRead(Lattix::Exception* error, int32_t count);
   // The body reader's call when the method element starts: false stops the parse.
   bool OnMethodNamespace();
   void Fail();
   void Dispatch();
   void SetFaultGuarded(MethodFault* fault);
   std::string DescribePeer() const;

   Lattix::Ref<Soap::SoapRequest> request_;
   Lattix::Ref<Soap::Reply> reply_;
   Lattix::Ref<Lattix::Session> session_;
   Lattix::Ref<Soap::PlexoSoapRequestHandler> handler_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
   int64_t bodyLimit_;
   // Before the parser, which goes first.
   std::unique_ptr<Soap::Parse::ContextHandler> rootHandler_;
   std::unique_ptr<Soap::Parse::SAXLiteParser> parser_;
   std::map<std::string, std::string> versionUris_;
   Lattix::Ref<RequestContext> requestContext_;
   bool securityHeaderSeen_ = false;
   bool bodyReached_ = false;
   std::string methodNamespace_;
   Lattix::Ref<Version> version_;
   Lattix::Ref<Soap::SoapActivationResponseImpl> activationResponse_;
   Lattix::Ref<ManagedMethod> method_;
   bool synchronous_ = false;
   Lattix::Ref<MoRef> target_;
   MethodArguments arguments_;
   int64_t bytesRead_ = 0;
   char* currentBuffer_ = nullptr;
   std::string errorText_;
   // 1 when the handler refused the version URI: the client hears a version mismatch.
   int32_t errorKind_ = 0;
   std::string requestText_;
   std::string clientDescription_;
   Soap::Parse::ReferenceContext referenceContext_;
};

} // namespace Plexo
