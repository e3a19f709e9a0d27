#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/cluster/ClusterMaster.h"
#include "common/YoxConfig.h"
#include "lattix/main/StringWriter.h"
#include "tests/agent/cluster/ClusterManagerDatastoreTestSupport.h"
#include "tests/support/TestClusterMasterHost.h"

namespace {

using namespace ClusterManagerTest;
using Ivex::Cluster::ClusterManager;
using Ivex::Cluster::ClusterSlave;
using Ivex::Cluster::DWProtectList;
using Lattix::Ref;

class DatastoreTable : public DatastoreManagerFixture {};

// A VM metadata protection list of the given VMs, as the master hands it on.
void Protect(Ivex::Cluster::ClusterManagerImpl& manager, const std::vector<std::string>& vms, int64_t version)
{
   Ref<Ivex::HostVmDictionary> dictionary(Ivex::HostVmDictionary::Create());
   dictionary->SetHosts(Plexo::DataArray<Ivex::DictionaryEntry>::Create());
   dictionary->SetVms(Plexo::DataArray<Ivex::DictionaryEntry>::Create());
   Ref<Ivex::VmProtectionList> list(Ivex::VmProtectionList::Create());
   list->SetVms(Plexo::Array<int32_t>::Create());
   for (size_t i = 0; i < vms.size(); ++i) {
      Ref<Ivex::DictionaryEntry> entry(Ivex::DictionaryEntry::Create());
      entry->SetIndex(static_cast<int32_t>(i));
      entry->SetName(vms[i]);
      dictionary->GetVms()->Append(entry.Get());
      list->GetVms()->Append(static_cast<int32_t>(i));
   }
   manager.UpdateVmProtectionList(
      list, Ref<Plexo::DataArray<Ivex::DictionaryEntry>>(Plexo::DataArray<Ivex::DictionaryEntry>::Create()),
      Ref<Ivex::Cluster::VmMetadataUtils::QuickDictionary>(
         new Ivex::Cluster::VmMetadataUtils::QuickDictionary(dictionary.Get())),
      version, true, false);
}

// Each removal of an unknown datastore costs the main loop 100 ms of the
// test clock; the second one queues a late notification meanwhile.
TEST_F(DatastoreTable, ABurstBeyondTheBudgetIsProcessedOverPassesInArrivalOrder)
{
   const std::thread::id testThread = std::this_thread::get_id();
   inventory_.onUnlocked = [this](const std::string& path) {
      clock_.Advance(100000);
      if (path == "/ulmo/volumes/n2") {
         manager_->Handle(MakeDsNotification({{"late", 0, std::nullopt, ""}}, false).Get());
      }
   };
   // Queued by the test thread: the table changes only when the main loop takes them.
   for (const char* name : {"n1", "n2", "n3", "n4", "n5", "n6"}) {
      manager_->Handle(MakeDsNotification({{name, 0, std::nullopt, ""}}, false).Get());
   }
   // The clock moves only until the first pass starts: deferred entries do
   // not wait for the next pass, so the budget sees the hook's time alone.
   ASSERT_TRUE(WaitUntil([&]() {
      if (inventory_.Unlocked().empty() && clock_.WaitingCount() > 0) {
         clock_.Advance(kDatastoreSecond);
      }
      return inventory_.Unlocked().size() == 7;
   })) << log_.Text();
   EXPECT_EQ((std::vector<std::string>{"/ulmo/volumes/n1", "/ulmo/volumes/n2", "/ulmo/volumes/n3",
                                       "/ulmo/volumes/n4", "/ulmo/volumes/n5", "/ulmo/volumes/n6",
                                       "/ulmo/volumes/late"}),
             inventory_.Unlocked());
   // 0, 100 and 200 ms are within the 250 ms; at 300 the other three wait,
   // the late one behind them.
   const std::string log = log_.Text();
   EXPECT_NE(std::string::npos,
             log.find("Spent 300000 microseconds processing DsVm notifications - deferring 3 more")) << log;
   EXPECT_NE(std::string::npos,
             log.find("Spent 300000 microseconds processing DsVm notifications - deferring 1 more")) << log;
   for (std::thread::id thread : inventory_.unlockThreads) {
      EXPECT_NE(testThread, thread);
   }
}

TEST_F(DatastoreTable, ADatastoreDroppedByACompleteListKeepsItsProtectListUntilItComesBack)
{
   Process(MakeDsNotification({{"ds1", 2, true, ""}, {"ds2", 2, true, ""}}, true));
   // The addition's empty list of the current metadata, then the management server's.
   Protect(*manager_, {"/ulmo/volumes/ds1/vm1/vm1.cfg", "/ulmo/volumes/ds1/vm2/vm2.cfg"}, 7);
   ASSERT_EQ(2u, Calls("ds1", "SetProtectList"));

   Process(MakeDsNotification({{"ds2", 2, true, ""}}, true));
   EXPECT_FALSE(Holds("ds1"));
   EXPECT_EQ(1, manager_->GetLocalAccessibleDatastoreCount());
   EXPECT_EQ(1u, Calls("ds1", "ReleaseForRemoval"));
   Ref<DWProtectList> kept;
   ASSERT_TRUE(manager_->GetKeptProtectList("/ulmo/volumes/ds1", kept));
   EXPECT_EQ(7, kept->version);
   EXPECT_EQ(2u, kept->vms.size());

   Process(MakeDsNotification({{"ds1", 2, true, ""}, {"ds2", 2, true, ""}}, true));
   EXPECT_TRUE(Holds("ds1"));
   EXPECT_FALSE(manager_->GetKeptProtectList("/ulmo/volumes/ds1", kept));
   std::vector<OvoTest::RecordingDatastoreServices::Call> handed =
      services_.CallsOf("/ulmo/volumes/ds1", "SetProtectList");
   ASSERT_EQ(3u, handed.size());
   EXPECT_EQ((std::vector<std::string>{"7", "1", "0"}), handed[2].arguments);
   EXPECT_EQ(2, manager_->GetLocalAccessibleDatastoreCount());
}

TEST_F(DatastoreTable, RemoteDatastoresAreKeptOnlyByTheMasterForALiveSlave)
{
   // Records of the slaves the test's registry holds.
   OvoTest::TestClusterMasterHost slaveHost;
   Ivex::Cluster::SlaveRegistry registry(slaveHost);
   slaveHost.registry = &registry;
   Ref<Ivex::Cluster::ClusterHostList> hosts = Ivex::Cluster::ClusterHostList::Create(
      OvoTest::MakeHostList("fd-1", 3,
                            {OvoTest::MakeHostInfo("host-a", OvoTest::HostThumbprint(), {"127.0.0.3"}),
                             OvoTest::MakeHostInfo("host-c", OvoTest::HostThumbprint(), {"127.0.0.4"})}),
      "");
   Ref<Ivex::Cluster::ClusterHostInfo> live;
   Ref<Ivex::Cluster::ClusterHostInfo> dead;
   ASSERT_TRUE(hosts->FindHost("host-a", live));
   ASSERT_TRUE(hosts->FindHost("host-c", dead));
   Ref<ClusterSlave> liveSlave(new ClusterSlave(registry, 1, nullptr, live.Get(), 1, 0, std::nullopt));
   Ref<ClusterSlave> deadSlave(new ClusterSlave(registry, 2, nullptr, dead.Get(), 1, 0, std::nullopt));
   {
      YoxMutex::ScopedLock hold(slaveHost.GetClusterLock());
      deadSlave->MarkDead();
   }
   ASSERT_NE(Ivex::Cluster::SLAVE_LIVE, deadSlave->GetState());
   masterRole_.SetSlave("host-a", liveSlave);
   masterRole_.SetSlave("host-c", deadSlave);

   struct Step {
      const char* name;
      bool master;
      bool forceRemote;
      DsRecord record;
      bool held;
      const char* line;
   };
   const Step steps[] = {
      {"a slave's datastore on a slave", false, false, {"r1", 2, true, "host-a"}, false,
       "Ignoring remote datastore when !master"},
      {"a local datastore forced remote", false, true, {"l1", 2, true, ""}, false,
       "Skipping local datastore /ulmo/volumes/l1"},
      {"an unknown slave's datastore", true, false, {"r2", 2, true, "host-x"}, false,
       "Can't find host host-x while adding datastore /ulmo/volumes/r2"},
      {"a datastore of a slave that is not Live", true, false, {"r3", 2, true, "host-c"}, false,
       "Host host-c isn't alive while adding datastore /ulmo/volumes/r3"},
      {"a Live slave's datastore", true, false, {"r4", 2, true, "host-a"}, true, "Adding remote datastore"},
   };
   for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      if (step.master && manager_->GetElectionState() != Ivex::Cluster::ELECTION_MASTER) {
         BecomeMaster();
      }
      YoxConfig::SetString("ovo.forceRemoteDatastore", step.forceRemote ? "true" : "false");
      const size_t callsBefore = services_.Calls().size();
      Process(MakeDsNotification({step.record}, false));
      YoxConfig::SetString("ovo.forceRemoteDatastore", "false");
      EXPECT_EQ(step.held, Holds(step.record.path));
      EXPECT_NE(std::string::npos, log_.Text().find(step.line)) << log_.Text();
      if (!step.held) {
         EXPECT_EQ(callsBefore, services_.Calls().size());
      }
      EXPECT_EQ(0, manager_->GetLocalAccessibleDatastoreCount());
   }
   EXPECT_EQ(1u, Calls("r4", "AddMountHost"));
   EXPECT_EQ(0u, Calls("r4", "SetMountedLocally"));
   Ref<Ivex::Cluster::ClusterDatastore> remote;
   ASSERT_TRUE(manager_->GetDatastore("/ulmo/volumes/r4", remote));
   // The time of the addition.
   EXPECT_GT(remote->GetLastAcquireTryTime(), 0);
   EXPECT_LE(remote->GetLastAcquireTryTime(), clock_.GetMonotonicTimeMicros());

   // The slave's removal stops the proxying; unused, the datastore leaves the table.
   Process(MakeDsNotification({{"r4", 1, std::nullopt, "host-a"}}, false));
   EXPECT_EQ(1u, Calls("r4", "RemoveMountHost"));
   EXPECT_FALSE(Holds("r4"));
}

TEST_F(DatastoreTable, PendingLockChangesAreReplacedAndAReleaseCancelsThem)
{
   const std::string path = "/ulmo/volumes/ds1";
   struct Case {
      const char* name;
      std::vector<int32_t> states;
      size_t pending;
      bool recentlyAcquired;
   };
   const Case cases[] = {
      {"acquired", {ClusterManager::LOCKED_HERE}, 1, true},
      {"acquired then released", {ClusterManager::LOCKED_HERE, ClusterManager::UNLOCKED}, 0, true},
      {"held elsewhere then undetermined", {ClusterManager::LOCKED_ELSEWHERE, ClusterManager::LOCK_UNDETERMINED}, 1,
       false},
      {"released alone", {ClusterManager::UNLOCKED}, 1, false},
   };
   int index = 0;
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string datastore = path + std::to_string(++index);
      for (int32_t state : c.states) {
         manager_->OnDatastoreLockStateChange(datastore, state, {"/ulmo/volumes/ds/a.cfg"}, {});
      }
      EXPECT_EQ(c.recentlyAcquired, manager_->IsInTemporalCache(datastore));
      EXPECT_EQ(c.states.back() == ClusterManager::UNLOCKED && c.pending == 1, manager_->IsPendingUnlock(datastore));
   }
   EXPECT_EQ(3u, manager_->GetPendingLockChangeCount());
   EXPECT_NE(std::string::npos,
             log_.Text().find("Pending lock state change for /ulmo/volumes/ds12: pending state 1 new state 3"));
   // Recently acquired for the acquire threshold (30 s) only.
   clock_.Advance(29 * kDatastoreSecond);
   EXPECT_TRUE(manager_->IsInTemporalCache(path + "1"));
   clock_.Advance(kDatastoreSecond);
   EXPECT_FALSE(manager_->IsInTemporalCache(path + "1"));
}

// Operations on one datastore that the table does not hold answer without
// touching any datastore and without calling back.
TEST_F(DatastoreTable, OperationsOnADatastoreNotInTheTableAnswerNotFound)
{
   Process(MakeDsNotification({{"ds1", 2, true, ""}}, false));
   services_.Clear();
   const std::string vm = "/ulmo/volumes/ds2/a/a.cfg";
   size_t callbacks = 0;
   auto onLock = [&callbacks](const std::string&, int32_t) { ++callbacks; };
   auto onFile = [&callbacks](const std::string&, int32_t) { ++callbacks; };
   struct Case {
      const char* name;
      std::function<int32_t()> call;
      int32_t result;
      std::string line;
   };
   const Case cases[] = {
      {"lock check", [&]() { return int32_t(manager_->CheckDatastoreLock("/ulmo/volumes/ds2", onLock)); }, 0,
       "/ulmo/volumes/ds2 not found during datastore lock check"},
      {"power-off file creation", [&]() { return int32_t(manager_->CreatePowerOffFile(vm, onFile)); }, 0,
       "CreatePowerOffFile: Couldn't find datastore /ulmo/volumes/ds2"},
      {"cancel status", [&]() { return manager_->CancelStatus(vm); }, 1,
       "CancelStatus: Couldn't find datastore /ulmo/volumes/ds2"},
      {"power-off file check", [&]() { return int32_t(manager_->CheckPowerOffFile(vm, onFile)); }, 0,
       "Couldn't find datastore /ulmo/volumes/ds2 so check is not done"},
      {"power-off file removal", [&]() { return int32_t(manager_->RemovePowerOffFile(vm)); }, 0,
       "Couldn't find datastore /ulmo/volumes/ds2 so file not removed"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(c.result, c.call());
      EXPECT_EQ(1u, Occurrences(log_.Text(), c.line)) << log_.Text();
   }
   EXPECT_EQ(0u, callbacks);
   EXPECT_TRUE(services_.Calls().empty());
}

TEST_F(DatastoreTable, ThePowerOnVersionRisesOncePerHandOut)
{
   auto powerChange = [](const std::string& vm, bool on) {
      Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(vm));
      change->pwrLocalHost = on;
      return Ref<VmNotification>(new VmNotification(change));
   };
   const int64_t start = manager_->GetPowerOnListVersion();
   EXPECT_GT(start, 0) << "from the monotonic clock";
   Process(powerChange("/ulmo/volumes/ds1/a/a.cfg", true));
   Process(powerChange("/ulmo/volumes/ds1/b/b.cfg", true));
   EXPECT_EQ(start + 1, manager_->GetPowerOnListVersion());

   bool isolated = true;
   std::set<std::string> vms;
   int64_t version = 0;
   ASSERT_TRUE(manager_->GetLocallyPoweredOnVms(start, isolated, vms, version));
   EXPECT_EQ(start + 1, version);
   EXPECT_FALSE(isolated);
   EXPECT_EQ((std::set<std::string>{"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/b/b.cfg"}), vms);
   EXPECT_FALSE(manager_->GetLocallyPoweredOnVms(version, isolated, vms, version));

   // Powering off a VM that is not on changes nothing; one that is does.
   Process(powerChange("/ulmo/volumes/ds1/c/c.cfg", false));
   EXPECT_EQ(start + 1, manager_->GetPowerOnListVersion());
   Process(powerChange("/ulmo/volumes/ds1/a/a.cfg", false));
   EXPECT_EQ(start + 2, manager_->GetPowerOnListVersion());
   vms.clear();
   ASSERT_TRUE(manager_->GetLocallyPoweredOnVms(version, isolated, vms, version));
   EXPECT_EQ((std::set<std::string>{"/ulmo/volumes/ds1/b/b.cfg"}), vms);
}

TEST_F(DatastoreTable, TheDumpShowsThePowerOnVersionAndTheVmsOnlyToAUser)
{
   Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange("/ulmo/volumes/ds1/a/a.cfg"));
   change->pwrLocalHost = true;
   Process(Ref<VmNotification>(new VmNotification(change)));
   const std::string version = "   poweredOnSetVersion=" + std::to_string(manager_->GetPowerOnListVersion()) + "\n";
   const std::string vms = "   Locally powered-on vms\n      /ulmo/volumes/ds1/a/a.cfg\n";
   // Reason 0: a user's dump; any other reason leaves the VMs out.
   for (int32_t reason : {0, 1}) {
      SCOPED_TRACE(reason);
      Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
      manager_->DumpClusterManager(writer.Get(), "   ", reason);
      const std::string text = writer->GetString();
      EXPECT_NE(std::string::npos, text.find(version)) << text;
      EXPECT_EQ(reason == 0, text.find(vms) != std::string::npos) << text;
   }
}

} // namespace
