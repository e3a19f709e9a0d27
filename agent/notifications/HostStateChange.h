#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/Change.h"
#include "agent/notifications/StateChangeText.h"
#include "lattix/main/Ref.h"

namespace Ivex {
namespace Notifications {

// A host's change as the inventory applies it (peer message type 11); unset
// fields did not change.
class HostStateChange : public Change {
public:
   explicit HostStateChange(const std::string& hostId) : hostId(hostId) {}
   HostStateChange(const std::string& hostId, const std::optional<int32_t>& state) : hostId(hostId), state(state) {}

   // An empty record read from text; false (logged) when the text does not read.
   static bool Create(const std::string& text, Lattix::Ref<HostStateChange>& out);

   void Serialize(std::string& out) override;
   bool Deserialize(const std::string& text) override;
   int32_t GetMsgType() override { return 11; }
   bool Apply() override;

   // Not in the text form: the master sets it to the sending slave.
   std::string hostId;
   bool removed = false;
   std::optional<int64_t> reservedMem;
   std::optional<int64_t> reservedCpu;
   std::optional<int64_t> unreservedMem;
   std::optional<int64_t> unreservedCpu;
   bool capacityIncreased = false;
   std::optional<int32_t> kelpdHttpPort;
   // Proxy switch key to its switch, ports and physical NICs.
   std::optional<Inventory::Host::ProxySwitches> dvsSwitchInfoMap;
   // Network to the physical NICs that carry it.
   std::optional<Inventory::Host::OpaqueNetworks> xyqNetworkInfoMap;
   std::optional<std::string> version;
   NullableOptional<int32_t> maxVm;
   NullableOptional<int32_t> maxVCpu;
   Inventory::TriState inMaintenanceMode = Inventory::TRI_STATE_UNSET;
   // Physical NIC to its bandwidth and the VM NICs on it.
   std::optional<Inventory::Host::PhysicalNics> physicalNicInfoMap;
   std::optional<int64_t> cpuLoadMHz;
   std::optional<int64_t> memLoadMB;
   std::optional<int64_t> cpuFrequencyHz;
   std::optional<int16_t> numCpuCores;
   std::optional<int64_t> totalMemoryBytes;

   // Not in the text form. Ivex::SlaveInfo::SlaveState.
   std::optional<int32_t> state;
   // VM accessibility on the host's Lodex cluster may have changed.
   std::optional<bool> lodexVmAccessibility;

private:
   HostStateChange() = default;
};

} // namespace Notifications
} // namespace Ivex
