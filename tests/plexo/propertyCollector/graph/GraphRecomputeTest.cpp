/*
 * Checks that a graph updated step by step reports the same objects as a full walk over the same
 * data. A seeded model of objects and references is changed at random, the changed objects are
 * marked in the graph, and a cycle is run, during which the graph's helpers hand it the model's
 * current values. A separate, simpler traversal then computes from the same rules which objects
 * should be reached and reported. Both sides read one model, so it must not change between the
 * cycle and the walk that judges it.
 */
#include "plexo/propertyCollector/graph/Graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"

namespace {

using namespace GraphTestSupport;

using Lattix::Ref;
using Plexo::Any;
using Plexo::MoRef;
using IdSet = std::set<std::string>;

// The objects and their reference values, changed at random.
class World {
public:
   // Values are held as identifiers keyed by property path, and an empty string in singles stands
   // for an unset reference. A destroyed object keeps its entry with the flag set, because its
   // reference is still needed to mark it changed in the graph.
   struct Object {
      Ref<MoRef> ref;
      bool destroyed = false;
      std::map<std::string, std::vector<std::string>> arrays;
      std::map<std::string, std::string> singles;
   };

   explicit World(uint32_t seed) : random_(seed) {}

   // The identifier must be new: a repeated one would be listed twice in ids_ and so be picked
   // twice as often. The reference returned stays valid while more objects are added, as a
   // std::map does not move its entries.
   Object& Add(Plexo::ManagedObjectType* type, const std::string& id)
   {
      Object& object = objects_[id];
      object.ref = RefTo(type, id);
      ids_.push_back(id);
      return object;
   }

   Object& Get(const std::string& id) { return objects_.at(id); }
   const std::map<std::string, Object>& Objects() const { return objects_; }

   // The count must be at least 1, since for 0 the upper bound wraps to the largest size_t.
   // Below(6) gives 0 to 5.
   size_t Below(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
   bool Chance(double probability) { return std::bernoulli_distribution(probability)(random_); }

   // A live object, of the type when one is given.
   std::string Pick(Plexo::ManagedObjectType* type = nullptr)
   {
      // Destroyed objects stay in ids_, so the draw is repeated until one fits. The bound ends the
      // search when no live object of the type is left, and the caller then gets an empty string.
      for (int attempt = 0; attempt < 1000; ++attempt) {
         Object& object = objects_.at(ids_[Below(ids_.size())]);
         if (!object.destroyed && (type == nullptr || object.ref->GetManagedType() == type)) {
            return object.ref->GetId();
         }
      }
      return "";
   }

   // A target fit for the property: the declared type or anything.
   std::string PickTarget(const std::string& path)
   {
      if (path == "vm") {
         return Pick(MachineType());
      }
      if (path == "next") {
         return Pick(PeerType());
      }
      // Enough folders within folders that most of the world hangs together.
      if (path == "childEntity" && Chance(0.4)) {
         return Pick(FolderType());
      }
      return Pick();
   }

   void Fill(Object& object, const std::string& path, size_t most)
   {
      std::vector<std::string>& ids = object.arrays[path];
      ids.clear();
      // Asking for most + 1 makes most itself possible: a most of 4 gives 0 to 4 draws. The same
      // target can be drawn twice, so arrays may hold duplicates, and a failed pick is left out.
      for (size_t count = Below(most + 1); count > 0; --count) {
         std::string target = PickTarget(path);
         if (!target.empty()) {
            ids.push_back(target);
         }
      }
   }

   Ref<Any> Value(const Object& object, const std::string& path) const
   {
      auto single = object.singles.find(path);
      if (single != object.singles.end()) {
         // An unset single reference becomes null, whereas a path with no entry at all falls
         // through to the empty array below.
         return single->second.empty() ? Ref<Any>() : Ref<Any>(objects_.at(single->second).ref);
      }
      Ref<Plexo::DataArray<MoRef>> array(Plexo::DataArray<MoRef>::Create());
      auto found = object.arrays.find(path);
      if (found != object.arrays.end()) {
         for (const std::string& id : found->second) {
            array->Append(objects_.at(id).ref.Get());
         }
      }
      return Ref<Any>(array);
   }

   // Drops the object and every reference to it; the holders are returned.
   std::vector<std::string> Destroy(const std::string& id)
   {
      std::vector<std::string> holders;
      // Only the flag is set here; the object's own outgoing references stay, except those to
      // itself. WalkFromScratch and Deliver therefore have to test the flag before they use its
      // values.
      objects_.at(id).destroyed = true;
      for (auto& [holderId, holder] : objects_) {
         bool held = false;
         for (auto& [path, ids] : holder.arrays) {
            size_t before = ids.size();
            // Takes out every duplicate at once: [a, b, a] without a becomes [b], and the changed
            // size shows that the holder is affected.
            ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
            held = held || ids.size() != before;
         }
         for (auto& [path, target] : holder.singles) {
            if (target == id) {
               target.clear();
               held = true;
            }
         }
         if (held) {
            holders.push_back(holderId);
         }
      }
      return holders;
   }

private:
   // The world's changes and the choices in Deliver draw from this one engine, so adding, dropping
   // or reordering a draw changes what a given seed produces.
   std::mt19937 random_;
   std::map<std::string, Object> objects_;
   std::vector<std::string> ids_;
};

// What a walk from scratch over the world's values reaches and reports.
struct Walk {
   // Everything in reported is also in reached; a target of a skipped traversal is put in reached
   // alone, unless another traversal reports it.
   IdSet reached;
   IdSet reported;
};

Walk WalkFromScratch(Rules& rules, World& world)
{
   Walk walk;
   // The key is the object together with the edge type, not the object alone. An object reached
   // again over another edge type may have different traversals to follow, while a repeated pair
   // adds nothing, which is what ends the walk on cycles.
   std::set<std::pair<std::string, const EdgeType*>> visited;
   std::vector<std::pair<std::string, const EdgeType*>> pending;
   for (const auto& [object, reportedRoot] : rules.GetRoots()) {
      const World::Object& root = world.Get(object->GetId());
      if (root.destroyed) {
         continue;
      }
      NodeType* nodeType = rules.GetNodeType(root.ref->GetManagedType());
      walk.reached.insert(object->GetId());
      if (reportedRoot && nodeType->ReportsObjects()) {
         walk.reported.insert(object->GetId());
      }
      for (EdgeType* edgeType : nodeType->GetEdgeTypes()) {
         if (edgeType->IsRoot(root.ref.Get())) {
            pending.emplace_back(object->GetId(), edgeType);
         }
      }
   }
   while (!pending.empty()) {
      auto entry = pending.back();
      pending.pop_back();
      if (!visited.insert(entry).second) {
         continue;
      }
      const World::Object& source = world.Get(entry.first);
      const EdgeType* edgeType = entry.second;
      std::vector<std::string> targets;
      auto array = source.arrays.find(edgeType->GetPath());
      if (array != source.arrays.end()) {
         targets = array->second;
      }
      auto single = source.singles.find(edgeType->GetPath());
      if (single != source.singles.end() && !single->second.empty()) {
         targets.push_back(single->second);
      }
      for (const std::string& id : targets) {
         const World::Object& target = world.Get(id);
         NodeType* nodeType = rules.GetNodeType(target.ref->GetManagedType());
         if (target.destroyed || !nodeType->IsInGraph()) {
            continue;
         }
         walk.reached.insert(id);
         // Skipping affects the report only: the traversals that may follow are still queued
         // below.
         if (!edgeType->IsSkip() && nodeType->ReportsObjects()) {
            walk.reported.insert(id);
         }
         for (EdgeType* next : nodeType->GetEdgeTypes()) {
            if (next->MayFollow(edgeType)) {
               pending.emplace_back(id, next);
            }
         }
      }
   }
   return walk;
}

// Empty when the sets are equal. For {a, b} expected and {b, c} actual the text is " missing a
// extra c".
std::string Difference(const IdSet& expected, const IdSet& actual)
{
   std::string text;
   for (const std::string& id : expected) {
      if (actual.count(id) == 0) {
         text += " missing " + id;
      }
   }
   for (const std::string& id : actual) {
      if (expected.count(id) == 0) {
         text += " extra " + id;
      }
   }
   return text;
}

class ProviderGraphRecomputeTest : public ::testing::Test {
protected:
   void SetUp() override { EnsureTypes(); }

   // Rules with cycles (folders within folders, machines back to their
   // folders, peers among peers), skipped traversals, one traversal reached
   // from two object specifications and a root listed twice. The top
   // folder's children are an edge type of every folder, idle in all but
   // that one, that peers may follow.
   static Ref<Rules> MakeRules()
   {
      // Selecting "peers" inside the specification of that name makes it recursive; "folders"
      // below does the same, directly and again by way of a machine's parent.
      Ref<TraversalSpec> peers =
         Traverse("graphtest.Peer", "peers", {Select("peers"), Traverse("graphtest.Peer", "next")}, "peers");
      Ref<TraversalSpec> folders = Traverse(
         "graphtest.Folder", "childEntity",
         {Select("folders"),
          Traverse("graphtest.Host", "vm", {Traverse("graphtest.Entity", "parent", {Select("folders")})}, "", true),
          peers, Traverse("graphtest.Machine", "datastore", {}, "", true)},
         "folders");
      return Compile({Filter(
         {Properties("graphtest.Folder", {"name"}), Properties("graphtest.Entity", {"name"}),
          Properties("graphtest.Machine", {"runtime"}), Properties("graphtest.Peer", {"name"})},
         {Start(RefTo(FolderType(), "group-root").Get(), {folders}),
          Start(RefTo(HostType(), "host-root").Get(),
                {Traverse("graphtest.Host", "vm", {Traverse("graphtest.Machine", "datastore")})}, true),
          Start(RefTo(PeerType(), "peer-root").Get(), {peers}),
          Start(RefTo(FolderType(), "group-root").Get(), {}, true),
          Start(RefTo(FolderType(), "group-top").Get(), {Traverse("graphtest.Folder", "childEntity", {peers})})})});
   }

   static void Populate(World& world)
   {
      struct Kind {
         Plexo::ManagedObjectType* (*type)();
         const char* prefix;
         int count;
      };
      const Kind kinds[] = {{FolderType, "group-", 60}, {HostType, "host-", 40}, {MachineType, "vm-", 120},
                            {PeerType, "peer-", 60},    {StrayType, "stray-", 20}};
      // The four roots named in MakeRules have to exist, as WalkFromScratch looks each up with
      // Get, which throws for an unknown identifier.
      world.Add(FolderType(), "group-root");
      world.Add(FolderType(), "group-top");
      world.Add(HostType(), "host-root");
      world.Add(PeerType(), "peer-root");
      for (const Kind& kind : kinds) {
         for (int i = 0; i < kind.count; ++i) {
            world.Add(kind.type(), kind.prefix + std::to_string(i));
         }
      }
      // Values are filled in after all 304 objects exist, so a reference can point to any of them
      // and form cycles. The loop changes entries but adds none.
      for (const auto& entry : world.Objects()) {
         World::Object& object = world.Get(entry.first);
         Plexo::ManagedObjectType* type = object.ref->GetManagedType();
         if (type == FolderType()) {
            world.Fill(object, "childEntity", object.ref->GetId() == "group-root" ? 8 : 4);
         } else if (type == HostType()) {
            world.Fill(object, "vm", 3);
            object.singles["parent"] = world.Pick(FolderType());
         } else if (type == MachineType()) {
            world.Fill(object, "datastore", 2);
            object.singles["parent"] = world.Chance(0.5) ? world.Pick(FolderType()) : world.Pick(HostType());
         } else if (type == PeerType()) {
            world.Fill(object, "peers", 2);
            object.singles["next"] = world.Chance(0.7) ? world.Pick(PeerType()) : "";
         } else {
            object.singles["link"] = world.Pick();
         }
      }
   }

   // One random change of the world; the objects whose values changed.
   static std::vector<std::string> Mutate(World& world)
   {
      std::string id = world.Pick();
      World::Object& object = world.Get(id);
      size_t choice = world.Below(10);
      // These two folders are never destroyed, so an untyped Pick has a live object to find. The
      // other two roots can go, which exercises the loss of a root.
      if (choice == 0 && id != "group-root" && id != "group-top") {
         std::vector<std::string> changed = world.Destroy(id);
         changed.push_back(id);
         return changed;
      }
      // For an object with both kinds of value, 1 to 3 change a single, 4 and 5 append, 6 to 8
      // remove and 9 refills. A folder has no singles, so 1 to 3 append as well.
      if (choice <= 3 && !object.singles.empty()) {
         auto single = object.singles.begin();
         std::advance(single, static_cast<long>(world.Below(object.singles.size())));
         single->second = world.Chance(0.2) ? "" : world.PickTarget(single->first);
         return {id};
      }
      // Strays have only a single, so for 4 to 9 nothing changes, yet the object is still returned
      // and gets marked.
      if (object.arrays.empty()) {
         return {id};
      }
      auto array = object.arrays.begin();
      std::advance(array, static_cast<long>(world.Below(object.arrays.size())));
      std::vector<std::string>& ids = array->second;
      if (choice <= 5) {
         ids.push_back(world.PickTarget(array->first));
      } else if (choice <= 8 && !ids.empty()) {
         ids.erase(ids.begin() + static_cast<long>(world.Below(ids.size())));
      } else {
         world.Fill(object, array->first, 4);
      }
      return {id};
   }
};

// The helpers hand over each traversed value either whole or as the element
// adds and removes that take the node's edges to it.
void Deliver(World& world, RecordingHelper& helper, Graph::UpdateReceiver* receiver)
{
   const World::Object& object = world.Get(helper.object->GetId());
   if (object.destroyed) {
      receiver->ObjectDestroyed();
      return;
   }
   Graph::Node* node = dynamic_cast<Graph::Node*>(receiver);
   ASSERT_NE(nullptr, node);
   for (const auto& [path, bits] : helper.nodeType->GetPathTable()) {
      if ((bits & NodeType::PATH_TRAVERSED) == 0) {
         continue;
      }
      auto array = object.arrays.find(path);
      // Single references are always handed over whole; the random choice applies to arrays only.
      if (array == object.arrays.end() || world.Chance(0.4)) {
         receiver->PropertyChanged(path, world.Value(object, path).Get());
         continue;
      }
      // Several edge types can share a path, so the targets of all their edge sets are joined.
      // With edges to {a, b} and an array of [b, c, c], c is added once and a is removed.
      IdSet current;
      for (const Ref<Graph::EdgeSet>& edgeSet : node->GetEdgeSets()) {
         if (edgeSet->GetEdgeType()->GetPath() == path) {
            for (const std::string& id : TargetIds(*edgeSet)) {
               current.insert(id);
            }
         }
      }
      IdSet wanted(array->second.begin(), array->second.end());
      for (const std::string& id : wanted) {
         if (current.count(id) == 0) {
            receiver->PropertyChanged(Element(path, id), world.Get(id).ref.Get());
         }
      }
      for (const std::string& id : current) {
         if (wanted.count(id) == 0) {
            receiver->PropertyChanged(Element(path, id), nullptr);
         }
      }
   }
}

TEST_F(ProviderGraphRecomputeTest, IncrementalReportsEqualAWalkFromScratch)
{
   std::vector<uint32_t> seeds;
   if (const char* fixed = std::getenv("OVO_GRAPH_SEED")) {
      seeds.push_back(static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)));
   } else {
      std::random_device device;
      for (int i = 0; i < 6; ++i) {
         seeds.push_back(device());
      }
   }
   for (uint32_t seed : seeds) {
      std::cout << "graph recompute seed " << seed << " (OVO_GRAPH_SEED repeats it)" << std::endl;
      SCOPED_TRACE("seed " + std::to_string(seed));
      World world(seed);
      Populate(world);
      Ref<Rules> rules = MakeRules();
      RecordingFactory factory;
      // The callback keeps a reference to the world, which is declared before the factory and the
      // graph and so outlives both.
      factory.delivery = [&world](RecordingHelper& helper, Graph::UpdateReceiver* receiver) {
         Deliver(world, helper, receiver);
      };
      Graph graph(rules.Get(), &factory);
      size_t largest = 0;
      for (int cycle = 0; cycle < 300; ++cycle) {
         // The first cycle runs without changes and checks the initial build; later ones follow 1
         // to 6 mutations.
         if (cycle > 0) {
            for (size_t count = 1 + world.Below(6); count > 0; --count) {
               for (const std::string& id : Mutate(world)) {
                  graph.MarkChanged(world.Get(id).ref.Get());
               }
            }
         }
         RunCycle(graph);
         Walk walk = WalkFromScratch(*rules, world);
         largest = std::max(largest, walk.reported.size());
         IdSet reported;
         for (const auto& [id, helper] : factory.LatestHelpers()) {
            Graph::Node* node = graph.FindNode(id);
            // A helper can be listed although its node has left the graph or now has another
            // helper, so its last report counts only when the node still holds it.
            bool inGraph = node != nullptr && node->GetHelper() == helper;
            ASSERT_LE(helper->reportsInCycle, 1) << id << " cycle " << cycle;
            // Reset before the check below, so that helpers outside the graph also start the next
            // cycle at zero.
            helper->reportsInCycle = 0;
            if (!inGraph) {
               continue;
            }
            ASSERT_EQ(node->GetReportCount() != 0, helper->lastReported) << id << " cycle " << cycle;
            if (helper->lastReported) {
               reported.insert(id);
            }
         }
         ASSERT_EQ(walk.reported, reported) << "cycle " << cycle << ":" << Difference(walk.reported, reported);
         // Compared in one direction: each reached object needs a node, while nodes beyond that
         // set are not looked at here.
         for (const std::string& id : walk.reached) {
            ASSERT_NE(nullptr, graph.FindNode(id)) << id << " cycle " << cycle;
         }
      }
      std::cout << "  at most " << largest << " objects reported; " << factory.CreatedCount() << " helpers made"
                << std::endl;
      graph.Close();
   }
}

} // namespace
