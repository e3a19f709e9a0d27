/*
 * Moves among siblings until the filter accepts a node or the position becomes null.
 */
#include "lattix/xml/security/NodeIterator.h"

namespace Lattix {
namespace Xml {
namespace Security {

void NodeIterator::ToFirstChild()
{
   current_ = current_->GetFirstChild();
   if (current_ != nullptr && !filter_->Accept(current_)) {
      ToNext();
   }
}

void NodeIterator::ToNext()
{
   // Steps before it tests, so ToFirstChild checks the first child itself. The current node must
   // not be null.
   do {
      current_ = current_->GetNextSibling();
   } while (current_ != nullptr && !filter_->Accept(current_));
}

} // namespace Security
} // namespace Xml
} // namespace Lattix
