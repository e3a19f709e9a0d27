#pragma once

#include <cstdint>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/soap/Reply.h"

namespace Lattix {
namespace Http {
class Response;
}
} // namespace Lattix

namespace Plexo {
namespace Soap {
namespace Service {

// The SOAP reply over an HTTP response: the envelope start goes out in front
// of the first bytes written, once per reset. Small writes gather in a buffer
// that reaches the response, in the order written, before anything else is
// asked of the response.
class HttpReplyImpl : public Reply, public Lattix::ObjectImpl {
public:
   HttpReplyImpl(const Lattix::Ref<Lattix::Http::Response>& response,
                 const Lattix::Ref<Lattix::Service::Logger>& logger);

   void Write(const void* data, int32_t length) override;
   // Both forwarded to the HTTP response.
   void Close() override;
   void Flush() override;

   void WriteBody(Lattix::Xml::Node* first) override;
   void SetAppliedSoapAction(const std::string& value) override;
   void SetFaultStatus() override;
   void SetSuccessStatus() override;
   void SendFault(SoapFaultCode code, const std::string& faultString, const std::string& actor,
                  Lattix::Xml::ElementNode* detail) override;
   Lattix::Ref<Lattix::Xml::ElementNode> CreateDetailElement() override;
   void End() override;
   void ResetForSuccess() override;
   void ResetForFault() override;
   bool ResetForFaultAndClose() override;

protected:
   ~HttpReplyImpl() override;

private:
   static constexpr size_t kGatherSize = 8192;

   void StartEnvelope();
   void WriteText(const char* text);
   // The gathered bytes to the response; dropped even when the write fails.
   void FlushGathered();
   // After the HTTP response was reset: a SOAP answer, not cacheable.
   void PrepareAfterReset();
   // Ends a response whose head went out without its answer: RST_STREAM on
   // HTTP/2, the connection closed on HTTP/1.1.
   void AbortResponse();

   Lattix::Ref<Lattix::Http::Response> response_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
   bool envelopeStarted_;
   size_t gathered_;
   char gather_[kGatherSize];
};

} // namespace Service
} // namespace Soap
} // namespace Plexo
