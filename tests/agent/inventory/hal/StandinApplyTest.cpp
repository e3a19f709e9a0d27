// The stand-in's apply rules on a real inventory, and the fake host's monitor
// reports reaching it through the inventory's queue.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ChangeApplier.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/HostAgentCnxChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/standin/hal/FakeHost.h"
#include "tests/support/standin/hal/StandinChangeApplier.h"

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::Vm;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::HostStateChange;
using Ivex::Notifications::VmStateChange;
using Lattix::Ref;
using OvoStandin::Hal::FakeHost;

// The monitor tests look up the fake host's datastore by kDs after AddDatastore("ds1"), so kDs has
// to stay equal to the path the fake host reports for that name.
constexpr const char* kVm = "/ulmo/volumes/ds1/vm1/vm1.cfg";
constexpr const char* kDs = "/ulmo/volumes/ds1";

// A host on a volumes directory under the given one, its tasks and reports a second late.
FakeHost::Options SecondLateHost(const OvoTest::TempDir& directory)
{
   // The tests declare the TempDir ahead of the FakeHost that uses it, so the host is destroyed
   // first, while its volumes directory is still in place.
   FakeHost::Options options;
   options.volumesDirectory = directory.Path() + "/volumes";
   mkdir(options.volumesDirectory.c_str(), 0755);
   // The tests advance clock_ by this same option instead of repeating the number, so the delay
   // can change without touching them. No test sleeps for it.
   options.taskDelayMicros = 1000000;
   return options;
}

// The apply tests hand change records straight to Apply and look at the return value and the maps.
// The later tests let a FakeHost produce the records and move them with clock_ and Drain. Steps
// within one test build on each other, while nothing is meant to carry over between tests.
class StandinApplyTest : public OvoTest::Inventory::InventoryFixture {
protected:
   void SetUp() override
   {
      Ivex::Hal::SetChangeApplier(&OvoStandin::Hal::GetStandinChangeApplier());
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // As after the host agent connected.
      manager_->hosts[kLocalHostKey]->state = Ivex::Inventory::SLAVE_LIVE;
   }
   void TearDown() override { Ivex::Hal::SetChangeApplier(&hostLayer_); }

   // Applies the record as the inventory's work queue does, with the lock held.
   template <class Record>
   bool Apply(const Ref<Record>& change)
   {
      // The helper takes the lock itself, so the tests call it without holding the lock. The host
      // test, for one, takes its own lock only after Apply has returned.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return change->Apply();
   }

   // Applies a VM change through ApplyEx, which also reports whether a network's NIC reservation
   // went down. The return value says whether the inventory changed, and the flag is checked here
   // so that each caller only names what it expects.
   bool ApplyVm(const Ref<VmStateChange>& change, bool expectedVnicResvDec = false)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      // Starts at the opposite of the expected value, so a flag that ApplyEx never writes fails
      // the check. With false expected it starts as true, and ApplyEx has to set it to false even
      // when the change has no effect.
      bool vnicResvDec = !expectedVnicResvDec;
      bool changed = change->ApplyEx(vnicResvDec);
      EXPECT_EQ(expectedVnicResvDec, vnicResvDec);
      return changed;
   }

   // Looks the VM up anew and gives an empty Ref for an unknown id, so callers assert on the Ref
   // before they read fields. The lock covers only the lookup; the fields are read after it is
   // released.
   Ref<Vm> LiveVm(const std::string& id)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      auto found = manager_->vms.find(id);
      return found == manager_->vms.end() ? Ref<Vm>() : found->second;
   }

   // An empty Ref means the datastore is no longer in the map, which is how the tests recognise
   // that its last host has dropped it.
   Ref<Datastore> LiveDatastore(const std::string& id)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      auto found = manager_->datastores.find(id);
      return found == manager_->datastores.end() ? Ref<Datastore>() : found->second;
   }
};

// Builds a record for kVm, with fill setting just the fields a step is about; what it leaves alone
// counts as not reported. An empty host stands for the local host in registrations and removals: a
// moId sent with "" ends up under kLocalHostKey.
Ref<VmStateChange> VmChange(const std::string& host, const std::function<void(VmStateChange&)>& fill)
{
   Ref<VmStateChange> change(new VmStateChange(kVm, host));
   fill(*change);
   return change;
}

// The type is a plain number so that a step can also pass one the applier doesn't know, such as
// 12. As with VM changes, an empty mountHost means the local host.
Ref<DsStateChange> DsChange(const std::string& mountHost, int32_t type, const std::function<void(DsStateChange&)>& fill)
{
   Ref<DsStateChange> change(new DsStateChange(kDs, type, Ivex::Inventory::DATASTORE_TYPE_NFS));
   change->mountHost = mountHost;
   fill(*change);
   return change;
}

// The steps form one history of a single VM, so their order matters. The last one, for example,
// relies on the protection set several steps earlier to keep the VM in the inventory.
TEST_F(StandinApplyTest, VmChangesAddMoveAndRemoveTheVm)
{
   struct Step {
      const char* what;
      Ref<VmStateChange> change;
      bool changed;
      // Takes the Ref and not the VM, so that a check can assert first that the VM exists. It is
      // null for steps where the return value says enough.
      std::function<void(const Ref<Vm>&)> check;
   };
   // All the changes are built here, before the first is applied, so none of them can depend on
   // what an earlier step left in the inventory.
   const std::vector<Step> steps = {
      {"registered here",
       VmChange("",
                [](VmStateChange& c) {
                   c.moId = "vm-1";
                   c.pwrState = Ivex::Inventory::POWERED_OFF;
                }),
       true,
       [](const Ref<Vm>& vm) {
          ASSERT_TRUE(vm);
          EXPECT_EQ("vm-1", vm->hostMoIds.at(kLocalHostKey));
          // The own id, which the host's operations and the registration lookup take.
          EXPECT_EQ("vm-1", vm->moId);
          EXPECT_EQ(Ivex::Inventory::POWERED_OFF, vm->powerState);
          // Without a host in the change, the power state goes to both the VM's overall state and
          // its local one. value_or gives an unset local state a number to compare instead of
          // reading an empty optional.
          EXPECT_EQ(Ivex::Inventory::POWERED_OFF, vm->localPowerState.value_or(-1));
       }},
      {"the same again", VmChange("", [](VmStateChange& c) { c.moId = "vm-1"; }), false, nullptr},
      {"powered on",
       VmChange("", [](VmStateChange& c) { c.pwrState = Ivex::Inventory::POWERED_ON; }), true,
       [](const Ref<Vm>& vm) {
          // This change carries no moId, and the registration made by the first step stays as it
          // was.
          EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->powerState);
          EXPECT_EQ(Ivex::Inventory::POWERED_ON, vm->localPowerState.value_or(-1));
       }},
      {"protected with fields",
       VmChange("",
                [](VmStateChange& c) {
                   c.isProtected = true;
                   c.desireProtected = true;
                   // The wrapped optional separates "cleared" from "not reported". Here it holds
                   // 512; in the later clearing step it is passed empty, which brings memRes down
                   // to 0 and counts as a change, whereas a change that never sets memRes leaves
                   // the value alone.
                   c.memRes = std::optional<int64_t>(512);
                   c.numCpu = 2;
                   c.vmFaultDomainId = std::string("fd-1");
                }),
       true,
       [](const Ref<Vm>& vm) {
          EXPECT_TRUE(vm->actualProtected);
          EXPECT_TRUE(vm->desiredProtected);
          EXPECT_EQ(512, vm->memRes);
          EXPECT_EQ(2, vm->numCpu.value_or(0));
          EXPECT_EQ("fd-1", vm->vmFaultDomainId.value_or(""));
       }},
      {"the same fields", VmChange("", [](VmStateChange& c) { c.numCpu = 2; }), false, nullptr},
      {"a reservation cleared", VmChange("", [](VmStateChange& c) { c.memRes = std::optional<int64_t>(); }), true,
       [](const Ref<Vm>& vm) { EXPECT_EQ(0, vm->memRes); }},
      {"registered on a second host", VmChange("host-2", [](VmStateChange& c) { c.moId = "vm-9"; }), true,
       [](const Ref<Vm>& vm) {
          // Each host keeps its own id for the VM. The second registration adds "vm-9" under
          // host-2, while the VM's own moId remains the local "vm-1".
          EXPECT_EQ(2u, vm->hostMoIds.size());
          EXPECT_EQ("vm-9", vm->hostMoIds.at("host-2"));
          EXPECT_EQ("vm-1", vm->moId);
       }},
      {"removed there", VmChange("host-2", [](VmStateChange& c) { c.removed = 1; }), true,
       [](const Ref<Vm>& vm) { EXPECT_EQ(1u, vm->hostMoIds.size()); }},
      {"removed there again", VmChange("host-2", [](VmStateChange& c) { c.removed = 1; }), false, nullptr},
      {"removed here: a protected VM stays known",
       VmChange("", [](VmStateChange& c) { c.removed = 1; }), true,
       [](const Ref<Vm>& vm) {
          // Removal from the last host empties the host map, the own id and the power state, yet
          // the object stays because it is protected. A failing ASSERT here leaves only this
          // lambda; the loop over the steps goes on.
          ASSERT_TRUE(vm);
          EXPECT_TRUE(vm->hostMoIds.empty());
          EXPECT_TRUE(vm->moId.empty());
          EXPECT_EQ(Ivex::Inventory::POWER_STATE_UNKNOWN, vm->powerState);
       }},
   };
   for (const Step& step : steps) {
      // EXPECT and not ASSERT, so one wrong step doesn't hide the results of the ones after it;
      // step.what tells them apart in the output.
      EXPECT_EQ(step.changed, ApplyVm(step.change)) << step.what;
      if (step.check) {
         step.check(LiveVm(kVm));
      }
   }
}

// The master's protection marks name no host: a VM that a live slave runs
// keeps its power state, one without a live host becomes unknown.
TEST_F(StandinApplyTest, ProtectionMarksLeaveThePowerStateALiveHostReported)
{
   // host-2 has to be known as live before the VM is registered on it, since the rule looks at the
   // state of the VM's host. The VM runs only there: the local host is live too, from SetUp, but
   // it doesn't keep the power state in the last step.
   ASSERT_TRUE(Apply(Ref<HostStateChange>(new HostStateChange("host-2", Ivex::Inventory::SLAVE_LIVE))));
   ASSERT_TRUE(ApplyVm(VmChange("host-2", [](VmStateChange& c) {
      c.moId = "vm-9";
      c.pwrState = Ivex::Inventory::POWERED_ON;
   })));
   // Makes a new record on each call. It names no host and carries an unknown power state, which
   // must not overwrite what a live slave reported.
   auto mark = []() {
      return VmChange("", [](VmStateChange& c) {
         c.isProtected = true;
         c.desireProtected = true;
         c.pwrState = Ivex::Inventory::POWER_STATE_UNKNOWN;
      });
   };
   struct Step {
      const char* what;
      // Runs just before the step's change is applied. The host's death can't happen while the
      // table is built, because the earlier steps need host-2 alive.
      std::function<void()> before;
      Ref<VmStateChange> change;
      bool changed;
      int32_t powerState;
   };
   // The first mark returns true for the protection flags alone. The second returns false although
   // its unknown differs from the stored POWERED_ON, so the unknown was dropped and not applied.
   // The slave's own unknown is taken because it names host-2. The VM is then set on again so the
   // last mark has a state to lose: the flags are already set by then, and its true comes from the
   // power state.
   const Step steps[] = {
      {"marked while its slave is live", nullptr, mark(), true, Ivex::Inventory::POWERED_ON},
      {"marked again", nullptr, mark(), false, Ivex::Inventory::POWERED_ON},
      {"its slave's own unknown", nullptr,
       VmChange("host-2", [](VmStateChange& c) { c.pwrState = Ivex::Inventory::POWER_STATE_UNKNOWN; }), true,
       Ivex::Inventory::POWER_STATE_UNKNOWN},
      {"its slave reports it on", nullptr,
       VmChange("host-2", [](VmStateChange& c) { c.pwrState = Ivex::Inventory::POWERED_ON; }), true,
       Ivex::Inventory::POWERED_ON},
      {"marked once its slave is dead",
       [this]() {
          ASSERT_TRUE(Apply(Ref<HostStateChange>(new HostStateChange("host-2", Ivex::Inventory::SLAVE_DEAD))));
       },
       mark(), true, Ivex::Inventory::POWER_STATE_UNKNOWN},
   };
   for (const Step& step : steps) {
      if (step.before) {
         step.before();
      }
      EXPECT_EQ(step.changed, ApplyVm(step.change)) << step.what;
      // The VM can be dereferenced without a check, as no step here removes it from host-2.
      EXPECT_EQ(step.powerState, LiveVm(kVm)->powerState) << step.what;
   }
}

// Every call makes new key objects, even for the same names. Equal content therefore arrives
// through different pointers, and a comparison by pointer would wrongly report a change.
std::shared_ptr<Vm::DatastoresInUse> InUse(const std::map<std::string, bool>& swapOnly)
{
   auto map = std::make_shared<Vm::DatastoresInUse>();
   for (const auto& entry : swapOnly) {
      (*map)[std::make_shared<Ivex::StringKey>(entry.first)] = entry.second;
   }
   return map;
}

std::shared_ptr<Vm::DvsSwitchMap> Switches(const Vm::DvsSwitchMap& content)
{
   // Copies the content into a new map each time, so a repeated step hands over an equal map at
   // another address.
   return std::make_shared<Vm::DvsSwitchMap>(content);
}

// NIC key to its network and reservation.
std::shared_ptr<Vm::VnicResInfo> Vnics(const std::map<int32_t, std::pair<std::string, int64_t>>& content)
{
   // Two NICs may name the same network, and then their reservations count together: 4000 with
   // net-a 60 and 4001 with net-a 50 give net-a a sum of 110.
   auto map = std::make_shared<Vm::VnicResInfo>();
   for (const auto& entry : content) {
      Ref<Vm::VnicReservation> reservation(new Vm::VnicReservation);
      reservation->backingId = entry.second.first;
      reservation->reservation = entry.second.second;
      (*map)[entry.first] = reservation;
   }
   return map;
}

TEST_F(StandinApplyTest, VmMapsAreTakenWhenTheirContentDiffers)
{
   // Registers the VM first, so that the results of the steps below come from the maps and fields
   // they set and not from the VM being new.
   ASSERT_TRUE(ApplyVm(VmChange("", [](VmStateChange& c) {
      c.moId = "vm-1";
      c.pwrState = Ivex::Inventory::POWERED_OFF;
   })));
   struct Step {
      const char* what;
      // Only the filling is stored; the loop builds the record from it right before applying it.
      std::function<void(VmStateChange&)> fill;
      bool changed;
      // Expected true only where a network that is still in use ends up with a smaller sum than
      // before.
      bool vnicResvDec;
      std::function<void(const Vm&)> check;
   };
   // A map left out of the change keeps the stored one, while a null pointer put into the field
   // clears it, and clearing twice is no change. For the reservations the sums per network decide.
   // Going from net-a 100 to 60 + 50 = 110 is a raise, though NIC 4000 alone fell. Moving NIC 4001
   // to net-b takes net-a from 110 to 60, a decrease. Dropping net-b altogether, or clearing the
   // whole map, changes the VM but doesn't count as one.
   const Step steps[] = {
      {"datastores in use", [](VmStateChange& c) { c.datastoresInUse = InUse({{"ds1", false}, {"ds2", true}}); },
       true, false, [](const Vm& vm) {
          ASSERT_TRUE(vm.datastoresInUse);
          EXPECT_EQ(2u, vm.datastoresInUse->size());
       }},
      {"the same datastores through new keys",
       [](VmStateChange& c) { c.datastoresInUse = InUse({{"ds1", false}, {"ds2", true}}); }, false, false, nullptr},
      {"another swap-only flag", [](VmStateChange& c) { c.datastoresInUse = InUse({{"ds1", true}, {"ds2", true}}); },
       true, false, nullptr},
      {"no datastore map leaves it", [](VmStateChange& c) { c.numCpu = 1; }, true, false,
       [](const Vm& vm) { EXPECT_EQ(2u, vm.datastoresInUse ? vm.datastoresInUse->size() : 0u); }},
      {"a switch map", [](VmStateChange& c) { c.dvsSwitchMap = Switches({{4000, {"uuid-1", "port-7"}}}); }, true,
       false, [](const Vm& vm) {
          // The pointer is asserted before at(), since a cleared switch map is stored as a null
          // pointer and not as an empty map.
          ASSERT_TRUE(vm.dvsSwitchMap);
          EXPECT_EQ("port-7", vm.dvsSwitchMap->at(4000).second);
       }},
      {"the same switch map", [](VmStateChange& c) { c.dvsSwitchMap = Switches({{4000, {"uuid-1", "port-7"}}}); },
       false, false, nullptr},
      {"the switch map cleared",
       [](VmStateChange& c) { c.dvsSwitchMap = std::shared_ptr<Vm::DvsSwitchMap>(); }, true, false,
       [](const Vm& vm) { EXPECT_FALSE(vm.dvsSwitchMap); }},
      {"NIC reservations", [](VmStateChange& c) { c.vnicResInfo = Vnics({{4000, {"net-a", 100}}}); }, true, false,
       [](const Vm& vm) {
          ASSERT_TRUE(vm.vnicResInfo);
          EXPECT_EQ(100, vm.vnicResInfo->at(4000)->reservation);
       }},
      {"the same reservations", [](VmStateChange& c) { c.vnicResInfo = Vnics({{4000, {"net-a", 100}}}); }, false,
       false, nullptr},
      {"a network's sum raised by a second NIC",
       [](VmStateChange& c) { c.vnicResInfo = Vnics({{4000, {"net-a", 60}}, {4001, {"net-a", 50}}}); }, true,
       false, nullptr},
      {"a network's sum lowered",
       [](VmStateChange& c) { c.vnicResInfo = Vnics({{4000, {"net-a", 60}}, {4001, {"net-b", 50}}}); }, true, true,
       nullptr},
      {"a network gone", [](VmStateChange& c) { c.vnicResInfo = Vnics({{4000, {"net-a", 60}}}); }, true, false,
       nullptr},
      {"the reservations cleared", [](VmStateChange& c) { c.vnicResInfo = std::shared_ptr<Vm::VnicResInfo>(); },
       true, false, [](const Vm& vm) { EXPECT_FALSE(vm.vnicResInfo); }},
      {"nothing to clear", [](VmStateChange& c) { c.vnicResInfo = std::shared_ptr<Vm::VnicResInfo>(); }, false,
       false, nullptr},
   };
   for (const Step& step : steps) {
      EXPECT_EQ(step.changed, ApplyVm(VmChange("", step.fill), step.vnicResvDec)) << step.what;
      if (step.check) {
         Ref<Vm> vm = LiveVm(kVm);
         // Placed in the test body, so a missing VM ends the whole test before the dereference in
         // the next call.
         ASSERT_TRUE(vm) << step.what;
         step.check(*vm);
      }
   }
}

// One datastore is followed through two hosts. Each change touches only the host it names, and the
// datastore lives as long as at least one host has it mounted.
TEST_F(StandinApplyTest, DatastoreChangesFollowTheReportingHost)
{
   struct Step {
      const char* what;
      Ref<DsStateChange> change;
      bool changed;
      // An empty list means that the datastore must be gone from the inventory, not that it is
      // kept without hosts.
      std::vector<std::string> hosts;
      std::vector<std::string> accessibleHosts;
   };
   // Accessibility is tracked apart from the mount: the local host stays in hosts while it drops
   // out of accessibleHosts. A lock state returns true although both sets stay the same, whereas
   // type 12 returns false. Removing the local mount leaves host-2 untouched, and removing host-2
   // after it takes the datastore away.
   const std::vector<Step> steps = {
      {"added here",
       DsChange("", DsStateChange::Added,
                [](DsStateChange& c) {
                   c.kelpdMoId = std::string("datastore-1");
                   c.accessible = true;
                }),
       true, {kLocalHostKey}, {kLocalHostKey}},
      {"added here again", DsChange("", DsStateChange::Added, [](DsStateChange& c) {
          c.kelpdMoId = std::string("datastore-1");
          c.accessible = true;
       }),
       false, {kLocalHostKey}, {kLocalHostKey}},
      {"inaccessible here", DsChange("", DsStateChange::AccessibilityUpdate, [](DsStateChange& c) {
          c.accessible = false;
       }),
       true, {kLocalHostKey}, {}},
      {"still inaccessible", DsChange("", DsStateChange::AccessibilityUpdate, [](DsStateChange& c) {
          c.accessible = false;
       }),
       false, {kLocalHostKey}, {}},
      {"added on a second host", DsChange("host-2", DsStateChange::Added, [](DsStateChange& c) {
          c.kelpdMoId = std::string("datastore-7");
          c.accessible = true;
       }),
       true, {kLocalHostKey, "host-2"}, {"host-2"}},
      {"a lock state passes", DsChange("", DsStateChange::Locked, [](DsStateChange&) {}), true,
       {kLocalHostKey, "host-2"}, {"host-2"}},
      {"an unknown type changes nothing", DsChange("", 12, [](DsStateChange&) {}), false,
       {kLocalHostKey, "host-2"}, {"host-2"}},
      {"removed here", DsChange("", DsStateChange::Removed, [](DsStateChange&) {}), true, {"host-2"}, {"host-2"}},
      {"removed here again", DsChange("", DsStateChange::Removed, [](DsStateChange&) {}), false, {"host-2"},
       {"host-2"}},
      {"removed from the last host", DsChange("host-2", DsStateChange::Removed, [](DsStateChange&) {}), true, {},
       {}},
   };
   for (const Step& step : steps) {
      EXPECT_EQ(step.changed, Apply(step.change)) << step.what;
      Ref<Datastore> datastore = LiveDatastore(kDs);
      if (step.hosts.empty()) {
         EXPECT_FALSE(datastore) << step.what;
         // There is no object to compare sets on, so the rest of the loop body is skipped.
         continue;
      }
      ASSERT_TRUE(datastore) << step.what;
      // Compared as sets, so the order in which a step lists its hosts has no influence.
      EXPECT_EQ(std::unordered_set<std::string>(step.hosts.begin(), step.hosts.end()), datastore->hosts)
         << step.what;
      EXPECT_EQ(std::unordered_set<std::string>(step.accessibleHosts.begin(), step.accessibleHosts.end()),
                datastore->accessibleHosts)
         << step.what;
   }
}

TEST_F(StandinApplyTest, HostChangesMakeUpdateAndRemoveTheHost)
{
   struct Step {
      const char* what;
      std::function<void(HostStateChange&)> fill;
      bool changed;
      bool present;
   };
   // Makes a new info object per call, so two maps with 8 ports are equal in content but not in
   // address. Only the step with 16 ports may count as a change after that.
   auto proxySwitch = [](int32_t ports) {
      Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
      info->uuid = "uuid-1";
      info->ports = ports;
      info->pnics = {"vmnic0"};
      return Host::ProxySwitches{{"proxy-1", info}};
   };
   // Also new on each call. An equal bandwidth of 1000 in a second object has to be seen as no
   // change.
   auto physicalNic = [](int64_t bandwidth) {
      Ref<Host::PhysicalNicInfo> info(new Host::PhysicalNicInfo);
      info->availBandwidth = bandwidth;
      info->vnics = {"vnic-1"};
      return Host::PhysicalNics{{"vmnic0", info}};
   };
   // The first change creates host-3 without any separate step to add it. An empty physical NIC
   // map is a report of no NICs and clears the stored ones, unlike a map that isn't set at all. A
   // second removal finds nothing, returns false and must not bring the host back.
   const Step steps[] = {
      {"new", [](HostStateChange& c) { c.kelpdHttpPort = 443; }, true, true},
      {"the same", [](HostStateChange& c) { c.kelpdHttpPort = 443; }, false, true},
      {"switches", [&](HostStateChange& c) { c.dvsSwitchInfoMap = proxySwitch(8); }, true, true},
      {"equal switches", [&](HostStateChange& c) { c.dvsSwitchInfoMap = proxySwitch(8); }, false, true},
      {"a switch's ports", [&](HostStateChange& c) { c.dvsSwitchInfoMap = proxySwitch(16); }, true, true},
      {"networks", [](HostStateChange& c) { c.xyqNetworkInfoMap = Host::OpaqueNetworks{{"net-1", {"vmnic0"}}}; },
       true, true},
      {"equal networks",
       [](HostStateChange& c) { c.xyqNetworkInfoMap = Host::OpaqueNetworks{{"net-1", {"vmnic0"}}}; }, false, true},
      {"physical NICs", [&](HostStateChange& c) { c.physicalNicInfoMap = physicalNic(1000); }, true, true},
      {"equal physical NICs", [&](HostStateChange& c) { c.physicalNicInfoMap = physicalNic(1000); }, false, true},
      {"no physical NICs", [](HostStateChange& c) { c.physicalNicInfoMap = Host::PhysicalNics(); }, true, true},
      {"a new state", [](HostStateChange& c) { c.state = Ivex::Inventory::SLAVE_DEAD; }, true, true},
      {"removed", [](HostStateChange& c) { c.removed = true; }, true, false},
      {"removed again", [](HostStateChange& c) { c.removed = true; }, false, false},
   };
   for (const Step& step : steps) {
      Ref<HostStateChange> change(new HostStateChange("host-3"));
      step.fill(*change);
      EXPECT_EQ(step.changed, Apply(change)) << step.what;
      // Taken only now because Apply locks for itself, then held to the end of the pass while the
      // map and the host are read.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(step.present, manager_->hosts.count("host-3") == 1) << step.what;
      if (step.present) {
         const Host& host = *manager_->hosts.at("host-3");
         // Only a map that this step carried is compared; a step about something else makes no
         // claim about it.
         if (change->dvsSwitchInfoMap) {
            EXPECT_EQ(change->dvsSwitchInfoMap->at("proxy-1")->ports, host.proxySwitches.at("proxy-1")->ports)
               << step.what;
         }
         if (change->xyqNetworkInfoMap) {
            EXPECT_EQ(*change->xyqNetworkInfoMap, host.opaqueNetworks) << step.what;
         }
         if (change->physicalNicInfoMap) {
            // Checks the count alone: one NIC after the step that reports vmnic0, none after the
            // empty map.
            EXPECT_EQ(change->physicalNicInfoMap->size(), host.physicalNics.size()) << step.what;
         }
      }
   }
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   // Adding, changing and removing host-3 must leave the local host's entry in place.
   EXPECT_EQ(1u, manager_->hosts.count(kLocalHostKey));
}

// Both the host's tasks and its reports are delayed, so a task started by the test needs two steps
// of the clock before the inventory shows its result. Each clock step is followed by Drain, which
// lets the queued work run before anything is checked.
TEST_F(StandinApplyTest, MonitorReportsReachTheInventoryOnlyAfterTheirDelay)
{
   OvoTest::TempDir directory;
   const FakeHost::Options options = SecondLateHost(directory);
   FakeHost host(options);
   host.AddDatastore("ds1");
   std::string first = host.CreateVmFiles("ds1", "vm1");
   std::string second = host.CreateVmFiles("ds1", "vm2");
   // Only the first VM is registered before the connection. The second has just its files, and is
   // registered later through the host's own operation.
   std::string firstMoId = host.AddRegisteredVm(first);
   host.SetReportSink(OvoStandin::Hal::QueueOnInventory());
   // Listening starts before the queue does, so the very first report is counted as well.
   auto vmChanges = Listen<VmStateChange>();
   manager_->updateQueue->Start(true);

   ASSERT_TRUE(host.GetConnection().Connect());
   Drain();
   // The connection is up, but no time has passed, so the report isn't due yet and draining the
   // queue finds nothing for the VM.
   EXPECT_FALSE(LiveVm(first));
   clock_.Advance(options.taskDelayMicros);
   Drain();
   Ref<Vm> vm = LiveVm(first);
   ASSERT_TRUE(vm);
   EXPECT_EQ(firstMoId, vm->hostMoIds.at(kLocalHostKey));
   EXPECT_EQ(Ivex::Inventory::POWERED_OFF, vm->powerState);
   Ref<Datastore> datastore = LiveDatastore(kDs);
   ASSERT_TRUE(datastore);
   EXPECT_EQ(1u, datastore->accessibleHosts.count(kLocalHostKey));
   ASSERT_EQ(1u, vmChanges->Dispatches().size());

   Ref<Plexo::MoRef> task;
   // After one second the task is done and the host knows an id for the VM, while the inventory
   // doesn't. The report follows a second later, and only then does LiveVm find it.
   host.GetHost().RegisterVm(second, std::nullopt, nullptr, task);
   clock_.Advance(options.taskDelayMicros);
   Drain();
   EXPECT_FALSE(host.GetMoId(second).empty());
   EXPECT_FALSE(LiveVm(second));
   clock_.Advance(options.taskDelayMicros);
   Drain();
   ASSERT_TRUE(LiveVm(second));
   EXPECT_EQ(host.GetMoId(second), LiveVm(second)->hostMoIds.at(kLocalHostKey));

   host.GetVm().PowerOn(firstMoId, task);
   clock_.Advance(options.taskDelayMicros);
   Drain();
   // Again the first second completes only the task; the inventory keeps the old power state until
   // the report arrives.
   EXPECT_EQ(Ivex::Inventory::POWERED_OFF, LiveVm(first)->powerState);
   clock_.Advance(options.taskDelayMicros);
   Drain();
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, LiveVm(first)->powerState);
   // One dispatch each for the first report, the registration and the power-on.
   EXPECT_EQ(3u, vmChanges->Dispatches().size());
}

// What the cluster reads off the bus: accessibility as type 9, local power
// states in pwrLocalHost, one batch per report.
TEST_F(StandinApplyTest, TheHostAgentsOwnChangesReachTheBusAsTheClusterReadsThem)
{
   OvoTest::TempDir directory;
   const FakeHost::Options options = SecondLateHost(directory);
   FakeHost host(options);
   host.AddDatastore("ds1");
   std::string first = host.CreateVmFiles("ds1", "vm-a");
   std::string second = host.CreateVmFiles("ds1", "vm-b");
   host.SetReportSink(OvoStandin::Hal::QueueOnInventory());
   manager_->updateQueue->Start(true);
   ASSERT_TRUE(host.GetConnection().Connect());
   clock_.Advance(options.taskDelayMicros);
   // The first report is taken in before the listeners below are made, so the dispatches they
   // count start with the test's own changes.
   Drain();
   ASSERT_TRUE(LiveDatastore(kDs));
   auto datastoreChanges = Listen<DsStateChange>();
   auto vmChanges = Listen<VmStateChange>();

   // "<path>:<type>:<accessible>" and "<id>:<pwrLocalHost>" of the last batch.
   auto lastDatastores = [&]() {
      // Needs at least one dispatch, since it reads the last one. An unset accessible shows as
      // "-", which keeps it apart from false, shown as 0.
      std::vector<std::string> seen;
      const auto dispatches = datastoreChanges->Dispatches();
      for (const auto& change : dispatches.back().changes) {
         seen.push_back(change->path + ":" + std::to_string(change->changeType) + ":" +
                        (change->accessible ? std::to_string(*change->accessible) : "-"));
      }
      return seen;
   };
   auto lastVms = [&]() {
      std::vector<std::string> seen;
      const auto dispatches = vmChanges->Dispatches();
      for (const auto& change : dispatches.back().changes) {
         // Uses the same form for the local power state: 1 for on, 0 for off and "-" where the
         // change doesn't carry it.
         seen.push_back(change->id + ":" + (change->pwrLocalHost ? std::to_string(*change->pwrLocalHost) : "-"));
      }
      return seen;
   };
   auto accessibleHere = [&]() {
      Ref<Datastore> datastore = LiveDatastore(kDs);
      return datastore && datastore->accessibleHosts.count(kLocalHostKey) != 0;
   };
   // One delay is enough for the calls below, as they alter the host directly and only the report
   // is late, not a task before it.
   auto advance = [&]() {
      clock_.Advance(options.taskDelayMicros);
      Drain();
   };

   host.SetDatastoreAccessible("ds1", false);
   advance();
   // Asserted ahead of lastDatastores, which can't be called on an empty list.
   ASSERT_EQ(1u, datastoreChanges->Dispatches().size());
   EXPECT_EQ(std::vector<std::string>{std::string(kDs) + ":9:0"}, lastDatastores());
   EXPECT_FALSE(accessibleHere());
   host.SetDatastoreAccessible("ds1", true);
   advance();
   EXPECT_EQ(std::vector<std::string>{std::string(kDs) + ":9:1"}, lastDatastores());
   EXPECT_TRUE(accessibleHere());

   // Both states travel in one batch, and the expected order is first before second although the
   // call names them the other way round. The test never registers either VM; the local power
   // report is enough for LiveVm to find it.
   host.SetLocalPowerStates({{second, true}, {first, true}});
   advance();
   ASSERT_EQ(1u, vmChanges->Dispatches().size());
   // The outer parentheses keep the macro from splitting its argument at the comma inside the
   // braces.
   EXPECT_EQ((std::vector<std::string>{first + ":1", second + ":1"}), lastVms());
   ASSERT_TRUE(LiveVm(first));
   EXPECT_EQ(Ivex::Inventory::POWERED_ON, LiveVm(first)->powerState);
   // Names only the first VM, so the batch must hold that one alone and not repeat the second.
   host.SetLocalPowerStates({{first, false}});
   advance();
   EXPECT_EQ(std::vector<std::string>{first + ":0"}, lastVms());
   EXPECT_EQ(Ivex::Inventory::POWERED_OFF, LiveVm(first)->powerState);

   // The local host is the only one with this datastore, so the unmount removes it from the
   // inventory, and the change carries no accessibility. Mounting it again makes it known and
   // accessible in a single change.
   host.UnmountDatastore("ds1");
   advance();
   EXPECT_EQ(std::vector<std::string>{std::string(kDs) + ":1:-"}, lastDatastores());
   EXPECT_FALSE(LiveDatastore(kDs));
   host.MountDatastore("ds1");
   advance();
   EXPECT_EQ(std::vector<std::string>{std::string(kDs) + ":2:1"}, lastDatastores());
   EXPECT_TRUE(accessibleHere());
}

TEST_F(StandinApplyTest, EveryConnectionOfTheHostAgentStartsTheInventoryAgain)
{
   OvoTest::TempDir directory;
   const FakeHost::Options options = SecondLateHost(directory);
   FakeHost host(options);
   host.AddDatastore("ds1");
   std::string vmId = host.CreateVmFiles("ds1", "vm1");
   host.AddRegisteredVm(vmId);
   host.SetHttpPort(8080);
   // The host, its sink and the listener are all set up before the manager starts, so the first
   // connection and its report are seen from the beginning.
   host.Install();
   host.SetReportSink(OvoStandin::Hal::QueueOnInventory());
   auto connections = Listen<Ivex::Notifications::HostAgentCnxChange>();

   ASSERT_TRUE(manager_->Start());
   Drain();
   // Start alone doesn't announce a connection; that too waits for the clock.
   EXPECT_TRUE(connections->Dispatches().empty());
   // Lists the states of all dispatches so far, not just the latest, which is why the expected
   // lists in the phases grow from one to the next.
   auto connectionStates = [&connections]() {
      std::vector<int32_t> states;
      for (const auto& dispatch : connections->Dispatches()) {
         states.push_back(dispatch.changes.at(0)->state);
      }
      return states;
   };
   using Change = Ivex::Notifications::HostAgentCnxChange;
   struct Phase {
      const char* what;
      std::function<void()> act;
      std::vector<int32_t> connections;
      // Holds for the datastore too, as both come with the same report.
      bool vmKnown;
      // The host is out of maintenance once its first complete report is in.
      bool inMaintenance;
   };
   // A connection takes one delay and its report another. When the host agent goes, the disconnect
   // arrives without moving the clock, and the VM and datastore stay known. The new connection is
   // what empties them, until the next report fills them in again. The maintenance flag isn't set
   // anew by that: it stays false between the second connection and its report.
   const Phase phases[] = {
      {"connected", [&]() { clock_.Advance(options.taskDelayMicros); }, {Change::CONNECTED}, false, true},
      {"reported", [&]() { clock_.Advance(options.taskDelayMicros); }, {Change::CONNECTED}, true, false},
      {"host agent gone", [&]() { host.StopHostAgent(); }, {Change::CONNECTED, Change::DISCONNECTED}, true, false},
      {"host agent back", [&]() {
          host.StartHostAgent();
          clock_.Advance(options.taskDelayMicros);
       },
       {Change::CONNECTED, Change::DISCONNECTED, Change::CONNECTED}, false, false},
      {"reported again", [&]() { clock_.Advance(options.taskDelayMicros); },
       {Change::CONNECTED, Change::DISCONNECTED, Change::CONNECTED}, true, false},
   };
   for (const Phase& phase : phases) {
      phase.act();
      Drain();
      EXPECT_EQ(phase.connections, connectionStates()) << phase.what;
      EXPECT_EQ(phase.vmKnown, static_cast<bool>(LiveVm(vmId))) << phase.what;
      EXPECT_EQ(phase.vmKnown, static_cast<bool>(LiveDatastore(kDs))) << phase.what;
      // Locked only after the two lookups above, which take the lock themselves.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      EXPECT_EQ(phase.inMaintenance, manager_->hosts.at(kLocalHostKey)->inMaintenanceMode) << phase.what;
   }
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   // The reference points into the inventory, so the lock is held for all the reads below. They
   // check that the host's port and summary still stand after the second connection.
   const Host& local = *manager_->hosts.at(kLocalHostKey);
   EXPECT_EQ(8080, local.kelpdHttpPort);
   EXPECT_EQ(Ivex::Inventory::SLAVE_LIVE, local.state);
   EXPECT_EQ(options.summary.version, local.version);
   EXPECT_EQ(options.summary.maxVm, local.maxVm);
   EXPECT_EQ(options.summary.numCpuCores, local.numCpuCores);
   EXPECT_EQ(options.summary.cpuFrequencyHz, local.cpuFrequencyHz);
   EXPECT_EQ(options.summary.totalMemoryBytes, local.totalMemoryBytes);
}

} // namespace
