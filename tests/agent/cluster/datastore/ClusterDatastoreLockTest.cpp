#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "tests/agent/cluster/datastore/BoundUlmoUtils.h"
#include "tests/agent/cluster/datastore/LockTestSupport.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterManager;
using Lattix::Ref;
namespace Files = OvoTest::ClusterFiles;

class LockTest : public OvoTest::LockFixture {
protected:
   // A datastore holding its list file open and locked, as after an acquisition.
   Ref<ClusterDatastore> MakeLocked(int32_t dsType, const std::vector<std::string>& vms)
   {
      WriteListFile(vms);
      Ref<ClusterDatastore> datastore = Make(dsType);
      datastore->SetMountedLocally(true, true);
      Ref<ProtectedListInfo> list = MakeList(vms, 4);
      list->allVmsVerified = true;
      if (dsType != 4) {
         Ref<ClusterFileIO::File> file;
         EXPECT_EQ(0, ClusterFileIO::GetInstance()->OpenFile(ListPath(), O_RDWR | ClusterFileIO::kHostLockFlag, 0,
                                                              file));
         list->file = file;
      }
      datastore->InstallProtectedListForTest(list);
      return datastore;
   }

   void Locked(ClusterDatastore& datastore, const std::function<void()>& step)
   {
      YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
      step();
   }
};

TEST_F(LockTest, AReleaseWaitsForTheLastLocalIoButNotForTheRemoteOne)
{
   struct Case {
      const char* what;
      bool remoteOnly;
      bool deferred;
   };
   const std::vector<Case> cases = {
      {"an update pass outstanding", false, true},
      {"only a request to the proxy slave outstanding", true, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.lockReports.clear();
      manager.unlockedLocally.clear();
      const std::string a = VmPath("a");
      const std::string deferring = "Deferring datastore release (ioCount 1) (remoteIOCount 0) for " + root.Path();
      const size_t deferrals = Occurrences(log.Text(), deferring);
      Ref<ClusterDatastore> datastore = MakeLocked(1, {a, "", VmPath("b")});
      Locked(*datastore, [&] {
         datastore->BeginIo();
         if (c.remoteOnly) {
            EXPECT_TRUE(datastore->StartRemoteIO());
         }
         datastore->Release(true);
      });
      // The release is reported at once, with the protected VMs.
      ASSERT_EQ(std::vector<int32_t>{ClusterManager::UNLOCKED}, LockStates());
      EXPECT_EQ((std::set<std::string>{a, VmPath("b")}), manager.lockReports[0].protect);
      EXPECT_EQ(deferrals + (c.deferred ? 1 : 0), Occurrences(log.Text(), deferring)) << log.Text();
      EXPECT_EQ(c.deferred, datastore->IsLocked());
      if (c.deferred) {
         EXPECT_TRUE(manager.unlockedLocally.empty());
         Step(*datastore);
         EXPECT_NE(std::string::npos, log.Text().find("Still releasing datastore " + root.Path()));
         manager.RunIo();
         EXPECT_TRUE(IsHeld(ListPath()));
         Locked(*datastore, [&] { datastore->EndIO(); });
      }
      manager.RunIo();
      EXPECT_FALSE(datastore->IsLocked());
      EXPECT_FALSE(IsHeld(ListPath()));
      EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
      // Reported once only.
      EXPECT_EQ(1u, manager.lockReports.size());
      Locked(*datastore, [&] { datastore->EndIO(); });
      EXPECT_NE(std::string::npos, log.Text().find("_protectedListInfo is NULL"));
   }
}

TEST_F(LockTest, AReleaseAskedForBeforeTheRemoteRequestGoesOutReleasesAtOnce)
{
   Ref<ClusterDatastore> datastore = MakeLocked(1, {VmPath("a")});
   Locked(*datastore, [&] {
      datastore->BeginIo();
      datastore->Release(true);
   });
   EXPECT_TRUE(datastore->IsLocked());
   Locked(*datastore, [&] { EXPECT_FALSE(datastore->StartRemoteIO()); });
   manager.RunIo();
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
}

TEST_F(LockTest, IoOutstandingPastItsBoundReleasesOnlyANetworkFileDatastore)
{
   struct Case {
      const char* what;
      int32_t dsType;
      // Seconds the I/O is outstanding at each pass.
      std::vector<int64_t> passes;
      bool verifiedFirst;
      std::string line;
      bool released;
   };
   const std::string nfs = "io to datastore " + root.Path() + " still pending after ";
   const std::vector<Case> cases = {
      {"network file system, 9 s", 1, {9}, false, "", false},
      {"network file system, 11 s", 1, {11}, false, nfs + "11 seconds - releasing the datastore", true},
      {"11 s, before the next verification", 1, {11, 31}, true, nfs + "31 seconds - releasing the datastore", true},
      {"Lodex metadata, 11 s", 4, {11}, false, "", false},
      {"Lodex metadata, 41 s", 4, {41}, false,
       "IO to Lodex datastore " + root.Path() + " taking longer than expected, still active after 41 seconds",
       false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.lockReports.clear();
      const size_t nfsLines = Occurrences(log.Text(), nfs);
      const size_t lodexLines = Occurrences(log.Text(), "IO to Lodex datastore ");
      Ref<ClusterDatastore> datastore = MakeLocked(c.dsType, {VmPath("a")});
      Locked(*datastore, [&] {
         if (c.verifiedFirst) {
            // A finished pass puts the next verification 30 s ahead.
            datastore->BeginIo();
            datastore->EndProtectedListUpdate(true);
         }
         datastore->BeginIo();
      });
      int64_t elapsed = 0;
      for (size_t pass = 0; pass < c.passes.size(); ++pass) {
         clock.Advance((c.passes[pass] - elapsed) * kSecond);
         elapsed = c.passes[pass];
         Step(*datastore);
         const bool last = pass + 1 == c.passes.size();
         EXPECT_EQ(last && c.released, !manager.lockReports.empty()) << pass;
      }
      const std::string text = log.Text();
      EXPECT_EQ(nfsLines + (c.released ? 1 : 0), Occurrences(text, nfs));
      EXPECT_EQ(lodexLines + (c.dsType == 4 && !c.line.empty() ? 1 : 0), Occurrences(text, "IO to Lodex datastore "));
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, text.find(c.line)) << text;
      }
      if (c.released) {
         EXPECT_EQ(std::vector<int32_t>{ClusterManager::UNLOCKED}, LockStates());
      }
      // The release waits for the I/O to end.
      Locked(*datastore, [&] { datastore->EndIO(); });
      manager.RunIo();
      EXPECT_EQ(!c.released, datastore->IsLocked());
      ReleaseNow(*datastore);
      EXPECT_FALSE(IsHeld(ListPath()));
   }
}

// UlmoUtils is not bound here, as on a host whose kernel library is missing:
// the verification answers 2, and the master lets go of the lock at every
// verification time.
TEST_F(LockTest, AnUnboundLockProofLetsGoOfTheLockAtEachVerification)
{
   Ref<ClusterDatastore> datastore = MakeLocked(1, {VmPath("a")});
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   const std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("Verifying lock for protectedList file for " + root.Path()));
   EXPECT_NE(std::string::npos, text.find("Couldn't verify lock for " + root.Path())) << text;
   EXPECT_EQ(std::vector<int32_t>{ClusterManager::UNLOCKED}, LockStates());
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   EXPECT_EQ(2, datastore->GetIOError());
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
}

// The held list file is proven by writing it back, which succeeds on a file
// that no longer has a name: another host that removed or replaced it holds
// the list its path names now, so the lock counts as lost.
TEST_F(LockTest, AHeldListWithoutANameIsALostLock)
{
   struct Case {
      const char* what;
      std::function<void(const std::string&)> meanwhile;
      bool kept;
   };
   const std::vector<Case> cases = {
      {"still named", [](const std::string&) {}, true},
      {"removed", [](const std::string& path) { EXPECT_EQ(0, unlink(path.c_str())); }, false},
      {"replaced",
       [](const std::string& path) {
          Files::WriteBytes(path + "_", Files::EncodeListFile(9, {}));
          EXPECT_EQ(0, rename((path + "_").c_str(), path.c_str()));
       },
       false},
   };
   OvoTest::BoundUlmoUtils ulmo;
   ASSERT_TRUE(ulmo.Bound());
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.lockReports.clear();
      Ref<ClusterDatastore> datastore = MakeLocked(1, {VmPath("a")});
      c.meanwhile(ListPath());
      const std::string verified = "Verified lock for " + root.Path();
      const std::string lost = "Couldn't verify lock for " + root.Path();
      const size_t verifiedBefore = Occurrences(log.Text(), verified);
      const size_t lostBefore = Occurrences(log.Text(), lost);
      Step(*datastore);
      ASSERT_EQ(1u, manager.QueuedIoCount());
      manager.RunIo();
      const std::string text = log.Text();
      EXPECT_EQ(verifiedBefore + (c.kept ? 1 : 0), Occurrences(text, verified)) << text;
      EXPECT_EQ(lostBefore + (c.kept ? 0 : 1), Occurrences(text, lost)) << text;
      EXPECT_EQ(c.kept, datastore->IsLocked());
      if (c.kept) {
         EXPECT_TRUE(manager.lockReports.empty());
         ReleaseNow(*datastore);
      } else {
         EXPECT_NE(std::string::npos, text.find("Locked file " + ListPath() + " no longer has a name")) << text;
         EXPECT_EQ(std::vector<int32_t>{ClusterManager::UNLOCKED}, LockStates());
      }
      EXPECT_FALSE(IsHeld(ListPath()));
   }
}

TEST_F(LockTest, AFailedVerificationOnASlaveHoldingTheLockTellsTheMaster)
{
   WriteListFile({VmPath("a")});
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<ClusterDatastore> datastore = Make(1);
   datastore->SetMountedLocally(true, true);
   std::string path;
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(12, true, false, master.Get(), path));
   manager.RunIo();
   ASSERT_TRUE(datastore->IsLocked());

   // Not before the verification time.
   clock.Advance(29 * kSecond);
   datastore->CheckLockAsSlave();
   EXPECT_EQ(0u, manager.QueuedIoCount());
   clock.Advance(1 * kSecond);
   datastore->CheckLockAsSlave();
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();

   const auto sent = Sent(*master);
   ASSERT_EQ(3u, sent.size());
   EXPECT_EQ(Files::kAcquireReplyType, sent[0].first);
   EXPECT_EQ(Files::kLostLockType, sent[1].first);
   Files::CodeAndPath lost;
   std::string problem;
   ASSERT_TRUE(Files::DecodeCodeAndPath(sent[1].second, lost, problem)) << problem;
   EXPECT_EQ((Files::CodeAndPath{2, root.Path()}), lost);
   EXPECT_EQ(Files::kReleasedType, sent[2].first);
   Files::CodeAndPath released;
   ASSERT_TRUE(Files::DecodeCodeAndPath(sent[2].second, released, problem)) << problem;
   EXPECT_EQ((Files::CodeAndPath{12, root.Path()}), released);
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   EXPECT_TRUE(manager.lockReports.empty());
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);

   // A lost connection to the master: logged, released all the same.
   Ref<OvoTest::CapturingConnection> second(new OvoTest::CapturingConnection);
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(13, true, false, second.Get(), path));
   manager.RunIo();
   ASSERT_TRUE(datastore->IsLocked());
   second->sendFails = true;
   clock.Advance(30 * kSecond);
   datastore->CheckLockAsSlave();
   manager.RunIo();
   EXPECT_NE(std::string::npos, log.Text().find("Error sending LostLock message to master: connection lost"));
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
}

TEST_F(LockTest, ALodexDatastoreIsVerifiedByItsLocalAccessibility)
{
   struct Case {
      const char* what;
      bool accessible;
      std::string line;
      int32_t ioError;
   };
   const std::vector<Case> cases = {
      {"accessible", true, "Verified Lodex for " + root.Path() + " still accessible", 0},
      {"no longer accessible", false, "No longer accessible for " + root.Path(), 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = MakeLocked(4, {VmPath("a")});
      if (!c.accessible) {
         datastore->SetMountedLocally(true, false);
      }
      Locked(*datastore, [&] { datastore->BeginIo(); });
      datastore->DoVerifyLock();
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      EXPECT_EQ(c.ioError, datastore->GetIOError());
      Locked(*datastore, [&] { EXPECT_FALSE(datastore->HasIoInProgress()); });
      // Nothing is let go here.
      EXPECT_TRUE(manager.lockReports.empty());
      EXPECT_TRUE(datastore->IsLocked());
   }
}

TEST_F(LockTest, TheMastersStepHandsOverTheChangesAndLetsGoOfAListWithoutProtectedVms)
{
   Ref<ClusterDatastore> datastore = Make(1);
   datastore->SetMountedLocally(true, true);
   Ref<ProtectedListInfo> list = MakeList({"", ""}, 4);
   list->allVmsVerified = true;
   list->reported = true;
   list->requestedProtectSet = {"p"};
   list->requestedUnprotectSet = {"u"};
   list->protectedChangeSet = {"pc"};
   list->unprotectedChangeSet = {"uc"};
   datastore->InstallProtectedListForTest(list);
   HandedOver sets = Step(*datastore);
   EXPECT_EQ(std::set<std::string>{"p"}, sets.requestedProtect);
   EXPECT_EQ(std::set<std::string>{"u"}, sets.requestedUnprotect);
   EXPECT_EQ(std::set<std::string>{"pc"}, sets.protectedChanges);
   EXPECT_EQ(std::set<std::string>{"uc"}, sets.unprotectedChanges);
   EXPECT_TRUE(list->requestedProtectSet.empty() && list->unprotectedChangeSet.empty());
   EXPECT_NE(std::string::npos,
             log.Text().find("Unlocking datastore " + root.Path() + " since no remaining or pending protected vms"));
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);

   // Unlocked, an unapplied release in the cluster manager holds the next attempt back.
   manager.pendingLockChanges.insert(root.Path());
   datastore->SetProtectList(ProtectList({VmPath("a")}), false);
   Step(*datastore);
   EXPECT_NE(std::string::npos, log.Text().find("Unlock state change pending for " + root.Path()));
   EXPECT_EQ(0u, manager.QueuedIoCount());
   manager.pendingLockChanges.clear();
   Step(*datastore);
   EXPECT_EQ(1u, manager.QueuedIoCount());
}

TEST_F(LockTest, AVerifiedListIsCheckedAgainOnlyAfterTheVerifyTime)
{
   Ref<ClusterDatastore> datastore = MakeLocked(1, {VmPath("a")});
   Locked(*datastore, [&] {
      datastore->BeginIo();
      datastore->EndProtectedListUpdate(true);
   });
   clock.Advance(29 * kSecond);
   Step(*datastore);
   EXPECT_EQ(0u, manager.QueuedIoCount());
   clock.Advance(1 * kSecond);
   Step(*datastore);
   EXPECT_EQ(1u, manager.QueuedIoCount());
   // A failed pass asks for the release, done at its end.
   manager.io.clear();
   Locked(*datastore, [&] { datastore->EndIO(); });
   Locked(*datastore, [&] {
      datastore->BeginIo();
      datastore->EndProtectedListUpdate(false);
   });
   manager.RunIo();
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
}

} // namespace
