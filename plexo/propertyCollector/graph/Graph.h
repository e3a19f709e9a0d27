#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/graph/Rules.h"
#include "plexo/typeSystem/MoRef.h"

namespace Plexo {

class Any;
class DataArrayBase;

namespace PropertyProviderGraph {

// The objects that filter rules reach, the references between them and how
// many reachable paths lead to each, kept up to date from the changes of
// traversed properties without walking everything again. The graph reads
// no value itself: a node helper per object fetches the object's changes
// and hands those of traversed properties back. The owner serializes every
// call.
class Graph {
public:
   class Node;
   class EdgeSet;
   struct Edge;

   // Where a helper hands the changes of its object (the object's node).
   class UpdateReceiver {
   public:
      // A whole value (a reference, an array of references, or null) at a
      // traversed path, or one element ("path[\"key\"]": a reference, or
      // null for its removal).
      virtual void PropertyChanged(const std::string& path, Any* value) = 0;
      virtual void ObjectDestroyed() = 0;

   protected:
      ~UpdateReceiver() = default;
   };

   class NodeHelper {
   public:
      // The report count became zero or non-zero, or the node is being
      // flushed: bring the object up to date and pass every change of a
      // traversed property to the receiver.
      virtual void SetReported(bool reported, UpdateReceiver* receiver) = 0;
      // The node's contribution to the current cycle's result.
      virtual void Report() = 0;
      // The node leaves the graph.
      virtual void Removed() = 0;
      // The graph dropped the edges of the node, unreferenced at the end of a
      // cycle; it stays while an idle edge leads to it. When it is reached
      // again its helper hands over the traversed values whole.
      virtual void EdgesDropped() {}

   protected:
      ~NodeHelper() = default;
   };

   class NodeHelperFactory {
   public:
      // The helper stays the factory's.
      virtual NodeHelper* CreateNodeHelper(MoRef* object, NodeType* nodeType, bool isRoot) = 0;

   protected:
      ~NodeHelperFactory() = default;
   };

   // The node bits.
   enum NodeFlag : uint32_t {
      ROOT = 0x1,
      REPORTED_ROOT = 0x2,
      REPORT_STATE_FIXED = 0x4,
      DESTROYED = 0x8,
      IN_UNREFERENCED_QUEUE = 0x10,
      IN_EDGELESS_QUEUE = 0x20,
      IN_CHANGED_QUEUE = 0x40,
      FLUSHED = 0x80,
      REPORT_STATE_CHANGED = 0x100,
      REPORTED_IN_CYCLE = 0x200,
      IN_VISITED_QUEUE = 0x400,
   };

   class Node : public Lattix::ObjectImpl, public UpdateReceiver {
   public:
      MoRef* GetObject() const { return object_.Get(); }
      NodeType* GetNodeType() const { return nodeType_; }
      uint32_t GetFlags() const { return flags_; }
      bool HasFlag(uint32_t flag) const { return (flags_ & flag) != 0; }
      uint64_t GetReportCount() const { return reportCount_; }
      uint64_t GetActivationCount() const { return activationCount_; }
      const std::vector<Lattix::Ref<EdgeSet>>& GetEdgeSets() const { return edgeSets_; }
      NodeHelper* GetHelper() const { return helper_; }
      bool HasIncomingEdges() const { return incoming_ != nullptr; }

      void PropertyChanged(const std::string& path, Any* value) override;
      void ObjectDestroyed() override;

   private:
      friend class Graph;
      friend class EdgeSet;

      Node(Graph* graph, MoRef* object, bool isRoot, bool reportedRoot);
      ~Node() override;

      void AddReference(EdgeType* edgeType, bool report);
      void ReleaseReference(EdgeType* edgeType);
      void ReportChanged();
      void ReportOnce();
      void Flush();
      void ResetCycle();
      void RemoveAllEdges();
      // The incoming edge from the set, or null.
      Edge* FindIncomingFrom(const EdgeSet* source) const;

      Graph* graph_;
      Lattix::Ref<MoRef> object_;
      NodeType* nodeType_;
      uint32_t flags_ = 0;
      uint64_t reportCount_ = 0;
      uint64_t activationCount_ = 0;
      std::vector<Lattix::Ref<EdgeSet>> edgeSets_;
      NodeHelper* helper_ = nullptr;
      Edge* incoming_ = nullptr;
   };

   // The references of one node along one edge type.
   class EdgeSet : public Lattix::ObjectImpl {
   public:
      Node* GetSource() const { return source_; }
      EdgeType* GetEdgeType() const { return edgeType_; }
      int32_t GetActivationCount() const { return activationCount_; }
      bool IsGrounded() const { return grounded_; }
      bool IsReleased() const { return released_; }
      bool GetReportFlag() const { return report_; }
      // The targets, newest edge first.
      std::vector<Node*> GetTargets() const;

   private:
      friend class Graph;
      friend class Node;

      EdgeSet(Node* source, EdgeType* edgeType, bool grounded);
      ~EdgeSet() override;

      void PropertyChanged(const std::string& path, Any* value);
      void TakeValue(Any* value);
      void TakeArray(const DataArrayBase& elements);
      void TakeReference(MoRef* reference);
      void RemoveElement(const std::string& key);
      void Activate(bool report);
      void Deactivate();
      // Whether some activation of the set still comes from a grounded set.
      bool SearchGrounding();
      // The edge to the reference's node, made (with its node) when missing;
      // null when the reference's type takes no part.
      Edge* AddEdge(MoRef* reference);
      void RemoveEdge(Edge* edge);
      void RemoveAllEdges();
      bool IsActive() const { return activationCount_ > 0 && !released_; }

      Node* source_;
      EdgeType* edgeType_;
      int32_t activationCount_ = 0;
      bool grounded_;
      bool released_ = false;
      bool report_ = false;
      Edge* head_ = nullptr;
   };

   struct Edge {
      EdgeSet* source;
      Node* target;
      Edge* nextInSource;
      Edge* previousInSource;
      Edge* nextInTarget;
      Edge* previousInTarget;
      uint8_t mark;
   };

   // Makes a root node for every root of the rules, in identifier order,
   // each queued as changed.
   Graph(Rules* rules, NodeHelperFactory* factory);
   ~Graph();
   Graph(const Graph&) = delete;
   Graph& operator=(const Graph&) = delete;

   // Works up to the next flushed node (true) or to the end of the cycle
   // (false). Exceptions of a helper reach the caller.
   bool ProcessNext();
   // Queues the node as changed unless it is queued or was flushed in this
   // cycle; a reference without a node is ignored.
   void MarkChanged(Node* node);
   void MarkChanged(const MoRef* object);
   Node* FindNode(const std::string& id) const;
   Rules* GetRules() const { return rules_.Get(); }
   // Drops the queues, every node and the rules; nothing is queued afterwards.
   void Close();

private:
   struct AddEntry {
      Lattix::Ref<Node> node;
      EdgeType* edgeType;
      bool report;
   };
   struct RemoveEntry {
      Lattix::Ref<Node> node;
      EdgeType* edgeType;
   };
   using NodeQueue = std::deque<Lattix::Ref<Node>>;

   Node* CreateNode(MoRef* object, bool isRoot, bool reportedRoot);
   void QueueAdd(Node* target, EdgeType* edgeType, bool report);
   void QueueRemove(Node* target, EdgeType* edgeType);
   // Queues the node unless its flag says it is queued already.
   void QueueNode(NodeQueue& queue, Node* node, uint32_t flag);
   void EndCycle();

   Lattix::Ref<Rules> rules_;
   NodeHelperFactory* factory_;
   std::unordered_map<std::string, Lattix::Ref<Node>> nodes_;
   std::deque<AddEntry> addQueue_;
   std::deque<RemoveEntry> removeQueue_;
   NodeQueue changedQueue_;
   NodeQueue unreferencedQueue_;
   NodeQueue edgelessQueue_;
   NodeQueue visitedQueue_;
   bool closing_ = false;
};

} // namespace PropertyProviderGraph
} // namespace Plexo
