#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {
namespace PropertyProviderGraph {

class NodeType;
class Rules;

// Orders references by object identifier; two references with one
// identifier are one object.
struct MoRefIdLess {
   using is_transparent = void;
   bool operator()(const Lattix::Ref<MoRef>& a, const Lattix::Ref<MoRef>& b) const { return a->GetId() < b->GetId(); }
   bool operator()(const Lattix::Ref<MoRef>& a, const std::string& b) const { return a->GetId() < b; }
   bool operator()(const std::string& a, const Lattix::Ref<MoRef>& b) const { return a < b->GetId(); }
};

class EdgeType;

// Orders edge types by creation, so that every walk over a set is repeatable.
struct EdgeTypeLess {
   using is_transparent = void;
   bool operator()(const EdgeType* a, const EdgeType* b) const;
};

// One traversal spec as compiled: the property followed from
// objects of the owner type and which edge types may follow it.
class EdgeType : public Lattix::ObjectImpl {
public:
   using EdgeTypeSet = std::set<EdgeType*, EdgeTypeLess>;
   using RootSet = std::set<Lattix::Ref<MoRef>, MoRefIdLess>;

   EdgeType(NodeType* owner, const std::string& path, bool skip, uint64_t serial);

   NodeType* GetOwner() const { return owner_; }
   const std::string& GetPath() const { return path_; }
   bool IsSkip() const { return skip_; }
   bool IsAcyclic() const { return acyclic_; }
   bool HasSelfLoop() const { return selfLoop_; }
   const RootSet& GetRoots() const { return roots_; }
   const EdgeTypeSet& GetPredecessors() const { return predecessors_; }
   const EdgeTypeSet& GetSuccessors() const { return successors_; }
   uint64_t GetSerial() const { return serial_; }

   // This edge type may be followed after the other one.
   bool MayFollow(const EdgeType* other) const;
   bool IsRoot(const MoRef* object) const;
   // This edge type may follow the predecessor (itself: the self-loop).
   void Link(EdgeType* predecessor);

private:
   friend class Rules;

   ~EdgeType() override;

   NodeType* owner_;
   std::string path_;
   RootSet roots_;
   EdgeTypeSet predecessors_;
   EdgeTypeSet successors_;
   // While merging: the edge type that stands for this one, and the
   // successors not yet settled.
   EdgeType* representative_ = nullptr;
   size_t counter_ = 0;
   bool skip_;
   bool predecessorMark_ = false;
   bool successorMark_ = false;
   bool acyclic_ = true;
   bool selfLoop_ = false;
   bool cycleVisited_ = false;
   uint64_t serial_;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
