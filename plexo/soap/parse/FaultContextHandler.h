#pragma once

#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/TypedContextHandler.h"

namespace Plexo {

class DataArrayBase;
class DataObjectType;
class MethodFault;

namespace Soap {
namespace Parse {

// A fault in its wrapped form: a "fault" child whose xsi:type names the
// concrete fault, and an optional "localizedMessage" child holding its
// message text, in either order.
class FaultContextHandler : public TypedContextHandler {
public:
   // The type must be a fault type (type mismatch otherwise).
   FaultContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                       const ReferenceContext* referenceContext, int32_t depth);
   ~FaultContextHandler() override;

   bool WantsAttributes() override;
   bool SetAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                     const std::string& localName, const std::string& value, std::string& log) override;
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;
   void GetResult(Lattix::Ref<Any>& out) override;

private:
   DataObjectType* staticType_;
   Lattix::Ref<MethodFault> fault_;
   Lattix::Ref<DataArrayBase> array_;
   std::unique_ptr<TypedContextHandler> faultHandler_;
   std::unique_ptr<TypedContextHandler> messageHandler_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
