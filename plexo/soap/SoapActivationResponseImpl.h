#pragma once

#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Session.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {

class Reply;

// Writes the outcome of one SOAP call into its reply: the response element
// with status 200, or the fault document with status 500.
class SoapActivationResponseImpl : public ActivationResponse, public Lattix::ObjectImpl {
public:
   SoapActivationResponseImpl(Version* version, Reply* reply, Lattix::Service::Logger* logger,
                              Lattix::Session* session, RequestContext* requestContext,
                              const std::string& serverGuid);

   // Known once the whole request has been read.
   void SetMethod(ManagedMethod* method, bool synchronous);

   void SetResult(Any* result) override;
   void SetFault(MethodFault* fault) override;
   // As SetFault, and the connection is not kept alive after the answer.
   void FailAndClose(MethodFault* fault);

protected:
   ~SoapActivationResponseImpl() override;

private:
   void WriteFault(MethodFault* fault);

   Lattix::Ref<Reply> reply_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
   Lattix::Ref<ManagedMethod> method_;
   bool synchronous_ = false;
   Lattix::Ref<Version> version_;
   Lattix::Ref<Lattix::Session> session_;
   Lattix::Ref<RequestContext> requestContext_;
   std::string serverGuid_;
};

} // namespace Soap
} // namespace Plexo
