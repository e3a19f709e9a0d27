#include "plexo/propertyCollector/graph/UpdateChecker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/plexo/propertyCollector/graph/CheckerTestSupport.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"

namespace {

using namespace GraphTestSupport;
using namespace CheckerTestSupport;

using Lattix::Ref;
using Plexo::MoRef;
using Strings = std::vector<std::string>;

// Served objects of the test types whose names and references change at
// random; every change goes through the object's provider.
class World {
public:
   World(TestLookup* lookup, uint32_t seed) : lookup_(lookup), random_(seed) {}

   size_t Below(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }
   bool Chance(double probability) { return std::bernoulli_distribution(probability)(random_); }

   void Add(Plexo::ManagedObjectType* type, const std::string& id)
   {
      refs_[id] = RefTo(type, id);
      ids_.push_back(id);
      TestProvider* provider = lookup_->Serve(refs_[id].Get());
      provider->Store("name", Text(id).Get());
   }

   // Fills every reference property of every object.
   void Populate()
   {
      for (const std::string& id : ids_) {
         Fill(id, false);
      }
   }

   // Ids of live objects, of the type when one is given; "" when none.
   std::string Pick(Plexo::ManagedObjectType* type = nullptr)
   {
      for (int attempt = 0; attempt < 1000; ++attempt) {
         const std::string& id = ids_[Below(ids_.size())];
         if (lookup_->Find(id) != nullptr && (type == nullptr || refs_[id]->GetManagedType() == type)) {
            return id;
         }
      }
      return "";
   }

   // One random change; several objects' values may change.
   void Mutate()
   {
      std::string id = Pick();
      if (id.empty()) {
         return;
      }
      TestProvider* provider = lookup_->Find(id);
      size_t choice = Below(12);
      if (choice == 0 && !IsRoot(id)) {
         Destroy(id);
         return;
      }
      if (choice == 1) {
         Recreate();
         return;
      }
      if (choice <= 3) {
         provider->Set("name", Text(id + "#" + std::to_string(++renames_)).Get());
         return;
      }
      std::vector<std::string> arrays = ArrayPaths(id);
      std::vector<std::string> singles = SinglePaths(id);
      if (choice <= 5 && !singles.empty()) {
         const std::string& path = singles[Below(singles.size())];
         std::string target = Chance(0.2) ? "" : PickTarget(path);
         provider->Set(path, target.empty() ? nullptr : refs_[target].Get());
         return;
      }
      if (arrays.empty()) {
         return;
      }
      const std::string& path = arrays[Below(arrays.size())];
      std::vector<Plexo::MoRef*> held = ReferencesIn(provider->GetValue(path).Get());
      if (choice <= 7) {
         std::string target = PickTarget(path);
         bool present = std::any_of(held.begin(), held.end(), [&](MoRef* ref) { return ref->GetId() == target; });
         if (!target.empty() && !present) {
            provider->AddReference(path, refs_[target].Get());
         }
      } else if (choice <= 9 && !held.empty()) {
         provider->RemoveReference(path, held[Below(held.size())]->GetId());
      } else {
         SetArray(id, path, 4, true);
      }
   }

private:
   static bool IsRoot(const std::string& id)
   {
      return id == "group-root" || id == "group-top" || id == "host-root" || id == "peer-root";
   }

   std::vector<std::string> ArrayPaths(const std::string& id)
   {
      Plexo::ManagedObjectType* type = refs_[id]->GetManagedType();
      if (type == FolderType()) {
         return {"childEntity"};
      }
      if (type == HostType()) {
         return {"vm"};
      }
      if (type == MachineType()) {
         return {"datastore"};
      }
      if (type == PeerType()) {
         return {"peers"};
      }
      return {};
   }
   std::vector<std::string> SinglePaths(const std::string& id)
   {
      Plexo::ManagedObjectType* type = refs_[id]->GetManagedType();
      if (type == HostType() || type == MachineType()) {
         return {"parent"};
      }
      if (type == PeerType()) {
         return {"next"};
      }
      if (type == StrayType()) {
         return {"link"};
      }
      return {};
   }

   std::string PickTarget(const std::string& path)
   {
      if (path == "vm") {
         return Pick(MachineType());
      }
      if (path == "next") {
         return Pick(PeerType());
      }
      if ((path == "childEntity" || path == "parent") && Chance(0.5)) {
         return Pick(FolderType());
      }
      return Pick();
   }

   void SetArray(const std::string& id, const std::string& path, size_t most, bool record)
   {
      std::set<std::string> chosen;
      for (size_t count = Below(most + 1); count > 0; --count) {
         std::string target = PickTarget(path);
         if (!target.empty()) {
            chosen.insert(target);
         }
      }
      Ref<Plexo::DataArray<MoRef>> array(Plexo::DataArray<MoRef>::Create());
      for (const std::string& target : chosen) {
         array->Append(refs_[target].Get());
      }
      TestProvider* provider = lookup_->Find(id);
      if (record) {
         provider->Set(path, array.Get());
      } else {
         provider->Store(path, array.Get());
      }
   }

   void Fill(const std::string& id, bool record)
   {
      size_t most = id == "group-root" || id == "group-top" ? 8 : 3;
      for (const std::string& path : ArrayPaths(id)) {
         SetArray(id, path, most, record);
      }
      for (const std::string& path : SinglePaths(id)) {
         std::string target = PickTarget(path);
         TestProvider* provider = lookup_->Find(id);
         Plexo::Any* value = target.empty() ? nullptr : refs_[target].Get();
         if (record) {
            provider->Set(path, value);
         } else {
            provider->Store(path, value);
         }
      }
   }

   // The holders let go first, then the object is withdrawn.
   void Destroy(const std::string& id)
   {
      for (const Ref<TestProvider>& holder : lookup_->All()) {
         const std::string& holderId = holder->GetObject()->GetId();
         for (const std::string& path : ArrayPaths(holderId)) {
            std::vector<MoRef*> held = ReferencesIn(holder->GetValue(path).Get());
            if (std::any_of(held.begin(), held.end(), [&](MoRef* ref) { return ref->GetId() == id; })) {
               holder->RemoveReference(path, id);
            }
         }
         for (const std::string& path : SinglePaths(holderId)) {
            std::vector<MoRef*> held = ReferencesIn(holder->GetValue(path).Get());
            if (!held.empty() && held[0]->GetId() == id) {
               holder->Set(path, nullptr);
            }
         }
      }
      lookup_->Withdraw(id);
   }

   // A destroyed object comes back under its identifier, with a new
   // provider, and some holder takes it again.
   void Recreate()
   {
      std::vector<std::string> gone;
      for (const std::string& id : ids_) {
         if (lookup_->Find(id) == nullptr) {
            gone.push_back(id);
         }
      }
      if (gone.empty()) {
         return;
      }
      const std::string& id = gone[Below(gone.size())];
      TestProvider* provider = lookup_->Serve(refs_[id].Get());
      provider->Store("name", Text(id + "@" + std::to_string(++renames_)).Get());
      Fill(id, false);
      Plexo::ManagedObjectType* type = refs_[id]->GetManagedType();
      std::string holder = Pick(type == MachineType() && Chance(0.5) ? HostType() : FolderType());
      if (type == PeerType()) {
         holder = Pick(PeerType());
      }
      if (holder.empty() || holder == id) {
         return;
      }
      for (const std::string& path : ArrayPaths(holder)) {
         std::vector<MoRef*> held = ReferencesIn(lookup_->Find(holder)->GetValue(path).Get());
         if (std::none_of(held.begin(), held.end(), [&](MoRef* ref) { return ref->GetId() == id; })) {
            lookup_->Find(holder)->AddReference(path, refs_[id].Get());
         }
      }
   }

   TestLookup* lookup_;
   std::mt19937 random_;
   std::map<std::string, Ref<MoRef>> refs_;
   std::vector<std::string> ids_;
   int64_t renames_ = 0;
};

class UpdateCheckerClientsTest : public ::testing::Test {
protected:
   void SetUp() override { EnsureTypes(); }

   // Cycles (folders within folders, machines back to their folders, peers
   // among peers), skipped traversals, two object specifications sharing a
   // traversal and a root listed twice.
   static Ref<Rules> MakeRules()
   {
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

   static void Populate(World& world, int scale)
   {
      struct Kind {
         Plexo::ManagedObjectType* (*type)();
         const char* prefix;
         int count;
      };
      const Kind kinds[] = {{FolderType, "group-", 12}, {HostType, "host-", 8},  {MachineType, "vm-", 24},
                            {PeerType, "peer-", 12},    {StrayType, "stray-", 4}};
      world.Add(FolderType(), "group-root");
      world.Add(FolderType(), "group-top");
      world.Add(HostType(), "host-root");
      world.Add(PeerType(), "peer-root");
      for (const Kind& kind : kinds) {
         for (int i = 0; i < kind.count * scale; ++i) {
            world.Add(kind.type(), kind.prefix + std::to_string(i));
         }
      }
      world.Populate();
   }

   static std::vector<uint32_t> Seeds(int count)
   {
      std::vector<uint32_t> seeds;
      if (const char* fixed = std::getenv("OVO_CHECKER_SEED")) {
         seeds.push_back(static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)));
         return seeds;
      }
      std::random_device device;
      for (int i = 0; i < count; ++i) {
         seeds.push_back(device());
      }
      return seeds;
   }
};

// One checker answers the newest client and clients one and three filter
// versions behind (within the history size of 5) exactly as a walk from
// scratch over the current values says, and a client older than the history
// holds every object of the walk with its current values. The newest client
// also takes its updates in parts under a limit, or has its continuation
// dropped and asks again.
TEST_F(UpdateCheckerClientsTest, ClientsAtSeveralBasesMatchAWalkFromScratch)
{
   const uint32_t history = 5;
   for (uint32_t seed : Seeds(4)) {
      std::cout << "checker clients seed " << seed << " (OVO_CHECKER_SEED repeats it)" << std::endl;
      SCOPED_TRACE("seed " + std::to_string(seed));
      Ref<TestLookup> lookup(new TestLookup());
      World world(lookup.Get(), seed);
      Populate(world, 5);
      Ref<Rules> rules = MakeRules();
      Collector collector(rules.Get(), lookup.Get(), false, history);
      // Every state a client was brought to, by its version.
      std::map<int64_t, ClientView> states;
      ClientView newest;
      newest.Apply(collector.Compute(0));
      states[newest.version] = newest;
      // The parts and drops have a generator of their own: the world's
      // changes stay the same for a seed.
      std::mt19937 parts(seed + 1);
      size_t behindChecked = 0;
      size_t oldChecked = 0;
      for (int step = 0; step < 150; ++step) {
         for (size_t count = 1 + world.Below(4); count > 0; --count) {
            world.Mutate();
         }
         // Now and then a lagging client asks first.
         size_t lag = std::vector<size_t>{0, 0, 1, 3, history + 2}[world.Below(5)];
         if (lag != 0 && states.count(newest.version - static_cast<int64_t>(lag)) != 0) {
            ClientView lagging = states[newest.version - static_cast<int64_t>(lag)];
            lagging.Apply(collector.Compute(lagging.version));
            View truth = WalkFromScratch(*rules, *lookup);
            bool withinHistory = lag < history;
            ASSERT_EQ("", Difference(truth, lagging.objects, !withinHistory))
               << "step " << step << " lag " << lag << " at " << lagging.version;
            (withinHistory ? behindChecked : oldChecked)++;
            // An old client may hold objects whose leave was forgotten: no
            // state to start from.
            if (withinHistory) {
               states[lagging.version] = lagging;
            }
         }
         // The newest client, now and then in parts of a few updates, and
         // now and then its continuation dropped (the collector resets the
         // checker and the client asks again from its base).
         const ClientView before = newest;
         const int32_t limit = parts() % 4 == 0 ? static_cast<int32_t>(parts() % 4) : -1;
         newest.Apply(collector.Compute(before.version, limit));
         if (collector.Checker().HasLeftoverUpdates() && parts() % 3 == 0) {
            collector.Abandon();
            newest = before;
            newest.Apply(collector.Compute(before.version));
         }
         while (collector.Checker().HasLeftoverUpdates()) {
            newest.Apply(collector.Compute(before.version, limit + 1));
         }
         View truth = WalkFromScratch(*rules, *lookup);
         ASSERT_EQ("", Difference(truth, newest.objects)) << "step " << step << " at " << newest.version;
         states[newest.version] = newest;
      }
      std::cout << "  " << behindChecked << " lagging and " << oldChecked << " old clients checked; "
                << collector.Checker().GetHelperCount() << " helpers" << std::endl;
      EXPECT_GT(behindChecked + oldChecked, 0u);
   }
}

// A client behind the newest one: an object it saw change once more and
// one that left after it; the newer change moves the first to the head of
// the list, and the leave must still be found.
TEST_F(UpdateCheckerClientsTest, ALaggingClientHearsOfLeavesBehindAnObjectThatChangedAgain)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   root->Store("childEntity", Refs({RefTo(MachineType(), "vm-x").Get(), RefTo(MachineType(), "vm-y").Get()}).Get());
   TestProvider* x = lookup->Serve(RefTo(MachineType(), "vm-x").Get());
   lookup->Serve(RefTo(MachineType(), "vm-y").Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Machine", {"name"})},
      {Start(RefTo(FolderType(), "group-root").Get(), {Traverse("graphtest.Folder", "childEntity")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView lagging;
   lagging.Apply(collector.Compute(0));
   ASSERT_EQ(2u, lagging.objects.size());
   ClientView newest = lagging;
   x->Set("name", Text("x1").Get());
   newest.Apply(collector.Compute(newest.version));
   root->RemoveReference("childEntity", "vm-y");
   newest.Apply(collector.Compute(newest.version));
   x->Set("name", Text("x2").Get());
   Collector::Result result = collector.Compute(lagging.version);
   Strings updates = Describe(*result.update);
   std::sort(updates.begin(), updates.end());
   EXPECT_EQ((Strings{"leave:vm-y", "modify:vm-x"}), updates);
   lagging.Apply(result);
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), lagging.objects));
}

// An object destroyed and re-created under its identifier whose new
// provider is at the same version as the old one was: a lagging client asks
// first and gets it, and the newest client must still hear of the new object.
TEST_F(UpdateCheckerClientsTest, ARecreatedObjectAtTheOldProviderVersionReachesEveryClient)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   lookup->Serve(RefTo(MachineType(), "vm-y").Get())->Set("name", Text("y").Get());
   root->Store("childEntity", Refs({RefTo(MachineType(), "vm-y").Get()}).Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Machine", {"name"})},
      {Start(RefTo(FolderType(), "group-root").Get(), {Traverse("graphtest.Folder", "childEntity")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView lagging;
   lagging.Apply(collector.Compute(0));
   ClientView newest = lagging;
   lookup->Serve(RefTo(MachineType(), "vm-x").Get())->Set("name", Text("x1").Get());
   root->AddReference("childEntity", RefTo(MachineType(), "vm-x").Get());
   newest.Apply(collector.Compute(newest.version));
   ASSERT_EQ(1u, newest.objects.count("vm-x"));
   root->RemoveReference("childEntity", "vm-x");
   lookup->Withdraw("vm-x");
   lookup->Serve(RefTo(MachineType(), "vm-x").Get())->Set("name", Text("x2").Get());
   root->AddReference("childEntity", RefTo(MachineType(), "vm-x").Get());
   lagging.Apply(collector.Compute(lagging.version));
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), lagging.objects));
   Collector::Result result = collector.Compute(newest.version);
   EXPECT_EQ((Strings{"modify:vm-x"}), Describe(*result.update));
   newest.Apply(result);
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), newest.objects));
}

// A machine reached only through a skipped traversal (traversed, not
// reported) joins the view after a lagging client's base: that client never
// had it, so it gets it whole, not as the delta since the unreported version.
TEST_F(UpdateCheckerClientsTest, AnObjectReportedAfterALaggingClientsBaseComesWhole)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   TestProvider* host = lookup->Serve(RefTo(HostType(), "host-1").Get());
   TestProvider* machine = lookup->Serve(RefTo(MachineType(), "vm-z").Get());
   root->Store("childEntity", Refs({RefTo(HostType(), "host-1").Get()}).Get());
   host->Store("vm", Refs({RefTo(MachineType(), "vm-z").Get()}).Get());
   machine->Store("name", Text("z").Get());
   machine->Store("runtime", Text("on").Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Machine", {"name", "runtime"})},
      {Start(RefTo(FolderType(), "group-root").Get(),
             {Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Host", "vm", {}, "", true)}),
              Traverse("graphtest.Folder", "childEntity", {}, "direct")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView lagging;
   lagging.Apply(collector.Compute(0));
   ASSERT_TRUE(lagging.objects.empty());
   ClientView newest = lagging;
   root->AddReference("childEntity", RefTo(MachineType(), "vm-z").Get());
   newest.Apply(collector.Compute(newest.version));
   ASSERT_EQ(1u, newest.objects.count("vm-z"));
   machine->ClearCalls();
   Collector::Result result = collector.Compute(lagging.version);
   EXPECT_EQ((Strings{"enter:vm-z"}), Describe(*result.update));
   EXPECT_EQ((Strings{"name", "runtime"}), ChangeNames(*result.update, "vm-z"));
   EXPECT_EQ((std::vector<int64_t>{0}), machine->Sinces());
   lagging.Apply(result);
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), lagging.objects));
}

// A lagging client's computation meets an object that was destroyed and
// re-created after its base and that is reached again within the same cycle
// (two report-state calls): the new object's history stays, so the later
// leave is still owed to that client.
TEST_F(UpdateCheckerClientsTest, ARecreatedObjectKeepsItsNewHistoryWithinOneCycle)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   root->Store("childEntity", Refs({RefTo(MachineType(), "vm-1").Get()}).Get());
   lookup->Serve(RefTo(MachineType(), "vm-1").Get())->Store("name", Text("old").Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Machine", {"name"})},
      {Start(RefTo(FolderType(), "group-root").Get(), {Traverse("graphtest.Folder", "childEntity")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView lagging;
   lagging.Apply(collector.Compute(0));
   ClientView newest = lagging;
   root->RemoveReference("childEntity", "vm-1");
   newest.Apply(collector.Compute(newest.version));
   ASSERT_TRUE(newest.objects.empty());
   lookup->Withdraw("vm-1");
   lookup->Serve(RefTo(MachineType(), "vm-1").Get())->Store("name", Text("new").Get());
   root->AddReference("childEntity", RefTo(MachineType(), "vm-1").Get());
   Collector::Result back = collector.Compute(lagging.version);
   EXPECT_EQ((Strings{"modify:vm-1"}), Describe(*back.update));
   lagging.Apply(back);
   ASSERT_EQ("", Difference(WalkFromScratch(*rules, *lookup), lagging.objects));
   EXPECT_LT(0, collector.Checker().FindHelper("vm-1")->GetNewestPair().value);
   root->RemoveReference("childEntity", "vm-1");
   Collector::Result gone = collector.Compute(lagging.version);
   EXPECT_EQ((Strings{"leave:vm-1"}), Describe(*gone.update));
}

// A folder brought in by one change of a computation and cut off by
// another change of the same computation: it and its machine enter and
// leave the graph's view within one cycle, and the client hears nothing of
// them.
TEST_F(UpdateCheckerClientsTest, ObjectsThatEnterAndLeaveWithinOneComputationAreNotReported)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   TestProvider* a = lookup->Serve(RefTo(FolderType(), "group-a").Get());
   TestProvider* b = lookup->Serve(RefTo(FolderType(), "group-b").Get());
   lookup->Serve(RefTo(MachineType(), "vm-1").Get())->Store("name", Text("one").Get());
   root->Store("childEntity", Refs({RefTo(FolderType(), "group-a").Get()}).Get());
   a->Store("childEntity", Refs({}).Get());
   b->Store("childEntity", Refs({RefTo(MachineType(), "vm-1").Get()}).Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Folder", {"name"}), Properties("graphtest.Machine", {"name"})},
      {Start(RefTo(FolderType(), "group-root").Get(),
             {Traverse("graphtest.Folder", "childEntity", {Select("folders")}, "folders")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView client;
   client.Apply(collector.Compute(0));
   // "group-a" is flushed first: it brings "group-b" and the machine in;
   // the root's own change then cuts "group-a" off.
   a->AddReference("childEntity", RefTo(FolderType(), "group-b").Get());
   root->RemoveReference("childEntity", "group-a");
   Collector::Result result = collector.Compute(client.version);
   EXPECT_EQ((Strings{"leave:group-a"}), Describe(*result.update));
   client.Apply(result);
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), client.objects));
}

// The skipped host root takes the machine: its datastore set, not skipped
// there, reaches the host, which counts as reported and is flushed; the
// machine's own change, flushed before the host, had already dropped the
// host, so it goes again in the same cycle. The host is reported with its
// final state: nothing.
TEST_F(UpdateCheckerClientsTest, AnObjectReportedAndReleasedWithinOneCycleIsReportedWithItsFinalState)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   TestProvider* hostRoot = lookup->Serve(RefTo(HostType(), "host-root").Get());
   TestProvider* machine = lookup->Serve(RefTo(MachineType(), "vm-m").Get());
   lookup->Serve(RefTo(HostType(), "host-h").Get())->Store("name", Text("h").Get());
   root->Store("childEntity", Refs({RefTo(MachineType(), "vm-m").Get()}).Get());
   hostRoot->Store("vm", Refs({}).Get());
   machine->Store("name", Text("m").Get());
   machine->Store("datastore", Refs({RefTo(HostType(), "host-h").Get()}).Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Entity", {"name"})},
      {Start(RefTo(FolderType(), "group-root").Get(),
             {Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Machine", "datastore", {}, "", true)})}),
       Start(RefTo(HostType(), "host-root").Get(),
             {Traverse("graphtest.Host", "vm", {Traverse("graphtest.Machine", "datastore")})}, true)})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView client;
   client.Apply(collector.Compute(0));
   ASSERT_EQ(std::set<std::string>{"vm-m"}, [&] {
      std::set<std::string> ids;
      for (const auto& entry : client.objects) {
         ids.insert(entry.first);
      }
      return ids;
   }());
   hostRoot->AddReference("vm", RefTo(MachineType(), "vm-m").Get());
   machine->Set("datastore", Refs({}).Get());
   Collector::Result result = collector.Compute(client.version);
   EXPECT_EQ(Strings{}, Describe(*result.update));
   client.Apply(result);
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), client.objects));
}

// A machine that left the view but stayed in the graph through a skipped
// traversal leaves the graph during a lagging client's computation: the
// leave that client is owed comes all the same.
TEST_F(UpdateCheckerClientsTest, ALeaveOwedToALaggingClientSurvivesTheNodesRemoval)
{
   Ref<TestLookup> lookup(new TestLookup());
   TestProvider* root = lookup->Serve(RefTo(FolderType(), "group-root").Get());
   TestProvider* host = lookup->Serve(RefTo(HostType(), "host-1").Get());
   lookup->Serve(RefTo(MachineType(), "vm-1").Get())->Store("name", Text("one").Get());
   root->Store("childEntity", Refs({RefTo(HostType(), "host-1").Get(), RefTo(MachineType(), "vm-1").Get()}).Get());
   host->Store("vm", Refs({RefTo(MachineType(), "vm-1").Get()}).Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Machine", {"name"})},
      {Start(RefTo(FolderType(), "group-root").Get(),
             {Traverse("graphtest.Folder", "childEntity", {Traverse("graphtest.Host", "vm", {}, "", true)}),
              Traverse("graphtest.Folder", "childEntity", {}, "direct")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView lagging;
   lagging.Apply(collector.Compute(0));
   ASSERT_EQ(1u, lagging.objects.count("vm-1"));
   ClientView newest = lagging;
   root->RemoveReference("childEntity", "vm-1");
   newest.Apply(collector.Compute(newest.version));
   ASSERT_TRUE(newest.objects.empty());
   ASSERT_NE(nullptr, collector.Checker().GetGraph().FindNode("vm-1"));
   host->Set("vm", Refs({}).Get());
   Collector::Result result = collector.Compute(lagging.version);
   EXPECT_EQ((Strings{"leave:vm-1"}), Describe(*result.update));
   EXPECT_EQ(nullptr, collector.Checker().GetGraph().FindNode("vm-1"));
}

// Journals shared across threads: writers change served objects, a long
// burst before the filter computes and more while it does, each until a
// computation has run (on a busy machine they may otherwise be done before
// the first); once they stop, one more computation brings the client to what
// a walk from scratch says.
TEST_F(UpdateCheckerClientsTest, WritersOnOtherThreadsWhileTheFilterComputes)
{
   Ref<TestLookup> lookup(new TestLookup());
   Ref<TestProvider> root(lookup->Serve(RefTo(FolderType(), "group-root").Get()));
   std::vector<Ref<TestProvider>> machines;
   Ref<Plexo::DataArray<MoRef>> children(Plexo::DataArray<MoRef>::Create());
   for (int i = 0; i < 40; ++i) {
      Ref<MoRef> machine = RefTo(MachineType(), "vm-" + std::to_string(i));
      machines.emplace_back(lookup->Serve(machine.Get()));
      machines.back()->Store("name", Text("start").Get());
      if (i < 20) {
         children->Append(machine.Get());
      }
   }
   root->Store("childEntity", children.Get());
   Ref<Rules> rules = Compile({Filter(
      {Properties("graphtest.Machine", {"name", "runtime"})},
      {Start(RefTo(FolderType(), "group-root").Get(), {Traverse("graphtest.Folder", "childEntity")})})});
   Collector collector(rules.Get(), lookup.Get(), false, 10);
   ClientView client;
   client.Apply(collector.Compute(0));
   std::atomic<int> running{3};
   std::atomic<int> computations{0};
   std::atomic<int> burstsDone{0};
   std::vector<std::thread> writers;
   for (int w = 0; w < 3; ++w) {
      writers.emplace_back([&, w] {
         std::mt19937 random(static_cast<uint32_t>(w));
         for (int n = 0; n < 3000 || computations.load() == 0; ++n) {
            if (n == 3000) {
               ++burstsDone;
            }
            TestProvider* machine = machines[random() % machines.size()].Get();
            machine->Set(random() % 2 == 0 ? "name" : "runtime", Text(std::to_string(n)).Get());
            if (w == 0 && n % 7 == 0) {
               const std::string id = "vm-" + std::to_string(random() % machines.size());
               std::vector<MoRef*> held = ReferencesIn(root->GetValue("childEntity").Get());
               bool present = std::any_of(held.begin(), held.end(), [&](MoRef* ref) { return ref->GetId() == id; });
               if (present) {
                  root->RemoveReference("childEntity", id);
               } else {
                  root->AddReference("childEntity", RefTo(MachineType(), id).Get());
               }
            }
         }
         --running;
      });
   }
   while (burstsDone.load() < 3) {
      std::this_thread::yield();
   }
   while (running.load() > 0) {
      client.Apply(collector.Compute(client.version));
      ++computations;
   }
   for (std::thread& writer : writers) {
      writer.join();
   }
   EXPECT_GT(computations.load(), 0);
   client.Apply(collector.Compute(client.version));
   EXPECT_EQ("", Difference(WalkFromScratch(*rules, *lookup), client.objects));
}

} // namespace
