#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/cluster/ClusterManagerImpl.h"
#include "agent/cluster/datastore/ClusterDatastore.h"
#include "agent/cluster/datastore/HBDatastore.h"
#include "agent/common/OvoUtil.h"
#include "common/YoxConfig.h"
#include "tests/agent/cluster/datastore/DatastoreFixture.h"
#include "tests/agent/cluster/datastore/HeartbeatHost.h"
#include "tests/agent/cluster/datastore/ProtectionTestSupport.h"
#include "tests/support/YoxThreadContext.h"
#include "tests/support/clusterfiles/CrashPoints.h"
#include "tests/support/clusterfiles/DatastoreMessages.h"

// Every crash point of the writers of the datastore files, read back by the
// agent's own readers: the protected list by an acquisition, the power-on
// list, the power-off file and the heartbeat file by their checks.

namespace {

using Ivex::Cluster::ClusterManager;
using Ivex::Cluster::HBDatastore;
using Lattix::Ref;
namespace Files = OvoTest::ClusterFiles;

constexpr int64_t kSecond = 1000000;

// The list an acquisition of this host reads, before anything reconciles it.
struct ListReading {
   int32_t state = -1;
   bool locked = false;
   int64_t version = 0;
   // VM path -> its values.
   std::map<std::string, std::string> vms;
   bool forceReconcile = false;
   // The slots read as damaged, freed.
   std::set<int32_t> damagedSlots;
};

template <class T>
std::string Shown(const Lattix::Optional<T>& value)
{
   std::ostringstream text;
   if (value.IsSet()) {
      text << value.GetValue();
   } else {
      text << "-";
   }
   return text.str();
}

std::string ValuesOf(const Ivex::Cluster::ClusterDatastore::VmProtectionState& state)
{
   return "mem=" + Shown(state.memReservation) + " cpu=" + Shown(state.cpuReservation) +
          " overhead=" + Shown(state.staticMemOverhead) + " fd=" + Shown(state.vmFdId) +
          " host=" + Shown(state.stmVMFailoverPreferredHostId) + " start=" + Shown(state.stmStartTimeUSecs) +
          " type=" + Shown(state.agentVmType) + " pmem=" + std::to_string(state.pmemFailoverEnabled);
}

std::string TextOf(const ListReading& reading)
{
   if (!reading.locked) {
      return "not locked (state " + std::to_string(reading.state) + ")";
   }
   std::string text = "v" + std::to_string(reading.version) + " {";
   for (const auto& vm : reading.vms) {
      text += " " + vm.first.substr(vm.first.rfind('/') + 1) + ":" + vm.second;
   }
   text += " }";
   if (!reading.damagedSlots.empty()) {
      text += " damaged {";
      for (const int32_t slot : reading.damagedSlots) {
         text += " " + std::to_string(slot);
      }
      text += " }";
   }
   return text + (reading.forceReconcile ? " reconcile" : "");
}

// Neither the old nor the new list, yet no protection lost: every VM read
// holds values it had before or after, the version is one written, and a VM
// protected before and after is there, unless the read forces the next
// reconciliation with the management server's list.
Files::Verdict JudgeList(const ListReading& got, const ListReading& old, const ListReading& newer)
{
   if (!got.locked) {
      return {false, "the acquisition failed"};
   }
   if (got.version != old.version && got.version != newer.version) {
      return {false, "a list version never written"};
   }
   for (const auto& vm : got.vms) {
      auto before = old.vms.find(vm.first);
      auto after = newer.vms.find(vm.first);
      if ((before == old.vms.end() || before->second != vm.second) &&
          (after == newer.vms.end() || after->second != vm.second)) {
         return {false, "values of " + vm.first + " never written"};
      }
   }
   for (const auto& vm : old.vms) {
      if (newer.vms.count(vm.first) != 0 && got.vms.count(vm.first) == 0 && !got.forceReconcile) {
         return {false, "protection of " + vm.first + " lost"};
      }
   }
   if (got.forceReconcile) {
      return {true, "damaged slot freed, reconciliation forced"};
   }
   return {true, "part of a batch under a version written"};
}

void Print(const Files::CrashReport& report)
{
   std::cout << "[ crash    ] " << report.Summary() << std::endl;
}

class DatastoreCrashPointTest : private Files::MemoryTemporaryDirectories, public OvoTest::ProtectionFixture {
protected:
   DatastoreCrashPointTest() { Restore(); }

   // The reading acquisitions keep a list with or without protected VMs.
   void SetUp() override
   {
      ProtectionFixture::SetUp();
      YoxConfig::SetString("ovo.acquireOnlyIfProtectedList", "false");
   }
   void TearDown() override { YoxConfig::SetString("ovo.acquireOnlyIfProtectedList", "true"); }

   // The work on a thread of its own, through the recorder.
   void Record(Files::WriteRecorder& recorder, const std::function<void()>& work)
   {
      ASSERT_TRUE(recorder.Record([&] {
         OvoTest::YoxThreadContext context;
         work();
      })) << "this kernel refuses the seccomp listener";
   }

   void Step(ClusterDatastore& datastore)
   {
      std::set<std::string> a;
      std::set<std::string> b;
      std::set<std::string> c;
      std::set<std::string> d;
      datastore.UpdateLockState(a, b, c, d);
   }

   // An acquisition by this host with no protect list to reconcile, and the
   // list it read; the lock is let go after.
   ListReading ReadByAcquiring()
   {
      {
         std::lock_guard<std::mutex> guard(manager.lock);
         manager.inventoryVms.clear();
         manager.lockReports.clear();
      }
      Ref<ClusterDatastore> reader = Make(1);
      reader->SetMountedLocally(true, true);
      Step(*reader);
      manager.RunIo();
      ListReading reading;
      if (!manager.lockReports.empty()) {
         reading.state = manager.lockReports.back().state;
      }
      Ref<ProtectedListInfo> list = reader->GetProtectedListForTest();
      reading.locked = reader->IsLocked() && list;
      if (reading.locked) {
         YoxMutex::ScopedLock hold(reader->GetDatastoreLock());
         reading.version = list->protectionListVersion;
         reading.forceReconcile = list->forceReconcile;
         reading.damagedSlots = list->damagedSlots;
         for (const auto& entry : list->pathToIndex) {
            const Ref<VmProtectionState>& state = list->slots.at(static_cast<size_t>(entry.second));
            if (state && state->isProtected) {
               reading.vms[entry.first] = ValuesOf(*state);
            }
         }
      }
      {
         YoxMutex::ScopedLock hold(reader->GetDatastoreLock());
         while (reader->HasIoInProgress()) {
            reader->EndProtectedListUpdate(true);
         }
         reader->Release(false);
      }
      manager.RunIo();
      return reading;
   }

   // An acquisition by a master through its proxy slave, as the two cluster
   // managers pass the messages on: the slave reads the file for the master,
   // which installs the list of the reply; the damaged slots are those the
   // slave read, since the reply cannot carry them. Both let the lock go after.
   ListReading ReadThroughTheMaster(OvoTest::CapturingConnection& toSlave, OvoTest::CapturingConnection& toMaster,
                                    const Ref<Ivex::Cluster::ClusterSlave>& proxy)
   {
      {
         std::lock_guard<std::mutex> guard(manager.lock);
         manager.inventoryVms.clear();
         manager.lockReports.clear();
      }
      Ref<ClusterDatastore> master = Make(1);
      master->AddMountHost(proxy, true);
      Ref<ClusterDatastore> slave = Make(1);
      slave->SetMountedLocally(true, true);
      manager.RunIo();
      toSlave.TakeSent();
      toMaster.TakeSent();
      // A refusal goes out through the manager, with the slave's lock held;
      // it settles the master too, once the slave is done.
      std::vector<OvoTest::FakeDatastoreManager::Reply> refusals;
      manager.onReply = [&](const OvoTest::FakeDatastoreManager::Reply& reply) {
         if (reply.type == Files::kAcquireReplyType) {
            refusals.push_back(reply);
         }
      };
      Step(*master);
      for (const Ref<MsgLib::Msg>& message : toSlave.TakeSent()) {
         Files::Acquire request;
         std::string problem;
         if (static_cast<int32_t>(message->GetType()) != Files::kAcquireType ||
             !Files::DecodeAcquire(std::string(message->GetData(), message->GetDataLength()), request, problem)) {
            continue;
         }
         std::string path;
         slave->BeginRemoteAcquire(request.instanceId, request.onlyIfProtectedList, request.useRetryQueue, &toMaster,
                                   path);
      }
      manager.RunIo();
      manager.onReply = nullptr;
      for (const OvoTest::FakeDatastoreManager::Reply& refusal : refusals) {
         master->SlaveDatastoreAcquireComplete(&toSlave, refusal.codes.at(0), refusal.codes.at(1), refusal.text,
                                               nullptr);
      }
      for (const Ref<MsgLib::Msg>& message : toMaster.TakeSent()) {
         Ivex::Cluster::ClusterManagerImpl::AcquireReply reply;
         if (static_cast<int32_t>(message->GetType()) == Files::kAcquireReplyType &&
             Ivex::Cluster::ClusterManagerImpl::ReadAcquireDatastoreReply(message->GetData(),
                                                                          message->GetDataLength(), reply)) {
            master->SlaveDatastoreAcquireComplete(&toSlave, reply.resultCode, reply.detailCode, reply.path,
                                                  reply.list);
         }
      }
      ListReading reading;
      if (!manager.lockReports.empty()) {
         reading.state = manager.lockReports.back().state;
      }
      const bool locked = master->IsLocked();
      {
         Ref<ProtectedListInfo> list = master->GetProtectedListForTest();
         YoxMutex::ScopedLock hold(master->GetDatastoreLock());
         reading.locked = locked && list;
         if (reading.locked) {
            reading.version = list->protectionListVersion;
            reading.forceReconcile = list->forceReconcile;
            for (const auto& entry : list->pathToIndex) {
               const Ref<VmProtectionState>& state = list->slots.at(static_cast<size_t>(entry.second));
               if (state && state->isProtected) {
                  reading.vms[entry.first] = ValuesOf(*state);
               }
            }
         }
      }
      {
         Ref<ProtectedListInfo> list = slave->GetProtectedListForTest();
         YoxMutex::ScopedLock hold(slave->GetDatastoreLock());
         if (list) {
            reading.damagedSlots = list->damagedSlots;
         }
      }
      for (ClusterDatastore* each : {master.Get(), slave.Get()}) {
         YoxMutex::ScopedLock hold(each->GetDatastoreLock());
         while (each->HasIoInProgress()) {
            each->EndProtectedListUpdate(true);
         }
         each->Release(false);
      }
      manager.RunIo();
      toSlave.TakeSent();
      toMaster.TakeSent();
      return reading;
   }

   // The management server's list as a host whose server lags holds it:
   // complete, protecting the VMs, at a version older than the file's, so
   // that only damage read makes an acquisition reconcile with it.
   struct ServerList {
      int64_t version = 0;
      std::vector<Entry> vms;
   };

   // The readers' own writes replayed from the state the tree is in: an
   // acquisition with no server list that lets the lock go, one whose
   // server sent it a partial list only, and one that reconciles with the
   // server's list, each running its pass and freeing what damage it can.
   // Every state a crash in any could leave is read again: it must make the
   // next acquisition reconcile (damage read, or a version the server's list
   // is not older than), or hold every VM of that list.
   void ReplayRepairs(const ServerList& server)
   {
      const std::vector<std::function<void()>> readers = {
         [this] { ReadByAcquiring(); },
         [this, &server] { HoldPartialList(server); },
         [this, &server] { ReconcileByAcquiring(server); },
      };
      for (size_t reader = 0; reader < readers.size(); ++reader) {
         Files::WriteRecorder repairs(root.Path());
         Record(repairs, readers[reader]);
         for (const std::string& call : repairs.Unmodelled()) {
            repairProblems_.push_back("an unmodelled call of a reader: " + call);
         }
         Files::CrashStates states(repairs.Initial(), repairs.Ops(),
                                   [](const std::string& name) { return name.empty() || name.back() != '_'; });
         for (const Files::CrashStates::State& state : states.States()) {
            Files::Materialize(root.Path(), state.state);
            const ListReading got = ReadByAcquiring();
            const std::string why = UnreconciledLoss(got, server);
            if (!why.empty() && repairProblems_.size() < 6) {
               repairProblems_.push_back(why + ": read " + TextOf(got) + " after reader " + std::to_string(reader) +
                                         " crashed " + state.how);
            }
            repairLosses_ += why.empty() ? 0 : 1;
            ++repairStatesRead_;
         }
         // The next reader starts from where this one would have ended.
         Files::Materialize(root.Path(), states.Final());
      }
   }

   // Empty when the next acquisition reconciles with the server's list or
   // finds every VM of it; else what it loses.
   static std::string UnreconciledLoss(const ListReading& got, const ServerList& server)
   {
      if (!got.locked) {
         return "the acquisition failed";
      }
      if (got.forceReconcile || got.version <= server.version) {
         return "";
      }
      for (const Entry& vm : server.vms) {
         if (got.vms.count(vm.cfgPath) == 0) {
            return "protection of " + vm.cfgPath + " lost with nothing left to force reconciliation";
         }
      }
      return "";
   }

   // An acquisition holding the server's list: its reconciliation, the pass
   // it queues and the damage that pass frees, then the release.
   void ReconcileByAcquiring(const ServerList& server)
   {
      Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(server.version, true));
      for (const Entry& vm : server.vms) {
         list->vms[vm.cfgPath] = true;
      }
      HoldByAcquiring(list, server.vms);
   }

   // A holder with no complete list to merge into, only a partial one newer
   // than any version written, which protects a VM of its own.
   void HoldPartialList(const ServerList& server)
   {
      const Entry added = Vm(VmPath("partial"), 40);
      Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(server.version + 3, false));
      list->vms[added.cfgPath] = true;
      HoldByAcquiring(list, {added});
   }

   // An acquisition holding list, with known in the inventory.
   void HoldByAcquiring(const Ref<Ivex::Cluster::DWProtectList>& list, const std::vector<Entry>& known)
   {
      {
         std::lock_guard<std::mutex> guard(manager.lock);
         manager.inventoryVms.clear();
         manager.lockReports.clear();
      }
      for (const Entry& vm : known) {
         InInventory(vm);
      }
      Ref<ClusterDatastore> reader = Make(1);
      reader->SetProtectList(list, false);
      reader->SetMountedLocally(true, true);
      Step(*reader);
      manager.RunIo();
      if (reader->IsLocked()) {
         YoxMutex::ScopedLock hold(reader->GetDatastoreLock());
         if (!reader->HasIoInProgress()) {
            reader->Release(false);
         }
      }
      manager.RunIo();
   }

   std::vector<std::string> repairProblems_;
   size_t repairLosses_ = 0;
   size_t repairStatesRead_ = 0;

   // The list as a reader should find it once the writer is done.
   static ListReading Expected(int64_t version, const std::vector<Entry>& vms)
   {
      ListReading reading;
      reading.locked = true;
      reading.version = version;
      for (const Entry& vm : vms) {
         reading.vms[vm.cfgPath] = ValuesOf(*StateOf(vm, version));
      }
      return reading;
   }

   // tornOnly: the slots whose blocks the writer rewrites, each with the VM
   // it held before (empty: none), the only ones a torn write may free; any
   // other freed slot, and a VM of another slot missing, is protection lost.
   // Unset: any slot may be freed.
   // read: how a state is read, an acquisition by this host by default.
   Files::CrashReport CheckList(const std::string& kind, Files::WriteRecorder& recorder,
                                const std::optional<ListReading>& expected,
                                const std::optional<std::map<int32_t, std::string>>& tornOnly,
                                std::function<ListReading()> read = {})
   {
      Files::CrashCheck<ListReading> check;
      check.kind = kind;
      // A temporary name is truncated before anything reads it.
      check.relevant = [](const std::string& name) { return name.empty() || name.back() != '_'; };
      check.read = read ? read : [this] { return ReadByAcquiring(); };
      check.text = TextOf;
      check.expected = expected;
      check.judge = [tornOnly](const ListReading& got, const ListReading& old, const ListReading& newer) {
         if (tornOnly && got.locked) {
            for (const int32_t slot : got.damagedSlots) {
               if (tornOnly->count(slot) == 0) {
                  return Files::Verdict{false, "slot " + std::to_string(slot) + " freed though never rewritten"};
               }
            }
            for (const auto& vm : old.vms) {
               if (newer.vms.count(vm.first) == 0 || got.vms.count(vm.first) != 0) {
                  continue;
               }
               bool torn = false;
               for (const int32_t slot : got.damagedSlots) {
                  torn = torn || tornOnly->at(slot) == vm.first;
               }
               if (!torn) {
                  return Files::Verdict{false, "protection of " + vm.first + " lost with its record whole"};
               }
            }
         }
         return JudgeList(got, old, newer);
      };
      return Files::CheckCrashStates(recorder, check);
   }

   void ExpectNoneWrong(const Files::CrashReport& report) const
   {
      Print(report);
      EXPECT_TRUE(report.unmodelled.empty()) << report.Details();
      EXPECT_EQ(0u, report.wrong) << report.Details();
   }

   // Thousands of reads, each logging what it repairs: the verdicts tell.
   OvoTest::RaisedLogLevel quiet{Ivex::Cluster::GetClusterLogger(), Lattix::Service::LOG_PANIC};

   // The list's file closed, as a release leaves it.
   static void CloseFile(const Ref<ProtectedListInfo>& list)
   {
      if (list && list->file) {
         list->file->Close();
      }
   }
};

// The master's own update passes: records in place, a new slot at the end,
// a slot freed.
TEST_F(DatastoreCrashPointTest, ProtectedListUpdatePassesLoseNoProtection)
{
   struct Case {
      const char* kind;
      Slots before;
      std::function<void()> queue;
      // The list the pass leaves.
      int64_t version;
      std::vector<Entry> after;
      // The slots the pass rewrites in place, with the VM each held: a torn
      // one may be freed; a new one at the end, synced before the header
      // counts it, never needs the management server's list.
      std::map<int32_t, std::string> rewritten;
   };
   const std::string a = VmPath("a");
   const std::string b = VmPath("b");
   const std::string c = VmPath("c");
   // a's values lie in both halves of its record.
   Entry oldA = Vm(a, 10);
   oldA.vmFdId = "fd-a";
   Entry newA = Vm(a, 11);
   newA.vmFdId = "fd-b";
   const Case cases[] = {
      {"protected list update (in place)", {oldA, Vm(b, 20), std::nullopt},
       [&] {
          Change update(new VmProtectionChange);
          update->cfgPath = a;
          update->memReservation.Carry(Lattix::Optional<int64_t>(11));
          update->vmFdId.Carry(Lattix::Optional<std::string>("fd-b"));
          datastore->QueueVmProtectionChange(update);
          InInventory(Vm(c, 30));
          QueueProtect(c, 6);
       },
       6, {newA, Vm(b, 20), Vm(c, 30)}, {{0, a}, {2, ""}}},
      {"protected list growth", {oldA, Vm(b, 20)},
       [&] {
          InInventory(Vm(c, 30));
          QueueProtect(c, 6);
       },
       6, {oldA, Vm(b, 20), Vm(c, 30)}, {}},
      {"protected list free", {oldA, Vm(b, 20), Vm(c, 30)}, [&] { QueueUnprotect(b, 6); },
       6, {oldA, Vm(c, 30)}, {{1, b}}},
   };
   for (const Case& each : cases) {
      SCOPED_TRACE(each.kind);
      datastore = Make(1);
      Ref<ProtectedListInfo> list = Lock(each.before, 5);
      each.queue();
      Files::WriteRecorder recorder(root.Path());
      // The pass reports its changes done as it takes them out of the pending ones.
      recorder.MarkWhen(Files::kReported, [&] { return Pending().empty(); });
      Record(recorder, [&] { Pass(); });
      ASSERT_TRUE(Pending().empty());
      CloseFile(list);
      repairProblems_.clear();
      repairLosses_ = 0;
      repairStatesRead_ = 0;
      // At the old version the server's list protects what stays protected.
      ServerList server{5, {}};
      for (const Entry& vm : each.after) {
         for (const std::optional<Entry>& slot : each.before) {
            if (slot && slot->cfgPath == vm.cfgPath) {
               server.vms.push_back(vm);
            }
         }
      }
      const Files::CrashReport report =
         CheckList(each.kind, recorder, Expected(each.version, each.after), each.rewritten, [&] {
            const ListReading reading = ReadByAcquiring();
            ReplayRepairs(server);
            return reading;
         });
      ExpectNoneWrong(report);
      std::cout << "[ repairs  ] " << repairStatesRead_ << " states after a reader's crash, " << repairLosses_
                << " losing protection" << std::endl;
      EXPECT_GT(repairStatesRead_, report.states);
      EXPECT_EQ(0u, repairLosses_);
      EXPECT_TRUE(repairProblems_.empty()) << ::testing::PrintToString(repairProblems_);
      if (each.rewritten.empty()) {
         EXPECT_EQ(0u, report.handled.count("damaged slot freed, reconciliation forced")) << report.Summary();
      }
   }
}

// A slave applying its master's protection request to the list it holds for it.
TEST_F(DatastoreCrashPointTest, ProtectedListRequestOfTheMasterLosesNoProtection)
{
   const std::string a = VmPath("a");
   const std::string b = VmPath("b");
   const std::string c = VmPath("c");
   listPath = MakeAgentDirectory() + "/" + Files::kProtectedListFileName;
   Files::Entry oldA = Vm(a, 10);
   oldA.vmFdId = "fd-a";
   Files::WriteBytes(listPath, Files::EncodeListFile(5, {oldA, std::nullopt}));
   Ref<OvoTest::CapturingConnection> master(new OvoTest::CapturingConnection);
   datastore = Make(1);
   std::string ignored;
   ASSERT_EQ(0, datastore->BeginRemoteAcquire(1, false, false, master.Get(), ignored));
   manager.io.clear();
   Ref<ProtectedListInfo> list = MakeList({a, ""}, 5);
   list->slots[0] = StateOf(oldA, 5);
   list->path = listPath;
   ASSERT_EQ(0, Ivex::Cluster::ClusterFileIO::GetInstance()->OpenFile(
                   listPath, O_RDWR | Ivex::Cluster::ClusterFileIO::kHostLockFlag, 0, list->file));
   datastore->InstallProtectedListForTest(list);

   Files::ProtectionChange request;
   request.path = root.Path();
   request.numRecords = 3;
   Files::ProtectionRecord update;
   update.vm = Vm(a, 11);
   update.vm.vmFdId = "fd-b";
   update.slot = 0;
   update.protect = true;
   update.version = 6;
   Files::ProtectionRecord added;
   added.vm = Vm(b, 20);
   added.slot = 1;
   added.protect = true;
   added.version = 6;
   Files::ProtectionRecord grown = added;
   grown.vm = Vm(c, 30);
   grown.slot = 2;
   request.records = {update, added, grown};
   auto stream = std::make_shared<std::istringstream>(Files::EncodeProtectionChange(request));
   std::string path;
   ASSERT_TRUE(Ivex::ReadString(*stream, path));

   Files::WriteRecorder recorder(root.Path());
   manager.onReply = [&](const OvoTest::FakeDatastoreManager::Reply& reply) {
      if (reply.type == 22 && reply.codes.at(0) == 1) {
         recorder.Mark(Files::kReported);
      }
   };
   Record(recorder, [&] {
      ASSERT_TRUE(datastore->BeginRemoteProtectionChange(master.Get(), stream));
      manager.RunIo();
   });
   manager.onReply = nullptr;
   CloseFile(list);
   Entry newA = Vm(a, 11);
   newA.vmFdId = "fd-b";
   // Read as the master that asked for it reads it next: through a slave,
   // whose reply cannot tell damage, so that the master always reconciles.
   Ref<OvoTest::CapturingConnection> toSlave(new OvoTest::CapturingConnection);
   Ref<OvoTest::CapturingConnection> toMaster(new OvoTest::CapturingConnection);
   OvoTest::DatastoreSlaves slaves;
   Ref<Ivex::Cluster::ClusterSlave> proxy = slaves.Make("host-2", toSlave.Get());
   ListReading expected = Expected(6, {newA, Vm(b, 20), Vm(c, 30)});
   expected.forceReconcile = true;
   ExpectNoneWrong(CheckList("protected list through the proxy slave", recorder, expected,
                             std::map<int32_t, std::string>{{0, a}, {1, ""}},
                             [&] { return ReadThroughTheMaster(*toSlave, *toMaster, proxy); }));
}

// A datastore locked for the first time: the list created, then a VM protected in it.
TEST_F(DatastoreCrashPointTest, ProtectedListCreatedAndFirstWrittenKeepsWhatWasReported)
{
   const std::string a = VmPath("a");
   datastore = Make(1);
   datastore->SetMountedLocally(true, true);
   manager.RunIo();
   datastore->SetProtectList([&] {
      Ref<Ivex::Cluster::DWProtectList> list(new Ivex::Cluster::DWProtectList(3, true));
      list->vms[a] = true;
      return list;
   }(), false);
   InInventory(Vm(a, 10));
   Files::WriteRecorder recorder(root.Path());
   Record(recorder, [&] {
      Step(*datastore);
      manager.RunIo();
      Ref<ProtectedListInfo> list = datastore->GetProtectedListForTest();
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      if (list && list->pathToIndex.count(a) != 0) {
         recorder.Mark(Files::kReported);
      }
   });
   {
      YoxMutex::ScopedLock hold(datastore->GetDatastoreLock());
      datastore->Release(false);
   }
   manager.RunIo();
   ExpectNoneWrong(CheckList("protected list creation", recorder, Expected(3, {Vm(a, 10)}), std::nullopt));
}

// A power-off file created where there was none, and over one of the same cluster.
TEST_F(DatastoreCrashPointTest, PowerOffFileReadsAsWrittenOnceReported)
{
   const std::string vm = VmPath("vm1");
   for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "rewritten" : "created");
      std::filesystem::remove_all(root.Path() + "/vm1");
      mkdir((root.Path() + "/vm1").c_str(), 0755);
      if (existing) {
         Files::WriteBytes(Files::PowerOffFilePath(vm), manager.faultDomainId);
      }
      datastore = Make(1);
      datastore->SetMountedLocally(true, true);
      manager.RunIo();
      Files::WriteRecorder recorder(root.Path());
      Record(recorder, [&] {
         datastore->CreatePowerOffFile(vm, [&](const std::string&, int32_t status) {
            if (status == ClusterManager::POWER_OFF_OP_EXISTS) {
               recorder.Mark(Files::kReported);
            }
         });
         manager.RunIo();
      });
      Files::CrashCheck<int32_t> check;
      check.kind = existing ? "power-off file rewrite" : "power-off file creation";
      check.relevant = [](const std::string& name) { return name.empty() || name.back() != '_'; };
      check.read = [&] {
         int32_t found = -1;
         datastore->CheckIfPowerOffFileExists(vm, [&](const std::string&, int32_t status) {
            found = status;
         });
         manager.RunIo();
         return found;
      };
      check.text = [](const int32_t& status) { return "status " + std::to_string(status); };
      ExpectNoneWrong(Files::CheckCrashStates(recorder, check));
   }
}

class HeartbeatFilesCrashPointTest : public DatastoreCrashPointTest {
protected:
   Ref<HBDatastore> MakeHeartbeat()
   {
      Ref<HBDatastore> heartbeat(new HBDatastore(host, "host-1", root.Path()));
      Ref<ClusterDatastore> datastore(new ClusterDatastore(root.Path(), 1, "datastore-1", 0));
      heartbeat->Enable(*datastore);
      return heartbeat;
   }
   void HeartbeatPass(HBDatastore& heartbeat)
   {
      heartbeat.Heartbeat();
      host.RunAll();
   }
   std::string Directory() const { return root.Path() + "/.Palisor-HA/OVO-fd-1"; }

   OvoTest::FakeHeartbeatHost host;
};

// The power-on list rewritten by a heartbeat step, read as the master reads it.
TEST_F(HeartbeatFilesCrashPointTest, PowerOnListReadsAsOneOfTheListsWritten)
{
   Ref<HBDatastore> heartbeat = MakeHeartbeat();
   HeartbeatPass(*heartbeat);
   host.version = 6;
   host.vms = {VmPath("x"), VmPath("y")};
   clock.Advance(5 * kSecond);
   HeartbeatPass(*heartbeat);
   ASSERT_EQ(6, heartbeat->GetPowerOnListVersion());

   // Longer than a sector: a piece of it can be lost alone.
   host.version = 7;
   host.isolated = true;
   host.vms = {VmPath("x"), VmPath("z")};
   for (int i = 0; i < 6; ++i) {
      host.vms.insert(VmPath("a-vm-with-a-name-long-enough-to-fill-the-list-" + std::to_string(i)));
   }
   clock.Advance(35 * kSecond);
   Files::WriteRecorder recorder(root.Path());
   Record(recorder, [&] {
      HeartbeatPass(*heartbeat);
      if (heartbeat->GetPowerOnListVersion() == 7) {
         recorder.Mark(Files::kReported);
      }
   });
   Ref<ClusterDatastore> reader = Make(1);
   Files::CrashCheck<ClusterDatastore::PowerOnListRead> check;
   check.kind = "power-on list";
   check.relevant = [](const std::string& name) { return name.find("-hb") == std::string::npos && name.back() != '_'; };
   check.read = [&] {
      ClusterDatastore::PowerOnListRead read;
      reader->ReadPowerOnListFile(Directory(), "host-1", 0, read);
      return read;
   };
   check.text = [](const ClusterDatastore::PowerOnListRead& read) {
      std::string text = "status " + std::to_string(read.status) + " error " + std::to_string(read.error);
      if (read.status == 0) {
         text += " v" + std::to_string(read.version) + (read.isolated ? " isolated" : "") + " {";
         for (const std::string& vm : read.vms) {
            text += " " + vm.substr(vm.rfind('/') + 1);
         }
         text += " }";
      }
      return text;
   };
   // Unread, to be read again at the next interval: the master keeps what it knew.
   check.judge = [](const ClusterDatastore::PowerOnListRead& got, const ClusterDatastore::PowerOnListRead&,
                    const ClusterDatastore::PowerOnListRead&) {
      return got.status == 2 && got.error == 0 ? Files::Verdict{true, "unreadable, read again later"}
                                               : Files::Verdict{false, "a list never written"};
   };
   ExpectNoneWrong(Files::CheckCrashStates(recorder, check));
   heartbeat->Disable(false);
   host.RunAll();
}

// The heartbeat file created, then rewritten: others look only at its name and time.
TEST_F(HeartbeatFilesCrashPointTest, HeartbeatFileIsThereOnceItCounts)
{
   Ref<HBDatastore> heartbeat = MakeHeartbeat();
   Files::WriteRecorder recorder(root.Path());
   Record(recorder, [&] {
      HeartbeatPass(*heartbeat);
      if (heartbeat->IsHeartbeating()) {
         recorder.Mark(Files::kReported);
      }
      clock.Advance(5 * kSecond);
      HeartbeatPass(*heartbeat);
   });
   Files::CrashCheck<std::string> check;
   check.kind = "heartbeat file";
   check.relevant = [](const std::string& name) { return name.find("-poweron") == std::string::npos; };
   check.read = [&] {
      std::optional<int64_t> modified;
      const int32_t error = HBDatastore::StatHeartbeatFile(Directory(), "host-1", modified);
      return "error " + std::to_string(error) + (modified ? " there" : " missing");
   };
   check.text = [](const std::string& text) { return text; };
   ExpectNoneWrong(Files::CheckCrashStates(recorder, check));
   heartbeat->Disable(false);
   host.RunAll();
}

} // namespace
