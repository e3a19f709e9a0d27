/*
 * Tests how a master takes a datastore's lock through a slave host, seen from both ends. On the
 * master a step sends an acquire request, and the slave's reply then settles the lock; on the
 * slave the request queues I/O, and once that has run the list goes back over the master's
 * connection. An instanceId ties a release to its attempt, and the connection a message came on
 * decides whether it is from the right peer. Two tests run both ends over one directory and carry
 * the messages across themselves, so the order in which they hand them on is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "tests/agent/cluster/datastore/ProxyTestSupport.h"

namespace {

namespace Files = OvoTest::ClusterFiles;
using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterManager;
using Lattix::Ref;

// The helpers take messages off a loopback link and decode them. They use EXPECT and not ASSERT
// because they return values, so after a failure the caller goes on with whatever was decoded.
class Proxy : public OvoTest::ProxyFixture {
protected:
   // The one message sent on the link since the last read.
   static OvoTest::LoopbackLink::Message Only(OvoTest::LoopbackLink& link)
   {
      std::vector<OvoTest::LoopbackLink::Message> sent = link.Drain();
      EXPECT_EQ(1u, sent.size());
      // With nothing sent, front() would be undefined on the empty vector. An empty message is
      // returned instead, and the failed count above marks the test.
      return sent.empty() ? OvoTest::LoopbackLink::Message() : sent.front();
   }

   static Files::CodeAndPath DecodeCodeAndPath(const OvoTest::LoopbackLink::Message& message)
   {
      Files::CodeAndPath decoded;
      std::string problem;
      EXPECT_EQ(Files::kCodeAndPathSize, message.payload.size());
      EXPECT_TRUE(Files::DecodeCodeAndPath(message.payload, decoded, problem)) << problem;
      return decoded;
   }

   static Files::AcquireReply DecodeReply(const OvoTest::LoopbackLink::Message& message)
   {
      Files::AcquireReply decoded;
      std::string problem;
      EXPECT_EQ(Files::kAcquireReplyType, message.type);
      EXPECT_TRUE(Files::DecodeAcquireReply(message.payload, decoded, problem)) << problem;
      return decoded;
   }

   // Throws away queued I/O without running it. Both ends of a two-sided test queue on the same
   // manager, so the update pass a master queues on getting its list would otherwise run at the
   // next RunIo meant for the slave.
   void ClearIo()
   {
      std::lock_guard<std::mutex> guard(manager.lock);
      manager.io.clear();
   }
};

// Each attempt carries the next instanceId, the acquisition's flag and the
// I/O-error flag; the reply settles the lock state.
TEST_F(Proxy, EachRequestCarriesAFreshInstanceIdAndTheReplySettlesTheLock)
{
   // One datastore goes through all four attempts, so the rows build on each other and their order
   // matters: the instanceIds count from 1 to 4, and the third request has its retry flag because
   // of the second reply's EIO.
   Ref<ClusterDatastore> datastore = Make(1);
   Slave a = MakeSlave("host-a");
   datastore->AddMountHost(a.record, true);
   struct Attempt {
      const char* what;
      // The list stays with the datastore once set, so the rows after the second still ask for the
      // file without the condition that a list exists, though they set none themselves.
      bool setList;
      // The clock moves before the step. After the reply with the I/O error the next request is
      // expected a minute later, while the other rows send theirs with no wait.
      int64_t waitSeconds;
      Files::Acquire request;
      // The reply's result decides the reported state. Results 3 and 5 leave it undetermined, 8
      // means the file has no VM list and reports LOCK_OTHER, and 0 locks the datastore here.
      int32_t result;
      int32_t error;
      int32_t state;
      std::string line;
   };
   const std::string path = root.Path();
   const Attempt attempts[] = {
      {"no list wanted: only if a list exists", false, 0, {1, true, false, path}, 3, 0,
       ClusterManager::LOCK_UNDETERMINED, "Datastore acquisition failed for " + path + " at host-a err 0"},
      {"a list names a VM", true, 0, {2, false, false, path}, 5, EIO, ClusterManager::LOCK_UNDETERMINED,
       "Datastore acquisition failed for " + path + " at host-a err 5"},
      {"after the I/O error: on the retry queue", false, 60, {3, false, true, path}, 8, 0, ClusterManager::LOCK_OTHER,
       "Datastore " + path + " has no vm list"},
      {"an empty list is a list", false, 0, {4, false, false, path}, 0, 0, ClusterManager::LOCKED_HERE, ""},
   };
   for (const Attempt& attempt : attempts) {
      SCOPED_TRACE(attempt.what);
      if (attempt.setList) {
         datastore->SetProtectList(ProtectList({VmPath("vm1")}), false);
      }
      clock.Advance(attempt.waitSeconds * kSecond);
      // Cleared per attempt, so that the single report checked below belongs to this reply.
      manager.lockReports.clear();
      std::vector<OvoTest::LoopbackLink::Message> sent;
      Step(*datastore);
      sent = a.link->Drain();
      ASSERT_EQ(1u, sent.size());
      EXPECT_EQ(Files::kAcquireType, sent[0].type);
      EXPECT_EQ(Files::kAcquireSize, sent[0].payload.size());
      Files::Acquire request;
      std::string problem;
      ASSERT_TRUE(Files::DecodeAcquire(sent[0].payload, request, problem)) << problem;
      EXPECT_EQ(attempt.request, request);
      EXPECT_TRUE(datastore->IsAcquiring());

      // A list goes with a successful reply alone. It has no slots but is not null, which is the
      // difference the last row tests.
      Ref<ClusterDatastore::ProtectedListInfo> list = attempt.result == 0 ? MakeList({}, 6) : nullptr;
      EXPECT_EQ(attempt.result, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), attempt.result,
                                                                         attempt.error, path, list));
      EXPECT_FALSE(datastore->IsAcquiring());
      EXPECT_EQ(attempt.result == 0, datastore->IsLocked());
      ASSERT_EQ(1u, manager.lockReports.size());
      EXPECT_EQ(attempt.state, manager.lockReports[0].state);
      // The error of the latest reply replaces the one before: EIO after the second attempt, 0
      // again after the third, and so no retry flag in the fourth request.
      EXPECT_EQ(attempt.error, datastore->GetIOError());
      if (!attempt.line.empty()) {
         EXPECT_NE(std::string::npos, log.Text().find(attempt.line)) << log.Text();
      }
   }
   // The empty list is installed and its update pass queued.
   EXPECT_EQ(1u, manager.QueuedIoCount());
   // The slave that carried the successful attempt is recorded, although its earlier reply was an
   // I/O error.
   EXPECT_EQ("host-a", datastore->GetIoSuccessSlave());
}

// The slave that read the list may have freed a damaged slot of it: a list
// acquired through a slave is reconciled with the management server's list
// whatever its version, so a VM that slot held is protected again.
TEST_F(Proxy, AListAcquiredThroughASlaveIsReconciledWhateverItsVersion)
{
   // The server's list has version 5 and names both VMs. In the first row the file's list is newer
   // at 7, so vm1 stays as it is, but vm2 has no slot and gets a protect all the same. In the
   // second row the file is older at 3, and both VMs are queued.
   const std::string vm1 = VmPath("vm1");
   const std::string vm2 = VmPath("vm2");
   struct Case {
      const char* what;
      int64_t listVersion;
      std::vector<std::string> slots;
      // The VMs the reconciliation queues a protect for.
      std::vector<std::string> protects;
   };
   const Case cases[] = {
      // vm1's record is newer than the server's list: left as it is.
      {"a newer list missing a VM of the server's", 7, {vm1, ""}, {vm2}},
      {"an older list", 3, {vm1, ""}, {vm1, vm2}},
      {"a newer list with every VM", 7, {vm1, vm2}, {}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(1);
      Slave a = MakeSlave("host-a");
      datastore->AddMountHost(a.record, true);
      // Version 5 and complete. It must be set before the reply arrives, because the
      // reconciliation happens when the slave's list is installed.
      Ref<Ivex::Cluster::DWProtectList> serverList(new Ivex::Cluster::DWProtectList(5, true));
      serverList->vms[vm1] = true;
      serverList->vms[vm2] = true;
      datastore->SetProtectList(serverList, false);
      // A reply counts only while a request is out, so the request has to be sent through this
      // slave first.
      RequestThrough(*datastore, a);
      ASSERT_EQ(0, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), 0, 0, root.Path(),
                                                            MakeList(c.slots, c.listVersion)));
      std::vector<std::string> protects;
      for (const auto& pending : datastore->GetPendingChangesForTest()) {
         // Pending changes of other kinds are passed over, as the rows name the protects alone.
         if ((pending.second->flags & VmProtectionChange::kProtect) != 0) {
            protects.push_back(pending.first);
         }
      }
      EXPECT_EQ(c.protects, protects);
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      // The update pass queued with the list is not run in this test, so the update is ended by
      // hand, under the datastore lock, before the row's datastore goes away.
      datastore->EndProtectedListUpdate(true);
   }
}

// Nor can the slave's reply tell which free slot was damaged: until a
// complete list is reconciled, a new VM goes to a new slot, so that the
// damage still forces the next reader's reconciliation. A partial list,
// newer than the file, does not settle it.
TEST_F(Proxy, AListAcquiredThroughASlaveGivesNoFreeSlotToANewVmBeforeACompleteList)
{
   // The slave's list has vm1 in slot 0 and a free slot 1. With the partial list vm3 must go to a
   // new slot 2, which makes three records; with the complete list it may take slot 1, which makes
   // two.
   const std::string vm1 = VmPath("vm1");
   const std::string vm3 = VmPath("vm3");
   struct Case {
      const char* what;
      // What counts is completeness and not the version: the partial list is at 8, above the
      // file's 7, and does not free the slot, while the complete one at 5 is below it and does.
      bool full;
      int64_t version;
      // The slot of vm3's record in the request to the slave.
      int32_t slot;
      int32_t numRecords;
   };
   const Case cases[] = {
      {"a partial list only", false, 8, 2, 3},
      {"a complete list", true, 5, 1, 2},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(1);
      Slave a = MakeSlave("host-a");
      datastore->AddMountHost(a.record, true);
      Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(c.version, c.full));
      if (c.full) {
         // A complete list has to name the VM that is already in the file, so that vm3 is the
         // single VM the two differ in.
         list->vms[vm1] = true;
      }
      list->vms[vm3] = true;
      datastore->SetProtectList(list, false);
      RequestThrough(*datastore, a);
      ASSERT_EQ(0, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), 0, 0, root.Path(),
                                                            MakeList({vm1, ""}, 7)));
      // Runs the queued update pass. As the slave holds the file, the pass ends in a message to
      // that slave and not in a local write.
      manager.RunIo();
      std::vector<OvoTest::LoopbackLink::Message> sent = a.link->Drain();
      ASSERT_EQ(1u, sent.size());
      Files::ProtectionChange request;
      std::string problem;
      ASSERT_TRUE(Files::DecodeProtectionChange(sent[0].payload, request, problem)) << problem;
      EXPECT_EQ(c.numRecords, request.numRecords);
      // Looked for by path, since the request can hold records besides the one for vm3. The flag
      // keeps the test from passing when vm3 is not among them.
      bool found = false;
      for (const Files::ProtectionRecord& record : request.records) {
         if (record.vm.cfgPath == vm3) {
            found = true;
            EXPECT_EQ(c.slot, record.slot);
         }
      }
      EXPECT_TRUE(found);
      std::istringstream done(" 1");
      // The change stays in progress until the slave answers. The reply is fed in here so that the
      // row ends with no I/O open, which is read under the datastore lock.
      datastore->ProcessProtectionChangeReply(a.link->Connection(), done);
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(datastore->HasIoInProgress());
   }
}

// An attempt whose message cannot be sent ends at once. The time of the try is still recorded, so
// the next one is measured from the failure, and no lock holder is left behind.
TEST_F(Proxy, AFailedRequestLeavesTheDatastoreToTheRetryTime)
{
   Ref<ClusterDatastore> datastore = Make(1);
   Ref<OvoTest::CapturingConnection> broken(new OvoTest::CapturingConnection);
   // Every send on this connection fails, so the request is lost before a slave could act on it.
   broken->sendFails = true;
   Ref<Ivex::Cluster::ClusterSlave> slave = slaves.Make("host-a", broken.Get());
   datastore->AddMountHost(slave, true);
   Step(*datastore);
   EXPECT_FALSE(datastore->IsAcquiring());
   EXPECT_NE(std::string::npos, log.Text().find("AcquireViaSlave: Exception sending to host-a: ")) << log.Text();
   EXPECT_EQ(clock.GetMonotonicTimeMicros(), datastore->GetLastAcquireTryTime());
   std::string holder;
   EXPECT_FALSE(datastore->GetLockHolderHost(holder));
   // No reply can count: there is no proxy.
   EXPECT_EQ(1, datastore->SlaveDatastoreAcquireComplete(broken.Get(), 0, 0, root.Path(), MakeList({}, 1)));
   EXPECT_FALSE(datastore->IsLocked());
}

// Replies carry no instanceId: only the proxy's, during an acquisition, counts.
TEST_F(Proxy, AReplyCountsOnlyFromTheProxyOfARunningAcquisition)
{
   // Each row brings the datastore into one state and then delivers the same tempting reply:
   // success with a list of version 9. It must return 1 and change neither the lock nor the
   // acquisition.
   struct Case {
      const char* what;
      // "none", "acquiring", "released", "locked".
      std::string state;
      bool fromProxy;
      std::string line;
   };
   const Case cases[] = {
      {"no acquisition was ever sent", "none", true, "SlaveDatastoreAcquireComplete: No slave"},
      {"another slave's reply", "acquiring", false, "Slave mismatch"},
      {"a reply after the master released", "released", true, "SlaveDatastoreAcquireComplete: No slave"},
      {"a second reply once locked", "locked", true, "Not acquiring datastore"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(1);
      Slave a = MakeSlave("host-a");
      Slave b = MakeSlave("host-b");
      datastore->AddMountHost(a.record, true);
      datastore->AddMountHost(b.record, false);
      // The other three states all start from a request sent through host-a, and two of them then
      // go one step further.
      if (c.state != "none") {
         datastore->SetProtectList(ProtectList({VmPath("vm1")}), false);
         RequestThrough(*datastore, a);
      }
      if (c.state == "released") {
         // Release is called with the datastore lock held.
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->Release(true);
      } else if (c.state == "locked") {
         ASSERT_EQ(0, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), 0, 0, root.Path(),
                                                               MakeList({VmPath("vm1")}, 4)));
      }
      // Taken just before the reply under test, since the rows start from different states and
      // what matters is that the reply does not move them.
      const bool locked = datastore->IsLocked();
      const bool acquiring = datastore->IsAcquiring();
      std::vector<OvoTest::LoopbackLink::Message> before = a.link->Drain();
      if (c.state == "released") {
         ASSERT_EQ(1u, before.size());
         // RequestThrough has already taken the request off the link, so what remains is the
         // cancel that went out with the release. Its code 1 is the instanceId of this datastore's
         // first attempt.
         EXPECT_EQ((Files::CodeAndPath{1, root.Path()}), DecodeCodeAndPath(before[0]));
         EXPECT_NE(std::string::npos, log.Text().find("Canceling remote acquire of " + root.Path() +
                                                      " on slave host-a"));
      }
      manager.lockReports.clear();
      MsgConnection* from = c.fromProxy ? a.link->Connection() : b.link->Connection();
      // The log is shared by the rows, so the search starts where it ends now. Otherwise a line
      // from an earlier row, such as the repeated "No slave", could satisfy this one.
      const size_t logged = log.Text().size();
      EXPECT_EQ(1, datastore->SlaveDatastoreAcquireComplete(from, 0, 0, root.Path(), MakeList({VmPath("vm2")}, 9)));
      EXPECT_NE(std::string::npos, log.Text().find(c.line, logged)) << log.Text().substr(logged);
      EXPECT_EQ(locked, datastore->IsLocked());
      EXPECT_EQ(acquiring, datastore->IsAcquiring());
      EXPECT_TRUE(manager.lockReports.empty());
   }
}

// The master acts on a lost-lock or released message only from the slave it
// holds the lock through, and on a released one only for the current attempt.
TEST_F(Proxy, LostLockAndReleasedMessagesActOnlyFromTheProxyOfTheLock)
{
   // Type 18 is matched by connection and by instanceId, type 23 by connection alone, as a lost
   // lock brings an errno and no id.
   struct Case {
      const char* what;
      // "idle", "acquiring" (request sent) or "locked".
      std::string before;
      // 18 released (code: instanceId) or 23 lost lock (code: errno).
      int32_t type;
      // The attempt of a new datastore has instanceId 1, so for a released message 1 is the
      // current attempt and 0 an earlier one.
      int32_t code;
      bool fromProxy;
      bool releases;
      std::string line;
   };
   const std::string path = root.Path();
   const Case cases[] = {
      {"a lost lock without a proxy", "idle", 23, EIO, true, false, "No slave"},
      {"a lost lock from another slave", "locked", 23, EIO, false, false, "Slave mismatch"},
      {"a released message of an earlier attempt", "locked", 18, 0, true, false,
       "Instance id mismatch (1 != 0) for datastore " + path},
      {"a released message from another slave", "locked", 18, 1, false, false, "Slave mismatch"},
      {"a released message without a lock", "idle", 18, 1, true, false, "Datastore " + path + " isn't locked"},
      {"released by the proxy", "locked", 18, 1, true, true, "Datastore " + path + " was released by slave"},
      {"a lost lock from the proxy", "locked", 23, EIO, true, true, "Datastore " + path + " ioError 5"},
      {"a lost lock from the proxy while acquiring", "acquiring", 23, EIO, true, true,
       "Still acquiring datastore " + path},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<ClusterDatastore> datastore = Make(1);
      Slave a = MakeSlave("host-a");
      Slave b = MakeSlave("host-b");
      datastore->AddMountHost(a.record, true);
      datastore->AddMountHost(b.record, true);
      // Both hosts are added as mount hosts, so host-a gets an I/O result of 0 on record before
      // the request that has to go through it.
      RecordIo(*datastore, "host-a", 0);
      if (c.before == "locked") {
         LockThrough(*datastore, a, {VmPath("vm1")});
      } else if (c.before == "acquiring") {
         datastore->SetProtectList(ProtectList({VmPath("vm1")}), false);
         // Sends the request and leaves it unanswered, so the message below arrives while the
         // acquisition is still running.
         RequestThrough(*datastore, a);
      }
      manager.lockReports.clear();
      const size_t logged = log.Text().size();
      MsgConnection* from = c.fromProxy ? a.link->Connection() : b.link->Connection();
      if (c.type == 18) {
         datastore->ProcessDatastoreReleased(c.code, from);
      } else {
         datastore->ProcessLostLockMsg(from, c.code);
      }
      EXPECT_NE(std::string::npos, log.Text().find(c.line, logged)) << log.Text().substr(logged);
      // A message that is turned down must leave the state as it was, whether that is locked,
      // acquiring or neither.
      EXPECT_EQ(c.before == "locked" && !c.releases, datastore->IsLocked());
      EXPECT_EQ(c.before == "acquiring" && !c.releases, datastore->IsAcquiring());
      // Only a lock that was held is reported released.
      EXPECT_EQ(c.before == "locked" && c.releases ? 1u : 0u, manager.lockReports.size());
      // The peer's own message ends the lock quietly.
      EXPECT_TRUE(a.link->Drain().empty());
      // Checked for the other slave too: a message from the wrong peer gets no answer.
      EXPECT_TRUE(b.link->Drain().empty());
      if (c.releases && c.type == 23) {
         // The errno of a lost lock is charged to the host it came through, which a plain released
         // message does not do.
         EXPECT_EQ(EIO, Entry(*datastore, "host-a")->ioError);
         EXPECT_EQ("host-a", datastore->GetIoFailSlave());
      }
      if (c.before == "acquiring") {
         // The slave's late answer finds no request.
         EXPECT_EQ(1, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), 0, 0, path,
                                                               MakeList({VmPath("vm1")}, 4)));
         EXPECT_NE(std::string::npos, log.Text().find("SlaveDatastoreAcquireComplete: No slave", logged));
         EXPECT_FALSE(datastore->IsLocked());
      }
   }
}

// A reply through a slave whose mount entry went meanwhile (another record of
// the same host, after a reconnect, was removed): the request is cancelled on
// the slave, which may have taken the file already.
TEST_F(Proxy, AReplyFromAProxyThatNoLongerMountsTheDatastoreCancelsTheRequest)
{
   // The request goes out through the record a.record, and the mount entry for its host is then
   // taken away while the answer is still due. The acquisition goes on until the answer comes, and
   // is given up at that point.
   Ref<ClusterDatastore> datastore = Make(1);
   Slave a = MakeSlave("host-a");
   datastore->AddMountHost(a.record, true);
   datastore->SetProtectList(ProtectList({VmPath("vm1")}), false);
   const Files::Acquire request = RequestThrough(*datastore, a);
   // A second record with the same host name and the same connection. Adding and then removing it
   // leaves the host without a mount entry, although the first record, which the request went
   // through, was not removed itself.
   Ref<Ivex::Cluster::ClusterSlave> again = slaves.Make("host-a", a.link->Connection());
   datastore->AddMountHost(again, true);
   EXPECT_TRUE(datastore->RemoveMountHost(again));
   EXPECT_TRUE(datastore->IsAcquiring());
   manager.lockReports.clear();

   // The connection is the right one and the result is 0, so it is the missing mount entry that
   // makes the reply count for nothing.
   EXPECT_EQ(1, datastore->SlaveDatastoreAcquireComplete(a.link->Connection(), 0, 0, root.Path(),
                                                         MakeList({VmPath("vm1")}, 4)));
   EXPECT_NE(std::string::npos, log.Text().find("Slave host-a no longer mounts datastore " + root.Path()));
   EXPECT_NE(std::string::npos, log.Text().find("Canceling remote acquire of " + root.Path() + " on slave host-a"));
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(datastore->IsAcquiring());
   EXPECT_TRUE(manager.lockReports.empty());
   const OvoTest::LoopbackLink::Message released = Only(*a.link);
   EXPECT_EQ(Files::kReleasedType, released.type);
   // The cancel names the instanceId of the request, because the slave turns down a release whose
   // id is not the one it holds.
   EXPECT_EQ((Files::CodeAndPath{request.instanceId, root.Path()}), DecodeCodeAndPath(released));
}

// A slave that was briefly unreachable keeps its connection and the file it
// holds for the master: the master's release while it is not live still
// reaches it, ahead of the next request on the same connection, so that the
// next attempt finds the file free and both sides agree on the attempt.
TEST_F(Proxy, AProxyReleasedWhileUnreachableIsToldAndReacquiresCleanly)
{
   // Both datastores use the same root, so there is one list file. The slave's takes the actual
   // file lock, and the master's counts as locked through its messages.
   WriteListFile({VmPath("vm1")}, 7);
   Ref<ClusterDatastore> master = Make(1);
   Ref<ClusterDatastore> slave = Make(1);
   Slave a = MakeSlave("host-a");
   // Carries what the slave sends to its master. The other direction goes over a.link, so the
   // messages of the two ends do not mix.
   OvoTest::LoopbackLink toMaster;
   master->AddMountHost(a.record, true);
   master->SetProtectList(ProtectList({VmPath("vm1")}), false);

   // One attempt through the slave: the request carried to the slave's
   // datastore, its reply to the master's.
   auto acquire = [&](const Files::Acquire& request) {
      std::string named;
      // Takes the flags from the decoded request, so the slave sees what the master really sent.
      // The file itself is opened in the RunIo that follows.
      ASSERT_EQ(0, slave->BeginRemoteAcquire(request.instanceId, request.onlyIfProtectedList,
                                             request.useRetryQueue, toMaster.Connection(), named));
      manager.RunIo();
      const OvoTest::LoopbackLink::Message listed = Only(toMaster);
      // The slave's bytes are read with the manager's own reader here, so writer and reader are
      // checked against each other.
      Ivex::Cluster::ClusterManagerImpl::AcquireReply reply;
      ASSERT_TRUE(Ivex::Cluster::ClusterManagerImpl::ReadAcquireDatastoreReply(
         listed.payload.data(), static_cast<uint32_t>(listed.payload.size()), reply));
      ASSERT_EQ(0, master->SlaveDatastoreAcquireComplete(a.link->Connection(), reply.resultCode,
                                                         reply.detailCode, reply.path, reply.list));
      // The list just installed has queued an update pass for the master. It is dropped and the
      // update ended by hand, so that the next RunIo carries out the slave's work alone.
      ClearIo();
      YoxMutex::ScopedLock hold(master->GetDatastoreLock());
      master->EndProtectedListUpdate(true);
   };
   acquire(RequestThrough(*master, a));
   ASSERT_TRUE(master->IsLocked());
   ASSERT_TRUE(IsHeld(ListPath()));

   // The master's loop takes the slave out of Live and stops proxying through it.
   a.record->SetStateForTest(Ivex::Cluster::SLAVE_OVO_UNREACHABLE);
   EXPECT_TRUE(master->RemoveMountHost(a.record));
   // Removing the mount host ends the master's lock at once, but the slave still holds the file
   // until it is told.
   EXPECT_FALSE(master->IsLocked());
   // The same record and connection come back to life, so the release sent while it was away and
   // the next request go through one link.
   a.record->SetStateForTest(Ivex::Cluster::SLAVE_LIVE);
   master->AddMountHost(a.record, true);
   RecordIo(*master, "host-a", 0);
   Step(*master);

   std::vector<OvoTest::LoopbackLink::Message> sent = a.link->Drain();
   // The release of attempt 1 has to come before the request of attempt 2. In the other order the
   // slave would meet the request while it still holds the file, and the release would come too
   // late for it.
   ASSERT_EQ(2u, sent.size());
   ASSERT_EQ(Files::kReleasedType, sent[0].type);
   EXPECT_EQ((Files::CodeAndPath{1, root.Path()}), DecodeCodeAndPath(sent[0]));
   ASSERT_EQ(Files::kAcquireType, sent[1].type);
   Files::Acquire second;
   std::string problem;
   ASSERT_TRUE(Files::DecodeAcquire(sent[1].payload, second, problem)) << problem;
   EXPECT_EQ(2, second.instanceId);

   // The slave handles them in their order.
   slave->ProcessDatastoreReleased(1, toMaster.Connection());
   // Runs the I/O of the release, after which the file is free. Until then the second acquire
   // could not succeed.
   manager.RunIo();
   EXPECT_FALSE(slave->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   acquire(second);
   EXPECT_TRUE(master->IsLocked());
   EXPECT_TRUE(slave->IsLocked());
   EXPECT_TRUE(IsHeld(ListPath()));

   // The master's next release ends the slave's hold of this attempt.
   {
      // The inner block gives the lock back before the messages are read and handed on.
      YoxMutex::ScopedLock hold(master->GetDatastoreLock());
      master->Release(true);
   }
   const OvoTest::LoopbackLink::Message released = Only(*a.link);
   ASSERT_EQ(Files::kReleasedType, released.type);
   const Files::CodeAndPath last = DecodeCodeAndPath(released);
   // The id is that of the second attempt, so the slave accepts the release; with the old 1 it
   // would report a mismatch and keep the file.
   EXPECT_EQ(2, last.code);
   const size_t logged = log.Text().size();
   slave->ProcessDatastoreReleased(last.code, toMaster.Connection());
   manager.RunIo();
   EXPECT_NE(std::string::npos, log.Text().find("Datastore " + root.Path() + " was released by the master", logged));
   EXPECT_FALSE(slave->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
}

// The slave side: the master's request is held until that master releases,
// even a release that arrives while the file is still being opened.
TEST_F(Proxy, TheSlaveHoldsTheLockForItsMasterUntilThatMasterReleases)
{
   // Two connections, one for the master that asked and one for another peer, since the slave
   // tells them apart by connection.
   OvoTest::LoopbackLink master;
   OvoTest::LoopbackLink stranger;
   WriteListFile({VmPath("vm1"), "", VmPath("vm2")}, 5);
   Ref<ClusterDatastore> datastore = Make(1);
   const std::string path = root.Path();
   std::string named;

   // BeginRemoteAcquire only queues the opening, so until RunIo the acquisition is under way. Both
   // releases below arrive in that gap: the stranger's is refused and the master's is kept for
   // later.
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(7, false, false, master.Connection(), named));
   datastore->ProcessDatastoreReleased(7, stranger.Connection());
   EXPECT_NE(std::string::npos, log.Text().find("Slave mismatch"));
   datastore->ProcessDatastoreReleased(7, master.Connection());
   EXPECT_NE(std::string::npos, log.Text().find("Master released datastore " + path +
                                                " that we are still acquiring - deferring release"));
   manager.RunIo();
   ASSERT_EQ(1u, manager.replies.size());
   EXPECT_EQ(20, manager.replies[0].type);
   EXPECT_EQ(master.Connection(), manager.replies[0].connection);
   // The deferred release takes effect when the opening is done. The master then gets the short
   // reply with instanceId 7 and code 0 in place of the list, and the file is not held.
   EXPECT_EQ((std::vector<int32_t>{7, 0}), manager.replies[0].codes);
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));
   EXPECT_TRUE(master.Drain().empty());

   // A new attempt is accepted after the deferred release, so nothing of attempt 7 is left to
   // block it.
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(8, false, false, master.Connection(), named));
   manager.RunIo();
   OvoTest::LoopbackLink::Message sent = Only(master);
   // The size is that of three slots although one of them is free: a free slot takes its room in
   // the message, which keeps the later slots at their index.
   EXPECT_EQ(Files::AcquireReplySize(3), sent.payload.size());
   Files::AcquireReply reply = DecodeReply(sent);
   EXPECT_EQ(0, reply.result);
   EXPECT_EQ(5, reply.version);
   EXPECT_EQ(path, reply.path);
   ASSERT_EQ(3u, reply.slots.size());
   ASSERT_TRUE(reply.slots[0] && reply.slots[2]);
   EXPECT_EQ(VmPath("vm1"), reply.slots[0]->cfgPath);
   EXPECT_FALSE(reply.slots[1]);
   EXPECT_EQ(VmPath("vm2"), reply.slots[2]->cfgPath);
   EXPECT_TRUE(datastore->IsLocked());
   EXPECT_TRUE(IsHeld(ListPath()));
   // While the lock is held, a further request is refused with 3. It does not replace the holding
   // attempt, whose id is still 8 in the mismatch line below.
   EXPECT_EQ(3, datastore->BeginRemoteAcquire(9, false, false, master.Connection(), named));

   struct Release {
      int32_t instanceId;
      MsgConnection* from;
      bool releases;
      std::string line;
   };
   // The accepted release stands last, because it ends the lock the two refused ones must leave in
   // place.
   const Release releases[] = {
      {7, master.Connection(), false, "Instance id mismatch (8 != 7) for datastore " + path},
      {8, stranger.Connection(), false, "Slave mismatch"},
      {8, master.Connection(), true, "Datastore " + path + " was released by the master"},
   };
   for (const Release& release : releases) {
      SCOPED_TRACE(release.line);
      const size_t logged = log.Text().size();
      datastore->ProcessDatastoreReleased(release.instanceId, release.from);
      // Closing the file is queued as I/O, so it has to run before the file's lock is checked.
      manager.RunIo();
      EXPECT_NE(std::string::npos, log.Text().find(release.line, logged)) << log.Text().substr(logged);
      EXPECT_EQ(!release.releases, datastore->IsLocked());
      EXPECT_EQ(!release.releases, IsHeld(ListPath()));
   }
   EXPECT_TRUE(master.Drain().empty()) << "the master's own release is not echoed";
   EXPECT_TRUE(manager.lockReports.empty()) << "a lock held for the master is not this host's";
}

// The reply is 536 bytes and 856 per slot; one over the transport's 2,000,000
// bytes would make the master drop the slave's connection at every attempt:
// such a list fails the acquisition.
TEST_F(Proxy, TheListReplyGrowsBySlotAndOneTooLargeForAMessageFailsTheAcquisition)
{
   // By those sizes 2335 slots give 536 + 2335 * 856 = 1,999,296 bytes, which fits, and one slot
   // more gives 2,000,152, which does not.
   OvoTest::LoopbackLink master;
   struct Case {
      size_t slots;
      bool fits;
   };
   const Case cases[] = {{0, true}, {2335, true}, {2336, false}};
   for (const Case& c : cases) {
      SCOPED_TRACE(c.slots);
      // Empty names make free slots. Naming just the first and the last keeps the file simple and
      // still shows that the reply reaches its final slot.
      std::vector<std::string> vms(c.slots);
      if (c.slots != 0) {
         vms.front() = VmPath("vm1");
         vms.back() = VmPath("vm2");
      }
      WriteListFile(vms, 3);
      Ref<ClusterDatastore> datastore = Make(1);
      std::string named;
      // The manager serves all rows, so short replies of an earlier row must not be counted in
      // this one.
      manager.replies.clear();
      ASSERT_EQ(0, datastore->BeginRemoteAcquire(1, false, false, master.Connection(), named));
      manager.RunIo();
      if (!c.fits) {
         // No part of the list is sent. The master gets the short failure reply, and the slave
         // does not keep a lock that the master would know nothing of.
         EXPECT_TRUE(master.Drain().empty());
         ASSERT_EQ(1u, manager.replies.size());
         EXPECT_EQ((std::vector<int32_t>{1, 0}), manager.replies[0].codes);
         EXPECT_FALSE(datastore->IsLocked());
         EXPECT_FALSE(IsHeld(ListPath()));
         EXPECT_NE(std::string::npos, log.Text().find("Protected list of 2336 slots for " + root.Path() +
                                                      " does not fit in a message to the master"));
         continue;
      }
      OvoTest::LoopbackLink::Message sent = Only(master);
      EXPECT_EQ(Files::kFrameHeaderSize + Files::AcquireReplySize(c.slots), sent.frameSize);
      EXPECT_LE(sent.frameSize, Files::kMaxFrameSize);
      Files::AcquireReply reply = DecodeReply(sent);
      ASSERT_EQ(c.slots, reply.slots.size());
      EXPECT_TRUE(c.slots == 0 || reply.slots.back());
      EXPECT_TRUE(manager.replies.empty());
      // The next row writes and locks the same file, so the lock has to be gone by then.
      ReleaseNow(*datastore);
   }
}

// The whole exchange on real connections, each side a datastore of its own
// over one directory: the master's request, the slave's list, and the lost
// lock the slave reports when it can no longer prove its lock.
TEST_F(Proxy, RequestListAndLostLockTravelBetweenMasterAndSlave)
{
   // Follows one attempt from the request to the lost lock. The slave's datastore locks the file,
   // and the master's learns of that, and later of its loss, from the messages alone.
   WriteListFile({VmPath("vm1"), VmPath("vm2")}, 7);
   Ref<ClusterDatastore> master = Make(1);
   Ref<ClusterDatastore> slave = Make(1);
   Slave a = MakeSlave("host-a");
   OvoTest::LoopbackLink toMaster;
   master->AddMountHost(a.record, true);

   const Files::Acquire request = RequestThrough(*master, a);
   std::string named;
   // The id and both flags come from the decoded request. The same id must return in the slave's
   // later messages about this attempt.
   ASSERT_EQ(0, slave->BeginRemoteAcquire(request.instanceId, request.onlyIfProtectedList, request.useRetryQueue,
                                          toMaster.Connection(), named));
   manager.RunIo();
   OvoTest::LoopbackLink::Message listed = Only(toMaster);
   ASSERT_EQ(Files::kAcquireReplyType, listed.type);
   ASSERT_EQ(Files::AcquireReplySize(2), listed.payload.size());
   Ivex::Cluster::ClusterManagerImpl::AcquireReply reply;
   ASSERT_TRUE(Ivex::Cluster::ClusterManagerImpl::ReadAcquireDatastoreReply(
      listed.payload.data(), static_cast<uint32_t>(listed.payload.size()), reply));
   // Reports made before this point do not matter; the one counted below comes from the master
   // taking the lock.
   manager.lockReports.clear();
   EXPECT_EQ(0, master->SlaveDatastoreAcquireComplete(a.link->Connection(), reply.resultCode, reply.detailCode,
                                                      reply.path, reply.list));
   ASSERT_TRUE(master->IsLocked());
   ASSERT_EQ(1u, manager.lockReports.size());
   EXPECT_EQ(ClusterManager::LOCKED_HERE, manager.lockReports[0].state);
   std::string holder;
   ASSERT_TRUE(master->GetLockHolderHost(holder));
   // The master names the slave as the holder, although it reports the lock as its own with
   // LOCKED_HERE.
   EXPECT_EQ("host-a", holder);
   // The master's update pass is not wanted here. Left in the queue, it would run with the slave's
   // I/O further down.
   ClearIo();
   {
      YoxMutex::ScopedLock hold(master->GetDatastoreLock());
      master->EndProtectedListUpdate(true);
   }
   EXPECT_TRUE(IsHeld(ListPath()));

   // Without the kernel library the slave cannot prove its lock.
   clock.Advance(31 * kSecond);
   // The check runs on the slave after the clock has moved on, and the I/O it queues must run
   // before the messages and the file are looked at.
   slave->CheckLockAsSlave();
   manager.RunIo();
   std::vector<OvoTest::LoopbackLink::Message> reported = toMaster.Drain();
   ASSERT_FALSE(reported.empty());
   // The lost lock has to come first, as it carries the errno the master records. Releases may
   // follow it, as long as they name this attempt.
   ASSERT_EQ(Files::kLostLockType, reported[0].type);
   const Files::CodeAndPath lost = DecodeCodeAndPath(reported[0]);
   EXPECT_EQ(root.Path(), lost.path);
   EXPECT_NE(0, lost.code);
   for (size_t index = 1; index < reported.size(); ++index) {
      EXPECT_EQ(Files::kReleasedType, reported[index].type);
      EXPECT_EQ(request.instanceId, DecodeCodeAndPath(reported[index]).code);
   }
   EXPECT_FALSE(slave->IsLocked());
   EXPECT_FALSE(IsHeld(ListPath()));

   manager.lockReports.clear();
   // The master takes the code as it came from the slave and stores it as the I/O error of host-a,
   // so its later choices can take it into account.
   master->ProcessLostLockMsg(a.link->Connection(), lost.code);
   EXPECT_FALSE(master->IsLocked());
   ASSERT_EQ(1u, manager.lockReports.size());
   // The master held the lock until now, so its loss is reported, once.
   EXPECT_EQ(ClusterManager::UNLOCKED, manager.lockReports[0].state);
   EXPECT_EQ(lost.code, Entry(*master, "host-a")->ioError);
   EXPECT_TRUE(a.link->Drain().empty()) << "the slave let go already";
}

} // namespace
