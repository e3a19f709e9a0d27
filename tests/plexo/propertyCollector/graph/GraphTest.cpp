/*
 * Drives the property graph from outside and checks which objects it holds, what it tells their
 * helpers and in what order nodes are flushed. Tests compile filter specs into rules, build the
 * graph over a recording factory and queue property changes by object identifier. When the graph
 * calls SetReported on a helper, the fixture's delivery function passes the queued changes to the
 * receiver, and the graph turns them into edges and further nodes. A change must therefore be
 * queued before the cycle that is to see it, and after the first cycle its object must be marked
 * as well.
 */
#include "plexo/propertyCollector/graph/Graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace GraphTestSupport;

using Lattix::Ref;
using Plexo::Any;
using Plexo::MoRef;

// The graph over a recording factory whose helpers hand over the changes
// queued for their object, once, and report destroyed objects as gone.
class ProviderGraphTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      EnsureTypes();
      // Helpers reach this function through a pointer into the factory, so it has to be in place
      // before Build makes the graph and any helper is asked to deliver.
      factory_.delivery = [this](RecordingHelper& helper, Graph::UpdateReceiver* receiver) {
         const std::string& id = helper.object->GetId();
         // Destruction wins over queued changes: an identifier in destroyed_ yields
         // ObjectDestroyed alone, and its pending_ entry is left untouched.
         if (destroyed_.count(id) != 0) {
            receiver->ObjectDestroyed();
            return;
         }
         auto found = pending_.find(id);
         if (found == pending_.end()) {
            return;
         }
         // The batch is moved out and its entry erased before the receiver sees the first change.
         // A second SetReported in the same flush then finds nothing, so no change is delivered
         // twice.
         std::vector<std::pair<std::string, Ref<Any>>> changes = std::move(found->second);
         pending_.erase(found);
         for (const auto& [path, value] : changes) {
            receiver->PropertyChanged(path, value.Get());
         }
      };
   }

   // Appends to what is pending for the object, keeping the order, but does not wake the graph.
   // That is enough before the first cycle, which flushes the start objects unasked; later on use
   // Change. A null value means an unset property or a removed element.
   void Queue(MoRef* object, const std::string& path, Ref<Any> value)
   {
      pending_[object->GetId()].emplace_back(path, std::move(value));
   }

   // Kept apart from SetUp because each test brings its own rules. Until it has run, graph_ is
   // null, so Change, Node and Targets must not be called before it.
   void Build(Ref<Rules> rules) { graph_ = std::make_unique<Graph>(rules.Get(), &factory_); }

   // Queues the changes as one change of the object and runs a cycle.
   void Change(MoRef* object, std::vector<std::pair<std::string, Ref<Any>>> changes)
   {
      for (auto& [path, value] : changes) {
         Queue(object, path, std::move(value));
      }
      // The mark puts the node in the queue for the cycle below; without it the changes would stay
      // in pending_, since nothing else tells the graph that they exist.
      graph_->MarkChanged(object);
      RunCycle(*graph_);
   }

   RecordingHelper& Helper(MoRef* object)
   {
      RecordingHelper* helper = factory_.Latest(object->GetId());
      EXPECT_NE(nullptr, helper) << object->GetId();
      // Returned when no helper was ever made, so that the test records a failure and carries on
      // instead of reading through null. Its delivery pointer is null too, so callers may read its
      // fields but must not call SetReported on it.
      static RecordingHelper none(nullptr, nullptr, false, nullptr);
      return helper != nullptr ? *helper : none;
   }

   // Finds the node by identifier alone, just as pending_, destroyed_ and the factory's map do, so
   // identifiers within a test must differ even between types. The result is null once the node
   // has left the graph.
   Graph::Node* Node(MoRef* object) { return graph_->FindNode(object->GetId()); }

   // The targets of the node's edge set of that path.
   std::vector<std::string> Targets(MoRef* object, const std::string& path)
   {
      Graph::Node* node = Node(object);
      if (node == nullptr) {
         // The two marker strings keep a missing node or edge set apart from an edge set that is
         // there but empty, which gives an empty list.
         return {"(no node)"};
      }
      for (const Ref<Graph::EdgeSet>& edgeSet : node->GetEdgeSets()) {
         if (edgeSet->GetEdgeType()->GetPath() == path) {
            return TargetIds(*edgeSet);
         }
      }
      return {"(no edge set)"};
   }

   // The graph goes before the factory that owns its helpers.
   RecordingFactory factory_;
   std::unique_ptr<Graph> graph_;
   std::map<std::string, std::vector<std::pair<std::string, Ref<Any>>>> pending_;
   // Nothing takes an identifier out again, so a helper of a destroyed object reports the
   // destruction at each delivery.
   std::set<std::string> destroyed_;
};

// The value of an array property that holds no references. It is a real array and not null, which
// the tests use to clear a single-valued property or to remove one element.
Ref<Any> Empty()
{
   return Ref<Any>(Refs({}));
}

Ref<Any> Text(const std::string& text)
{
   return Plexo::BoxValue(text);
}

// One machine is held by two edges of the same host, one along "vm" and one along "parent". The
// report count goes from 2 to 1 to none as the edges are dropped, and only the last step may
// remove the node and tell the helper.
TEST_F(ProviderGraphTest, AnObjectReachedTwiceStaysWhileOnePathRemains)
{
   Ref<MoRef> host = RefTo(HostType(), "host-1");
   Ref<MoRef> vm = RefTo(MachineType(), "vm-1");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(host.Get(),
                                {Traverse("graphtest.Host", "vm"), Traverse("graphtest.Entity", "parent")})})}));
   Queue(host.Get(), "vm", Refs({vm.Get()}));
   Queue(host.Get(), "parent", vm);
   RunCycle(*graph_);
   ASSERT_NE(nullptr, Node(vm.Get()));
   EXPECT_EQ(2U, Node(vm.Get())->GetReportCount());
   EXPECT_TRUE(Helper(vm.Get()).lastReported);

   Change(host.Get(), {{"parent", nullptr}});
   ASSERT_NE(nullptr, Node(vm.Get()));
   EXPECT_EQ(1U, Node(vm.Get())->GetReportCount());
   EXPECT_EQ(1U, Node(vm.Get())->GetActivationCount());
   EXPECT_TRUE(Helper(vm.Get()).lastReported);
   EXPECT_FALSE(Helper(vm.Get()).removed);

   Change(host.Get(), {{"vm", Empty()}});
   // The node is gone but its helper is still owned by the factory, so what it was told last can
   // be read here.
   EXPECT_EQ(nullptr, Node(vm.Get()));
   EXPECT_FALSE(Helper(vm.Get()).lastReported);
   EXPECT_TRUE(Helper(vm.Get()).removed);
}

// Here the two holders are separate start objects, each with its own object spec around the same
// traversal. The count of 2 shows that each root counts for itself, and emptying the first folder
// must leave the machine reported through the second.
TEST_F(ProviderGraphTest, AnObjectOfTwoObjectSpecsStaysWhileOneRootHoldsIt)
{
   Ref<MoRef> first = RefTo(FolderType(), "group-1");
   Ref<MoRef> second = RefTo(FolderType(), "group-2");
   Ref<MoRef> vm = RefTo(MachineType(), "vm-1");
   Ref<TraversalSpec> children = Traverse("graphtest.Folder", "childEntity");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(first.Get(), {children}, true), Start(second.Get(), {children}, true)})}));
   Queue(first.Get(), "childEntity", Refs({vm.Get()}));
   Queue(second.Get(), "childEntity", Refs({vm.Get()}));
   RunCycle(*graph_);
   EXPECT_EQ(2U, Node(vm.Get())->GetReportCount());

   Change(first.Get(), {{"childEntity", Empty()}});
   ASSERT_NE(nullptr, Node(vm.Get()));
   EXPECT_EQ(1U, Node(vm.Get())->GetReportCount());
   EXPECT_TRUE(Helper(vm.Get()).lastReported);
}

// A root folder whose children are peers that select peers again.
Ref<Rules> PeerCycleRules(MoRef* root)
{
   // The inner traversal is named "peers" and selects itself by that name, so peers are followed
   // to any depth. The childEntity traversal is selected by the start object alone, so the
   // children of a folder reached through peers are not followed.
   return Compile({Filter({Properties("graphtest.Peer", {"name"}), Properties("graphtest.Folder", {"name"})},
                          {Start(root, {Traverse("graphtest.Folder", "childEntity",
                                                 {Traverse("graphtest.Peer", "peers", {Select("peers")},
                                                           "peers")})})})});
}

// Counting alone cannot free these peers: after the root lets go, a and b still hold each other.
// The test needs the graph to notice that no path from a root is left and to drop both.
TEST_F(ProviderGraphTest, AReferenceCycleLeavesWhenTheRootLetsGo)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Ref<MoRef> a = RefTo(PeerType(), "peer-a");
   Ref<MoRef> b = RefTo(PeerType(), "peer-b");
   Build(PeerCycleRules(root.Get()));
   Queue(root.Get(), "childEntity", Refs({a.Get()}));
   Queue(a.Get(), "peers", Refs({b.Get()}));
   Queue(b.Get(), "peers", Refs({a.Get()}));
   RunCycle(*graph_);
   EXPECT_TRUE(Helper(a.Get()).lastReported);
   EXPECT_TRUE(Helper(b.Get()).lastReported);
   // One activation comes from the root's childEntity edge and one from the edge of b back to a,
   // so losing the root's edge leaves a count of 1 and not 0.
   EXPECT_EQ(2U, Node(a.Get())->GetActivationCount());

   Change(root.Get(), {{"childEntity", Empty()}});
   for (MoRef* peer : {a.Get(), b.Get()}) {
      SCOPED_TRACE(peer->GetId());
      EXPECT_EQ(nullptr, Node(peer));
      EXPECT_FALSE(Helper(peer).lastReported);
      EXPECT_TRUE(Helper(peer).removed);
   }
   EXPECT_NE(nullptr, Node(root.Get()));
}

// A folder in the cycle holds a peer of the cycle along an edge type that
// the cycle does not activate; that idle edge must not keep the cycle.
TEST_F(ProviderGraphTest, AnIdleEdgeDoesNotGroundACycle)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Ref<MoRef> inner = RefTo(FolderType(), "group-2");
   Ref<MoRef> a = RefTo(PeerType(), "peer-a");
   Ref<MoRef> b = RefTo(PeerType(), "peer-b");
   Build(PeerCycleRules(root.Get()));
   Queue(root.Get(), "childEntity", Refs({a.Get()}));
   Queue(a.Get(), "peers", Refs({b.Get()}));
   Queue(b.Get(), "peers", Refs({a.Get(), inner.Get()}));
   Queue(inner.Get(), "childEntity", Refs({a.Get()}));
   RunCycle(*graph_);
   for (MoRef* object : {a.Get(), b.Get(), inner.Get()}) {
      EXPECT_TRUE(Helper(object).lastReported) << object->GetId();
   }
   // The edge is recorded although its edge type is not active on this folder, because the folder
   // was reached through peers. Without this check the test could pass merely because there was no
   // idle edge.
   EXPECT_EQ((std::vector<std::string>{"peer-a"}), Targets(inner.Get(), "childEntity"));

   Change(root.Get(), {{"childEntity", Empty()}});
   for (MoRef* object : {a.Get(), b.Get(), inner.Get()}) {
      SCOPED_TRACE(object->GetId());
      EXPECT_FALSE(Helper(object).lastReported);
      EXPECT_TRUE(Helper(object).removed);
      EXPECT_EQ(nullptr, Node(object));
   }
}

// Runs whole-array and single-element changes against one edge set. Naming the same machine twice
// in the array must still give one target and a report count of 1.
TEST_F(ProviderGraphTest, ElementChangesOfArraysMakeOneEdgePerObject)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Ref<MoRef> vm = RefTo(MachineType(), "vm-1");
   Ref<MoRef> other = RefTo(MachineType(), "vm-2");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   Queue(root.Get(), "childEntity", Refs({vm.Get(), vm.Get()}));
   RunCycle(*graph_);
   EXPECT_EQ((std::vector<std::string>{"vm-1"}), Targets(root.Get(), "childEntity"));
   EXPECT_EQ(1U, Node(vm.Get())->GetReportCount());

   struct Step {
      const char* name;
      std::vector<std::pair<std::string, Ref<Any>>> changes;
      std::vector<std::string> targets;
   };
   // The steps build on each other: each starts from the targets that the one before it left, so
   // their order matters. A single added element goes to the front, giving vm-2 before vm-1, while
   // a whole array puts the targets in its own order. The group-1 step uses the root's own
   // identifier, which has a node but no edge from this set.
   const std::vector<Step> steps = {
      {"the same element added again", {{Element("childEntity", "vm-1"), vm}}, {"vm-1"}},
      {"a key without a node", {{Element("childEntity", "vm-9"), nullptr}}, {"vm-1"}},
      {"a node without an edge from the set", {{Element("childEntity", "group-1"), nullptr}}, {"vm-1"}},
      {"an element below the selected one", {{Element("childEntity", "vm-1") + ".name", nullptr}}, {"vm-1"}},
      {"another path", {{"name", Text("x")}}, {"vm-1"}},
      {"an element added", {{Element("childEntity", "vm-2"), other}}, {"vm-2", "vm-1"}},
      {"an element removed", {{Element("childEntity", "vm-1"), nullptr}}, {"vm-2"}},
      {"the whole array", {{"childEntity", Refs({vm.Get(), other.Get()})}}, {"vm-1", "vm-2"}},
      {"an empty array", {{"childEntity", Empty()}}, {}},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      Change(root.Get(), step.changes);
      EXPECT_EQ(step.targets, Targets(root.Get(), "childEntity"));
      for (MoRef* object : {vm.Get(), other.Get()}) {
         bool held = std::find(step.targets.begin(), step.targets.end(), object->GetId()) != step.targets.end();
         EXPECT_EQ(held, Node(object) != nullptr) << object->GetId();
         // Latest is asked first because vm-2 has no helper until the step that adds it, and
         // Helper would record a failure for that. A machine that left and came back has a newer
         // helper, which is the one looked at.
         EXPECT_EQ(held, factory_.Latest(object->GetId()) != nullptr && Helper(object).lastReported)
            << object->GetId();
      }
   }
}

// Checks both ways in which a reference can arrive, first inside a whole array and then as a
// single element. A reference of a type outside the rules must be passed over without an edge, a
// node or a call to the factory, while its neighbour in the same array is still taken.
TEST_F(ProviderGraphTest, ReferencesToTypesThatTakeNoPartMakeNoNode)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Ref<MoRef> stray = RefTo(StrayType(), "stray-1");
   Ref<MoRef> host = RefTo(HostType(), "host-1");
   // Hosts take part through their base; strays and their base do not.
   Build(Compile({Filter({Properties("graphtest.Entity", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   Queue(root.Get(), "childEntity", Refs({stray.Get(), host.Get()}));
   RunCycle(*graph_);
   EXPECT_EQ((std::vector<std::string>{"host-1"}), Targets(root.Get(), "childEntity"));
   EXPECT_EQ(nullptr, Node(stray.Get()));
   EXPECT_EQ(nullptr, factory_.Latest("stray-1"));
   EXPECT_TRUE(Helper(host.Get()).lastReported);

   Change(root.Get(), {{Element("childEntity", "stray-2"), RefTo(StrayType(), "stray-2")}});
   EXPECT_EQ((std::vector<std::string>{"host-1"}), Targets(root.Get(), "childEntity"));
   EXPECT_EQ(nullptr, factory_.Latest("stray-2"));
}

// Follows a node that is marked again in the same cycle after its flush. It must not be flushed
// twice, or a cycle whose objects keep changing might never end.
TEST_F(ProviderGraphTest, MarkingAFlushedNodeWaitsForTheNextCycle)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   Queue(root.Get(), "childEntity", Refs({RefTo(MachineType(), "vm-1").Get(), RefTo(MachineType(), "vm-2").Get()}));
   // A single call flushes the root only and leaves the cycle open, with both machines waiting.
   ASSERT_TRUE(graph_->ProcessNext());
   Graph::Node* node = Node(root.Get());
   EXPECT_TRUE(node->HasFlag(Graph::FLUSHED));
   EXPECT_EQ(1, Helper(root.Get()).setReportedCount);

   graph_->MarkChanged(root.Get());
   graph_->MarkChanged(node);
   EXPECT_FALSE(node->HasFlag(Graph::IN_CHANGED_QUEUE));
   // The two flushes are the machines. The root would have made it three, and its SetReported
   // count staying at 1 confirms that it was left out.
   EXPECT_EQ(2, RunCycle(*graph_));
   EXPECT_EQ(1, Helper(root.Get()).setReportedCount);
   // Reaching the end of the cycle clears the flag, which is what lets the next mark queue the
   // node again.
   EXPECT_FALSE(node->HasFlag(Graph::FLUSHED));

   graph_->MarkChanged(root.Get());
   EXPECT_TRUE(node->HasFlag(Graph::IN_CHANGED_QUEUE));
   EXPECT_EQ(1, RunCycle(*graph_));
   EXPECT_EQ(2, Helper(root.Get()).setReportedCount);

   // A reference with no node is ignored.
   graph_->MarkChanged(RefTo(MachineType(), "vm-9").Get());
   EXPECT_EQ(0, RunCycle(*graph_));
}

// A single element with a value of the wrong kind is tolerated: it costs a warning and changes no
// edge. Compare the death tests below, where a whole property value of the wrong kind stops the
// process.
TEST_F(ProviderGraphTest, ANonReferenceElementIsLoggedAndIgnored)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   Queue(root.Get(), "childEntity", Refs({RefTo(MachineType(), "vm-1").Get()}));
   RunCycle(*graph_);
   // Made after the first cycle, just before the change whose warning is looked for.
   OvoTest::CapturedLog log;
   Change(root.Get(), {{Element("childEntity", "x"), Text("x")}});
   EXPECT_EQ((std::vector<std::string>{"vm-1"}), Targets(root.Get(), "childEntity"));
   std::string text = log.Text();
   size_t at = text.find("Unexpected non-MoRef value on add for path childEntity[\"x\"]");
   ASSERT_NE(std::string::npos, at) << text;
   size_t lineStart = text.rfind('\n', at);
   std::string line = text.substr(lineStart == std::string::npos ? 0 : lineStart + 1, at);
   EXPECT_NE(std::string::npos, line.find(" warning ")) << line;
}

// ProcessNext does one flush per call and keeps its place in between, so a caller can do other
// work between calls. Three machines under one root take four calls that return true, and the
// fifth returns false.
TEST_F(ProviderGraphTest, ACallerMayStopAfterEachFlushAndResume)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   std::vector<Ref<MoRef>> vms = {RefTo(MachineType(), "vm-1"), RefTo(MachineType(), "vm-2"),
                                  RefTo(MachineType(), "vm-3")};
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   Queue(root.Get(), "childEntity", Refs({vms[0].Get(), vms[1].Get(), vms[2].Get()}));

   ASSERT_TRUE(graph_->ProcessNext());
   // Stopped after the root: its children are waiting, none flushed yet.
   for (const Ref<MoRef>& vm : vms) {
      ASSERT_NE(nullptr, Node(vm.Get()));
      EXPECT_TRUE(Node(vm.Get())->HasFlag(Graph::IN_CHANGED_QUEUE));
      EXPECT_FALSE(Node(vm.Get())->HasFlag(Graph::FLUSHED));
      EXPECT_TRUE(Helper(vm.Get()).calls.empty());
   }
   // Each further call flushes one child, in the order they were reached.
   for (const Ref<MoRef>& vm : vms) {
      SCOPED_TRACE(vm->GetId());
      ASSERT_TRUE(graph_->ProcessNext());
      EXPECT_TRUE(Node(vm.Get())->HasFlag(Graph::FLUSHED));
      // Both SetReported calls fall within the machine's own flush, since its list of calls was
      // still empty after the root's.
      EXPECT_EQ(2, Helper(vm.Get()).setReportedCount);
   }
   EXPECT_FALSE(graph_->ProcessNext());
   for (const Ref<MoRef>& vm : vms) {
      // Compared only after ProcessNext has returned false, so the list covers the whole cycle,
      // including the one Report for each helper.
      EXPECT_EQ((std::vector<std::string>{"SetReported(true)", "SetReported(true)", "Report"}), Helper(vm.Get()).calls)
         << vm->GetId();
   }
   // The root's type reports nothing, so its report state is fixed: reported at its flush.
   EXPECT_EQ((std::vector<std::string>{"SetReported(false)", "Report"}), Helper(root.Get()).calls);
}

// Takes a chain of root, folder and machine apart from the middle. The traversal named "folders"
// selects itself, which is how the machine below the second folder is reached.
TEST_F(ProviderGraphTest, ADestroyedObjectLeavesWithItsEdges)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Ref<MoRef> folder = RefTo(FolderType(), "group-2");
   Ref<MoRef> vm = RefTo(MachineType(), "vm-1");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity", {Select("folders")},
                                                      "folders")})})}));
   Queue(root.Get(), "childEntity", Refs({folder.Get()}));
   Queue(folder.Get(), "childEntity", Refs({vm.Get()}));
   RunCycle(*graph_);
   EXPECT_TRUE(Helper(vm.Get()).lastReported);

   // The folder is gone; its parent still names it until its own change arrives.
   destroyed_.insert(folder->GetId());
   graph_->MarkChanged(folder.Get());
   RunCycle(*graph_);
   // The root's edge still points to the folder, so the node has to stay, flagged as destroyed,
   // until that edge goes. Its own outgoing edges are dropped at once, and the machine leaves with
   // them.
   EXPECT_TRUE(Node(folder.Get())->HasFlag(Graph::DESTROYED));
   EXPECT_FALSE(Helper(vm.Get()).lastReported);
   EXPECT_EQ(nullptr, Node(vm.Get()));

   Change(root.Get(), {{"childEntity", Empty()}});
   EXPECT_EQ(nullptr, Node(folder.Get()));
   EXPECT_TRUE(Helper(folder.Get()).removed);

   // A destroyed root leaves too and is not made again.
   destroyed_.insert(root->GetId());
   // No edge holds the root, so its destruction removes it in the same cycle. The empty cycle at
   // the end shows that its object spec does not bring it back.
   graph_->MarkChanged(root.Get());
   RunCycle(*graph_);
   EXPECT_EQ(nullptr, Node(root.Get()));
   EXPECT_TRUE(Helper(root.Get()).removed);
   EXPECT_EQ(0, RunCycle(*graph_));
}

// Closes a graph in its hardest state: the cycle is half done, a and b refer to each other and a
// also refers to itself. Afterwards lookups give null, a mark is ignored and ProcessNext returns
// false, so late callers need no check of their own.
TEST_F(ProviderGraphTest, CloseDropsEveryNodeAndQueuesNothing)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Ref<MoRef> a = RefTo(PeerType(), "peer-a");
   Ref<MoRef> b = RefTo(PeerType(), "peer-b");
   Build(PeerCycleRules(root.Get()));
   Queue(root.Get(), "childEntity", Refs({a.Get()}));
   Queue(a.Get(), "peers", Refs({b.Get(), a.Get()}));
   Queue(b.Get(), "peers", Refs({a.Get()}));
   // Stopped halfway, with entries in the queues.
   ASSERT_TRUE(graph_->ProcessNext());
   // The second call flushes peer-a, which has just made peer-b known, so peer-b is still waiting
   // when Close runs.
   ASSERT_TRUE(graph_->ProcessNext());
   graph_->Close();
   EXPECT_EQ(nullptr, Node(root.Get()));
   EXPECT_EQ(nullptr, Node(a.Get()));
   EXPECT_EQ(nullptr, graph_->GetRules());
   graph_->MarkChanged(root.Get());
   EXPECT_FALSE(graph_->ProcessNext());
   // Destroys the graph while the references above are still alive, so that tearing down an
   // already closed graph is part of the test.
   graph_.reset();
}

using ProviderGraphDeathTest = ProviderGraphTest;

TEST_F(ProviderGraphDeathTest, ASingleValuedTraversalWithTwoEdgesIsFatal)
{
   Ref<MoRef> host = RefTo(HostType(), "host-1");
   Build(Compile({Filter({Properties("graphtest.Folder", {"name"})},
                         {Start(host.Get(), {Traverse("graphtest.Entity", "parent")})})}));
   // All three changes arrive in one delivery, in this order: two keyed additions under "parent"
   // and then a plain value for the same path, which can hold one reference at most.
   Queue(host.Get(), Element("parent", "group-1"), RefTo(FolderType(), "group-1"));
   Queue(host.Get(), Element("parent", "group-2"), RefTo(FolderType(), "group-2"));
   Queue(host.Get(), "parent", RefTo(FolderType(), "group-3"));
   OVO_EXPECT_PANIC(RunCycle(*graph_), "ASSERT plexo/propertyCollector/graph/Graph\\.cpp:");
}

// The traversed property gets a string instead of an array of references. The expected pattern
// names the source file but no line number, so edits to that file do not break the test.
TEST_F(ProviderGraphDeathTest, ATraversalValueOfAnotherKindIsFatal)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   Queue(root.Get(), "childEntity", Text("vm-1"));
   OVO_EXPECT_PANIC(RunCycle(*graph_), "ASSERT plexo/propertyCollector/graph/Graph\\.cpp:");
}

TEST_F(ProviderGraphDeathTest, AnArrayOfAnotherKindIsFatal)
{
   Ref<MoRef> root = RefTo(FolderType(), "group-1");
   Build(Compile({Filter({Properties("graphtest.Machine", {"name"})},
                         {Start(root.Get(), {Traverse("graphtest.Folder", "childEntity")})})}));
   // The array begins with a proper reference, yet it is an array of Any and not of MoRef. That
   // must be fatal even though one of its elements could have been followed.
   Ref<Plexo::DataArray<Any>> mixed(Plexo::DataArray<Any>::Create());
   mixed->Append(RefTo(MachineType(), "vm-1").Get());
   mixed->Append(Text("vm-2").Get());
   Queue(root.Get(), "childEntity", Ref<Any>(mixed));
   OVO_EXPECT_PANIC(RunCycle(*graph_), "ASSERT plexo/propertyCollector/graph/Graph\\.cpp:");
}

} // namespace
