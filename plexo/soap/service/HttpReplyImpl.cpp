#include "plexo/soap/service/HttpReplyImpl.h"

#include <cstring>

#include "lattix/http/Http.h"
#include "lattix/http/Http2ServerTransaction.h"
#include "lattix/http/Response.h"
#include "lattix/main/Exception.h"
#include "lattix/main/LineThrottle.h"
#include "lattix/main/Panic.h"
#include "lattix/main/XmlNode.h"

namespace Plexo {
namespace Soap {
namespace Service {

using Lattix::Service::Logger;

namespace {

// An element holding one text.
Lattix::Ref<Lattix::Xml::ElementNode> TextElement(const char* name, const std::string& text)
{
   Lattix::Ref<Lattix::Xml::ElementNode> element;
   Lattix::Xml::CreateElementNode("", name, element);
   Lattix::Ref<Lattix::Xml::TextNode> content;
   Lattix::Xml::CreateTextNode(content);
   content->SetText(text);
   element->AppendText(content.Get());
   return element;
}

} // namespace

HttpReplyImpl::HttpReplyImpl(const Lattix::Ref<Lattix::Http::Response>& response,
                             const Lattix::Ref<Lattix::Service::Logger>& logger)
   : response_(response), logger_(logger), envelopeStarted_(false), gathered_(0)
{
}

HttpReplyImpl::~HttpReplyImpl() = default;

void HttpReplyImpl::WriteText(const char* text)
{
   Write(text, static_cast<int32_t>(strlen(text)));
}

void HttpReplyImpl::FlushGathered()
{
   if (gathered_ == 0) {
      return;
   }
   size_t length = gathered_;
   gathered_ = 0;
   response_->Write(gather_, static_cast<int32_t>(length));
}

void HttpReplyImpl::StartEnvelope()
{
   if (envelopeStarted_) {
      return;
   }
   envelopeStarted_ = true;
   WriteText(SOAP_ENVELOPE_START);
   WriteText(SOAP_BODY_START);
}

void HttpReplyImpl::Write(const void* data, int32_t length)
{
   StartEnvelope();
   LATTIX_ASSERT(length >= 0);
   size_t count = static_cast<size_t>(length);
   if (gathered_ + count > kGatherSize) {
      FlushGathered();
   }
   if (count >= kGatherSize) {
      response_->Write(data, length);
      return;
   }
   memcpy(gather_ + gathered_, data, count);
   gathered_ += count;
}

void HttpReplyImpl::Close()
{
   FlushGathered();
   response_->Close();
}

void HttpReplyImpl::Flush()
{
   FlushGathered();
   response_->Flush();
}

void HttpReplyImpl::WriteBody(Lattix::Xml::Node* first)
{
   try {
      StartEnvelope();
      for (Lattix::Xml::Node* node = first; node != nullptr; node = node->GetNextSibling()) {
         if (LATTIX_LOG_ENABLED(logger_, Lattix::Service::LOG_TRIVIA)) {
            Logger::Log(logger_.Get(), Lattix::Service::LOG_TRIVIA, "Soap reply body:\n%1",
                        static_cast<const Lattix::Xml::Node*>(node));
         }
         node->Write(this);
      }
      End();
   } catch (const Lattix::Exception& error) {
      // Mostly a caller that reset or left; it can do so at will.
      static Lattix::Service::LineThrottle failures;
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_VERBOSE,
                                    "Failed to write reply to connection; %1", error);
   }
}

void HttpReplyImpl::End()
{
   StartEnvelope();
   WriteText(SOAP_BODY_END);
   WriteText(SOAP_ENVELOPE_END);
   FlushGathered();
   response_->Complete();
}

void HttpReplyImpl::SetAppliedSoapAction(const std::string& value)
{
   FlushGathered();
   response_->SetHeader(APPLIED_SOAP_ACTION_HEADER, value);
}

void HttpReplyImpl::SetFaultStatus()
{
   FlushGathered();
   response_->SetStatus(Lattix::Http::GetHttpStatus(500));
}

void HttpReplyImpl::SetSuccessStatus()
{
   FlushGathered();
   response_->SetStatus(Lattix::Http::GetHttpStatus(200));
}

void HttpReplyImpl::PrepareAfterReset()
{
   response_->SetCacheable(false);
   response_->SetContentType(SOAP_CONTENT_TYPE, SOAP_CHARSET);
   envelopeStarted_ = false;
}

void HttpReplyImpl::ResetForSuccess()
{
   FlushGathered();
   response_->Reset();
   PrepareAfterReset();
}

void HttpReplyImpl::ResetForFault()
{
   FlushGathered();
   response_->ResetWithServerError();
   PrepareAfterReset();
}

bool HttpReplyImpl::ResetForFaultAndClose()
{
   try {
      FlushGathered();
      if (response_->IsComplete()) {
         static Lattix::Service::LineThrottle ended;
         Lattix::Service::LogThrottled(ended, logger_.Get(), Lattix::Service::LOG_INFO,
                                       "Response already ended; the fault is not sent");
         return false;
      }
      if (response_->IsHeaderSent()) {
         static Lattix::Service::LineThrottle sent;
         Lattix::Service::LogThrottled(sent, logger_.Get(), Lattix::Service::LOG_WARNING,
                                       "Response head already sent; aborting the response instead of sending the fault");
         AbortResponse();
         return false;
      }
      response_->ResetWithServerErrorAndClose();
      PrepareAfterReset();
      return true;
   } catch (const Lattix::Exception& error) {
      static Lattix::Service::LineThrottle failures;
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_WARNING,
                                    "Failed to reset the response for a fault; %1", error);
      AbortResponse();
      return false;
   }
}

void HttpReplyImpl::AbortResponse()
{
   try {
      auto* transaction = dynamic_cast<Lattix::Http::Http2ServerTransaction*>(response_.Get());
      if (transaction != nullptr) {
         transaction->Abort();
         return;
      }
      response_->Close();
   } catch (const Lattix::Exception& error) {
      static Lattix::Service::LineThrottle failures;
      Lattix::Service::LogThrottled(failures, logger_.Get(), Lattix::Service::LOG_WARNING,
                                    "Failed to abort the response; %1", error);
   }
}

Lattix::Ref<Lattix::Xml::ElementNode> HttpReplyImpl::CreateDetailElement()
{
   Lattix::Ref<Lattix::Xml::ElementNode> detail;
   Lattix::Xml::CreateElementNode("", FAULT_DETAIL_ELEMENT, detail);
   return detail;
}

void HttpReplyImpl::SendFault(SoapFaultCode code, const std::string& faultString, const std::string& actor,
                              Lattix::Xml::ElementNode* detail)
{
   LATTIX_ASSERT(code >= CLIENT_FAULT_CODE && code <= VERSION_MISMATCH_FAULT_CODE);
   Lattix::Ref<Lattix::Xml::ElementNode> fault;
   Lattix::Xml::CreateElementNode(SOAP_ENVELOPE_PREFIX, SOAP_FAULT_ELEMENT, fault);
   fault->AppendElement(TextElement(FAULT_CODE_ELEMENT, SOAP_FAULT_CODE_NAMES[code]).Get());
   fault->AppendElement(TextElement(FAULT_STRING_ELEMENT, faultString).Get());
   if (!actor.empty()) {
      fault->AppendElement(TextElement(FAULT_ACTOR_ELEMENT, actor).Get());
   }
   if (detail != nullptr) {
      fault->AppendElement(detail);
   }
   SetFaultStatus();
   WriteBody(fault.Get());
}

} // namespace Service
} // namespace Soap
} // namespace Plexo
