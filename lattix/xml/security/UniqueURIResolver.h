#pragma once

#include "lattix/xml/security/URIResolver.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Same-document references only: "" is the element itself, "#name" the one element of its
// subtree whose id, Id or ID attribute (prefixed or not) is name. A second match throws
// DuplicateURIException.
class UniqueURIResolver : public URIResolver {
public:
   void Resolve(Node* node, const std::string& uri, Lattix::Ref<Node>& found) override;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
