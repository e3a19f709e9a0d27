#pragma once

#include <memory>
#include <utility>

#include "lattix/main/XmlNode.h"
#include "lattix/xml/security/NodeFilter.h"

namespace Lattix {
namespace Xml {
namespace Security {

// A position among siblings that steps over the nodes its filter refuses; null at the end.
class NodeIterator {
public:
   NodeIterator(Node* current, std::shared_ptr<NodeFilter> filter)
      : current_(current), filter_(std::move(filter)) {}

   Node* GetNode() const { return current_; }
   const std::shared_ptr<NodeFilter>& GetFilter() const { return filter_; }

   void ToFirstChild();
   void ToNext();

private:
   Node* current_;
   std::shared_ptr<NodeFilter> filter_;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
