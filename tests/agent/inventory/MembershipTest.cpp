#include "agent/inventory/InventoryManagerImpl.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxConfig.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::Vm;
using Lattix::Ref;
using OvoTest::Inventory::InventoryFixture;
namespace Inv = Ivex::Inventory;

const std::string kLocal = "__localhost__";

std::string VmPath(const std::string& datastore, const std::string& name)
{
   return "/ulmo/volumes/" + datastore + "/" + name + "/" + name + ".cfg";
}

class MembershipTest : public InventoryFixture {
protected:
   Ref<Host> AddHost(const std::string& key, int32_t state)
   {
      Ref<Host> host(new Host(key));
      host->state = state;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->hosts[key] = host;
      return host;
   }

   // A datastore mounted on the hosts, reachable from those of accessible.
   Ref<Datastore> Mount(const std::string& name, const std::string& moId, const std::vector<std::string>& hostKeys,
                        const std::vector<std::string>& accessible, int32_t type = Inv::DATASTORE_TYPE_NFS)
   {
      Ref<Datastore> datastore(new Datastore("/ulmo/volumes/" + name));
      datastore->moId = moId;
      datastore->datastoreType = type;
      datastore->hosts.insert(hostKeys.begin(), hostKeys.end());
      datastore->accessibleHosts.insert(accessible.begin(), accessible.end());
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->datastores[datastore->id] = datastore;
      manager_->datastoresByMoId[moId] = datastore;
      for (const std::string& hostKey : hostKeys) {
         manager_->datastoresByHost[hostKey].insert(datastore);
      }
      return datastore;
   }

   bool RemoveVm(const std::string& vmId, const std::string& hostKey, bool eraseWhenGone)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->RemoveVmFromHost(vmId, hostKey, eraseWhenGone);
   }

   bool InHostSet(const std::string& hostKey, const Ref<Vm>& vm)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      auto hostVms = manager_->vmsByHost.find(hostKey);
      return hostVms != manager_->vmsByHost.end() && hostVms->second.count(vm) != 0;
   }

   bool Known(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->vms.count(vmId) != 0;
   }

   bool KnownAsFt(const std::string& vmId)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->ftVms.count(vmId) != 0;
   }
};

TEST_F(MembershipTest, RemovingAVmFromAHostKeepsOrErasesItByWhatIsLeft)
{
   struct Case {
      const char* name;
      std::vector<std::string> hosts;
      bool desiredProtected;
      bool eraseWhenGone;
      std::string removeFrom;
      bool expectedResult;
      bool expectedKnown;
      int32_t expectedPowerState;
   };
   const Case cases[] = {
      {"last host of a protected VM", {"host-1"}, true, false, "host-1", true, true, Inv::POWER_STATE_UNKNOWN},
      {"last host of an unprotected VM", {"host-1"}, false, false, "host-1", true, false, 0},
      {"last host, erase when gone", {"host-1"}, true, true, "host-1", true, false, 0},
      {"remote host, only the local one left", {kLocal, "host-1"}, false, false, "host-1", false, true,
       Inv::POWERED_OFF},
      {"one of two remote hosts", {"host-1", "host-2"}, false, false, "host-1", false, true, Inv::POWERED_ON},
      {"a host that does not hold it", {"host-1"}, false, false, "host-2", false, true, Inv::POWERED_ON},
      {"a host without any VM set", {"host-1"}, false, true, "host-9", false, true, Inv::POWERED_ON},
      {"no host named", {}, false, false, "", true, false, 0},
   };
   // host-2 holds a VM of its own, so it has a VM set.
   AddVm(VmPath("ds1", "resident"), {"host-2"});
   int index = 0;
   for (const Case& c : cases) {
      std::string vmId = VmPath("ds1", "vm" + std::to_string(++index));
      Ref<Vm> vm = AddVm(vmId, c.hosts);
      {
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         vm->desiredProtected = c.desiredProtected;
         vm->powerState = Inv::POWERED_ON;
         vm->localPowerState = Inv::POWERED_OFF;
         vm->ftRole = Inv::FT_PRIMARY;
         manager_->ftVms[vmId] = vm;
      }
      EXPECT_EQ(c.expectedResult, RemoveVm(vmId, c.removeFrom, c.eraseWhenGone)) << c.name;
      EXPECT_EQ(c.expectedKnown, Known(vmId)) << c.name;
      EXPECT_EQ(c.expectedKnown, KnownAsFt(vmId)) << c.name;
      if (!c.removeFrom.empty()) {
         EXPECT_FALSE(InHostSet(c.removeFrom, vm)) << c.name;
         EXPECT_EQ(0u, vm->hostMoIds.count(c.removeFrom)) << c.name;
      }
      if (c.expectedKnown) {
         EXPECT_EQ(c.expectedPowerState, vm->powerState) << c.name;
      }
   }
   EXPECT_TRUE(RemoveVm(VmPath("ds1", "never-known"), "host-1", false));
}

TEST_F(MembershipTest, LeavingTheLocalHostForgetsTheLocalFacts)
{
   OvoTest::CapturedLog log;
   OvoTest::RaisedLogLevel verbose(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_VERBOSE);
   std::string vmId = VmPath("ds1", "agent");
   Ref<Vm> vm = AddVm(vmId, {kLocal, "host-1"});
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      vm->moId = "vm-12";
      vm->agentVmType = 1;
      vm->actualProtected = true;
      vm->powerState = Inv::POWERED_ON;
      vm->localPowerState = Inv::POWERED_ON;
      vm->connectionState = 0;
      vm->toolsStatus = 3;
      vm->guestHB = 2;
      vm->appHB = 1;
      vm->appState = 4;
   }
   EXPECT_FALSE(RemoveVm(vmId, kLocal, false));
   EXPECT_EQ("", vm->moId);
   EXPECT_FALSE(vm->localPowerState);
   EXPECT_FALSE(vm->connectionState);
   EXPECT_EQ(std::optional<int32_t>(0), vm->toolsStatus);
   EXPECT_EQ(std::optional<int32_t>(0), vm->guestHB);
   EXPECT_EQ(std::optional<int32_t>(0), vm->appHB);
   EXPECT_EQ(std::optional<int32_t>(0), vm->appState);
   EXPECT_FALSE(vm->componentHealth);
   EXPECT_EQ(Inv::POWERED_ON, vm->powerState);
   EXPECT_EQ(1u, vm->hostMoIds.count("host-1"));
   EXPECT_NE(std::string::npos,
             log.Text().find("JEMT-Vm: " + vmId + " (protected) removed from local host; on 1 hosts"))
      << log.Text();
}

TEST_F(MembershipTest, BrokenVmMembershipIsFatal)
{
   std::string strayId = VmPath("ds1", "stray");
   Ref<Vm> stray = AddVm(strayId, {"host-1"});
   {
      // In host-2's set without naming host-2.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vmsByHost["host-2"].insert(stray);
   }
   OVO_EXPECT_PANIC(RemoveVm(strayId, "host-2", false), "ASSERT");

   std::string localId = VmPath("ds1", "local");
   AddVm(localId, {kLocal, "host-1"});
   // Left on the local host alone without a local power state.
   OVO_EXPECT_PANIC(RemoveVm(localId, "host-1", false), "ASSERT");
}

TEST_F(MembershipTest, RemovingADatastoreFromAHostKeepsItUntilItsLastHost)
{
   Ref<Datastore> shared = Mount("shared", "datastore-7", {"host-1", "host-2"}, {"host-1", "host-2"});
   auto remove = [this](const std::string& id, const std::string& hostKey) {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return manager_->RemoveDatastoreFromHost(id, hostKey);
   };

   EXPECT_FALSE(remove(shared->id, "host-1"));
   Ref<Datastore> kept;
   ASSERT_TRUE(manager_->GetDatastore(shared->id, kept));
   EXPECT_EQ(std::unordered_set<std::string>{"host-2"}, kept->hosts);
   EXPECT_EQ(std::unordered_set<std::string>{"host-2"}, kept->accessibleHosts);
   Ref<Datastore> byMoId;
   EXPECT_TRUE(manager_->GetDatastoreByMoId("datastore-7", byMoId));
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // An empty datastore set has no entry.
      EXPECT_EQ(0u, manager_->datastoresByHost.count("host-1"));
   }

   EXPECT_TRUE(remove(shared->id, "host-2"));
   EXPECT_FALSE(manager_->GetDatastore(shared->id, kept));
   EXPECT_FALSE(manager_->GetDatastoreByMoId("datastore-7", byMoId));

   Mount("other", "datastore-8", {"host-1"}, {"host-1"});
   OVO_EXPECT_PANIC(remove("/ulmo/volumes/other", "host-9"), "ASSERT");
   OVO_EXPECT_PANIC(remove("/ulmo/volumes/unknown", "host-1"), "ASSERT");
}

TEST_F(MembershipTest, RemovingHostsTakesTheirVmsAndDatastores)
{
   AddHost("host-1", Inv::SLAVE_LIVE);
   AddHost("host-2", Inv::SLAVE_LIVE);
   std::string onlyHereId = VmPath("ds1", "only-here");
   std::string sharedId = VmPath("ds1", "shared");
   Ref<Vm> onlyHere = AddVm(onlyHereId, {"host-1"});
   Ref<Vm> shared = AddVm(sharedId, {"host-1", "host-2"});
   onlyHere->desiredProtected = true;
   Mount("both", "datastore-1", {"host-1", "host-2"}, {"host-1", "host-2"});
   Mount("one", "datastore-2", {"host-1"}, {"host-1"});

   std::map<std::string, Ref<Host>> removed;
   removed["host-1"] = Ref<Host>();
   manager_->RemoveHosts(removed);

   Ref<Host> host;
   manager_->GetHost("host-1", host);
   EXPECT_FALSE(host);
   // Gone with its host even though protected.
   EXPECT_FALSE(Known(onlyHereId));
   ASSERT_TRUE(Known(sharedId));
   EXPECT_EQ((Vm::HostMoIds{{"host-2", shared->hostMoIds.at("host-2")}}), shared->hostMoIds);
   Ref<Datastore> datastore;
   ASSERT_TRUE(manager_->GetDatastore("/ulmo/volumes/both", datastore));
   EXPECT_EQ(std::unordered_set<std::string>{"host-2"}, datastore->hosts);
   EXPECT_FALSE(manager_->GetDatastore("/ulmo/volumes/one", datastore));
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_EQ(0u, manager_->vmsByHost.count("host-1"));
   EXPECT_EQ(0u, manager_->datastoresByHost.count("host-1"));
}

TEST_F(MembershipTest, PowerOnListBecomesPowerChanges)
{
   OvoTest::CapturedLog log;
   OvoTest::RaisedLogLevel verbose(Ivex::Notifications::GetInvtLogger(), Lattix::Service::LOG_VERBOSE);
   AddHost("host-1", Inv::SLAVE_PARTITIONED);
   std::string listedId = VmPath("ds1", "listed");
   std::string missingId = VmPath("ds1", "missing");
   std::string offId = VmPath("ds1", "off");
   std::string elsewhereId = VmPath("ds1", "elsewhere");
   std::string unknownId = VmPath("ds1", "unknown");
   AddVm(listedId, {"host-1"})->powerState = Inv::POWERED_ON;
   AddVm(missingId, {"host-1"})->powerState = Inv::POWERED_ON;
   AddVm(offId, {"host-1"})->powerState = Inv::POWERED_OFF;
   AddVm(elsewhereId, {"host-2"})->powerState = Inv::POWERED_ON;

   Inv::VmChangeList changes;
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->ReconcilePowerOnList("host-1", {listedId, elsewhereId, unknownId}, changes);
   }
   std::map<std::string, int32_t> powerByVm;
   for (const Ref<Ivex::Notifications::VmStateChange>& change : changes) {
      EXPECT_EQ("host-1", change->host) << change->id;
      ASSERT_TRUE(change->pwrState) << change->id;
      powerByVm[change->id] = *change->pwrState;
   }
   std::map<std::string, int32_t> expected = {
      {elsewhereId, Inv::POWERED_ON}, {unknownId, Inv::POWERED_ON}, {missingId, Inv::POWER_STATE_UNKNOWN}};
   EXPECT_EQ(expected, powerByVm);
   EXPECT_EQ(3u, changes.size());
   std::string text = log.Text();
   EXPECT_NE(std::string::npos, text.find("VM " + missingId + " may have failed")) << text;
   EXPECT_NE(std::string::npos, text.find("Host host-1 has 1 powered on VMs and 1 may have failed")) << text;
   EXPECT_EQ(std::string::npos, text.find("VM " + offId + " may have failed")) << text;

   // The VM names host-1 but is missing from host-1's set.
   std::string strayId = VmPath("ds1", "stray");
   AddVm(strayId, {"host-3"});
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->vms[strayId]->hostMoIds["host-1"] = "vm-99";
   }
   auto reconcile = [this, strayId]() {
      Inv::VmChangeList more;
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->ReconcilePowerOnList("host-1", {strayId}, more);
   };
   OVO_EXPECT_PANIC(reconcile(), "ASSERT");
}

class VmAccessibilityTest : public MembershipTest {
protected:
   void SetUp() override
   {
      AddHost("live", Inv::SLAVE_LIVE);
      AddHost("dead", Inv::SLAVE_DEAD);
      Mount("home", "ds-home", {"live"}, {"live"});
      Mount("far", "ds-far", {"live"}, {});
      Mount("data", "ds-data", {"live"}, {"live"});
      Mount("swap", "ds-swap", {"live"}, {});
      Mount("pmem", "ds-pmem", {"live"}, {}, Inv::DATASTORE_TYPE_PMEM);
      Mount("peer", "ds-peer", {"live"}, {});
   }
   void TearDown() override { YoxConfig::SetString("ovo.enableSwapOnlyCheck", "true"); }
};

TEST_F(VmAccessibilityTest, HostCanRunAVmWhenItReachesItsDatastores)
{
   struct InUse {
      std::string moId;
      bool swapOnly;
   };
   struct Case {
      const char* name;
      std::string home;
      std::vector<InUse> inUse;
      bool swapOnlyCheck;
      Inv::TriState pmemFailover;
      std::optional<std::string> ftPair;
      Inv::TriState isCptFt;
      bool ftPeerCheck;
      std::string host;
      bool expected;
   };
   const std::string farPeer = VmPath("peer", "secondary");
   const std::string nearPeer = VmPath("data", "secondary");
   const std::vector<InUse> data = {{"ds-data", false}};
   const Inv::TriState unset = Inv::TRI_STATE_UNSET;
   const Case cases[] = {
      {"home reachable, nothing in use", "home", {}, true, unset, std::nullopt, unset, false, "live", true},
      {"home not reachable", "far", {}, true, unset, std::nullopt, unset, false, "live", false},
      {"home not reachable, switch off", "far", {}, false, unset, std::nullopt, unset, false, "live", false},
      {"host not live", "far", {}, true, unset, std::nullopt, unset, false, "dead", true},
      {"unknown host", "home", {}, true, unset, std::nullopt, unset, false, "nowhere", false},
      {"swap-only datastore skipped", "home", {{"ds-data", false}, {"ds-swap", true}}, true, unset, std::nullopt,
       unset, false, "live", true},
      {"swap-only datastore counts with the switch off", "home", {{"ds-data", false}, {"ds-swap", true}}, false,
       unset, std::nullopt, unset, false, "live", false},
      {"switch off skips the home check", "far", data, false, unset, std::nullopt, unset, false, "live", true},
      {"switch on keeps the home check", "far", data, true, unset, std::nullopt, unset, false, "live", false},
      {"datastore in use unknown", "home", {{"ds-gone", false}}, true, unset, std::nullopt, unset, false, "live",
       false},
      {"PMEM skipped with failover on", "home", {{"ds-pmem", false}}, true, 1, std::nullopt, unset, false, "live",
       true},
      {"PMEM counts with failover off", "home", {{"ds-pmem", false}}, true, 0, std::nullopt, unset, false, "live",
       false},
      {"PMEM counts with failover unset", "home", {{"ds-pmem", false}}, true, unset, std::nullopt, unset, false,
       "live", false},
      {"FT peer unreachable", "home", data, true, unset, farPeer, 1, true, "live", false},
      {"FT peer reachable", "home", data, true, unset, nearPeer, 1, true, "live", true},
      {"FT peer not asked for", "home", data, true, unset, farPeer, 1, false, "live", true},
      {"FT peer of a VM not compliance-FT", "home", data, true, unset, farPeer, 0, true, "live", true},
      {"FT peer of a VM with the flag unset", "home", data, true, unset, farPeer, unset, true, "live", true},
      {"FT peer not checked when nothing is in use", "home", {}, true, unset, farPeer, 1, true, "live", true},
   };
   int index = 0;
   for (const Case& c : cases) {
      YoxConfig::SetString("ovo.enableSwapOnlyCheck", c.swapOnlyCheck ? "true" : "false");
      std::string vmId = VmPath(c.home, "vm" + std::to_string(++index));
      Ref<Vm> vm = AddVm(vmId, {"live"});
      vm->pmemFailoverEnabled = c.pmemFailover;
      vm->ftPair = c.ftPair;
      vm->isCptFt = c.isCptFt;
      if (!c.inUse.empty()) {
         vm->datastoresInUse = std::make_shared<Vm::DatastoresInUse>();
         for (const InUse& entry : c.inUse) {
            (*vm->datastoresInUse)[std::make_shared<Ivex::StringKey>(entry.moId)] = entry.swapOnly;
         }
      }
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(c.expected, manager_->IsVmAccessible(c.host, vmId, c.ftPeerCheck)) << c.name;
   }
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_FALSE(manager_->IsVmAccessible("live", VmPath("home", "never-known"), true));
}

TEST_F(MembershipTest, HostsAndVmsLeaveOutPoweredOffLocalVms)
{
   OvoTest::CapturedLog log;
   AddHost(kLocal, Inv::SLAVE_LIVE);
   AddHost("host-1", Inv::SLAVE_LIVE);
   AddHost("host-2", Inv::SLAVE_LIVE);
   std::string onHereId = VmPath("ds1", "on-here");
   std::string offHereId = VmPath("ds1", "off-here");
   std::string invalidId = VmPath("ds1", "invalid");
   AddVm(onHereId, {kLocal})->localPowerState = Inv::POWERED_ON;
   AddVm(offHereId, {kLocal, "host-1"})->localPowerState = Inv::POWERED_OFF;
   AddVm(invalidId, {"host-1"})->connectionState = 2;
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->agentVms[onHereId] = "host-1";
   }
   std::unordered_map<std::string, Ref<Host>> hostCopies{{"stale", Ref<Host>(new Host("stale"))}};
   std::unordered_map<std::string, Inv::VmList> vmCopies{{"stale", {}}};
   std::unordered_map<std::string, std::string> agentVmCopies{{"stale", "x"}};
   manager_->GetHostsAndVms(hostCopies, vmCopies, agentVmCopies);

   EXPECT_EQ(3u, hostCopies.size());
   EXPECT_EQ(0u, hostCopies.count("stale"));
   auto ids = [](const Inv::VmList& list) {
      std::set<std::string> out;
      for (const Ref<Vm>& vm : list) {
         out.insert(vm->id);
      }
      return out;
   };
   EXPECT_EQ(std::set<std::string>{onHereId}, ids(vmCopies[kLocal]));
   EXPECT_EQ((std::set<std::string>{offHereId, invalidId}), ids(vmCopies["host-1"]));
   EXPECT_EQ(0u, vmCopies.count("host-2"));
   EXPECT_EQ((std::unordered_map<std::string, std::string>{{onHereId, "host-1"}}), agentVmCopies);
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_NE(manager_->vms[onHereId].Get(), vmCopies[kLocal].front().Get()) << "a copy, not the live record";
   EXPECT_NE(std::string::npos, log.Text().find("Including invalid powered on vm: " + invalidId)) << log.Text();
}

TEST_F(MembershipTest, AccessorsAnswerForKnownRecordsOnly)
{
   AddHost("host-1", Inv::SLAVE_LIVE)->moId = "host-17";
   Ref<Datastore> local = Mount("local", "datastore-3", {kLocal}, {kLocal});
   Mount("remote", "datastore-4", {"host-1"}, {"host-1"});
   std::string registeredId = VmPath("local", "registered");
   std::string unregisteredId = VmPath("local", "unregistered");
   std::string unknownId = VmPath("local", "unknown");
   Ref<Vm> registered = AddVm(registeredId, {kLocal});
   registered->moId = "vm-5";
   registered->localPowerState = Inv::POWERED_OFF;
   registered->ftRole = Inv::FT_SECONDARY;
   registered->stmVMFailoverPreferredHostId = "host-1";
   registered->pmemFailoverEnabled = 1;
   Ref<Vm> unregistered = AddVm(unregisteredId, {"host-1"});
   unregistered->ftRole = Inv::FT_UNKNOWN;
   unregistered->pmemFailoverEnabled = 0;

   Ref<Vm> copy;
   EXPECT_TRUE(manager_->GetRegisteredVm(registeredId, copy));
   EXPECT_NE(registered.Get(), copy.Get());
   EXPECT_EQ("vm-5", copy->moId);
   EXPECT_FALSE(manager_->GetRegisteredVm(unregisteredId, copy));
   EXPECT_FALSE(manager_->GetRegisteredVm(unknownId, copy));

   std::optional<int32_t> power;
   EXPECT_TRUE(manager_->GetLocalPowerState(registeredId, power));
   EXPECT_EQ(std::optional<int32_t>(Inv::POWERED_OFF), power);
   for (const std::string& vmId : {unregisteredId, unknownId}) {
      power.reset();
      EXPECT_FALSE(manager_->GetLocalPowerState(vmId, power)) << vmId;
      EXPECT_EQ(std::optional<int32_t>(Inv::POWER_STATE_UNKNOWN), power) << vmId;
   }

   EXPECT_TRUE(manager_->GetFtVm(registeredId, copy));
   EXPECT_FALSE(manager_->GetFtVm(unregisteredId, copy));
   EXPECT_TRUE(manager_->HasStmPreferredHost(registeredId));
   EXPECT_FALSE(manager_->HasStmPreferredHost(unregisteredId));
   EXPECT_FALSE(manager_->HasStmPreferredHost(unknownId));
   EXPECT_TRUE(manager_->IsPmemFailoverEnabled(registeredId));
   EXPECT_FALSE(manager_->IsPmemFailoverEnabled(unregisteredId));
   EXPECT_FALSE(manager_->IsPmemFailoverEnabled(unknownId));

   std::unordered_map<std::string, Ref<Vm>> some;
   manager_->GetVms({registeredId, unknownId}, some);
   EXPECT_EQ(1u, some.size());
   EXPECT_EQ(1u, some.count(registeredId));

   EXPECT_EQ(1, manager_->GetLocalDatastoreCount());
   Inv::DatastoreList localDatastores;
   manager_->GetLocalDatastores(localDatastores);
   ASSERT_EQ(1u, localDatastores.size());
   EXPECT_NE(local.Get(), localDatastores.front().Get());
   Ref<Datastore> live;
   ASSERT_TRUE(manager_->GetDatastoreByMoId("datastore-3", live));
   EXPECT_EQ(local.Get(), live.Get()) << "the live record, not a copy";

   EXPECT_EQ("host-17", manager_->GetHostMoId("host-1"));
   EXPECT_EQ("datastore-4", manager_->GetDatastoreMoId("/ulmo/volumes/remote"));
   auto expectInvalidKey = [](const std::function<void()>& call, const std::string& key) {
      try {
         call();
         ADD_FAILURE() << "no fault for " << key;
      } catch (const Zeb::Fault::InvalidKey::Exception& error) {
         auto* fault = dynamic_cast<Zeb::Fault::InvalidKey*>(error.GetFault());
         ASSERT_NE(nullptr, fault);
         EXPECT_EQ(key, fault->GetKey());
      }
   };
   expectInvalidKey([this]() { manager_->GetHostMoId("host-9"); }, "host-9");
   expectInvalidKey([this]() { manager_->GetDatastoreMoId("/ulmo/volumes/none"); }, "/ulmo/volumes/none");
}

} // namespace
