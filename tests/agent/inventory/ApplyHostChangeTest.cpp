/*
 * Applies host records to the fixture's inventory and checks three separate results: the fields
 * stored on the host entry, Apply's return value, and the capacityIncreased flag that Apply sets
 * on the record. HostEntry hands out the inventory's own object, so a test can put old values on
 * it beforehand and see the new ones through the same reference. The return value tells whether
 * the record changed anything, which is not the same as whether the host gained capacity.
 * HostEntry and ApplyLocked take the inventory lock themselves, and the tests call them one after
 * the other, not while holding it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "tests/agent/inventory/ApplyTestSupport.h"

namespace OvoTest {
namespace Inventory {
namespace {

using Ivex::Inventory::Host;
using Ivex::Inventory::kLocalHostKey;
using Ivex::Notifications::HostStateChange;
using Lattix::Ref;

class ApplyHostChange : public ApplyFixture {
protected:
   bool ApplyLocked(HostStateChange& change)
   {
      // Apply writes to the record too, so callers look at capacityIncreased and
      // lodexVmAccessibility on it afterwards.
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      return change.Apply();
   }
   Ref<Host> HostEntry(const std::string& id)
   {
      YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
      auto found = manager_->hosts.find(id);
      // An unknown id gives an empty Ref, which the tests use to show that a host is absent.
      return found == manager_->hosts.end() ? Ref<Host>() : found->second;
   }
   static Ref<Host::PhysicalNicInfo> Nic(int64_t bandwidth, std::unordered_set<std::string> vnics)
   {
      // A new object on each call, so two NICs of equal content still differ by identity; the row
      // with new objects of equal content relies on that.
      Ref<Host::PhysicalNicInfo> nic(new Host::PhysicalNicInfo);
      nic->availBandwidth = bandwidth;
      nic->vnics = std::move(vnics);
      return nic;
   }
};

TEST_F(ApplyHostChange, CapacityIncreases)
{
   struct Case {
      const char* name;
      std::function<void(Host&)> before;
      std::function<void(HostStateChange&)> record;
      bool increased;
   };
   // Capacity grows when a dead host is live again, a reservation falls (4096 to 2048), a maximum
   // rises (64 to 128), a NIC is added or gains bandwidth, or a VM NIC leaves one. The opposite
   // moves do not count, and neither does a maximum that goes to null or comes from null, such as
   // 64 to null or null to 128.
   const std::vector<Case> cases = {
      {"live after dead", [](Host& h) { h.state = Ivex::Inventory::SLAVE_DEAD; },
       [](HostStateChange& c) { c.state = Ivex::Inventory::SLAVE_LIVE; }, true},
      {"dead after live", [](Host& h) { h.state = Ivex::Inventory::SLAVE_LIVE; },
       [](HostStateChange& c) { c.state = Ivex::Inventory::SLAVE_DEAD; }, false},
      {"reservedMem 4096 to 2048", [](Host& h) { h.reservedMem = 4096; },
       [](HostStateChange& c) { c.reservedMem = 2048; }, true},
      {"reservedMem 2048 to 4096", [](Host& h) { h.reservedMem = 2048; },
       [](HostStateChange& c) { c.reservedMem = 4096; }, false},
      {"reservedCpu lower", [](Host& h) { h.reservedCpu = 900; },
       [](HostStateChange& c) { c.reservedCpu = 100; }, true},
      {"maxVm 64 to 128", [](Host& h) { h.maxVm = 64; },
       [](HostStateChange& c) { c.maxVm = std::optional<int32_t>(128); }, true},
      {"maxVm 128 to 64", [](Host& h) { h.maxVm = 128; },
       [](HostStateChange& c) { c.maxVm = std::optional<int32_t>(64); }, false},
      {"maxVCpu higher", [](Host& h) { h.maxVCpu = 8; },
       [](HostStateChange& c) { c.maxVCpu = std::optional<int32_t>(16); }, true},
      {"maxVm null", [](Host& h) { h.maxVm = 64; }, [](HostStateChange& c) { c.maxVm = std::optional<int32_t>(); },
       false},
      {"maxVm after null", [](Host& h) { h.maxVm.reset(); },
       [](HostStateChange& c) { c.maxVm = std::optional<int32_t>(128); }, false},
      {"a new physical NIC", [](Host& h) { h.physicalNics = {{"nic0", Nic(100, {})}}; },
       [](HostStateChange& c) {
          // nic0 is equal to the old one; the added key nic1 alone makes the increase.
          c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(100, {})}, {"nic1", Nic(100, {})}};
       },
       true},
      {"new objects of equal content", [](Host& h) { h.physicalNics = {{"nic0", Nic(100, {"vm-14000"})}}; },
       [](HostStateChange& c) { c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(100, {"vm-14000"})}}; },
       false},
      {"more bandwidth", [](Host& h) { h.physicalNics = {{"nic0", Nic(100, {})}}; },
       [](HostStateChange& c) { c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(200, {})}}; }, true},
      {"a negative bandwidth is less", [](Host& h) { h.physicalNics = {{"nic0", Nic(100, {})}}; },
       [](HostStateChange& c) { c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(-1, {})}}; }, false},
      {"a VM NIC left", [](Host& h) { h.physicalNics = {{"nic0", Nic(100, {"vm-14000", "vm-24000"})}}; },
       [](HostStateChange& c) { c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(100, {"vm-14000"})}}; },
       true},
      {"a VM NIC joined", [](Host& h) { h.physicalNics = {{"nic0", Nic(100, {"vm-14000"})}}; },
       [](HostStateChange& c) {
          // Bandwidth stays at 100 while the NIC's users go from one to two, which leaves no more
          // room than before.
          c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(100, {"vm-14000", "vm-24000"})}};
       },
       false},
      {"lower reservation with a NIC map that finds no growth", [](Host& h) {
          h.reservedMem = 4096;
          h.physicalNics = {{"nic0", Nic(100, {})}};
       },
       [](HostStateChange& c) {
          // The reservation falls from 4096 to 2048 and sets the flag; the NIC map, down from 100
          // to 50, finds no growth and must not turn it back.
          c.reservedMem = 2048;
          c.physicalNicInfoMap = Host::PhysicalNics{{"nic0", Nic(50, {})}};
       },
       true},
   };
   for (const Case& entry : cases) {
      SCOPED_TRACE(entry.name);
      // All rows work on the same host, so an entry still holds what earlier rows left; before
      // sets the fields its row depends on.
      Ref<Host> host = HostEntry("host-2");
      entry.before(*host);
      Ref<HostStateChange> change(new HostStateChange("host-2"));
      entry.record(*change);
      // True even for NIC maps of equal content: new NIC objects count as a change, though not as
      // more capacity.
      EXPECT_TRUE(ApplyLocked(*change));
      EXPECT_EQ(entry.increased, change->capacityIncreased);
   }
}

TEST_F(ApplyHostChange, TheFlagIsNeverCleared)
{
   Ref<HostStateChange> change(new HostStateChange("host-2"));
   // Set by hand to stand for an earlier finding. Apply leaves it as it is, so a record used twice
   // would keep its first result.
   change->capacityIncreased = true;
   change->reservedMem = 1 << 20;
   EXPECT_TRUE(ApplyLocked(*change));
   EXPECT_TRUE(change->capacityIncreased);
}

TEST_F(ApplyHostChange, AMaximumSetToNullLeavesNoValue)
{
   Ref<Host> host = HostEntry("host-2");
   host->maxVm = 64;
   Ref<HostStateChange> change(new HostStateChange("host-2"));
   // The record's maximum is an optional within an optional: this assignment makes the field
   // present with a null value, which clears the entry's 64. Calling reset on the field would
   // instead leave it out of the record.
   change->maxVm = std::optional<int32_t>();
   EXPECT_TRUE(ApplyLocked(*change));
   EXPECT_FALSE(host->maxVm);
   Ref<HostStateChange> again(new HostStateChange("host-2"));
   again->maxVm = std::optional<int32_t>();
   // Null against a maximum that is already null is no change.
   EXPECT_FALSE(ApplyLocked(*again));
}

TEST_F(ApplyHostChange, SwitchMapsCompareByObject)
{
   // Switch entries are compared by reference. The same object sent again is no change, while a
   // copy with the same uuid and ports is one and replaces the stored object.
   Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
   info->uuid = "uuid-1";
   info->ports = 8;
   Ref<HostStateChange> first(new HostStateChange("host-2"));
   first->dvsSwitchInfoMap = Host::ProxySwitches{{"proxy-1", info}};
   EXPECT_TRUE(ApplyLocked(*first));
   // Compares the references, so this also shows that the entry keeps the record's own object.
   EXPECT_EQ(info, HostEntry("host-2")->proxySwitches.at("proxy-1"));

   Ref<HostStateChange> same(new HostStateChange("host-2"));
   same->dvsSwitchInfoMap = Host::ProxySwitches{{"proxy-1", info}};
   EXPECT_FALSE(ApplyLocked(*same));

   Ref<Host::ProxySwitchInfo> copy(new Host::ProxySwitchInfo);
   copy->uuid = info->uuid;
   copy->ports = info->ports;
   Ref<HostStateChange> equal(new HostStateChange("host-2"));
   equal->dvsSwitchInfoMap = Host::ProxySwitches{{"proxy-1", copy}};
   EXPECT_TRUE(ApplyLocked(*equal));
   EXPECT_EQ(copy, HostEntry("host-2")->proxySwitches.at("proxy-1"));

   // Empty against empty is no change.
   Ref<HostStateChange> empty(new HostStateChange("host-3"));
   // The field is present and holds an empty map, which is not the same as leaving it out.
   empty->physicalNicInfoMap = Host::PhysicalNics();
   EXPECT_FALSE(ApplyLocked(*empty));
}

TEST_F(ApplyHostChange, OpaqueNetworksCompareByContent)
{
   Ref<HostStateChange> first(new HostStateChange("host-2"));
   // The values here are plain strings rather than referenced objects, so a second map built from
   // the same names equals the stored one.
   first->xyqNetworkInfoMap = Host::OpaqueNetworks{{"net-1", {"nic0", "nic1"}}};
   EXPECT_TRUE(ApplyLocked(*first));
   Ref<HostStateChange> same(new HostStateChange("host-2"));
   same->xyqNetworkInfoMap = Host::OpaqueNetworks{{"net-1", {"nic0", "nic1"}}};
   EXPECT_FALSE(ApplyLocked(*same));
}

TEST_F(ApplyHostChange, TheClusterManagersHostIdMeansTheLocalHost)
{
   // Apply files the record under kLocalHostKey, and no second entry appears under the given id.
   Ref<HostStateChange> change(new HostStateChange("host-own"));
   change->version = "7.0.3";
   EXPECT_TRUE(ApplyLocked(*change));
   EXPECT_EQ("7.0.3", HostEntry(kLocalHostKey)->version);
   EXPECT_FALSE(HostEntry("host-own"));
}

TEST_F(ApplyHostChange, AnUnknownHostIsMade)
{
   Ref<HostStateChange> change(new HostStateChange("host-9"));
   // The record sets the state alone; maintenance mode and the port of -1 checked below are the
   // values a new entry starts with.
   change->state = Ivex::Inventory::SLAVE_OVO_UNREACHABLE;
   EXPECT_TRUE(ApplyLocked(*change));
   Ref<Host> host = HostEntry("host-9");
   ASSERT_TRUE(host);
   EXPECT_EQ(Ivex::Inventory::SLAVE_OVO_UNREACHABLE, host->state);
   EXPECT_TRUE(host->inMaintenanceMode);
   EXPECT_EQ(-1, host->kelpdHttpPort);
}

TEST_F(ApplyHostChange, ARemovalAppliesNothingElse)
{
   // Puts a VM on the host first, so that the removal meets a host that is in use.
   RunningVm({"host-2"});
   Ref<HostStateChange> change(new HostStateChange("host-2"));
   change->removed = true;
   change->version = "7.0.3";
   EXPECT_TRUE(ApplyLocked(*change));
   EXPECT_FALSE(HostEntry("host-2"));
   // Removing an unknown host also returns true, but must not make an entry for it.
   Ref<HostStateChange> unknown(new HostStateChange("host-9"));
   unknown->removed = true;
   EXPECT_TRUE(ApplyLocked(*unknown));
   EXPECT_FALSE(HostEntry("host-9"));
}

TEST_F(ApplyHostChange, PartitionedResetsTheAppliedPowerOnListVersion)
{
   // This reference is kept across Apply, so the reset from 12 to 0 shows on the same object.
   Ref<Host> host = HostEntry("host-2");
   host->powerOnListVersion = 12;
   Ref<HostStateChange> change(new HostStateChange("host-2"));
   change->state = Ivex::Inventory::SLAVE_PARTITIONED;
   EXPECT_TRUE(ApplyLocked(*change));
   EXPECT_EQ(0u, host->powerOnListVersion);
   EXPECT_FALSE(change->capacityIncreased);
}

TEST_F(ApplyHostChange, LodexAccessibilityCountsOnlyOnTheMaster)
{
   // The record asks for true both times. On the master it stays true and Apply returns true; on a
   // slave Apply changes the record's own value to false and returns false.
   for (int32_t state : {Ivex::Notifications::CLUSTER_MASTER, Ivex::Notifications::CLUSTER_SLAVE}) {
      SCOPED_TRACE(state);
      manager_->clusterState = state;
      Ref<HostStateChange> change(new HostStateChange("host-2"));
      change->lodexVmAccessibility = true;
      const bool master = state == Ivex::Notifications::CLUSTER_MASTER;
      EXPECT_EQ(master, ApplyLocked(*change));
      EXPECT_EQ(std::optional<bool>(master), change->lodexVmAccessibility);
   }
}

TEST_F(ApplyHostChange, PlainFieldsAreStored)
{
   // The numbers 10 to 16 all differ, so a value stored in the wrong field would show.
   Ref<HostStateChange> change(new HostStateChange("host-2"));
   change->unreservedMem = 10;
   change->unreservedCpu = 11;
   change->kelpdHttpPort = 8080;
   change->inMaintenanceMode = 0;
   change->cpuLoadMHz = 12;
   change->memLoadMB = 13;
   change->cpuFrequencyHz = 14;
   change->numCpuCores = 15;
   change->totalMemoryBytes = 16;
   EXPECT_TRUE(ApplyLocked(*change));
   Ref<Host> host = HostEntry("host-2");
   EXPECT_EQ(10, host->unreservedMem);
   EXPECT_EQ(11, host->unreservedCpu);
   EXPECT_EQ(8080, host->kelpdHttpPort);
   EXPECT_FALSE(host->inMaintenanceMode);
   EXPECT_EQ(12, host->cpuLoadMHz);
   EXPECT_EQ(13, host->memLoadMB);
   EXPECT_EQ(14, host->cpuFrequencyHz);
   EXPECT_EQ(15, host->numCpuCores);
   EXPECT_EQ(16, host->totalMemoryBytes);
   // Repeats two stored values; with nothing new in the record Apply returns false.
   Ref<HostStateChange> again(new HostStateChange("host-2"));
   again->cpuLoadMHz = 12;
   again->inMaintenanceMode = 0;
   EXPECT_FALSE(ApplyLocked(*again));
}

} // namespace
} // namespace Inventory
} // namespace OvoTest
