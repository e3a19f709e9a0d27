#pragma once

#include <list>
#include <string>

#include "lattix/main/Logger.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "lattix/main/Writer.h"
#include "plexo/rpc/Deserializer.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Lattix {
namespace Xml {
class ElementNode;
}
} // namespace Lattix

namespace Plexo {

class MethodFault;
class MoRef;

namespace Soap {

class ServerGuidHolder;

// The body element of an answer: "FetchResponse" for a property accessor;
// for a task method answered synchronously its wire name without "_Task";
// then "Response".
std::string GetResponseElementName(const ManagedMethod* method, bool synchronous);

// The field "returnval" under which a result travels: the given type, the
// rest from the method's return field (optional, no flags and in every
// version when the method has none).
class SoapReturnField : public DataField {
public:
   SoapReturnField(const ManagedMethod* method, Type* type);

   Type* GetType() const override { return type_; }
   const std::string& GetName() const override;
   const std::string& GetWsdlName() const override;
   const std::string& GetPrivId() const override;
   bool IsOptional() const override;
   bool IsPrimitive() const override;
   bool IsReadOnly() const override { return (GetFlags() & FIELD_READ_ONLY) != 0; }
   bool IsLink() const override { return (GetFlags() & FIELD_LINK) != 0; }
   // Not reached: a result is never a link.
   Type* GetLinkType() const override;
   bool IsLinkable() const override { return (GetFlags() & FIELD_LINKABLE) != 0; }
   bool IsArray() const override { return (GetFlags() & FIELD_ARRAY) != 0; }
   bool HasFlag6() const override { return (GetFlags() & FIELD_FLAG6) != 0; }
   bool HasFlag7() const override { return (GetFlags() & FIELD_FLAG7) != 0; }
   bool HasFlag8() const override { return (GetFlags() & FIELD_FLAG8) != 0; }
   // Not reached: the field exists for one exchange only.
   Version* GetVersion() const override;
   bool IsVisibleIn(const Version* version) const override;
   bool IsSecret() const override { return (GetFlags() & FIELD_SECRET) != 0; }
   bool HasFlag10() const override { return (GetFlags() & FIELD_FLAG10) != 0; }
   int32_t GetFlags() const override;

private:
   const DataField* result_;
   Type* type_;
};

// Turns one call of one API version into SOAP body elements and back. The
// envelope around them is the caller's.
class SoapBinding : public Lattix::ObjectImpl {
public:
   // The caller keeps the version alive; peer names the other side in
   // trivia lines; server GUID is the default of written references.
   SoapBinding(Version* version, Lattix::Service::Logger* logger, const std::string& peer,
               const std::string& serverGuid);

   // Reads a request element into the method, the target, the arguments (in
   // parameter order) and whether the call is synchronous (left as it was
   // for "Fetch"). InvalidRequest or MethodNotFound for a refused request.
   virtual void DeserializeRequest(Lattix::Xml::ElementNode* methodElement, ManagedMethod*& method,
                                   Lattix::Ref<MoRef>& target, MethodArguments& arguments, bool& synchronous);
   // Reads the response element (null: none) into the result; SystemError
   // "Invalid response" or the reader's message for an unusable one.
   virtual void DeserializeResponse(const ManagedMethod* method, Lattix::Xml::ElementNode* responseElement,
                                    Lattix::Ref<Any>& result);
   virtual void OnExchangeDone() {}
   virtual void SerializeRequest(const ManagedMethod* method, MoRef* target, const MethodArguments& arguments,
                                 bool asTask, Lattix::Writer* writer);
   // A missing result the method's declaration does not allow is fatal.
   virtual void SerializeResponse(Lattix::Writer* writer, const ManagedMethod* method, const Any* result,
                                  bool synchronous);
   // Required fields the peer's version lacks, met while reading responses.
   virtual std::list<MissingProperty>& GetUnsetFieldRecords() { return unsetFields_; }

protected:
   ~SoapBinding() override;

private:
   void ReadValue(Lattix::Xml::ElementNode* element, Type* type, Lattix::Ref<Any>& out,
                  std::list<MissingProperty>* unsetFields);
   void ReadArguments(const ManagedMethod* method, Lattix::Xml::ElementNode* cursor, MethodArguments& arguments);
   void ConvertFetchedNames(const ManagedMethod* method, Lattix::Ref<Any>& result) const;
   Lattix::Object* GetReferenceContext() const;

   Lattix::Ref<Version> version_;
   std::list<MissingProperty> unsetFields_;
   Lattix::Ref<Lattix::Service::Logger> logger_;
   std::string peer_;
   std::string serverGuid_;
   Lattix::Ref<ServerGuidHolder> serverGuidHolder_;
};

// The soapenv:Fault element of a failed call (method null when none was
// chosen): the fault as its nearest type the version knows, or SystemError
// "Invalid fault" for one neither runtime nor declared by the method.
void WriteFaultDocument(Lattix::Writer* writer, Version* version, const ManagedMethod* method,
                        const MethodFault* fault, const std::string& serverGuid, Lattix::Service::Logger* logger);

} // namespace Soap
} // namespace Plexo
