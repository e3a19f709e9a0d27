#pragma once

#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/rpc/DeserializeVisitor.h"

namespace Lattix {
namespace Xml {
class ElementNode;
}
} // namespace Lattix

namespace Plexo {

class Type;
class Version;

// The deserialization visitor over a SOAP document already parsed into a
// node tree; Reset starts it over on another document.
class SoapDeserializationVisitor : public DeserializationVisitor {
public:
   // A null expected type reads any type.
   virtual void Reset(Lattix::Xml::ElementNode* root, Type* expectedType) = 0;

protected:
   ~SoapDeserializationVisitor() override = default;
};

namespace Soap {

// The reference context the tree reader understands: the server GUID that
// references without a "serverGuid" attribute get.
class ServerGuidHolder : public Lattix::ObjectImpl {
public:
   explicit ServerGuidHolder(const std::string& serverGuid) : serverGuid_(serverGuid) {}

   const std::string& GetServerGuid() const { return serverGuid_; }

private:
   std::string serverGuid_;
};

// A reader of the values at root and its following sibling elements. A null
// version is taken from the root's "xmlns" and "versionId" attributes
// (InvalidArgumentException when there is none or it is unknown); with
// faultsWrapped a root fault is read in the wrapped form.
void CreateSoapDeserializationVisitor(Version* version, Lattix::Xml::ElementNode* root,
                                      Lattix::Ref<SoapDeserializationVisitor>& out, Type* expectedType,
                                      bool faultsWrapped);

} // namespace Soap
} // namespace Plexo
