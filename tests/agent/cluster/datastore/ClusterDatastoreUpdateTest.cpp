/*
 * Runs protected-list updates against a real list file, then reads the file back to see which
 * records, header version and pending changes result. The tests fill the list through Lock, put VM
 * values in the inventory, queue changes, and then either run a whole Pass or hand
 * SyncProtectedList a batch of their own. Where the order of disk operations matters, one write is
 * made to fail by its number, or the fsync is held and answered from the test thread. A direct
 * SyncProtectedList is followed by a BeginIo and EndIo pair, because a release caused by a failure
 * happens when the I/O ends.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/datastore/ClusterFileIO.h"
#include "plexo/schema/Pandl/ivex.h"
#include "tests/agent/cluster/datastore/ProtectionTestSupport.h"
#include "tests/support/CapturedLog.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/SyscallGate.h"

namespace {

using Ivex::Cluster::ClusterFileIO;
using Lattix::Ref;
using OvoTest::ClusterFiles::ListFile;

// Fails the n-th write of the file layer (counting from 1) with EIO; 0: none.
class NthWriteFails : public ClusterFileIO::DebugTagSource {
public:
   // Installs itself as the file layer's debug source for as long as it lives. The data object is
   // filled first, so that GetTagData has an error code to hand out from the first write on.
   explicit NthWriteFails(int failing) : failing_(failing)
   {
      data_ = Ivex::ClusterFileIODebugData::Create();
      data_->SetWriteErrorCode("EIO");
      ClusterFileIO::SetDebugTagSource(this);
   }
   // Takes the source out again, so the scope of the object bounds the writes that are counted and
   // can fail.
   ~NthWriteFails() { ClusterFileIO::SetDebugTagSource(nullptr); }

   bool IsTagEnabled(const std::string& tag) override
   {
      // The tag is compared first, so questions about other tags do not advance the count. With
      // failing_ 2 the writes count 1, 2, 3 and just the second matches; with 0 none does, because
      // the first write already counts as 1.
      return tag == "ClusterFileIO_WritesFail" && ++writes_ == failing_;
   }
   void GetTagData(const std::string&, Ref<Ivex::DebugData>& out) override { out = data_.Get(); }
   int Writes() const { return writes_; }

private:
   const int failing_;
   std::atomic<int> writes_{0};
   Ref<Ivex::ClusterFileIODebugData> data_;
};

class ClusterDatastoreUpdateTest : public OvoTest::ProtectionFixture {
protected:
   // Whether the lock check would verify now (nextVerifyTime passed); leaves
   // no I/O behind.
   bool VerifyDue(const Ref<ProtectedListInfo>& list)
   {
      // The check queues its verification with the manager instead of running it, so a longer
      // queue is the sign that it was due.
      const size_t before = manager.QueuedIoCount();
      datastore->CheckLockAsSlave();
      const bool due = manager.QueuedIoCount() > before;
      {
         // Never held with the datastore's lock: the datastore calls the manager under it.
         std::lock_guard<std::mutex> guard(manager.lock);
         // Cuts the queue back to its old length, which drops the verification before it can run
         // and change the state the test is looking at.
         manager.io.resize(before);
      }
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      // The dropped request will never end its I/O, so the list's count is cleared by hand.
      // Otherwise a later EndIO would not bring it to zero.
      list->ioCount = 0;
      return due;
   }
   // Ends the I/O raised before a direct SyncProtectedList; a pending release happens.
   void EndIo()
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->EndIO();
   }
};

TEST_F(ClusterDatastoreUpdateTest, NewVmsTakeTheLowestFreeSlotsAndTheFileGrowsWhenFull)
{
   // One table before the pass and the VMs added to it. An empty name in before stands for a free
   // slot, and slots and count describe the file afterwards. With a, free, c and the new x and y,
   // one takes slot 1 and the other extends the table to slot 3, giving a count of 4.
   struct Case {
      const char* what;
      std::vector<std::string> before;
      std::vector<std::string> added;
      // Where the added VMs end up, in any order.
      std::set<int> slots;
      size_t count;
   };
   const Case cases[] = {
      {"a free slot between two used ones", {"a", "", "c"}, {"x"}, {1}, 3},
      {"a full table", {"a", "b"}, {"x"}, {2}, 3},
      {"two new VMs of one batch", {"a", "", "c"}, {"x", "y"}, {1, 3}, 4},
      {"an empty list", {}, {"x", "y"}, {0, 1}, 2},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      Slots slots;
      for (const std::string& name : c.before) {
         slots.push_back(name.empty() ? std::nullopt : std::optional<Entry>(Vm(VmPath(name), 10)));
      }
      // The list's version stays: a grown table must still reach the header.
      Lock(slots, 5);
      for (const std::string& name : c.added) {
         Entry values = OvoTest::ClusterFiles::FullEntry(VmPath(name));
         InInventory(values);
         QueueProtect(VmPath(name), 5);
      }
      Pass();
      const ListFile file = OnDisk();
      ASSERT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(5u, file.version);
      EXPECT_EQ(c.count, file.count);
      // Collected as a set because the order in which the new VMs of a batch get their slots is
      // left open.
      std::set<int> taken;
      for (const std::string& name : c.added) {
         const int slot = file.Find(VmPath(name));
         taken.insert(slot);
         ASSERT_GE(slot, 0) << name;
         // A new VM's values are the inventory's.
         EXPECT_EQ(OvoTest::ClusterFiles::FullEntry(VmPath(name)), *file.slots[slot]);
      }
      EXPECT_EQ(c.slots, taken);
      // VMs already in the list must keep their slot numbers, whether the table grew or a gap was
      // filled.
      for (size_t slot = 0; slot < c.before.size(); ++slot) {
         if (!c.before[slot].empty()) {
            EXPECT_EQ(static_cast<int>(slot), file.Find(VmPath(c.before[slot])));
         }
      }
      EXPECT_TRUE(Pending().empty());
      EXPECT_TRUE(datastore->IsLocked());
   }
}

TEST_F(ClusterDatastoreUpdateTest, OverlongValuesAreRefusedWithoutHoldingUpTheBatch)
{
   const std::string prefix = root.Path() + "/";
   // The limits are inclusive: 512 bytes for the path and 128 for the fault-domain id and the
   // preferred host. Each limit is tried at its last good length and one byte above it. A null
   // line means that no log text is expected.
   struct Case {
      const char* what;
      size_t pathLength;
      size_t fdIdLength;
      size_t preferredLength;
      bool written;
      const char* line;
   };
   const Case cases[] = {
      {"a 512-byte path", 512, 4, 4, true, nullptr},
      {"a 513-byte path", 513, 4, 4, false, "cfgpath too long (513 > 512)"},
      {"a 128-byte fault-domain id and preferred host", 100, 128, 128, true, nullptr},
      {"a 129-byte fault-domain id", 100, 129, 4, false, "too long (129 > 128)"},
      {"a 129-byte preferred host", 100, 4, 129, false, "too long (129 > 128)"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      Lock({Vm(VmPath("a"), 1)}, 3);
      // Pads the name so that the whole path has the wanted length; the 4 is the length of ".cfg".
      // With a prefix of 20 bytes and a length of 512, 488 letters are added: 20 + 488 + 4 = 512.
      const std::string path = prefix + std::string(c.pathLength - prefix.size() - 4, 'p') + ".cfg";
      ASSERT_EQ(c.pathLength, path.size());
      Entry values = Vm(path, 64);
      values.vmFdId = std::string(c.fdIdLength, 'f');
      values.stmVMFailoverPreferredHostId = std::string(c.preferredLength, 'h');
      InInventory(values);
      // A second, valid VM in the same batch shows whether refusing the first one holds up the
      // others.
      InInventory(Vm(VmPath("b"), 2));
      QueueProtect(path, 3);
      QueueProtect(VmPath("b"), 3);
      OvoTest::CapturedLog log;
      Pass();
      const ListFile file = OnDisk();
      ASSERT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(c.written, file.Find(path) >= 0);
      EXPECT_GE(file.Find(VmPath("b")), 0) << "the rest of the batch is written";
      if (c.line != nullptr) {
         EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      }
      EXPECT_TRUE(Pending().empty()) << "a refused change leaves the pending changes";
      EXPECT_TRUE(datastore->IsLocked());
   }
}

TEST_F(ClusterDatastoreUpdateTest, ChangesAreFinishedOnlyAfterHeaderAndSync)
{
   // Writes: the three records, then the header.
   struct Case {
      const char* what;
      // Counts the writes of the batch: 1 to 3 are the records of x, a and b, and 4 is the header.
      // 0 lets them all through.
      int failingWrite;
      // How many changes, from the front of the batch, count as done. When the second record
      // fails, x is done and the header is still written for it, so two changes stay pending. When
      // the header fails, none is done although all the records were written.
      size_t finished;
      bool headerWritten;
   };
   const Case cases[] = {
      {"every write good", 0, 3, true},
      {"the first record fails", 1, 0, false},
      {"the second record fails", 2, 1, true},
      {"the header fails", 4, 0, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      Ref<ProtectedListInfo> list = Lock({Vm(VmPath("a"), 1), Vm(VmPath("b"), 2)}, 4);
      InInventory(Vm(VmPath("x"), 3));
      QueueProtect(VmPath("x"), 6);
      QueueUnprotect(VmPath("a"), 6);
      QueueProtect(VmPath("b"), 6, 0);
      // Makes sure that the verification is due beforehand. Without this, finding it not due after
      // the sync would prove nothing about the writes.
      ASSERT_TRUE(VerifyDue(list)) << "never verified yet";
      std::map<std::string, Change> pending = Pending();
      // b's change alters nothing on disk yet is written: b is not marked protected.
      list->slots[1]->isProtected = false;
      // Spelled out to fix the order of the record writes as x, a, b, which the failing write
      // numbers rely on. Walking the map would give a, b, x.
      ClusterDatastore::ChangeBatch batch{pending[VmPath("x")], pending[VmPath("a")], pending[VmPath("b")]};
      {
         // Lives in a block of its own, so the fault is gone before the later checks and the
         // release do any I/O.
         NthWriteFails fault(c.failingWrite);
         datastore->SyncProtectedList(batch);
      }
      const ListFile file = OnDisk();
      ASSERT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(c.headerWritten ? 6u : 4u, file.version);
      const std::map<std::string, Change> left = Pending();
      EXPECT_EQ(3 - c.finished, left.size());
      // The batch's order: only a prefix of it is finished.
      for (size_t i = 0; i < batch.size(); ++i) {
         EXPECT_EQ(i >= c.finished, left.count(batch[i]->cfgPath) != 0) << batch[i]->cfgPath;
      }
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         // The index in memory follows the finished changes: x appears once the first change is
         // done, and a disappears once the second is.
         EXPECT_EQ(c.finished >= 1, list->pathToIndex.count(VmPath("x")) != 0);
         EXPECT_EQ(c.finished < 2, list->pathToIndex.count(VmPath("a")) != 0);
      }
      // A write that went through proves the lock; none leaves the verification due.
      EXPECT_EQ(c.failingWrite == 1, VerifyDue(list));
      {
         // The sync was called outside an I/O of the datastore. Opening one here and ending it
         // below gives a pending release the moment at which it is carried out.
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->BeginIo();
      }
      EndIo();
      EXPECT_EQ(c.failingWrite == 0, datastore->IsLocked()) << "a failed write releases the datastore";
      manager.RunIo();
   }
}

TEST_F(ClusterDatastoreUpdateTest, TheSyncDecidesWhetherTheBatchIsFinished)
{
   struct Case {
      const char* what;
      int fsyncError;
      bool finished;
   };
   const Case cases[] = {
      {"a good sync", 0, true},
      {"a failed sync", EIO, false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      Entry a = OvoTest::ClusterFiles::FullEntry(VmPath("a"));
      Lock({a}, 4);
      // The file's bytes before the sync; comparing them afterwards shows that no record and no
      // header was written.
      const std::string before = OvoTest::ClusterFiles::ReadBytes(listPath);
      // An update with a's own values: nothing to write, the sync still runs.
      Change same(new VmProtectionChange);
      same->cfgPath = VmPath("a");
      same->memReservation.Carry(*a.memReservation);
      same->stmVMFailoverPreferredHostId.Carry(*a.stmVMFailoverPreferredHostId);
      datastore->QueueVmProtectionChange(same);
      std::map<std::string, Change> pending = Pending();
      ASSERT_EQ(1u, pending.size());
      const ClusterDatastore::ChangeBatch batch{pending.begin()->second};

      OvoTest::ClusterFiles::SyscallGate gate;
      // The sync needs a thread of its own, because its fsync stays blocked until this thread
      // answers the trapped call.
      std::thread pass([&] {
         OvoTest::YoxThreadContext context;
         if (gate.TrapThisThread({SYS_fsync})) {
            datastore->SyncProtectedList(batch);
         }
      });
      ASSERT_TRUE(gate.WaitTrapped()) << "this kernel refuses the seccomp listener";
      OvoTest::ClusterFiles::SyscallGate::Call call;
      const bool synced = gate.Next(call);
      // The trapped call has to be answered before the join, since the other thread cannot return
      // from the sync until then.
      if (synced) {
         if (c.fsyncError != 0) {
            gate.Fail(call, c.fsyncError);
         } else {
            gate.Let(call);
         }
      }
      pass.join();
      ASSERT_TRUE(synced) << "the pass syncs the file";
      EXPECT_EQ(before, OvoTest::ClusterFiles::ReadBytes(listPath)) << "no record written";
      EXPECT_EQ(c.finished, Pending().empty()) << "a failed sync leaves the change pending";
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->BeginIo();
      }
      EndIo();
      EXPECT_EQ(c.finished, datastore->IsLocked()) << "a failed sync releases the datastore";
      manager.RunIo();
   }
}

TEST_F(ClusterDatastoreUpdateTest, TheFirstPassOfAListVerifiesEveryVmAgainstTheInventory)
{
   Ref<ProtectedListInfo> list = Lock({Vm(VmPath("a"), 10), Vm(VmPath("b"), 20), Vm(VmPath("c"), 30)}, 2);
   // Clears the mark that the list's VMs were compared with the inventory, so the next pass
   // compares them again.
   list->allVmsVerified = false;
   // Differs from the list in two values, memory (11 against 10) and fault-domain id, and both
   // must be taken over.
   Entry a = Vm(VmPath("a"), 11);
   a.vmFdId = "fd-a";
   InInventory(a);
   InInventory(Vm(VmPath("b"), 20));
   // The inventory says 33 for c and the list 30. Since a change for c is already pending, the
   // verification must not queue one of its own, and the 30 stays.
   Entry c = Vm(VmPath("c"), 33);
   InInventory(c);
   // A change pending for c keeps its place.
   Change pendingC(new VmProtectionChange);
   pendingC->cfgPath = VmPath("c");
   // Carries the CPU reservation alone, so c's other values are to stay as the list has them.
   pendingC->cpuReservation.Carry(Lattix::Optional<int64_t>(500));
   datastore->QueueVmProtectionChange(pendingC);

   OvoTest::CapturedLog log;
   Pass();
   const ListFile file = OnDisk();
   ASSERT_TRUE(file.Valid()) << file.Problems();
   EXPECT_EQ(a, *file.slots[0]) << "out of date: the inventory's values";
   EXPECT_EQ(Vm(VmPath("b"), 20), *file.slots[1]);
   Entry keptC = Vm(VmPath("c"), 30);
   keptC.cpuReservation = 500;
   EXPECT_EQ(keptC, *file.slots[2]) << "the pending change, not the verification";
   EXPECT_NE(std::string::npos, log.Text().find("vm " + VmPath("a") + " has out-of-date info"));
   EXPECT_NE(std::string::npos, log.Text().find("vm " + VmPath("c") + " has change already pending"));
   EXPECT_TRUE(list->allVmsVerified);
   EXPECT_TRUE(Pending().empty());
}

// Attribute updates and verifications carry the VM's own, older version: the
// header keeps the list's version, also when the table grows.
TEST_F(ClusterDatastoreUpdateTest, AnAttributeUpdateNeverLowersTheListVersion)
{
   struct Case {
      const char* what;
      // New VMs queued at this version besides a's attribute update; none: 0.
      std::vector<std::string> added;
      uint64_t addedVersion;
      uint64_t version;
      uint32_t count;
   };
   // The list starts at version 7 with one free slot. Two VMs at version 3 fill it and grow the
   // table to 3 slots, yet the header stays at 7. One VM at version 8 fits in the free slot and
   // raises the header to 8.
   const Case cases[] = {
      {"an attribute update alone", {}, 0, 7, 2},
      {"older new VMs that grow the table", {"x", "y"}, 3, 7, 3},
      {"a newer new VM", {"x"}, 8, 8, 2},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      datastore = Make(1);
      Ref<ProtectedListInfo> list = Lock({Vm(VmPath("a"), 10), std::nullopt}, 7);
      // Gives a's slot a version below the list's 7, so a header that took over the VM's version
      // would show up as 3.
      list->slots[0]->version = 3;
      Change update(new VmProtectionChange);
      update->cfgPath = VmPath("a");
      update->memReservation.Carry(Lattix::Optional<int64_t>(11));
      datastore->QueueVmProtectionChange(update);
      for (const std::string& name : c.added) {
         InInventory(Vm(VmPath(name), 1));
         QueueProtect(VmPath(name), c.addedVersion);
      }
      Pass();
      const ListFile file = OnDisk();
      ASSERT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(c.version, file.version);
      EXPECT_EQ(c.count, file.count);
      EXPECT_EQ(Vm(VmPath("a"), 11), *file.slots[0]);
      // The version held in memory must match the one in the header after the pass.
      EXPECT_EQ(static_cast<int64_t>(c.version), list->protectionListVersion);
      EXPECT_TRUE(Pending().empty());
   }
}

} // namespace
