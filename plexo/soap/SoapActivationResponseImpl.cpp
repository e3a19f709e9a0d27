#include "plexo/soap/SoapActivationResponseImpl.h"

#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapBinding.h"

namespace Plexo {
namespace Soap {

SoapActivationResponseImpl::SoapActivationResponseImpl(Version* version, Reply* reply,
                                                       Lattix::Service::Logger* logger, Lattix::Session* session,
                                                       RequestContext* requestContext,
                                                       const std::string& serverGuid)
   : reply_(reply),
     logger_(logger),
     version_(version),
     session_(session),
     requestContext_(requestContext),
     serverGuid_(serverGuid)
{
}

SoapActivationResponseImpl::~SoapActivationResponseImpl() = default;

void SoapActivationResponseImpl::SetMethod(ManagedMethod* method, bool synchronous)
{
   method_ = method;
   synchronous_ = synchronous;
}

void SoapActivationResponseImpl::SetResult(Any* result)
{
   Lattix::Ref<SoapBinding> binding(new SoapBinding(version_.Get(), logger_.Get(), "", serverGuid_));
   reply_->SetSuccessStatus();
   binding->SerializeResponse(reply_.Get(), method_.Get(), result, synchronous_);
   reply_->End();
}

void SoapActivationResponseImpl::WriteFault(MethodFault* fault)
{
   WriteFaultDocument(reply_.Get(), version_.Get(), method_.Get(), fault, serverGuid_, logger_.Get());
   reply_->End();
}

void SoapActivationResponseImpl::SetFault(MethodFault* fault)
{
   reply_->ResetForFault();
   WriteFault(fault);
}

void SoapActivationResponseImpl::FailAndClose(MethodFault* fault)
{
   if (reply_->ResetForFaultAndClose()) {
      WriteFault(fault);
   }
}

} // namespace Soap
} // namespace Plexo
