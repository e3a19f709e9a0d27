#include "agent/interfaces/InventoryObjects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/agent/inventory/InventoryTestSupport.h"

namespace {

using Ivex::StringKey;
using Ivex::StringKeyLess;
using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Lattix::Ref;

TEST(InventoryRecordTexts, NameEveryValueAndFallBackForOthers)
{
   struct Case {
      int32_t value;
      const char* powerState;
      const char* ftRole;
   };
   const Case cases[] = {
      {0, "powered on", "ft primary"}, {1, "powered off", "ft secondary"}, {2, "unknown", "ft unknown"},
      {3, "unknown", "non ft"},        {7, "unknown", ""},                  {9, "unknown", ""},
      {-1, "unknown", ""},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.powerState, Ivex::Inventory::PowerStateToString(c.value)) << c.value;
      EXPECT_EQ(c.ftRole, Ivex::Inventory::FtRoleName(c.value)) << c.value;
   }
   EXPECT_EQ("TURV", Ivex::Inventory::NetworkTypeName(0));
   EXPECT_EQ("DVS", Ivex::Inventory::NetworkTypeName(1));
   EXPECT_EQ("XYQ", Ivex::Inventory::NetworkTypeName(2));
}

TEST(InventoryRecordTextsDeathTest, UnknownNetworkTypeIsNotReached)
{
   INVENTORY_EXPECT_PANIC(Ivex::Inventory::NetworkTypeName(3), "NOT_REACHED");
}

// A VM record with every field away from its start value.
Ref<Vm> MakeFullVm()
{
   Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/vm1/vm1.cfg"));
   vm->ftRole = Ivex::Inventory::FT_SECONDARY;
   vm->powerState = Ivex::Inventory::POWERED_ON;
   vm->moId = "vm-12";
   vm->ftPair = "/ulmo/volumes/ds2/vm1/vm1.cfg";
   vm->numCpu = 4;
   vm->actualProtected = true;
   vm->desiredProtected = true;
   vm->hostMoIds = {{"host-1", "vm-12"}, {"host-2", "vm-40"}};
   vm->vmFaultDomainId = "fd-1";
   vm->stmVMFailoverPreferredHostId = "host-3";
   vm->stmStartTimeUSecs = 1234;
   vm->memRes = 1;
   vm->memOvrd = 2;
   vm->cpuRes = 3;
   vm->configuredMemoryMB = 2048;
   vm->cleanPowerOff = 1;
   vm->isCptFt = 0;
   vm->onlineStandby = 1;
   vm->guestKernelCrashed = 0;
   vm->localPowerState = Ivex::Inventory::POWERED_OFF;
   vm->ftState = 5;
   vm->toolsStatus = 1;
   vm->guestHB = 2;
   vm->appHB = 3;
   vm->appState = 4;
   vm->connectionState = 0;
   vm->dvsSwitchMap = std::make_shared<Vm::DvsSwitchMap>();
   (*vm->dvsSwitchMap)[1] = {"portgroup", "uuid-1"};
   vm->vnicResInfo = std::make_shared<Vm::VnicResInfo>();
   Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
   reservation->backingId = "backing";
   reservation->reservation = 100;
   (*vm->vnicResInfo)[4000] = reservation;
   vm->datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
   (*vm->datastoresInUse)[std::make_shared<StringKey>("datastore-1")] = true;
   vm->componentHealth = false;
   vm->agentVmType = 1;
   vm->pmemFailoverEnabled = 1;
   return vm;
}

TEST(InventoryRecordCopies, VmCopySharesItsMapsAndEqualsTheOriginal)
{
   Ref<Vm> original = MakeFullVm();
   Ref<Vm> copy(new Vm(*original));

   EXPECT_EQ(original->dvsSwitchMap.get(), copy->dvsSwitchMap.get());
   EXPECT_EQ(original->vnicResInfo.get(), copy->vnicResInfo.get());
   EXPECT_EQ(original->datastoresInUse.get(), copy->datastoresInUse.get());
   (*original->datastoresInUse)[std::make_shared<StringKey>("datastore-2")] = false;
   EXPECT_EQ(2u, copy->datastoresInUse->size());

   EXPECT_EQ(original->ftRole, copy->ftRole);
   EXPECT_EQ(original->powerState, copy->powerState);
   EXPECT_EQ(original->moId, copy->moId);
   EXPECT_EQ(original->GetId(), copy->GetId());
   EXPECT_EQ(original->ftPair, copy->ftPair);
   EXPECT_EQ(original->numCpu, copy->numCpu);
   EXPECT_EQ(original->actualProtected, copy->actualProtected);
   EXPECT_EQ(original->desiredProtected, copy->desiredProtected);
   EXPECT_EQ(original->hostMoIds, copy->hostMoIds);
   EXPECT_EQ(original->vmFaultDomainId, copy->vmFaultDomainId);
   EXPECT_EQ(original->stmVMFailoverPreferredHostId, copy->stmVMFailoverPreferredHostId);
   EXPECT_EQ(original->stmStartTimeUSecs, copy->stmStartTimeUSecs);
   EXPECT_EQ(original->memRes, copy->memRes);
   EXPECT_EQ(original->memOvrd, copy->memOvrd);
   EXPECT_EQ(original->cpuRes, copy->cpuRes);
   EXPECT_EQ(original->configuredMemoryMB, copy->configuredMemoryMB);
   EXPECT_EQ(original->cleanPowerOff, copy->cleanPowerOff);
   EXPECT_EQ(original->isCptFt, copy->isCptFt);
   EXPECT_EQ(original->onlineStandby, copy->onlineStandby);
   EXPECT_EQ(original->guestKernelCrashed, copy->guestKernelCrashed);
   EXPECT_EQ(original->localPowerState, copy->localPowerState);
   EXPECT_EQ(original->ftState, copy->ftState);
   EXPECT_EQ(original->toolsStatus, copy->toolsStatus);
   EXPECT_EQ(original->guestHB, copy->guestHB);
   EXPECT_EQ(original->appHB, copy->appHB);
   EXPECT_EQ(original->appState, copy->appState);
   EXPECT_EQ(original->connectionState, copy->connectionState);
   EXPECT_EQ(original->componentHealth, copy->componentHealth);
   EXPECT_EQ(original->agentVmType, copy->agentVmType);
   EXPECT_EQ(original->pmemFailoverEnabled, copy->pmemFailoverEnabled);

   // The copy is a record of its own.
   copy->hostMoIds.erase("host-1");
   copy->moId = "vm-99";
   EXPECT_EQ(2u, original->hostMoIds.size());
   EXPECT_EQ("vm-12", original->moId);
}

TEST(InventoryRecordCopies, NewHostStartsAsDocumentedAndCopiesWhole)
{
   Ref<Host> host(new Host("host-1"));
   EXPECT_TRUE(host->inMaintenanceMode);
   EXPECT_EQ(-1, host->kelpdHttpPort);
   EXPECT_EQ(std::optional<int32_t>(0), host->maxVm);
   EXPECT_EQ(std::optional<int32_t>(0), host->maxVCpu);
   EXPECT_EQ(0u, host->powerOnListVersion);
   EXPECT_EQ("", host->moId);
   EXPECT_EQ("", host->version);

   host->state = Ivex::Inventory::SLAVE_PARTITIONED;
   host->powerOnListVersion = 17;
   host->version = "8.0.2";
   host->maxVm.reset();
   Ref<Host::ProxySwitchInfo> proxySwitch(new Host::ProxySwitchInfo);
   proxySwitch->uuid = "switch-uuid";
   host->proxySwitches["switch-1"] = proxySwitch;
   host->opaqueNetworks["net-1"] = {"pnic0"};
   Ref<Host> copy(new Host(*host));
   EXPECT_EQ("host-1", copy->GetId());
   EXPECT_EQ(Ivex::Inventory::SLAVE_PARTITIONED, copy->state);
   EXPECT_EQ(17u, copy->powerOnListVersion);
   EXPECT_EQ("8.0.2", copy->version);
   EXPECT_FALSE(copy->maxVm.has_value());
   EXPECT_EQ(proxySwitch.Get(), copy->proxySwitches["switch-1"].Get());
   EXPECT_EQ(host->opaqueNetworks, copy->opaqueNetworks);
}

TEST(InventoryRecordCopies, DatastoreCopyLeavesTheTransientValuesUnset)
{
   Ref<Datastore> datastore(new Datastore("/ulmo/volumes/ds1"));
   datastore->moId = "datastore-1";
   datastore->masterOwned = true;
   datastore->hosts = {"host-1", "host-2"};
   datastore->datastoreType = Ivex::Inventory::DATASTORE_TYPE_LODEX;
   datastore->LodexDsType = Ivex::Inventory::LODEX_REMOTE;
   datastore->headPartitionPath = "/dev/disk1";
   datastore->accessibleHosts = {"host-2"};
   datastore->localAddNotified = true;
   datastore->auxText = "kept";
   datastore->transientCode = 3;
   datastore->transientText = "dropped";

   Ref<Datastore> copy(new Datastore(*datastore));
   EXPECT_EQ("/ulmo/volumes/ds1", copy->GetId());
   EXPECT_EQ("datastore-1", copy->moId);
   EXPECT_TRUE(copy->masterOwned);
   EXPECT_EQ(datastore->hosts, copy->hosts);
   EXPECT_EQ(Ivex::Inventory::DATASTORE_TYPE_LODEX, copy->datastoreType);
   EXPECT_EQ(Ivex::Inventory::LODEX_REMOTE, copy->LodexDsType);
   EXPECT_EQ(datastore->headPartitionPath, copy->headPartitionPath);
   EXPECT_EQ(datastore->accessibleHosts, copy->accessibleHosts);
   EXPECT_TRUE(copy->localAddNotified);
   EXPECT_EQ(std::optional<std::string>("kept"), copy->auxText);
   EXPECT_FALSE(copy->transientCode.has_value());
   EXPECT_FALSE(copy->transientText.has_value());
}

TEST(InventoryVmHosts, LocalHostCountsOnlyWhilePoweredOnThere)
{
   struct Case {
      const char* name;
      std::vector<std::string> hosts;
      std::optional<int32_t> localPowerState;
      std::vector<std::string> expected;
   };
   const std::string local = Ivex::Inventory::kLocalHostKey;
   const Case cases[] = {
      {"remote only", {"host-1", "host-2"}, std::nullopt, {"host-1", "host-2"}},
      {"local powered on", {local, "host-1"}, Ivex::Inventory::POWERED_ON, {local, "host-1"}},
      {"local powered off", {local, "host-1"}, Ivex::Inventory::POWERED_OFF, {"host-1"}},
      {"local unknown", {local}, Ivex::Inventory::POWER_STATE_UNKNOWN, {}},
      {"no host", {}, Ivex::Inventory::POWERED_ON, {}},
   };
   for (const Case& c : cases) {
      Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/vm/vm.cfg"));
      for (const std::string& host : c.hosts) {
         vm->hostMoIds[host] = "vm-1";
      }
      vm->localPowerState = c.localPowerState;
      std::unordered_set<std::string> collected = {"stale"};
      vm->CollectHostIds(collected);
      EXPECT_EQ(std::unordered_set<std::string>(c.expected.begin(), c.expected.end()), collected) << c.name;
   }
}

// A local host without local power state is left out of the host ids.
TEST(InventoryVmHosts, ALocalHostWithoutPowerStateIsNoHostOfTheVm)
{
   Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/vm/vm.cfg"));
   vm->hostMoIds[Ivex::Inventory::kLocalHostKey] = "vm-1";
   vm->hostMoIds["host-2"] = "vm-2";
   std::unordered_set<std::string> collected;
   vm->CollectHostIds(collected);
   EXPECT_EQ(std::unordered_set<std::string>{"host-2"}, collected);
}

TEST(InventoryVmHostsDeathTest, BrokenInvariantsAreFatal)
{
   Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/vm/vm.cfg"));
   INVENTORY_EXPECT_PANIC(vm->IsOnHost(""), "ASSERT");
}

TEST(InventoryVmHosts, RemoveHostTellsWhetherTheHostWasThere)
{
   Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/vm/vm.cfg"));
   vm->hostMoIds["host-1"] = "vm-1";
   EXPECT_TRUE(vm->IsOnHost("host-1"));
   EXPECT_FALSE(vm->IsOnHost("host-2"));
   EXPECT_FALSE(vm->RemoveHost("host-2"));
   EXPECT_TRUE(vm->RemoveHost("host-1"));
   EXPECT_FALSE(vm->IsOnHost("host-1"));
}

TEST(InventoryStringKeys, OrderByKeyWithNullFirst)
{
   auto a = std::make_shared<StringKey>("a");
   auto b = std::make_shared<StringKey>("b");
   auto otherA = std::make_shared<StringKey>("a");
   std::shared_ptr<StringKey> none;
   StringKeyLess less;
   EXPECT_TRUE(less(a, b));
   EXPECT_FALSE(less(b, a));
   EXPECT_FALSE(less(a, otherA));
   EXPECT_TRUE(less(none, a));
   EXPECT_FALSE(less(a, none));
   EXPECT_FALSE(less(none, none));
   EXPECT_TRUE(a->Equals(*otherA));
   EXPECT_TRUE(a->Equals(*a));
   EXPECT_FALSE(a->Equals(*b));
}

TEST(InventoryMoRefs, NameTheHostApiTypes)
{
   OvoTest::Inventory::StartInventoryProcess();
   Ref<Plexo::MoRef> host = Ivex::MakeHostMoRef("host-7");
   EXPECT_EQ(static_cast<Plexo::Type*>(host->GetManagedType()), Zeb::HostSystem::GetStaticType());
   EXPECT_EQ("host-7", host->GetId());
   Ref<Plexo::MoRef> datastore = Ivex::MakeDatastoreMoRef("datastore-1");
   EXPECT_EQ(static_cast<Plexo::Type*>(datastore->GetManagedType()), Zeb::Datastore::GetStaticType());
   EXPECT_EQ("datastore-1", datastore->GetId());
}

} // namespace
