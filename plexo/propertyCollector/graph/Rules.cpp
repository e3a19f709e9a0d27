/*
 * Turns filter specifications into a graph that a walk over managed objects can follow. The
 * constructor does the work in a fixed order: the property specs and then the object specs of each
 * filter spec are compiled, equivalent edge types are merged, the remaining ones are handed to
 * their owners, node types are finished and cycles are marked. Node types are shared by managed
 * type, while each traversal spec first gets an edge type of its own, linked to others as
 * successor or predecessor.
 */
#include "plexo/propertyCollector/graph/Rules.h"

#include <deque>
#include <functional>
#include <unordered_map>
#include <utility>

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace PropertyProviderGraph {

namespace {

using SelectionArray = DataArray<Core::PropertyCollector::SelectionSpec>;

[[noreturn]] void ThrowInvalidType(const std::string& name)
{
   Lattix::Ref<Fault::InvalidType> fault(Fault::InvalidType::Create());
   fault->SetArgument(name);
   fault->Throw();
}

[[noreturn]] void ThrowInvalidArgument(const char* invalidProperty)
{
   Lattix::Ref<Fault::InvalidArgument> fault(Fault::InvalidArgument::Create());
   fault->SetInvalidProperty(invalidProperty);
   fault->Throw();
}

// What makes two edge types interchangeable.
struct MergeKey {
   // Path and successors are borrowed from an edge type, so a key holds as long as that edge type
   // lives and its successor set stays as it was when hashed.
   const NodeType* owner;
   const std::string* path;
   bool skip;
   bool selfLoop;
   const EdgeType::EdgeTypeSet* successors;

   bool operator==(const MergeKey& other) const
   {
      return owner == other.owner && *path == *other.path && skip == other.skip && selfLoop == other.selfLoop &&
             *successors == *other.successors;
   }
};

struct MergeKeyHash {
   size_t operator()(const MergeKey& key) const
   {
      size_t hash = std::hash<const void*>()(key.owner);
      auto mix = [&hash](size_t value) { hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2); };
      mix(std::hash<std::string>()(*key.path));
      // Packs both flags into a number from 0 to 3: skip alone gives 1, a self loop alone 2, both
      // together 3.
      mix((key.skip ? 1U : 0U) | (key.selfLoop ? 2U : 0U));
      for (const EdgeType* successor : *key.successors) {
         mix(std::hash<uint64_t>()(successor->GetSerial()));
      }
      return hash;
   }
};

} // namespace

bool ManagedTypeLess::operator()(const ManagedObjectType* a, const ManagedObjectType* b) const
{
   // Types with equal names are one key under this order and share a node type.
   return a->GetName() < b->GetName();
}

Rules::Rules(Version* version, const FilterSpecArray* specs) : version_(version)
{
   if (specs != nullptr) {
      for (int32_t i = 0; i < specs->GetLength(); ++i) {
         const FilterSpec* spec = specs->GetAt(i);
         if (spec == nullptr) {
            continue;
         }
         const DataArray<PropertySpec>* propertySpecs = spec->GetPropSet();
         for (int32_t p = 0; p < propertySpecs->GetLength(); ++p) {
            if (propertySpecs->GetAt(p) != nullptr) {
               CompilePropertySpec(*propertySpecs->GetAt(p));
            }
         }
         const DataArray<ObjectSpec>* objectSpecs = spec->GetObjectSet();
         for (int32_t o = 0; o < objectSpecs->GetLength(); ++o) {
            if (objectSpecs->GetAt(o) != nullptr) {
               CompileObjectSpec(*objectSpecs->GetAt(o));
            }
         }
      }
   }
   // Merging comes before the edge types are appended to their owners, or an owner would be given
   // edge types that the merge drops from edgeTypes_.
   MergeEquivalentEdgeTypes();
   for (const Lattix::Ref<EdgeType>& edgeType : edgeTypes_) {
      edgeType->GetOwner()->AppendEdgeType(edgeType.Get());
   }
   FinishNodeTypes();
   // From here on GetNodeType finishes what it creates. Set earlier, it would finish node types to
   // which specs still have paths and edge types to add.
   finalized_ = true;
   // Nested traversals alone form a tree, so a cycle of several edge types needs a selection that
   // names another traversal. Without one the search is skipped.
   if (namedReference_) {
      MarkCycles();
      namedReference_ = false;
   }
}

Rules::~Rules() = default;

bool Rules::IsVisible(const DataField* field) const
{
   return version_ == nullptr || field->IsVisibleIn(version_);
}

NodeType* Rules::FindOrCreateNodeType(ManagedObjectType* type)
{
   LATTIX_ASSERT(type != nullptr);
   auto found = nodeTypes_.find(type);
   if (found != nodeTypes_.end()) {
      return found->second.Get();
   }
   Lattix::Ref<NodeType> created(new NodeType(this, type));
   nodeTypes_.emplace(type, created);
   return created.Get();
}

NodeType* Rules::GetNodeType(ManagedObjectType* type)
{
   NodeType* nodeType = FindOrCreateNodeType(type);
   if (finalized_ && !nodeType->HasFlag(NodeType::FINISHED)) {
      FinishWithBases(nodeType);
   }
   return nodeType;
}

NodeType* Rules::GetNodeTypeByName(const std::string& name)
{
   Type* type = nullptr;
   try {
      type = TypeMap::GetType(name);
   } catch (const Lattix::TypeMismatchException&) {
      ThrowInvalidType(name);
   }
   ManagedObjectType* managedType = dynamic_cast<ManagedObjectType*>(type);
   if (managedType == nullptr) {
      ThrowInvalidType(name);
   }
   return GetNodeType(managedType);
}

void Rules::CompilePropertySpec(const PropertySpec& spec)
{
   NodeType* nodeType = GetNodeTypeByName(spec.GetTypeField());
   nodeType->SetFlags(NodeType::REPORTS_OBJECTS | NodeType::OWN_PROPERTY_SPEC);
   // Asking for all properties wins over a path set in the same spec, which is then not read.
   if (spec.IsSetAll() && spec.GetAll()) {
      nodeType->AddAllProperties();
      return;
   }
   const Array<PropertyPath>* paths = spec.GetPathSet();
   for (int32_t i = paths->GetLength() - 1; i >= 0; --i) {
      nodeType->AddPath(paths->GetAt(i), false);
   }
}

void Rules::CompileObjectSpec(const ObjectSpec& spec)
{
   MoRef* object = spec.GetObj();
   // The object names the root; without one (or without its type) nothing can start there.
   if (object == nullptr || object->GetManagedType() == nullptr) {
      ThrowInvalidArgument("obj");
   }
   // An object listed several times counts as reported if one of its specs does not skip it: the
   // assignment overwrites an earlier false, while emplace leaves an earlier true alone.
   if (!(spec.IsSetSkip() && spec.GetSkip())) {
      roots_[Lattix::Ref<MoRef>(object)] = true;
   } else {
      roots_.emplace(Lattix::Ref<MoRef>(object), false);
   }
   CompileSelections(spec);
}

// Compiles the traversals with an explicit stack and sets bare names aside until the end, since a
// name may refer to a traversal compiled later or to one that encloses it. If traversal A selects
// B and B names A, the entry for B waits in pending until names is complete; then A becomes a
// successor of B.
void Rules::CompileSelections(const ObjectSpec& spec)
{
   struct PendingName {
      EdgeType* predecessor;
      std::string name;
   };
   MoRef* object = spec.GetObj();
   std::map<std::string, EdgeType*> names;
   std::vector<PendingName> pending;
   std::vector<std::pair<const SelectionArray*, EdgeType*>> work{{spec.GetSelectSet(), nullptr}};
   while (!work.empty()) {
      auto [selections, predecessor] = work.back();
      work.pop_back();
      for (int32_t i = selections->GetLength() - 1; i >= 0; --i) {
         const SelectionSpec* selection = selections->GetAt(i);
         if (selection == nullptr) {
            continue;
         }
         if (const TraversalSpec* traversal = dynamic_cast<const TraversalSpec*>(selection)) {
            EdgeType* edgeType = CompileTraversal(*traversal, predecessor, object);
            if (traversal->IsSetName() && !names.emplace(traversal->GetName(), edgeType).second) {
               ThrowInvalidArgument("duplicate TraversalSpec name");
            }
            work.emplace_back(traversal->GetSelectSet(), edgeType);
         } else if (!selection->IsSetName()) {
            ThrowInvalidArgument("unlabelled SelectionSpec");
         } else {
            pending.push_back({predecessor, selection->GetName()});
         }
      }
   }
   for (const PendingName& reference : pending) {
      auto found = names.find(reference.name);
      if (found == names.end()) {
         ThrowInvalidArgument("undefined TraversalSpec name");
      }
      EdgeType* named = found->second;
      // A name at the top level links nothing: it makes the object a starting point of the named
      // traversal.
      if (reference.predecessor == nullptr) {
         AddRoot(named, object);
         continue;
      }
      named->Link(reference.predecessor);
      if (named != reference.predecessor) {
         // A link to another traversal may close a cycle, and such a cycle passes through a target
         // collected here, where MarkCycles starts.
         namedReference_ = true;
         namedTargets_.insert(named);
      } else {
         // A traversal that names itself is a cycle of one, settled here without a search.
         named->acyclic_ = false;
      }
   }
}

EdgeType* Rules::CompileTraversal(const TraversalSpec& spec, EdgeType* predecessor, MoRef* object)
{
   NodeType* owner = GetNodeTypeByName(spec.GetTypeField());
   owner->AddPath(spec.GetPath(), true);
   Lattix::Ref<EdgeType> edgeType(
      new EdgeType(owner, spec.GetPath(), spec.IsSetSkip() && spec.GetSkip(), nextSerial_++));
   if (predecessor != nullptr) {
      edgeType->Link(predecessor);
   }
   // The raw pointers that CompileSelections keeps in names, work and pending rely on this
   // reference.
   edgeTypes_.push_back(edgeType);
   if (predecessor == nullptr) {
      AddRoot(edgeType.Get(), object);
   }
   return edgeType.Get();
}

// An object whose type does not fit is passed over without a fault. CompileObjectSpec has already
// refused objects without a type.
void Rules::AddRoot(EdgeType* edgeType, MoRef* object)
{
   if (object->GetManagedType()->IsSubtypeOf(edgeType->GetOwner()->GetManagedType())) {
      edgeType->roots_.insert(Lattix::Ref<MoRef>(object));
   }
}

// Settles edge types from the ends of the graph inwards, each after its successors, so equal
// subtrees collapse from the bottom up. Say P leads to X and Q to Y, each pair alike in owner,
// path and flags, and X and Y have no successors. X settles first and stands for Y; Q's successor
// then becomes X, which makes Q equal to P.
void Rules::MergeEquivalentEdgeTypes()
{
   auto useRepresentatives = [](EdgeType* edgeType) {
      EdgeType::EdgeTypeSet replaced;
      for (EdgeType* successor : edgeType->successors_) {
         replaced.insert(successor->representative_);
      }
      edgeType->successors_.swap(replaced);
   };
   std::deque<EdgeType*> settled;
   for (const Lattix::Ref<EdgeType>& edgeType : edgeTypes_) {
      edgeType->representative_ = nullptr;
      edgeType->counter_ = edgeType->successors_.size();
      if (edgeType->counter_ == 0) {
         settled.push_back(edgeType.Get());
      }
   }
   std::unordered_map<MergeKey, EdgeType*, MergeKeyHash> representatives;
   bool merged = false;
   while (!settled.empty()) {
      EdgeType* edgeType = settled.front();
      settled.pop_front();
      // Until the first merge each settled edge type stands for itself, so there is nothing to
      // replace.
      if (merged) {
         useRepresentatives(edgeType);
      }
      MergeKey key{edgeType->owner_, &edgeType->path_, edgeType->skip_, edgeType->selfLoop_, &edgeType->successors_};
      auto [entry, isNew] = representatives.emplace(key, edgeType);
      if (isNew) {
         edgeType->representative_ = edgeType;
      } else {
         edgeType->representative_ = entry->second;
         // The merged edge type loses its place in edgeTypes_ below, so MarkCycles must not find
         // it among the targets.
         namedTargets_.erase(edgeType);
         merged = true;
      }
      for (EdgeType* predecessor : edgeType->predecessors_) {
         // The counter was taken from the original links and predecessors_ still holds those, so
         // it reaches 0 once, after the last successor has settled.
         if (--predecessor->counter_ == 0) {
            settled.push_back(predecessor);
         }
      }
   }
   if (!merged) {
      return;
   }
   // The rest lie on cycles and stand for themselves.
   std::vector<EdgeType*> onCycles;
   for (const Lattix::Ref<EdgeType>& edgeType : edgeTypes_) {
      // Still without a representative are edge types on a cycle or leading to one, as their
      // counters cannot reach 0.
      if (edgeType->representative_ == nullptr) {
         edgeType->representative_ = edgeType.Get();
         onCycles.push_back(edgeType.Get());
      }
   }
   // Waits until the loop above has given each edge type a representative, or null pointers would
   // end up among the successors.
   for (EdgeType* edgeType : onCycles) {
      useRepresentatives(edgeType);
   }
   // Predecessor sets may hold merged edge types, so they are emptied and built again from the
   // successors of those that stay.
   for (const Lattix::Ref<EdgeType>& edgeType : edgeTypes_) {
      edgeType->predecessors_.clear();
   }
   EdgeTypeList kept;
   for (const Lattix::Ref<EdgeType>& edgeType : edgeTypes_) {
      EdgeType* representative = edgeType->representative_;
      if (representative != edgeType.Get()) {
         representative->roots_.insert(edgeType->roots_.begin(), edgeType->roots_.end());
         continue;
      }
      for (EdgeType* successor : edgeType->successors_) {
         successor->predecessors_.insert(edgeType.Get());
      }
      kept.push_back(edgeType);
   }
   edgeTypes_.swap(kept);
}

void Rules::FinishNodeTypes()
{
   // Finishing creates the node types of bases; a map's iterators survive that.
   for (auto& entry : nodeTypes_) {
      if (!entry.second->HasFlag(NodeType::FINISHED)) {
         FinishWithBases(entry.second.Get());
      }
   }
}

// Collects the node type and its bases up to the first finished one, then finishes them in
// reverse, so that each gets a finished parent. With C derived from B, B from A, and A finished,
// the chain is C, B: B is finished with parent A, then C with parent B.
void Rules::FinishWithBases(NodeType* nodeType)
{
   std::vector<NodeType*> chain{nodeType};
   NodeType* parent = nullptr;
   for (ManagedObjectType* base = nodeType->GetManagedType()->GetBaseManagedObjectType(); base != nullptr;
        base = base->GetBaseManagedObjectType()) {
      NodeType* baseNodeType = FindOrCreateNodeType(base);
      if (baseNodeType->HasFlag(NodeType::FINISHED)) {
         parent = baseNodeType;
         break;
      }
      chain.push_back(baseNodeType);
   }
   for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      (*it)->Finish(parent);
      parent = *it;
   }
}

// Searches from each named target along predecessors and along successors and marks what both
// searches reach. For links A to B, B to A and C to A with target A, the backward search finds A,
// B and C, the forward one A and B, so C keeps its flag.
void Rules::MarkCycles()
{
   for (EdgeType* target : namedTargets_) {
      if (target->cycleVisited_) {
         continue;
      }
      std::vector<EdgeType*> reachedBackwards{target};
      target->predecessorMark_ = true;
      for (size_t i = 0; i < reachedBackwards.size(); ++i) {
         for (EdgeType* predecessor : reachedBackwards[i]->predecessors_) {
            // An edge type settled with an earlier target cannot share a cycle with this one, or
            // this target would have been visited too.
            if (!predecessor->predecessorMark_ && !predecessor->cycleVisited_) {
               predecessor->predecessorMark_ = true;
               reachedBackwards.push_back(predecessor);
            }
         }
      }
      std::vector<EdgeType*> reachedForwards{target};
      target->successorMark_ = true;
      for (size_t i = 0; i < reachedForwards.size(); ++i) {
         for (EdgeType* successor : reachedForwards[i]->successors_) {
            if (!successor->successorMark_ && !successor->cycleVisited_) {
               successor->successorMark_ = true;
               reachedForwards.push_back(successor);
            }
         }
      }
      for (EdgeType* edgeType : reachedForwards) {
         if (edgeType->predecessorMark_) {
            edgeType->acyclic_ = false;
            edgeType->cycleVisited_ = true;
         }
      }
      // The marks live in the edge types and have to be cleared before the next target is
      // searched.
      for (EdgeType* edgeType : reachedBackwards) {
         edgeType->predecessorMark_ = false;
      }
      for (EdgeType* edgeType : reachedForwards) {
         edgeType->successorMark_ = false;
      }
   }
}

} // namespace PropertyProviderGraph
} // namespace Plexo
