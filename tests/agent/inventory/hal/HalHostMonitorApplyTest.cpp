/*
 * Sends host property changes through a real HalHostMonitorImpl and checks what the inventory
 * makes of the resulting records. The steps of the test run against one inventory host, so each
 * outcome depends on the values left by the steps before, and their order matters. For each step a
 * batch is built, given to the monitor and drained, and then the listener's dispatches are
 * counted. At the end the host entry itself is read under the inventory lock.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/notifications/ChangeApplier.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"

// The host monitor's records through the inventory's own apply rules: what
// the inventory keeps and which records say the capacity grew.
namespace {

using Ivex::HalHostMonitorImpl;
using Ivex::Notifications::HostStateChange;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Updates = OvoHalPropertyListener::ObjectUpdates;

// Wraps all given name and value pairs in a single update of the object "ha-host". Each is an
// assignment, so this helper cannot express the removal of a property.
Ref<Updates> Batch(const std::vector<std::pair<std::string, Ref<Plexo::Any>>>& changes)
{
   Ref<Updates> batch(Updates::Create());
   Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
   update->SetKind(PropertyCollector::ObjectUpdate::Kind::modify);
   update->SetObj(Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(Zeb::HostSystem::GetStaticType()),
                                       "ha-host")
                    .Get());
   Ref<Plexo::DataArray<PropertyCollector::Change>> set(Plexo::DataArray<PropertyCollector::Change>::Create());
   for (const auto& entry : changes) {
      Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
      change->SetName(entry.first);
      change->SetOp(PropertyCollector::Change::Op::assign);
      change->SetVal(entry.second.Get());
      set->Append(change.Get());
   }
   update->SetChangeSet(set.Get());
   batch->Append(update.Get());
   return batch;
}

// Maps each pair to a NIC's device name and its bandwidth for VM traffic. New objects are made on
// each call, which lets a step send equal content that is not the same object.
Ref<Plexo::Any> Pnics(const std::vector<std::pair<std::string, int64_t>>& devices)
{
   using Element = Zeb::Host::RuntimeInfo::PnicNetworkResourceInfo;
   Ref<Plexo::DataArray<Element>> array(Element::CreateArray());
   for (const auto& device : devices) {
      Element* element = Element::Create();
      element->SetPnicDevice(device.first);
      element->SetAvailableBandwidthForVMTraffic(device.second);
      array->Append(element);
   }
   return Ref<Plexo::Any>(array.Get());
}

// Builds an array with one switch whose other fields are fixed or derived from the key. Two calls
// with the same key thus differ in identity only.
Ref<Plexo::Any> ProxySwitches(const std::string& key)
{
   Ref<Plexo::DataArray<Zeb::Host::HostProxySwitch>> array(Zeb::Host::HostProxySwitch::CreateArray());
   Zeb::Host::HostProxySwitch* proxySwitch = Zeb::Host::HostProxySwitch::Create();
   proxySwitch->SetKey(key);
   proxySwitch->SetDvsUuid("uuid-" + key);
   proxySwitch->SetDvsName(key);
   proxySwitch->SetNumPorts(10);
   proxySwitch->SetNumPortsAvailable(8);
   proxySwitch->SetMtu(1500);
   array->Append(proxySwitch);
   return Ref<Plexo::Any>(array.Get());
}

class HalHostMonitorApplyTest : public OvoTest::Inventory::InventoryFixture {
protected:
   HalHostMonitorApplyTest()
   {
      Ivex::Hal::SetChangeApplier(nullptr);
      // The listener is registered by a member initializer, which runs before this body, so it is
      // in place when the queue starts.
      manager_->updateQueue->Start(true);
   }

   HalHostMonitorImpl monitor_;
   Ref<OvoTest::Inventory::RecordingListener<HostStateChange>> listener_ = Listen<HostStateChange>();
};

TEST_F(HalHostMonitorApplyTest, CapacityIncreasesAsTheRecordsMakeThem)
{
   // One batch and its expected effect. If published is false, the records left the host as it was
   // and the listener must hear nothing.
   struct Step {
      const char* what;
      std::vector<std::pair<std::string, Ref<Plexo::Any>>> changes;
      bool published;
      // Unset: the step only prepares the next.
      std::optional<bool> capacityIncreased;
   };
   // Less reserved memory counts as an increase: 4096 to 2048 gives true, back to 4096 gives
   // false. So do a higher maxVm, 64 to 128, and an added NIC, but not a bandwidth that falls from
   // 100 to 10. Sending the same scalar again publishes nothing. NICs and switches of equal
   // content are published again without an increase, while an empty switch list after an empty
   // one is not.
   const Step steps[] = {
      {"reservedMem 4096 on a new host", {{"summary.runtime.memory.reservationUsedForVm", Plexo::BoxValue<int64_t>(4096)}},
       true, false},
      {"reservedMem down to 2048", {{"summary.runtime.memory.reservationUsedForVm", Plexo::BoxValue<int64_t>(2048)}},
       true, true},
      {"reservedMem back up to 4096", {{"summary.runtime.memory.reservationUsedForVm", Plexo::BoxValue<int64_t>(4096)}},
       true, false},
      {"reservedMem unchanged", {{"summary.runtime.memory.reservationUsedForVm", Plexo::BoxValue<int64_t>(4096)}},
       false, false},
      {"maxVm 64, the first value", {{"capability.maxHostRunningVms", Plexo::BoxValue<int32_t>(64)}}, true,
       std::nullopt},
      {"maxVm up to 128", {{"capability.maxHostRunningVms", Plexo::BoxValue<int32_t>(128)}}, true, true},
      {"maxVm back to 64", {{"capability.maxHostRunningVms", Plexo::BoxValue<int32_t>(64)}}, true, false},
      {"a first physical NIC", {{"runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
                                 Pnics({{"vmnic0", 100}})}},
       true, true},
      {"new objects of equal content", {{"runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
                                         Pnics({{"vmnic0", 100}})}},
       true, false},
      {"a second physical NIC", {{"runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
                                  Pnics({{"vmnic0", 100}, {"vmnic1", 50}})}},
       true, true},
      {"less bandwidth", {{"runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
                           Pnics({{"vmnic0", 10}, {"vmnic1", 50}})}},
       true, false},
      {"a proxy switch", {{"config.network.proxySwitch", ProxySwitches("ps-1")}}, true, false},
      {"the same switch again is a change", {{"config.network.proxySwitch", ProxySwitches("ps-1")}}, true, false},
      {"no switches", {{"config.network.proxySwitch", Ref<Plexo::Any>(Zeb::Host::HostProxySwitch::CreateArray())}},
       true, false},
      {"no switches again", {{"config.network.proxySwitch", Ref<Plexo::Any>(Zeb::Host::HostProxySwitch::CreateArray())}},
       false, false},
      {"only a property outside the table", {{"runtime.bootTime", Plexo::BoxValue<int64_t>(1)}}, false, std::nullopt},
   };
   size_t seen = 0;
   for (const Step& step : steps) {
      monitor_.Notify(Batch(step.changes).Get());
      // Waits for the queued work, since the listener's count is compared right after.
      Drain();
      auto dispatches = listener_->Dispatches();
      // The listener keeps all its dispatches, so the total may grow by one at most in a step. An
      // assertion is used because a wrong count would mislead all later steps.
      ASSERT_EQ(seen + (step.published ? 1 : 0), dispatches.size()) << step.what;
      if (step.published) {
         ASSERT_EQ(1u, dispatches.back().changes.size()) << step.what;
         // Tests whether an expectation is given, not its value, so an expected false is checked
         // as well.
         if (step.capacityIncreased) {
            EXPECT_EQ(*step.capacityIncreased, dispatches.back().changes[0]->capacityIncreased) << step.what;
         }
      }
      seen = dispatches.size();
   }
   Ref<Ivex::Inventory::Host> host;
   // Held to the end of the test, because the fields of the shared host entry are read below.
   YoxMutex::ScopedLock hold(manager_->inventoryLock.Get());
   manager_->LookupHost(manager_->GetLocalHostKey(), host);
   ASSERT_TRUE(host);
   // These are the values of the last steps that touched each field: 4096 after the dip to 2048,
   // 64 after 128, and bandwidth 10 after 100.
   EXPECT_EQ(4096, host->reservedMem);
   EXPECT_EQ(std::optional<int32_t>(64), host->maxVm);
   ASSERT_EQ(2u, host->physicalNics.size());
   EXPECT_EQ(10, host->physicalNics.at("vmnic0")->availBandwidth);
   EXPECT_TRUE(host->proxySwitches.empty());
}

} // namespace
