#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/soap/SoapNames.h"

namespace Lattix {
namespace Xml {
class ElementNode;
class Node;
} // namespace Xml
} // namespace Lattix

namespace Plexo {
namespace Soap {

// The answer to one SOAP request. What is written through the writer lands
// inside soapenv:Body; the envelope around it is the reply's own.
class Reply : public virtual Lattix::Writer {
public:
   // Writes the sibling chain that begins with first, then ends the reply.
   // A failure to write is logged, not passed on.
   virtual void WriteBody(Lattix::Xml::Node* first) = 0;
   // The "x-applied-SOAPAction" header: the version URI applied by default.
   virtual void SetAppliedSoapAction(const std::string& value) = 0;
   virtual void SetFaultStatus() = 0;
   virtual void SetSuccessStatus() = 0;
   // The soapenv:Fault element with status 500; no "faultactor" when actor is
   // empty, no detail when detail is null. Ends the reply.
   virtual void SendFault(SoapFaultCode code, const std::string& faultString, const std::string& actor,
                          Lattix::Xml::ElementNode* detail) = 0;
   // A new unprefixed "detail" element for the caller to fill.
   virtual Lattix::Ref<Lattix::Xml::ElementNode> CreateDetailElement() = 0;
   // Closes body and envelope (opening them first when nothing was written)
   // and completes the response.
   virtual void End() = 0;
   // Start over with status 200 or 500; IOException once data has gone out.
   virtual void ResetForSuccess() = 0;
   virtual void ResetForFault() = 0;
   // Start over with status 500 and the connection closed after it; true when
   // the fault may follow. A response whose head went out is aborted instead,
   // one already ended is left alone; both are logged and give false. Throws
   // nothing the response raises, since it runs on completions too.
   virtual bool ResetForFaultAndClose() = 0;

protected:
   virtual ~Reply() = default;
};

} // namespace Soap
} // namespace Plexo
