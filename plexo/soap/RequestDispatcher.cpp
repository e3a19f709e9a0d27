#include "plexo/soap/RequestDispatcher.h"

#include <utility>

#include "lattix/main/App.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/main/Tracing.h"
#include "lattix/asio/ThreadPool.h"
#include "lattix/system/BindingInfo.h"
#include "lattix/system/LockGuard.h"
#include "lattix/system/SystemFactory.h"
#include "lib/misc/FuzzReach.h"
#include "plexo/rpc/Activation.h"
#include "plexo/rpc/AdapterServer.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/soap/PlexoSoapRequestHandler.h"
#include "plexo/soap/Reply.h"
#include "plexo/soap/SoapActivationResponseImpl.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapRequest.h"
#include "plexo/soap/parse/RequestContextHandlers.h"
#include "plexo/soap/parse/SAXLiteParser.h"
#include "plexo/typeSystem/MethodFault.h"

namespace Plexo {

using Lattix::Service::Logger;

namespace {

const char VERSION_NOT_DEFINED[] = " is not defined in version ";

Lattix::System::ThreadPool* DispatchPool()
{
   Lattix::System::ThreadPool* pool = Lattix::System::GetThreadPool();
   return pool != nullptr ? pool : Lattix::Service::GetApp()->GetThreadPool();
}

Lattix::Ref<RequestContext> MakeRequestContext(Soap::SoapRequest* request)
{
   if (Kwl::GetGlobalTracer() != nullptr) {
      return CreateRequestContext(request->GetTraceContext());
   }
   return CreateRequestContext();
}

} // namespace

RequestDispatcher::RequestDispatcher(Soap::SoapRequest* request, Soap::Reply* reply, Lattix::Session* session,
                                     const std::string& clientDescription,
                                     Soap::PlexoSoapRequestHandler* handler, int64_t bodyLimit)
   : LockableObjectImpl(kLockRank),
     request_(request),
     reply_(reply),
     session_(session),
     handler_(handler),
     logger_(handler->GetLogger()),
     bodyLimit_(bodyLimit),
     parser_(new Soap::Parse::SAXLiteParser(kBufferSize, handler->GetMaxDepth(), handler->GetMaxElements())),
     requestContext_(MakeRequestContext(request)),
     clientDescription_(clientDescription)
{
   std::string text;
   if (request->GetUserAgent(text)) {
      requestContext_->SetUserAgent(text);
   }
   if (request->GetClientName(text)) {
      requestContext_->SetClientName(text);
   }
}

RequestDispatcher::~RequestDispatcher() = default;

void RequestDispatcher::Start()
{
   Lattix::System::LockGuard guard(*this);
   securityHeaderSeen_ = false;
   bodyReached_ = false;
   synchronous_ = false;
   bytesRead_ = 0;
   Soap::Parse::RequestParts parts{&versionUris_,  requestContext_.Get(),
                                   &securityHeaderSeen_, &bodyReached_,
                                   &methodNamespace_, [this]() { return OnMethodNamespace(); },
                                   &version_,      &method_,
                                   &synchronous_,  &target_,
                                   &arguments_,    &referenceContext_};
   rootHandler_.reset(new Soap::Parse::RequestContextHandler(parts));
   parser_->SetRootContext(rootHandler_.get());
   ReadNextPart();
}

void RequestDispatcher::ReadNextPart()
{
   currentBuffer_ = parser_->GetBuffer();
   Lattix::Ref<RequestDispatcher> self(this);
   try {
      request_->ReadAsync(currentBuffer_, kBufferSize,
                          [self](Soap::SoapRequest*, Lattix::Exception* error, int32_t count) {
                             self->OnRead(error, count);
                          });
   } catch (const Lattix::Exception& exception) {
      // The message alone: the text goes to the client, and the exception's
      // full form carries a backtrace of this process.
      Lattix::FormatAppend(errorText_, "Failed to read next part of request; %1", exception.GetMessage());
      parser_->AbortWithLog(errorText_);
      Fail();
   }
}

void RequestDispatcher::OnRead(Lattix::Exception* error, int32_t count)
{
   Lattix::System::LockGuard guard(*this);
   if (error != nullptr) {
      Lattix::FormatAppend(errorText_, "Unexpected error reading SOAP request; %1", error->GetMessage());
      parser_->AbortWithLog(errorText_);
      Fail();
      return;
   }
   if (count > 0) {
      bytesRead_ += count;
      if (bodyLimit_ > 0 && bytesRead_ > bodyLimit_) {
         // The part's bytes stay out of the text: they may hold passwords and session keys.
         Lattix::FormatAppend(errorText_, "Length of HTTP request body exceeds configured maximum; %1 > %2",
                              bytesRead_, bodyLimit_);
         errorText_ += "\nlast buffer read:\n";
         Lattix::FormatAppend(errorText_, "(%1 bytes, not shown)", count);
         Fail();
         return;
      }
      if (!parser_->ParseBuffer(count, false, errorText_)) {
         Fail();
         return;
      }
      if (securityHeaderSeen_ || !bodyReached_) {
         requestText_.append(currentBuffer_, static_cast<size_t>(count));
      }
      ReadNextPart();
      return;
   }
   if (!parser_->ParseBuffer(0, true, errorText_)) {
      Fail();
      return;
   }
   parser_.reset();
   Lattix::Ref<RequestDispatcher> self(this);
   DispatchPool()->Post([self]() { self->Dispatch(); });
}

bool RequestDispatcher::OnMethodNamespace()
{
   Soap::VersionUriChoice choice;
   auto found = versionUris_.find(methodNamespace_);
   if (found != versionUris_.end()) {
      choice.uri = found->second;
      choice.fromHeader = true;
   }
   bool unsupported = false;
   if (!handler_->SelectVersion(choice, methodNamespace_, request_.Get(), reply_.Get(), version_, logger_,
                                errorText_, unsupported)) {
      errorKind_ = unsupported ? 1 : 0;
      return false;
   }
   activationResponse_ = new Soap::SoapActivationResponseImpl(version_.Get(), reply_.Get(), logger_.Get(),
                                                             session_.Get(), requestContext_.Get(),
                                                             handler_->GetServerGuid());
   if (!securityHeaderSeen_) {
      requestText_.clear();
   }
   return true;
}

void RequestDispatcher::Fail()
{
   // Any caller can send as many unusable requests as it likes.
   static Lattix::Service::LineThrottle failures;
   const Lattix::Object* request = request_.Get();
   if (errorText_.find(VERSION_NOT_DEFINED) != std::string::npos) {
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_ERROR, "%1 (%2)\nreq: %3",
                                    errorText_, clientDescription_, request);
   } else {
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_ERROR, "%1\nreq: %2", errorText_,
                                    request);
   }
   // Runs on read completions: what the response raises ends here.
   try {
      if (activationResponse_) {
         Lattix::Ref<Fault::InvalidRequest> fault(Fault::InvalidRequest::Create());
         fault->SetMessage(errorText_);
         activationResponse_->FailAndClose(fault.Get());
         return;
      }
      reply_->SendFault(errorKind_ == 1 ? Soap::VERSION_MISMATCH_FAULT_CODE : Soap::CLIENT_FAULT_CODE, errorText_,
                        "", nullptr);
   } catch (const Lattix::Exception& exception) {
      static Lattix::Service::LineThrottle unsent;
      Lattix::Service::LogThrottled(unsent, logger_.Get(), Lattix::Service::LOG_WARNING,
                                    "Failed to send the fault of a failed request; %1", exception);
   }
}

std::string RequestDispatcher::DescribePeer() const
{
   if (!session_) {
      return std::string();
   }
   std::string description = session_->GetClientInfo();
   if (!description.empty()) {
      return description;
   }
   Lattix::Ref<Lattix::System::BindingInfo> local;
   Lattix::Ref<Lattix::System::BindingInfo> remote;
   session_->GetBindingInfo(typeid(Lattix::System::TCPBindingInfo), local, remote);
   auto* tcp = dynamic_cast<Lattix::System::TCPBindingInfo*>(remote.Get());
   return tcp != nullptr ? tcp->GetAddress() : std::string();
}

void RequestDispatcher::SetFaultGuarded(MethodFault* fault)
{
   try {
      activationResponse_->SetFault(fault);
   } catch (const Lattix::Exception& exception) {
      static Lattix::Service::LineThrottle failures;
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_WARNING,
                                    "Exception '%1' is thrown while setting error '%2'", exception, fault->GetMessage());
   }
}

void RequestDispatcher::Dispatch()
{
   FUZZ_REACHED("RequestDispatcher::Dispatch");
   if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_TRIVIA)) {
      Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Received soap request from [%1]: %2", DescribePeer(),
                  method_->GetName());
   }
   request_ = nullptr;
   activationResponse_->SetMethod(method_.Get(), synchronous_);
   Lattix::Ref<Activation> activation;
   try {
      activation = new Activation(target_.Get(), method_.Get(), arguments_, session_.Get(), requestContext_.Get(),
                                  activationResponse_.Get(), version_.Get(),
                                  std::make_shared<const std::string>(std::move(requestText_)),
                                  handler_->GetClockTolerance());
      AdapterServer* server = handler_->GetAdapterServer();
      if (method_->IsTask() && synchronous_) {
         server->RunActivation(activation.Get());
      } else {
         server->RunActivationPlainResult(activation.Get());
      }
   } catch (const MethodFault::Exception& exception) {
      SetFaultGuarded(exception.GetFault());
   } catch (const Lattix::Exception& exception) {
      static Lattix::Service::LineThrottle failures;
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_ERROR,
                                    "PLEXO server method invocation failed; %1, %2",
                                    static_cast<const Lattix::Object*>(activation.Get()), exception);
      Lattix::Ref<Fault::SystemError> fault(Fault::SystemError::Create());
      fault->SetReason("Internal error");
      fault->SetMessage(exception.GetMessage());
      SetFaultGuarded(fault.Get());
   }
}

} // namespace Plexo
