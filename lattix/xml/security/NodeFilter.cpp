/*
 * Three filters that a NodeIterator asks about the nodes it reaches; a refused node is stepped
 * over.
 */
#include "lattix/xml/security/NodeFilter.h"

#include <string>

namespace Lattix {
namespace Xml {
namespace Security {

bool AcceptAllNodesFilter::Accept(const Node*) const
{
   return true;
}

bool ExcludeNodeFilter::Accept(const Node* node) const
{
   return node != excluded_.Get();
}

bool SkipWsAndCommentsFilter::Accept(const Node* node) const
{
   switch (node->GetNodeType()) {
   case COMMENT_NODE:
      return false;
   case TEXT_NODE: {
      const std::string& text = dynamic_cast<const TextNode*>(node)->GetText();
      // One other character keeps the whole text, its blanks included; empty text is refused as
      // well.
      return text.find_first_not_of("\t\n\r ") != std::string::npos;
   }
   default:
      return true;
   }
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
