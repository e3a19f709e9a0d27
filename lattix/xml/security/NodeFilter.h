#pragma once

#include "lattix/main/Ref.h"
#include "lattix/main/XmlNode.h"

namespace Lattix {
namespace Xml {
namespace Security {

// Decides which nodes below the apex take part in a canonicalisation.
class NodeFilter {
public:
   virtual bool Accept(const Node* node) const = 0;
   virtual ~NodeFilter() = default;
};

class AcceptAllNodesFilter : public NodeFilter {
public:
   bool Accept(const Node* node) const override;
};

// Leaves out one node (by identity), and so its whole subtree; keeps the node alive.
class ExcludeNodeFilter : public NodeFilter {
public:
   explicit ExcludeNodeFilter(Node* excluded) : excluded_(excluded) {}

   bool Accept(const Node* node) const override;

private:
   Lattix::Ref<Node> excluded_;
};

// Refuses comments and text made only of tabs, line feeds, carriage returns and blanks.
class SkipWsAndCommentsFilter : public NodeFilter {
public:
   bool Accept(const Node* node) const override;
};

} // namespace Security
} // namespace Xml
} // namespace Lattix
