/*
 * Chooses the declarations for exclusive canonicalisation by passing single prefixes to
 * RenderNamespace. At the apex the base class calls the inclusive hook before the used-prefix one,
 * with the same rendered map, so a prefix met by both is written once.
 */
#include "lattix/xml/security/C14NCanonicalizerExclusive.h"

namespace Lattix {
namespace Xml {
namespace Security {

void C14NCanonicalizerExclusive::RenderUsedNamespaces(const ElementNode* element,
                                                      const NamespaceMap& inScope,
                                                      NamespaceMap& rendered,
                                                      const AttributeList& attributes,
                                                      AttributeList& output)
{
   RenderNamespace(element->GetPrefix(), inScope, rendered, output);
   for (const AttributeEntry& attribute : attributes) {
      // An element's empty prefix stands for the default namespace, but an attribute without a
      // prefix is in no namespace and needs no declaration.
      if (!attribute.prefix.empty()) {
         RenderNamespace(attribute.prefix, inScope, rendered, output);
      }
   }
}

void C14NCanonicalizerExclusive::RenderInclusiveNamespaces(const NamespaceMap& inScope,
                                                           NamespaceMap& rendered,
                                                           AttributeList& output)
{
   for (const std::string& prefix : inclusivePrefixes_) {
      RenderNamespace(prefix, inScope, rendered, output);
   }
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
