#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/cluster/ClusterInventory.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/InitialProtectedList.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::InitialProtectedList;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;
namespace Inv = Ivex::Inventory;

std::string VmPath(const std::string& name)
{
   return "/ulmo/volumes/ds1/" + name + "/" + name + ".cfg";
}

Ref<Datastore> Record(const std::string& id, const std::string& moId)
{
   Ref<Datastore> record(new Datastore(id));
   record->moId = moId;
   return record;
}

class DatastoreChangesTest : public InventoryFixture {
protected:
   void AddHost(const std::string& key, int32_t state)
   {
      Ref<Host> host(new Host(key));
      host->state = state;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[key] = host;
   }

   void Add(const Ref<Vm>& vm, const std::string& hostId, const std::string& moId)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->AddVm(vm, hostId, moId);
   }

   void AddDatastores(Inv::DatastoreList& records, const std::string& hostId)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->AddDatastoreToHost(records, hostId);
   }

   bool InHostSet(const std::string& hostKey, const Ref<Vm>& vm)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      auto hostVms = manager_->vmsByHost.find(hostKey);
      return hostVms != manager_->vmsByHost.end() && hostVms->second.count(vm) != 0;
   }
};

TEST_F(DatastoreChangesTest, VmSeenOnASecondHostLeavesAFirstHostThatIsGone)
{
   struct Case {
      const char* name;
      int32_t firstHostState;
      bool keptOnFirst;
   };
   const Case cases[] = {
      {"Live", Inv::SLAVE_LIVE, true},
      {"OVOUnreachable", Inv::SLAVE_OVO_UNREACHABLE, false},
      {"Dead", Inv::SLAVE_DEAD, false},
      {"Partitioned", Inv::SLAVE_PARTITIONED, true},
      {"Isolated", Inv::SLAVE_ISOLATED, true},
   };
   AddHost("host-2", Inv::SLAVE_LIVE);
   int index = 0;
   for (const Case& c : cases) {
      std::string first = "host-first-" + std::to_string(++index);
      AddHost(first, c.firstHostState);
      Ref<Vm> vm(new Vm(VmPath("vm" + std::to_string(index))));
      vm->desiredProtected = true;
      Add(vm, first, "vm-1");
      Add(vm, "host-2", "vm-7");

      Vm::HostMoIds expected{{"host-2", "vm-7"}};
      if (c.keptOnFirst) {
         expected[first] = "vm-1";
      }
      EXPECT_EQ(expected, vm->hostMoIds) << c.name;
      EXPECT_EQ(c.keptOnFirst, InHostSet(first, vm)) << c.name;
      EXPECT_TRUE(InHostSet("host-2", vm)) << c.name;
      Ref<Vm> copy;
      EXPECT_TRUE(manager_->GetVm(vm->id, copy)) << c.name;
   }
}

TEST_F(DatastoreChangesTest, ReAddingAVmToItsHostOnlyUpdatesTheMoId)
{
   OvoTest::CapturedLog log;
   OvoTest::RaisedLogLevel verbose(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_VERBOSE);
   AddHost("host-1", Inv::SLAVE_LIVE);
   Ref<Vm> vm(new Vm(VmPath("a")));
   vm->ftRole = Inv::FT_PRIMARY;
   Add(vm, "host-1", "vm-1");
   Add(vm, "host-1", "vm-9");
   EXPECT_EQ((Vm::HostMoIds{{"host-1", "vm-9"}}), vm->hostMoIds);
   EXPECT_NE(std::string::npos, log.Text().find("MoId of vm " + vm->id + " on host host-1 changed to vm-9"))
      << log.Text();
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_EQ(1u, manager_->vmsByHost["host-1"].size());
   EXPECT_EQ(vm.Get(), manager_->ftVms[vm->id].Get());
}

TEST_F(DatastoreChangesTest, VmWithoutAHostEntersTheTablesOnce)
{
   Ref<Vm> vm(new Vm(VmPath("a")));
   vm->ftRole = Inv::FT_SECONDARY;
   Add(vm, "", "");
   Ref<Vm> other(new Vm(VmPath("a")));
   Add(other, "", "");
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_EQ(vm.Get(), manager_->vms[vm->id].Get()) << "the first record stays";
   EXPECT_EQ(vm.Get(), manager_->ftVms[vm->id].Get());
   EXPECT_TRUE(vm->hostMoIds.empty());
   EXPECT_TRUE(manager_->vmsByHost.empty());
}

TEST_F(DatastoreChangesTest, AddingAVmWithoutIdOrNextToAnUnknownHostIsFatal)
{
   OVO_EXPECT_PANIC(Add(Ref<Vm>(new Vm("")), "host-1", "vm-1"), "ASSERT");
   Ref<Vm> vm(new Vm(VmPath("a")));
   vm->hostMoIds["host-gone"] = "vm-3";
   AddHost("host-1", Inv::SLAVE_LIVE);
   OVO_EXPECT_PANIC(Add(vm, "host-1", "vm-1"), "ASSERT");
}

TEST_F(DatastoreChangesTest, DatastoreReportedByTwoHostsIsOneRecord)
{
   Inv::DatastoreList first{Record("/ulmo/volumes/shared", "datastore-1")};
   AddDatastores(first, "host-1");
   Inv::DatastoreList second{Record("/ulmo/volumes/shared", "datastore-9")};
   Ref<Datastore> reported = second.front();
   AddDatastores(second, "host-2");

   Ref<Datastore> live;
   ASSERT_TRUE(manager_->GetDatastoreByMoId("datastore-1", live));
   EXPECT_EQ(live.Get(), second.front().Get()) << "the caller's entry is the inventory's record";
   EXPECT_NE(reported.Get(), live.Get());
   EXPECT_EQ("datastore-9", live->moId);
   EXPECT_EQ((std::unordered_set<std::string>{"host-1", "host-2"}), live->hosts);
   Inv::DatastoreList onSecond;
   manager_->GetDatastoresOfHost("host-2", onSecond);
   ASSERT_EQ(1u, onSecond.size());
   EXPECT_EQ("/ulmo/volumes/shared", onSecond.front()->id);

   // The membership holds both ways, so each host can leave again.
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_FALSE(manager_->RemoveDatastoreFromHost("/ulmo/volumes/shared", "host-1"));
   EXPECT_TRUE(manager_->RemoveDatastoreFromHost("/ulmo/volumes/shared", "host-2"));
}

TEST_F(DatastoreChangesTest, InvalidDatastoreRecordsAreSkipped)
{
   OvoTest::CapturedLog log;
   Inv::DatastoreList records{Record("/ulmo/volumes/a", "datastore-1"), Record("/ulmo/volumes/b", ""),
                              Record("", "datastore-3"), Record("/ulmo/volumes/d", "datastore-4")};
   AddDatastores(records, "host-1");
   Inv::DatastoreList added;
   manager_->GetDatastoresOfHost("host-1", added);
   std::set<std::string> ids;
   for (const Ref<Datastore>& datastore : added) {
      ids.insert(datastore->id);
   }
   EXPECT_EQ((std::set<std::string>{"/ulmo/volumes/a", "/ulmo/volumes/d"}), ids);
   EXPECT_NE(std::string::npos, log.Text().find("Invalid id (/ulmo/volumes/b) or hostMoId () for datastore"))
      << log.Text();

   Inv::DatastoreList onlyInvalid{Record("/ulmo/volumes/e", "")};
   AddDatastores(onlyInvalid, "host-2");
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_EQ(0u, manager_->datastoresByHost.count("host-2")) << "no empty datastore set";
   EXPECT_EQ(0u, manager_->datastores.count("/ulmo/volumes/e"));
}

TEST_F(DatastoreChangesTest, DatastoreBatchPublishesWhatChangedAndSendsItFromASlave)
{
   OvoTest::CapturedLog log;
   auto listener = Listen<DsStateChange>();
   hostLayer_.answer = [](const std::string& kind, const std::string& id) {
      return !(kind == "ds" && id == "/ulmo/volumes/quiet");
   };
   manager_->clusterState = Ivex::Notifications::CLUSTER_SLAVE;
   manager_->updateQueue->Start(true);
   auto change = [](const std::string& name) {
      return Ref<DsStateChange>(new DsStateChange("/ulmo/volumes/" + name, DsStateChange::Added, 1));
   };

   manager_->QueueDsChanges({change("quiet")});
   Drain();
   EXPECT_TRUE(listener->Dispatches().empty()) << "nothing changed, nothing published";
   EXPECT_EQ(0, clusterManager_->MasterRequests());
   EXPECT_NE(std::string::npos, log.Text().find("DsStateChange (/ulmo/volumes/quiet) with type (2) is suppressed"))
      << log.Text();

   manager_->QueueDsChanges({change("a"), change("quiet"), change("b")});
   Drain();
   auto dispatches = listener->Dispatches();
   ASSERT_EQ(1u, dispatches.size());
   ASSERT_EQ(2u, dispatches[0].changes.size());
   EXPECT_EQ("/ulmo/volumes/a", dispatches[0].changes[0]->path);
   EXPECT_EQ("/ulmo/volumes/b", dispatches[0].changes[1]->path);
   EXPECT_FALSE(dispatches[0].heldNamedMutex);
   EXPECT_EQ(2, clusterManager_->MasterRequests()) << "each applied change goes to the master";
   for (const OvoTest::Inventory::AppliedChange& applied : hostLayer_.Applied()) {
      EXPECT_TRUE(applied.lockHeld) << applied.id;
   }

   manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   manager_->QueueDsChanges({change("c")});
   Drain();
   EXPECT_EQ(2u, listener->Dispatches().size());
   EXPECT_EQ(2, clusterManager_->MasterRequests()) << "a master sends nothing";
}

TEST_F(DatastoreChangesTest, LockStatesBecomeDatastoreChanges)
{
   auto listener = Listen<DsStateChange>();
   manager_->updateQueue->Start(true);
   manager_->UpdateDatastoreLockStates({{"/ulmo/volumes/ds0", 0},
                                        {"/ulmo/volumes/ds1", 1},
                                        {"/ulmo/volumes/ds2", 2},
                                        {"/ulmo/volumes/ds3", 3},
                                        {"/ulmo/volumes/ds4", 4}});
   Drain();
   auto dispatches = listener->Dispatches();
   ASSERT_EQ(1u, dispatches.size());
   struct Expected {
      std::string path;
      int32_t changeType;
   };
   const Expected expected[] = {
      {"/ulmo/volumes/ds1", DsStateChange::Locked},
      {"/ulmo/volumes/ds2", DsStateChange::LockedRemotely},
      {"/ulmo/volumes/ds3", DsStateChange::Unlocked},
      {"/ulmo/volumes/ds4", DsStateChange::LockedError},
   };
   ASSERT_EQ(4u, dispatches[0].changes.size());
   for (size_t i = 0; i < 4; ++i) {
      const Ref<DsStateChange>& change = dispatches[0].changes[i];
      EXPECT_EQ(expected[i].path, change->path);
      EXPECT_EQ(expected[i].changeType, change->changeType) << change->path;
      EXPECT_EQ(std::optional<int32_t>(0), change->datastoreType) << change->path;
      EXPECT_EQ(std::optional<std::string>(""), change->headPartitionPath) << change->path;
   }
   OVO_EXPECT_PANIC(manager_->UpdateDatastoreLockStates({{"/ulmo/volumes/ds5", 5}}), "ASSERT");
}

TEST_F(DatastoreChangesTest, AllIgnoredLockStatesStillQueueABatch)
{
   manager_->UpdateDatastoreLockStates({{"/ulmo/volumes/ds0", 0}, {"/ulmo/volumes/ds1", 0}});
   EXPECT_EQ(1, manager_->updateQueue->GetQueueSize());
   manager_->UpdateDatastoreLockStates({});
   EXPECT_EQ(2, manager_->updateQueue->GetQueueSize());
}

// Records the protected list, and how many VM changes had been applied when
// it was dispatched.
class ProtectedListListener : public Ivex::Notifications::NotificationHandler<InitialProtectedList>,
                              public Lattix::ObjectImpl {
public:
   explicit ProtectedListListener(OvoTest::Inventory::RecordingHostLayer& hostLayer) : hostLayer_(hostLayer) {}

   void Handle(const Ivex::Notifications::Notification<InitialProtectedList>* notification) override
   {
      size_t vmChanges = 0;
      for (const OvoTest::Inventory::AppliedChange& applied : hostLayer_.Applied()) {
         vmChanges += applied.kind == "vm" ? 1 : 0;
      }
      std::lock_guard<std::mutex> guard(lock_);
      for (const Ref<InitialProtectedList>& list : notification->changes) {
         lists.push_back(list);
         vmChangesBefore.push_back(vmChanges);
      }
   }

   std::mutex lock_;
   std::vector<Ref<InitialProtectedList>> lists;
   std::vector<size_t> vmChangesBefore;

private:
   OvoTest::Inventory::RecordingHostLayer& hostLayer_;
};

TEST_F(DatastoreChangesTest, ProtectedListIsDispatchedBeforeItsVmsChange)
{
   Ref<ProtectedListListener> lists(new ProtectedListListener(hostLayer_));
   Ivex::Notifications::Notification<InitialProtectedList>::AddListener(lists.Get());
   auto vmChanges = Listen<VmStateChange>();

   Ivex::Cluster::InventoryVm full;
   full.vmId = VmPath("full");
   full.isProtected = true;
   full.memReservation = 1024;
   full.cpuReservation = 500;
   full.memOverhead = 64;
   full.vmFdId = "fd-1";
   full.ftPaircfg = VmPath("pair");
   full.isCptFt = 1;
   full.stmVMFailoverPreferredHostId = "host-3";
   full.stmStartTimeUSecs = 1234;
   full.agentVmType = 1;
   full.pmemFailoverEnabled = 0;
   Ivex::Cluster::InventoryVm bare;
   bare.vmId = VmPath("bare");
   bare.isProtected = true;
   manager_->AddProtectedVmsForDatastore("/ulmo/volumes/ds1", {full, bare});
   manager_->updateQueue->Start(true);
   Drain();
   Ivex::Notifications::Notification<InitialProtectedList>::RemoveListener(lists.Get());

   ASSERT_EQ(1u, lists->lists.size());
   EXPECT_EQ("/ulmo/volumes/ds1", lists->lists[0]->datastore);
   EXPECT_EQ((std::vector<std::string>{full.vmId, bare.vmId}), lists->lists[0]->vms);
   EXPECT_EQ(0u, lists->vmChangesBefore[0]) << "dispatched before the VM changes were applied";

   std::vector<Ref<VmStateChange>> published;
   for (const auto& dispatch : vmChanges->Dispatches()) {
      published.insert(published.end(), dispatch.changes.begin(), dispatch.changes.end());
   }
   ASSERT_EQ(2u, published.size());
   const VmStateChange& first = *published[0];
   EXPECT_EQ(full.vmId, first.id);
   EXPECT_EQ(std::optional<int32_t>(Inv::POWER_STATE_UNKNOWN), first.pwrState);
   EXPECT_EQ(Ivex::Notifications::NullableOptional<int64_t>(1024), first.memRes);
   EXPECT_EQ(Ivex::Notifications::NullableOptional<int64_t>(500), first.cpuRes);
   EXPECT_EQ(std::optional<int64_t>(64), first.overhead);
   EXPECT_EQ(std::optional<std::string>("fd-1"), first.vmFaultDomainId);
   EXPECT_EQ(Ivex::Notifications::NullableOptional<std::string>(VmPath("pair")), first.ftPaircfg);
   EXPECT_EQ(1, first.isCptFt);
   EXPECT_EQ(Ivex::Notifications::NullableOptional<std::string>("host-3"), first.stmVMFailoverPreferredHostId);
   EXPECT_EQ(Ivex::Notifications::NullableOptional<int64_t>(1234), first.stmStartTimeUSecs);
   EXPECT_EQ(Ivex::Notifications::NullableOptional<int32_t>(1), first.agentVmType);
   EXPECT_EQ(0, first.pmemFailoverEnabled);
   EXPECT_EQ(std::optional<bool>(true), first.isProtected);
   EXPECT_EQ(std::optional<bool>(true), first.desireProtected);

   // Values the list does not hold are not carried.
   const VmStateChange& second = *published[1];
   EXPECT_EQ(bare.vmId, second.id);
   EXPECT_FALSE(second.memRes);
   EXPECT_FALSE(second.stmVMFailoverPreferredHostId);
   EXPECT_FALSE(second.ftPaircfg);
   EXPECT_EQ(Inv::TRI_STATE_UNSET, second.pmemFailoverEnabled);
   EXPECT_EQ(std::optional<bool>(true), second.desireProtected);
}

TEST_F(DatastoreChangesTest, ProtectedListWithoutEntriesQueuesNothingAndAnUnprotectedEntryIsFatal)
{
   manager_->AddProtectedVmsForDatastore("/ulmo/volumes/ds1", {});
   EXPECT_EQ(0, manager_->updateQueue->GetQueueSize());
   Ivex::Cluster::InventoryVm unprotected;
   unprotected.vmId = VmPath("a");
   OVO_EXPECT_PANIC(manager_->AddProtectedVmsForDatastore("/ulmo/volumes/ds1", {unprotected}), "ASSERT");
}

} // namespace
