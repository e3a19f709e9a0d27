/*
 * Applies state changes to the inventory's records and turns monitor reports into such changes.
 * The Apply methods look up the record a change names, and a local Changes object gathers whether
 * any field really became different, which decides the returned bool. In the other direction, the
 * sink from QueueOnInventory converts a report through ToStateChanges and queues the results on
 * the manager: datastores first, then host data and VMs, and execution interrupts last. An empty
 * reporter in a VM or datastore change stands for the local host.
 */
#include "tests/support/standin/hal/StandinChangeApplier.h"

#include <map>
#include <optional>
#include <string>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "lattix/main/Panic.h"

namespace OvoStandin {
namespace Hal {

namespace {

using Ivex::Inventory::Datastore;
using Ivex::Inventory::Host;
using Ivex::Inventory::InventoryManagerImpl;
using Ivex::Inventory::kLocalHostKey;
using Ivex::Inventory::TRI_STATE_UNSET;
using Ivex::Inventory::TriState;
using Ivex::Inventory::Vm;
using Ivex::Notifications::DsStateChange;
using Ivex::Notifications::ExecutionInterrupt;
using Ivex::Notifications::NullableOptional;
using Lattix::Ref;

// Each Take writes the change's value into the record's field and notes
// whether the field changed.
class Changes {
public:
   // An absent value means the change says nothing about the field, so the field stays. The cast
   // allows the record to use another type than the change, such as an enum for an integer.
   template <class T, class U>
   void Take(T& field, const std::optional<U>& value)
   {
      if (value) {
         Set(field, static_cast<T>(*value));
      }
   }

   // A present but unset value clears the field (to its zero for a plain one).
   template <class T, class U>
   void Take(T& field, const NullableOptional<U>& value)
   {
      // Two levels are told apart here: an absent outer value leaves the field alone, while a
      // present outer value with nothing inside writes T(), for example 0 or an empty string.
      if (value) {
         Set(field, value->has_value() ? static_cast<T>(**value) : T());
      }
   }

   // For a field that is itself optional, a present but unset value empties it rather than storing
   // a zero. Overload resolution prefers this template to the one above because it is more
   // specialized.
   template <class T, class U>
   void Take(std::optional<T>& field, const NullableOptional<U>& value)
   {
      if (value) {
         Set(field, value->has_value() ? std::optional<T>(static_cast<T>(**value)) : std::optional<T>());
      }
   }

   // TriState has its own marker for "not reported", so that value is skipped and any other is
   // written.
   void Take(TriState& field, TriState value)
   {
      if (value != TRI_STATE_UNSET) {
         Set(field, value);
      }
   }

   template <class T>
   void Set(T& field, const T& value)
   {
      // Comparing first is what keeps a repeated report from counting as a change: writing 5 over
      // 5 leaves changed_ alone.
      if (!(field == value)) {
         field = value;
         changed_ = true;
      }
   }

   // Only ever adds: passing false does not take back a change noted earlier.
   void Note(bool changed) { changed_ = changed_ || changed; }
   bool Any() const { return changed_; }

private:
   bool changed_ = false;
};

std::string Reporter(const std::string& host)
{
   // The records key their hosts by this name, as in hostMoIds and a datastore's hosts, so lookups
   // need the result and not the raw, possibly empty, name.
   return host.empty() ? std::string(kLocalHostKey) : host;
}

Ref<InventoryManagerImpl> Manager()
{
   Ref<InventoryManagerImpl> manager = Ivex::Inventory::GetInventoryManagerImpl();
   // The Apply methods cannot work without a manager, so its absence is a panic here.
   // QueueOnInventory fetches the manager itself and drops the report instead.
   LATTIX_ASSERT(manager);
   return manager;
}

// These two roles decide membership of the manager's ftVms; TakeFtRole erases a VM that moves to
// any other role.
bool IsFtRole(int32_t role)
{
   return role == Ivex::Inventory::FT_PRIMARY || role == Ivex::Inventory::FT_SECONDARY;
}

void TakeVmFields(Vm& vm, const Ivex::Notifications::VmStateChange& change, Changes& changes)
{
   changes.Take(vm.actualProtected, change.isProtected);
   changes.Take(vm.desiredProtected, change.desireProtected);
   changes.Take(vm.ftState, change.ftState);
   changes.Take(vm.ftPair, change.ftPaircfg);
   changes.Take(vm.isCptFt, change.isCptFt);
   // Turns the nested optional into a TriState. Absent and present-but-unset both become
   // TRI_STATE_UNSET, so neither clears what the record holds; true gives 1 and false gives 0.
   changes.Take(vm.cleanPowerOff, TriState(change.cleanPwrOff && change.cleanPwrOff->has_value()
                                              ? (**change.cleanPwrOff ? 1 : 0)
                                              : TRI_STATE_UNSET));
   changes.Take(vm.memRes, change.memRes);
   changes.Take(vm.cpuRes, change.cpuRes);
   changes.Take(vm.memOvrd, change.overhead);
   changes.Take(vm.numCpu, change.numCpu);
   changes.Take(vm.configuredMemoryMB, change.configuredMemoryMB);
   changes.Take(vm.vmFaultDomainId, change.vmFaultDomainId);
   changes.Take(vm.stmVMFailoverPreferredHostId, change.stmVMFailoverPreferredHostId);
   changes.Take(vm.stmStartTimeUSecs, change.stmStartTimeUSecs);
   changes.Take(vm.agentVmType, change.agentVmType);
   changes.Take(vm.pmemFailoverEnabled, change.pmemFailoverEnabled);
   changes.Take(vm.connectionState, change.cnxState);
}

// Maps compare by content; a missing map and an empty one hold the same.
template <class Map, class SameValue>
bool SameMaps(const Map* left, const Map* right, SameValue sameValue)
{
   // Counting null as size 0 makes a missing map equal to an empty one.
   size_t leftSize = left != nullptr ? left->size() : 0;
   size_t rightSize = right != nullptr ? right->size() : 0;
   if (leftSize != rightSize) {
      return false;
   }
   // Also guards the loop: past this point both sizes are equal and above zero, so neither pointer
   // is null.
   if (leftSize == 0) {
      return true;
   }
   // Walking one side is enough. Keys are unique and the sizes match, so if each left key is found
   // on the right with the same value, the right has no key left over.
   for (const auto& entry : *left) {
      auto other = right->find(entry.first);
      if (other == right->end() || !sameValue(entry.second, other->second)) {
         return false;
      }
   }
   return true;
}

template <class T>
bool SameObjects(const Ref<T>& left, const Ref<T>& right, bool (*same)(const T&, const T&))
{
   // Two nulls are the same and one null differs; past this check both references can be
   // dereferenced.
   if (!left || !right) {
      return !left && !right;
   }
   return same(*left, *right);
}

bool SameVnic(const Vm::VnicReservation& left, const Vm::VnicReservation& right)
{
   return left.backingId == right.backingId && left.reservation == right.reservation &&
          left.switchType == right.switchType;
}

bool SameProxySwitch(const Host::ProxySwitchInfo& left, const Host::ProxySwitchInfo& right)
{
   return left.uuid == right.uuid && left.ports == right.ports && left.pnics == right.pnics;
}

bool SamePhysicalNic(const Host::PhysicalNicInfo& left, const Host::PhysicalNicInfo& right)
{
   return left.availBandwidth == right.availBandwidth && left.vnics == right.vnics;
}

// Keys are found by their strings: a record's keys are never the entry's own.
bool SameDatastoresInUse(const Vm::DatastoresInUse* left, const Vm::DatastoresInUse* right)
{
   return SameMaps(left, right, [](bool a, bool b) { return a == b; });
}

// Whether some network on both sides has a smaller sum of reservations now;
// a network that is gone does not count.
bool VnicReservationDecreased(const Vm::VnicResInfo* now, const Vm::VnicResInfo* before)
{
   // Without both maps there is nothing to compare, so a first report or a cleared map is no
   // decrease.
   if (now == nullptr || before == nullptr) {
      return false;
   }
   auto sums = [](const Vm::VnicResInfo& map) {
      std::map<std::string, int64_t> perNetwork;
      for (const auto& entry : map) {
         if (entry.second) {
            // Entries are summed per backing network, so shifting a reservation between two cards
            // of one network is no decrease. Cards with 100 and 50 on a network give 150; if they
            // now hold 120 together, the result is true.
            perNetwork[entry.second->backingId] += entry.second->reservation;
         }
      }
      return perNetwork;
   };
   std::map<std::string, int64_t> nowSums = sums(*now);
   for (const auto& earlier : sums(*before)) {
      auto found = nowSums.find(earlier.first);
      if (found != nowSums.end() && found->second < earlier.second) {
         return true;
      }
   }
   return false;
}

// The map replaces the entry's (null clears it) when its content differs.
template <class Map, class Same>
void ReplaceMap(std::shared_ptr<Map>& field, const std::shared_ptr<Map>& value, Same same, Changes& changes)
{
   // On a difference only the pointer is taken, so the record shares the map with the change
   // afterwards. With equal content the record keeps its old map.
   if (!same(field.get(), value.get())) {
      field = value;
      changes.Note(true);
   }
}

template <class Map, class Same>
void TakeMap(std::shared_ptr<Map>& field, const std::optional<std::shared_ptr<Map>>& value, Same same,
             Changes& changes)
{
   // An absent value leaves the field. A present null goes on to ReplaceMap, which clears a filled
   // map but reports no change for one that is already missing or empty.
   if (value) {
      ReplaceMap(field, *value, same, changes);
   }
}

void TakeVmMaps(Vm& vm, const Ivex::Notifications::VmStateChange& change, bool& vnicResvDec, Changes& changes)
{
   // Null: absent.
   if (change.datastoresInUse) {
      // Since null means absent here, clearing this map takes an empty map in the change, not a
      // null one.
      ReplaceMap(vm.datastoresInUse, change.datastoresInUse, SameDatastoresInUse, changes);
   }
   TakeMap(
      vm.dvsSwitchMap, change.dvsSwitchMap,
      [](const Vm::DvsSwitchMap* left, const Vm::DvsSwitchMap* right) {
         return SameMaps(left, right, [](const auto& a, const auto& b) { return a == b; });
      },
      changes);
   if (change.vnicResInfo) {
      // Holds on to the old map, because TakeMap may replace the pointer in the record. If the
      // content was equal, both pointers name the same map and the comparison below finds no
      // decrease.
      std::shared_ptr<Vm::VnicResInfo> before = vm.vnicResInfo;
      TakeMap(
         vm.vnicResInfo, change.vnicResInfo,
         [](const Vm::VnicResInfo* left, const Vm::VnicResInfo* right) {
            return SameMaps(left, right, [](const Ref<Vm::VnicReservation>& a, const Ref<Vm::VnicReservation>& b) {
               return SameObjects(a, b, SameVnic);
            });
         },
         changes);
      vnicResvDec = VnicReservationDecreased(vm.vnicResInfo.get(), before.get());
   }
}

// A present map replaces the host's when its content differs.
template <class Map, class Same>
void TakeHostMap(Map& field, const std::optional<Map>& value, Same same, Changes& changes)
{
   // The host holds these maps by value, so there is no null case: an absent value keeps the map,
   // and a present empty one clears it.
   if (value && !same(&field, &*value)) {
      field = *value;
      changes.Note(true);
   }
}

void TakeHostMaps(Host& host, const Ivex::Notifications::HostStateChange& change, Changes& changes)
{
   TakeHostMap(
      host.proxySwitches, change.dvsSwitchInfoMap,
      [](const Host::ProxySwitches* left, const Host::ProxySwitches* right) {
         return SameMaps(left, right, [](const Ref<Host::ProxySwitchInfo>& a, const Ref<Host::ProxySwitchInfo>& b) {
            return SameObjects(a, b, SameProxySwitch);
         });
      },
      changes);
   TakeHostMap(
      host.opaqueNetworks, change.xyqNetworkInfoMap,
      [](const Host::OpaqueNetworks* left, const Host::OpaqueNetworks* right) { return *left == *right; }, changes);
   TakeHostMap(
      host.physicalNics, change.physicalNicInfoMap,
      [](const Host::PhysicalNics* left, const Host::PhysicalNics* right) {
         return SameMaps(left, right, [](const Ref<Host::PhysicalNicInfo>& a, const Ref<Host::PhysicalNicInfo>& b) {
            return SameObjects(a, b, SamePhysicalNic);
         });
      },
      changes);
}

void TakeFtRole(InventoryManagerImpl& manager, const Ref<Vm>& vm, const std::optional<int32_t>& role,
                Changes& changes)
{
   // The early return leaves ftVms untouched when the role is absent or the same. Past it, ftRole
   // and ftVms are updated together: a move to primary or secondary enters the VM, a move between
   // the two rewrites the same entry, and any other role erases it.
   if (!role || *role == vm->ftRole) {
      return;
   }
   changes.Set(vm->ftRole, *role);
   if (IsFtRole(*role)) {
      manager.ftVms[vm->id] = vm;
   } else {
      manager.ftVms.erase(vm->id);
   }
}

// Whether a live host holds the VM, so that its own reports give the VM's power state.
bool HeldByLiveHost(InventoryManagerImpl& manager, const Vm& vm)
{
   for (const auto& entry : vm.hostMoIds) {
      auto host = manager.hosts.find(entry.first);
      // A host id that has no record, or a null one, does not count as live.
      if (host != manager.hosts.end() && host->second && host->second->state == Ivex::Inventory::SLAVE_LIVE) {
         return true;
      }
   }
   return false;
}

void TakePowerState(InventoryManagerImpl& manager, Vm& vm, const Ivex::Notifications::VmStateChange& change,
                    Changes& changes)
{
   const std::string reporter = Reporter(change.host);
   const std::optional<int32_t>& power = change.pwrState;
   bool local = reporter == kLocalHostKey;
   // Reporter reads an empty host as the local host, so without this check the unknown state would
   // overwrite both powerState and localPowerState. If no live host holds the VM, the mark goes
   // through.
   if (power && *power == Ivex::Inventory::POWER_STATE_UNKNOWN && change.host.empty() && change.moId.empty() &&
       HeldByLiveHost(manager, vm)) {
      // The cluster's own marks name no host: they leave what a live host of the VM reported.
      return;
   }
   // A report from any host sets powerState, but only the local host's also sets localPowerState.
   // If another host reports a VM as on, the local state stays as it was. The branch below fills a
   // missing local state from the record without counting it as a change.
   if (power) {
      changes.Set(vm.powerState, *power);
      if (local) {
         changes.Set(vm.localPowerState, std::optional<int32_t>(*power));
      }
   } else if (local && !vm.localPowerState && vm.IsOnHost(reporter)) {
      // A VM on the local host always has a local power state.
      vm.localPowerState = vm.powerState;
   }
}

// Device keys of a VM's network cards, as the host agent numbers them.
constexpr int32_t kFirstNicKey = 4000;

} // namespace

bool StandinChangeApplier::ApplyVmChange(Ivex::Notifications::VmStateChange& change, bool& vnicResvDec)
{
   // Set before any return, so the caller does not read an old value after a removal, for
   // instance.
   vnicResvDec = false;
   Ref<InventoryManagerImpl> manager = Manager();
   const std::string reporter = Reporter(change.host);
   Ref<Vm> vm = manager->LookupEntry(change.id);
   if (change.removed == 1) {
      // A removal concerns only the reporting host; a VM that is unknown or not on that host gives
      // false and changes nothing.
      if (!vm || !vm->IsOnHost(reporter)) {
         return false;
      }
      manager->RemoveVmFromHost(change.id, reporter, false);
      return true;
   }
   Changes changes;
   // The new record is not yet in the manager here. One of the two AddVm calls below enters it,
   // depending on whether the change carries a moId.
   if (!vm) {
      vm = new Vm(change.id);
      changes.Note(true);
   }
   TakeFtRole(*manager, vm, change.type, changes);
   if (!change.moId.empty()) {
      // Repeating the same moId for the same host skips AddVm; a new host or a different moId
      // registers the pair and counts as a change.
      auto known = vm->hostMoIds.find(reporter);
      if (known == vm->hostMoIds.end() || known->second != change.moId) {
         // The local power state comes first: a VM on the local host must have one.
         if (reporter == kLocalHostKey && !vm->localPowerState) {
            // Prefers the state this change reports and falls back on the one in the record.
            vm->localPowerState = change.pwrState.value_or(vm->powerState);
         }
         manager->AddVm(vm, reporter, change.moId);
         // The record's own id on this host, which the host's operations take.
         if (reporter == kLocalHostKey) {
            vm->moId = change.moId;
         }
         changes.Note(true);
      }
   } else if (!manager->LookupEntry(change.id)) {
      // A change without a moId can still introduce a VM. It is added with an empty host and id,
      // so that the fields taken below end up in a record the manager knows.
      manager->AddVm(vm, std::string(), std::string());
   }
   TakePowerState(*manager, *vm, change, changes);
   TakeVmFields(*vm, change, changes);
   TakeVmMaps(*vm, change, vnicResvDec, changes);
   return changes.Any();
}

bool StandinChangeApplier::ApplyVmHeartbeatChange(Ivex::Notifications::VmHeartbeatStateChange& change)
{
   Ref<Vm> vm = Manager()->LookupEntry(change.vmId);
   // Unlike ApplyVmChange, a heartbeat does not create a record for an unknown VM.
   if (!vm) {
      return false;
   }
   Changes changes;
   changes.Take(vm->guestHB, change.guestHB);
   changes.Take(vm->guestKernelCrashed, change.guestKernelCrashed);
   changes.Take(vm->onlineStandby, change.onlineStandby);
   changes.Take(vm->appHB, change.appHB);
   changes.Take(vm->toolsStatus, change.toolsStatus);
   return changes.Any();
}

bool StandinChangeApplier::ApplyVmAppChange(Ivex::Notifications::VmAppStateChange& change)
{
   Ref<Vm> vm = Manager()->LookupEntry(change.vmId);
   if (!vm || !change.appState) {
      return false;
   }
   Changes changes;
   changes.Take(vm->appState, change.appState);
   return changes.Any();
}

bool StandinChangeApplier::ApplyDsChange(DsStateChange& change)
{
   Ref<InventoryManagerImpl> manager = Manager();
   const std::string reporter = Reporter(change.mountHost);
   Ref<Datastore> datastore = manager->LookupDatastore(change.path);
   // Tells whether this reporter has the datastore, not merely whether some host does. The cases
   // below depend on it, since a record may exist through other hosts alone.
   bool onReporter = datastore && datastore->hosts.count(reporter) != 0;
   Changes changes;
   switch (change.changeType) {
   // A change type of 0 is handled as a removal as well.
   case 0:
   case DsStateChange::Removed:
      if (!onReporter) {
         return false;
      }
      manager->RemoveDatastoreFromHost(change.path, reporter);
      return true;
   case DsStateChange::Added:
      // The disabled state blocks only additions that name no mount host; a change with a named
      // host goes on.
      if (change.mountHost.empty() && manager->IsDatastoreDisabled(change.path)) {
         return false;
      }
      // An addition for a datastore the reporter already has creates nothing and only updates the
      // fields below.
      if (!onReporter) {
         // Fills a record for the manager to add, with an empty string for a missing moId and the
         // "other" type for a missing type.
         Ref<Datastore> record(new Datastore(change.path));
         record->moId = change.kelpdMoId.value_or(std::string());
         record->datastoreType = change.datastoreType.value_or(Ivex::Inventory::DATASTORE_TYPE_OTHER);
         record->headPartitionPath = change.headPartitionPath;
         Ivex::Inventory::DatastoreList added{record};
         manager->AddDatastoreToHost(added, reporter);
         // Looks the record up again, because the one the manager holds for this path need not be
         // the object passed in. If the reporter is still not among its hosts, the addition did
         // not take effect and the answer is false.
         datastore = manager->LookupDatastore(change.path);
         if (!datastore || datastore->hosts.count(reporter) == 0) {
            return false;
         }
         changes.Note(true);
      }
      break;
   case DsStateChange::AccessibilityUpdate:
      if (!onReporter) {
         return false;
      }
      break;
   // The test takes in the whole range from Locked to LockedError, so a type numbered between them
   // passes too. No record is touched even when the answer is true.
   default:
      // Lock and enable states are the inventory's own; they pass. A type
      // outside them changes nothing.
      return change.changeType >= DsStateChange::Locked && change.changeType <= DsStateChange::LockedError;
   }
   // Only Added and AccessibilityUpdate get here, and both have made sure that datastore is set
   // and mounted on the reporter.
   if (change.lodexType) {
      changes.Set(datastore->LodexDsType, *change.lodexType);
   }
   if (change.accessible) {
      // Accessibility is membership in a set of hosts. Comparing first means that only a real
      // switch for this reporter counts, and the other hosts' entries stay as they are.
      bool accessible = datastore->accessibleHosts.count(reporter) != 0;
      if (accessible != *change.accessible) {
         if (*change.accessible) {
            datastore->accessibleHosts.insert(reporter);
         } else {
            datastore->accessibleHosts.erase(reporter);
         }
         changes.Note(true);
      }
   }
   return changes.Any();
}

bool StandinChangeApplier::ApplyHostChange(Ivex::Notifications::HostStateChange& change)
{
   Ref<InventoryManagerImpl> manager = Manager();
   Ref<Host> host;
   auto found = manager->hosts.find(change.hostId);
   // A null entry in the map leaves host empty and is treated like an unknown host.
   if (found != manager->hosts.end()) {
      host = found->second;
   }
   if (change.removed) {
      if (!host) {
         return false;
      }
      std::map<std::string, Ref<Host>> removed{{change.hostId, host}};
      // kLockHeld tells the manager that its lock is already taken; this method takes none itself,
      // so the caller has to hold it.
      manager->RemoveHosts(removed, Ivex::Inventory::kLockHeld);
      return true;
   }
   Changes changes;
   if (!host) {
      host = new Host(change.hostId);
      // The host goes in before its fields are filled; the steps below write to the same object
      // through this reference.
      manager->InsertHosts({host});
      changes.Note(true);
   }
   changes.Take(host->state, change.state);
   changes.Take(host->reservedMem, change.reservedMem);
   changes.Take(host->reservedCpu, change.reservedCpu);
   changes.Take(host->unreservedMem, change.unreservedMem);
   changes.Take(host->unreservedCpu, change.unreservedCpu);
   changes.Take(host->kelpdHttpPort, change.kelpdHttpPort);
   changes.Take(host->version, change.version);
   changes.Take(host->maxVm, change.maxVm);
   changes.Take(host->maxVCpu, change.maxVCpu);
   // The record keeps a plain bool, which has no "not reported" state, so the unset value has to
   // be filtered out before the conversion.
   if (change.inMaintenanceMode != TRI_STATE_UNSET) {
      changes.Set(host->inMaintenanceMode, change.inMaintenanceMode == 1);
   }
   changes.Take(host->cpuLoadMHz, change.cpuLoadMHz);
   changes.Take(host->memLoadMB, change.memLoadMB);
   changes.Take(host->cpuFrequencyHz, change.cpuFrequencyHz);
   changes.Take(host->numCpuCores, change.numCpuCores);
   changes.Take(host->totalMemoryBytes, change.totalMemoryBytes);
   TakeHostMaps(*host, change, changes);
   // An increase in capacity is answered with true even if no field of the record differs.
   return changes.Any() || change.capacityIncreased;
}

StandinChangeApplier& GetStandinChangeApplier()
{
   // Created on the first call and not deleted, so references to it stay valid while other static
   // objects are destroyed at exit.
   static StandinChangeApplier* applier = new StandinChangeApplier;
   return *applier;
}

// Appends to both vectors without clearing them, so a caller that wants only this report's changes
// passes empty ones.
void ToStateChanges(const MonitorReport& report, std::vector<Ref<Ivex::Notifications::VmStateChange>>& vms,
                    std::vector<Ref<DsStateChange>>& datastores)
{
   for (const DatastoreReport& entry : report.datastores) {
      const bool removed = entry.kind == DatastoreReport::Kind::Removed;
      int32_t type = DsStateChange::Added;
      if (removed) {
         type = DsStateChange::Removed;
      } else if (entry.kind == DatastoreReport::Kind::Accessibility) {
         type = DsStateChange::AccessibilityUpdate;
      }
      Ref<DsStateChange> change(new DsStateChange(entry.path, type, removed ? 0 : Ivex::Inventory::DATASTORE_TYPE_NFS));
      change->kelpdMoId = entry.moId;
      // A removal carries no accessibility; ApplyDsChange returns before it would read one.
      if (!removed) {
         change->accessible = entry.accessible;
      }
      datastores.push_back(change);
   }
   for (const VmReport& entry : report.vms) {
      Ref<Ivex::Notifications::VmStateChange> change(new Ivex::Notifications::VmStateChange(entry.vmId));
      change->moId = entry.moId;
      if (entry.removed) {
         change->removed = 1;
      } else {
         change->pwrState = entry.poweredOn ? Ivex::Inventory::POWERED_ON : Ivex::Inventory::POWERED_OFF;
         change->cnxState = static_cast<int32_t>(entry.connection);
         // Without a reported value the field stays absent, and TakeVmFields then keeps what the
         // record has.
         if (entry.cleanPowerOff) {
            change->cleanPwrOff = std::optional<bool>(*entry.cleanPowerOff);
         }
         // A VM without a role is sent as NON_FT rather than left absent, so that TakeFtRole takes
         // a VM that lost its role out of ftVms.
         change->type = entry.ftRole.value_or(Ivex::Inventory::NON_FT);
         change->ftPaircfg = entry.ftPair;
         auto ports = std::make_shared<Vm::DvsSwitchMap>();
         // Ports are numbered in report order: the first gets 4000, the second 4001. Because maps
         // are compared by key, the same ports in another order count as a change.
         int32_t deviceKey = kFirstNicKey;
         for (const DvsPort& port : entry.dvsPorts) {
            (*ports)[deviceKey++] = {port.portKey, port.switchUuid};
         }
         // Set even when there are no ports, so that an empty map clears the switches recorded
         // earlier.
         change->dvsSwitchMap = ports;
      }
      // Only this field tells the cluster which VMs run here.
      change->pwrLocalHost = !entry.removed && entry.poweredOn;
      vms.push_back(change);
   }
}

ReportSink QueueOnInventory()
{
   return [](const MonitorReport& report) {
      std::vector<Ref<Ivex::Notifications::VmStateChange>> vms;
      std::vector<Ref<DsStateChange>> datastores;
      ToStateChanges(report, vms, datastores);
      // Fetched for each report and not captured when the sink is made, so the sink may exist
      // before the manager does. Reports that arrive until then are dropped.
      Ref<InventoryManagerImpl> manager = Ivex::Inventory::GetInventoryManagerImpl();
      if (!manager) {
         return;
      }
      if (!datastores.empty()) {
         manager->QueueDsChanges(datastores);
      }
      if (report.host) {
         Ref<Ivex::Notifications::HostStateChange> host(new Ivex::Notifications::HostStateChange(kLocalHostKey));
         host->inMaintenanceMode = report.host->inMaintenanceMode ? 1 : 0;
         host->version = report.host->version;
         host->maxVm.emplace(report.host->maxVm);
         host->maxVCpu.emplace(report.host->maxVCpu);
         host->cpuFrequencyHz = report.host->cpuFrequencyHz;
         host->numCpuCores = report.host->numCpuCores;
         host->totalMemoryBytes = report.host->totalMemoryBytes;
         manager->QueueHostChange(host);
      }
      if (report.proxySwitches) {
         // A separate change that fills in only the switch map, so it can be sent when the report
         // has no host data.
         Ref<Ivex::Notifications::HostStateChange> host(new Ivex::Notifications::HostStateChange(kLocalHostKey));
         // Makes the map present before the loop, so a report with zero switches empties the
         // host's map instead of leaving it alone.
         host->dvsSwitchInfoMap = Host::ProxySwitches();
         for (const auto& entry : *report.proxySwitches) {
            Ref<Host::ProxySwitchInfo> info(new Host::ProxySwitchInfo);
            info->uuid = entry.second.uuid;
            info->ports = entry.second.ports;
            (*host->dvsSwitchInfoMap)[entry.first] = info;
         }
         manager->QueueHostChange(host);
      }
      if (!vms.empty()) {
         manager->QueueVmChanges(vms);
      }
      // The VM monitor tells the execution of questions and removals, after the changes.
      for (const VmReport& entry : report.vms) {
         // Most fields of a report do not concern an execution; only a question or a removal
         // produces an interrupt.
         if (!entry.question && !entry.removed) {
            continue;
         }
         Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt(entry.vmId));
         // Removal wins: if an entry is both removed and has a question, the question is not
         // passed on.
         if (entry.removed) {
            interrupt->moId = entry.moId;
            interrupt->removed = true;
         } else {
            interrupt->question = entry.question;
         }
         manager->QueueExecutionInterrupt(new Ivex::Notifications::Notification<ExecutionInterrupt>(interrupt));
      }
   };
}

} // namespace Hal
} // namespace OvoStandin
