#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/TypedContextHandler.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {

class ManagedObjectType;
class MoRef;

namespace Soap {
namespace Parse {

// A managed-object reference: the identifier as the element's text, the
// attribute "type" naming its managed type and an optional "serverGuid";
// without that attribute the reference context decides the GUID.
class MoRefContextHandler : public TypedContextHandler {
public:
   MoRefContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                       const ReferenceContext* referenceContext, int32_t depth);

   bool WantsAttributes() override;
   bool SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                     const std::string& localName, const std::string& value, std::string& log) override;
   bool OnCharacters(const char* data, int length, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;
   void GetResult(Lattix::Ref<Any>& out) override;

private:
   const std::string& ServerGuidFor() const;
   void ResetElement();

   ManagedObjectType* staticType_;
   ManagedObjectType* referenceType_;
   std::string serverGuid_;
   std::string text_;
   Lattix::Ref<MoRef> reference_;
   Lattix::Ref<DataArray<MoRef>> array_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
