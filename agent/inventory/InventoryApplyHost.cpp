/*
 * Merges a host record into the inventory's host entry, creating or removing the entry as the
 * record asks, and answers whether anything changed. The record is partial: unset fields leave the
 * host alone, and set ones are compared before they are stored. Along the way the record gains
 * capacityIncreased when a change may make room for more VMs, so listeners get that verdict with
 * the data. Each comparison needs the old host value, which is why it comes before the assignment.
 * The inventory lock must be held throughout.
 */
#include <string>

#include "agent/interfaces/ClusterManager.h"
#include "agent/inventory/InventoryApply.h"
#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/notifications/ClusterStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::HostStateChange;
using Notifications::InvtLog;

namespace {

std::string StateName(int32_t state)
{
   switch (state) {
   case SLAVE_LIVE:
      return "Live";
   case SLAVE_OVO_UNREACHABLE:
      return "OVOUnreachable";
   case SLAVE_DEAD:
      return "Dead";
   case SLAVE_PARTITIONED:
      return "Partitioned";
   case SLAVE_ISOLATED:
      return "Isolated";
   default:
      return std::to_string(state);
   }
}

// Tells apart the three cases of a maximum for the log: not in the record, present but null, and a
// number.
std::string MaximumText(const Notifications::NullableOptional<int32_t>& value)
{
   if (!value) {
      return "unset";
   }
   return value->has_value() ? std::to_string(**value) : std::string("null");
}

// The same keys with the very same info objects.
template <class Map>
bool SameObjects(const Map& record, const Map& host)
{
   // With equal sizes and unique keys, finding each record key in the host's map proves that the
   // key sets match. Info objects are compared by identity, so a new object with the same content
   // counts as a change.
   if (record.size() != host.size()) {
      return false;
   }
   for (const auto& element : record) {
      auto found = host.find(element.first);
      if (found == host.end() || found->second.Get() != element.second.Get()) {
         return false;
      }
   }
   return true;
}

// A new device, more bandwidth, or a VM NIC that left a device.
bool PhysicalNicCapacityGrew(const Host::PhysicalNics& record, const Host::PhysicalNics& host)
{
   // Walks the record's devices only, so a device that vanished is no growth. From 500 to 800
   // available bandwidth is growth; so is an unchanged 500 when the device's VM NICs go from {a,
   // b} to {a}.
   for (const auto& element : record) {
      auto found = host.find(element.first);
      // A device whose info the host lacked counts as new.
      if (found == host.end() || !found->second) {
         return true;
      }
      // Without info in the record there is no bandwidth or NIC set to compare.
      if (!element.second) {
         continue;
      }
      if (element.second->availBandwidth > found->second->availBandwidth) {
         return true;
      }
      for (const std::string& vnic : found->second->vnics) {
         if (element.second->vnics.count(vnic) == 0) {
            return true;
         }
      }
   }
   return false;
}

std::string PhysicalNicText(const Host::PhysicalNics& map)
{
   std::string text = " pnic=";
   for (const auto& element : map) {
      text += "[" + element.first + " : ";
      if (element.second) {
         text += std::to_string(element.second->availBandwidth) + " :";
         for (const std::string& vnic : element.second->vnics) {
            text += " " + vnic;
         }
      }
      text += "] ";
   }
   return text;
}

// A maximum: a greater value may add capacity; the host keeps a value only
// when the record holds one (a null maximum is no value and adds nothing).
bool ApplyMaximum(const std::string& hostId, const char* format, const Notifications::NullableOptional<int32_t>& value,
                  std::optional<int32_t>& field, bool& capacityIncreased)
{
   // Compares optional with optional, so null against an unset field is no change.
   if (!value || *value == field) {
      return false;
   }
   InvtLog(LOG_VERBOSE, format, hostId, MaximumText(value));
   // Growth needs an old number to compare with: 100 to 120 sets capacityIncreased, while unset to
   // 120 is a change only. The flag is raised here and never cleared, so growth found earlier
   // stays.
   if (value->has_value() && field && **value > *field) {
      capacityIncreased = true;
   }
   // A null maximum clears the field.
   field = *value;
   return true;
}

template <class T>
bool ApplyValue(const std::string& hostId, int32_t level, const char* format, const std::optional<T>& value, T& field)
{
   // The answer tells whether the field was written, which callers add to their own changed flag.
   if (!value || *value == field) {
      return false;
   }
   InvtLog(level, format, hostId, *value);
   field = *value;
   return true;
}

} // namespace

bool ApplyHostStateChange(HostStateChange& change)
{
   Ref<InventoryManagerImpl> managerRef = GetInventoryManagerImpl();
   if (!managerRef) {
      return false;
   }
   InventoryManagerImpl& manager = *managerRef;
   manager.AssertLockHeld();

   // Works on a copy, so the record keeps the id it came with while the inventory is searched by
   // the normalised one.
   std::string hostId = change.hostId;
   std::string clusterHostId;
   Ref<Cluster::ClusterManager> cluster = Cluster::GetClusterManager();
   if (cluster) {
      cluster->GetHostId(clusterHostId);
   }
   // The local host can be reported under kLocalHostKey or under its cluster id; both must lead to
   // one entry. The empty test keeps a record with an empty id from matching when the cluster id
   // is not known.
   if (hostId == kLocalHostKey || (!clusterHostId.empty() && hostId == clusterHostId)) {
      hostId = kLocalHostKey;
   }

   Ref<Host> host;
   manager.LookupHost(hostId, host);
   // Handled before the creation below, so that a removal does not add the host first. The other
   // fields of the record are not looked at.
   if (change.removed) {
      manager.RemoveHosts({{hostId, host}}, kLockHeld);
      InvtLog(LOG_VERBOSE, "Removed host %1 from inventory", hostId);
      return true;
   }
   bool changed = false;
   bool isNew = false;
   if (!host) {
      host = new Host(hostId);
      // Inserted before its fields are filled; the lock held by the caller keeps others from
      // seeing it half done.
      manager.InsertHosts({host});
      InvtLog(LOG_VERBOSE, "Added host %1 to inventory", hostId);
      changed = true;
      isNew = true;
   }

   // A new host has no state yet: the first one always counts.
   if (change.state && (isNew || *change.state != host->state)) {
      InvtLog(LOG_INFO, "Host %1 changed state: %2", hostId, StateName(*change.state));
      host->state = *change.state;
      // The power-on list version starts again from 0 when a host becomes partitioned.
      if (host->state == SLAVE_PARTITIONED) {
         host->powerOnListVersion = 0;
      }
      // A host that turns live may take VMs, so this counts as more capacity.
      if (*change.state == SLAVE_LIVE) {
         change.capacityIncreased = true;
      }
      changed = true;
   }
   if (change.reservedMem && *change.reservedMem != host->reservedMem) {
      InvtLog(LOG_TRIVIA, "Host %1 changed reservedMem: %2", hostId, *change.reservedMem);
      // A smaller reservation frees memory: from 4000 to 3000 raises the flag, from 3000 to 4000
      // only marks a change. The CPU reservation below follows the same rule.
      if (*change.reservedMem < host->reservedMem) {
         change.capacityIncreased = true;
      }
      host->reservedMem = *change.reservedMem;
      changed = true;
   }
   if (change.reservedCpu && *change.reservedCpu != host->reservedCpu) {
      InvtLog(LOG_TRIVIA, "Host %1 changed reservedCpu: %2", hostId, *change.reservedCpu);
      if (*change.reservedCpu < host->reservedCpu) {
         change.capacityIncreased = true;
      }
      host->reservedCpu = *change.reservedCpu;
      changed = true;
   }
   // The call stands left of the || on purpose: with changed first, an earlier change would skip
   // the call and the field would not be stored. The same holds for the calls further down.
   changed = ApplyValue(hostId, LOG_TRIVIA, "Host %1 changed unreservedMem: %2", change.unreservedMem,
                        host->unreservedMem) || changed;
   changed = ApplyValue(hostId, LOG_TRIVIA, "Host %1 changed unreservedCpu: %2", change.unreservedCpu,
                        host->unreservedCpu) || changed;
   changed = ApplyValue(hostId, LOG_VERBOSE, "Host %1 changed kelpd http port: %2", change.kelpdHttpPort,
                        host->kelpdHttpPort) || changed;
   // Because the test is on object identity, a map rebuilt with equal content is logged, stored
   // and published again.
   if (change.dvsSwitchInfoMap && !SameObjects(*change.dvsSwitchInfoMap, host->proxySwitches)) {
      InvtLog(LOG_VERBOSE, "Host %1 changed dvs switch info map", hostId);
      for (const auto& element : *change.dvsSwitchInfoMap) {
         std::string pnics;
         std::string name;
         int32_t ports = 0;
         // The info may be null; the device is then logged with an empty name and no ports.
         if (element.second) {
            name = element.second->uuid;
            ports = element.second->ports;
            for (const std::string& pnic : element.second->pnics) {
               pnics += pnic + " ";
            }
         }
         InvtLog(LOG_VERBOSE, "%1 -> %2 (ports = %3; pnics = [%4])", element.first, name, ports, pnics);
      }
      host->proxySwitches = *change.dvsSwitchInfoMap;
      changed = true;
   }
   // Unlike the switch and NIC maps, this one is compared by content, so an equal map is no
   // change.
   if (change.xyqNetworkInfoMap && *change.xyqNetworkInfoMap != host->opaqueNetworks) {
      InvtLog(LOG_VERBOSE, "Host %1 changed xyq network info map", hostId);
      for (const auto& element : *change.xyqNetworkInfoMap) {
         std::string pnics;
         for (const std::string& pnic : element.second) {
            pnics += pnic + " ";
         }
         InvtLog(LOG_VERBOSE, "%1 (pnics = [%2])", element.first, pnics);
      }
      host->opaqueNetworks = *change.xyqNetworkInfoMap;
      changed = true;
   }
   if (change.physicalNicInfoMap && !SameObjects(*change.physicalNicInfoMap, host->physicalNics)) {
      // Computed before the assignment below, which would leave nothing to compare with.
      const bool grew = PhysicalNicCapacityGrew(*change.physicalNicInfoMap, host->physicalNics);
      InvtLog(LOG_VERBOSE, "Host %1 pnicCapInc=%2 %3", hostId, grew, PhysicalNicText(*change.physicalNicInfoMap));
      if (grew) {
         change.capacityIncreased = true;
      }
      host->physicalNics = *change.physicalNicInfoMap;
      changed = true;
   }
   changed = ApplyValue(hostId, LOG_VERBOSE, "Host %1 changed version: %2", change.version, host->version) || changed;
   changed = ApplyMaximum(hostId, "Host %1 changed maxVm: %2", change.maxVm, host->maxVm, change.capacityIncreased) ||
             changed;
   changed = ApplyMaximum(hostId, "Host %1 changed maxVCpu: %2", change.maxVCpu, host->maxVCpu,
                          change.capacityIncreased) ||
             changed;
   // The record has three states and the host two: unset is skipped, and 1 means in maintenance.
   if (change.inMaintenanceMode != TRI_STATE_UNSET && (change.inMaintenanceMode == 1) != host->inMaintenanceMode) {
      InvtLog(LOG_VERBOSE, "Host %1 changed inMaintenanceMode: %2", hostId, change.inMaintenanceMode == 1);
      host->inMaintenanceMode = change.inMaintenanceMode == 1;
      changed = true;
   }
   // Nothing is stored for this one. On the master it only makes the record count as changed;
   // elsewhere it is switched off in the record, so that listeners who still get it for another
   // reason do not act on it.
   if (change.lodexVmAccessibility.value_or(false)) {
      if (manager.clusterState.load() == Notifications::CLUSTER_MASTER) {
         InvtLog(LOG_VERBOSE, "Host %1 changed LodexVmAccessibility", hostId);
         changed = true;
      } else {
         InvtLog(LOG_TRIVIA, "Ignoring host %1 LodexVmAccessibility change: slave", hostId);
         change.lodexVmAccessibility = false;
      }
   }
   changed = ApplyValue(hostId, LOG_TRIVIA, "Host %1 changed cpuLoadMHz: %2", change.cpuLoadMHz, host->cpuLoadMHz) ||
             changed;
   changed = ApplyValue(hostId, LOG_TRIVIA, "Host %1 changed memLoadMB: %2", change.memLoadMB, host->memLoadMB) ||
             changed;
   changed = ApplyValue(hostId, LOG_VERBOSE, "Host %1 changed cpuFrequencyHz: %2", change.cpuFrequencyHz,
                        host->cpuFrequencyHz) ||
             changed;
   changed = ApplyValue(hostId, LOG_VERBOSE, "Host %1 changed numCpuCores: %2", change.numCpuCores,
                        host->numCpuCores) ||
             changed;
   changed = ApplyValue(hostId, LOG_VERBOSE, "Host %1 changed totalMemoryBytes: %2", change.totalMemoryBytes,
                        host->totalMemoryBytes) ||
             changed;
   return changed;
}

} // namespace Inventory
} // namespace Ivex
