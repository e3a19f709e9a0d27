/*
 * Checks how applying a VM power-state change alters two things at once: the VM's inventory entry
 * and the change record itself. Most tests seed an entry with RunningVm, build a record, pass it
 * to ApplyResult and then inspect both, since the apply step fills in or clears record fields such
 * as pwrStateReason, unProtectReq and pwrState. An empty host in the record means a local report,
 * and a host id means a report from that host. Loops that reuse the fixture empty the inventory
 * under inventoryLock before the next case. The closing tests exercise the host counting on Vm
 * directly, plus one broken invariant.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/agent/inventory/ApplyTestSupport.h"

namespace OvoTest {
namespace Inventory {
namespace {

using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::POWER_STATE_UNKNOWN;
using Ivex::Inventory::POWERED_OFF;
using Ivex::Inventory::POWERED_ON;
using Ivex::Inventory::Vm;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;

using ApplyPowerState = ApplyFixture;

// Leaving out the clean argument keeps cleanPwrOff unset, which is a different input from false:
// the apply step reads an unset flag on a local report as clean.
Ref<VmStateChange> PowerOff(const std::string& host, std::optional<bool> clean = std::nullopt)
{
   Ref<VmStateChange> change(new VmStateChange(ApplyFixture::kVm, host));
   change->pwrState = POWERED_OFF;
   if (clean) {
      change->cleanPwrOff = std::optional<bool>(*clean);
   }
   return change;
}

// The missing flag is written back to the record as true and stored in the entry as 1, so the
// record and the entry agree afterwards.
TEST_F(ApplyPowerState, ALocalPowerOffWithoutCleanFlagIsClean)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = PowerOff("");
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(std::optional<bool>(true), *change->cleanPwrOff);
   EXPECT_EQ(1, vm->cleanPowerOff);
   EXPECT_EQ(POWERED_OFF, vm->powerState);
   EXPECT_EQ(std::optional<int32_t>(POWERED_OFF), vm->localPowerState);
   EXPECT_EQ(std::optional<bool>(false), change->pwrLocalHost);
}

// With masking on, a reported clean power-off is turned into an unclean one when the VM's storage
// is gone. Connection state 3 counts as gone on host version 7.0.3 but not on 4.1.0 or 3.5. With
// state 0 the datastore's accessible hosts decide instead. The state 3 cases keep the storage
// reachable, so only the connection state can cause their result.
TEST_F(ApplyPowerState, MaskedCleanPowerOffOfAVmWhoseStorageIsGone)
{
   struct Case {
      const char* name;
      bool mask;
      const char* version;
      std::optional<int32_t> connectionState;
      bool storageReachable;
      bool clean;
   };
   const std::vector<Case> cases = {
      {"inaccessible on 7.0.3", true, "7.0.3", 3, true, false},
      {"inaccessible on 4.1.0", true, "4.1.0", 3, true, true},
      {"inaccessible on 3.5", true, "3.5", 3, true, true},
      {"storage unreachable", true, "7.0.3", 0, false, false},
      {"storage reachable", true, "7.0.3", 0, true, true},
      {"masking off", false, "7.0.3", 3, false, true},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      manager_->maskCleanShutdownForInaccessibleVms = entry.mask;
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->connectionState = entry.connectionState;
      {
         // The inner block ends the hold on the lock before AddDatastore and ApplyResult run.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->hosts[kLocalHostKey]->version = entry.version;
      }
      Ref<Ivex::Inventory::Datastore> home = AddDatastore("/ulmo/volumes/ds1", Ivex::Inventory::DATASTORE_TYPE_NFS);
      if (entry.storageReachable) {
         // This insertion is the only difference in input between the two state 0 cases, so it
         // alone flips the expected flag from false to true.
         home->accessibleHosts.insert(kLocalHostKey);
      }
      Ref<VmStateChange> change = PowerOff("", true);
      ApplyResult(*change);
      EXPECT_EQ(std::optional<bool>(entry.clean), *change->cleanPwrOff);
      EXPECT_EQ(entry.clean ? 1 : 0, vm->cleanPowerOff);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
      // Each case adds a datastore with the same path, so both datastore maps are emptied;
      // otherwise the reachability set up by one case could carry over to the next.
      manager_->datastores.clear();
      manager_->datastoresByMoId.clear();
   }
}

// A clean local power-off that the agent did not start gets reason 0. It requests unprotection
// only if the VM is desired protected and is not an FT secondary; otherwise unProtectReq stays
// unset rather than false. The VM's power-off file is removed in all three cases.
TEST_F(ApplyPowerState, AUserPowerOffAsksForUnprotection)
{
   struct Case {
      const char* name;
      bool desiredProtected;
      int32_t ftRole;
      std::optional<bool> unProtectReq;
   };
   const std::vector<Case> cases = {
      {"protected", true, Ivex::Inventory::NON_FT, true},
      {"an FT secondary", true, Ivex::Inventory::FT_SECONDARY, std::nullopt},
      {"not desired protected", false, Ivex::Inventory::NON_FT, std::nullopt},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->desiredProtected = entry.desiredProtected;
      vm->ftRole = entry.ftRole;
      Ref<VmStateChange> change = PowerOff("", true);
      EXPECT_TRUE(ApplyResult(*change));
      EXPECT_EQ(std::optional<int32_t>(0), change->pwrStateReason);
      EXPECT_EQ(entry.unProtectReq, change->unProtectReq);
      EXPECT_EQ(std::vector<std::string>{kVm}, powerOffFiles_->Removed());
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
      // The check above expects exactly one removal, so each case needs a new recorder, and it
      // must be registered again for the code under test to reach it.
      powerOffFiles_ = new PowerOffFileClusterManager;
      Ivex::Cluster::SetClusterManager(powerOffFiles_);
   }
}

// Membership in the powering-off set is what separates this from a user power-off: the reason
// becomes 1 instead of 0, no unprotection is requested and the power-off file stays.
TEST_F(ApplyPowerState, TheAgentsOwnPowerOffHasReasonOneAndLeavesThePoweringOffSet)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   // An invalid VM's changes are held back, but not the agent's own power-off.
   vm->connectionState = 4;
   // This must come before ApplyResult, which looks the VM up in the set to choose the reason.
   manager_->AddToPoweringOffSet(kVm);
   Ref<VmStateChange> change = PowerOff("", true);
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(std::optional<int32_t>(1), change->pwrStateReason);
   EXPECT_FALSE(change->unProtectReq);
   EXPECT_TRUE(powerOffFiles_->Removed().empty());
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   // The apply step uses up the membership. An entry left behind would make a later user power-off
   // look like the agent's own.
   EXPECT_FALSE(manager_->IsPoweringOff(kVm));
}

// The reason must stay unset, not 0, because 0 is the value for a user power-off. The entry still
// moves to powered off.
TEST_F(ApplyPowerState, AnUncleanLocalPowerOffGivesNoReason)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = PowerOff("", false);
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_FALSE(change->pwrStateReason);
   EXPECT_EQ(0, vm->cleanPowerOff);
   EXPECT_EQ(POWERED_OFF, vm->powerState);
}

// The entry is already powered on locally, so the apply step clears pwrState from the record and
// returns false, leaving nothing to publish.
TEST_F(ApplyPowerState, ARepeatedLocalPowerStateChangesNothing)
{
   RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = Record();
   change->pwrState = POWERED_ON;
   EXPECT_FALSE(ApplyResult(*change));
   EXPECT_FALSE(change->pwrState);
}

// The entry keeps an overall state and a local one, and only the local one changes here. The local
// host stays in the host map, so the count is two hosts less the local one that is off, which
// gives 1.
TEST_F(ApplyPowerState, ALocalPowerOffWhileAnotherHostRunsTheVmKeepsItPoweredOn)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey, "host-2"});
   Ref<VmStateChange> change = PowerOff("", true);
   ApplyResult(*change);
   EXPECT_EQ(POWERED_ON, vm->powerState);
   EXPECT_EQ(std::optional<int32_t>(POWERED_OFF), vm->localPowerState);
   EXPECT_EQ(1, vm->GetPowerOnCount());
   // No user power-off: another host still runs the VM.
   EXPECT_FALSE(change->pwrStateReason);
}

TEST_F(ApplyPowerState, ALocalPowerOnTakesTheEntrysMoId)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   // Both states are set to off so that the power-on is a real change; a repeated local state
   // would be dropped.
   vm->powerState = POWERED_OFF;
   vm->localPowerState = POWERED_OFF;
   Ref<VmStateChange> change = Record();
   change->pwrState = POWERED_ON;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(POWERED_ON, vm->powerState);
   // A power-on sets the request to false explicitly, whereas a power-off that needs no
   // unprotection leaves it unset.
   EXPECT_EQ(std::optional<bool>(false), change->unProtectReq);
   EXPECT_EQ(std::optional<bool>(true), change->pwrLocalHost);
   EXPECT_EQ(std::vector<std::string>{kVm}, powerOffFiles_->Removed());
}

// A reporter listed in the host map is removed from it. If that empties the map, the state becomes
// unknown; if another host remains, the VM stays powered on and nothing is published. An unclean
// report from a host not in the map leaves the entry's state and hosts alone. A report about a VM
// that is not held must not create an entry.
TEST_F(ApplyPowerState, RemotePowerOffs)
{
   struct Case {
      const char* name;
      std::vector<std::string> runsOn;  // empty: the inventory does not hold the VM
      bool clean;
      bool published;
      // A value of -1 means that no entry is expected, which works only while the real power
      // states are not negative.
      int32_t powerState;
      Vm::HostMoIds hostsAfter;
   };
   const std::vector<Case> cases = {
      {"clean, the only instance", {"host-2"}, true, true, POWER_STATE_UNKNOWN, {}},
      {"clean, not held", {}, true, false, -1, {}},
      {"unclean, the only instance", {"host-2"}, false, true, POWER_STATE_UNKNOWN, {}},
      {"unclean, not held", {}, false, false, -1, {}},
      // The power state is ignored; the record still carries its news of the clean flag.
      {"unclean while running elsewhere", {"host-3"}, false, true, POWERED_ON, {{"host-3", "vm-17"}}},
      {"unclean, on two hosts", {"host-2", "host-3"}, false, false, POWERED_ON, {{"host-3", "vm-17"}}},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      if (!entry.runsOn.empty()) {
         RunningVm(entry.runsOn);
      }
      Ref<VmStateChange> change = PowerOff("host-2", entry.clean);
      EXPECT_EQ(entry.published, ApplyResult(*change));
      Ref<Vm> vm = Entry();
      if (entry.powerState < 0) {
         EXPECT_FALSE(vm);
         continue;
      }
      ASSERT_TRUE(vm);
      EXPECT_EQ(entry.powerState, vm->powerState);
      // Ignored, not consumed: the listeners see no power state.
      if (entry.hostsAfter.size() == entry.runsOn.size()) {
         EXPECT_FALSE(change->pwrState);
      }
      EXPECT_EQ(entry.hostsAfter, vm->hostMoIds);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
      // The per-host index is emptied as well as the entry, keeping the host keys and dropping
      // only their VMs.
      for (auto& hostVms : manager_->vmsByHost) {
         hostVms.second.clear();
      }
   }
}

// The state is set to unknown by hand while the map still lists two hosts. An unclean report is
// then ignored whether its sender is in the map (host-2) or not (host-4), and neither host is
// removed. The same report from host-2 on a powered-on VM would remove it.
TEST_F(ApplyPowerState, AnUncleanRemotePowerOffThatDisagreesWithTheHostMapIsIgnored)
{
   for (const char* reporter : {"host-2", "host-4"}) {
      SCOPED_TRACE(reporter);
      Ref<Vm> vm = RunningVm({"host-2", "host-3"});
      vm->powerState = POWER_STATE_UNKNOWN;
      Ref<VmStateChange> change = PowerOff(reporter, false);
      ApplyResult(*change);
      EXPECT_FALSE(change->pwrState);
      EXPECT_EQ(POWER_STATE_UNKNOWN, vm->powerState);
      EXPECT_EQ((Vm::HostMoIds{{"host-2", "vm-17"}, {"host-3", "vm-17"}}), vm->hostMoIds);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
      for (auto& hostVms : manager_->vmsByHost) {
         hostVms.second.clear();
      }
   }
}

TEST_F(ApplyPowerState, ARemoteUserPowerOffOfTheOnlyInstanceAsksForUnprotection)
{
   RunningVm({"host-2"});
   Ref<VmStateChange> change = PowerOff("host-2", true);
   // For a remote report the sender supplies the reason; for a local one the apply step works it
   // out.
   change->pwrStateReason = 0;
   ApplyResult(*change);
   EXPECT_EQ(std::optional<bool>(true), change->unProtectReq);
}

// The record goes in as powered off and comes out as unknown, because no host is left that runs
// the VM.
TEST_F(ApplyPowerState, ARemoteAgentPowerOffOfTheLastInstanceReportsUnknown)
{
   RunningVm({"host-2"});
   Ref<VmStateChange> change = PowerOff("host-2", true);
   change->pwrStateReason = 1;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(std::optional<int32_t>(POWER_STATE_UNKNOWN), change->pwrState);
}

// The remaining host still runs the VM, so the overall state does not change and false is
// returned, although the host map has.
TEST_F(ApplyPowerState, ARemoteUnknownStateOfAVmOnTwoHostsRemovesOnlyTheReporter)
{
   Ref<Vm> vm = RunningVm({"host-2", "host-3"});
   Ref<VmStateChange> change = Record("host-2");
   change->pwrState = POWER_STATE_UNKNOWN;
   EXPECT_FALSE(ApplyResult(*change));
   EXPECT_EQ(POWERED_ON, vm->powerState);
   EXPECT_EQ((Vm::HostMoIds{{"host-3", "vm-17"}}), vm->hostMoIds);
}

TEST_F(ApplyPowerState, ARemoteUnknownStateOfTheOnlyInstanceLeavesOnlyTheLocalHost)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey, "host-2"});
   // With the local instance off, host-2 is the only one running even though the map lists two
   // hosts. The record then reports unknown while the entry falls back to the local state, so the
   // two differ on purpose.
   vm->localPowerState = POWERED_OFF;
   Ref<VmStateChange> change = Record("host-2");
   change->pwrState = POWER_STATE_UNKNOWN;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(std::optional<int32_t>(POWER_STATE_UNKNOWN), change->pwrState);
   // Left on the local host alone, the VM takes its local power state.
   EXPECT_EQ(POWERED_OFF, vm->powerState);
   EXPECT_EQ((Vm::HostMoIds{{kLocalHostKey, "vm-17"}}), vm->hostMoIds);
}

TEST_F(ApplyPowerState, ARemotePowerOnRegistersTheVmWithTheSendersMoId)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   vm->localPowerState = POWERED_OFF;
   vm->powerState = POWERED_OFF;
   Ref<VmStateChange> change = Record("host-2");
   change->pwrState = POWERED_ON;
   change->moId = "vm-8";
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(POWERED_ON, vm->powerState);
   EXPECT_EQ((Vm::HostMoIds{{kLocalHostKey, "vm-17"}, {"host-2", "vm-8"}}), vm->hostMoIds);
   // The map now holds two hosts, but the local one is off, so the count is 2 - 1 = 1.
   EXPECT_EQ(1, vm->GetPowerOnCount());
   EXPECT_EQ(std::optional<bool>(false), change->unProtectReq);
   // The local moId is not the slave's.
   EXPECT_EQ("vm-17", vm->moId);
}

// The count is 0 unless the VM is powered on. Otherwise it is the size of the host map, less one
// when the local state is off; an unset local state subtracts nothing. The subtraction does not
// check that the local host is in the map, so an empty map with the local state off gives 0 - 1 =
// -1.
TEST(ApplyPowerOnCount, CountsTheHostsThatRunTheVm)
{
   struct Case {
      const char* name;
      int32_t powerState;
      std::vector<std::string> hosts;
      std::optional<int32_t> localPowerState;
      int32_t count;
   };
   const std::vector<Case> cases = {
      {"powered off", POWERED_OFF, {"h1", "h2"}, std::nullopt, 0},
      {"two hosts", POWERED_ON, {"h1", "h2"}, std::nullopt, 2},
      {"local on", POWERED_ON, {kLocalHostKey, "h2"}, POWERED_ON, 2},
      {"local off", POWERED_ON, {kLocalHostKey, "h2"}, POWERED_OFF, 1},
      {"local off on no host", POWERED_ON, {}, POWERED_OFF, -1},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/a.cfg"));
      vm->powerState = entry.powerState;
      vm->localPowerState = entry.localPowerState;
      for (const std::string& host : entry.hosts) {
         vm->hostMoIds[host] = "vm-1";
      }
      EXPECT_EQ(entry.count, vm->GetPowerOnCount());
   }
}

// An unset local power state is treated like powered off, so the local host is left out even
// though it is in the host map.
TEST(ApplyCollectHostIds, TheLocalHostCountsOnlyWhilePoweredOnThere)
{
   struct Case {
      const char* name;
      std::optional<int32_t> localPowerState;
      std::unordered_set<std::string> ids;
   };
   const std::vector<Case> cases = {
      {"powered on locally", POWERED_ON, {kLocalHostKey, "host-2"}},
      {"powered off locally", POWERED_OFF, {"host-2"}},
      {"no local power state", std::nullopt, {"host-2"}},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm(new Vm("/ulmo/volumes/ds1/a.cfg"));
      vm->hostMoIds = {{kLocalHostKey, "vm-1"}, {"host-2", "vm-2"}};
      vm->localPowerState = entry.localPowerState;
      // The stale id proves that CollectHostIds replaces the contents of the set instead of adding
      // to them.
      std::unordered_set<std::string> ids = {"stale"};
      vm->CollectHostIds(ids);
      EXPECT_EQ(entry.ids, ids);
   }
}

using ApplyPowerStateDeathTest = ApplyPowerState;

// A record that carries isProtected must not also carry a real power state, and the apply step
// panics on the combination. The DeathTest ending of the suite name makes GoogleTest run this
// suite ahead of the ordinary ones.
TEST_F(ApplyPowerStateDeathTest, AProtectionRecordWithARealPowerStateIsABrokenInvariant)
{
   Ref<VmStateChange> change = Record();
   change->isProtected = true;
   change->pwrState = POWERED_OFF;
   INVENTORY_EXPECT_PANIC(ApplyResult(*change), "ASSERT");
}

} // namespace
} // namespace Inventory
} // namespace OvoTest
