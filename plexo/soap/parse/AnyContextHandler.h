#pragma once

#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/TypedContextHandler.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {
namespace Soap {
namespace Parse {

// A value whose type the element's xsi:type decides (where the static type
// is Any or a data-object type); a delegate made for that type reads it.
class AnyContextHandler : public TypedContextHandler {
public:
   AnyContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                     const ReferenceContext* referenceContext, int32_t depth);
   ~AnyContextHandler() override;

   bool WantsXsiType() override;
   bool SetXsiType(const std::string& value, std::string& log) override;
   bool WantsAttributes() override;
   bool SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                     const std::string& localName, const std::string& value, std::string& log) override;
   bool StartContext(std::string& log) override;
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool OnCharacters(const char* data, int length, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;
   void GetResult(Lattix::Ref<Any>& out) override;

private:
   bool SetUpDelegate(std::string& log);
   // Where a data object is expected, the document may name only a subtype.
   bool AcceptsDynamicType(Type* type, std::string& log) const;

   Type* xsiType_;
   Type* effectiveType_;
   std::unique_ptr<TypedContextHandler> delegate_;
   bool delegateArray_;
   Lattix::Ref<Any> result_;
   Lattix::Ref<DataArray<Any>> values_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
