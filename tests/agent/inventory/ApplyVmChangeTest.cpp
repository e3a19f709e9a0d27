/*
 * Applies single VmStateChange records to an inventory and checks three things: the result of
 * ApplyEx (whether listeners are to hear of the record), what is left in the record for them, and
 * the entry afterwards. A test seeds an entry with RunningVm, fills only the record fields it is
 * about and applies the record under the inventory lock, which Apply takes by itself. The Ref that
 * RunningVm returns is the manager's own entry, so tests write preconditions and read results
 * through it. Table tests erase the VM at the end of a pass, so that the next one starts from a
 * new entry. One test goes through the update queue and real listeners instead, and the death
 * tests cover the asserted preconditions.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "tests/agent/inventory/ApplyTestSupport.h"

namespace OvoTest {
namespace Inventory {
namespace {

using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::Vm;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;

using ApplyVmChange = ApplyFixture;

// A true result does not mean that an entry exists: the record is passed on to listeners although
// the inventory keeps nothing of it.
TEST_F(ApplyVmChange, AnUnprotectedRecordForAnUnknownVmIsPublishedAndAddsNothing)
{
   Ref<VmStateChange> change = Record();
   change->isProtected = false;
   // The unknown power state is part of the precondition. The same unprotected record with
   // POWERED_ON panics, as the first death test shows.
   change->pwrState = Ivex::Inventory::POWER_STATE_UNKNOWN;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_FALSE(Entry());
}

// An empty record host stands for this host, so the entry is filed under kLocalHostKey and the
// reported power state goes to both powerState and localPowerState. The record carries neither
// protection nor a type, so actualProtected stays false and the role stays FT_UNKNOWN.
TEST_F(ApplyVmChange, TheLocalMonitorsFirstReportMakesTheEntryOnTheLocalHost)
{
   Ref<VmStateChange> change = Record();
   change->moId = "vm-17";
   change->pwrState = Ivex::Inventory::POWERED_ON;
   change->cnxState = 0;
   EXPECT_TRUE(ApplyResult(*change));
   Ref<Vm> vm = Entry();
   ASSERT_TRUE(vm);
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->powerState);
   EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::POWERED_ON), vm->localPowerState);
   EXPECT_EQ("vm-17", vm->moId);
   EXPECT_TRUE(vm->IsOnHost(kLocalHostKey));
   // The test never set this field: applying fills it in, so that listeners can tell that the VM
   // is powered on here.
   EXPECT_EQ(std::optional<bool>(true), change->pwrLocalHost);
   EXPECT_FALSE(vm->actualProtected);
   EXPECT_EQ(Ivex::Inventory::FT_UNKNOWN, vm->ftRole);
}

// The moId of a remote report is kept per host in hostMoIds, and localPowerState stays unset
// because this host has said nothing about the VM.
TEST_F(ApplyVmChange, ARemoteReportPutsTheVmOnTheSendingHost)
{
   Ref<VmStateChange> change = Record("host-2");
   change->moId = "vm-4";
   change->pwrState = Ivex::Inventory::POWERED_ON;
   EXPECT_TRUE(ApplyResult(*change));
   Ref<Vm> vm = Entry();
   ASSERT_TRUE(vm);
   EXPECT_EQ((Vm::HostMoIds{{"host-2", "vm-4"}}), vm->hostMoIds);
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->powerState);
   EXPECT_FALSE(vm->localPowerState);
   // The slave's moId is not the local one.
   EXPECT_EQ("", vm->moId);
}

// Taking the local host out of {local, host-2} leaves {host-2}, so the VM is not gone from the
// cluster. The record is rewritten before listeners see it: removed goes back to unset and
// pwrLocalHost becomes false, which turns "removed" into "no longer on this host".
TEST_F(ApplyVmChange, ALocalRemovalOfAVmStillRunningElsewhereKeepsItInTheCluster)
{
   RunningVm({kLocalHostKey, "host-2"});
   Ref<VmStateChange> change = Record();
   change->removed = 1;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, change->removed);
   EXPECT_EQ(std::optional<bool>(false), change->pwrLocalHost);
   Ref<Vm> vm = Entry();
   ASSERT_TRUE(vm);
   EXPECT_EQ((Vm::HostMoIds{{"host-2", "vm-17"}}), vm->hostMoIds);
}

// Once the last host is gone, desiredProtected decides: a protected VM stays as an entry with no
// hosts and an unknown power state, an unprotected one is erased. In both cases removed stays 1 in
// the record, unlike the removal of a VM that still has another host.
TEST_F(ApplyVmChange, RemovalsThatLeaveTheVmOnNoHost)
{
   struct Case {
      const char* name;
      bool desiredProtected;
      std::string reporter;
      bool staysKnown;
   };
   const std::vector<Case> cases = {
      {"protected, local", true, "", true},
      {"unprotected, local", false, "", false},
      {"protected, from a slave", true, "host-2", true},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // The VM is seeded on just the host that will report the removal, so that the removal takes
      // its last one. An empty reporter means this host, whose key in the entry is kLocalHostKey.
      Ref<Vm> vm = RunningVm({entry.reporter.empty() ? std::string(kLocalHostKey) : entry.reporter});
      vm->desiredProtected = entry.desiredProtected;
      Ref<VmStateChange> change = Record(entry.reporter);
      change->removed = 1;
      EXPECT_TRUE(ApplyResult(*change));
      EXPECT_EQ(1, change->removed);
      Ref<Vm> left = Entry();
      EXPECT_EQ(entry.staysKnown, static_cast<bool>(left));
      if (left) {
         EXPECT_TRUE(left->hostMoIds.empty());
         EXPECT_EQ(Ivex::Inventory::POWER_STATE_UNKNOWN, left->powerState);
         // The lock is taken only now because ApplyResult and Entry each take it themselves.
         // Without the erase, the protected entry would still be there in the next pass.
         YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
         manager_->EraseVm(kVm);
      }
   }
}

// With no host left, only protection holds an entry. The desired flag is cleared by hand first,
// since isProtected in the record speaks of the actual protection alone.
TEST_F(ApplyVmChange, UnprotectingAVmOnNoHostRemovesIt)
{
   Ref<Vm> vm = RunningVm({});
   vm->desiredProtected = false;
   Ref<VmStateChange> change = Record();
   change->isProtected = false;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_FALSE(Entry());
}

// This record has an empty host just like a report of the local monitor, yet the VM is not put on
// the local host: protection says nothing about where a VM runs. The entry therefore starts with
// no hosts and an unknown power state until a host reports it.
TEST_F(ApplyVmChange, TheClusterManagersProtectionMakesAnEntryWithoutAHostAndIsPublished)
{
   Ref<VmStateChange> change = Record();
   change->isProtected = true;
   change->desireProtected = true;
   change->pwrState = Ivex::Inventory::POWER_STATE_UNKNOWN;
   EXPECT_TRUE(ApplyResult(*change));
   Ref<Vm> vm = Entry();
   ASSERT_TRUE(vm);
   EXPECT_TRUE(vm->actualProtected);
   EXPECT_TRUE(vm->desiredProtected);
   EXPECT_TRUE(vm->hostMoIds.empty());
   EXPECT_EQ(Ivex::Inventory::POWER_STATE_UNKNOWN, vm->powerState);
}

// RunningVm leaves actualProtected true, so the record brings nothing new and the result is false.
// Its unknown power state is a placeholder and must not overwrite the POWERED_ON of the entry.
TEST_F(ApplyVmChange, ARepeatedProtectionOfARunningVmIsConsumedUnpublished)
{
   RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = Record();
   change->isProtected = true;
   change->pwrState = Ivex::Inventory::POWER_STATE_UNKNOWN;
   EXPECT_FALSE(ApplyResult(*change));
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, Entry()->powerState);
}

TEST_F(ApplyVmChange, ProtectingAKnownVmLeavesItsPowerStateAndIsPublished)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   // Without this the record would only repeat what the entry holds and go unpublished, as in the
   // test above.
   vm->actualProtected = false;
   Ref<VmStateChange> change = Record();
   change->isProtected = true;
   change->pwrState = Ivex::Inventory::POWER_STATE_UNKNOWN;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_TRUE(vm->actualProtected);
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->powerState);
   // The listeners hear the entry's power state, not the cluster manager's placeholder.
   EXPECT_EQ(std::optional<int32_t>(Ivex::Inventory::POWERED_ON), change->pwrState);
}

// A false result means that there is nothing to publish, not that nothing was stored. Desired
// protection and the connection state do reach the entry, as the power-off file test and the
// update queue test show.
TEST_F(ApplyVmChange, FieldsThatNeverCountByThemselves)
{
   struct Case {
      const char* name;
      void (*fill)(VmStateChange&);
   };
   const std::vector<Case> cases = {
      {"desired protection", [](VmStateChange& c) { c.desireProtected = false; }},
      {"connection state", [](VmStateChange& c) { c.cnxState = 0; }},
      {"local moId", [](VmStateChange& c) { c.moId = "vm-99"; }},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      Ref<VmStateChange> change = Record();
      entry.fill(*change);
      EXPECT_FALSE(ApplyResult(*change));
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

// The drop reaches the cluster manager as a side effect of applying, with the VM id as the path.
// The result is ignored here, because a change of desired protection does not count by itself.
TEST_F(ApplyVmChange, DroppingDesiredProtectionAsksForThePowerOffFileEntryToGo)
{
   RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = Record();
   change->desireProtected = false;
   ApplyResult(*change);
   EXPECT_FALSE(Entry()->desiredProtected);
   EXPECT_EQ(std::vector<std::string>{kVm}, powerOffFiles_->Removed());
}

// The map is keyed by shared pointers to StringKey, and two keys match only if they are the same
// object. Equal names behind new key objects are therefore a change, which costs a publication but
// never hides a difference.
TEST_F(ApplyVmChange, DatastoreMapsCompareByTheirKeyObjects)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   auto own = std::make_shared<Vm::DatastoresInUse>();
   (*own)[std::make_shared<Ivex::StringKey>("datastore-1")] = false;
   (*own)[std::make_shared<Ivex::StringKey>("datastore-2")] = true;
   vm->datastoresInUse = own;

   // The entry's own key objects: dropped, no change.
   Ref<VmStateChange> same = Record();
   // Copying the map copies the pointers, so both maps share their key objects. The record's map
   // is then reset and the entry keeps its own map object instead of the equal copy.
   same->datastoresInUse = std::make_shared<Vm::DatastoresInUse>(*own);
   EXPECT_FALSE(ApplyResult(*same));
   EXPECT_FALSE(same->datastoresInUse);
   EXPECT_EQ(own, vm->datastoresInUse);

   // The same names through new key objects, as every monitor or peer record has.
   Ref<VmStateChange> fresh = Record();
   auto rebuilt = std::make_shared<Vm::DatastoresInUse>();
   (*rebuilt)[std::make_shared<Ivex::StringKey>("datastore-1")] = false;
   (*rebuilt)[std::make_shared<Ivex::StringKey>("datastore-2")] = true;
   fresh->datastoresInUse = rebuilt;
   EXPECT_TRUE(ApplyResult(*fresh));
   EXPECT_EQ(rebuilt, vm->datastoresInUse);

   // The own keys with another swap-only flag.
   Ref<VmStateChange> swap = Record();
   // The copy is made from rebuilt and not from own, because the entry has held rebuilt since the
   // last apply. The key objects of own would count as a change by themselves and hide what the
   // flag does.
   auto flipped = std::make_shared<Vm::DatastoresInUse>(*rebuilt);
   flipped->begin()->second = true;
   swap->datastoresInUse = flipped;
   EXPECT_TRUE(ApplyResult(*swap));
   EXPECT_EQ(flipped, vm->datastoresInUse);
}

// Unlike the datastores, this map is compared as a whole object and its content is not looked at.
// Applying the same shared pointer twice is a change once; an equal copy is a change again. The
// entry then shares the record's map, so the comparisons here are of pointers.
TEST_F(ApplyVmChange, ADvsMapIsAChangeWheneverItIsAnotherObject)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   auto map = std::make_shared<Vm::DvsSwitchMap>(Vm::DvsSwitchMap{{4000, {"port-1", "uuid-1"}}});
   Ref<VmStateChange> first = Record();
   first->dvsSwitchMap = map;
   EXPECT_TRUE(ApplyResult(*first));
   EXPECT_EQ(map, vm->dvsSwitchMap);

   Ref<VmStateChange> again = Record();
   again->dvsSwitchMap = map;
   EXPECT_FALSE(ApplyResult(*again));

   Ref<VmStateChange> equal = Record();
   auto copy = std::make_shared<Vm::DvsSwitchMap>(*map);
   equal->dvsSwitchMap = copy;
   EXPECT_TRUE(ApplyResult(*equal));
   EXPECT_EQ(copy, vm->dvsSwitchMap);
}

// Builds the reservation of one network card. In a VnicResInfo the map key is the card, while
// backingId names the network by which amounts are summed.
Ref<Vm::VnicReservation> Reservation(const std::string& network, int64_t amount)
{
   Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
   reservation->backingId = network;
   reservation->reservation = amount;
   reservation->switchType = Ivex::Inventory::NETWORK_DVS;
   return reservation;
}

// The flag tells whether some network's sum over all cards went down. With net-a at 100 before and
// 60 + 60 = 120 after, it is not lowered, although card 4000 fell from 100 to 60. Moving a card of
// 50 from net-a to net-b lowers net-a from 150 to 100 and sets the flag, although the total is
// still 150. A network missing altogether from the new map does not set it.
TEST_F(ApplyVmChange, LoweredNicReservations)
{
   struct Case {
      const char* name;
      Vm::VnicResInfo before;
      Vm::VnicResInfo after;
      bool lowered;
   };
   const std::vector<Case> cases = {
      {"one network lower", {{4000, Reservation("net-a", 100)}}, {{4000, Reservation("net-a", 50)}}, true},
      {"one network higher", {{4000, Reservation("net-a", 100)}}, {{4000, Reservation("net-a", 150)}}, false},
      {"the network gone", {{4000, Reservation("net-a", 100)}}, {{4001, Reservation("net-b", 10)}}, false},
      {"sums per network",
       {{4000, Reservation("net-a", 100)}},
       {{4000, Reservation("net-a", 60)}, {4001, Reservation("net-a", 60)}},
       false},
      {"a card moved to another network",
       {{4000, Reservation("net-a", 100)}, {4001, Reservation("net-a", 50)}},
       {{4000, Reservation("net-a", 100)}, {4001, Reservation("net-b", 50)}},
       true},
      {"the same content", {{4000, Reservation("net-a", 100)}}, {{4000, Reservation("net-a", 100)}}, false},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->vnicResInfo = std::make_shared<Vm::VnicResInfo>(entry.before);
      Ref<VmStateChange> change = Record();
      auto map = std::make_shared<Vm::VnicResInfo>(entry.after);
      change->vnicResInfo = map;
      std::pair<bool, bool> result = Apply(*change);
      // The result is true even for the case with the same content, because the record's map is
      // another object than the entry's.
      EXPECT_TRUE(result.first);
      EXPECT_EQ(entry.lowered, result.second);
      EXPECT_EQ(map, vm->vnicResInfo);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

// Apply passes the flag in as true, so reading false here proves that ApplyEx writes it even when
// the record has no reservation map. The memory reservation is there to make the record count.
TEST_F(ApplyVmChange, TheNicFlagComesBackFalseWithoutAReservationMap)
{
   RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = Record();
   change->memRes = std::optional<int64_t>(512);
   std::pair<bool, bool> result = Apply(*change);
   EXPECT_TRUE(result.first);
   EXPECT_FALSE(result.second);
}

// The new value is stored in both cases and only the publication differs. After a clean power-off
// (1) the change stays quiet, while after an unclean one (0) it is published.
TEST_F(ApplyVmChange, AReservationChangeOfAPoweredOffVmCountsOnlyAfterAnUncleanPowerOff)
{
   struct Case {
      Ivex::Inventory::TriState cleanPowerOff;
      bool published;
   };
   for (const Case& entry : {Case{1, false}, Case{0, true}}) {
      SCOPED_TRACE(static_cast<int>(entry.cleanPowerOff));
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      // Both states are changed, since RunningVm sets the local one to powered on as well.
      vm->powerState = Ivex::Inventory::POWERED_OFF;
      vm->localPowerState = Ivex::Inventory::POWERED_OFF;
      vm->cleanPowerOff = entry.cleanPowerOff;
      Ref<VmStateChange> change = Record();
      change->memRes = std::optional<int64_t>(1024);
      EXPECT_EQ(entry.published, ApplyResult(*change));
      EXPECT_EQ(1024, vm->memRes);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

TEST_F(ApplyVmChange, NullReservationsAndFailoverValues)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   vm->memRes = 256;
   vm->cpuRes = 100;
   vm->stmVMFailoverPreferredHostId = "host-3";
   vm->stmStartTimeUSecs = 77;
   Ref<VmStateChange> change = Record();
   // An emplace without a value makes the field present but null, which is not the same as leaving
   // it unset. Null sets the two reservations to 0 and clears the two failover values; an unset
   // field, as in the other tests, leaves the entry alone.
   change->memRes.emplace();
   change->cpuRes.emplace();
   change->stmVMFailoverPreferredHostId.emplace();
   change->stmStartTimeUSecs.emplace();
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(0, vm->memRes);
   EXPECT_EQ(0, vm->cpuRes);
   EXPECT_FALSE(vm->stmVMFailoverPreferredHostId);
   EXPECT_FALSE(vm->stmStartTimeUSecs);

   // Null against unset is no change; null memRes always is one.
   Ref<VmStateChange> again = Record();
   again->stmVMFailoverPreferredHostId.emplace();
   again->stmStartTimeUSecs.emplace();
   EXPECT_FALSE(ApplyResult(*again));
}

// The record's null, false and true become TRI_STATE_UNSET, 0 and 1 in the entry, and the record
// counts only if that differs from what was there. False against unset is a change, because "not
// known" and "known to be unclean" are different states.
TEST_F(ApplyVmChange, CleanPowerOffValues)
{
   struct Case {
      const char* name;
      Ivex::Inventory::TriState entry;
      Ivex::Notifications::NullableOptional<bool> record;
      Ivex::Inventory::TriState after;
      bool counted;
   };
   const std::vector<Case> cases = {
      {"null against unset", Ivex::Inventory::TRI_STATE_UNSET, std::optional<bool>(), Ivex::Inventory::TRI_STATE_UNSET,
       false},
      {"null against true", 1, std::optional<bool>(), Ivex::Inventory::TRI_STATE_UNSET, true},
      {"false against unset", Ivex::Inventory::TRI_STATE_UNSET, std::optional<bool>(false), 0, true},
      {"true against false", 0, std::optional<bool>(true), 1, true},
      {"true against true", 1, std::optional<bool>(true), 1, false},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->cleanPowerOff = entry.entry;
      Ref<VmStateChange> change = Record();
      change->cleanPwrOff = entry.record;
      // The VM runs: a counted change is published.
      EXPECT_EQ(entry.counted, ApplyResult(*change));
      EXPECT_EQ(entry.after, vm->cleanPowerOff);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

// A clean power-off ends the wait for another try at the power-off entry. The set is read under
// the inventory lock, which can be taken only after ApplyResult has let go of it.
TEST_F(ApplyVmChange, ACleanPowerOffTakesTheVmOutOfTheRetrySet)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   manager_->AddToRetryCreatePowerOffSet(kVm);
   Ref<VmStateChange> change = Record();
   change->cleanPwrOff = std::optional<bool>(true);
   ApplyResult(*change);
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   EXPECT_FALSE(manager_->IsRetryCreatePowerOff(kVm));
}

// An FT primary running here and on host-2 while it moves.
class ApplyFtChange : public ApplyFixture {
protected:
   // Being on two hosts at once is what marks the VM as moving. The same NON_FT record goes
   // through when the VM is on one host, as
   // LeavingFaultToleranceClearsThePairAndTheCompatibilityFlag shows.
   Ref<Vm> MovingFtVm()
   {
      Ref<Vm> vm = RunningVm({kLocalHostKey, "host-2"});
      vm->ftRole = Ivex::Inventory::FT_PRIMARY;
      vm->ftState = 5;
      vm->ftPair = "/ulmo/volumes/ds2/vm1/vm1.cfg";
      vm->isCptFt = 1;
      return vm;
   }
};

// During a move, a record that would take the VM out of fault tolerance is not believed.
// Suppression has two halves, and both are checked: the field is reset in the record, so that no
// listener sees it, and the entry keeps its state, pair and role. With its only field gone, the
// record is not published.
TEST_F(ApplyFtChange, ValuesSuppressedWhileTheVmMoves)
{
   struct Case {
      const char* name;
      void (*fill)(VmStateChange&);
      bool (*suppressed)(const VmStateChange&);
   };
   const std::vector<Case> cases = {
      {"ftState notConfigured", [](VmStateChange& c) { c.ftState = 0; },
       [](const VmStateChange& c) { return !c.ftState; }},
      {"null pair", [](VmStateChange& c) { c.ftPaircfg.emplace(); },
       [](const VmStateChange& c) { return !c.ftPaircfg; }},
      {"non ft", [](VmStateChange& c) { c.type = Ivex::Inventory::NON_FT; },
       [](const VmStateChange& c) { return !c.type; }},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = MovingFtVm();
      Ref<VmStateChange> change = Record();
      entry.fill(*change);
      EXPECT_FALSE(ApplyResult(*change));
      EXPECT_TRUE(entry.suppressed(*change));
      EXPECT_EQ(5, vm->ftState);
      EXPECT_EQ(std::optional<std::string>("/ulmo/volumes/ds2/vm1/vm1.cfg"), vm->ftPair);
      EXPECT_EQ(Ivex::Inventory::FT_PRIMARY, vm->ftRole);
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

// The VM runs on host-2 alone, so state 2 from host-3 is reset in the record and the entry stays
// at 3. The same value from host-2 is taken.
TEST_F(ApplyFtChange, AnEnabledStateFromTheSideTheVmDoesNotRunOnIsSuppressed)
{
   Ref<Vm> vm = RunningVm({"host-2"});
   vm->ftRole = Ivex::Inventory::FT_PRIMARY;
   vm->ftState = 3;
   Ref<VmStateChange> change = Record("host-3");
   change->ftState = 2;
   EXPECT_FALSE(ApplyResult(*change));
   EXPECT_FALSE(change->ftState);
   EXPECT_EQ(3, vm->ftState);

   Ref<VmStateChange> own = Record("host-2");
   own->ftState = 2;
   EXPECT_TRUE(ApplyResult(*own));
   EXPECT_EQ(2, vm->ftState);
}

// The record carries only the new type; the pair and the flag go because they have no meaning for
// a VM without fault tolerance.
TEST_F(ApplyFtChange, LeavingFaultToleranceClearsThePairAndTheCompatibilityFlag)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   vm->ftRole = Ivex::Inventory::FT_PRIMARY;
   vm->ftPair = "/ulmo/volumes/ds2/vm1/vm1.cfg";
   vm->isCptFt = 1;
   Ref<VmStateChange> change = Record();
   change->type = Ivex::Inventory::NON_FT;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(Ivex::Inventory::NON_FT, vm->ftRole);
   EXPECT_FALSE(vm->ftPair);
   EXPECT_EQ(Ivex::Inventory::TRI_STATE_UNSET, vm->isCptFt);
}

// The entry and the record part ways here: the entry takes state 3, while the field is reset in
// the record. The result is still true, so the record goes out without the state.
TEST_F(ApplyFtChange, NeedSecondaryIsHeldBackWhileTheSecondaryIsStarting)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   vm->ftRole = Ivex::Inventory::FT_PRIMARY;
   manager_->MarkFT(kVm);
   Ref<VmStateChange> change = Record();
   change->ftState = 3;
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_EQ(3, vm->ftState);
   EXPECT_FALSE(change->ftState);
   manager_->UnmarkFT(kVm);
}

// Holding back affects the publication alone. The entry takes the new CPU count in all three
// cases, so it stays current while listeners hear nothing.
TEST_F(ApplyVmChange, WhoseNotificationsAreHeldBack)
{
   struct Case {
      const char* name;
      std::optional<int32_t> connectionState;
      bool glissening;
      bool published;
   };
   const std::vector<Case> cases = {
      {"connected", 0, false, true},
      {"invalid", 4, false, false},
      {"storage glissening", 0, true, false},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->connectionState = entry.connectionState;
      if (entry.glissening) {
         manager_->MarkSGlissen(kVm);
      }
      Ref<VmStateChange> change = Record();
      change->numCpu = 4;
      EXPECT_EQ(entry.published, ApplyResult(*change));
      EXPECT_EQ(std::optional<int32_t>(4), vm->numCpu);
      if (entry.glissening) {
         manager_->UnmarkSGlissen(kVm);
      }
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

// The fixture starts with masking off, so the first pass shows the default of these tests and the
// second the effect of the switch on the same record.
TEST_F(ApplyVmChange, AnInaccessibleVmIsPublishedOnlyWithMasking)
{
   for (bool mask : {false, true}) {
      SCOPED_TRACE(mask);
      manager_->maskCleanShutdownForInaccessibleVms = mask;
      Ref<Vm> vm = RunningVm({kLocalHostKey});
      vm->connectionState = 3;
      Ref<VmStateChange> change = Record();
      change->numCpu = 2;
      EXPECT_EQ(mask, ApplyResult(*change));
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->EraseVm(kVm);
   }
}

TEST_F(ApplyVmChange, TheFaultDomainOfTheReportingHostGoesWithAPowerChange)
{
   {
      // The block ends the lock before ApplyResult takes it. The map goes from a domain to its
      // hosts, so applying has to look for the domain that contains the reporting host.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      manager_->faultDomains["fd-1"] = {"host-2"};
   }
   Ref<VmStateChange> change = Record("host-2");
   change->moId = "vm-4";
   change->pwrState = Ivex::Inventory::POWERED_ON;
   EXPECT_TRUE(ApplyResult(*change));
   // The test left this field unset; applying puts the domain into the record as well as into the
   // entry.
   EXPECT_EQ(std::optional<std::string>("fd-1"), change->vmFaultDomainId);
   EXPECT_EQ(std::optional<std::string>("fd-1"), Entry()->vmFaultDomainId);
}

// The type counts as a change without any other field, and IsJemtVm answers from the stored type.
TEST_F(ApplyVmChange, AnAgentVmTypeCounts)
{
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   Ref<VmStateChange> change = Record();
   change->agentVmType = std::optional<int32_t>(1);
   EXPECT_TRUE(ApplyResult(*change));
   EXPECT_TRUE(vm->IsJemtVm());
}

// Both records go in as one batch. The second stores its connection state but counts for nothing,
// so the one dispatch carries only the first. Lowering net-a from 100 to 40 sets the NIC flag,
// which the queue turns into a host change with capacityIncreased.
TEST_F(ApplyVmChange, TheUpdateQueuePublishesWhatChangedAndTellsOfFreedNicBandwidth)
{
   manager_->clusterState = Ivex::Notifications::CLUSTER_MASTER;
   Ref<Vm> vm = RunningVm({kLocalHostKey});
   vm->vnicResInfo = std::make_shared<Vm::VnicResInfo>(Vm::VnicResInfo{{4000, Reservation("net-a", 100)}});
   auto vmChanges = Listen<VmStateChange>();
   auto hostChanges = Listen<Ivex::Notifications::HostStateChange>();
   ASSERT_TRUE(manager_->Start());

   Ref<VmStateChange> lowered = Record();
   lowered->vnicResInfo = std::make_shared<Vm::VnicResInfo>(Vm::VnicResInfo{{4000, Reservation("net-a", 40)}});
   Ref<VmStateChange> nothingNew = Record();
   nothingNew->cnxState = 0;
   manager_->QueueVmChanges({lowered, nothingNew});
   // The listeners are read only after the queue has been worked off; before that, the dispatches
   // might not have happened yet.
   Drain();

   std::vector<RecordingListener<VmStateChange>::Dispatch> published = vmChanges->Dispatches();
   ASSERT_EQ(1u, published.size());
   ASSERT_EQ(1u, published[0].changes.size());
   EXPECT_EQ(lowered, published[0].changes[0]);
   // Looks through all host changes and not just the first, so that others do not disturb the
   // check.
   bool capacity = false;
   for (const auto& dispatch : hostChanges->Dispatches()) {
      for (const auto& change : dispatch.changes) {
         capacity = capacity || change->capacityIncreased;
      }
   }
   EXPECT_TRUE(capacity);
   EXPECT_EQ(std::optional<int32_t>(0), Entry()->connectionState);
}

using ApplyVmChangeDeathTest = ApplyVmChange;

// A VM that runs cannot be reported as unprotected in the same record; only the power state
// differs from the first test of this file. GoogleTest runs suites whose names end in DeathTest
// ahead of the others, hence the alias.
TEST_F(ApplyVmChangeDeathTest, AnUnprotectedPoweredOnRecordIsABrokenInvariant)
{
   Ref<VmStateChange> change = Record();
   change->isProtected = false;
   change->pwrState = Ivex::Inventory::POWERED_ON;
   INVENTORY_EXPECT_PANIC(ApplyResult(*change), "ASSERT");
}

// Protection is announced with an empty host. Naming a host in such a record panics even if the VM
// is known to run there.
TEST_F(ApplyVmChangeDeathTest, AProtectionRecordFromAnotherHostIsABrokenInvariant)
{
   RunningVm({"host-2"});
   Ref<VmStateChange> change = Record("host-2");
   change->isProtected = true;
   INVENTORY_EXPECT_PANIC(ApplyResult(*change), "ASSERT");
}

TEST_F(ApplyVmChangeDeathTest, ApplyingWithoutTheInventoryLockIsFatal)
{
   Ref<VmStateChange> change = Record();
   bool lowered = false;
   // Calls ApplyEx directly, because the fixture's Apply would take the lock. Whoever applies a
   // record must hold it.
   INVENTORY_EXPECT_PANIC(change->ApplyEx(lowered), "ASSERT");
}

} // namespace
} // namespace Inventory
} // namespace OvoTest
