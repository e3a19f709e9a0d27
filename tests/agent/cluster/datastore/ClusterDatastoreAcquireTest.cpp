#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/interfaces/ClusterManager.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "common/YoxConfig.h"
#include "tests/agent/cluster/datastore/LockTestSupport.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterManager;
using Lattix::Ref;
namespace Files = OvoTest::ClusterFiles;

class AcquireTest : public OvoTest::LockFixture {
protected:
   // This host mounts the datastore: acquisitions run here.
   Ref<ClusterDatastore> MakeMounted(int32_t dsType = 1, int32_t lodexDsType = 0)
   {
      Ref<ClusterDatastore> datastore = Make(dsType, lodexDsType);
      datastore->SetMountedLocally(true, true);
      return datastore;
   }

   // This host seeks the lock for a protect list naming VM a: the acquisition is queued.
   Ref<ClusterDatastore> SeekingTheLock()
   {
      Ref<ClusterDatastore> datastore = MakeMounted();
      datastore->SetProtectList(ProtectList({VmPath("a")}), false);
      Step(*datastore);
      EXPECT_EQ(1u, manager.QueuedIoCount());
      return datastore;
   }

   // Runs the queued I/O on a worker whose given system calls the gate holds;
   // false (the worker joined) where the kernel offers no listener.
   bool RunIoThroughGate(Files::SyscallGate& gate, std::thread& worker, const std::vector<long>& calls)
   {
      worker = std::thread([this, &gate, calls] {
         OvoTest::YoxThreadContext context;
         if (gate.TrapThisThread(calls)) {
            manager.RunIo();
         }
      });
      if (gate.WaitTrapped()) {
         return true;
      }
      worker.join();
      return false;
   }
};

TEST_F(AcquireTest, TheLockIsKeptOnlyWhenAListWithProtectedVmsIsWantedOrFound)
{
   struct Case {
      const char* what;
      // Null: the agent directory is missing; else the list file's VMs (none: no file).
      std::optional<std::vector<std::string>> fileVms;
      bool directory;
      bool wanted;
      int32_t state;
      bool fileAfter;
      std::string line;
      // The agent directory's lookup fails with this errno (Vrek on: its line is logged).
      int32_t directoryError = 0;
   };
   const std::string a = VmPath("a");
   const std::string b = VmPath("b");
   const std::vector<Case> cases = {
      {"nothing on the datastore", std::nullopt, false, false, ClusterManager::LOCK_OTHER, false,
       "Acquiring local datastore " + root.Path() + " only if protectedList"},
      {"a directory without a list", std::nullopt, true, false, ClusterManager::LOCK_OTHER, false,
       "No protectedList for datastore " + root.Path()},
      {"a list without protected VMs", std::vector<std::string>{"", ""}, true, false, ClusterManager::LOCK_OTHER,
       true, "Acquiring datastore " + root.Path() + " @ " + ListPath()},
      {"a list naming VMs", std::vector<std::string>{a, "", b}, true, false, ClusterManager::LOCKED_HERE, true,
       "Acquired datastore " + root.Path()},
      {"a protect list naming VMs creates the file", std::nullopt, false, true, ClusterManager::LOCKED_HERE, true,
       "Creating protected list file " + ListPath()},
      // Code 1: recorded as an I/O error, which holds the next attempt back.
      {"the agent directory cannot be had", std::nullopt, false, true, ClusterManager::LOCK_UNDETERMINED, false,
       "Failure while acquiring datastore " + root.Path() + " (err:13)", EACCES},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      RemoveAgentDirectories();
      manager.lockReports.clear();
      manager.unlockedLocally.clear();
      manager.directoryError = c.directoryError;
      manager.vrekEnabled = c.directoryError != 0;
      if (c.directory) {
         MakeAgentDirectory();
      }
      if (c.fileVms) {
         WriteListFile(*c.fileVms);
      }
      Ref<ClusterDatastore> datastore = MakeMounted();
      if (c.wanted) {
         datastore->SetProtectList(ProtectList({a}), false);
      }
      Step(*datastore);
      ASSERT_EQ(1u, manager.QueuedIoCount());
      EXPECT_FALSE(manager.io[0].retry);
      manager.RunIo();

      EXPECT_EQ(std::vector<int32_t>{c.state}, LockStates());
      const bool locked = c.state == ClusterManager::LOCKED_HERE;
      EXPECT_EQ(locked, datastore->IsLocked());
      EXPECT_FALSE(datastore->IsAcquiring());
      EXPECT_EQ(c.fileAfter, access(ListPath().c_str(), F_OK) == 0);
      EXPECT_FALSE(access((ListPath() + "_").c_str(), F_OK) == 0);
      EXPECT_EQ(locked, IsHeld(ListPath()));
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      EXPECT_EQ(c.directoryError, datastore->GetIOError());
      if (c.fileAfter) {
         Files::ListFile file = Files::ReadListFile(ListPath());
         EXPECT_TRUE(file.Valid()) << file.Problems();
      }
      // Every attempt that keeps nothing lets the waiters know.
      EXPECT_EQ(locked ? 0u : 1u, manager.unlockedLocally.size());
      if (locked) {
         ReleaseNow(*datastore);
         EXPECT_FALSE(IsHeld(ListPath()));
         EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
      }
   }
}

TEST_F(AcquireTest, AnUnneededLockIsSoughtAgainOnlyOnceTheProtectListNamesVms)
{
   MakeAgentDirectory();
   Ref<ClusterDatastore> datastore = MakeMounted();
   Step(*datastore);
   manager.RunIo();
   ASSERT_EQ(std::vector<int32_t>{ClusterManager::LOCK_OTHER}, LockStates());

   clock.Advance(29 * kSecond);
   Step(*datastore);
   EXPECT_EQ(0u, manager.QueuedIoCount());
   clock.Advance(2 * kSecond);
   Step(*datastore);
   EXPECT_EQ(0u, manager.QueuedIoCount());

   datastore->SetProtectList(ProtectList({VmPath("a")}), false);
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_EQ(ClusterManager::LOCKED_HERE, LockStates().back());
   EXPECT_TRUE(IsHeld(ListPath()));
   ReleaseNow(*datastore);
}

TEST_F(AcquireTest, ABadListFileIsReplacedByAFreshOneInTheSameItem)
{
   struct Case {
      const char* what;
      std::string bytes;
      std::string line;
   };
   std::string badChecksum = Files::EncodeListFile(4, {Files::FullEntry(VmPath("a"))});
   badChecksum[Files::HeaderOffset::kChecksum] ^= 1;
   const std::vector<Case> cases = {
      {"header checksum", badChecksum, "Check sum mismatch for protected list file header for file " + ListPath()},
      {"format version 29", Files::EncodeHeaderBlock(4, 0, 29),
       "Bad version number (29 != 30) in protected list file " + ListPath()},
      {"less than a header", Files::EncodeHeaderBlock(4, 0).substr(0, 1000),
       "Short read of header from protected list file " + ListPath()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      RemoveAgentDirectories();
      MakeAgentDirectory();
      Files::WriteBytes(ListPath(), c.bytes);
      manager.lockReports.clear();
      const size_t before = Occurrences(log.Text(), "Removing invalid protected list file " + ListPath());
      Ref<ClusterDatastore> datastore = MakeMounted();
      datastore->SetProtectList(ProtectList({VmPath("a")}), false);
      Step(*datastore);
      ASSERT_EQ(1u, manager.QueuedIoCount());
      manager.RunIo();

      const std::string text = log.Text();
      EXPECT_NE(std::string::npos, text.find(c.line)) << text;
      EXPECT_EQ(before + 1, Occurrences(text, "Removing invalid protected list file " + ListPath()));
      EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCKED_HERE}, LockStates());
      EXPECT_TRUE(IsHeld(ListPath()));
      Files::ListFile file = Files::ReadListFile(ListPath());
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(0u, manager.QueuedIoCount());
      ReleaseNow(*datastore);
   }
}

// A list a torn write left short, or torn in a record, keeps its whole
// slots: the damaged ones are read as free, and the management server's list
// is reconciled even when it is older than the file, so that it protects
// their VMs again without unprotecting the VMs protected since.
TEST_F(AcquireTest, ADamagedSlotIsFreedAndForcesTheManagementServersList)
{
   const std::string a = VmPath("a");
   const std::string b = VmPath("b");
   const std::string c = VmPath("c");
   const std::string whole = Files::EncodeListFile(7, {Files::FullEntry(a), Files::FullEntry(b), Files::FullEntry(c)});
   std::string tornRecord = whole;
   // The second half of b's record lost: its checksum no longer matches.
   std::fill(tornRecord.begin() + Files::SlotOffset(1) + 512, tornRecord.begin() + Files::SlotOffset(2), '\0');
   struct Case {
      const char* what;
      std::string bytes;
      // The slot damaged: b's, or c's at the end.
      std::string lost;
   };
   const Case cases[] = {
      {"the last block missing", whole.substr(0, Files::SlotOffset(2)), c},
      {"the last block torn", whole.substr(0, Files::SlotOffset(2) + 700), c},
      {"a record torn between its sectors", tornRecord, b},
   };
   for (const std::string& vm : {a, b, c}) {
      Ivex::Cluster::InventoryVm known;
      known.vmId = vm;
      known.memReservation = 1024;
      manager.inventoryVms[vm] = known;
   }
   for (const Case& each : cases) {
      SCOPED_TRACE(each.what);
      RemoveAgentDirectories();
      MakeAgentDirectory();
      Files::WriteBytes(ListPath(), each.bytes);
      manager.lockReports.clear();
      Ref<ClusterDatastore> datastore = MakeMounted();
      // Older than the file, and without a: a list skipped but for the damage.
      Ref<Ivex::Cluster::DWProtectList> stored(new Ivex::Cluster::DWProtectList(5, true));
      stored->vms[b] = true;
      stored->vms[c] = true;
      datastore->SetProtectList(stored, false);
      Step(*datastore);
      manager.RunIo();

      EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCKED_HERE}, LockStates());
      EXPECT_EQ(0u, Occurrences(log.Text(), "Removing invalid protected list file")) << "the list stays";
      EXPECT_NE(std::string::npos, log.Text().find("Damaged slots of the protected list of " + root.Path() +
                                                   " were read as free - reconciling with DW version 5"));
      Ref<ProtectedListInfo> list = datastore->GetProtectedListForTest();
      ASSERT_TRUE(list);
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         EXPECT_FALSE(list->forceReconcile) << "once reconciled";
         EXPECT_EQ(7, list->protectionListVersion);
      }
      // The update pass wrote the lost VM again; a stays, protected since the old list.
      const Files::ListFile file = Files::ReadListFile(ListPath());
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(3u, file.count);
      std::vector<std::string> paths = file.Paths();
      std::sort(paths.begin(), paths.end());
      EXPECT_EQ((std::vector<std::string>{a, b, c}), paths);
      EXPECT_TRUE(datastore->GetPendingChangesForTest().empty());
      ReleaseNow(*datastore);
   }
}

// A damaged block stays on disk until a pass reuses its slot, or until the
// pass after a reconciliation it forced is on disk: a reader with no list to
// reconcile leaves the sign for the next, and once freed a block forces no
// reconciliation again. Only a complete list tells what the damaged slot
// held: a holder with a partial list only, whatever its version, leaves the
// block as it is and gives no new VM its slot, so that the next holder's
// complete list, older than the file, is still reconciled.
TEST_F(AcquireTest, TheDamageStaysOnDiskUntilAReconciledPassIsOnIt)
{
   const std::string a = VmPath("a");
   const std::string b = VmPath("b");
   const std::string c = VmPath("c");
   for (const std::string& vm : {a, b, c}) {
      Ivex::Cluster::InventoryVm known;
      known.vmId = vm;
      manager.inventoryVms[vm] = known;
   }
   auto list = [](const std::vector<std::string>& vms, bool full, int64_t version) {
      Ref<Ivex::Cluster::DWProtectList> made(new Ivex::Cluster::DWProtectList(version, full));
      for (const std::string& vm : vms) {
         made->vms[vm] = true;
      }
      return made;
   };
   auto serverList = [&list](const std::vector<std::string>& vms) { return list(vms, true, 5); };
   struct Case {
      const char* what;
      std::vector<std::string> slots;
      // The lists of the acquisitions in turn; null: none held.
      std::vector<Ref<Ivex::Cluster::DWProtectList>> lists;
      // The file's VMs after the last, and whether its read forced reconciliation.
      std::vector<std::string> paths;
      bool forced;
   };
   const Case cases[] = {
      {"a first reader without a list", {a, b}, {nullptr, serverList({a, b})}, {a, b}, true},
      {"a damaged slot the list does not name", {a, b, c}, {serverList({a, c}), serverList({a, c})}, {a, "", c},
       false},
      {"a first holder with a partial list only", {a, b}, {list({a}, false, 8), serverList({a, b})}, {a, b}, true},
      {"an older partial list", {a, b}, {list({a}, false, 3), serverList({a, b})}, {a, b}, true},
      {"a partial list protecting a new VM", {a, b}, {list({c}, false, 8), serverList({a, b})}, {a, b, c}, true},
   };
   for (const Case& each : cases) {
      SCOPED_TRACE(each.what);
      RemoveAgentDirectories();
      MakeAgentDirectory();
      Files::Slots slots;
      for (const std::string& vm : each.slots) {
         slots.push_back(Files::FullEntry(vm));
      }
      std::string bytes = Files::EncodeListFile(7, slots);
      // The second half of b's record lost: its checksum no longer matches.
      std::fill(bytes.begin() + Files::SlotOffset(1) + 512, bytes.begin() + Files::SlotOffset(2), '\0');
      const std::string damaged = bytes.substr(Files::SlotOffset(1), Files::SlotOffset(2) - Files::SlotOffset(1));
      Files::WriteBytes(ListPath(), bytes);
      bool forced = false;
      for (size_t turn = 0; turn < each.lists.size(); ++turn) {
         const size_t logged = log.Text().size();
         Ref<ClusterDatastore> datastore = MakeMounted();
         const Ref<Ivex::Cluster::DWProtectList>& held = each.lists[turn];
         if (held) {
            datastore->SetProtectList(held, false);
         }
         Step(*datastore);
         manager.RunIo();
         ASSERT_TRUE(datastore->IsLocked());
         forced = log.Text().find("Damaged slots of the protected list of " + root.Path(), logged) !=
                  std::string::npos;
         if (turn == 0 && !held) {
            EXPECT_TRUE(bytes == Files::ReadBytes(ListPath())) << "the damage left for the next reader";
         }
         if (turn == 0 && (!held || !held->fullUpdate)) {
            EXPECT_TRUE(damaged == Files::ReadBytes(ListPath()).substr(Files::SlotOffset(1), damaged.size()))
               << "the damaged block left for a complete list";
         }
         EXPECT_TRUE(datastore->GetPendingChangesForTest().empty());
         ReleaseNow(*datastore);
      }
      EXPECT_EQ(each.forced, forced);
      const Files::ListFile file = Files::ReadListFile(ListPath());
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(each.paths, file.Paths());
   }
}

// The bad file is removed while this agent still holds it. Let go first,
// another host could take it in the gap, remove the fresh list made here
// and make its own: both would hold "the" lock.
TEST_F(AcquireTest, ABadListFileIsRemovedWhileItIsStillHeld)
{
   MakeAgentDirectory();
   std::string bad = Files::EncodeListFile(4, {Files::FullEntry(VmPath("a"))});
   bad[Files::HeaderOffset::kChecksum] ^= 1;
   Files::WriteBytes(ListPath(), bad);
   Ref<ClusterDatastore> datastore = SeekingTheLock();

   Files::SyscallGate gate;
   std::thread worker;
   if (!RunIoThroughGate(gate, worker, {SYS_unlink, SYS_unlinkat})) {
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   int removals = 0;
   Files::SyscallGate::Call call;
   while (gate.Next(call)) {
      const uint64_t pathArgument = call.number == SYS_unlink ? call.args[0] : call.args[1];
      if (Files::SyscallGate::Text(pathArgument) == ListPath()) {
         ++removals;
         EXPECT_TRUE(IsHeld(ListPath())) << "another host could take the bad file before its removal";
      }
      gate.Let(call);
   }
   worker.join();

   EXPECT_EQ(1, removals);
   EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCKED_HERE}, LockStates());
   EXPECT_TRUE(IsHeld(ListPath()));
   EXPECT_TRUE(Files::ReadListFile(ListPath()).Valid());
   ReleaseNow(*datastore);
}

// A store that hands back damaged bytes on every read: the fresh file reads
// back bad as well; the attempt ends once, and the next one starts over.
TEST_F(AcquireTest, AListThatReadsBackBadEveryTimeFailsTheAttemptWithoutLooping)
{
   WriteListFile({VmPath("a")});
   Ref<ClusterDatastore> datastore = SeekingTheLock();

   Files::SyscallGate gate;
   std::thread worker;
   if (!RunIoThroughGate(gate, worker, {SYS_pread64})) {
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   int reads = 0;
   Files::SyscallGate::Call call;
   while (gate.Next(call)) {
      // Another writer's bytes land in the header just before the read.
      const int fd = open(ListPath().c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
         const uint32_t garbage = 0x5A5A5A5A;
         EXPECT_EQ(4, pwrite(fd, &garbage, sizeof garbage, Files::HeaderOffset::kChecksum));
         close(fd);
      }
      ++reads;
      gate.Let(call);
   }
   worker.join();

   EXPECT_EQ(2, reads);
   const std::string text = log.Text();
   EXPECT_EQ(1u, Occurrences(text, "Removing invalid protected list file " + ListPath())) << text;
   EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCK_UNDETERMINED}, LockStates());
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(datastore->IsAcquiring());
   EXPECT_EQ(0u, manager.QueuedIoCount());
   // Left for the next attempt, unlocked.
   EXPECT_EQ(0, access(ListPath().c_str(), F_OK));
   EXPECT_FALSE(IsHeld(ListPath()));

   // A protect list naming VMs seeks the lock at the next pass.
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_EQ(2u, Occurrences(log.Text(), "Removing invalid protected list file " + ListPath()));
   EXPECT_EQ(ClusterManager::LOCKED_HERE, LockStates().back());
   EXPECT_TRUE(Files::ReadListFile(ListPath()).Valid());
   ReleaseNow(*datastore);
}

TEST_F(AcquireTest, AFileHeldByAnotherHostIsBusyAndTriedAgainAfterTheRetryTime)
{
   WriteListFile({VmPath("a"), VmPath("b")});
   const std::string before = Files::ReadBytes(ListPath());
   Ref<ClusterDatastore> datastore = MakeMounted();
   {
      OvoTest::ForeignLockHolder holder(ListPath());
      Step(*datastore);
      manager.RunIo();
      EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCKED_ELSEWHERE}, LockStates());
      EXPECT_NE(std::string::npos, log.Text().find("open(" + ListPath() + ") failed: ")) << log.Text();
      EXPECT_FALSE(datastore->IsLocked());
      EXPECT_EQ(before, Files::ReadBytes(ListPath()));
      // A busy file is no I/O error: no wait for the I/O retry time.
      EXPECT_EQ(0, datastore->GetIOError());

      clock.Advance(29 * kSecond);
      Step(*datastore);
      EXPECT_EQ(0u, manager.QueuedIoCount());
   }
   clock.Advance(1 * kSecond);
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_EQ(ClusterManager::LOCKED_HERE, LockStates().back());
   EXPECT_TRUE(IsHeld(ListPath()));
   ReleaseNow(*datastore);
}

TEST_F(AcquireTest, AReleaseDuringTheAcquisitionEndsItWithCodeSeven)
{
   WriteListFile({VmPath("a")});
   Ref<ClusterDatastore> datastore = MakeMounted();
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->Release(true);
   }
   EXPECT_NE(std::string::npos, log.Text().find("Deferring release of " + root.Path() + " while acquire in progress"));
   EXPECT_TRUE(manager.unlockedLocally.empty());
   Step(*datastore);
   EXPECT_NE(std::string::npos, log.Text().find("Still releasing datastore " + root.Path()));

   manager.RunIo();
   EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCK_UNDETERMINED}, LockStates());
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   EXPECT_FALSE(Ivex::Cluster::ClusterFileIO::GetInstance()->IsOpen(ListPath()));
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);

   // Nothing left pending: the next attempt comes with the retry time.
   clock.Advance(30 * kSecond);
   Step(*datastore);
   manager.RunIo();
   EXPECT_EQ(ClusterManager::LOCKED_HERE, LockStates().back());
   ReleaseNow(*datastore);
}

// Lodex metadata has no file to lock: the read is the acquisition.
TEST_F(AcquireTest, ALodexAcquisitionIsItsProtectionReadAndHonoursAReleaseMeanwhile)
{
   struct Case {
      const char* what;
      bool releaseMeanwhile;
      std::vector<int32_t> states;
      bool locked;
   };
   const std::vector<Case> cases = {
      {"read", false, {ClusterManager::LOCKED_HERE}, true},
      {"released during the read", true, {ClusterManager::UNLOCKED}, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.lockReports.clear();
      manager.unlockedLocally.clear();
      Ref<ClusterDatastore> datastore = MakeMounted(4);
      Step(*datastore);
      ASSERT_EQ(1u, manager.QueuedIoCount());
      if (c.releaseMeanwhile) {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->Release(true);
      }
      manager.RunIo();
      EXPECT_NE(std::string::npos, log.Text().find("Acquiring LODEX datastore " + root.Path()));
      EXPECT_EQ(c.states, LockStates());
      EXPECT_EQ(c.locked, datastore->IsLocked());
      EXPECT_FALSE(datastore->IsAcquiring());
      EXPECT_EQ(c.locked ? 0u : 1u, manager.unlockedLocally.size());
      // Nothing is left waiting for the release.
      const size_t still = Occurrences(log.Text(), "Still releasing datastore");
      Step(*datastore);
      EXPECT_EQ(still, Occurrences(log.Text(), "Still releasing datastore"));
      manager.io.clear();
   }
}

TEST_F(AcquireTest, AnIoErrorHoldsAcquisitionBackAndSendsItToTheRetryQueue)
{
   WriteListFile({VmPath("a")});
   Ref<ClusterDatastore> datastore = MakeMounted();
   datastore->Record(EIO);
   datastore->SetProtectList(ProtectList({VmPath("a")}), false);
   clock.Advance(59 * kSecond);
   Step(*datastore);
   EXPECT_EQ(0u, manager.QueuedIoCount());
   clock.Advance(1 * kSecond);
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   EXPECT_TRUE(manager.io[0].retry);
   manager.RunIo();
   EXPECT_EQ(ClusterManager::LOCKED_HERE, LockStates().back());
   EXPECT_EQ(0, datastore->GetIOError());
   ReleaseNow(*datastore);
}

// The entries load as a slave's reply puts them: the first slot of a VM
// named twice, nothing of a VM on another datastore; the master gets them
// in their slots.
TEST_F(AcquireTest, AnAcquisitionForTheMasterSendsTheListAndReportsNothingHere)
{
   const std::string a = VmPath("a");
   WriteListFile({a, VmPath("b"), a, "/elsewhere/c/c.cfg"}, 9);
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<ClusterDatastore> datastore = MakeMounted();
   std::string path;
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(5, true, false, master.Get(), path));
   manager.RunIo();

   EXPECT_TRUE(manager.lockReports.empty());
   EXPECT_TRUE(manager.replies.empty());
   EXPECT_TRUE(datastore->IsLocked());
   EXPECT_TRUE(IsHeld(ListPath()));
   const auto sent = Sent(*master);
   ASSERT_EQ(1u, sent.size());
   EXPECT_EQ(Files::kAcquireReplyType, sent[0].first);
   Files::AcquireReply reply;
   std::string problem;
   ASSERT_TRUE(Files::DecodeAcquireReply(sent[0].second, reply, problem)) << problem;
   EXPECT_EQ(0, reply.result);
   EXPECT_EQ(9, reply.version);
   EXPECT_EQ(root.Path(), reply.path);
   ASSERT_EQ(4u, reply.slots.size());
   ASSERT_TRUE(reply.slots[0] && reply.slots[1]);
   EXPECT_EQ(Files::FullEntry(a), *reply.slots[0]);
   EXPECT_EQ(VmPath("b"), reply.slots[1]->cfgPath);
   EXPECT_FALSE(reply.slots[2]);
   EXPECT_FALSE(reply.slots[3]);
   EXPECT_NE(std::string::npos, log.Text().find("Duplicate VM " + a + " in protected list file"));
   ReleaseNow(*datastore);
}

TEST_F(AcquireTest, AFailedAcquisitionForTheMasterIsAnsweredWithItsCode)
{
   struct Case {
      const char* what;
      // "none", "list" (one VM) or "empty" (0 bytes).
      std::string file;
      bool sendFails;
      int32_t dsType;
      bool vrek;
      std::vector<int32_t> codes;
      bool acquiringAfter;
      std::string line;
   };
   const std::vector<Case> cases = {
      {"no list file", "none", false, 1, false, {8, 0}, false, ""},
      {"the list does not reach the master", "list", true, 1, false, {1, 0}, false, ""},
      // The attempt ends: the next request is taken.
      {"a Lodex datastore of unknown type", "list", false, 4, true, {1, EIO}, false,
       "Sending failed acquire message to master for " + root.Path()},
      // A list cut short before its header holds nothing: it is made anew,
      // and without protected VMs it is not kept.
      {"an empty list file", "empty", false, 1, false, {8, 0}, false,
       "Removing invalid protected list file " + ListPath()},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      RemoveAgentDirectories();
      manager.replies.clear();
      manager.vrekEnabled = c.vrek;
      MakeAgentDirectory();
      if (c.file == "list") {
         WriteListFile({VmPath("a")});
      } else if (c.file == "empty") {
         Files::WriteBytes(ListPath(), "");
      }
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      master->sendFails = c.sendFails;
      Ref<ClusterDatastore> datastore = MakeMounted(c.dsType);
      std::string path;
      ASSERT_EQ(0, datastore->BeginRemoteAcquire(5, true, false, master.Get(), path));
      manager.RunIo();

      ASSERT_EQ(1u, manager.replies.size());
      EXPECT_EQ(20, manager.replies[0].type);
      EXPECT_EQ(master.Get(), manager.replies[0].connection);
      EXPECT_EQ(c.codes, manager.replies[0].codes);
      EXPECT_EQ(root.Path(), manager.replies[0].text);
      EXPECT_TRUE(manager.lockReports.empty());
      EXPECT_FALSE(datastore->IsLocked());
      EXPECT_EQ(c.acquiringAfter, datastore->IsAcquiring());
      EXPECT_FALSE(IsHeld(ListPath()));
      if (!c.line.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      }
      EXPECT_EQ(c.file == "list", access(ListPath().c_str(), F_OK) == 0) << "a whole file is left as it was";
      manager.RunWorkItems();
      EXPECT_EQ(0, datastore->BeginRemoteAcquire(6, true, false, master.Get(), path));
      manager.io.clear();
   }
}

// With the Vrek feature, a Lodex datastore whose type the inventory has not
// given yet is not acquired: the attempt ends, and the next one comes with
// the retry time.
TEST_F(AcquireTest, AnAttemptBeforeTheLodexTypeIsKnownEndsAndTheNextFollowsTheRetryTime)
{
   manager.vrekEnabled = true;
   WriteListFile({VmPath("a")});
   Ref<ClusterDatastore> datastore = MakeMounted(4, 0);
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_NE(std::string::npos, log.Text().find("Not acquiring datastore " + root.Path() + " (unknown Lodex DS type)"));
   EXPECT_FALSE(datastore->IsAcquiring());
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   EXPECT_TRUE(manager.lockReports.empty());
   EXPECT_EQ(std::vector<std::string>{root.Path()}, manager.unlockedLocally);
   EXPECT_EQ(0, datastore->GetIOError()) << "no I/O failed";

   // The inventory's answer: a Lodex type that keeps the file lock.
   manager.accessKind = 3;
   manager.RunWorkItems();
   clock.Advance(29 * kSecond);
   Step(*datastore);
   EXPECT_EQ(0u, manager.QueuedIoCount());
   clock.Advance(1 * kSecond);
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCKED_HERE}, LockStates());
   EXPECT_TRUE(IsHeld(ListPath()));
   ReleaseNow(*datastore);
}

// The agent directory vanishes between its lookup and the list's creation,
// both times: it is looked up again once, then the attempt fails with code 4.
TEST_F(AcquireTest, ADirectoryGoneDuringCreationIsLookedUpAgainOnce)
{
   MakeAgentDirectory();
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<ClusterDatastore> datastore = MakeMounted();
   std::string path;
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(5, false, false, master.Get(), path));

   Files::SyscallGate gate;
   std::thread worker;
   if (!RunIoThroughGate(gate, worker, {SYS_openat})) {
      GTEST_SKIP() << "this kernel offers no system-call listener";
   }
   int creations = 0;
   Files::SyscallGate::Call call;
   while (gate.Next(call)) {
      // The held thread's own path argument, in this process's memory.
      const std::string opened = Files::SyscallGate::Text(call.args[1]);
      if (opened == ListPath() + "_") {
         ++creations;
         EXPECT_EQ(0, rmdir(AgentDirectory().c_str()));
      }
      gate.Let(call);
   }
   worker.join();

   EXPECT_EQ(2, creations);
   ASSERT_EQ(1u, manager.replies.size());
   EXPECT_EQ((std::vector<int32_t>{4, 0}), manager.replies[0].codes);
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(datastore->IsAcquiring());
   EXPECT_EQ(0, datastore->GetIOError());
   EXPECT_EQ(0u, manager.QueuedIoCount());
}

TEST_F(AcquireTest, WithoutAUsableHostTheAttemptIsLoggedOnceAndRetriedAfterTheRetryTime)
{
   // Mounted nowhere, no slave.
   Ref<ClusterDatastore> datastore = Make();
   const std::string missing = "Didn't find a host - will continue trying for " + root.Path();
   const std::string retry = "Will retry in 30 seconds";
   struct Pass {
      int64_t afterSeconds;
      size_t retries;
   };
   const Pass passes[] = {{0, 1}, {29, 1}, {1, 2}, {30, 3}};
   for (const Pass& pass : passes) {
      SCOPED_TRACE(pass.retries);
      clock.Advance(pass.afterSeconds * kSecond);
      Step(*datastore);
      EXPECT_EQ(0u, manager.QueuedIoCount());
      EXPECT_FALSE(datastore->IsAcquiring());
      EXPECT_EQ(pass.retries, Occurrences(log.Text(), retry));
      EXPECT_EQ(1u, Occurrences(log.Text(), missing));
   }
   EXPECT_EQ(clock.GetMonotonicTimeMicros(), datastore->GetLastAcquireTryTime());

   // Once the datastore is mounted here, the next attempt runs here.
   WriteListFile({VmPath("a")});
   datastore->SetMountedLocally(true, true);
   clock.Advance(30 * kSecond);
   Step(*datastore);
   ASSERT_EQ(1u, manager.QueuedIoCount());
   manager.RunIo();
   EXPECT_EQ(std::vector<int32_t>{ClusterManager::LOCKED_HERE}, LockStates());
   ReleaseNow(*datastore);
}

} // namespace
