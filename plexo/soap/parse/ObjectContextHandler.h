#pragma once

#include <memory>
#include <string>

#include "lattix/main/Ref.h"
#include "plexo/soap/parse/ContextHandler.h"
#include "plexo/soap/parse/TypedContextHandler.h"

namespace Plexo {
namespace Soap {
namespace Parse {

// The document of a serialized object: one element, whose namespace (and
// "versionId" attribute) names the version when the caller gives none, and
// whose xsi:type decides the type where the expected type allows it.
class ObjectContextHandler : public ContextHandler {
public:
   // A null expected type reads a value of any type; result is set when the document ends.
   ObjectContextHandler(Version* version, Type* expectedType, Lattix::Ref<Any>& result, UnsetFieldList* unsetFields,
                        const ReferenceContext* referenceContext);
   ~ObjectContextHandler() override;

   bool WantsChildAttributes() override;
   bool SetChildAttribute(const std::string& qualifiedName, const std::string& namespaceUri,
                          const std::string& localName, const std::string& value, std::string& log) override;
   ContextHandler* SelectContextHandler(const std::string& qualifiedName, const std::string& namespaceUri,
                                        const std::string& localName, std::string& log) override;
   bool EndContext(std::string& log) override;
   void AbortContext(std::string& log) override;

private:
   // The namespace without "urn:", or false with the refusal logged.
   static bool StripNamespacePrefix(const std::string& namespaceUri, std::string& name, std::string& log);

   Version* version_;
   Type* expectedType_;
   Lattix::Ref<Any>& result_;
   UnsetFieldList* unsetFields_;
   const ReferenceContext* referenceContext_;
   std::unique_ptr<TypedContextHandler> valueHandler_;
};

} // namespace Parse
} // namespace Soap
} // namespace Plexo
