/*
 * Supplies short builders for filter specifications and a pair of recording classes that stand
 * between a test and the graph. A test nests Traverse or Select in Start, puts Start and
 * Properties in Filter, and hands the filters to Compile to get the rules. The graph asks
 * RecordingFactory for a helper for each node; the helper notes each call and lets the factory's
 * delivery function feed changes to the receiver. RunCycle then drives the graph until nothing is
 * left to flush. EnsureTypes has to run before any of this, as the types are looked up by the
 * builders' callers.
 */
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/propertyCollector/graph/Graph.h"
#include "plexo/propertyCollector/graph/Rules.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

// The "graphtest" types, filter specifications made short, and a node-helper
// factory that records what the graph tells its helpers, for the traversal
// rules and graph tests.
namespace GraphTestSupport {

using FilterSpec = Plexo::Core::PropertyCollector::FilterSpec;
using ObjectSpec = Plexo::Core::PropertyCollector::ObjectSpec;
using PropertySpec = Plexo::Core::PropertyCollector::PropertySpec;
using SelectionSpec = Plexo::Core::PropertyCollector::SelectionSpec;
using TraversalSpec = Plexo::Core::PropertyCollector::TraversalSpec;
using Plexo::PropertyProviderGraph::EdgeType;
using Plexo::PropertyProviderGraph::Graph;
using Plexo::PropertyProviderGraph::NodeType;
using Plexo::PropertyProviderGraph::Rules;

// The type system with the "graphtest" package and the core query package;
// once per process (each test runs by itself under ctest).
inline void EnsureTypes()
{
   static std::once_flag once;
   std::call_once(once, [] {
      // Both packages are registered before the type system is set up. The once flag turns later
      // calls into no-ops, so each fixture can call this from SetUp.
      Plexo::Schema::RegisterPandlQueryPackage();
      Plexo::Schema::RegisterGraphtestPackage();
      TypeOpsTest::EnsureTypeSystem();
   });
}

inline Plexo::ManagedObjectType* ManagedType(Plexo::Type* type)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(type);
}

// These look the type up on each call and not during static initialization, so a test that calls
// them after EnsureTypes finds the package registered.
inline Plexo::ManagedObjectType* FolderType() { return ManagedType(GraphTest::GetFolderType()); }
inline Plexo::ManagedObjectType* EntityType() { return ManagedType(GraphTest::GetEntityType()); }
inline Plexo::ManagedObjectType* MachineType() { return ManagedType(GraphTest::GetMachineType()); }
inline Plexo::ManagedObjectType* HostType() { return ManagedType(GraphTest::GetHostType()); }
inline Plexo::ManagedObjectType* PeerType() { return ManagedType(GraphTest::GetPeerType()); }
inline Plexo::ManagedObjectType* StrayType() { return ManagedType(GraphTest::GetStrayType()); }

// Finds a version within the "graphtest" namespace, in the form that Compile takes as its second
// argument.
inline Plexo::Version* GraphVersion(const char* id)
{
   return Plexo::Version::FindByNamespaceAndId("graphtest", id);
}

inline Lattix::Ref<Plexo::MoRef> RefTo(Plexo::ManagedObjectType* type, const std::string& id)
{
   return Plexo::MoRef::Create(type, id);
}

// Keeps the order and any duplicates: Refs({vm, vm}) has two elements. An empty list gives an
// empty array and never null.
inline Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> Refs(std::initializer_list<Plexo::MoRef*> references)
{
   Lattix::Ref<Plexo::DataArray<Plexo::MoRef>> array(Plexo::DataArray<Plexo::MoRef>::Create());
   for (Plexo::MoRef* reference : references) {
      array->Append(reference);
   }
   return array;
}

// "path[\"key\"]".
inline std::string Element(const std::string& path, const std::string& key)
{
   // Element("childEntity", "vm-1") gives childEntity["vm-1"]. The key is not escaped, so it must
   // not contain a quote.
   return path + "[\"" + key + "\"]";
}

// A plain selection of the named traversal.
inline Lattix::Ref<SelectionSpec> Select(const std::string& name)
{
   Lattix::Ref<SelectionSpec> selection(SelectionSpec::Create());
   selection->SetName(name);
   return selection;
}

// A selection whose name is never set, which differs from one made by Select with an empty string.
inline Lattix::Ref<SelectionSpec> Unnamed()
{
   return Lattix::Ref<SelectionSpec>(SelectionSpec::Create());
}

// Takes plain selections and whole traversals alike, because a reference to a TraversalSpec
// converts to one to its base SelectionSpec. It appends to the array and does not clear it first.
inline void SetSelections(Plexo::DataArray<SelectionSpec>* array,
                          std::initializer_list<Lattix::Ref<SelectionSpec>> selections)
{
   for (const Lattix::Ref<SelectionSpec>& selection : selections) {
      array->Append(selection.Get());
   }
}

// A traversal of the type's path; a name only when one is given.
inline Lattix::Ref<TraversalSpec> Traverse(const std::string& type, const std::string& path,
                                           std::initializer_list<Lattix::Ref<SelectionSpec>> selections = {},
                                           const std::string& name = "", bool skip = false)
{
   Lattix::Ref<TraversalSpec> traversal(TraversalSpec::Create());
   traversal->SetTypeField(type);
   traversal->SetPath(path);
   // Name and skip are set only when asked for, so a field the test does not mention stays unset.
   // A traversal that is to repeat needs a name and a selection of that name, as in
   // Traverse("graphtest.Peer", "peers", {Select("peers")}, "peers").
   if (!name.empty()) {
      traversal->SetName(name);
   }
   if (skip) {
      traversal->SetSkip(true);
   }
   SetSelections(traversal->GetSelectSet(), selections);
   return traversal;
}

// Describes one start object and the selections that lead on from it. Without selections the
// filter covers this object alone.
inline Lattix::Ref<ObjectSpec> Start(Plexo::MoRef* object,
                                     std::initializer_list<Lattix::Ref<SelectionSpec>> selections = {},
                                     bool skip = false)
{
   Lattix::Ref<ObjectSpec> spec(ObjectSpec::Create());
   spec->SetObj(object);
   if (skip) {
      spec->SetSkip(true);
   }
   SetSelections(spec->GetSelectSet(), selections);
   return spec;
}

// With neither paths nor all, the spec names a type but asks for none of its properties, and the
// all field is left unset rather than set to false.
inline Lattix::Ref<PropertySpec> Properties(const std::string& type, std::initializer_list<std::string> paths = {},
                                        bool all = false)
{
   Lattix::Ref<PropertySpec> spec(PropertySpec::Create());
   spec->SetTypeField(type);
   if (all) {
      spec->SetAll(true);
   }
   for (const std::string& path : paths) {
      spec->GetPathSet()->Append(path);
   }
   return spec;
}

// Order is kept in both sets. The same spec may be passed to several calls, since only references
// are appended.
inline Lattix::Ref<FilterSpec> Filter(std::initializer_list<Lattix::Ref<PropertySpec>> properties,
                                      std::initializer_list<Lattix::Ref<ObjectSpec>> objects)
{
   Lattix::Ref<FilterSpec> filter(FilterSpec::Create());
   for (const Lattix::Ref<PropertySpec>& spec : properties) {
      filter->GetPropSet()->Append(spec.Get());
   }
   for (const Lattix::Ref<ObjectSpec>& spec : objects) {
      filter->GetObjectSet()->Append(spec.Get());
   }
   return filter;
}

// Wraps the filters in the array that Rules expects. The version is passed on as given, null by
// default, and the returned reference owns the new rules.
inline Lattix::Ref<Rules> Compile(std::initializer_list<Lattix::Ref<FilterSpec>> filters,
                                  Plexo::Version* version = nullptr)
{
   Lattix::Ref<Plexo::DataArray<FilterSpec>> specs(Plexo::DataArray<FilterSpec>::Create());
   for (const Lattix::Ref<FilterSpec>& filter : filters) {
      specs->Append(filter.Get());
   }
   return Lattix::Ref<Rules>(new Rules(version, specs.Get()));
}

// The edge types of the rules whose path (and owner type name, when given) match.
inline std::vector<EdgeType*> EdgeTypesOf(const Rules& rules, const std::string& path, const std::string& owner = "")
{
   // The pointers found belong to the rules and are good only while the rules live. An empty owner
   // matches every type, so a path that several types share can give more than one result.
   std::vector<EdgeType*> found;
   for (const Lattix::Ref<EdgeType>& edgeType : rules.GetEdgeTypes()) {
      const std::string& ownerName = edgeType->GetOwner()->GetManagedType()->GetName();
      if (edgeType->GetPath() == path && (owner.empty() || ownerName == owner)) {
         found.push_back(edgeType.Get());
      }
   }
   return found;
}

// Keeps the order of the edge set, so tests that compare the result check the order of the targets
// as well as their identity.
inline std::vector<std::string> TargetIds(const Graph::EdgeSet& edgeSet)
{
   std::vector<std::string> ids;
   for (Graph::Node* target : edgeSet.GetTargets()) {
      ids.push_back(target->GetObject()->GetId());
   }
   return ids;
}

// A helper that writes down what the graph tells it and hands the receiver
// whatever its factory's delivery function gives.
class RecordingHelper : public Graph::NodeHelper {
public:
   using Delivery = std::function<void(RecordingHelper& helper, Graph::UpdateReceiver* receiver)>;

   // Keeps a pointer to the factory's delivery function and not a copy, so a function assigned
   // later also applies to helpers made earlier. The pointer has to stay valid for as long as
   // SetReported can be called.
   RecordingHelper(Plexo::MoRef* object, NodeType* nodeType, bool isRoot, Delivery* delivery)
      : object(object), nodeType(nodeType), isRoot(isRoot), delivery_(delivery)
   {
   }

   void SetReported(bool reported, Graph::UpdateReceiver* receiver) override
   {
      // The call is noted before delivery runs, so the delivery function sees this call already
      // counted. With an empty function the helper records the call and tells the receiver
      // nothing.
      calls.push_back(reported ? "SetReported(true)" : "SetReported(false)");
      lastReported = reported;
      ++setReportedCount;
      if (*delivery_) {
         (*delivery_)(*this, receiver);
      }
   }
   void Report() override
   {
      calls.push_back("Report");
      ++reportsInCycle;
   }
   // Only sets a flag. The helper is not freed here, because the factory owns it and tests read it
   // after the node has gone.
   void Removed() override
   {
      calls.push_back("Removed");
      removed = true;
   }

   Lattix::Ref<Plexo::MoRef> object;
   NodeType* nodeType;
   bool isRoot;
   // Grows over the helper's whole life and is not cleared between cycles, so an exact comparison
   // covers everything since the helper was made.
   std::vector<std::string> calls;
   bool lastReported = false;
   bool removed = false;
   int setReportedCount = 0;
   int reportsInCycle = 0;

private:
   Delivery* delivery_;
};

// Owns every helper it has made until it is destroyed itself, so it must outlive the graph that
// holds plain pointers to them.
class RecordingFactory : public Graph::NodeHelperFactory {
public:
   Graph::NodeHelper* CreateNodeHelper(Plexo::MoRef* object, NodeType* nodeType, bool isRoot) override
   {
      // Each call makes a new helper, even for an identifier seen before. The older one stays in
      // helpers_ and latest_ moves on to the new one. Growth of the vector moves the owning
      // pointers and not the helpers, so addresses given out stay valid.
      helpers_.push_back(std::make_unique<RecordingHelper>(object, nodeType, isRoot, &delivery));
      latest_[object->GetId()] = helpers_.back().get();
      return helpers_.back().get();
   }

   // The newest helper made for the identifier, or null.
   RecordingHelper* Latest(const std::string& id) const
   {
      auto found = latest_.find(id);
      return found != latest_.end() ? found->second : nullptr;
   }
   const std::map<std::string, RecordingHelper*>& LatestHelpers() const { return latest_; }
   size_t CreatedCount() const { return helpers_.size(); }

   RecordingHelper::Delivery delivery;

private:
   std::vector<std::unique_ptr<RecordingHelper>> helpers_;
   std::map<std::string, RecordingHelper*> latest_;
};

// Runs the graph to the end of its cycle; the number of nodes flushed.
inline int RunCycle(Graph& graph)
{
   // Counts the calls that returned true. The final call, which returns false, ends the cycle and
   // is not counted, so 0 means that nothing was waiting.
   int flushed = 0;
   while (graph.ProcessNext()) {
      ++flushed;
   }
   return flushed;
}

} // namespace GraphTestSupport
