/*
 * Drives the update checker through small served inventories and compares the updates, missing
 * objects and fetches of a computation with what a client at a given base version should get. A
 * test serves providers in the lookup, compiles a filter, builds a Collector on both, then makes
 * changes and calls Compute. The base passed to Compute plays the client: 0 knows nothing, the
 * last version needs a delta, and an older one depends on the history kept. Starting values are
 * put in with Store and later changes made with Set. Updates are sorted before comparison where
 * their order is not what is being tested.
 */
#include "plexo/propertyCollector/graph/UpdateChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lattix/main/Logger.h"
#include "plexo/propertyCollector/PropertyCollectorConstants.h"
#include "plexo/schema/PlexoCoreSchema/pandl.fault.h"
#include "tests/plexo/propertyCollector/graph/CheckerTestSupport.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace GraphTestSupport;
using namespace CheckerTestSupport;

using Lattix::Ref;
using Plexo::MoRef;
using Strings = std::vector<std::string>;

// Served folders and machines, and filters over them.
class UpdateCheckerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      EnsureTypes();
      // googletest builds a new fixture for each test, so providers, call counts and failures set
      // up in one test do not reach the next.
      lookup_ = new TestLookup();
   }

   static Ref<MoRef> FolderRef(const std::string& id) { return RefTo(FolderType(), id); }
   static Ref<MoRef> MachineRef(const std::string& id) { return RefTo(MachineType(), id); }

   // The children are plain references, so a folder can list them before they are served, as the
   // tests below do. They need a provider by the time a computation reaches them.
   TestProvider* ServeFolder(const std::string& id, std::initializer_list<std::string> children)
   {
      TestProvider* provider = lookup_->Serve(FolderRef(id).Get());
      provider->Store("name", Text(id).Get());
      provider->Store("childEntity", Children(children).Get());
      return provider;
   }
   TestProvider* ServeMachine(const std::string& id, const std::string& name)
   {
      TestProvider* provider = lookup_->Serve(MachineRef(id).Get());
      provider->Store("name", Text(name).Get());
      return provider;
   }
   // Ids starting "group-" are folders, the others machines.
   static Ref<Plexo::DataArray<MoRef>> Children(std::initializer_list<std::string> ids)
   {
      Ref<Plexo::DataArray<MoRef>> array(Plexo::DataArray<MoRef>::Create());
      for (const std::string& id : ids) {
         // With position 0, rfind can match at the start alone, so this is a prefix test:
         // "group-a" becomes a folder and "vm-a" a machine.
         array->Append((id.rfind("group-", 0) == 0 ? FolderRef(id) : MachineRef(id)).Get());
      }
      return array;
   }

   // Folders within folders from "group-root"; folder names and machine
   // names and runtimes reported.
   static Ref<Rules> FoldersAndMachines(std::initializer_list<Lattix::Ref<ObjectSpec>> extraRoots = {})
   {
      // The traversal names itself in its select set, which makes it recursive: a folder found in
      // childEntity has its own childEntity walked too. childEntity is followed but not reported,
      // so a change to it shows up as objects entering or leaving, not as a property of the
      // folder.
      Ref<FilterSpec> filter =
         Filter({Properties("graphtest.Folder", {"name"}), Properties("graphtest.Machine", {"name", "runtime"})},
                {Start(FolderRef("group-root").Get(),
                       {Traverse("graphtest.Folder", "childEntity", {Select("folders")}, "folders")})});
      // Extra roots join the same filter before it is compiled, so they share its property rules.
      // By default the list is empty and the loop adds nothing.
      for (const Lattix::Ref<ObjectSpec>& root : extraRoots) {
         filter->GetObjectSet()->Append(root.Get());
      }
      return Compile({filter});
   }

   Ref<TestLookup> lookup_;
};

// --- A client's base and the object's history ---

TEST_F(UpdateCheckerTest, ABaseOlderThanEveryPairGetsTheObjectAsEnterFetchedFromZero)
{
   // With a history of 3, the first computation makes version 1 and the three renames make 2, 3
   // and 4, which leaves no room for a pair at 1.
   ServeFolder("group-root", {"vm-1"});
   TestProvider* machine = ServeMachine("vm-1", "a");
   Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 3);
   EXPECT_EQ((Strings{"enter:group-root", "enter:vm-1"}), Describe(*collector.Compute(0).update));
   for (const char* name : {"b", "c", "d"}) {
      machine->Set("name", Text(name).Get());
      // Computing after each rename gives that rename a version of its own, and so a pair of its
      // own.
      collector.Compute(collector.LastVersion());
   }
   ASSERT_EQ(4, collector.LastVersion());
   std::vector<int64_t> kept;
   for (const UpdateChecker::NodeHelper::VersionPair& pair : collector.Checker().FindHelper("vm-1")->GetKeptPairs()) {
      kept.push_back(pair.filterVersion);
      // A kept value above 0 cannot be confused with the 0 that asks for a whole fetch.
      EXPECT_LT(0, pair.value);
   }
   EXPECT_EQ((std::vector<int64_t>{4, 3, 2}), kept);
   // Pairs at 2, 3 and 4 are kept: a client at 3 gets a delta from its pair,
   // one at 1 is older than every pair.
   struct Case {
      int64_t base;
      const char* expected;
      bool sinceZero;
   };
   const Case cases[] = {{3, "modify:vm-1", false}, {1, "enter:vm-1", true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.base);
      // Each case makes its own change, so there is something to report from either base. The
      // calls are cleared after it, so Sinces holds the fetch of this one computation.
      machine->Set("name", Text("at " + std::to_string(c.base)).Get());
      machine->ClearCalls();
      Collector::Result result = collector.Compute(c.base);
      EXPECT_EQ((Strings{c.expected}), Describe(*result.update));
      ASSERT_EQ(1u, machine->Sinces().size());
      EXPECT_EQ(c.sinceZero, machine->Sinces()[0] == 0);
      ClientView client;
      // The view starts empty, so the new name has to be in the update itself, whether it comes as
      // a delta or as a whole object.
      client.Apply(result);
      ASSERT_EQ(1u, client.objects.count("vm-1"));
      EXPECT_TRUE(Text("at " + std::to_string(c.base))->Equals(client.objects["vm-1"]["name"].Get(), false));
   }
}

// The second provider takes the id of the first but has a journal of its own, so versions kept for
// the old object mean nothing to it. Clients that last saw the old object need a fetch from 0, yet
// they get modify and not enter, because for them vm-1 never left.
TEST_F(UpdateCheckerTest, AnObjectDestroyedAndRecreatedIsFetchedWholeByClientsFromBeforeIt)
{
   ServeFolder("group-root", {"vm-1"});
   TestProvider* first = ServeMachine("vm-1", "a");
   first->Store("runtime", Text("on").Get());
   Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 10);
   int64_t before = collector.Compute(0).version;
   first->Set("name", Text("b").Get());
   int64_t justBefore = collector.Compute(before).version;
   ASSERT_EQ(2, justBefore);
   lookup_->Withdraw("vm-1");
   // The new object's journal, watched by someone else, has moved past the
   // old one's versions; only its name changed since then.
   TestProvider* second = ServeMachine("vm-1", "c");
   second->Store("runtime", Text("on").Get());
   Ref<TestFilter> other(new TestFilter());
   PropertyPathSet otherPaths{"name", "runtime", "tags"};
   second->AddChangeListener(other.Get(), &otherPaths);
   second->Set("runtime", Text("on").Get());
   for (int i = 0; i < 20; ++i) {
      second->Set("tags", nullptr);
      second->GetJournal()->GetVersion();
   }
   second->Set("name", Text("c").Get());
   struct Case {
      int64_t base;
      bool whole;
   };
   // The first fetch of the new object makes the version 3: a client there
   // gets nothing more, and no whole fetch.
   const Case cases[] = {{before, true}, {justBefore, true}, {3, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.base);
      second->ClearCalls();
      // The answer is version 3 in all three cases: the first one takes the new object in, nothing
      // changes after that, and asking from an older base makes no new version.
      Collector::Result result = collector.Compute(c.base);
      EXPECT_EQ(3, result.version);
      if (!c.whole) {
         EXPECT_EQ(Strings{}, Describe(*result.update));
         // No fetch at all passes here, and so does a delta; what the loop rules out is a whole
         // fetch.
         for (int64_t since : second->Sinces()) {
            EXPECT_NE(0, since);
         }
         continue;
      }
      EXPECT_EQ((std::vector<int64_t>{0}), second->Sinces());
      EXPECT_EQ((Strings{"modify:vm-1"}), Describe(*result.update));
      // runtime must be present although it was set before the journal ran on, which a delta could
      // leave out. tags changed 20 times and stays out because the filter does not report it.
      EXPECT_EQ((Strings{"name", "runtime"}), ChangeNames(*result.update, "vm-1"));
   }
   // The listener moved to the new object: its changes arrive, as a delta.
   int64_t notified = collector.Filter().Notifications();
   second->ClearCalls();
   second->Set("name", Text("d").Get());
   // One more notification for one change: the filter hears the new provider, and hears it once.
   EXPECT_EQ(notified + 1, collector.Filter().Notifications());
   Collector::Result result = collector.Compute(3);
   EXPECT_EQ((Strings{"modify:vm-1"}), Describe(*result.update));
   EXPECT_EQ((Strings{"name"}), ChangeNames(*result.update, "vm-1"));
   ASSERT_EQ(1u, second->Sinces().size());
   EXPECT_NE(0, second->Sinces()[0]);
   // Taken off before other and otherPaths go out of scope, since lookup_ is a fixture member and
   // outlives this function's locals.
   second->RemoveChangeListener(other.Get());
}

// The extra root is never served. Whether it is reported depends on the base and not on what the
// collector has already answered: after a client at 1 was told nothing, a client at 0 is told
// again.
TEST_F(UpdateCheckerTest, AMissingRootIsReportedOncePerBaseThatDidNotKnowIt)
{
   ServeFolder("group-root", {});
   Ref<MoRef> gone = FolderRef("group-gone");
   Collector collector(FoldersAndMachines({Start(gone.Get())}).Get(), lookup_.Get(), false, 10);
   struct Case {
      int64_t base;
      size_t missing;
   };
   // 0: the first answer; 1: a client that knows; 0 again: a client that asks afresh.
   const Case cases[] = {{0, 1}, {1, 0}, {0, 1}, {1, 0}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.base);
      // The literal base 1 fits because the first answer makes version 1 and nothing changes
      // afterwards.
      Collector::Result result = collector.Compute(c.base);
      Plexo::DataArray<Plexo::Core::PropertyCollector::MissingObject>* missing = result.update->GetMissingSet();
      ASSERT_EQ(c.missing, static_cast<size_t>(missing->GetLength()));
      if (c.missing == 0) {
         continue;
      }
      EXPECT_EQ("group-gone", missing->GetAt(0)->GetObj()->GetId());
      auto* fault = dynamic_cast<Plexo::Fault::ManagedObjectNotFound*>(missing->GetAt(0)->GetFault());
      // dynamic_cast gives null for any other kind of fault, so the test has to stop here before
      // fault is dereferenced.
      ASSERT_NE(nullptr, fault);
      EXPECT_EQ("group-gone", fault->GetObj()->GetId());
   }
}

// --- The limit ---

TEST_F(UpdateCheckerTest, PastTheLimitUpdatesWaitAsLeftoversAndComeFirstNextTime)
{
   // With limit 0 even the root's update is held back, and the walk stops after that 1 fetch,
   // before the children. With limit 2 the root and vm-a go out while vm-b and vm-c wait, already
   // fetched, which makes 4.
   struct Case {
      int32_t limit;
      Strings first;
      // The graph goes no further than the update that hit the limit.
      size_t fetchesFirst;
   };
   const Case cases[] = {
      {0, {}, 1},
      {2, {"enter:group-root", "enter:vm-a"}, 4},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.limit);
      // A new lookup starts the fetch count at 0 for each case. The previous Collector was local
      // to the loop body, so it is gone before the lookup it used is replaced.
      lookup_ = new TestLookup();
      ServeFolder("group-root", {"vm-a", "vm-b", "vm-c"});
      for (const char* id : {"vm-a", "vm-b", "vm-c"}) {
         ServeMachine(id, id);
      }
      Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 10);
      Collector::Result first = collector.Compute(0, c.limit);
      EXPECT_EQ(c.first, Describe(*first.update));
      EXPECT_TRUE(collector.Checker().HasLeftoverUpdates());
      EXPECT_EQ(c.fetchesFirst, lookup_->TotalGetChangesCalls());
      // The base is 0 again because the first answer was cut short; what is still owed belongs to
      // version 1 as well.
      Collector::Result rest = collector.Compute(0);
      EXPECT_FALSE(collector.Checker().HasLeftoverUpdates());
      Strings all = Describe(*first.update);
      Strings more = Describe(*rest.update);
      all.insert(all.end(), more.begin(), more.end());
      EXPECT_EQ(4u, all.size());
      // The set would be smaller than the list if an update had been handed out in both answers.
      std::set<std::string> distinct(all.begin(), all.end());
      EXPECT_EQ(all.size(), distinct.size());
      // Counted over both calls: 1 + 3 for limit 0 and 4 + 0 for limit 2. Handing out a leftover
      // therefore costs no second fetch.
      EXPECT_EQ(4u, lookup_->TotalGetChangesCalls());
      EXPECT_EQ(1, rest.version);
   }
}

// Limit 0 leaves the root's update waiting, and the machines are first reached by the next call.
// The list is deliberately left unsorted, since position is the point; the order among the
// machines is left open.
TEST_F(UpdateCheckerTest, LeftoversComeBeforeTheRestOfTheCycle)
{
   ServeFolder("group-root", {"vm-a", "vm-b", "vm-c"});
   for (const char* id : {"vm-a", "vm-b", "vm-c"}) {
      ServeMachine(id, id);
   }
   Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 10);
   Collector::Result first = collector.Compute(0, 0);
   ASSERT_EQ(Strings{}, Describe(*first.update));
   Collector::Result rest = collector.Compute(0);
   Strings updates = Describe(*rest.update);
   ASSERT_EQ(4u, updates.size());
   EXPECT_EQ("enter:group-root", updates[0]);
}

// After the reset, computing from the old base must bring all three renames: the one already
// handed out and the two that were waiting. Resuming the old cycle instead would lose the first.
TEST_F(UpdateCheckerTest, ResetDropsTheLeftoversAndTheNextComputationFromTheBaseHasThemAll)
{
   ServeFolder("group-root", {"vm-a", "vm-b", "vm-c"});
   std::vector<TestProvider*> machines;
   for (const char* id : {"vm-a", "vm-b", "vm-c"}) {
      machines.push_back(ServeMachine(id, id));
   }
   Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 10);
   int64_t base = collector.Compute(0).version;
   for (TestProvider* machine : machines) {
      machine->Set("name", Text("renamed").Get());
   }
   Collector::Result cut = collector.Compute(base, 1);
   // Which machine goes first is left open, so the count is checked and not the id.
   EXPECT_EQ(1u, Describe(*cut.update).size());
   ASSERT_TRUE(collector.Checker().HasLeftoverUpdates());
   // Finishing the cycle while resetting makes no update: one would find no
   // result array and abort.
   collector.Abandon();
   EXPECT_FALSE(collector.Checker().HasLeftoverUpdates());
   lookup_->ClearCalls();
   Collector::Result again = collector.Compute(base);
   Strings updates = Describe(*again.update);
   std::sort(updates.begin(), updates.end());
   EXPECT_EQ((Strings{"modify:vm-a", "modify:vm-b", "modify:vm-c"}), updates);
   ClientView client;
   client.Apply(again);
   for (const char* id : {"vm-a", "vm-b", "vm-c"}) {
      EXPECT_TRUE(Text("renamed")->Equals(client.objects[id]["name"].Get(), false)) << id;
   }
}

// --- What is reported of an object ---

TEST_F(UpdateCheckerTest, AReportedTypeWithoutReportedPropertiesOnlyEntersAndLeaves)
{
   TestProvider* root = ServeFolder("group-root", {"group-a"});
   TestProvider* a = ServeFolder("group-a", {"group-b"});
   ServeFolder("group-b", {});
   ServeFolder("group-c", {});
   // No property paths are given for folders, so they are reported by presence alone, while
   // childEntity is still followed.
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Folder")},
      {Start(FolderRef("group-root").Get(),
             {Traverse("graphtest.Folder", "childEntity", {Select("folders")}, "folders")})})});
   Collector collector(rules.Get(), lookup_.Get(), false, 10);
   // The steps build on one another. Step 1 leaves group-a holding group-b and group-c, step 2
   // changes a property nobody reports and gives nothing, and step 3 lets group-b go. In step 4
   // emptying the root removes group-a and group-c together, since group-c was reached through
   // group-a.
   struct Step {
      std::function<void()> change;
      Strings expected;
   };
   const Step steps[] = {
      {[] {}, {"enter:group-root", "enter:group-a", "enter:group-b"}},
      {[&] { a->Set("childEntity", Children({"group-b", "group-c"}).Get()); }, {"enter:group-c"}},
      {[&] { a->Set("name", Text("renamed").Get()); }, {}},
      {[&] { a->Set("childEntity", Children({"group-c"}).Get()); }, {"leave:group-b"}},
      {[&] { root->Set("childEntity", Children({}).Get()); }, {"leave:group-a", "leave:group-c"}},
   };
   int64_t version = 0;
   for (size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE(i);
      steps[i].change();
      Collector::Result result = collector.Compute(version);
      Strings updates = Describe(*result.update);
      Strings expected = steps[i].expected;
      std::sort(updates.begin(), updates.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, updates);
      Plexo::DataArray<ObjectUpdate>* objects = result.update->GetObjectSet();
      for (int32_t j = 0; j < objects->GetLength(); ++j) {
         if (objects->GetAt(j)->GetKind() == ObjectUpdate::Kind::enter) {
            // With nothing reported, an enter must carry no values, and must not list the folder's
            // properties as missing either.
            EXPECT_EQ(0, objects->GetAt(j)->GetChangeSet()->GetLength());
            EXPECT_EQ(0, objects->GetAt(j)->GetMissingSet()->GetLength());
         }
      }
      // Carrying the version forward keeps the client up to date, so a step's result does not
      // repeat the steps before it.
      version = result.version;
   }
}

// Each case makes the same three changes, to a nested config path, to name and to parent, and
// expects back just those that its own reported paths cover.
TEST_F(UpdateCheckerTest, TraversedOnlyEntriesAreFilteredOutAndReportedOnesKept)
{
   ServeFolder("group-root", {"vm-1"});
   ServeFolder("group-p", {});
   ServeFolder("group-q", {});
   // Reporting both config and config.ftInfo makes the paths overlap. A change at
   // config.ftInfo.role still gives one entry: under its full path with partial updates, and under
   // config without them.
   struct Case {
      const char* name;
      bool partial;
      std::initializer_list<std::string> reported;
      Strings expected;
   };
   // "parent" is traversed only; with partial updates the nested paths are
   // walked beside the entries.
   const Case cases[] = {
      {"nested, partial", true, {"config", "config.ftInfo"}, {"config.ftInfo.role"}},
      {"nested, whole", false, {"config", "config.ftInfo"}, {"config"}},
      {"flat, partial", true, {"name"}, {"name"}},
      {"flat, whole", false, {"name"}, {"name"}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      TestProvider* machine = ServeMachine("vm-1", "a");
      // The previous case left the parent at group-q, so it is put back to group-p to make the
      // later Set a real move.
      machine->Store("parent", FolderRef("group-p").Get());
      Ref<Rules> rules = Compile({Filter(
         {Properties("graphtest.Machine", c.reported)},
         {Start(FolderRef("group-root").Get(),
                {Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Machine", "parent")})})})});
      NodeType* nodeType = rules->GetNodeType(MachineType());
      // Guards the setup: if parent were not marked as traversed only, the cases would say nothing
      // about filtering such entries out.
      ASSERT_TRUE(nodeType->HasFlag(NodeType::HAS_TRAVERSED_ONLY_PATHS));
      Collector collector(rules.Get(), lookup_.Get(), c.partial, 10);
      int64_t base = collector.Compute(0).version;
      Ref<GraphTest::FtInfo> ftInfo(GraphTest::FtInfo::Create());
      ftInfo->SetRole("primary");
      Ref<GraphTest::Config> config(GraphTest::Config::Create());
      config->SetName("cfg");
      config->SetFtInfo(ftInfo.Get());
      machine->Store("config", config.Get());
      // Recorded by hand so that the journal names the nested path and not config as a whole; the
      // partial and whole cases differ in how they report that path.
      machine->GetJournal()->RecordAndNotifyChange("config.ftInfo.role", Plexo::PROPERTY_CHANGE_ASSIGN);
      machine->Set("name", Text("b").Get());
      machine->Set("parent", FolderRef("group-q").Get());
      Collector::Result result = collector.Compute(base);
      EXPECT_EQ((Strings{"modify:vm-1"}), Describe(*result.update));
      EXPECT_EQ(c.expected, ChangeNames(*result.update, "vm-1"));
      // The parent's change reached the graph all the same.
      EXPECT_NE(nullptr, collector.Checker().GetGraph().FindNode("group-q"));
      // The old parent reference was the one thing holding group-p in the graph, so it has to go
      // when the edge moves to group-q.
      EXPECT_EQ(nullptr, collector.Checker().GetGraph().FindNode("group-p"));
   }
}

// Both properties fail and are then marked as changed. name is reported, so it lands in the
// missing set. childEntity is followed but not reported, so its failure is not listed; it shows in
// vm-1 leaving, as the edge that reached it is dropped.
TEST_F(UpdateCheckerTest, MissingPropertiesAreReportedAndATraversedOneDropsItsEdges)
{
   TestProvider* root = ServeFolder("group-root", {"vm-1"});
   ServeMachine("vm-1", "a");
   Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 10);
   int64_t base = collector.Compute(0).version;
   root->FailProperty("childEntity");
   root->FailProperty("name");
   root->Set("name", Text("x").Get());
   root->Set("childEntity", Children({"vm-1"}).Get());
   Collector::Result result = collector.Compute(base);
   Strings updates = Describe(*result.update);
   std::sort(updates.begin(), updates.end());
   EXPECT_EQ((Strings{"leave:vm-1", "modify:group-root"}), updates);
   Plexo::DataArray<ObjectUpdate>* objects = result.update->GetObjectSet();
   for (int32_t i = 0; i < objects->GetLength(); ++i) {
      const ObjectUpdate& update = *objects->GetAt(i);
      if (update.GetObj()->GetId() == "group-root") {
         ASSERT_EQ(1, update.GetMissingSet()->GetLength());
         EXPECT_EQ("name", update.GetMissingSet()->GetAt(0)->GetPath());
         // A property that failed must not be listed as changed as well.
         EXPECT_EQ(0, update.GetChangeSet()->GetLength());
      }
   }
}

// --- Providers that fail ---

TEST_F(UpdateCheckerTest, ALookupThatThrowsIsLoggedAndTheObjectCountsAsGone)
{
   ServeFolder("group-root", {"vm-1", "vm-bad"});
   ServeMachine("vm-1", "a");
   ServeMachine("vm-bad", "b");
   // vm-bad has a provider and group-bad has none, but the lookup throws for both. The two end
   // differently: the child just never enters, while the root is listed as missing.
   lookup_->Throw("vm-bad");
   lookup_->Throw("group-bad");
   // The message is logged at verbose, so the level must be raised and the capture in place before
   // Compute runs.
   OvoTest::RaisedLogLevel level(Plexo::GetPropertyCollectorLogger(), Lattix::Service::LOG_VERBOSE);
   OvoTest::CapturedLog log;
   Collector collector(FoldersAndMachines({Start(FolderRef("group-bad").Get())}).Get(), lookup_.Get(), false, 10);
   Collector::Result result = collector.Compute(0);
   Strings updates = Describe(*result.update);
   std::sort(updates.begin(), updates.end());
   EXPECT_EQ((Strings{"enter:group-root", "enter:vm-1"}), updates);
   ASSERT_EQ(1, result.update->GetMissingSet()->GetLength());
   EXPECT_EQ("group-bad", result.update->GetMissingSet()->GetAt(0)->GetObj()->GetId());
   std::string text = log.Text();
   for (const char* object : {"graphtest.Machine:vm-bad", "graphtest.Folder:group-bad"}) {
      std::string line = std::string("Did not register listener on ") + object + ". GetPropertyProvider(" + object +
                         ") threw ";
      size_t at = text.find(line);
      ASSERT_NE(std::string::npos, at) << object << "\n" << text;
      // Cuts out the part of the log line ahead of the message, where the level and the logger's
      // name stand. With no newline before it, the line starts at 0.
      size_t start = text.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      std::string prefix = text.substr(start, at - start);
      EXPECT_NE(std::string::npos, prefix.find(" verbose ")) << prefix;
      EXPECT_NE(std::string::npos, prefix.find("sub=PropertyCollector]")) << prefix;
      EXPECT_NE(std::string::npos, text.find("lookup failed for", at)) << text;
   }
}

// Here the lookup works and the failure comes later, when changes are fetched from an object the
// client already has. The client sees vm-1 leave, and once fetching works again it enters anew
// instead of being modified.
TEST_F(UpdateCheckerTest, AProviderWhoseChangesThrowCountsAsGone)
{
   ServeFolder("group-root", {"vm-1"});
   TestProvider* machine = ServeMachine("vm-1", "a");
   Collector collector(FoldersAndMachines().Get(), lookup_.Get(), false, 10);
   int64_t base = collector.Compute(0).version;
   machine->ThrowOnGetChanges(true);
   machine->Set("name", Text("b").Get());
   Collector::Result result = collector.Compute(base);
   EXPECT_EQ((Strings{"leave:vm-1"}), Describe(*result.update));
   machine->ThrowOnGetChanges(false);
   machine->Set("name", Text("c").Get());
   Collector::Result back = collector.Compute(result.version);
   EXPECT_EQ((Strings{"enter:vm-1"}), Describe(*back.update));
}

// --- The graph's dropped edges ---

// A folder that reports nothing stays in the graph through an idle edge
// (the skipped root's children) when its parent lets it go; its edges are
// dropped. Reached again, its machines must come back.
TEST_F(UpdateCheckerTest, ANodeWhoseEdgesWereDroppedHandsOverItsValuesWholeWhenReachedAgain)
{
   struct Case {
      const char* name;
      // A client at an older base makes the computation that reaches the
      // folder again (the folder's helper then revives from an old pair).
      bool fromOlderBase;
      // The idle holder lets go as well, so the folder leaves the graph.
      bool folderLeaves;
   };
   const Case cases[] = {
      {"dropped edges", false, false},
      {"dropped edges, older client", true, false},
      {"revived helper, older client", true, true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      lookup_ = new TestLookup();
      TestProvider* root = ServeFolder("group-root", {"group-f"});
      TestProvider* idle = ServeFolder("group-idle", {"group-f"});
      ServeFolder("group-f", {"vm-1", "vm-2"});
      ServeMachine("vm-1", "a");
      ServeMachine("vm-2", "b");
      // group-root is walked two levels down, to group-f and then its machines. group-idle has no
      // traversal of its own, so it can keep group-f in the graph but does not lead to the
      // machines.
      Ref<Rules> rules = Compile({Filter(
         {Properties("graphtest.Machine", {"name"})},
         {Start(FolderRef("group-root").Get(),
                {Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Folder", "childEntity")})}),
          Start(FolderRef("group-idle").Get(), {}, true)})});
      Collector collector(rules.Get(), lookup_.Get(), false, 10);
      Collector::Result first = collector.Compute(0);
      Strings entered = Describe(*first.update);
      std::sort(entered.begin(), entered.end());
      ASSERT_EQ((Strings{"enter:vm-1", "enter:vm-2"}), entered);
      // This cuts the one path to the machines, so both leave in all three cases. Whether group-f
      // stays in the graph then depends on group-idle.
      root->Set("childEntity", Children({}).Get());
      if (c.folderLeaves) {
         idle->Set("childEntity", Children({}).Get());
      }
      Collector::Result gone = collector.Compute(first.version);
      Strings left = Describe(*gone.update);
      std::sort(left.begin(), left.end());
      ASSERT_EQ((Strings{"leave:vm-1", "leave:vm-2"}), left);
      EXPECT_EQ(!c.folderLeaves, collector.Checker().GetGraph().FindNode("group-f") != nullptr);
      root->Set("childEntity", Children({"group-f"}).Get());
      if (c.folderLeaves) {
         idle->Set("childEntity", Children({"group-f"}).Get());
      }
      // first.version is from before the machines left and gone.version from after, which decides
      // between modify and enter below.
      Collector::Result back = collector.Compute(c.fromOlderBase ? first.version : gone.version);
      Strings updates = Describe(*back.update);
      std::sort(updates.begin(), updates.end());
      // The older client never saw them leave: they come whole, as modify.
      EXPECT_EQ(c.fromOlderBase ? (Strings{"modify:vm-1", "modify:vm-2"}) : (Strings{"enter:vm-1", "enter:vm-2"}),
                updates);
      EXPECT_NE(nullptr, collector.Checker().GetGraph().FindNode("vm-1"));
      EXPECT_NE(nullptr, collector.Checker().GetGraph().FindNode("vm-2"));
      if (!c.fromOlderBase) {
         // The whole fetch left nothing behind that holds up the folder's
         // next change.
         ServeMachine("vm-3", "c");
         // The client at this base already has vm-1 and vm-2, so the new child must arrive alone.
         lookup_->Find("group-f")->AddReference("childEntity", MachineRef("vm-3").Get());
         EXPECT_EQ((Strings{"enter:vm-3"}), Describe(*collector.Compute(back.version).update));
         continue;
      }
      // The newest client sees them again.
      Collector::Result latest = collector.Compute(gone.version);
      // The client at gone.version was told that the machines left, so they come as enter here,
      // although the older client has just received the same machines as modify.
      Strings again = Describe(*latest.update);
      std::sort(again.begin(), again.end());
      EXPECT_EQ((Strings{"enter:vm-1", "enter:vm-2"}), again);
   }
}

// --- Invariants ---

TEST(UpdateCheckerDeathTest, AHistorySizeBelowTwoIsFatal)
{
   // This test has no fixture, so it sets up the types itself. googletest runs suites whose names
   // end in DeathTest ahead of the others.
   EnsureTypes();
   Ref<TestLookup> lookup(new TestLookup());
   Ref<TestFilter> filter(new TestFilter());
   Ref<Rules> rules = Compile({Filter({Properties("graphtest.Folder", {"name"})},
                                      {Start(RefTo(FolderType(), "group-root").Get())})});
   // The two constructions differ in the fourth argument alone, the history size: 1 trips the
   // assertion, while 2, the smallest allowed, is accepted and kept as given.
   OVO_EXPECT_PANIC(Ref<UpdateChecker>(new UpdateChecker(lookup.Get(), filter.Get(), false, 1, 1, rules.Get())),
                    "ASSERT");
   Ref<UpdateChecker> two(new UpdateChecker(lookup.Get(), filter.Get(), false, 2, 1, rules.Get()));
   EXPECT_EQ(2u, two->GetHistorySize());
}

} // namespace
