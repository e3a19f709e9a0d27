#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Finds the node a reference URI designates within a node; the slot stays null when none.
class URIResolver {
public:
   virtual void Resolve(Node* node, const std::string& uri, Lattix::Ref<Node>& found) = 0;
   virtual ~URIResolver() = default;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
