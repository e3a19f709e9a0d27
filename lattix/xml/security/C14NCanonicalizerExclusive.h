#pragma once

#include <string>
#include <vector>

#include "lattix/xml/security/C14NCanonicalizer.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Exclusive canonicalisation: an element declares only the namespaces it or its attributes
// use, and at the apex also those of the inclusive prefixes.
class C14NCanonicalizerExclusive : public C14NCanonicalizer {
public:
   C14NCanonicalizerExclusive() = default;
   explicit C14NCanonicalizerExclusive(const std::vector<std::string>& inclusivePrefixes)
      : inclusivePrefixes_(inclusivePrefixes) {}

   const std::vector<std::string>& GetInclusivePrefixes() const { return inclusivePrefixes_; }

protected:
   void RenderUsedNamespaces(const ElementNode* element, const NamespaceMap& inScope,
                             NamespaceMap& rendered, const AttributeList& attributes,
                             AttributeList& output) override;
   void RenderInclusiveNamespaces(const NamespaceMap& inScope, NamespaceMap& rendered,
                                  AttributeList& output) override;

private:
   std::vector<std::string> inclusivePrefixes_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
