/*
 * Walks the objects reachable from the rules' roots and keeps count of why each one is in the
 * graph. A node holds one edge set per edge type of its node type, and an edge set holds one edge
 * per object its property refers to. Activations travel forward: a reference added to a node
 * activates the edge sets that may follow it, and these queue references for their targets.
 * ProcessNext drains the queues, and EndCycle reports and discards once they are empty. Work is
 * queued rather than recursed into, and the queues hold references so nodes stay alive while
 * waiting.
 */
#include "plexo/propertyCollector/graph/Graph.h"

#include <utility>

#include "lattix/main/Logger.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {
namespace PropertyProviderGraph {

namespace {

// Clears the changed-queue flag when the flush is over, also when a helper throws.
class ChangedFlagClear {
public:
   explicit ChangedFlagClear(uint32_t& flags) : flags_(flags) {}
   ~ChangedFlagClear() { flags_ &= ~static_cast<uint32_t>(Graph::IN_CHANGED_QUEUE); }
   ChangedFlagClear(const ChangedFlagClear&) = delete;
   ChangedFlagClear& operator=(const ChangedFlagClear&) = delete;

private:
   uint32_t& flags_;
};

} // namespace

Graph::Graph(Rules* rules, NodeHelperFactory* factory) : rules_(rules), factory_(factory)
{
   nodes_.max_load_factor(1.0f);
   for (const auto& [object, reported] : rules_->GetRoots()) {
      MarkChanged(CreateNode(object.Get(), true, reported));
   }
}

Graph::~Graph()
{
   if (!closing_) {
      Close();
   }
}

Graph::Node* Graph::CreateNode(MoRef* object, bool isRoot, bool reportedRoot)
{
   LATTIX_ASSERT(rules_);
   Lattix::Ref<Node> node(new Node(this, object, isRoot, reportedRoot));
   bool added = nodes_.emplace(object->GetId(), node).second;
   LATTIX_ASSERT(added);
   return node.Get();
}

Graph::Node* Graph::FindNode(const std::string& id) const
{
   auto found = nodes_.find(id);
   return found != nodes_.end() ? found->second.Get() : nullptr;
}

void Graph::MarkChanged(Node* node)
{
   // A node is flushed at most once a cycle: FLUSHED stays set until ResetCycle.
   if (closing_ || node->HasFlag(IN_CHANGED_QUEUE | FLUSHED)) {
      return;
   }
   node->flags_ |= IN_CHANGED_QUEUE;
   changedQueue_.emplace_back(node);
}

void Graph::MarkChanged(const MoRef* object)
{
   if (object == nullptr) {
      return;
   }
   Node* node = FindNode(object->GetId());
   if (node != nullptr) {
      MarkChanged(node);
   }
}

void Graph::QueueAdd(Node* target, EdgeType* edgeType, bool report)
{
   if (!closing_) {
      addQueue_.push_back({Lattix::Ref<Node>(target), edgeType, report});
   }
}

void Graph::QueueRemove(Node* target, EdgeType* edgeType)
{
   if (!closing_) {
      removeQueue_.push_back({Lattix::Ref<Node>(target), edgeType});
   }
}

void Graph::QueueNode(NodeQueue& queue, Node* node, uint32_t flag)
{
   // The flag keeps a node from being in a queue twice; whoever takes it out clears the flag.
   if (closing_ || node->HasFlag(flag)) {
      return;
   }
   node->flags_ |= flag;
   queue.emplace_back(node);
}

// Adds run first, then one flush, and removals only when neither is left. An object that moves
// from one parent to another thus goes from 1 reference to 2 and back to 1, and never looks
// unreferenced. Returning after each flush lets the caller stop between objects.
bool Graph::ProcessNext()
{
   while (true) {
      while (!addQueue_.empty()) {
         AddEntry entry = std::move(addQueue_.front());
         addQueue_.pop_front();
         entry.node->AddReference(entry.edgeType, entry.report);
      }
      if (!changedQueue_.empty()) {
         Lattix::Ref<Node> node = std::move(changedQueue_.front());
         changedQueue_.pop_front();
         // Declared after the node's reference, so it is destroyed first, while the flags it
         // writes to still exist.
         ChangedFlagClear clear(node->flags_);
         node->Flush();
         return true;
      }
      if (removeQueue_.empty()) {
         break;
      }
      RemoveEntry entry = std::move(removeQueue_.front());
      removeQueue_.pop_front();
      entry.node->ReleaseReference(entry.edgeType);
   }
   EndCycle();
   return false;
}

void Graph::EndCycle()
{
   while (!unreferencedQueue_.empty()) {
      Lattix::Ref<Node> node = std::move(unreferencedQueue_.front());
      unreferencedQueue_.pop_front();
      node->flags_ &= ~static_cast<uint32_t>(IN_UNREFERENCED_QUEUE);
      // A reference may have been added since the node was queued, so the count decides.
      if (node->activationCount_ == 0) {
         node->RemoveAllEdges();
         node->helper_->EdgesDropped();
      }
   }
   while (!visitedQueue_.empty()) {
      Lattix::Ref<Node> node = std::move(visitedQueue_.front());
      visitedQueue_.pop_front();
      node->ResetCycle();
   }
   // Destroying a node removes its edges, which may queue further nodes here.
   while (!edgelessQueue_.empty()) {
      Lattix::Ref<Node> node = std::move(edgelessQueue_.front());
      edgelessQueue_.pop_front();
      node->flags_ &= ~static_cast<uint32_t>(IN_EDGELESS_QUEUE);
      // A node that has been linked again stays, and so does a root whose object still exists.
      if (node->HasIncomingEdges() || (node->HasFlag(ROOT) && !node->HasFlag(DESTROYED))) {
         continue;
      }
      node->helper_->Removed();
      auto found = nodes_.find(node->object_->GetId());
      if (found != nodes_.end() && found->second.Get() == node.Get()) {
         nodes_.erase(found);
      }
   }
}

void Graph::Close()
{
   // Set first: removing edges would otherwise append to the queues that are being walked below.
   closing_ = true;
   // Every edge goes first, so that no node is freed while an edge still names it.
   for (auto& entry : nodes_) {
      entry.second->RemoveAllEdges();
   }
   for (NodeQueue* queue : {&changedQueue_, &unreferencedQueue_, &edgelessQueue_, &visitedQueue_}) {
      for (const Lattix::Ref<Node>& node : *queue) {
         node->RemoveAllEdges();
      }
   }
   for (const AddEntry& entry : addQueue_) {
      entry.node->RemoveAllEdges();
   }
   for (const RemoveEntry& entry : removeQueue_) {
      entry.node->RemoveAllEdges();
   }
   addQueue_.clear();
   removeQueue_.clear();
   changedQueue_.clear();
   unreferencedQueue_.clear();
   edgelessQueue_.clear();
   visitedQueue_.clear();
   nodes_.clear();
   // Released last, as nodes and edge sets point to node types and edge types obtained from it.
   rules_ = nullptr;
}

Graph::Node::Node(Graph* graph, MoRef* object, bool isRoot, bool reportedRoot)
   : graph_(graph), object_(object), nodeType_(graph->rules_->GetNodeType(object->GetManagedType()))
{
   helper_ = graph->factory_->CreateNodeHelper(object, nodeType_, isRoot);
   bool reports = nodeType_->ReportsObjects();
   if (isRoot) {
      flags_ |= ROOT;
   }
   if (reportedRoot) {
      // The count that a reported root starts with is not released by any edge, so its state
      // cannot change and it can report at its flush.
      flags_ |= REPORTED_ROOT | REPORT_STATE_FIXED;
   }
   if (!reports) {
      flags_ |= REPORT_STATE_FIXED;
   }
   reportCount_ = reportedRoot && reports ? 1 : 0;
   // The root's own activation; no edge releases it, so a root never becomes unreferenced.
   activationCount_ = isRoot ? 1 : 0;
   for (EdgeType* edgeType : nodeType_->GetEdgeTypes()) {
      // A grounded set is where SearchGrounding stops: its edge type is acyclic, or the object is
      // itself a root of that edge type.
      edgeSets_.emplace_back(new EdgeSet(this, edgeType, edgeType->IsAcyclic() || edgeType->IsRoot(object)));
   }
   for (const Lattix::Ref<EdgeSet>& edgeSet : edgeSets_) {
      if (edgeSet->edgeType_->IsRoot(object)) {
         edgeSet->Activate(true);
      }
   }
}

Graph::Node::~Node()
{
   RemoveAllEdges();
   LATTIX_ASSERT(incoming_ == nullptr);
}

void Graph::Node::AddReference(EdgeType* edgeType, bool report)
{
   ++activationCount_;
   // Order matters: a skip edge leads through the object without selecting it, so it must not
   // touch reportCount_.
   if (nodeType_->ReportsObjects() && !edgeType->IsSkip() && ++reportCount_ == 1) {
      helper_->SetReported(true, this);
      if (report) {
         ReportChanged();
      }
   }
   for (const Lattix::Ref<EdgeSet>& edgeSet : edgeSets_) {
      if (edgeSet->edgeType_->MayFollow(edgeType)) {
         edgeSet->Activate(report);
      }
   }
}

void Graph::Node::ReleaseReference(EdgeType* edgeType)
{
   LATTIX_ASSERT(activationCount_ > 0);
   if (--activationCount_ == 0) {
      // Only queued: a reference added later in the cycle may bring the node back.
      graph_->QueueNode(graph_->unreferencedQueue_, this, IN_UNREFERENCED_QUEUE);
   }
   if (nodeType_->ReportsObjects() && !edgeType->IsSkip()) {
      LATTIX_ASSERT(reportCount_ > 0);
      if (--reportCount_ == 0) {
         helper_->SetReported(false, this);
         ReportChanged();
      }
   }
   for (const Lattix::Ref<EdgeSet>& edgeSet : edgeSets_) {
      if (edgeSet->edgeType_->MayFollow(edgeType)) {
         edgeSet->Deactivate();
      }
   }
}

void Graph::Node::ReportChanged()
{
   // Reported at the cycle reset, once every change of the cycle is in: the
   // state may change back before the cycle ends.
   if (!HasFlag(REPORT_STATE_FIXED | REPORT_STATE_CHANGED)) {
      flags_ |= REPORT_STATE_CHANGED;
      graph_->QueueNode(graph_->visitedQueue_, this, IN_VISITED_QUEUE);
   }
}

void Graph::Node::ReportOnce()
{
   if (!HasFlag(REPORTED_IN_CYCLE)) {
      flags_ |= REPORTED_IN_CYCLE;
      helper_->Report();
   }
}

void Graph::Node::Flush()
{
   bool reportNow = HasFlag(REPORT_STATE_FIXED);
   graph_->QueueNode(graph_->visitedQueue_, this, IN_VISITED_QUEUE);
   // Called for an unselected object too, since the helper must still deliver the references that
   // lead on from it.
   helper_->SetReported(reportCount_ != 0, this);
   flags_ |= FLUSHED;
   // Where later references could still change the state, the report waits for ResetCycle.
   if (reportNow) {
      ReportOnce();
   }
}

void Graph::Node::ResetCycle()
{
   if (!HasFlag(REPORTED_IN_CYCLE)) {
      helper_->Report();
   }
   flags_ &= ~static_cast<uint32_t>(FLUSHED | REPORT_STATE_CHANGED | REPORTED_IN_CYCLE | IN_VISITED_QUEUE);
   bool root = HasFlag(ROOT);
   for (const Lattix::Ref<EdgeSet>& edgeSet : edgeSets_) {
      // A root's own sets keep report_, as their activation from the constructor stays; the rest
      // start the next cycle without it.
      if (!(root && edgeSet->edgeType_->IsRoot(object_.Get()))) {
         edgeSet->report_ = false;
      }
   }
}

void Graph::Node::PropertyChanged(const std::string& path, Any* value)
{
   for (const Lattix::Ref<EdgeSet>& edgeSet : edgeSets_) {
      edgeSet->PropertyChanged(path, value);
   }
}

void Graph::Node::ObjectDestroyed()
{
   if (HasFlag(DESTROYED)) {
      return;
   }
   flags_ |= DESTROYED;
   RemoveAllEdges();
   // EndCycle drops the node if nothing points to it, even a root; otherwise it is queued again
   // when its last incoming edge goes.
   graph_->QueueNode(graph_->edgelessQueue_, this, IN_EDGELESS_QUEUE);
}

void Graph::Node::RemoveAllEdges()
{
   for (const Lattix::Ref<EdgeSet>& edgeSet : edgeSets_) {
      edgeSet->RemoveAllEdges();
   }
}

Graph::Edge* Graph::Node::FindIncomingFrom(const EdgeSet* source) const
{
   for (Edge* edge = incoming_; edge != nullptr; edge = edge->nextInTarget) {
      if (edge->source == source) {
         return edge;
      }
   }
   return nullptr;
}

Graph::EdgeSet::EdgeSet(Node* source, EdgeType* edgeType, bool grounded)
   : source_(source), edgeType_(edgeType), grounded_(grounded)
{
}

Graph::EdgeSet::~EdgeSet()
{
   LATTIX_ASSERT(head_ == nullptr);
}

std::vector<Graph::Node*> Graph::EdgeSet::GetTargets() const
{
   std::vector<Node*> targets;
   for (Edge* edge = head_; edge != nullptr; edge = edge->nextInSource) {
      targets.push_back(edge->target);
   }
   return targets;
}

void Graph::EdgeSet::PropertyChanged(const std::string& path, Any* value)
{
   const std::string& own = edgeType_->GetPath();
   if (path == own) {
      TakeValue(value);
      return;
   }
   // One element: the path followed by ["key"] and nothing after it.
   if (path.size() < own.size() + 4 || path.compare(0, own.size(), own) != 0 || path[own.size()] != '[' ||
       path[own.size() + 1] != '"') {
      return;
   }
   // The position of the opening quote. For the edge path child and the changed path child["x"]
   // this is 6; the shortest path that passes the test above is child[""], with 9 characters.
   int64_t keyPosition = static_cast<int64_t>(own.size()) + 1;
   if (PropertyPath::FindComponentEnd(path, keyPosition) != -1) {
      return;
   }
   if (value == nullptr) {
      RemoveElement(PropertyPath::GetKeyAt(path, keyPosition));
      return;
   }
   MoRef* reference = dynamic_cast<MoRef*>(value);
   if (reference == nullptr) {
      Lattix::Service::Logger* logger = Lattix::Service::GetDefaultLogger();
      if (LATTIX_LOG_ENABLED(logger, Lattix::Service::LOG_WARNING)) {
         Lattix::Service::Logger::Log(logger, Lattix::Service::LOG_WARNING,
                                      "Unexpected non-MoRef value on add for path %1", path);
      }
      return;
   }
   AddEdge(reference);
}

void Graph::EdgeSet::TakeValue(Any* value)
{
   if (value == nullptr) {
      RemoveAllEdges();
      return;
   }
   if (MoRef* reference = dynamic_cast<MoRef*>(value)) {
      TakeReference(reference);
      return;
   }
   const DataArrayBase* elements = dynamic_cast<const DataArrayBase*>(value);
   LATTIX_ASSERT(elements != nullptr);
   TakeArray(*elements);
}

void Graph::EdgeSet::TakeArray(const DataArrayBase& elements)
{
   if (elements.GetLength() == 0) {
      RemoveAllEdges();
      return;
   }
   // Edges are added and marked before unmarked ones are removed. With edges to A and B and a new
   // array of B and C, B keeps its edge, C gets one and A's is removed; a duplicate in the array
   // finds the same edge again. Elements outside the graph yield no edge.
   for (int32_t i = 0; i < elements.GetLength(); ++i) {
      MoRef* reference = dynamic_cast<MoRef*>(elements.GetElement(i));
      LATTIX_ASSERT(reference != nullptr);
      Edge* edge = AddEdge(reference);
      if (edge != nullptr) {
         edge->mark = 1;
      }
   }
   for (Edge* edge = head_; edge != nullptr;) {
      Edge* next = edge->nextInSource;
      if (edge->mark != 0) {
         // Must be back to 0, because SearchGrounding skips marked edges.
         edge->mark = 0;
      } else {
         RemoveEdge(edge);
      }
      edge = next;
   }
}

void Graph::EdgeSet::TakeReference(MoRef* reference)
{
   LATTIX_ASSERT(head_ == nullptr || head_->nextInSource == nullptr);
   if (head_ != nullptr && head_->target->object_->GetId() == reference->GetId()) {
      return;
   }
   RemoveAllEdges();
   AddEdge(reference);
}

void Graph::EdgeSet::RemoveElement(const std::string& key)
{
   Node* node = source_->graph_->FindNode(key);
   if (node == nullptr) {
      return;
   }
   Edge* edge = node->FindIncomingFrom(this);
   if (edge != nullptr) {
      RemoveEdge(edge);
   }
}

void Graph::EdgeSet::Activate(bool report)
{
   LATTIX_ASSERT(!released_);
   if (report) {
      report_ = true;
   }
   // Only the first activation passes references on; a target holds one reference from this set's
   // edge however often the set is activated.
   if (++activationCount_ != 1) {
      return;
   }
   Graph* graph = source_->graph_;
   for (Edge* edge = head_; edge != nullptr; edge = edge->nextInSource) {
      graph->QueueAdd(edge->target, edgeType_, report_);
      graph->MarkChanged(edge->target);
   }
}

void Graph::EdgeSet::Deactivate()
{
   // The targets have already been released, so the activations still coming off only count down
   // to the reset.
   if (released_) {
      if (--activationCount_ <= 0) {
         released_ = false;
      }
      return;
   }
   Graph* graph = source_->graph_;
   if (--activationCount_ > 0) {
      // The activations left may come only from a cycle through this set. Say R leads to A, and A
      // and B lead to each other, all by one edge type that may follow itself. Cutting R's edge
      // leaves A's set with 1 activation, lent by B. No grounded set is found behind it, so B is
      // released now; B's release then comes back to A and brings the count to 0.
      if (SearchGrounding()) {
         return;
      }
      released_ = true;
   }
   for (Edge* edge = head_; edge != nullptr; edge = edge->nextInSource) {
      graph->QueueRemove(edge->target, edgeType_);
   }
}

// Searches backwards from this set over the edges that may have activated it, until it meets a
// grounded set. Marking an edge when it is first seen ends the search on cycles.
bool Graph::EdgeSet::SearchGrounding()
{
   std::vector<EdgeSet*> pending{this};
   std::vector<Edge*> marked;
   bool grounded = false;
   while (!pending.empty()) {
      EdgeSet* edgeSet = pending.back();
      pending.pop_back();
      if (edgeSet->grounded_) {
         grounded = true;
         break;
      }
      for (Edge* edge = edgeSet->source_->incoming_; edge != nullptr; edge = edge->nextInTarget) {
         // Only a set that holds its activations can lend one.
         if (edge->mark != 0 || !edge->source->IsActive() ||
             !edgeSet->edgeType_->MayFollow(edge->source->edgeType_)) {
            continue;
         }
         edge->mark = 1;
         marked.push_back(edge);
         pending.push_back(edge->source);
      }
   }
   // TakeArray uses the same marks, so they are cleared whatever the outcome.
   for (Edge* edge : marked) {
      edge->mark = 0;
   }
   return grounded;
}

Graph::Edge* Graph::EdgeSet::AddEdge(MoRef* reference)
{
   Graph* graph = source_->graph_;
   ManagedObjectType* type = reference->GetManagedType();
   // A reference without a managed type, or of a type that is not in the graph, gets no edge;
   // TakeArray allows for the null.
   if (type == nullptr || !graph->rules_->GetNodeType(type)->IsInGraph()) {
      return nullptr;
   }
   Node* target = graph->FindNode(reference->GetId());
   if (target != nullptr) {
      if (Edge* existing = target->FindIncomingFrom(this)) {
         // One edge per set and target, whatever number of times the object is named.
         return existing;
      }
   } else {
      target = graph->CreateNode(reference, false, false);
   }
   // Put at the head of both lists, the source set's and the target's; the links in both
   // directions let RemoveEdge unlink it without a search.
   Edge* edge = new Edge{this, target, head_, nullptr, target->incoming_, nullptr, 0};
   if (head_ != nullptr) {
      head_->previousInSource = edge;
   }
   head_ = edge;
   if (target->incoming_ != nullptr) {
      target->incoming_->previousInTarget = edge;
   }
   target->incoming_ = edge;
   if (activationCount_ > 0) {
      graph->QueueAdd(target, edgeType_, report_);
      graph->MarkChanged(target);
   }
   return edge;
}

void Graph::EdgeSet::RemoveEdge(Edge* edge)
{
   Graph* graph = source_->graph_;
   if (activationCount_ > 0) {
      // The queue entry keeps the target alive after the edge is gone.
      graph->QueueRemove(edge->target, edgeType_);
   }
   if (edge->previousInSource != nullptr) {
      edge->previousInSource->nextInSource = edge->nextInSource;
   } else {
      head_ = edge->nextInSource;
   }
   if (edge->nextInSource != nullptr) {
      edge->nextInSource->previousInSource = edge->previousInSource;
   }
   Node* target = edge->target;
   if (edge->previousInTarget != nullptr) {
      edge->previousInTarget->nextInTarget = edge->nextInTarget;
   } else {
      target->incoming_ = edge->nextInTarget;
   }
   if (edge->nextInTarget != nullptr) {
      edge->nextInTarget->previousInTarget = edge->previousInTarget;
   }
   delete edge;
   if (target->incoming_ == nullptr) {
      // Not discarded at once: another edge may be added before the cycle ends.
      graph->QueueNode(graph->edgelessQueue_, target, IN_EDGELESS_QUEUE);
   }
}

void Graph::EdgeSet::RemoveAllEdges()
{
   while (head_ != nullptr) {
      RemoveEdge(head_);
   }
}

} // namespace PropertyProviderGraph
} // namespace Plexo
