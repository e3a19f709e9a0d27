/*
 * Compiles small filter specifications and checks what comes out: a fault, or a Rules object with
 * its edge types, node types and roots. The specs are built from support helpers over the
 * graphtest types, and Compile takes them with an optional version that decides which properties
 * exist. Refusals are flattened to text by FaultOf so that one table can compare them; successful
 * results are read back through the Rules accessors, with RootIds and Listened turning them into
 * plain string lists. GetNodeType is more than a lookup, since it makes a node type on demand for
 * a type that compiling did not meet, so the order of queries within a test can matter.
 */
#include "plexo/propertyCollector/graph/Rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"

namespace {

using namespace GraphTestSupport;

using InvalidArgument = Plexo::Fault::InvalidArgument;
using InvalidProperty = Plexo::Core::InvalidProperty;
using InvalidType = Plexo::Fault::InvalidType;
using Lattix::Ref;

class TraversalRulesTest : public ::testing::Test {
protected:
   // Runs before each test body, because the bodies name types by string and call FolderType() and
   // its siblings straight away.
   void SetUp() override { EnsureTypes(); }
};

// "InvalidType <name>", "InvalidProperty <path>", "InvalidArgument <text>",
// another fault's type name, or "compiled". Each fault must also arrive in
// its own exception class.
std::string FaultOf(const std::function<void()>& compile)
{
   // Only method faults are turned into text. An exception of another kind leaves this function
   // and fails the test instead of being compared.
   try {
      compile();
      return "compiled";
   } catch (const Plexo::MethodFault::Exception& failure) {
      // The fault is read through the exception, so the strings are copied into the result while
      // the handler still holds it.
      Plexo::MethodFault* fault = failure.GetFault();
      // Two separate questions are asked: the fault object tells the kind, the exception object
      // tells whether it was thrown as that kind's own class. If a fault arrives in a more general
      // class, the text becomes "(base) InvalidType x", which matches no expected string and so
      // fails the case.
      if (auto* invalidType = dynamic_cast<InvalidType*>(fault)) {
         bool ownClass = dynamic_cast<const InvalidType::Exception*>(&failure) != nullptr;
         return std::string(ownClass ? "" : "(base) ") + "InvalidType " + invalidType->GetArgument();
      }
      if (auto* invalidProperty = dynamic_cast<InvalidProperty*>(fault)) {
         bool ownClass = dynamic_cast<const InvalidProperty::Exception*>(&failure) != nullptr;
         return std::string(ownClass ? "" : "(base) ") + "InvalidProperty " + invalidProperty->GetName();
      }
      // For this kind the compared text is what GetInvalidProperty returns, for instance "obj" or
      // "undefined TraversalSpec name".
      if (auto* invalidArgument = dynamic_cast<InvalidArgument*>(fault)) {
         bool ownClass = dynamic_cast<const InvalidArgument::Exception*>(&failure) != nullptr;
         return std::string(ownClass ? "" : "(base) ") + "InvalidArgument " + invalidArgument->GetInvalidProperty();
      }
      // A kind without a branch above is still named, so a failing comparison shows which fault
      // came instead.
      return fault->GetType()->GetName();
   }
}

// Returns a counted reference. Callers that pass RootFolder().Get() rely on the temporary living
// until the end of the full expression.
Ref<Plexo::MoRef> RootFolder()
{
   return RefTo(FolderType(), "group-d1");
}

TEST_F(TraversalRulesTest, MalformedSpecificationsAreRefusedWithTheirFault)
{
   using FilterMaker = std::function<Ref<FilterSpec>()>;
   struct Case {
      const char* name;
      // A maker rather than a finished filter, so each specification is built inside the loop,
      // under the trace that carries its case name.
      FilterMaker filter;
      Plexo::Version* version;
      std::string expected;
   };
   Plexo::Version* v1 = GraphVersion("1.0");
   Plexo::Version* v2 = GraphVersion("2.0");
   // A null version means "no version" to Compile, and "snapshot" is accepted then. Without these
   // checks a failed lookup of "1.0" would quietly change what the version cases test.
   ASSERT_NE(nullptr, v1);
   ASSERT_NE(nullptr, v2);
   // Puts one property spec in a filter with no object specs, while the next helper does the
   // reverse: one selection under a single start object and no property specs. A fault can then
   // come only from the spec under test. Both capture the Ref by value, which keeps the spec alive
   // until the maker runs.
   auto properties = [](Ref<PropertySpec> spec) -> FilterMaker { return [spec] { return Filter({spec}, {}); }; };
   auto traversal = [](Ref<SelectionSpec> spec) -> FilterMaker {
      return [spec] { return Filter({}, {Start(RootFolder().Get(), {spec})}); };
   };
   // The fault carries the path as written, not the step that failed: "config.bogus" comes back
   // whole. An empty name or path leaves just the kind and a trailing space. A traversal path must
   // end in managed object references, so "config" is refused while "config.owner" compiles.
   // Traversal names must be unique within one object spec at whatever depth: "f" on an outer and
   // on a nested traversal collide.
   const std::vector<Case> cases = {
      {"unknown type", properties(Properties("graphtest.Nothing", {"name"})), nullptr,
       "InvalidType graphtest.Nothing"},
      {"data type", properties(Properties("graphtest.Config", {"name"})), nullptr, "InvalidType graphtest.Config"},
      {"traversal of a data type", traversal(Traverse("graphtest.Config", "owner")), nullptr,
       "InvalidType graphtest.Config"},
      {"array type name", traversal(Traverse("graphtest.Folder[]", "childEntity")), nullptr,
       "InvalidType graphtest.Folder[]"},
      {"empty type name", traversal(Traverse("", "childEntity")), nullptr, "InvalidType "},
      {"empty path", properties(Properties("graphtest.Machine", {""})), nullptr, "InvalidProperty "},
      {"empty traversal path", traversal(Traverse("graphtest.Folder", "")), nullptr, "InvalidProperty "},
      {"unknown property", properties(Properties("graphtest.Machine", {"bogus"})), nullptr,
       "InvalidProperty bogus"},
      {"unknown field below a property", properties(Properties("graphtest.Machine", {"config.bogus"})), nullptr,
       "InvalidProperty config.bogus"},
      {"malformed path", properties(Properties("graphtest.Machine", {"config."})), nullptr,
       "InvalidProperty config."},
      {"property of the subtype named on the base", properties(Properties("graphtest.Entity", {"runtime"})),
       nullptr, "InvalidProperty runtime"},
      {"later property in the earlier version", properties(Properties("graphtest.Machine", {"snapshot"})), v1,
       "InvalidProperty snapshot"},
      {"later property in its own version", properties(Properties("graphtest.Machine", {"snapshot"})), v2,
       "compiled"},
      {"later traversal in the earlier version", traversal(Traverse("graphtest.Machine", "snapshot")), v1,
       "InvalidProperty snapshot"},
      {"traversal of a text", traversal(Traverse("graphtest.Machine", "name")), nullptr, "InvalidProperty name"},
      {"traversal of a data object", traversal(Traverse("graphtest.Machine", "config")), nullptr,
       "InvalidProperty config"},
      {"traversal of an array of texts", traversal(Traverse("graphtest.Machine", "tags")), nullptr,
       "InvalidProperty tags"},
      {"traversal of an array's length", traversal(Traverse("graphtest.Folder", "childEntity.length")), nullptr,
       "InvalidProperty childEntity.length"},
      {"traversal of a reference below a data object", traversal(Traverse("graphtest.Machine", "config.owner")),
       nullptr, "compiled"},
      {"traversal of one element", traversal(Traverse("graphtest.Folder", Element("childEntity", "vm-7"))), nullptr,
       "compiled"},
      {"duplicate name",
       traversal(Traverse("graphtest.Folder", "childEntity",
                          {Traverse("graphtest.Host", "vm", {}, "again"),
                           Traverse("graphtest.Peer", "peers", {}, "again")})),
       nullptr, "InvalidArgument duplicate TraversalSpec name"},
      {"duplicate name across levels",
       traversal(
          Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Folder", "childEntity", {}, "f")}, "f")),
       nullptr, "InvalidArgument duplicate TraversalSpec name"},
      {"unlabelled selection", traversal(Traverse("graphtest.Folder", "childEntity", {Unnamed()})), nullptr,
       "InvalidArgument unlabelled SelectionSpec"},
      {"unlabelled selection at the top", traversal(Unnamed()), nullptr, "InvalidArgument unlabelled SelectionSpec"},
      {"undefined name", traversal(Traverse("graphtest.Folder", "childEntity", {Select("nowhere")})), nullptr,
       "InvalidArgument undefined TraversalSpec name"},
      {"name of another object spec",
       [] {
          // Names are scoped to their object spec: "f" is defined under "group-d1", so selecting
          // it under "group-d2" finds nothing.
          return Filter({}, {Start(RootFolder().Get(), {Traverse("graphtest.Folder", "childEntity", {}, "f")}),
                             Start(RefTo(FolderType(), "group-d2").Get(), {Select("f")})});
       },
       nullptr, "InvalidArgument undefined TraversalSpec name"},
      {"object spec without an object", [] { return Filter({}, {Ref<ObjectSpec>(ObjectSpec::Create())}); },
       nullptr, "InvalidArgument obj"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Built outside FaultOf, so that only faults raised by Compile itself are turned into text.
      Ref<FilterSpec> filter = c.filter();
      EXPECT_EQ(c.expected, FaultOf([&] { Compile({filter}, c.version); }));
   }
}

// Keeps the order of GetRoots, so comparing the result with a list checks the order as well as the
// members.
std::vector<std::string> RootIds(const EdgeType& edgeType)
{
   std::vector<std::string> ids;
   for (const Ref<Plexo::MoRef>& root : edgeType.GetRoots()) {
      ids.push_back(root->GetId());
   }
   return ids;
}

std::vector<std::string> Listened(const NodeType& nodeType)
{
   // The accessor is called once for each end of the range, so both calls must yield the same
   // container.
   return std::vector<std::string>(nodeType.GetListenedPaths().begin(), nodeType.GetListenedPaths().end());
}

TEST_F(TraversalRulesTest, OneTraversalReachedFromTwoObjectSpecsMergesWithBothRoots)
{
   // The same TraversalSpec object goes under both starts, and "group-b" is listed first so that
   // the sorted root list below differs from the order given.
   Ref<TraversalSpec> shared =
      Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Host", "vm")});
   Ref<Rules> rules = Compile({Filter({Properties("graphtest.Machine", {"name"})},
                                      {Start(RefTo(FolderType(), "group-b").Get(), {shared}),
                                       Start(RefTo(FolderType(), "group-a").Get(), {shared})})});

   std::vector<EdgeType*> children = EdgeTypesOf(*rules, "childEntity");
   std::vector<EdgeType*> vms = EdgeTypesOf(*rules, "vm");
   // The sizes are asserted, not just expected, because the lines below index element 0.
   ASSERT_EQ(1U, children.size());
   ASSERT_EQ(1U, vms.size());
   // Two in all: one for "childEntity" and one for "vm", with no second pair for the second object
   // spec.
   EXPECT_EQ(2U, rules->GetEdgeTypes().size());
   EXPECT_EQ((std::vector<std::string>{"group-a", "group-b"}), RootIds(*children[0]));
   // Roots belong to the edge type that the object specs select directly. "vm" is reached only by
   // way of "childEntity", so it has a predecessor instead.
   EXPECT_TRUE(vms[0]->GetRoots().empty());
   EXPECT_TRUE(vms[0]->MayFollow(children[0]));
   // Both object specs contribute the same link from "childEntity" to "vm", and it is recorded
   // once, seen from either end.
   EXPECT_EQ(1U, vms[0]->GetPredecessors().size());
   EXPECT_EQ(1U, children[0]->GetSuccessors().size());
   EXPECT_EQ((std::vector<EdgeType*>{children[0]}), rules->GetNodeType(FolderType())->GetEdgeTypes());
   EXPECT_EQ((std::vector<EdgeType*>{vms[0]}), rules->GetNodeType(HostType())->GetEdgeTypes());
}

TEST_F(TraversalRulesTest, TraversalsThatDifferStayApart)
{
   struct Case {
      const char* name;
      Ref<TraversalSpec> first;
      Ref<TraversalSpec> second;
   };
   // Both traversals of a case share type and path and differ in one respect: the skip flag, what
   // is selected next, or a selection of itself. One such difference is enough to keep them from
   // merging.
   const std::vector<Case> cases = {
      {"skip", Traverse("graphtest.Folder", "childEntity"), Traverse("graphtest.Folder", "childEntity", {}, "", true)},
      {"successors", Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Host", "vm")}),
       Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Peer", "peers")})},
      {"self-loop", Traverse("graphtest.Folder", "childEntity"),
       Traverse("graphtest.Folder", "childEntity", {Select("loop")}, "loop")},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Rules> rules = Compile({Filter({}, {Start(RefTo(FolderType(), "group-a").Get(), {c.first}),
                                              Start(RefTo(FolderType(), "group-b").Get(), {c.second})})});
      // Counts by path, so the "vm" and "peers" edge types of the successors case do not add to
      // the two.
      EXPECT_EQ(2U, EdgeTypesOf(*rules, "childEntity").size());
   }
}

TEST_F(TraversalRulesTest, SelfSelectingTraversalLoopsOnItselfAndIsNotAcyclic)
{
   // "folders" selects itself by name, while "vm" stands beside it at the top level and is not
   // selected by it. The second edge type is thus the plain case to compare with.
   Ref<Rules> rules = Compile({Filter(
      {}, {Start(RefTo(FolderType(), "group-a").Get(),
                 {Traverse("graphtest.Folder", "childEntity", {Select("folders")}, "folders"),
                  Traverse("graphtest.Host", "vm")})})});
   EdgeType* folders = EdgeTypesOf(*rules, "childEntity")[0];
   EdgeType* vms = EdgeTypesOf(*rules, "vm")[0];

   EXPECT_TRUE(folders->HasSelfLoop());
   EXPECT_FALSE(folders->IsAcyclic());
   // A self-loop counts for MayFollow but is kept out of the predecessor list. Code that walks
   // GetPredecessors has to ask HasSelfLoop separately.
   EXPECT_TRUE(folders->MayFollow(folders));
   EXPECT_TRUE(folders->GetPredecessors().empty());
   EXPECT_FALSE(vms->HasSelfLoop());
   EXPECT_TRUE(vms->IsAcyclic());
   EXPECT_FALSE(vms->MayFollow(vms));
   EXPECT_FALSE(vms->MayFollow(folders));
}

TEST_F(TraversalRulesTest, NamedTargetsEndPossiblyCyclicAndWhatFollowsACycleDoesNot)
{
   // folders names vms; in the second rules vms also names folders back.
   for (bool back : {false, true}) {
      SCOPED_TRACE(back ? "cycle" : "one way");
      // Traverse yields a Ref<TraversalSpec>; the explicit conversion gives both arms of the
      // conditional one type.
      Ref<SelectionSpec> vmsSelections =
         back ? Select("folders") : Ref<SelectionSpec>(Traverse("graphtest.Machine", "snapshot"));
      // "folders" leads to "vms" by name and to "datastore" by a nested traversal. "vms" leads on
      // to "snapshot" in the first run and back to "folders" in the second, which closes the
      // cycle.
      Ref<Rules> rules = Compile({Filter(
         {}, {Start(RefTo(FolderType(), "group-a").Get(),
                    {Traverse("graphtest.Folder", "childEntity",
                              {Select("vms"), Traverse("graphtest.Machine", "datastore")}, "folders"),
                     Traverse("graphtest.Host", "vm", {vmsSelections}, "vms")})})});
      EdgeType* folders = EdgeTypesOf(*rules, "childEntity")[0];
      EdgeType* vms = EdgeTypesOf(*rules, "vm")[0];
      EdgeType* datastores = EdgeTypesOf(*rules, "datastore")[0];

      // Holds in both runs: a traversal selected by name from another one is treated as possibly
      // cyclic even when, as in the one-way run, no cycle exists.
      EXPECT_FALSE(vms->IsAcyclic());
      // "folders" loses its acyclic mark only when "vms" names it in return.
      EXPECT_EQ(!back, folders->IsAcyclic());
      // Following a cyclic edge type does not make this one cyclic, since nothing leads from
      // "datastore" back into the cycle.
      EXPECT_TRUE(datastores->IsAcyclic());
      EXPECT_TRUE(vms->MayFollow(folders));
      EXPECT_EQ(back, folders->MayFollow(vms));
      EXPECT_EQ((std::vector<std::string>{"group-a"}), RootIds(*folders));
      // The named edge type starts at hosts; the folder is not one.
      EXPECT_TRUE(vms->GetRoots().empty());
   }
}

TEST_F(TraversalRulesTest, AllPropertiesIgnoresThePathSetAndFollowsTheVersion)
{
   struct Case {
      const char* version;
      std::vector<std::string> expected;
   };
   // Without a version the list equals that of "2.0"; under "1.0" only "snapshot" drops out. The
   // lists are in sorted order, as the comparison requires.
   const std::vector<Case> cases = {
      {nullptr, {"config", "datastore", "name", "parent", "runtime", "snapshot", "tags"}},
      {"1.0", {"config", "datastore", "name", "parent", "runtime", "tags"}},
      {"2.0", {"config", "datastore", "name", "parent", "runtime", "snapshot", "tags"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.version != nullptr ? c.version : "no version");
      Plexo::Version* version = c.version != nullptr ? GraphVersion(c.version) : nullptr;
      // Both "bogus" and the empty path would be refused as InvalidProperty if they were read.
      // That this compiles shows the path set is not looked at when all properties are asked for.
      Ref<Rules> rules = Compile({Filter({Properties("graphtest.Machine", {"bogus", ""}, true)}, {})}, version);
      NodeType* machine = rules->GetNodeType(MachineType());
      EXPECT_EQ(c.expected, Listened(*machine));
      EXPECT_TRUE(machine->HasFlag(NodeType::ALL_PROPERTIES));
      for (const auto& entry : machine->GetPathTable()) {
         // Compared for equality, not as a bit test: with no object spec present, a path must
         // carry the reported mark and no other.
         EXPECT_EQ(NodeType::PATH_REPORTED, entry.second) << entry.first;
      }
   }
}

TEST_F(TraversalRulesTest, SubtypeInheritsPathsReportingAndEdgeTypesButNotAllProperties)
{
   // The base type asks for all properties, the subtype for "runtime" alone, and the traversal is
   // declared on the base but starts from a machine.
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Entity", {}, true), Properties("graphtest.Machine", {"runtime"})},
      {Start(RefTo(MachineType(), "vm-1").Get(), {Traverse("graphtest.Entity", "parent")})})});
   EdgeType* parent = EdgeTypesOf(*rules, "parent")[0];
   NodeType* machine = rules->GetNodeType(MachineType());

   // The union of Entity's four properties and the machine's own "runtime". "datastore" and
   // "snapshot" are absent; they would appear if the base's request for all properties were
   // applied to Machine itself.
   EXPECT_EQ((std::vector<std::string>{"config", "name", "parent", "runtime", "tags"}), Listened(*machine));
   EXPECT_FALSE(machine->HasFlag(NodeType::ALL_PROPERTIES));
   EXPECT_TRUE(machine->HasFlag(NodeType::REPORTS_OBJECTS | NodeType::OWN_PROPERTY_SPEC));
   EXPECT_EQ((std::vector<EdgeType*>{parent}), machine->GetEdgeTypes());
   EXPECT_EQ((std::vector<std::string>{"vm-1"}), RootIds(*parent));

   // A subtype no spec names, met after compiling, takes all of it.
   NodeType* host = rules->GetNodeType(HostType());
   EXPECT_TRUE(host->HasFlag(NodeType::FINISHED | NodeType::ALL_PROPERTIES | NodeType::REPORTS_OBJECTS));
   EXPECT_FALSE(host->HasFlag(NodeType::OWN_PROPERTY_SPEC));
   // Unlike the machine, the host has no property spec of its own, so the request for all
   // properties is worked out against Host and takes in its "vm" besides Entity's four.
   EXPECT_EQ((std::vector<std::string>{"config", "name", "parent", "tags", "vm"}), Listened(*host));
   EXPECT_EQ((std::vector<EdgeType*>{parent}), host->GetEdgeTypes());
}

TEST_F(TraversalRulesTest, RootsAreOrderedByIdAndAnyUnskippedListingReportsThem)
{
   Ref<Plexo::MoRef> twice = RefTo(MachineType(), "vm-2");
   // Both orders are tried so that neither "first listing wins" nor "last listing wins" could
   // pass.
   for (bool skippedFirst : {true, false}) {
      SCOPED_TRACE(skippedFirst ? "skipped first" : "skipped last");
      Ref<ObjectSpec> skipped = Start(twice.Get(), {}, true);
      Ref<ObjectSpec> reported = Start(twice.Get());
      // Four listings give three roots. "vm-3" comes first and is only ever skipped; the folder
      // has the identifier "vm-1" to show that ordering goes by identifier and not by type.
      Ref<Rules> rules = Compile({Filter({}, {Start(RefTo(MachineType(), "vm-3").Get(), {}, true),
                                              skippedFirst ? skipped : reported,
                                              Start(RefTo(FolderType(), "vm-1").Get()),
                                              skippedFirst ? reported : skipped})});
      std::vector<std::pair<std::string, bool>> roots;
      for (const auto& [object, flag] : rules->GetRoots()) {
         // The flag is true when the root is reported, the reverse of the skip argument passed to
         // Start.
         roots.emplace_back(object->GetId(), flag);
      }
      EXPECT_EQ((std::vector<std::pair<std::string, bool>>{{"vm-1", true}, {"vm-2", true}, {"vm-3", false}}), roots);
   }
}

TEST_F(TraversalRulesTest, NodeTypeFlagsFollowThePathTable)
{
   using FilterMaker = std::function<Ref<FilterSpec>()>;
   struct Case {
      const char* name;
      FilterMaker filter;
      // A pointer to the type's accessor, called in the loop once the rules exist.
      Plexo::ManagedObjectType* (*type)();
      uint32_t flags;
      std::vector<std::string> listened;
   };
   // The flags shared by types that a property spec names directly. A type known only through a
   // traversal, or made later, lacks at least OWN_PROPERTY_SPEC, so those cases spell their flags
   // out.
   const uint32_t reportedByOwnSpec = NodeType::REPORTS_OBJECTS | NodeType::OWN_PROPERTY_SPEC | NodeType::FINISHED |
                                      NodeType::IN_GRAPH;
   // The list's backing array lasts only for the call, so it is handed on to Start at once and not
   // stored. The makers below capture this helper by reference, which holds because they run
   // before the test returns.
   auto machineStart = [](std::initializer_list<Ref<SelectionSpec>> selections) {
      return Start(RefTo(MachineType(), "vm-1").Get(), selections);
   };
   // Nesting means that one listened path lies below another: "config" with "config.ftInfo" sets
   // the flag, while "config.name" with "config.ftInfo" does not, as "config" itself is not
   // listened to. Flags are compared whole, so an extra flag fails a case as surely as a missing
   // one. The stray type ends up FINISHED but not IN_GRAPH, whereas the host made afterwards
   // inherits "name" and IN_GRAPH from Entity.
   const std::vector<Case> cases = {
      {"nested reported paths",
       [] { return Filter({Properties("graphtest.Machine", {"config", "config.ftInfo"})}, {}); }, MachineType,
       reportedByOwnSpec | NodeType::HAS_REPORTED_PROPERTIES | NodeType::HAS_NESTED_PATHS,
       {"config", "config.ftInfo"}},
      {"siblings are not nested",
       [] { return Filter({Properties("graphtest.Machine", {"config.name", "config.ftInfo", "name"})}, {}); },
       MachineType, reportedByOwnSpec | NodeType::HAS_REPORTED_PROPERTIES,
       {"config.ftInfo", "config.name", "name"}},
      {"traversal not reported",
       [&] {
          // "datastore" is followed but not asked for, so it is listened to and marked as
          // traversed only.
          return Filter({Properties("graphtest.Machine", {"name"})},
                        {machineStart({Traverse("graphtest.Machine", "datastore")})});
       },
       MachineType,
       reportedByOwnSpec | NodeType::HAS_REPORTED_PROPERTIES | NodeType::HAS_TRAVERSED_PROPERTIES |
          NodeType::HAS_TRAVERSED_ONLY_PATHS,
       {"datastore", "name"}},
      {"traversal also reported",
       [&] {
          // The same path is both followed and reported, so it appears once in the list and
          // HAS_TRAVERSED_ONLY_PATHS stays off.
          return Filter({Properties("graphtest.Machine", {"datastore"})},
                        {machineStart({Traverse("graphtest.Machine", "datastore")})});
       },
       MachineType, reportedByOwnSpec | NodeType::HAS_REPORTED_PROPERTIES | NodeType::HAS_TRAVERSED_PROPERTIES,
       {"datastore"}},
      {"traversal below a reported path",
       [&] {
          // Reporting "config" does not count as reporting "config.owner": the traversed path
          // still ranks as traversed only, and the pair is nested.
          return Filter({Properties("graphtest.Machine", {"config"})},
                        {machineStart({Traverse("graphtest.Machine", "config.owner")})});
       },
       MachineType,
       reportedByOwnSpec | NodeType::HAS_REPORTED_PROPERTIES | NodeType::HAS_TRAVERSED_PROPERTIES |
          NodeType::HAS_TRAVERSED_ONLY_PATHS | NodeType::HAS_NESTED_PATHS,
       {"config", "config.owner"}},
      {"traversed only, type not reported",
       [&] { return Filter({}, {machineStart({Traverse("graphtest.Folder", "childEntity")})}); }, FolderType,
       NodeType::HAS_TRAVERSED_PROPERTIES | NodeType::HAS_TRAVERSED_ONLY_PATHS | NodeType::FINISHED |
          NodeType::IN_GRAPH,
       {"childEntity"}},
      {"reported without properties", [] { return Filter({Properties("graphtest.Peer")}, {}); }, PeerType,
       reportedByOwnSpec, {}},
      {"a type no spec names, made afterwards",
       [] { return Filter({Properties("graphtest.Peer")}, {}); }, StrayType, NodeType::FINISHED, {}},
      {"a subtype made afterwards",
       [] { return Filter({Properties("graphtest.Entity", {"name"})}, {}); }, HostType,
       NodeType::REPORTS_OBJECTS | NodeType::HAS_REPORTED_PROPERTIES | NodeType::FINISHED | NodeType::IN_GRAPH,
       {"name"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Ref<Rules> rules = Compile({c.filter()});
      // Must be taken before the GetNodeType call below, which adds the type and would make the
      // answer true in every case.
      bool known = rules->GetNodeTypes().count(c.type()) != 0;
      NodeType* nodeType = rules->GetNodeType(c.type());
      EXPECT_EQ(c.flags, nodeType->GetFlags()) << std::hex << nodeType->GetFlags();
      EXPECT_EQ(c.listened, Listened(*nodeType));
      if (!known) {
         // Made after compiling: its bases are finished with it.
         for (Plexo::ManagedObjectType* base = c.type()->GetBaseManagedObjectType(); base != nullptr;
              base = base->GetBaseManagedObjectType()) {
            // Asserted before at() is used on the same key, which would throw if the base were
            // missing.
            ASSERT_EQ(1U, rules->GetNodeTypes().count(base)) << base->GetName();
            EXPECT_TRUE(rules->GetNodeTypes().at(base)->HasFlag(NodeType::FINISHED)) << base->GetName();
         }
      }
   }
}

TEST_F(TraversalRulesTest, TraversedPathQueriesSeeKeySelectorsOnlyWhenPartial)
{
   // Gives the three situations the queries need: "childEntity" is followed only, the machine's
   // "datastore" is followed and reported, and "name" is reported only.
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Folder", {"name"}), Properties("graphtest.Machine", {"datastore", "name"})},
      {Start(RefTo(FolderType(), "group-a").Get(),
             {Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Machine", "datastore")})})})});
   struct Case {
      Plexo::ManagedObjectType* (*type)();
      std::string path;
      bool partial;
      bool traversed;
      bool traversedOnly;
   };
   // A partial query drops a key selector before matching: "childEntity[\"vm-7\"]" then counts as
   // "childEntity", while the same path in a full query matches nothing. An index such as "[3]" or
   // the ".length" suffix is not dropped. Dropping the key does not make a path traversed by
   // itself, as "name[\"x\"]" shows.
   const std::vector<Case> cases = {
      {FolderType, "childEntity", false, true, true},
      {FolderType, "childEntity", true, true, true},
      {FolderType, "childEntity[\"vm-7\"]", false, false, false},
      {FolderType, "childEntity[\"vm-7\"]", true, true, true},
      {FolderType, "childEntity[3]", true, false, false},
      {FolderType, "childEntity.length", true, false, false},
      {FolderType, "name", true, false, false},
      {FolderType, "name[\"x\"]", true, false, false},
      {MachineType, "datastore", false, true, false},
      {MachineType, "datastore[\"ds-1\"]", true, true, false},
      {MachineType, "datastore[\"ds-1\"]", false, false, false},
      {MachineType, "name", false, false, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.path + (c.partial ? " partial" : ""));
      NodeType* nodeType = rules->GetNodeType(c.type());
      EXPECT_EQ(c.traversed, nodeType->IsTraversedPath(c.path, c.partial));
      EXPECT_EQ(c.traversedOnly, nodeType->IsTraversedOnlyPath(c.path, c.partial));
   }
}

TEST_F(TraversalRulesTest, VisibilityIsThatOfThePathsProperty)
{
   struct Case {
      const char* version;
      std::string path;
      bool visible;
   };
   // Only the leading property decides: "config.name" is visible in "1.0" because "config" is. An
   // unknown or empty path names no property and is not visible.
   const std::vector<Case> cases = {
      {nullptr, "snapshot", true}, {"2.0", "snapshot", true},  {"1.0", "snapshot", false},
      {"1.0", "config.name", true}, {"1.0", "bogus", false},   {"1.0", "", false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.version != nullptr ? c.version : "no version") + " " + c.path);
      Plexo::Version* version = c.version != nullptr ? GraphVersion(c.version) : nullptr;
      // The spec lists "name" alone, yet other paths are asked about below: visibility depends on
      // the type and the version, not on which paths were requested.
      Ref<Rules> rules = Compile({Filter({Properties("graphtest.Machine", {"name"})}, {})}, version);
      EXPECT_EQ(c.visible, rules->GetNodeType(MachineType())->IsVisible(c.path));
   }
}

} // namespace
