#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/ClusterDatastoreRecords.h"
#include "agent/cluster/datastore/ClusterFileIO.h"
#include "agent/cluster/msg/MsgLib.h"
#include "agent/common/OvoUtil.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"
#include "tests/support/PeerLink.h"
#include "tests/support/clusterfiles/ClusterFiles.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"

namespace {

using Ivex::Cluster::ClusterDatastore;
using Ivex::Cluster::ClusterFileIO;
using Ivex::Cluster::ClusterSlave;
using Lattix::Ref;
namespace Files = OvoTest::ClusterFiles;

// The debug manager's write tag, enabled for the n-th write only (counted from 1).
class FailingWrite : public ClusterFileIO::DebugTagSource {
public:
   FailingWrite(int failing, const char* errorName) : failing_(failing)
   {
      data_ = Ivex::ClusterFileIODebugData::Create();
      data_->SetWriteErrorCode(errorName);
      ClusterFileIO::SetDebugTagSource(this);
   }
   ~FailingWrite() { ClusterFileIO::SetDebugTagSource(nullptr); }

   bool IsTagEnabled(const std::string& tag) override
   {
      return tag == "ClusterFileIO_WritesFail" && ++writes_ == failing_;
   }
   void GetTagData(const std::string&, Ref<Ivex::DebugData>& out) override { out = data_.Get(); }

private:
   const int failing_;
   int writes_ = 0;
   Ref<Ivex::ClusterFileIODebugData> data_;
};

// A real peer connection on loopback TLS: the agent's end for a slave
// record, the test's end reading what the master sends.
class ProxyPeer : public OvoTest::PeerLink {
public:
   ProxyPeer() : PeerLink("host-2") {}

   // One whole message as the slave reads it off the wire.
   bool Read(int32_t& type, std::string& payload, std::string& problem)
   {
      std::string header = ReadExactly(Files::kFrameHeaderSize);
      if (header.size() != Files::kFrameHeaderSize) {
         problem = "the stream ended";
         return false;
      }
      const uint32_t total = Files::Get<uint32_t>(header, 0);
      if (total < Files::kFrameHeaderSize || total > Files::kMaxFrameSize) {
         problem = "frame length " + std::to_string(total);
         return false;
      }
      return Files::Unframe(header + ReadExactly(total - Files::kFrameHeaderSize), type, payload, problem);
   }
};

class ClusterDatastoreRemoteTest : public OvoTest::DatastoreFixture {
protected:
   // The stream of a reply or request after its path, as the cluster manager hands it on.
   static std::shared_ptr<std::istream> AfterPath(const std::string& text)
   {
      std::shared_ptr<std::istream> stream(new std::istringstream(text));
      std::string path;
      EXPECT_TRUE(Ivex::ReadString(*stream, path)) << text;
      return stream;
   }

   // Slave side: the list file written by the test's encoder, opened and held
   // as an acquisition for master leaves it.
   Ref<ClusterDatastore> HeldForMaster(const Files::Slots& slots, uint64_t version,
                                       const Ref<OvoTest::CapturingConnection>& master)
   {
      listPath_ = MakeAgentDirectory() + "/" + Files::kProtectedListFileName;
      Files::WriteBytes(listPath_, Files::EncodeListFile(version, slots));
      Ref<ClusterDatastore> datastore = Make(1);
      std::string path;
      EXPECT_EQ(0, datastore->BeginRemoteAcquire(1, false, false, master.Get(), path));
      manager.io.clear();
      std::vector<std::string> paths;
      for (const auto& slot : slots) {
         paths.push_back(slot ? slot->cfgPath : std::string());
      }
      slaveList_ = MakeList(paths, static_cast<int64_t>(version));
      slaveList_->path = listPath_;
      EXPECT_EQ(0, ClusterFileIO::GetInstance()->OpenFile(listPath_, O_RDWR | ClusterFileIO::kHostLockFlag, 0,
                                                          slaveList_->file));
      datastore->InstallProtectedListForTest(slaveList_);
      return datastore;
   }

   void CloseSlaveFile()
   {
      if (slaveList_ && slaveList_->file) {
         slaveList_->file->Close();
      }
   }

   // Master side: a list without a file reached through slave.
   Ref<ClusterDatastore> ProxiedThrough(const Ref<ClusterSlave>& slave, const std::vector<std::string>& vms,
                                        int64_t version)
   {
      Ref<ClusterDatastore> datastore = Make(1);
      datastore->AddMountHost(slave, true);
      masterList_ = MakeList(vms, version);
      masterList_->allVmsVerified = true;
      datastore->InstallProtectedListForTest(masterList_, slave);
      return datastore;
   }

   // One update pass as the lock life cycle starts it.
   static void Pass(ClusterDatastore& datastore)
   {
      {
         YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
         datastore.BeginIo();
      }
      datastore.UpdateProtectedList();
   }

   static Ref<VmProtectionChange> Unprotect(const std::string& vmPath, uint64_t version)
   {
      Ref<VmProtectionChange> change(new VmProtectionChange);
      change->cfgPath = vmPath;
      change->version = version;
      change->flags = VmProtectionChange::kUnprotect;
      return change;
   }

   // A master's type-21 request that protects a at version 6.
   Files::ProtectionChange ProtectAAtVersion6()
   {
      Files::ProtectionChange request;
      request.path = root.Path();
      request.numRecords = 1;
      Files::ProtectionRecord record;
      record.vm.cfgPath = VmPath("a");
      record.protect = true;
      record.version = 6;
      request.records = {record};
      return request;
   }

   std::string listPath_;
   Ref<ProtectedListInfo> slaveList_;
   Ref<ProtectedListInfo> masterList_;
};

TEST_F(ClusterDatastoreRemoteTest, RequestTextFollowsTheLayoutAndStopsAtTheTransportBound)
{
   std::list<Ref<ClusterDatastore::RemoteUpdate>> updates{
      new ClusterDatastore::RemoteUpdate(Unprotect("/d/a/b", 7), nullptr, 2, false)};
   std::ostringstream records;
   EXPECT_EQ(1u, ClusterDatastore::WriteProtectionChangeRecords(4, updates, 1000, records));
   Ref<MsgLib::Msg> message = Ivex::Cluster::ClusterManagerImpl::MakeProtectionChangeMsg("/d", false, records.str());
   EXPECT_EQ("2 /d 0 4 1 6 /d/a/b 2 0 7", std::string(message->GetData(), message->GetDataLength()));

   // A protect carries every value; an unset string travels as length 0.
   Ref<VmProtectionState> full = ProtectedState(9);
   full->memReservation = 1024;
   full->cpuReservation = 2000;
   full->staticMemOverhead = 77;
   full->vmFdId = std::string("fd-1");
   full->stmVMFailoverPreferredHostId = std::string("host-7");
   full->stmStartTimeUSecs = 123456789;
   full->agentVmType = 2;
   full->pmemFailoverEnabled = 1;
   Ref<VmProtectionChange> protectFull(new VmProtectionChange);
   protectFull->cfgPath = "/d/f/f.cfg";
   protectFull->version = 9;
   protectFull->flags = VmProtectionChange::kProtect;
   Ref<VmProtectionChange> protectBare(new VmProtectionChange);
   protectBare->cfgPath = "/d/e/e.cfg";
   protectBare->version = 9;
   protectBare->flags = VmProtectionChange::kProtect;
   updates.push_back(new ClusterDatastore::RemoteUpdate(protectFull, full, 0, false));
   updates.push_back(new ClusterDatastore::RemoteUpdate(protectBare, ProtectedState(9), 3, true));
   std::ostringstream all;
   EXPECT_EQ(3u, ClusterDatastore::WriteProtectionChangeRecords(4, updates, 100000, all));
   message = Ivex::Cluster::ClusterManagerImpl::MakeProtectionChangeMsg("/d", true, all.str());
   Files::ProtectionChange decoded;
   std::string problem;
   ASSERT_TRUE(Files::DecodeProtectionChange(std::string(message->GetData(), message->GetDataLength()), decoded,
                                             problem))
      << problem;
   EXPECT_EQ("/d", decoded.path);
   EXPECT_TRUE(decoded.ioError);
   EXPECT_EQ(4, decoded.numRecords);
   ASSERT_EQ(3u, decoded.records.size());
   Files::Entry expected = Files::FullEntry("/d/f/f.cfg");
   EXPECT_TRUE(decoded.records[1].protect);
   EXPECT_EQ(9, decoded.records[1].version);
   EXPECT_EQ(expected, decoded.records[1].vm);
   Files::Entry bare;
   bare.cfgPath = "/d/e/e.cfg";
   EXPECT_EQ(bare, decoded.records[2].vm);
   EXPECT_EQ(3, decoded.records[2].slot);

   // Only the leading records that fit: the count says how many.
   const size_t firstTwo = all.str().find(" 10 /d/e/e.cfg");
   ASSERT_NE(std::string::npos, firstTwo);
   std::ostringstream cut;
   EXPECT_EQ(2u, ClusterDatastore::WriteProtectionChangeRecords(4, updates, firstTwo, cut));
   ASSERT_TRUE(Files::DecodeProtectionChange("2 /d 0 " + cut.str(), decoded, problem)) << problem;
   EXPECT_EQ(2u, decoded.records.size());
}

// The slave applies a request to the list file: records, then header and sync, then the reply.
TEST_F(ClusterDatastoreRemoteTest, SlaveWritesTheRecordsThenHeaderAndSyncBeforeItReplies)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   const std::string vmC = VmPath("c");
   Files::ProtectionChange request;
   request.path = root.Path();
   request.numRecords = 4;
   Files::ProtectionRecord clear;
   clear.vm.cfgPath = vmA;
   clear.slot = 0;
   clear.version = 6;
   Files::ProtectionRecord full;
   full.vm = Files::FullEntry(vmB);
   full.slot = 1;
   full.protect = true;
   full.version = 7;
   // Unset values, the fault-domain id among them, arrive as empty.
   Files::ProtectionRecord bare;
   bare.vm.cfgPath = vmC;
   bare.slot = 3;
   bare.protect = true;
   bare.version = 7;
   request.records = {clear, full, bare};
   const std::string text = Files::EncodeProtectionChange(request);
   const Files::Slots before{Files::FullEntry(vmA), std::nullopt, std::nullopt};

   struct Case {
      const char* name;
      // The write that fails (1: the first record), none: 0.
      int failingWrite;
      std::string reply;
      // The file afterwards: its version and paths by slot.
      uint64_t version;
      std::vector<std::string> paths;
   };
   const Case cases[] = {
      {"all applied", 0, " 1", 7, {"", vmB, "", vmC}},
      // Records written before the failure stay in place, uncovered by a header.
      {"second of three writes fails", 2, " 0 5 1", 5, {"", "", ""}},
      {"header write fails", 4, " 0 5 0", 5, {"", vmB, ""}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager.replies.clear();
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      Ref<ClusterDatastore> datastore = HeldForMaster(before, 5, master);
      std::unique_ptr<FailingWrite> failing(c.failingWrite != 0 ? new FailingWrite(c.failingWrite, "EIO") : nullptr);
      ASSERT_TRUE(datastore->BeginRemoteProtectionChange(master.Get(), AfterPath(text)));
      manager.RunIo();
      failing.reset();
      ASSERT_EQ(1u, manager.replies.size());
      EXPECT_EQ(22, manager.replies[0].type);
      EXPECT_EQ(master.Get(), manager.replies[0].connection);
      Files::ProtectionChangeReply reply;
      std::string problem;
      ASSERT_TRUE(Files::DecodeProtectionChangeReply(manager.replies[0].text, reply, problem)) << problem;
      EXPECT_EQ(Files::EncodeProtectionChangeReply(reply), Files::LongForm(root.Path()) + c.reply);
      const Files::ListFile file = Files::ReadListFile(listPath_);
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(c.version, file.version);
      // A failure leaves the header, and so its count, as it was.
      EXPECT_EQ(c.paths, file.Paths());
      if (c.failingWrite == 0) {
         ASSERT_TRUE(file.slots[1]);
         EXPECT_EQ(Files::FullEntry(vmB), *file.slots[1]);
         ASSERT_TRUE(file.slots[3]);
         EXPECT_FALSE(file.slots[3]->vmFdId);
      }
      // A failed request lets the lock go, as the master will.
      EXPECT_EQ(c.failingWrite == 0, datastore->IsLocked());
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(datastore->HasIoInProgress());
      EXPECT_FALSE(master->closed);
      if (c.failingWrite == 0) {
         EXPECT_EQ(1, slaveList_->pathToIndex.at(vmB));
         EXPECT_EQ(0u, slaveList_->pathToIndex.count(vmA));
         ASSERT_TRUE(slaveList_->slots[3]);
         EXPECT_EQ("", slaveList_->slots[3]->vmFdId.GetValue());
      }
      hold.Release();
      CloseSlaveFile();
   }
}

// A release while the request is queued: the master hears of the release,
// not of the request, nothing is written into the list the release lets go
// of, and the lock goes once the request is done.
TEST_F(ClusterDatastoreRemoteTest, SlaveReleasedDuringARequestSendsNoReply)
{
   const Files::ProtectionChange request = ProtectAAtVersion6();
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   Ref<ClusterDatastore> datastore = HeldForMaster({std::nullopt}, 5, master);
   ASSERT_TRUE(datastore->BeginRemoteProtectionChange(master.Get(), AfterPath(Files::EncodeProtectionChange(request))));
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->Release(true);
   }
   EXPECT_TRUE(datastore->IsLocked()) << "deferred while the request is outstanding";
   manager.RunIo();
   EXPECT_TRUE(manager.replies.empty());
   ASSERT_EQ(1u, master->sent.size());
   EXPECT_EQ(Files::kReleasedType, master->sent[0]->GetType());
   EXPECT_FALSE(datastore->IsLocked());
   EXPECT_EQ(std::vector<std::string>{""}, Files::ReadListFile(listPath_).Paths());
}

// A request taken while a release is pending, or run after the lock check
// found the lock lost, writes nothing into a list another host may hold
// next: the master hears a refusal (error 0, nothing applied), then of the release.
TEST_F(ClusterDatastoreRemoteTest, SlaveWritesNothingOnceTheLockIsLostOrBeingReleased)
{
   const Files::ProtectionChange request = ProtectAAtVersion6();
   const std::string text = Files::EncodeProtectionChange(request);
   struct Case {
      const char* what;
      // Before the request arrives.
      std::function<void(ClusterDatastore&)> before;
      bool accepted;
      // The master's messages after the acquisition reply: 22 a refusal here.
      std::vector<int32_t> sent;
   };
   const Case cases[] = {
      {"a release deferred by I/O in flight",
       [](ClusterDatastore& datastore) {
          YoxMutex::ScopedLock hold(datastore.GetDatastoreLock());
          datastore.BeginIo();
          datastore.BeginIo();
          datastore.EndProtectedListUpdate(false);
       },
       false, {Files::kReleasedType}},
      // No lock proof is bound here: the check fails.
      {"the lock check queued first fails",
       [this](ClusterDatastore& datastore) {
          clock.Advance(datastore.GetTimes().lockVerifyTime);
          datastore.CheckLockAsSlave();
       },
       true, {Files::kLostLockType, Files::kReleasedType}},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.replies.clear();
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      Ref<ClusterDatastore> datastore = HeldForMaster({std::nullopt}, 5, master);
      c.before(*datastore);
      EXPECT_EQ(c.accepted, datastore->BeginRemoteProtectionChange(master.Get(), AfterPath(text)));
      manager.RunIo();
      if (c.accepted) {
         ASSERT_EQ(1u, manager.replies.size());
         EXPECT_EQ(22, manager.replies[0].type);
         EXPECT_EQ((std::vector<int32_t>{0, 0, 0}), manager.replies[0].codes);
      } else {
         EXPECT_TRUE(manager.replies.empty());
      }
      {
         // The I/O that deferred the release ends.
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         if (datastore->HasIoInProgress()) {
            datastore->EndIO();
         }
      }
      EXPECT_FALSE(datastore->IsLocked());
      std::vector<int32_t> sent;
      for (const auto& message : master->sent) {
         sent.push_back(message->GetType());
      }
      EXPECT_EQ(c.sent, sent);
      const Files::ListFile file = Files::ReadListFile(listPath_);
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(5u, file.version);
      EXPECT_EQ(std::vector<std::string>{""}, file.Paths());
      CloseSlaveFile();
   }
}

// A request taken for one holding of the list and run only once the list was
// let go and acquired anew, for another master or for the same one again:
// its slots and versions belong to the holding that ended. It writes nothing
// into the new list, answers no one (the master that sent it was told of the
// release) and ends no I/O of the new holding.
TEST_F(ClusterDatastoreRemoteTest, SlaveWritesNothingIntoAListAcquiredAfterTheRequest)
{
   const std::string vmB = VmPath("b");
   // Protects a in slot 0, where the file holds b.
   const std::string text = Files::EncodeProtectionChange(ProtectAAtVersion6());
   struct Case {
      const char* what;
      bool sameMaster;
   };
   const Case cases[] = {
      {"a new master", false},
      {"the same master again", true},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      manager.replies.clear();
      listPath_ = MakeAgentDirectory() + "/" + Files::kProtectedListFileName;
      Files::WriteBytes(listPath_, Files::EncodeListFile(5, {Files::FullEntry(vmB)}));
      Ref<OvoTest::CapturingConnection> first(new OvoTest::CapturingConnection);
      Ref<OvoTest::CapturingConnection> second =
         c.sameMaster ? first : Ref<OvoTest::CapturingConnection>(new OvoTest::CapturingConnection);
      Ref<ClusterDatastore> datastore = Make(1);
      std::string path;
      ASSERT_EQ(0, datastore->BeginRemoteAcquire(1, false, false, first.Get(), path));
      manager.RunIo();
      ASSERT_TRUE(datastore->IsLocked());
      Ref<ProtectedListInfo> accepted = datastore->GetProtectedListForTest();

      // The request waits on the I/O queue while the master lets the list go.
      ASSERT_TRUE(datastore->BeginRemoteProtectionChange(first.Get(), AfterPath(text)));
      std::vector<OvoTest::FakeDatastoreManager::QueuedIo> waiting;
      waiting.swap(manager.io);
      ASSERT_EQ(1u, waiting.size());
      datastore->ProcessDatastoreReleased(1, first.Get());
      ASSERT_TRUE(datastore->IsLocked()) << "deferred by the request's I/O";
      {
         // Its count ended elsewhere, as a lost one would be: the release goes through.
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->EndIO();
      }
      manager.RunIo();
      ASSERT_FALSE(datastore->IsLocked());

      ASSERT_EQ(0, datastore->BeginRemoteAcquire(2, false, false, second.Get(), path));
      manager.RunIo();
      ASSERT_TRUE(datastore->IsLocked());
      Ref<ProtectedListInfo> held = datastore->GetProtectedListForTest();
      ASSERT_NE(accepted, held);
      {
         // An I/O of the new holding in flight.
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->BeginIo();
      }
      first->TakeSent();
      second->TakeSent();

      for (const OvoTest::FakeDatastoreManager::QueuedIo& item : waiting) {
         item.item();
      }
      manager.RunIo();
      EXPECT_TRUE(manager.replies.empty());
      EXPECT_TRUE(first->TakeSent().empty());
      EXPECT_TRUE(second->TakeSent().empty());
      EXPECT_FALSE(first->closed);
      const Files::ListFile file = Files::ReadListFile(listPath_);
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(5u, file.version);
      EXPECT_EQ(std::vector<std::string>{vmB}, file.Paths());
      ASSERT_TRUE(datastore->IsLocked());
      EXPECT_EQ(held, datastore->GetProtectedListForTest());
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_EQ(1, held->ioCount) << "the new holding's own I/O only";
      EXPECT_EQ((std::unordered_map<std::string, int32_t>{{vmB, 0}}), held->pathToIndex);
      if (datastore->HasIoInProgress()) {
         datastore->EndIO();
      }
      datastore->Release(false);
      hold.Release();
      manager.RunIo();
   }
}

// Values too long for the record's areas stop the request as a missing value
// does, and so does a request that ends before the records its count names:
// the records before it are covered by header and sync, error 0.
TEST_F(ClusterDatastoreRemoteTest, SlaveStopsAtAValueTooLongForItsArea)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   struct Case {
      const char* name;
      std::string path;
      std::string vmFdId;
      std::string hostId;
      // The count the request names, beyond the records it carries.
      int32_t missing;
      const char* line;
      int32_t good;
   };
   const std::string longPath = root.Path() + "/" + std::string(513 - root.Path().size() - 1, 'p');
   const Case cases[] = {
      {"path of 513 bytes", longPath, "fd", "", 0, "Missing cfgPath - dropping request", 1},
      {"vmFdId of 129 bytes", vmB, std::string(129, 'f'), "", 0, "Missing vmFdId", 1},
      {"preferred host of 129 bytes", vmB, "fd", std::string(129, 'h'), 0, "Missing stmVMFailoverPreferredHostId",
       1},
      {"a count of three with two records", vmB, "fd", "", 1, "Missing cfgPath - dropping request", 2},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager.replies.clear();
      Files::ProtectionChange request;
      request.path = root.Path();
      request.numRecords = 2;
      Files::ProtectionRecord first;
      first.vm.cfgPath = vmA;
      first.protect = true;
      first.version = 8;
      Files::ProtectionRecord second;
      second.vm.cfgPath = c.path;
      second.vm.vmFdId = c.vmFdId;
      if (!c.hostId.empty()) {
         second.vm.stmVMFailoverPreferredHostId = c.hostId;
      }
      second.slot = 1;
      second.protect = true;
      second.version = 8;
      request.records = {first, second};
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      Ref<ClusterDatastore> datastore = HeldForMaster({std::nullopt, std::nullopt}, 5, master);
      OvoTest::CapturedLog log;
      std::string text = Files::EncodeProtectionChange(request);
      const std::string counts = Files::LongForm(root.Path()) + " 0 2 2";
      ASSERT_EQ(0u, text.rfind(counts, 0)) << text;
      text.replace(0, counts.size(), Files::LongForm(root.Path()) + " 0 2 " + std::to_string(2 + c.missing));
      ASSERT_TRUE(datastore->BeginRemoteProtectionChange(master.Get(), AfterPath(text)));
      manager.RunIo();
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      ASSERT_EQ(1u, manager.replies.size());
      EXPECT_EQ(Files::LongForm(root.Path()) + " 0 0 " + std::to_string(c.good), manager.replies[0].text);
      const Files::ListFile file = Files::ReadListFile(listPath_);
      EXPECT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ((std::vector<std::string>{vmA, c.good == 2 ? vmB : ""}), file.Paths());
      EXPECT_EQ(8u, file.version);
      CloseSlaveFile();
   }
}

// The master's attribute updates carry a VM's older version: the slave keeps
// the list's version in the header, also when the table grows.
TEST_F(ClusterDatastoreRemoteTest, SlaveNeverLowersTheListVersion)
{
   const std::string vmA = VmPath("a");
   struct Case {
      const char* name;
      // A new VM of the same older version in a slot beyond the table.
      bool added;
      uint32_t count;
   };
   const Case cases[] = {
      {"the same table", false, 1},
      {"a grown table", true, 2},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager.replies.clear();
      Files::ProtectionChange request;
      request.path = root.Path();
      request.numRecords = static_cast<int32_t>(c.count);
      Files::ProtectionRecord update;
      update.vm.cfgPath = vmA;
      update.vm.memReservation = 11;
      update.protect = true;
      update.version = 3;
      request.records = {update};
      if (c.added) {
         Files::ProtectionRecord added;
         added.vm.cfgPath = VmPath("b");
         added.slot = 1;
         added.protect = true;
         added.version = 3;
         request.records.push_back(added);
      }
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      Ref<ClusterDatastore> datastore = HeldForMaster({Files::FullEntry(vmA)}, 7, master);
      ASSERT_TRUE(
         datastore->BeginRemoteProtectionChange(master.Get(), AfterPath(Files::EncodeProtectionChange(request))));
      manager.RunIo();
      ASSERT_EQ(1u, manager.replies.size());
      EXPECT_EQ(Files::LongForm(root.Path()) + " 1", manager.replies[0].text);
      const Files::ListFile file = Files::ReadListFile(listPath_);
      ASSERT_TRUE(file.Valid()) << file.Problems();
      EXPECT_EQ(7u, file.version);
      EXPECT_EQ(c.count, file.count);
      ASSERT_TRUE(file.slots[0]);
      EXPECT_EQ(11, file.slots[0]->memReservation.value_or(-1));
      CloseSlaveFile();
   }
}

// A request that fails the reader is dropped: no reply, its I/O ended, the
// master's connection closed, the lock still held.
TEST_F(ClusterDatastoreRemoteTest, SlaveDropsAMalformedRequest)
{
   struct Case {
      const char* name;
      std::string records;
      const char* line;
   };
   const Case cases[] = {
      {"no counts", "x", "Invalid value for numRecords (0) or count (-1)"},
      {"negative count", "2 -1", "Invalid value for numRecords (2) or count (-1)"},
      {"slot beyond the table", "2 1 6 /d/a/b 2 0 7", "Bad index - dropping request"},
      {"no protect flag", "2 1 6 /d/a/b 1 x", "Invalid input stream: vmProtected"},
      {"no version", "2 1 6 /d/a/b 1 1 x", "Invalid input stream: version"},
      {"no reservation", "2 1 6 /d/a/b 1 1 7 1 x", "Invalid input stream: memReservation"},
      {"no persistent-memory flag", "2 1 6 /d/a/b 1 1 7 0 0 0 0  0  0 0 x",
       "Invalid input stream: pmemFailoverEnabled"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      manager.replies.clear();
      Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
      Ref<ClusterDatastore> datastore = HeldForMaster({std::nullopt, std::nullopt}, 5, master);
      OvoTest::CapturedLog log;
      std::shared_ptr<std::istream> request(new std::istringstream("0 " + c.records));
      ASSERT_TRUE(datastore->BeginRemoteProtectionChange(master.Get(), request));
      manager.RunIo();
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      EXPECT_TRUE(manager.replies.empty());
      EXPECT_TRUE(master->closed);
      EXPECT_TRUE(datastore->IsLocked());
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(datastore->HasIoInProgress());
      hold.Release();
      CloseSlaveFile();
   }
}

// The master's pass through a proxy slave over a real connection: the
// request as the slave reads it, and the replies that finish it.
TEST_F(ClusterDatastoreRemoteTest, MasterFinishesOnlyWhatTheSlaveReportsOnDisk)
{
   const std::string vmA = VmPath("a");
   const std::string vmB = VmPath("b");
   const std::string vmC = VmPath("c");
   struct Case {
      const char* name;
      std::string reply;
      // Finished (in the request's order), the rest stay pending.
      int32_t finished;
      bool released;
      bool ioError;
      const char* line;
   };
   const Case cases[] = {
      {"success", " 1", 3, false, false, "Protection change complete for "},
      {"second of three failed", " 0 5 1", 1, true, true, "Slave host-2 returned error 5"},
      {"good count 5 of 3", " 0 0 5", 3, true, false, "Bad good count (5, 3) from protection change reply"},
      {"unreadable reply", " x", 0, true, false, "Invalid input stream: success"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ProxyPeer peer;
      ASSERT_NE(nullptr, peer.Connection());
      OvoTest::DatastoreSlaves slaves;
      Ref<ClusterSlave> slave = slaves.Make("host-2", peer.Connection());
      Ref<ClusterDatastore> datastore = ProxiedThrough(slave, {vmA, "", vmC}, 5);
      manager.unlockedLocally.clear();
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         datastore->QueueUnprotect(vmA, 6);
         datastore->AddPendingProtect(vmB, 6, VmProtectionChange::kRequested, nullptr);
         Ref<VmProtectionChange> update(new VmProtectionChange);
         update->memReservation.Carry(Lattix::Optional<int64_t>(512));
         datastore->AddPendingProtect(vmC, 5, 0, update.Get());
      }
      Pass(*datastore);
      int32_t type = 0;
      std::string payload;
      std::string problem;
      ASSERT_TRUE(peer.Read(type, payload, problem)) << problem;
      EXPECT_EQ(Files::kProtectionChangeType, type);
      Files::ProtectionChange request;
      ASSERT_TRUE(Files::DecodeProtectionChange(payload, request, problem)) << problem;
      EXPECT_EQ(root.Path(), request.path);
      EXPECT_FALSE(request.ioError);
      EXPECT_EQ(3, request.numRecords);
      ASSERT_EQ(3u, request.records.size());
      std::map<std::string, Files::ProtectionRecord> byPath;
      for (const Files::ProtectionRecord& record : request.records) {
         byPath[record.vm.cfgPath] = record;
      }
      ASSERT_EQ(3u, byPath.size());
      EXPECT_FALSE(byPath[vmA].protect);
      EXPECT_EQ(0, byPath[vmA].slot);
      EXPECT_TRUE(byPath[vmB].protect);
      EXPECT_EQ(1, byPath[vmB].slot) << "the free slot";
      EXPECT_EQ(6, byPath[vmB].version);
      EXPECT_EQ(2, byPath[vmC].slot);
      EXPECT_EQ(512, byPath[vmC].vm.memReservation.value_or(-1));
      {
         YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
         EXPECT_TRUE(datastore->HasIoInProgress()) << "the reply ends the pass";
      }

      // A reply from another connection is no reply.
      Ref<OvoTest::CapturingConnection> stranger(new OvoTest::CapturingConnection);
      OvoTest::CapturedLog log;
      datastore->ProcessProtectionChangeReply(stranger.Get(), *AfterPath(Files::LongForm(root.Path()) + " 1"));
      EXPECT_NE(std::string::npos, log.Text().find("Slave mismatch"));

      datastore->ProcessProtectionChangeReply(peer.Connection(), *AfterPath(Files::LongForm(root.Path()) + c.reply));
      EXPECT_NE(std::string::npos, log.Text().find(c.line)) << log.Text();
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      // A change is finished once the list shows it.
      auto done = [&](const Files::ProtectionRecord& record) {
         const std::string& vm = record.vm.cfgPath;
         if (!record.protect) {
            return masterList_->pathToIndex.count(vm) == 0;
         }
         if (vm == vmC) {
            return masterList_->slots[2]->memReservation.IsSet();
         }
         return masterList_->pathToIndex.count(vm) != 0;
      };
      int32_t finished = 0;
      while (finished < 3 && done(request.records[finished])) {
         ++finished;
      }
      EXPECT_EQ(c.finished, finished);
      EXPECT_FALSE(datastore->HasIoInProgress());
      hold.Release();
      EXPECT_EQ(c.released, !datastore->IsLocked());
      EXPECT_EQ(c.released ? 1u : 0u, manager.unlockedLocally.size());
      // The outcome is recorded against the slave's route.
      EXPECT_EQ("host-2", c.ioError ? datastore->GetIoFailSlave() : datastore->GetIoSuccessSlave());

      // A reply nobody waits for is dropped.
      datastore->ProcessProtectionChangeReply(peer.Connection(), *AfterPath(Files::LongForm(root.Path()) + " 1"));
      EXPECT_NE(std::string::npos, log.Text().find(c.released ? "No slave" : "no request outstanding"))
         << log.Text();
   }
}

// A batch with nothing to write sends nothing and finishes at once; a failed
// send releases the datastore.
TEST_F(ClusterDatastoreRemoteTest, NothingToWriteSendsNothingAndAFailedSendReleases)
{
   const std::string vmA = VmPath("a");
   Ref<OvoTest::CapturingConnection> connection(new OvoTest::CapturingConnection);
   OvoTest::DatastoreSlaves slaves;
   Ref<ClusterSlave> slave = slaves.Make("host-2", connection.Get());
   Ref<ClusterDatastore> datastore = ProxiedThrough(slave, {vmA}, 5);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->AddPendingProtect(vmA, 5, 0, nullptr);
      datastore->QueueUnprotect(VmPath("never"), 5);
   }
   Pass(*datastore);
   EXPECT_TRUE(connection->sent.empty());
   EXPECT_TRUE(datastore->IsLocked());
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_FALSE(datastore->HasIoInProgress());
   }
   std::vector<Ivex::Cluster::InventoryVm> vms;
   std::set<std::string> protect;
   std::set<std::string> unprotect;
   datastore->GetProtectedVms(vms, protect, unprotect);
   EXPECT_TRUE(protect.empty());
   EXPECT_TRUE(unprotect.empty());

   connection->sendFails = true;
   OvoTest::CapturedLog log;
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->QueueUnprotect(vmA, 6);
   }
   Pass(*datastore);
   EXPECT_NE(std::string::npos, log.Text().find("Failed sending request to slave: ")) << log.Text();
   EXPECT_FALSE(datastore->IsLocked());
}

// More records than one message carries: the first request takes what fits,
// the rest go in the next pass.
TEST_F(ClusterDatastoreRemoteTest, ARequestCarriesOnlyTheRecordsThatFitTheTransport)
{
   ProxyPeer peer;
   ASSERT_NE(nullptr, peer.Connection());
   OvoTest::DatastoreSlaves slaves;
   Ref<ClusterSlave> slave = slaves.Make("host-2", peer.Connection());
   std::vector<std::string> vms;
   for (int i = 0; i < 4000; ++i) {
      std::string name = std::to_string(i);
      vms.push_back(root.Path() + "/" + name + std::string(480 - root.Path().size(), 'v') + "/x.cfg");
   }
   Ref<ClusterDatastore> datastore = ProxiedThrough(slave, vms, 5);
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      for (const std::string& vm : vms) {
         datastore->QueueUnprotect(vm, 6);
      }
   }
   size_t unprotected = 0;
   for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      Pass(*datastore);
      int32_t type = 0;
      std::string payload;
      std::string problem;
      ASSERT_TRUE(peer.Read(type, payload, problem)) << problem;
      EXPECT_LE(payload.size() + Files::kFrameHeaderSize, Files::kMaxFrameSize);
      Files::ProtectionChange request;
      ASSERT_TRUE(Files::DecodeProtectionChange(payload, request, problem)) << problem;
      ASSERT_FALSE(request.records.empty());
      datastore->ProcessProtectionChangeReply(peer.Connection(), *AfterPath(Files::LongForm(root.Path()) + " 1"));
      unprotected += request.records.size();
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      EXPECT_EQ(vms.size() - unprotected, masterList_->pathToIndex.size());
   }
   EXPECT_EQ(vms.size(), unprotected);
}

} // namespace
