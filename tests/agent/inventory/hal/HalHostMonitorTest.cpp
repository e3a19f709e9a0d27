/*
 * Tests how the host monitor turns batches of property changes into HostStateChange records, and
 * when it queues none. The helpers at the top build the property collector's objects, and the
 * fixture passes a batch to Notify, drains the queue and returns the records that are new since
 * its last look. The monitor keeps state between batches, namely the last network configuration
 * and its decision on VREK. Tests of that state therefore send the configuration first or use a
 * fresh monitor for each case. The last test replaces the installed monitor to see that the
 * listeners pass their batches on.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/inventory/hal/HalHost.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalResourcePool.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/agent/inventory/InventoryTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using Ivex::HalHostMonitorImpl;
using Ivex::Notifications::HostStateChange;
using Lattix::Ref;
using Plexo::Core::PropertyCollector;
using Kind = PropertyCollector::ObjectUpdate::Kind;
using Op = PropertyCollector::Change::Op;
using Updates = OvoHalPropertyListener::ObjectUpdates;
using Strings = std::vector<std::string>;

// The managed type comes from the template argument, so the same helper makes references to hosts
// and to virtual machines.
template <class T>
Ref<Plexo::MoRef> RefOf(const std::string& id)
{
   return Plexo::MoRef::Create(Plexo::NarrowToType<Plexo::ManagedObjectType>(T::GetStaticType()), id);
}

// A null value makes the change a removal that carries no value, and any other value makes it an
// assignment.
Ref<PropertyCollector::Change> MakeChange(const std::string& name, Plexo::Any* value)
{
   Ref<PropertyCollector::Change> change(PropertyCollector::Change::Create());
   change->SetName(name);
   change->SetOp(value != nullptr ? Op::assign : Op::remove);
   if (value != nullptr) {
      change->SetVal(value);
   }
   return change;
}

// Each inner list becomes one object update, all of them for "ha-host". An empty outer list gives
// a batch of length 0, while {{}} gives length 1 with an empty change set.
Ref<Updates> Batch(const std::vector<std::vector<Ref<PropertyCollector::Change>>>& updates)
{
   Ref<Updates> batch(Updates::Create());
   for (const auto& changes : updates) {
      Ref<PropertyCollector::ObjectUpdate> update(PropertyCollector::ObjectUpdate::Create());
      update->SetKind(Kind::modify);
      update->SetObj(RefOf<Zeb::HostSystem>("ha-host").Get());
      Ref<Plexo::DataArray<PropertyCollector::Change>> set(Plexo::DataArray<PropertyCollector::Change>::Create());
      for (const auto& change : changes) {
         set->Append(change.Get());
      }
      update->SetChangeSet(set.Get());
      batch->Append(update.Get());
   }
   return batch;
}

// Key and device differ on purpose. Switches refer to a NIC by its key, whereas the records are
// expected to name its device, so the monitor has to translate.
Zeb::Host::PhysicalNic* MakeNic(const std::string& key, const std::string& device)
{
   Zeb::Host::PhysicalNic* nic = Zeb::Host::PhysicalNic::Create();
   nic->SetKey(key);
   nic->SetDevice(device);
   return nic;
}

// The argument ports is the number of available ports. The total is set 10 higher, so a record
// that took the wrong one would show: 30 available comes with a total of 40.
Zeb::Host::HostProxySwitch* MakeProxySwitch(const std::string& key, const std::string& uuid, int32_t ports,
                                            const Strings& pnics)
{
   Zeb::Host::HostProxySwitch* proxySwitch = Zeb::Host::HostProxySwitch::Create();
   proxySwitch->SetKey(key);
   proxySwitch->SetDvsUuid(uuid);
   proxySwitch->SetDvsName("switch " + key);
   proxySwitch->SetNumPorts(ports + 10);
   proxySwitch->SetNumPortsAvailable(ports);
   proxySwitch->SetMtu(1500);
   // Without NICs the array stays unset instead of being empty, which covers a switch that reports
   // no NIC list at all.
   if (!pnics.empty()) {
      proxySwitch->SetPnic(Plexo::Array<std::string>::FromList(pnics));
   }
   return proxySwitch;
}

// An empty list gives an array of length 0, not null, which the tests use for a host that has no
// switches left.
Ref<Plexo::DataArray<Zeb::Host::HostProxySwitch>> Switches(const std::vector<Zeb::Host::HostProxySwitch*>& list)
{
   Ref<Plexo::DataArray<Zeb::Host::HostProxySwitch>> array(Zeb::Host::HostProxySwitch::CreateArray());
   for (Zeb::Host::HostProxySwitch* element : list) {
      array->Append(element);
   }
   return array;
}

// Gives the network exactly one zone. The zone is its only link to a switch, and through that
// switch to NICs.
Zeb::Host::OpaqueNetworkInfo* MakeOpaqueNetwork(const std::string& id, const std::string& zone)
{
   Zeb::Host::OpaqueNetworkInfo* network = Zeb::Host::OpaqueNetworkInfo::Create();
   network->SetOpaqueNetworkId(id);
   network->SetOpaqueNetworkName("net " + id);
   network->SetOpaqueNetworkType("xyq.LogicalSwitch");
   network->SetPnicZone(Plexo::Array<std::string>::FromList({zone}));
   return network;
}

// As with the switches, an empty list gives an empty array and thus a value, not a removal.
Ref<Plexo::DataArray<Zeb::Host::OpaqueNetworkInfo>> Networks(const std::vector<Zeb::Host::OpaqueNetworkInfo*>& list)
{
   Ref<Plexo::DataArray<Zeb::Host::OpaqueNetworkInfo>> array(Zeb::Host::OpaqueNetworkInfo::CreateArray());
   for (Zeb::Host::OpaqueNetworkInfo* element : list) {
      array->Append(element);
   }
   return array;
}

// NICs vmnic0 (key "pnic-0") and vmnic1 ("pnic-1"); one opaque switch in zone
// "z1" over vmnic1, and the opaque network "on-1" in that zone.
Ref<Zeb::Host::NetworkInfo> MakeNetworkInfo()
{
   // The chain to follow is network "on-1", zone "z1", switch "os-1", NIC key "pnic-1", device
   // "vmnic1". A break in any link leaves the network without NICs.
   Ref<Zeb::Host::NetworkInfo> info(Zeb::Host::NetworkInfo::Create());
   Plexo::DataArray<Zeb::Host::PhysicalNic>* nics = Zeb::Host::PhysicalNic::CreateArray();
   nics->Append(MakeNic("pnic-0", "vmnic0"));
   nics->Append(MakeNic("pnic-1", "vmnic1"));
   info->SetPnic(nics);
   Zeb::Host::OpaqueSwitch* opaqueSwitch = Zeb::Host::OpaqueSwitch::Create();
   opaqueSwitch->SetKey("os-1");
   Plexo::DataArray<Zeb::Host::OpaqueSwitch::PhysicalNicZone>* zones =
      Zeb::Host::OpaqueSwitch::PhysicalNicZone::CreateArray();
   Zeb::Host::OpaqueSwitch::PhysicalNicZone* zone = Zeb::Host::OpaqueSwitch::PhysicalNicZone::Create();
   zone->SetKey("z1");
   zones->Append(zone);
   opaqueSwitch->SetPnicZone(zones);
   // Holds the NIC's key, not its device name, so the list of NICs set above is needed to resolve
   // it.
   opaqueSwitch->SetPnic(Plexo::Array<std::string>::FromList({"pnic-1"}));
   Plexo::DataArray<Zeb::Host::OpaqueSwitch>* opaqueSwitches = Zeb::Host::OpaqueSwitch::CreateArray();
   opaqueSwitches->Append(opaqueSwitch);
   info->SetOpaqueSwitch(opaqueSwitches);
   info->SetOpaqueNetwork(Networks({MakeOpaqueNetwork("on-1", "z1")}).Get());
   return info;
}

// The first NIC has bandwidth 1000 and two virtual NICs of the same machine. The second has only
// its device name, to show what the monitor fills in for unset fields.
Ref<Plexo::Any> PnicResources()
{
   using Element = Zeb::Host::RuntimeInfo::PnicNetworkResourceInfo;
   using Vnic = Zeb::Host::RuntimeInfo::PlacedVirtualNicIdentifier;
   Ref<Plexo::DataArray<Element>> array(Element::CreateArray());
   Element* first = Element::Create();
   first->SetPnicDevice("vmnic0");
   first->SetAvailableBandwidthForVMTraffic(1000);
   Plexo::DataArray<Vnic>* vnics = Vnic::CreateArray();
   for (const char* key : {"4000", "4001"}) {
      Vnic* vnic = Vnic::Create();
      vnic->SetVm(RefOf<Zeb::VirtualMachine>("vm-7").Get());
      vnic->SetVnicKey(key);
      vnics->Append(vnic);
   }
   first->SetPlacedVirtualNics(vnics);
   array->Append(first);
   Element* second = Element::Create();
   second->SetPnicDevice("vmnic1");
   array->Append(second);
   return Ref<Plexo::Any>(array.Get());
}

Ref<Zeb::AboutInfo> About(const std::string& version)
{
   Ref<Zeb::AboutInfo> about(Zeb::AboutInfo::Create());
   about->SetVersion(version);
   return about;
}

// Joins a real monitor to a listener that records what is published. The inherited hostLayer_
// supplies the product information that the monitor consults.
class HalHostMonitorTest : public OvoTest::Inventory::InventoryFixture {
protected:
   HalHostMonitorTest() { manager_->updateQueue->Start(true); }

   // The records published since the last call.
   std::vector<Ref<HostStateChange>> Records()
   {
      // The queue must be drained before the dispatches are read, or a record still on its way
      // would be missed here and counted by the next call.
      Drain();
      std::vector<Ref<HostStateChange>> records;
      auto dispatches = listener_->Dispatches();
      // Dispatches up to seen_ were returned earlier. The rest are flattened, since one dispatch
      // can carry several changes.
      for (size_t i = seen_; i < dispatches.size(); ++i) {
         records.insert(records.end(), dispatches[i].changes.begin(), dispatches[i].changes.end());
      }
      seen_ = dispatches.size();
      return records;
   }

   // The one record of one batch.
   Ref<HostStateChange> RecordOf(const std::vector<std::vector<Ref<PropertyCollector::Change>>>& updates)
   {
      // Records left unread from an earlier Notify would be counted here too, so a test must fetch
      // them with Records first.
      monitor_.Notify(Batch(updates).Get());
      std::vector<Ref<HostStateChange>> records = Records();
      // An assertion that returns from the function cannot be used here, because the function
      // returns a value. After a failed count the caller may get a null record and has to check
      // for it.
      EXPECT_EQ(1u, records.size());
      return records.empty() ? Ref<HostStateChange>() : records[0];
   }

   HalHostMonitorImpl monitor_;
   Ref<OvoTest::Inventory::RecordingListener<HostStateChange>> listener_ = Listen<HostStateChange>();

private:
   // The number of dispatches already returned by Records.
   size_t seen_ = 0;
};

TEST_F(HalHostMonitorTest, TheTablesPropertiesFillOneRecord)
{
   // The properties are spread over two object updates of one batch, yet they must end up in a
   // single record. The boot time and the overall memory usage are mixed in although the record
   // has no place for them, and they must not prevent the others from being filled in. The
   // frequency and memory size do not fit in 32 bits.
   Ref<HostStateChange> record =
      RecordOf({{MakeChange("hardware.cpuInfo.hz", Plexo::BoxValue<int64_t>(2400000000).Get()),
                 MakeChange("hardware.cpuInfo.numCpuCores", Plexo::BoxValue<int16_t>(16).Get()),
                 MakeChange("hardware.memorySize", Plexo::BoxValue<int64_t>(68719476736).Get()),
                 MakeChange("summary.config.product.version", Plexo::BoxValue<std::string>("7.0.3").Get()),
                 MakeChange("capability.maxHostSupportedVcpus", Plexo::BoxValue<int32_t>(768).Get()),
                 MakeChange("capability.maxHostRunningVms", Plexo::BoxValue<int32_t>(128).Get()),
                 MakeChange("runtime.inMaintenanceMode", Plexo::GetBoolValue(true)),
                 MakeChange("runtime.bootTime", Plexo::BoxValue<int64_t>(1).Get())},
                {MakeChange("summary.runtime.cpu.reservationUsedForVm", Plexo::BoxValue<int64_t>(100).Get()),
                 MakeChange("summary.runtime.cpu.unreservedForVm", Plexo::BoxValue<int64_t>(200).Get()),
                 MakeChange("summary.runtime.memory.reservationUsedForVm", Plexo::BoxValue<int64_t>(4096).Get()),
                 MakeChange("summary.runtime.memory.unreservedForVm", Plexo::BoxValue<int64_t>(8192).Get()),
                 MakeChange("summary.runtime.memory.overallUsage", Plexo::BoxValue<int64_t>(5).Get())}});
   ASSERT_TRUE(record);
   EXPECT_EQ(manager_->GetLocalHostKey(), record->hostId);
   EXPECT_EQ(std::optional<int64_t>(2400000000), record->cpuFrequencyHz);
   EXPECT_EQ(std::optional<int16_t>(16), record->numCpuCores);
   EXPECT_EQ(std::optional<int64_t>(68719476736), record->totalMemoryBytes);
   EXPECT_EQ(std::optional<std::string>("7.0.3"), record->version);
   // The outer optional says whether the record carries the property, the inner one whether there
   // is a limit. The comparison demands that both are set.
   EXPECT_EQ(std::optional<std::optional<int32_t>>(768), record->maxVCpu);
   EXPECT_EQ(std::optional<std::optional<int32_t>>(128), record->maxVm);
   EXPECT_EQ(Ivex::Notifications::MakeTriState(true), record->inMaintenanceMode);
   EXPECT_EQ(std::optional<int64_t>(100), record->reservedCpu);
   EXPECT_EQ(std::optional<int64_t>(200), record->unreservedCpu);
   EXPECT_EQ(std::optional<int64_t>(4096), record->reservedMem);
   EXPECT_EQ(std::optional<int64_t>(8192), record->unreservedMem);
   // Fields whose properties were not in the batch stay unset, so that a record can be told apart
   // from one that reports an empty value.
   EXPECT_FALSE(record->dvsSwitchInfoMap);
   EXPECT_FALSE(record->lodexVmAccessibility);
   EXPECT_FALSE(record->capacityIncreased) << "the apply rules decide that";
}

TEST_F(HalHostMonitorTest, WhichBatchesQueueARecord)
{
   struct Case {
      const char* what;
      std::vector<std::vector<Ref<PropertyCollector::Change>>> updates;
      bool queued;
   };
   // The network configuration is only kept for resolving NICs later, and a removal has no value
   // to pass on, so neither queues a record. A value outside the table does queue one, though
   // nothing in it is set.
   const Case cases[] = {
      {"only the network configuration", {{MakeChange("config.network", MakeNetworkInfo().Get())}}, false},
      {"only removals", {{MakeChange("hardware.memorySize", nullptr)}}, false},
      {"an empty batch", {}, false},
      {"only a property outside the table", {{MakeChange("runtime.bootTime", Plexo::BoxValue<int64_t>(1).Get())}},
       true},
   };
   for (const Case& c : cases) {
      monitor_.Notify(Batch(c.updates).Get());
      std::vector<Ref<HostStateChange>> records = Records();
      ASSERT_EQ(c.queued ? 1u : 0u, records.size()) << c.what;
      if (c.queued) {
         std::string text;
         records[0]->Serialize(text);
         // Comparing with the text of a fresh record for the same host covers all serialized
         // fields at once, without naming them.
         Ref<HostStateChange> empty(new HostStateChange(records[0]->hostId));
         std::string emptyText;
         empty->Serialize(emptyText);
         EXPECT_EQ(emptyText, text) << c.what << ": only the host id";
      }
   }
}

// The switches come in the first update and the configuration that explains their NIC keys in the
// second. Handled in the order received, "ps-1" would find no configuration and lose its NICs.
TEST_F(HalHostMonitorTest, TheNetworkConfigurationIsHandledFirst)
{
   OvoTest::CapturedLog log;
   Ref<HostStateChange> record =
      RecordOf({{MakeChange("config.network.proxySwitch",
                            Switches({MakeProxySwitch("ps-1", "uuid-1", 30, {"pnic-1", "pnic-0"}),
                                      MakeProxySwitch("ps-2", "uuid-2", 5, {})})
                               .Get())},
                {MakeChange("config.network", MakeNetworkInfo().Get())}});
   ASSERT_TRUE(record && record->dvsSwitchInfoMap);
   const Ivex::Inventory::Host::ProxySwitches& switches = *record->dvsSwitchInfoMap;
   ASSERT_EQ(2u, switches.size());
   EXPECT_EQ("uuid-1", switches.at("ps-1")->uuid);
   EXPECT_EQ(30, switches.at("ps-1")->ports);
   // The keys were given as "pnic-1", "pnic-0". They come out as device names in a set, so their
   // order does not matter.
   EXPECT_EQ((std::unordered_set<std::string>{"vmnic0", "vmnic1"}), switches.at("ps-1")->pnics);
   EXPECT_EQ("uuid-2", switches.at("ps-2")->uuid);
   EXPECT_TRUE(switches.at("ps-2")->pnics.empty());
   EXPECT_EQ(std::string::npos, log.Text().find("no cached copy of NetworkInfo")) << log.Text();
}

// Two network configurations in one batch: both go ahead of the switches,
// in their order, so the newer one is kept.
TEST_F(HalHostMonitorTest, TheNewestNetworkConfigurationOfABatchIsKept)
{
   Ref<Zeb::Host::NetworkInfo> older = MakeNetworkInfo();
   Ref<Zeb::Host::NetworkInfo> newer = MakeNetworkInfo();
   // Index 1 is the NIC with key "pnic-1". Only the newer configuration calls it vmnic9, so the
   // device name in the record tells which of the two was used.
   newer->GetPnic()->GetAt(1)->SetDevice("vmnic9");
   Ref<HostStateChange> record =
      RecordOf({{MakeChange("config.network.proxySwitch",
                            Switches({MakeProxySwitch("ps-1", "uuid-1", 30, {"pnic-1"})}).Get())},
                {MakeChange("config.network", older.Get())},
                {MakeChange("config.network", newer.Get())}});
   ASSERT_TRUE(record && record->dvsSwitchInfoMap);
   EXPECT_EQ((std::unordered_set<std::string>{"vmnic9"}), record->dvsSwitchInfoMap->at("ps-1")->pnics);
}

// A fresh monitor has no configuration to look NIC keys up in. The switch and the network are
// still reported, just without NICs, and each leaves a line in the log.
TEST_F(HalHostMonitorTest, SwitchesAndNetworksBeforeAnyNetworkConfigurationHaveNoNics)
{
   OvoTest::CapturedLog log;
   Ref<HostStateChange> record =
      RecordOf({{MakeChange("config.network.proxySwitch",
                            Switches({MakeProxySwitch("ps-1", "uuid-1", 30, {"pnic-1"})}).Get()),
                 MakeChange("config.network.opaqueNetwork", Networks({MakeOpaqueNetwork("on-1", "z1")}).Get())}});
   ASSERT_TRUE(record && record->dvsSwitchInfoMap && record->xyqNetworkInfoMap);
   EXPECT_TRUE(record->dvsSwitchInfoMap->at("ps-1")->pnics.empty());
   EXPECT_EQ((Ivex::Inventory::Host::OpaqueNetworks{{"on-1", {}}}), *record->xyqNetworkInfoMap);
   const std::string text = log.Text();
   const std::string switchError = "[HalHostMonitor::HandleProxySwitch] cannot process update for switch uuid-1 "
                                   "since have no cached copy of NetworkInfo. Ignore pnic update.";
   // The second search starts just behind the first hit, so it finds any repetition of the same
   // message.
   size_t first = text.find(switchError);
   EXPECT_NE(std::string::npos, first) << text;
   EXPECT_EQ(std::string::npos, text.find(switchError, first + 1)) << "once for the switch";
   EXPECT_NE(std::string::npos, text.find("[HalHostMonitor::HandleOpaqueNetwork] Since NetworkInfo is not cached for "
                                          "xyq opaque network on-1, ignore pnic update."));
}

TEST_F(HalHostMonitorTest, OpaqueNetworksCarryTheirSwitchsNics)
{
   // This batch queues no record, so RecordOf below still sees exactly one. It also shows that the
   // configuration is kept from one batch to the next.
   monitor_.Notify(Batch({{MakeChange("config.network", MakeNetworkInfo().Get())}}).Get());
   Ref<HostStateChange> record = RecordOf(
      {{MakeChange("config.network.opaqueNetwork",
                   Networks({MakeOpaqueNetwork("on-1", "z1"), MakeOpaqueNetwork("on-2", "z9")}).Get())}});
   ASSERT_TRUE(record && record->xyqNetworkInfoMap);
   // "on-1" shares zone "z1" with the opaque switch and gets that switch's vmnic1. No switch has
   // zone "z9", so "on-2" is listed with an empty set.
   EXPECT_EQ((Ivex::Inventory::Host::OpaqueNetworks{{"on-1", {"vmnic1"}}, {"on-2", {}}}), *record->xyqNetworkInfoMap);

   // The configuration is still cached and still contains "on-1", but the array that arrived is
   // what counts, so nothing is added from the cache.
   record = RecordOf({{MakeChange("config.network.opaqueNetwork", Networks({}).Get()),
                       MakeChange("config.network.proxySwitch", Switches({}).Get())}});
   ASSERT_TRUE(record);
   // Compared as an optional, because an unset field would mean no news about the networks,
   // whereas the empty map says that there are none.
   EXPECT_EQ(std::optional<Ivex::Inventory::Host::OpaqueNetworks>(Ivex::Inventory::Host::OpaqueNetworks{}),
             record->xyqNetworkInfoMap)
      << "an empty array is an empty map, not unset";
   ASSERT_TRUE(record->dvsSwitchInfoMap);
   EXPECT_TRUE(record->dvsSwitchInfoMap->empty());
}

TEST_F(HalHostMonitorTest, PhysicalNicResourcesBecomeBandwidthAndVmNics)
{
   Ref<HostStateChange> record = RecordOf(
      {{MakeChange("runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo", PnicResources().Get())}});
   ASSERT_TRUE(record && record->physicalNicInfoMap);
   const Ivex::Inventory::Host::PhysicalNics& nics = *record->physicalNicInfoMap;
   ASSERT_EQ(2u, nics.size());
   EXPECT_EQ(1000, nics.at("vmnic0")->availBandwidth);
   // Each entry is the machine's id directly followed by the virtual NIC's key, with no separator:
   // "vm-7" and "4000" give "vm-74000".
   EXPECT_EQ((std::unordered_set<std::string>{"vm-74000", "vm-74001"}), nics.at("vmnic0")->vnics);
   EXPECT_EQ(0, nics.at("vmnic1")->availBandwidth) << "no bandwidth given";
   EXPECT_TRUE(nics.at("vmnic1")->vnics.empty());
}

// Each case pairs one bad change with a good one in the same update. The bad change must be
// dropped with a log line that names its property, while the good one still reaches the record.
TEST_F(HalHostMonitorTest, ContractBreaksDropOnlyTheirChange)
{
   Ref<Plexo::DataArray<Zeb::Host::HostProxySwitch>> keyless = Switches({MakeProxySwitch("", "uuid-1", 3, {})});
   Ref<Plexo::DataArray<Zeb::Host::HostProxySwitch>> unknownNic =
      Switches({MakeProxySwitch("ps-1", "uuid-1", 3, {"pnic-9"})});
   Ref<Plexo::DataArray<Zeb::Host::OpaqueNetworkInfo>> idless = Networks({MakeOpaqueNetwork("", "z1")});
   struct Case {
      const char* what;
      Ref<PropertyCollector::Change> change;
      const char* logged;
   };
   // The cases cover a missing key or id, a NIC key that cannot be resolved, a path below a
   // property instead of the property itself, and values of the wrong type, both scalar and array.
   const Case cases[] = {
      {"a switch without key", MakeChange("config.network.proxySwitch", keyless.Get()), "a proxy switch without key"},
      {"a NIC key the configuration lacks", MakeChange("config.network.proxySwitch", unknownNic.Get()), "pnic-9"},
      {"a network without id", MakeChange("config.network.opaqueNetwork", idless.Get()), "without opaqueNetworkId"},
      {"a sub-path", MakeChange("config.network.proxySwitch[\"ps-1\"].numPortsAvailable",
                                Plexo::BoxValue<int32_t>(3).Get()),
       "a part of the property"},
      {"a version of another type", MakeChange("summary.config.product.version", Plexo::BoxValue<int32_t>(7).Get()),
       "Type Mismatch"},
      {"an array of another type", MakeChange("config.network.proxySwitch", Networks({}).Get()), "Type Mismatch"},
   };
   // Must come before the cases. With a configuration cached, "pnic-9" is an unknown key and the
   // change is dropped. Without one, the switch would be kept without NICs.
   monitor_.Notify(Batch({{MakeChange("config.network", MakeNetworkInfo().Get())}}).Get());
   for (const Case& c : cases) {
      OvoTest::CapturedLog log;
      Ref<HostStateChange> record =
         RecordOf({{c.change, MakeChange("hardware.memorySize", Plexo::BoxValue<int64_t>(4).Get())}});
      ASSERT_TRUE(record) << c.what;
      EXPECT_EQ(std::optional<int64_t>(4), record->totalMemoryBytes) << c.what << ": the rest is kept";
      // The whole change is dropped, so the field stays unset and is not a map with the bad
      // element left out.
      EXPECT_FALSE(record->dvsSwitchInfoMap) << c.what;
      EXPECT_FALSE(record->xyqNetworkInfoMap) << c.what;
      EXPECT_FALSE(record->version) << c.what;
      EXPECT_NE(std::string::npos, log.Text().find(std::string("Ignoring host change ") + c.change->GetName()))
         << c.what << ": " << log.Text();
      EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << c.what << ": " << log.Text();
   }
}

TEST_F(HalHostMonitorTest, VrekIsDecidedOnceFromTheProductVersion)
{
   struct Case {
      const char* version;
      bool supported;
   };
   // 7.0.1 is the lowest version here that is supported. The parts compare as numbers, as 10.0.0
   // shows, which as text would sort before 7.0.1. A version that lacks the third part or is not
   // numeric counts as unsupported, so "7.1" gives false although it would be higher.
   const Case cases[] = {
      {"7.0.0", false}, {"7.0.1", true}, {"8.0.0", true}, {"7.1", false},
      {"6.7.3", false}, {"10.0.0", true}, {"abc", false}, {"", false}, {"e.x.p", false},
   };
   for (const Case& c : cases) {
      // A new monitor for each case, since the first answer is kept for the monitor's lifetime.
      HalHostMonitorImpl monitor;
      hostLayer_.aboutInfo = About(c.version);
      EXPECT_EQ(c.supported, monitor.IsVrekSupportedHost()) << c.version;
      // Switches to a version with the opposite answer, 6.0.0 after a supported one and 9.0.0
      // after an unsupported one. An unchanged result proves that the version was not evaluated
      // again.
      hostLayer_.aboutInfo = About(c.supported ? "6.0.0" : "9.0.0");
      EXPECT_EQ(c.supported, monitor.IsVrekSupportedHost()) << c.version << ": cached";
   }

   HalHostMonitorImpl monitor;
   // Without product information the answer is false, but that answer is provisional and must not
   // be kept.
   hostLayer_.aboutInfo = Ref<Zeb::AboutInfo>();
   {
      OvoTest::CapturedLog log;
      EXPECT_FALSE(monitor.IsVrekSupportedHost());
      EXPECT_NE(std::string::npos, log.Text().find("Could not get product version, treating as VREK unsupported host"));
   }
   // The same monitor is asked again, now with a version. Had the false from above been cached,
   // this would fail.
   hostLayer_.aboutInfo = About("7.0.1");
   EXPECT_TRUE(monitor.IsVrekSupportedHost()) << "not cached while unknown";
}

// The two versions lie on either side of the limit. Each needs its own monitor because the
// decision is cached, and the records still arrive at the shared listener.
TEST_F(HalHostMonitorTest, LodexPathsCountOnlyWithoutVrek)
{
   for (const char* version : {"7.0.0", "7.0.1"}) {
      HalHostMonitorImpl monitor;
      hostLayer_.aboutInfo = About(version);
      const bool vrek = std::string(version) == "7.0.1";
      for (const char* path : {"runtime.lodexRuntimeInfo.membershipList", "runtime.lodexRuntimeInfo.accessGenNo"}) {
         monitor.Notify(Batch({{MakeChange(path, Plexo::BoxValue<int32_t>(3).Get())}}).Get());
         std::vector<Ref<HostStateChange>> records = Records();
         if (vrek) {
            // The change is skipped completely and queues nothing, unlike a property outside the
            // table, which still queues a record with the host id.
            EXPECT_TRUE(records.empty()) << path << " skipped with VREK";
         } else {
            ASSERT_EQ(1u, records.size()) << path;
            // The value 3 plays no part in the result. The arrival of either property is enough to
            // set the flag.
            EXPECT_EQ(std::optional<bool>(true), records[0]->lodexVmAccessibility) << path;
         }
      }
   }
}

TEST_F(HalHostMonitorTest, WithoutAboutInformationEveryChangeAsksAgain)
{
   hostLayer_.aboutInfo = Ref<Zeb::AboutInfo>();
   OvoTest::CapturedLog log;
   // Two of the three changes have a value and the third is a removal. The memory size asks for
   // the version as well, although its handling does not depend on VREK.
   Ref<HostStateChange> record =
      RecordOf({{MakeChange("runtime.lodexRuntimeInfo.accessGenNo", Plexo::BoxValue<int32_t>(3).Get()),
                 MakeChange("hardware.memorySize", Plexo::BoxValue<int64_t>(4).Get()),
                 MakeChange("hardware.cpuInfo.hz", nullptr)}});
   ASSERT_TRUE(record);
   EXPECT_EQ(std::optional<bool>(true), record->lodexVmAccessibility) << "handled as without VREK";
   const std::string text = log.Text();
   const std::string asked = "Could not get product version, treating as VREK unsupported host";
   size_t count = 0;
   // Counts the message by continuing one character after each hit until the search finds nothing.
   for (size_t at = text.find(asked); at != std::string::npos; at = text.find(asked, at + 1)) {
      ++count;
   }
   // The count also shows that the removal did not ask, and that the first unsuccessful attempt
   // was not remembered for the second change.
   EXPECT_EQ(2u, count) << "once per change with a value";
}

// The listeners' batches reach the installed monitor.
class CountingHostMonitor : public Ivex::HalHostMonitor {
public:
   // Keeps only each batch's length, which is enough to tell the two listeners' batches apart.
   void Notify(ObjectUpdates* updates) override { lengths.push_back(updates->GetLength()); }
   bool IsVrekSupportedHost() override { return false; }
   std::vector<int32_t> lengths;
};

// The pool listener gets a batch of two updates and the host listener one of a single update. The
// lengths {2, 1} thus show that both arrived, in that order and undivided.
TEST_F(HalHostMonitorTest, TheListenersHandTheirBatchesToTheMonitor)
{
   CountingHostMonitor counting;
   Ivex::HalHostMonitor::SetInstance(&counting);
   Ref<HalResourcePool> pool(new HalResourcePool);
   pool->ProcessUpdates(Batch({{}, {}}).Get());
   HalHost::GetListener()->ProcessUpdates(Batch({{}}).Get());
   // With null set, GetInstance falls back to a HalHostMonitorImpl, which is checked below. It
   // also has to happen before the test ends, as counting is a local object.
   Ivex::HalHostMonitor::SetInstance(nullptr);
   EXPECT_EQ((std::vector<int32_t>{2, 1}), counting.lengths);
   EXPECT_NE(nullptr, dynamic_cast<HalHostMonitorImpl*>(&Ivex::HalHostMonitor::GetInstance())) << "the real monitor";
   // Puts the fixture's own monitor back, so that the fixture finds it installed when it is taken
   // down.
   Ivex::HalHostMonitor::SetInstance(&hostLayer_);
}

} // namespace
