/*
 * Exercises ClusterDatastore against a fake manager that queues I/O and work items until a test
 * runs them, with a temporary directory as the datastore's root. A typical test makes a call,
 * checks what was queued and on which queue, runs it, and then checks the stored state, the
 * reports, the messages sent or the log. Installing a protected list stands for holding the
 * datastore's lock, so most tests need no real acquisition. Where a RecordingDatastoreServices is
 * in scope, the service calls are counted by root path, which datastores of one test share. The
 * last test takes the fake manager away and waits for the queued work to run by itself.
 */
#include "agent/cluster/ClusterLog.h"
#include "agent/cluster/datastore/ClusterDatastore.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <thread>
#include <vector>

#include "agent/cluster/RemoteHost.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ProtectedList.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/NotificationSupport.h"
#include "common/YoxMutex.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"
#include "tests/agent/cluster/datastore/DatastoreTestSupport.h"
#include "tests/agent/cluster/datastore/RecordingDatastoreServices.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/CommonTestApp.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEvent.h"
#include "tests/support/YoxThreadContext.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterManager;
using Lattix::Ref;

using ProtectedListInfo = ClusterDatastore::ProtectedListInfo;
using VmProtectionState = ClusterDatastore::VmProtectionState;
using VmProtectionChange = ClusterDatastore::VmProtectionChange;

// The members are built before SetUp and torn down after the test body, so a datastore held by a
// local Ref in a test is let go while the manager and the directory still exist.
class ClusterDatastoreTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite; the tests share what it sets up.
   static void SetUpTestSuite()
   {
      OvoTest::CommonTestApp::Get();
      Ivex::Notifications::InitModule();
   }
   // Runs before each test, so the file I/O instance that tests fetch with GetInstance has been
   // created by then.
   void SetUp() override { ClusterFileIO::Create(); }

   // Each call gives a new object on the same path, so two datastores in one test cannot be told
   // apart by path. The default lodexDsType of 0 means that the access kind is not known yet,
   // which matters for type 4 with the remote-sharing switch on.
   Ref<ClusterDatastore> Make(int32_t dsType, int32_t lodexDsType = 0)
   {
      return new ClusterDatastore(root.Path(), dsType, "datastore-7", lodexDsType);
   }

   // Gives a protected VM with a memory reservation and a fault domain id. The other fields stay
   // as constructed; the hand-over test relies on cpuReservation having no value.
   static Ref<VmProtectionState> Protected(int64_t memReservation)
   {
      Ref<VmProtectionState> state(new VmProtectionState);
      state->isProtected = true;
      state->memReservation = memReservation;
      state->vmFdId = std::string("fd-vm");
      return state;
   }

   // Keeps the cluster logger at its trivia level during a test, so that the messages searched for
   // in the captured log are not filtered out by level.
   OvoTest::RaisedLogLevel level{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_TRIVIA};
   // Make does not pass this to the datastore: datastores reach it through the process-wide
   // pointer behind ClusterDatastore::SetManager. Changing a field here therefore affects the
   // datastores a test has already made.
   OvoTest::FakeDatastoreManager manager;
   OvoTest::TempDir root;
};

TEST_F(ClusterDatastoreTest, KindFollowsTheTypeTheRemoteSharingSwitchAndTheAccessKind)
{
   // One row gives the inputs, the expected answer and the number of work items that a single
   // IsLodexDatastore call has to queue.
   struct Case {
      int32_t dsType;
      int32_t lodexDsType;
      bool vrek;
      bool lodex;
      size_t determinations;
   };
   // With the switch on, type 4 depends on the access kind: 2 is Lodex and 3 is not. For 0, or a
   // value such as 9, the kind counts as unknown, so the call answers false for now and queues one
   // determination. Types 1 and 3 are not Lodex, even where the access kind given is 2.
   const Case cases[] = {
      // With the switch off every type 4 is Lodex, whatever its access kind.
      {4, 0, false, true, 0}, {4, 1, false, true, 0}, {4, 2, false, true, 0}, {4, 3, false, true, 0},
      {1, 2, false, false, 0}, {3, 0, true, false, 0},
      {4, 2, true, true, 0},  {4, 3, true, false, 0}, {4, 0, true, false, 1}, {4, 9, true, false, 1},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "dsType " << c.dsType << " lodexDsType " << c.lodexDsType << " vrek "
                                      << c.vrek);
      manager.vrekEnabled = c.vrek;
      // The cases share one manager. Without this the last row would count two work items, its own
      // and the one left by the row {4, 0} before it.
      manager.workItems.clear();
      Ref<ClusterDatastore> datastore = Make(c.dsType, c.lodexDsType);
      EXPECT_EQ(c.lodex, datastore->IsLodexDatastore());
      EXPECT_EQ(c.determinations, manager.WorkItemCount());
   }
}

TEST_F(ClusterDatastoreTest, ConcurrentCallersOfAnUnknownKindScheduleOneDeterminationAndBothGetFalse)
{
   manager.vrekEnabled = true;
   Ref<ClusterDatastore> datastore = Make(4, 0);
   OvoTest::CapturedLog log;
   // A start barrier: each thread counts itself in and spins until the count is 0, which brings
   // the two calls as close together as the scheduler allows. The work item stays queued until
   // RunWorkItems, so the second caller meets a pending determination even if the first has
   // already returned.
   std::atomic<int> waiting{2};
   // Starting at true means that a false can only come from the call. Each thread writes its own
   // element and the test reads them after join, so no atomic is needed.
   bool answers[2] = {true, true};
   std::vector<std::thread> callers;
   for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i]() {
         OvoTest::YoxThreadContext context;
         --waiting;
         while (waiting.load() != 0) {
         }
         answers[i] = datastore->IsLodexDatastore();
      });
   }
   for (std::thread& caller : callers) {
      caller.join();
   }
   EXPECT_FALSE(answers[0]);
   EXPECT_FALSE(answers[1]);
   ASSERT_EQ(1u, manager.WorkItemCount());
   EXPECT_NE(std::string::npos, log.Text().find("Scheduling async setting of Lodex DS type for " + root.Path()));
   EXPECT_NE(std::string::npos, log.Text().find("Got a clash of multiple threads trying to set Lodex DS type"));

   // The determination stores and reports a known kind and lets a later
   // caller see it; an unknown answer leaves the kind to be asked again.
   manager.accessKind = 3;
   // The access kind was set after the work item was queued, so 3 is found only if the manager is
   // asked when the item runs, not when it is scheduled.
   manager.RunWorkItems();
   EXPECT_EQ(3, datastore->GetLodexType());
   ASSERT_EQ(1u, manager.reportedKinds.size());
   EXPECT_EQ(3, manager.reportedKinds[0].second);
   EXPECT_FALSE(datastore->IsLodexDatastore());
   EXPECT_EQ(0u, manager.WorkItemCount());

   Ref<ClusterDatastore> undetermined = Make(4, 0);
   manager.accessKind = 0;
   EXPECT_FALSE(undetermined->IsLodexDatastore());
   manager.RunWorkItems();
   EXPECT_EQ(0, undetermined->GetLodexType());
   EXPECT_FALSE(undetermined->IsLodexDatastore());
   // RunWorkItems emptied the queue, so this one item comes from the question just asked: an
   // answer of 0 must not leave the datastore believing that a determination is still pending.
   EXPECT_EQ(1u, manager.WorkItemCount());
}

TEST_F(ClusterDatastoreTest, OnlyALocalLodexDatastoreRechecksItsProtection)
{
   manager.vrekEnabled = true;
   struct Case {
      int32_t lodexDsType;
      bool recheck;
   };
   // Kind 2 sets the recheck flag. Kind 3 is known to be something else, and 0 is still unknown
   // and is treated the same way, so neither sets it.
   for (const Case& c : {Case{2, true}, Case{3, false}, Case{0, false}}) {
      SCOPED_TRACE(c.lodexDsType);
      Ref<ClusterDatastore> datastore = Make(4, c.lodexDsType);
      datastore->RecheckLodexProtection();
      EXPECT_EQ(c.recheck, datastore->IsRecheckProtectionSet());
   }
}

TEST_F(ClusterDatastoreTest, TheAgentDirectoryIsCachedAndAChangeIsLogged)
{
   Ref<ClusterDatastore> datastore = Make(1);
   OvoTest::CapturedLog log;
   std::string dir;
   ASSERT_EQ(0, datastore->GetOvoDirectory(true, dir));
   EXPECT_EQ(root.Path() + "/.Palisor-HA/OVO-fd-1", dir);
   // Moving to another fault domain changes the directory name, so the second call must ask the
   // manager again and compare the answer with the cached path.
   manager.faultDomainId = "fd-2";
   ASSERT_EQ(0, datastore->GetOvoDirectory(true, dir));
   EXPECT_EQ(root.Path() + "/.Palisor-HA/OVO-fd-2", dir);
   EXPECT_NE(std::string::npos, log.Text().find("ovo path changed from " + root.Path() + "/.Palisor-HA/OVO-fd-1 to " +
                                                root.Path() + "/.Palisor-HA/OVO-fd-2"));
   // A cached path does not hide a failed lookup: the manager's error comes back as it is,
   // although an earlier call succeeded.
   manager.directoryError = EIO;
   EXPECT_EQ(EIO, datastore->GetOvoDirectory(false, dir));
}

TEST_F(ClusterDatastoreTest, LockCheckReportsThisHostsViewOfTheProtectedListFile)
{
   // How the protected list file is staged for a case. HeldHere needs two things: the file open
   // with the host lock flag in this process, and a protected list installed in the datastore.
   enum Setup { NoFile, FreeFile, HeldByOtherHost, HeldHere, NoDirectory };
   struct Case {
      const char* what;
      int32_t dsType;
      Setup setup;
      int32_t expected;
   };
   const Case cases[] = {
      {"no file", 1, NoFile, ClusterManager::UNLOCKED},
      {"a file nobody holds", 2, FreeFile, ClusterManager::UNLOCKED},
      {"held by another host", 1, HeldByOtherHost, ClusterManager::LOCKED_ELSEWHERE},
      {"held by this agent", 1, HeldHere, ClusterManager::LOCKED_HERE},
      // Without the lock flag another host's lock does not show.
      {"cluster file system, held elsewhere", 3, HeldByOtherHost, ClusterManager::UNLOCKED},
      {"directory not resolvable", 1, NoDirectory, ClusterManager::LOCK_UNDETERMINED},
   };
   // Must be the directory the datastore itself resolves: the fake manager's fault domain is fd-1
   // until a test changes it.
   const std::string directory = root.Path() + "/.Palisor-HA/OVO-fd-1";
   const std::string file = directory + "/protectedlist";
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      // Removes the file left by the previous case. For the first case there is none, and the
      // failure is ignored.
      unlink(file.c_str());
      manager.directoryError = c.setup == NoDirectory ? EIO : 0;
      Ref<ClusterDatastore> datastore = Make(c.dsType);
      std::string made;
      // The directory has to exist before a case can create the file in it. NoDirectory skips the
      // step, because the error set above is meant for the check and not for the setup.
      ASSERT_EQ(0, c.setup == NoDirectory ? 0 : manager.EnsureDatastoreDirectory(root.Path(), true, 0, made));
      std::unique_ptr<OvoTest::ForeignLockHolder> foreign;
      Ref<ClusterFileIO::File> held;
      if (c.setup == FreeFile) {
         OvoTest::TempDir::WriteFile(file, "list");
      } else if (c.setup == HeldByOtherHost) {
         // The holder lives until the end of this pass through the loop, so the lock is still in
         // force when RunIo performs the check.
         foreign.reset(new OvoTest::ForeignLockHolder(file));
      } else if (c.setup == HeldHere) {
         ASSERT_EQ(0, ClusterFileIO::GetInstance()->OpenFile(file, O_RDWR | O_CREAT | ClusterFileIO::kHostLockFlag,
                                                            0666, held));
         datastore->InstallProtectedListForTest(new ProtectedListInfo);
      }
      std::vector<std::pair<std::string, int32_t>> reports;
      datastore->CheckIfLocked(
         [&reports](const std::string& path, int32_t state) { reports.emplace_back(path, state); });
      EXPECT_TRUE(reports.empty()) << "the check runs on the I/O queue";
      ASSERT_EQ(1u, manager.QueuedIoCount());
      EXPECT_FALSE(manager.io[0].retry);
      manager.RunIo();
      ASSERT_EQ(1u, reports.size());
      EXPECT_EQ(root.Path(), reports[0].first);
      EXPECT_EQ(c.expected, reports[0].second);
      // Closes the test's own handle first, so that the file can be open below only if the check
      // left it open.
      if (held) {
         held->Close();
      }
      EXPECT_FALSE(ClusterFileIO::GetInstance()->IsOpen(file)) << "the check closes what it opened";
   }
}

TEST_F(ClusterDatastoreTest, ALockCheckAfterAnIoErrorGoesToTheRetryQueue)
{
   Ref<ClusterDatastore> datastore = Make(1);
   // Leaves the datastore with a recorded I/O error, which is what sends the next check to the
   // retry queue.
   datastore->Record(EIO);
   datastore->CheckIfLocked([](const std::string&, int32_t) {});
   ASSERT_EQ(1u, manager.QueuedIoCount());
   EXPECT_TRUE(manager.io[0].retry);
   // A check that reaches the datastore ends the error.
   manager.RunIo();
   // No protected list file was created, so the check found none. That still counts as reaching
   // the datastore: the error goes from EIO to 0, and the next check uses the normal queue.
   EXPECT_EQ(0, datastore->GetIOError());
   datastore->CheckIfLocked([](const std::string&, int32_t) {});
   ASSERT_EQ(1u, manager.QueuedIoCount());
   EXPECT_FALSE(manager.io[0].retry);
}

TEST_F(ClusterDatastoreTest, AcquisitionOutcomesBecomeLockStates)
{
   struct Case {
      int32_t status;
      int32_t err;
      int32_t state;
   };
   // Status 0 and status 8 settle the state whatever the error is, so {0, EBUSY} is still
   // LOCKED_HERE. For status 1 the error decides: EBUSY means another host has the lock, while EIO
   // says nothing about the holder. A status outside these, such as 5, is undetermined.
   const Case cases[] = {
      {0, 0, ClusterManager::LOCKED_HERE},      {0, EBUSY, ClusterManager::LOCKED_HERE},
      {8, 0, ClusterManager::LOCK_OTHER},       {8, EBUSY, ClusterManager::LOCK_OTHER},
      {1, EBUSY, ClusterManager::LOCKED_ELSEWHERE}, {1, EIO, ClusterManager::LOCK_UNDETERMINED},
      {5, 0, ClusterManager::LOCK_UNDETERMINED},
   };
   Ref<ClusterDatastore> datastore = Make(1);
   for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "status " << c.status << " err " << c.err);
      manager.lockReports.clear();
      datastore->ReportLockState(c.status, c.err);
      ASSERT_EQ(1u, manager.lockReports.size());
      EXPECT_EQ(root.Path(), manager.lockReports[0].path);
      EXPECT_EQ(c.state, manager.lockReports[0].state);
      // The report carries the lock state alone; no protection changes travel with it.
      EXPECT_TRUE(manager.lockReports[0].protect.empty());
      EXPECT_TRUE(manager.lockReports[0].unprotect.empty());
   }
}

TEST_F(ClusterDatastoreTest, ARemoteAcquireDuringAnAcquisitionOrWhileLockedChangesNothing)
{
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<OvoTest::CapturingConnection> other(new OvoTest::CapturingConnection);
   OvoTest::RecordingDatastoreServices services;
   Ref<ClusterDatastore> datastore = Make(1);
   std::string path;
   // 0 means that the acquisition has begun: the instance id 41 and the connection are remembered,
   // and one request goes to the retry queue.
   EXPECT_EQ(0, datastore->BeginRemoteAcquire(41, true, true, master.Get(), path));
   EXPECT_EQ(root.Path(), path);
   EXPECT_TRUE(datastore->IsAcquiring());
   ASSERT_EQ(1u, manager.QueuedIoCount());
   EXPECT_TRUE(manager.io[0].retry);

   // Cleared so that the next check proves that a refused call fills in the path as well.
   path.clear();
   EXPECT_EQ(3, datastore->BeginRemoteAcquire(42, false, false, other.Get(), path));
   EXPECT_EQ(root.Path(), path);
   EXPECT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   // A single call shows that the refused request started no acquisition of its own.
   EXPECT_EQ(1u, services.Count(root.Path(), "DoAcquireDatastore"));

   // The first acquisition's instance id and peer are still those in force.
   datastore->SendDatastoreReleasedMsg(master.Get());
   ASSERT_EQ(1u, master->sent.size());
   int32_t instanceId = 0;
   // The released message begins with the instance id. Finding 41 and not 42 proves that the
   // refused call did not overwrite it.
   std::memcpy(&instanceId, master->sent[0]->GetData(), sizeof instanceId);
   EXPECT_EQ(41, instanceId);
   datastore->InstallProtectedListForTest(new ProtectedListInfo);
   std::shared_ptr<std::istream> fromOther(new std::istringstream("0"));
   // The lock now counts as held and "0" is a readable request, so the sender is the reason for
   // the refusal: this connection was not recorded as the peer.
   EXPECT_FALSE(datastore->BeginRemoteProtectionChange(other.Get(), fromOther));

   // Held: refused as well.
   Ref<ClusterDatastore> locked = Make(1);
   // An installed list is enough to count as locked, without an acquisition. The call then returns
   // 3 before it marks the datastore as acquiring or queues anything.
   locked->InstallProtectedListForTest(new ProtectedListInfo);
   EXPECT_EQ(3, locked->BeginRemoteAcquire(43, true, false, master.Get(), path));
   EXPECT_FALSE(locked->IsAcquiring());
   EXPECT_EQ(0u, manager.QueuedIoCount());
}

TEST_F(ClusterDatastoreTest, RemoteProtectionChangesComeOnlyFromThePeerOfAHeldLock)
{
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   OvoTest::RecordingDatastoreServices services;
   Ref<ClusterDatastore> datastore = Make(1);
   std::string path;
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(1, true, false, master.Get(), path));
   // Drops the queued acquisition. The peer stays recorded, and the lock counts as held only once
   // the list is installed below.
   manager.io.clear();

   std::shared_ptr<std::istream> early(new std::istringstream("1 rest"));
   EXPECT_FALSE(datastore->BeginRemoteProtectionChange(master.Get(), early)) << "not locked yet";

   datastore->InstallProtectedListForTest(new ProtectedListInfo);
   // The request must start with a number. "x" has none, so it is refused at once, without I/O. "1
   // rest" passes this first step, and what follows the number is read when the queued I/O runs.
   std::shared_ptr<std::istream> garbled(new std::istringstream("x"));
   EXPECT_FALSE(datastore->BeginRemoteProtectionChange(master.Get(), garbled));
   EXPECT_TRUE(master->closed) << "a garbled request closes the connection";
   EXPECT_EQ(0u, manager.QueuedIoCount());

   // The connection keeps its closed flag, so it is reset here; otherwise the check after RunIo
   // would pass because of the garbled request.
   master->closed = false;
   std::shared_ptr<std::istream> request(new std::istringstream("1 rest"));
   EXPECT_TRUE(datastore->BeginRemoteProtectionChange(master.Get(), request));
   ASSERT_EQ(1u, manager.QueuedIoCount());
   EXPECT_TRUE(manager.io[0].retry);
   {
      // HasIoInProgress is called with the datastore's lock held. The inner scope gives the lock
      // up again before RunIo applies the request.
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_TRUE(datastore->HasIoInProgress()) << "the request's I/O is counted until it is applied";
   }
   manager.RunIo();
   EXPECT_EQ(1u, services.Count(root.Path(), "ApplyProtectionChangeRequest"));
   // "rest" is no record count: the request is dropped, its I/O ended, the sender cut off.
   EXPECT_TRUE(master->closed);
   EXPECT_TRUE(manager.replies.empty());
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   EXPECT_FALSE(datastore->HasIoInProgress());
}

TEST_F(ClusterDatastoreTest, TheAcquireReplyCarriesEverySlotWithFreeSlotsZero)
{
   Ref<ProtectedListInfo> list(new ProtectedListInfo);
   list->protectionListVersion = 77;
   // The index in slots is the position in the message. A free slot is a null entry that no path
   // maps to, and it still takes up its place, so that slot 2 stays slot 2.
   list->slots = {Protected(100), nullptr, Protected(300)};
   list->pathToIndex = {{root.Path() + "/vm0/vm0.cfg", 0}, {root.Path() + "/vm2/vm2.cfg", 2}};

   const std::vector<char> payload = ClusterDatastore::BuildProtectedListPayload(root.Path(), *list);
   // Layout: result at 0, detail at 4, version at 8, the path padded to 512 bytes at 16, its
   // length at 528, the slot count at 532, then entries of 856 bytes from 536. Three slots give
   // 536 + 2568 = 3104 bytes.
   ASSERT_EQ(536u + 3u * 856u, payload.size());
   int32_t result = -1, detail = -1, pathLength = 0, count = 0;
   int64_t version = 0;
   // The fields are copied out with memcpy because a char buffer gives no alignment guarantee for
   // wider integers.
   std::memcpy(&result, payload.data(), 4);
   std::memcpy(&detail, payload.data() + 4, 4);
   std::memcpy(&version, payload.data() + 8, 8);
   std::memcpy(&pathLength, payload.data() + 528, 4);
   std::memcpy(&count, payload.data() + 532, 4);
   EXPECT_EQ(0, result);
   EXPECT_EQ(0, detail);
   EXPECT_EQ(77, version);
   EXPECT_EQ(static_cast<int32_t>(root.Path().size()), pathLength);
   EXPECT_EQ(root.Path(), std::string(payload.data() + 16, pathLength));
   EXPECT_EQ(std::string(512 - pathLength, '\0'), std::string(payload.data() + 16 + pathLength, 512 - pathLength));
   EXPECT_EQ(3, count);
   EXPECT_EQ(std::string(856, '\0'), std::string(payload.data() + 536 + 856, 856)) << "slot 1 is free";
   for (int slot : {0, 2}) {
      std::string cfgPath;
      Ref<VmProtectionState> read(new VmProtectionState);
      // Slot 2 starts at 536 + 856 * 2 = 2248. Decoding it must give back the path and the
      // reservation stored in that slot, here 300.
      const uint8_t* entry = reinterpret_cast<const uint8_t*>(payload.data() + 536 + 856 * slot);
      ASSERT_TRUE(Ivex::Cluster::ProtectedList::DecodeEntry(entry, 856, cfgPath, *read));
      EXPECT_EQ(root.Path() + "/vm" + std::to_string(slot) + "/vm" + std::to_string(slot) + ".cfg", cfgPath);
      EXPECT_EQ((slot + 1) * 100, read->memReservation.GetValue());
   }

   // Sent to the peer the lock was acquired for; a failed send is 1.
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<ClusterDatastore> datastore = Make(1);
   std::string path;
   EXPECT_EQ(1, datastore->SendProtectedListToMaster()) << "nothing held";
   // Sending needs both the peer, recorded here, and a held list, installed on the next line.
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(5, true, false, master.Get(), path));
   datastore->InstallProtectedListForTest(list);
   EXPECT_EQ(0, datastore->SendProtectedListToMaster());
   ASSERT_EQ(1u, master->sent.size());
   EXPECT_EQ(20, master->sent[0]->GetHdr()->type);
   ASSERT_EQ(payload.size(), master->sent[0]->GetDataLength());
   EXPECT_EQ(0, std::memcmp(payload.data(), master->sent[0]->GetData(), payload.size()));
   master->sendFails = true;
   OvoTest::CapturedLog log;
   EXPECT_EQ(1, datastore->SendProtectedListToMaster());
   EXPECT_NE(std::string::npos, log.Text().find("Failed sending protectedList to master master: connection lost"));
}

TEST_F(ClusterDatastoreTest, TheReleasedMessageTakesPathsOfUpTo512Bytes)
{
   struct Case {
      size_t length;
      bool fits;
   };
   // The path field is exactly 512 bytes and needs no terminator, since the length is sent
   // separately. A path of 512 bytes therefore fills it completely, while 513 is refused rather
   // than cut short.
   for (const Case& c : {Case{0, true}, Case{1, true}, Case{512, true}, Case{513, false}}) {
      SCOPED_TRACE(c.length);
      const std::string path(c.length, 'p');
      std::vector<char> payload;
      ASSERT_EQ(c.fits, ClusterDatastore::BuildReleasedPayload(-7, path, payload));
      if (!c.fits) {
         continue;
      }
      // 4 bytes of instance id, 512 of path and 4 of length. Unlike in the acquire reply, the path
      // starts at 4 and its length stands at 516.
      ASSERT_EQ(520u, payload.size());
      int32_t instanceId = 0, length = -1;
      std::memcpy(&instanceId, payload.data(), 4);
      std::memcpy(&length, payload.data() + 516, 4);
      EXPECT_EQ(-7, instanceId);
      EXPECT_EQ(static_cast<int32_t>(c.length), length);
      EXPECT_EQ(path, std::string(payload.data() + 4, c.length));
      EXPECT_EQ(std::string(512 - c.length, '\0'), std::string(payload.data() + 4 + c.length, 512 - c.length));
   }
}

TEST_F(ClusterDatastoreTest, ProtectedVmsAndPendingChangesAreHandedOverWhileLocked)
{
   Ref<ClusterDatastore> datastore = Make(1);
   std::vector<Ivex::Cluster::InventoryVm> vms;
   std::set<std::string> protect, unprotect;
   datastore->GetProtectedVms(vms, protect, unprotect);
   EXPECT_TRUE(vms.empty()) << "nothing without the lock";

   Ref<ProtectedListInfo> list(new ProtectedListInfo);
   Ref<VmProtectionState> unprotected(new VmProtectionState);
   // One slot of each sort: protected, occupied but not marked protected, and free. Only the first
   // may be handed over.
   list->slots = {Protected(10), unprotected, nullptr};
   list->pathToIndex = {{"/vm/a.cfg", 0}, {"/vm/b.cfg", 1}};
   datastore->InstallProtectedListForTest(list);
   datastore->GetProtectedVms(vms, protect, unprotect);
   ASSERT_EQ(1u, vms.size());
   EXPECT_EQ("/vm/a.cfg", vms[0].vmId);
   EXPECT_TRUE(vms[0].isProtected);
   // A missing reservation would show up as -1, and a missing id as an empty text, so these checks
   // fail cleanly instead of reading an empty optional.
   EXPECT_EQ(10, vms[0].memReservation.value_or(-1));
   EXPECT_EQ("fd-vm", vms[0].vmFdId.value_or(""));
   // A reservation that was not set stays unset and is not turned into 0.
   EXPECT_FALSE(vms[0].cpuReservation.has_value());
   // The hand-over marks the list itself as reported, so the call changes state and is not a pure
   // read.
   EXPECT_TRUE(list->reported);
}

TEST_F(ClusterDatastoreTest, ProtectListsReplaceOnAFullUpdateAndMergeOnAPartialOne)
{
   OvoTest::RecordingDatastoreServices services;
   Ref<ClusterDatastore> datastore = Make(1);
   Ref<Ivex::Cluster::DWProtectList> full(new Ivex::Cluster::DWProtectList(3, true));
   full->vms = {{"/a", true}, {"/b", true}};
   datastore->SetProtectList(full, false);
   Ref<Ivex::Cluster::DWProtectList> partial(new Ivex::Cluster::DWProtectList(4, false));
   // Merged by path into the full list: /a stays true, /b changes to false and /c is added. The
   // version moves from 3 to 4, although the update was partial.
   partial->vms = {{"/b", false}, {"/c", true}};
   datastore->SetProtectList(partial, true);

   Ref<Ivex::Cluster::DWProtectList> taken;
   datastore->TakeDwProtectList(taken);
   ASSERT_TRUE(taken);
   EXPECT_EQ(4, taken->version);
   // The extra parentheses keep the macro from splitting its arguments at the commas inside the
   // braces.
   EXPECT_EQ((std::unordered_map<std::string, bool>{{"/a", true}, {"/b", false}, {"/c", true}}), taken->vms);
   Ref<Ivex::Cluster::DWProtectList> again;
   datastore->TakeDwProtectList(again);
   EXPECT_FALSE(again) << "taking leaves none";
   const auto calls = services.CallsOf(root.Path(), "SetProtectList");
   ASSERT_EQ(2u, calls.size());
   // Arguments are recorded as text: version 4, 0 for not a full update, and 1 for the second
   // parameter of SetProtectList.
   EXPECT_EQ((std::vector<std::string>{"4", "0", "1"}), calls[1].arguments);
}

TEST_F(ClusterDatastoreTest, IoResultsNameTheHostTheyWentThrough)
{
   Ref<ClusterDatastore> datastore = Make(1);
   OvoTest::CapturedLog log;
   // RecordIoResult is called with the datastore's lock held, and the getters for the host names
   // after its release.
   YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
   // With no slave given, the result is booked to host-1, the name the lock holder test also gets
   // for a lock held here.
   datastore->RecordIoResult(EIO, nullptr);
   EXPECT_EQ(EIO, datastore->GetIOError());
   hold.Release();
   EXPECT_EQ("host-1", datastore->GetIoFailSlave());
   EXPECT_EQ("", datastore->GetIoSuccessSlave());
   EXPECT_NE(std::string::npos, log.Text().find("IO error at host-1; path: " + root.Path() + " (err: 5)"));

   YoxMutex::ScopedLock again(datastore->GetDatastoreLock());
   // A busy file still shows that the datastore answered. The result clears the EIO and the
   // failing host, and host-1 becomes the host that I/O succeeded through.
   datastore->RecordIoResult(EBUSY, nullptr);
   again.Release();
   EXPECT_EQ(0, datastore->GetIOError()) << "EBUSY is a success";
   EXPECT_EQ("", datastore->GetIoFailSlave());
   EXPECT_EQ("host-1", datastore->GetIoSuccessSlave());
   EXPECT_NE(std::string::npos, log.Text().find("IO success at host-1 - will use it for future IO"));
}

TEST_F(ClusterDatastoreTest, LodexMetadataOfOtherFaultDomainsIsRemoved)
{
   Ref<ClusterDatastore> datastore = Make(4, 2);
   Ref<ClusterDatastore::LodexVmProtectionRec> own(new ClusterDatastore::LodexVmProtectionRec);
   // Both records carry the same version and differ in the fault domain alone, so the domain is
   // what decides. This agent's domain is fd-1.
   own->version = 1;
   own->faultDomainId = "fd-1";
   Ref<ClusterDatastore::LodexVmProtectionRec> old(new ClusterDatastore::LodexVmProtectionRec);
   old->version = 1;
   old->faultDomainId = "fd-0";
   manager.metadata = {{"vm-own", Ivex::Cluster::SerializeLodexProtectionRecord(*own)},
                       {"vm-old", Ivex::Cluster::SerializeLodexProtectionRecord(*old)},
                       {"vm-garbled", "not a record"}};
   datastore->CleanupLodexMetadata();
   // The entry that cannot be parsed is left in place: without a readable fault domain, nothing
   // shows that it belongs to another one.
   EXPECT_EQ((std::vector<std::string>{"vm-old"}), manager.removedKeys);

   OvoTest::CapturedLog log;
   manager.removedKeys.clear();
   manager.metadataReadFails = true;
   datastore->CleanupLodexMetadata();
   // The stale vm-old record is still in the metadata, so an empty list here means that the failed
   // read ended the cleanup before any removal.
   EXPECT_TRUE(manager.removedKeys.empty());
   EXPECT_NE(std::string::npos, log.Text().find("Error Reading the HA Metadata from Lodex datastore: "));

   // One that left the inventory meanwhile is logged, not fatal.
   manager.metadataReadFails = false;
   manager.inventoryKnowsDatastore = false;
   datastore->CleanupLodexMetadata();
   EXPECT_TRUE(manager.removedKeys.empty());
   EXPECT_NE(std::string::npos, log.Text().find("Unable to find " + root.Path() + " in the inventory"));
}

TEST_F(ClusterDatastoreTest, LodexDatastoresHearHostStateChangesWhileTheyLive)
{
   using Changes = Ivex::Notifications::Notification<Ivex::Notifications::HostStateChange>;
   OvoTest::RecordingDatastoreServices services;
   // Listeners are counted for the whole process, so the test compares against this starting value
   // instead of expecting fixed totals.
   const size_t before = Changes::GetListenerCount();
   Ref<ClusterDatastore> plain = Make(1);
   Ref<ClusterDatastore> lodex = Make(4, 2);
   // Two datastores were made but one listener was added: the one of type 1 does not register.
   EXPECT_EQ(before + 1, Changes::GetListenerCount());

   Ref<Changes> change(new Changes(Ref<Ivex::Notifications::HostStateChange>(
      new Ivex::Notifications::HostStateChange("host-2", 3))));
   change->Dispatch();
   // Both datastores have the same path and would be counted together, so a count of 1 also shows
   // that the plain one was not called.
   EXPECT_EQ(1u, services.Count(root.Path(), "OnLodexHostStateChange"));

   // Drops the test's reference, and the listener must go with it. The same change is then sent
   // again, and the count has to stay at 1.
   lodex = nullptr;
   EXPECT_EQ(before, Changes::GetListenerCount()) << "a released datastore stops listening";
   change->Dispatch();
   EXPECT_EQ(1u, services.Count(root.Path(), "OnLodexHostStateChange"));
}

TEST_F(ClusterDatastoreTest, ServicesKeepOnlyWhatTheClusterManagerReadsBack)
{
   OvoTest::RecordingDatastoreServices services;
   OvoTest::StartApiTypes();
   OvoTest::DatastoreSlaves slaves;
   Ref<ClusterDatastore> datastore = Make(1);
   datastore->SetMountedLocally(true, false);
   EXPECT_TRUE(datastore->IsMountedLocally());
   EXPECT_FALSE(datastore->IsAccessibleLocally());
   // An empty host name means this host, so the local flag changes. The call for host-9 below
   // leaves that flag alone.
   datastore->SetAccessibility("", true);
   EXPECT_TRUE(datastore->IsAccessibleLocally());
   datastore->SetAccessibility("host-9", false);
   EXPECT_TRUE(datastore->IsAccessibleLocally()) << "a slave's change is its own";
   EXPECT_EQ(1, datastore->StartSlaveHeartbeatCheck(slaves.Make("host-2"))) << "the number of slaves watched";
   EXPECT_FALSE(datastore->RemoveMountHost(nullptr));
   std::string holder;
   EXPECT_FALSE(datastore->GetLockHolderHost(holder));
   datastore->InstallProtectedListForTest(new ProtectedListInfo);
   EXPECT_TRUE(datastore->GetLockHolderHost(holder));
   EXPECT_EQ("host-1", holder);

   // Sets a prepared answer for this service on this path. The call with a null slave then returns
   // 1, and it is still recorded, which is why two calls are counted at the end.
   services.SetAnswer("StartSlaveHeartbeatCheck", 1, root.Path());
   EXPECT_EQ(1, datastore->StartSlaveHeartbeatCheck(nullptr));
   const auto calls = services.Calls();
   // Stops the test before the indexing below could run past the recorded calls.
   ASSERT_GE(calls.size(), 4u);
   EXPECT_EQ("SetMountedLocally", calls[0].service);
   EXPECT_EQ((std::vector<std::string>{"1", "0"}), calls[0].arguments);
   EXPECT_EQ("SetAccessibility", calls[2].service);
   EXPECT_EQ((std::vector<std::string>{"host-9", "0"}), calls[2].arguments);
   EXPECT_EQ(2u, services.Count(root.Path(), "StartSlaveHeartbeatCheck"));
}

} // namespace

// Without a process-wide cluster manager (one built on its own, as the
// cluster-manager tests do) work a datastore queues while it holds
// datastoreLock still never runs inside that lock.
TEST_F(ClusterDatastoreTest, WorkQueuedUnderTheLockWithoutAClusterManagerRunsOutsideIt)
{
   // Registers itself as the recorder for as long as it lives. It lets the other services go on
   // without an answer and reacts to the acquisition alone.
   class LockWatch : public Ivex::Cluster::DatastoreServiceRecorder {
   public:
      LockWatch() { ClusterDatastore::SetServiceRecorder(this); }
      ~LockWatch() override { ClusterDatastore::SetServiceRecorder(nullptr); }
      void Record(const Ivex::Cluster::DatastoreServiceCall&) override {}
      // The acquisition stays under way. The last the recorder is asked: the
      // test may end once it is raised.
      std::optional<int32_t> Answer(const Ivex::Cluster::DatastoreServiceCall& call) override
      {
         if (call.service != "DoAcquireDatastore") {
            return std::nullopt;
         }
         // Has to be asked on the thread that runs the queued work, since it looks at that
         // thread's locks. The result is stored before the event is raised, so that the waiting
         // test reads the final value.
         ranOutsideLocks = YoxMutex::NoneHeldByCurrentThread();
         ran.Raise();
         return 0;
      }

      // Starts at false, so the test cannot pass without the acquisition having stored a result.
      std::atomic<bool> ranOutsideLocks{false};
      OvoTest::TestEvent ran;
   };
   // Takes the manager away for one scope and puts the fixture's fake back in the destructor, so
   // it is restored even when the ASSERT below leaves the test early.
   struct ProcessWideCalls {
      explicit ProcessWideCalls(OvoTest::FakeDatastoreManager& fake) : fake(fake)
      {
         ClusterDatastore::SetManager(nullptr);
      }
      ~ProcessWideCalls() { ClusterDatastore::SetManager(&fake); }
      OvoTest::FakeDatastoreManager& fake;
   };

   // Made and marked as mounted while the fake manager is still in place; only the lock step below
   // runs without one.
   Ref<ClusterDatastore> datastore = Make(1);
   datastore->SetMountedLocally(true, true);
   LockWatch watch;
   // Declared last, so it is destroyed first: the manager is back before the recorder is
   // unregistered and the datastore is released.
   ProcessWideCalls calls(manager);
   // The master's step begins a local acquisition: its I/O is queued under the lock.
   std::set<std::string> requestedProtect, requestedUnprotect, protectedChanges, unprotectedChanges;
   datastore->UpdateLockState(requestedProtect, requestedUnprotect, protectedChanges, unprotectedChanges);
   // Nothing here runs the queue by hand as RunIo does elsewhere, so the test has to wait for the
   // work to happen.
   ASSERT_TRUE(watch.ran.WaitFor());
   EXPECT_TRUE(watch.ranOutsideLocks.load());
}
