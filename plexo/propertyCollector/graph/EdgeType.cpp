/*
 * Records which traversal steps may follow which, as links kept on both sides. A step that may
 * follow itself is held as a flag, so Link never puts an edge type into its own sets.
 */
#include "plexo/propertyCollector/graph/EdgeType.h"

namespace Plexo {
namespace PropertyProviderGraph {

bool EdgeTypeLess::operator()(const EdgeType* a, const EdgeType* b) const
{
   return a->GetSerial() < b->GetSerial();
}

EdgeType::EdgeType(NodeType* owner, const std::string& path, bool skip, uint64_t serial)
   : owner_(owner), path_(path), skip_(skip), serial_(serial)
{
}

EdgeType::~EdgeType() = default;

bool EdgeType::MayFollow(const EdgeType* other) const
{
   if (other == this) {
      return selfLoop_;
   }
   return predecessors_.count(other) != 0;
}

bool EdgeType::IsRoot(const MoRef* object) const
{
   // A root is matched by identifier, so another reference to the same object counts too.
   return object != nullptr && roots_.count(object->GetId()) != 0;
}

void EdgeType::Link(EdgeType* predecessor)
{
   if (predecessor == this) {
      selfLoop_ = true;
      return;
   }
   predecessors_.insert(predecessor);
   predecessor->successors_.insert(this);
}

} // namespace PropertyProviderGraph
} // namespace Plexo
