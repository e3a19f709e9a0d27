#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/inventory/InventoryTestSupport.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;

const std::string kLocal = "__localhost__";

class InventoryLookupsTest : public InventoryFixture {};

TEST_F(InventoryLookupsTest, PoweredOnHostIsTheOneHostOfAPoweredOnVm)
{
   struct Case {
      const char* name;
      std::vector<std::string> hosts;
      int32_t powerState;
      std::optional<int32_t> localPowerState;
      std::string expected;
   };
   const Case cases[] = {
      {"one remote host", {"host-1"}, Ivex::Inventory::POWERED_ON, std::nullopt, "host-1"},
      {"two hosts", {"host-1", "host-2"}, Ivex::Inventory::POWERED_ON, std::nullopt, ""},
      {"powered off", {"host-1"}, Ivex::Inventory::POWERED_OFF, std::nullopt, ""},
      {"unknown power state", {"host-1"}, Ivex::Inventory::POWER_STATE_UNKNOWN, std::nullopt, ""},
      {"local, powered on here", {kLocal}, Ivex::Inventory::POWERED_ON, Ivex::Inventory::POWERED_ON, kLocal},
      {"local powered off, one remote", {kLocal, "host-2"}, Ivex::Inventory::POWERED_ON,
       Ivex::Inventory::POWERED_OFF, "host-2"},
      {"on no host", {}, Ivex::Inventory::POWERED_ON, std::nullopt, ""},
   };
   int index = 0;
   for (const Case& c : cases) {
      std::string vmId = "/ulmo/volumes/ds1/vm" + std::to_string(++index) + "/vm.cfg";
      Ref<Vm> vm = AddVm(vmId, c.hosts);
      vm->powerState = c.powerState;
      vm->localPowerState = c.localPowerState;
      EXPECT_EQ(c.expected, manager_->GetPoweredOnHostOfVm(vmId)) << c.name;
   }
   EXPECT_EQ("", manager_->GetPoweredOnHostOfVm("/ulmo/volumes/ds1/none/none.cfg"));
}

TEST_F(InventoryLookupsTest, DatastoreKindsComeFromTheRootOfThePath)
{
   AddDatastore("/ulmo/volumes/lodex1", Ivex::Inventory::DATASTORE_TYPE_LODEX);
   AddDatastore("/ulmo/volumes/obol1", Ivex::Inventory::DATASTORE_TYPE_OBOL);
   AddDatastore("/ulmo/volumes/nfs1", Ivex::Inventory::DATASTORE_TYPE_NFS);
   struct Case {
      const char* path;
      bool lodex;
   };
   const Case cases[] = {
      {"/ulmo/volumes/lodex1/vm/vm.cfg", true},
      {"/ulmo/volumes/obol1/vm/vm.cfg", false},
      {"/ulmo/volumes/nfs1/vm/vm.cfg", false},
      {"/ulmo/volumes/unknown/vm/vm.cfg", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.lodex, manager_->IsLodexDatastore(c.path)) << c.path;
   }
   EXPECT_TRUE(manager_->IsObolDatastore("/ulmo/volumes/obol1/vm/vm.cfg"));
   EXPECT_FALSE(manager_->IsObolDatastore("/ulmo/volumes/lodex1/vm/vm.cfg"));
}

TEST_F(InventoryLookupsTest, SelectsVmsOnLocalLodexDatastores)
{
   AddDatastore("/ulmo/volumes/local", Ivex::Inventory::DATASTORE_TYPE_LODEX, Ivex::Inventory::LODEX_LOCAL);
   AddDatastore("/ulmo/volumes/remote", Ivex::Inventory::DATASTORE_TYPE_LODEX, Ivex::Inventory::LODEX_REMOTE);
   AddDatastore("/ulmo/volumes/undetermined", Ivex::Inventory::DATASTORE_TYPE_LODEX, Ivex::Inventory::LODEX_UNKNOWN);
   AddDatastore("/ulmo/volumes/nfs", Ivex::Inventory::DATASTORE_TYPE_NFS, Ivex::Inventory::LODEX_NONE);
   const std::string onLocal = "/ulmo/volumes/local/a/a.cfg";
   const std::string onRemote = "/ulmo/volumes/remote/b/b.cfg";
   const std::string onUndetermined = "/ulmo/volumes/undetermined/c/c.cfg";
   const std::string onNfs = "/ulmo/volumes/nfs/d/d.cfg";
   const std::string onUnknown = "/ulmo/volumes/gone/e/e.cfg";
   const std::string alreadySelected = "/ulmo/volumes/nfs/kept/kept.cfg";
   const Ivex::Inventory::VmIdSet input = {onLocal, onRemote, onUndetermined, onNfs, onUnknown};

   struct Case {
      bool vrek;
      Ivex::Inventory::VmIdSet expected;
   };
   const Case cases[] = {
      {false, {alreadySelected, onLocal, onRemote, onUndetermined}},
      {true, {alreadySelected, onLocal}},
   };
   for (const Case& c : cases) {
      hostLayer_.vrekSupported = c.vrek;
      Ivex::Inventory::VmIdSet selected = {alreadySelected};
      manager_->SelectLocalLodexVms(input, selected);
      EXPECT_EQ(c.expected, selected) << "vrek " << c.vrek;
   }
}

TEST_F(InventoryLookupsTest, GetVmCopyAnswersAsGetVm)
{
   Ref<Vm> registered = AddVm("/ulmo/volumes/ds1/a/a.cfg", {"host-1"});
   registered->moId = "vm-7";
   registered->ftPair = "/ulmo/volumes/ds2/a/a.cfg";
   AddVm("/ulmo/volumes/ds1/b/b.cfg", {});
   for (const std::string vmId : {"/ulmo/volumes/ds1/a/a.cfg", "/ulmo/volumes/ds1/b/b.cfg", "/ulmo/volumes/ds1/c/c.cfg"}) {
      Ref<Vm> viaGetVm;
      Ref<Vm> viaCopy;
      bool found = manager_->GetVm(vmId, viaGetVm);
      ASSERT_EQ(found, manager_->GetVmCopy(vmId, viaCopy)) << vmId;
      ASSERT_EQ(viaGetVm.IsNull(), viaCopy.IsNull()) << vmId;
      if (!found) {
         continue;
      }
      EXPECT_NE(viaGetVm.Get(), viaCopy.Get());
      EXPECT_EQ(viaGetVm->GetId(), viaCopy->GetId());
      EXPECT_EQ(viaGetVm->moId, viaCopy->moId);
      EXPECT_EQ(viaGetVm->ftPair, viaCopy->ftPair);
      EXPECT_EQ(viaGetVm->hostMoIds, viaCopy->hostMoIds);
   }
}

TEST_F(InventoryLookupsTest, AccessorsHandOutCopies)
{
   Ref<Vm> live = AddVm("/ulmo/volumes/ds1/a/a.cfg", {"host-1"});
   Ref<Vm> copy;
   ASSERT_TRUE(manager_->GetVm(live->GetId(), copy));
   EXPECT_NE(live.Get(), copy.Get());
   copy->moId = "changed";
   EXPECT_NE("changed", live->moId);

   Ref<Host> host;
   manager_->GetHost("host-unknown", host);
   EXPECT_TRUE(host.IsNull());
   manager_->GetHost(kLocal, host);
   ASSERT_FALSE(host.IsNull());
   EXPECT_NE(manager_->hosts[kLocal].Get(), host.Get());

   Ivex::Inventory::HostList hosts = {Ref<Host>(new Host("stale"))};
   manager_->GetHosts(hosts);
   ASSERT_EQ(1u, hosts.size());
   EXPECT_EQ(kLocal, hosts[0]->GetId());
   EXPECT_NE(manager_->hosts[kLocal].Get(), hosts[0].Get());

   Ref<Datastore> live2 = AddDatastore("/ulmo/volumes/ds1", Ivex::Inventory::DATASTORE_TYPE_NFS);
   Ref<Datastore> datastore;
   ASSERT_TRUE(manager_->GetDatastore("/ulmo/volumes/ds1", datastore));
   EXPECT_NE(live2.Get(), datastore.Get());
   EXPECT_FALSE(manager_->GetDatastore("/ulmo/volumes/ds2", datastore));
}

TEST_F(InventoryLookupsTest, LockHeldLookupsFindTheLiveRecords)
{
   Ref<Vm> vm = AddVm("/ulmo/volumes/ds1/a/a.cfg", {"host-1"});
   Ref<Datastore> datastore = AddDatastore("/ulmo/volumes/ds1", Ivex::Inventory::DATASTORE_TYPE_NFS);
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_EQ(vm.Get(), manager_->LookupEntry(vm->GetId()).Get());
   EXPECT_TRUE(manager_->LookupEntry("/ulmo/volumes/ds1/b/b.cfg").IsNull());
   EXPECT_EQ(datastore.Get(), manager_->LookupDatastore("/ulmo/volumes/ds1").Get());
   EXPECT_TRUE(manager_->LookupDatastore("/ulmo/volumes/ds2").IsNull());
   Ref<Host> host;
   manager_->LookupHost(kLocal, host);
   EXPECT_EQ(manager_->hosts[kLocal].Get(), host.Get());
   manager_->LookupHost("host-9", host);
   EXPECT_TRUE(host.IsNull());
}

using InventoryLookupsDeathTest = InventoryLookupsTest;

TEST_F(InventoryLookupsDeathTest, LockHeldLookupsAssertTheLock)
{
   Ref<Host> host;
   INVENTORY_EXPECT_PANIC(manager_->LookupEntry("/ulmo/volumes/ds1/a/a.cfg"), "ASSERT");
   INVENTORY_EXPECT_PANIC(manager_->LookupHost(kLocal, host), "ASSERT");
   INVENTORY_EXPECT_PANIC(manager_->LookupDatastore("/ulmo/volumes/ds1"), "ASSERT");
}

TEST_F(InventoryLookupsDeathTest, PathsOutsideTheDatastoresAndUnknownObolDatastoresAreFatal)
{
   INVENTORY_EXPECT_PANIC(manager_->IsLodexDatastore("/tmp/vm.cfg"), "ASSERT");
   INVENTORY_EXPECT_PANIC(manager_->IsObolDatastore("/ulmo/volumes/unknown/vm/vm.cfg"), "ASSERT");
}

} // namespace
