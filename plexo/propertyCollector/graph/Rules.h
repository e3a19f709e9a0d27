#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/graph/EdgeType.h"
#include "plexo/propertyCollector/graph/NodeType.h"
#include "plexo/schema/PlexoCoreSchema/pandl.query.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

class DataField;
class ManagedObjectType;
class Version;

namespace PropertyProviderGraph {

// Managed-object types by name, so that walks over the node types repeat.
struct ManagedTypeLess {
   bool operator()(const ManagedObjectType* a, const ManagedObjectType* b) const;
};

// The compiled form of filter specifications: per managed-object type what
// is reported and followed, per traversal spec an edge type, and
// the objects the walk starts from.
class Rules : public Lattix::ObjectImpl {
public:
   using FilterSpec = Core::PropertyCollector::FilterSpec;
   using FilterSpecArray = DataArray<FilterSpec>;
   using NodeTypeMap = std::map<ManagedObjectType*, Lattix::Ref<NodeType>, ManagedTypeLess>;
   using EdgeTypeList = std::vector<Lattix::Ref<EdgeType>>;
   // Root objects in identifier order, true for those reported.
   using RootMap = std::map<Lattix::Ref<MoRef>, bool, MoRefIdLess>;

   // A null version sees every property. A malformed filter spec throws
   // the InvalidType, InvalidProperty or InvalidArgument fault.
   Rules(Version* version, const FilterSpecArray* specs);

   Version* GetVersion() const { return version_; }
   // Finds or creates; once the rules are final a new node type is finished
   // at once, with its bases.
   NodeType* GetNodeType(ManagedObjectType* type);
   // An unknown name, or one of another kind of type, throws InvalidType.
   NodeType* GetNodeTypeByName(const std::string& name);
   const NodeTypeMap& GetNodeTypes() const { return nodeTypes_; }
   const EdgeTypeList& GetEdgeTypes() const { return edgeTypes_; }
   const RootMap& GetRoots() const { return roots_; }
   bool IsFinalized() const { return finalized_; }
   // Whether the rules' version sees the field.
   bool IsVisible(const DataField* field) const;

private:
   using PropertySpec = Core::PropertyCollector::PropertySpec;
   using ObjectSpec = Core::PropertyCollector::ObjectSpec;
   using SelectionSpec = Core::PropertyCollector::SelectionSpec;
   using TraversalSpec = Core::PropertyCollector::TraversalSpec;

   ~Rules() override;

   void CompilePropertySpec(const PropertySpec& spec);
   void CompileObjectSpec(const ObjectSpec& spec);
   void CompileSelections(const ObjectSpec& spec);
   EdgeType* CompileTraversal(const TraversalSpec& spec, EdgeType* predecessor, MoRef* object);
   // The object starts the edge type when its type is the owner's or derives from it.
   void AddRoot(EdgeType* edgeType, MoRef* object);
   void MergeEquivalentEdgeTypes();
   void FinishNodeTypes();
   void FinishWithBases(NodeType* nodeType);
   void MarkCycles();
   NodeType* FindOrCreateNodeType(ManagedObjectType* type);

   Version* version_;
   NodeTypeMap nodeTypes_;
   EdgeTypeList edgeTypes_;
   RootMap roots_;
   bool finalized_ = false;
   bool namedReference_ = false;
   // Edge types that a selection names from another traversal.
   EdgeType::EdgeTypeSet namedTargets_;
   uint64_t nextSerial_ = 0;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
