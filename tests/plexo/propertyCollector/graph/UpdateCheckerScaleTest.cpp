/*
 * Checks that the checker's work and memory follow what changed rather than how many objects are
 * reachable. SetUp serves one large inventory and compiles a recursive filter over it; each test
 * then drives its own Collector, passing the version from one Compute as the base of the next.
 * Call counters in the shared lookup show which providers were asked, and the helper map shows how
 * long a removed object is remembered. The first computation fetches the whole graph, so the
 * counters must be cleared before a change is measured.
 */
#include "plexo/propertyCollector/graph/UpdateChecker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/plexo/propertyCollector/graph/CheckerTestSupport.h"
#include "tests/plexo/propertyCollector/graph/GraphTestSupport.h"

namespace {

using namespace GraphTestSupport;
using namespace CheckerTestSupport;

using Lattix::Ref;
using Plexo::MoRef;
using Strings = std::vector<std::string>;

// 100 folders of 100 machines under one root: 10,101 reachable objects.
class UpdateCheckerScaleTest : public ::testing::Test {
protected:
   static constexpr int kFolders = 100;
   static constexpr int kPerFolder = 100;
   // History size given to the collectors. With a removal at version 2, say, the removed helper is
   // still found at versions 3 to 11 and gone at 12.
   static constexpr uint32_t kHistory = 10;

   void SetUp() override
   {
      EnsureTypes();
      lookup_ = new TestLookup();
      Ref<Plexo::DataArray<MoRef>> folders(Plexo::DataArray<MoRef>::Create());
      for (int f = 0; f < kFolders; ++f) {
         Ref<MoRef> folder = RefTo(FolderType(), "group-" + std::to_string(f));
         folders->Append(folder.Get());
         Ref<Plexo::DataArray<MoRef>> machines(Plexo::DataArray<MoRef>::Create());
         for (int m = 0; m < kPerFolder; ++m) {
            Ref<MoRef> machine = RefTo(MachineType(), MachineId(f, m));
            machines->Append(machine.Get());
            lookup_->Serve(machine.Get())->Store("name", Text(machine->GetId()).Get());
         }
         TestProvider* provider = lookup_->Serve(folder.Get());
         provider->Store("name", Text(folder->GetId()).Get());
         provider->Store("childEntity", machines.Get());
      }
      lookup_->Serve(RefTo(FolderType(), "group-root").Get())->Store("childEntity", folders.Get());
      // The traversal selects itself by its name "folders", so the walk goes on from a folder it
      // reaches. It applies to folders, so machines end the walk.
      rules_ = Compile({Filter(
         {Properties("graphtest.Folder", {"name"}), Properties("graphtest.Machine", {"name", "runtime"})},
         {Start(RefTo(FolderType(), "group-root").Get(),
                {Traverse("graphtest.Folder", "childEntity", {Select("folders")}, "folders")})})});
   }

   static std::string MachineId(int folder, int machine)
   {
      // Numbers run on across folders, which keeps the ids unique: folder 50, machine 50 gives
      // vm-5050, and the last one is 99 * 100 + 99, vm-9999.
      return "vm-" + std::to_string(folder * kPerFolder + machine);
   }

   Ref<TestLookup> lookup_;
   Ref<Rules> rules_;
};

TEST_F(UpdateCheckerScaleTest, OneChangeAmongTenThousandAsksOnlyThatObjectsProvider)
{
   Collector collector(rules_.Get(), lookup_.Get(), false, kHistory);
   Collector::Result first = collector.Compute(0);
   ASSERT_EQ(kFolders * kPerFolder + kFolders + 1, first.update->GetObjectSet()->GetLength());
   EXPECT_EQ(static_cast<size_t>(kFolders * kPerFolder + kFolders + 1), collector.Checker().GetObjectCount());
   int64_t version = first.version;
   for (const char* id : {"vm-5050", "vm-0", "vm-9999"}) {
      SCOPED_TRACE(id);
      // Cleared after the full fetch and again in each round, so the totals below count one change
      // alone.
      lookup_->ClearCalls();
      lookup_->Find(id)->Set("name", Text(std::string(id) + " renamed").Get());
      Collector::Result result = collector.Compute(version);
      EXPECT_EQ((Strings{std::string("modify:") + id}), Describe(*result.update));
      // A total of 1 together with 1 on the changed provider proves that none of the other 10,100
      // objects was asked.
      EXPECT_EQ(1u, lookup_->TotalGetChangesCalls());
      EXPECT_EQ(1u, lookup_->Find(id)->GetChangesCalls());
      version = result.version;
   }
   // Nothing changed: nobody is asked, and the version is given back.
   lookup_->ClearCalls();
   Collector::Result idle = collector.Compute(version);
   EXPECT_EQ(Strings{}, Describe(*idle.update));
   EXPECT_EQ(0u, lookup_->TotalGetChangesCalls());
   EXPECT_EQ(version, idle.version);
}

TEST_F(UpdateCheckerScaleTest, HelpersOfObjectsRemovedLongerThanTheHistoryAgoLeaveTheMap)
{
   Collector collector(rules_.Get(), lookup_.Get(), false, kHistory);
   int64_t version = collector.Compute(0).version;
   // Taken while vm-7 is still live, as the baseline for the counts in the loop.
   const size_t helpers = collector.Checker().GetHelperCount();
   lookup_->Find("group-0")->RemoveReference("childEntity", "vm-7");
   Collector::Result removal = collector.Compute(version);
   ASSERT_EQ((Strings{"leave:vm-7"}), Describe(*removal.update));
   const int64_t removedAt = removal.version;
   version = removedAt;
   // vm-7 drops out of the object count at once, leaving 10,100, while its helper stays in the map
   // for now.
   EXPECT_EQ(static_cast<size_t>(kFolders * kPerFolder + kFolders), collector.Checker().GetObjectCount());
   // Each computation changes another machine, so every one takes a version.
   for (int64_t next = removedAt + 1; next <= removedAt + kHistory; ++next) {
      lookup_->Find("vm-1")->Set("name", Text("at " + std::to_string(next)).Get());
      version = collector.Compute(version).version;
      ASSERT_EQ(next, version);
      UpdateChecker::NodeHelper* helper = collector.Checker().FindHelper("vm-7");
      if (next - removedAt < static_cast<int64_t>(kHistory)) {
         ASSERT_NE(nullptr, helper) << next;
         EXPECT_TRUE(helper->IsRemoved());
         EXPECT_EQ(helpers, collector.Checker().GetHelperCount());
      } else {
         EXPECT_EQ(nullptr, helper) << next;
         EXPECT_EQ(helpers - 1, collector.Checker().GetHelperCount());
      }
   }
   // The live helpers, older than the history, stay.
   EXPECT_NE(nullptr, collector.Checker().FindHelper("vm-8"));
}

} // namespace
