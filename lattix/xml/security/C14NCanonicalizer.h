#pragma once

#include <map>
#include <string>
#include <vector>

#include "lattix/main/Writer.h"
#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/CanonicalizerInt.h"
#include "lattix/xml/security/NodeIterator.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Renders elements, attributes, namespace declarations and text; which declarations an element
// writes is left to the subclass. Holds nothing between calls, so one instance may serve
// several threads at once.
class C14NCanonicalizer : public CanonicalizerInt {
public:
   // Prefix ("" for the default namespace) to namespace URI.
   using NamespaceMap = std::map<std::string, std::string>;
   struct AttributeEntry {
      std::string prefix;
      std::string localName;
      std::string value;
   };
   using AttributeList = std::vector<AttributeEntry>;

   void Canonicalize(const NodeIterator& apex, Lattix::Writer* writer) override;

protected:
   virtual void RenderUsedNamespaces(const ElementNode* element, const NamespaceMap& inScope,
                                     NamespaceMap& rendered, const AttributeList& attributes,
                                     AttributeList& output) = 0;
   virtual void RenderInclusiveNamespaces(const NamespaceMap& inScope, NamespaceMap& rendered,
                                          AttributeList& output) = 0;

   // Appends the declaration of a prefix in scope unless the output ancestors already wrote
   // it with the same URI.
   static void RenderNamespace(const std::string& prefix, const NamespaceMap& inScope,
                               NamespaceMap& rendered, AttributeList& output);

private:
   // Both maps by value: what an element declares stays within its subtree.
   void RenderElement(const NodeIterator& position, NamespaceMap inScope, NamespaceMap rendered,
                      bool& apex, Lattix::Writer* writer);
   void RenderAttributes(const ElementNode* element, NamespaceMap& inScope,
                         NamespaceMap& rendered, bool& apex, Lattix::Writer* writer);
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
