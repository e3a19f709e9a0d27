#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/datastore/DWProtectList.h"
#include "tests/agent/cluster/datastore/ProtectionTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Cluster::DWProtectList;
using Lattix::Ref;

constexpr int32_t kVerifyRequest = 0x1 | 0x4 | 0x8;

class ClusterDatastoreReconcileTest : public OvoTest::ProtectionFixture {
protected:
   Ref<DWProtectList> List(int64_t version, bool full, const std::map<std::string, bool>& vms)
   {
      Ref<DWProtectList> list(new DWProtectList(version, full));
      for (const auto& vm : vms) {
         list->vms[VmPath(vm.first)] = vm.second;
      }
      return list;
   }
   // Each pending change as its flags and version, by VM name.
   using PendingMap = std::map<std::string, std::pair<int32_t, uint64_t>>;
   PendingMap PendingByName()
   {
      PendingMap out;
      const size_t start = root.Path().size() + 1;
      for (const auto& entry : Pending()) {
         const std::string name = entry.first.substr(start, entry.first.find('/', start) - start);
         out[name] = {entry.second->flags, entry.second->version};
      }
      return out;
   }
};

TEST_F(ClusterDatastoreReconcileTest, AFullListUnprotectsWhatItDoesNotNameUnlessVersionZeroSkips)
{
   struct Case {
      int64_t version;
      bool skip;
      bool unprotectsB;
   };
   const Case cases[] = {{0, true, false}, {0, false, true}, {5, true, true}, {5, false, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE("version " + std::to_string(c.version) + (c.skip ? " skipping" : ""));
      datastore = Make(1);
      Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), VmPath("b")}, 0);
      OvoTest::CapturedLog log;
      datastore->SetProtectList(List(c.version, true, {{"a", true}}), c.skip);
      PendingMap expected{{"a", {kVerifyRequest, c.version}}};
      if (c.unprotectsB) {
         expected["b"] = {0x2, c.version};
      }
      EXPECT_EQ(expected, PendingByName());
      EXPECT_EQ(1u, list->generation);
      EXPECT_TRUE(list->slots[1]->isProtected) << "a list's pass keeps isProtected";
      EXPECT_EQ(!c.unprotectsB, log.Text().find("Skipping check that might unprotect VMs on :" + root.Path()) !=
                                   std::string::npos);
   }
}

TEST_F(ClusterDatastoreReconcileTest, EntriesAreQueuedByWhatTheListAndTheDatastoreHold)
{
   struct Case {
      const char* what;
      bool full;
      int64_t listVersion;
      std::map<std::string, bool> vms;
      PendingMap expected;
      const char* line;
   };
   // On the datastore: a and b protected at version 5; pending: a protect of p, an unprotect of u.
   const Case cases[] = {
      {"a protected VM is verified and rewritten", false, 6, {{"a", true}}, {{"a", {kVerifyRequest, 6}}},
       "Processing protect request for protected vm"},
      {"an out-of-order protect is skipped and not missing", true, 4, {{"a", true}, {"b", true}},
       {}, "is greater than version from DW (4).Out of order protect request!!"},
      {"a newer unprotect", false, 6, {{"a", false}}, {{"a", {0x2, 6}}}, "Unprotect existing vm"},
      {"an older unprotect", false, 4, {{"a", false}}, {}, "update is more recent than DW's, skipping"},
      {"an unprotect of the same version", false, 5, {{"a", false}}, {},
       "Both on-datastore and DW protection list version identical for"},
      {"an unprotect in a full list: skipped, so missing", true, 6, {{"a", true}, {"b", false}},
       {{"a", {kVerifyRequest, 6}}, {"b", {0x2, 6}}}, "in a full DW protect list - skipping"},
      {"a new VM", false, 6, {{"n", true}}, {{"n", {kVerifyRequest, 6}}}, "is new or being re-protected"},
      {"an unprotect replaces a pending protect", false, 6, {{"p", false}}, {{"p", {0x2, 6}}},
       "Replacing pending protect for vm"},
      {"an unprotect of a VM neither protected nor pending", false, 6, {{"z", false}}, {},
       "isn't protected - dropping"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), VmPath("b")}, 5);
      QueueProtect(VmPath("p"), 5);
      QueueUnprotect(VmPath("u"), 5);
      OvoTest::CapturedLog log;
      datastore->SetProtectList(List(c.listVersion, c.full, c.vms), false);
      PendingMap expected = c.expected;
      if (expected.count("p") == 0) {
         expected["p"] = {kVerifyRequest, 5};
      }
      expected["u"] = {0x2, 5};
      EXPECT_EQ(expected, PendingByName());
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

TEST_F(ClusterDatastoreReconcileTest, RequestedChangesAreTrackedOnceReported)
{
   struct Case {
      const char* what;
      int32_t dsType;
      bool newVmReportedUnprotected;
   };
   // A Lodex datastore reports a new VM protected only once its metadata is written.
   const Case cases[] = {{"a network file datastore", 1, false}, {"a Lodex datastore", 4, true}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(c.dsType, 2);
      Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), VmPath("b")}, 1);
      list->reported = true;
      list->protectedChangeSet.insert(VmPath("n"));
      datastore->SetProtectList(List(2, true, {{"a", true}, {"n", true}}), false);
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_EQ((std::set<std::string>{VmPath("a"), VmPath("n")}), list->requestedProtectSet);
      EXPECT_EQ(std::set<std::string>{VmPath("b")}, list->requestedUnprotectSet);
      EXPECT_EQ(!c.newVmReportedUnprotected, list->protectedChangeSet.count(VmPath("n")) != 0);
      EXPECT_EQ(c.newVmReportedUnprotected, list->unprotectedChangeSet.count(VmPath("n")) != 0);
   }
}

TEST_F(ClusterDatastoreReconcileTest, TheStoredListIsReconciledOnlyWhenNotOlderThanTheFile)
{
   struct Case {
      const char* what;
      int64_t storedVersion;
      bool full;
      PendingMap expected;
      bool bIsProtected;
      const char* line;
   };
   // The file: a and b at version 5; the stored list names a only.
   const Case cases[] = {
      {"an older stored list", 3, true, {}, true, "On-disk version 5 > DW version 3 - using on-disk version"},
      {"a newer stored list", 6, true, {{"a", {kVerifyRequest, 6}}, {"b", {0x2, 6}}}, false,
       "doesn't appear in latest DWProtectList - unprotecting"},
      {"a stored list of the file's version", 5, true, {{"a", {kVerifyRequest, 5}}, {"b", {0x2, 5}}}, false,
       "Processing protect request for protected vm"},
      {"a partial stored list names no missing VMs", 6, false, {{"a", {kVerifyRequest, 6}}}, true,
       "Processing protect request for protected vm"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      // Stored while unlocked, as before an acquisition.
      datastore->SetProtectList(List(c.storedVersion, c.full, {{"a", true}}), false);
      EXPECT_TRUE(Pending().empty());
      Ref<ProtectedListInfo> list = LockInMemory({VmPath("a"), VmPath("b")}, 5);
      OvoTest::CapturedLog log;
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->ReconcileStoredProtectList();
      }
      EXPECT_EQ(c.expected, PendingByName());
      EXPECT_EQ(c.bIsProtected, list->slots[1]->isProtected);
      EXPECT_TRUE(list->slots[0]->isProtected);
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
   }
}

TEST_F(ClusterDatastoreReconcileTest, AVmNoLongerMarkedProtectedIsRewrittenWhenListedAgain)
{
   Lock({Vm(VmPath("a"), 1), Vm(VmPath("b"), 2)}, 5);
   InInventory(Vm(VmPath("a"), 1));
   InInventory(Vm(VmPath("b"), 2));
   datastore->SetProtectList(List(6, true, {{"a", true}}), false);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->ReconcileStoredProtectList();
   }
   // The management server lists b again before the unprotect was written.
   datastore->SetProtectList(List(7, true, {{"a", true}, {"b", true}}), false);
   EXPECT_EQ((PendingMap{{"a", {kVerifyRequest, 7}}, {"b", {kVerifyRequest, 7}}}), PendingByName());
   Pass();
   const OvoTest::ClusterFiles::ListFile file = OnDisk();
   ASSERT_TRUE(file.Valid()) << file.Problems();
   EXPECT_EQ(7u, file.version);
   EXPECT_EQ(1, file.Find(VmPath("b")));
   EXPECT_TRUE(Pending().empty());
}

// The management server's lists reconcile a protected VM (its stored state's
// pass) while update passes write it: each pass works on a copy of the state
// taken under the datastore's lock, and the file ends whole.
TEST_F(ClusterDatastoreReconcileTest, ListsReconcilingAVmWhileUpdatePassesProtectItLeaveTheFileWhole)
{
   Lock({Vm(VmPath("a"), 1)}, 5);
   InInventory(Vm(VmPath("a"), 1));
   constexpr int kRounds = 500;
   std::thread lists([&] {
      OvoTest::YoxThreadContext context;
      for (int round = 0; round < kRounds; ++round) {
         datastore->SetProtectList(List(6 + round, true, {{"a", true}}), false);
      }
   });
   for (int round = 0; round < kRounds; ++round) {
      QueueProtect(VmPath("a"), static_cast<uint64_t>(6 + round));
      Pass();
   }
   lists.join();
   Pass();
   const OvoTest::ClusterFiles::ListFile file = OnDisk();
   ASSERT_TRUE(file.Valid()) << file.Problems();
   EXPECT_EQ(0, file.Find(VmPath("a")));
}

} // namespace
