#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Object.h"
#include "plexo/typeSystem/Primitive.h"

namespace Plexo {

class ManagedObjectType;

namespace PropertyProviderGraph {

class EdgeType;
class Rules;

// What the rules say about the objects of one managed-object type: the
// paths to report and to follow, and the edge types that start there.
class NodeType : public Lattix::ObjectImpl {
public:
   enum Flag : uint32_t {
      HAS_REPORTED_PROPERTIES = 0x1,
      HAS_TRAVERSED_PROPERTIES = 0x2,
      HAS_TRAVERSED_ONLY_PATHS = 0x4,
      HAS_NESTED_PATHS = 0x8,
      REPORTS_OBJECTS = 0x10,
      ALL_PROPERTIES = 0x20,
      FINISHED = 0x40,
      IN_GRAPH = 0x80,
      OWN_PROPERTY_SPEC = 0x100,
   };
   enum PathBit : uint32_t {
      PATH_REPORTED = 1,
      PATH_TRAVERSED = 2,
   };

   using PathTable = std::map<std::string, uint32_t, PropertyPathLess>;
   using PathSet = std::set<std::string, PropertyPathLess>;

   NodeType(Rules* rules, ManagedObjectType* type);

   Rules* GetRules() const { return rules_; }
   ManagedObjectType* GetManagedType() const { return type_; }
   const std::vector<EdgeType*>& GetEdgeTypes() const { return edgeTypes_; }
   uint32_t GetFlags() const { return flags_; }
   bool HasFlag(uint32_t flag) const { return (flags_ & flag) != 0; }
   bool ReportsObjects() const { return HasFlag(REPORTS_OBJECTS); }
   bool IsInGraph() const { return HasFlag(IN_GRAPH); }
   const PathTable& GetPathTable() const { return paths_; }
   // Every path of the table: what a node's helper listens to and fetches.
   const PathSet& GetListenedPaths() const { return listenedPaths_; }

   // Empty, unresolvable and (traversed) non-reference paths throw the
   // InvalidProperty fault naming the path.
   void AddPath(const std::string& path, bool traversed);
   // Every property visible in the rules' version, as reported; once.
   void AddAllProperties();
   // With partial, a key selector at the end of a traversed path counts too.
   bool IsTraversedPath(const std::string& path, bool partial) const;
   // The same, for paths that are traversed and not reported.
   bool IsTraversedOnlyPath(const std::string& path, bool partial) const;
   // The path's property exists here and the rules' version sees it.
   bool IsVisible(const std::string& path) const;

private:
   friend class Rules;

   ~NodeType() override;

   void SetFlags(uint32_t flags) { flags_ |= flags; }
   void AppendEdgeType(EdgeType* edgeType) { edgeTypes_.push_back(edgeType); }
   // Inherits from the finished parent (null for none), then derives the
   // flags and the listened paths from the path table.
   void Finish(const NodeType* parent);
   void InheritFrom(const NodeType& parent);
   void DeriveFlags();
   // Whether the path's bits pass (traversed, or exactly traversed with
   // only), else with partial those of the path without a final key selector.
   bool MatchesTraversal(const std::string& path, bool partial, bool only) const;
   uint32_t GetPathBits(const std::string& path) const;

   Rules* rules_;
   ManagedObjectType* type_;
   std::vector<EdgeType*> edgeTypes_;
   uint32_t flags_ = 0;
   PathTable paths_;
   PathSet listenedPaths_;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
