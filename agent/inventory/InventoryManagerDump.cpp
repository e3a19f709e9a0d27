// The inventory's section of a state dump, and its complete state as change records.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/inventory/hal/OvoInvtHost.h"
#include "agent/notifications/DsStateChange.h"
#include "agent/notifications/DumpStateChange.h"
#include "agent/notifications/HostStateChange.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxQavHelpers.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Ivex {
namespace Inventory {

using Lattix::Ref;
using Lattix::Service::LOG_VERBOSE;
using Notifications::InvtLog;

namespace {

const char kUnset[] = "<unset>";

// Unset and zero stay distinct: an optional holding 0 prints as "0", an empty one as "<unset>".
template <class T>
std::string ValueText(const std::optional<T>& value)
{
   return value ? Lattix::FormatArg(*value).ToString() : std::string(kUnset);
}

// A TriState is not an optional and needs its own overload. Unset is caught first; of the
// remaining values a positive one counts as true and the others as false.
std::string ValueText(TriState value)
{
   return value == TRI_STATE_UNSET ? std::string(kUnset) : Lattix::FormatArg(value > 0).ToString();
}

// Each element followed by one space.
template <class Container>
std::string ListText(const Container& elements)
{
   std::string text;
   for (const std::string& element : elements) {
      text += element + " ";
   }
   return text;
}

// Formats inventory records onto one writer. It takes no lock and keeps only a pointer to the
// writer, so the caller must hold the inventory lock and keep the writer alive. The full flag
// decides whether segments without a value are shown and, through IsFull, whether DumpState adds
// the two host maps.
class DumpWriter {
public:
   DumpWriter(Lattix::Writer* writer, bool full) : writer_(writer), full_(full) {}

   bool IsFull() const { return full_; }

   template <class... Arguments>
   void Write(const char* format, const Arguments&... arguments)
   {
      Lattix::FormatToWriter(writer_, format, arguments...);
   }

   // One line of segments; a short dump keeps only the segments marked as having
   // a value, and no line when none is left.
   struct Segment {
      std::string text;
      bool hasValue;
   };
   // With memRes 0, cpuRes 500 and memOvrd 0, a short dump prints only "cpuRes=500 " and a full
   // one all three. Callers build each text before it is known to be needed, so a segment must be
   // formattable even when it has no value.
   void SegmentLine(std::initializer_list<Segment> segments)
   {
      std::string line;
      for (const Segment& segment : segments) {
         if (full_ || segment.hasValue) {
            line += segment.text;
         }
      }
      if (!line.empty()) {
         Write("\t\t%1\n", line);
      }
   }

   void Host(const std::string& key, const Inventory::Host& host)
   {
      Write("\t%1 state=%2 reservedMem=%3 reservedCpu=%4 unreservedMem=%5 unreservedCpu=%6 inMaintenanceMode=%7\n",
            key, SlaveStateName(host.state), host.reservedMem, host.reservedCpu, host.unreservedMem,
            host.unreservedCpu, host.inMaintenanceMode);
      Write("\t\tcpuLoadMHz=%1 memLoadMB=%2 cpuFrequencyHz=%3 numCpuCores=%4 totalMemoryBytes=%5 \n",
            host.cpuLoadMHz, host.memLoadMB, host.cpuFrequencyHz, host.numCpuCores, host.totalMemoryBytes);
      for (const auto& entry : host.proxySwitches) {
         Write("\t\tproxySwitch: key %1 uuid %2 ports %3\n", entry.first, entry.second->uuid, entry.second->ports);
         Write("\t\t\tproxySwitchPnics %1 -> %2\n", entry.first, ListText(entry.second->pnics));
      }
      // Here the map value is itself the list of NICs, unlike the proxy switches above, whose
      // value refers to a record with a pnics member.
      for (const auto& entry : host.opaqueNetworks) {
         Write("\t\topaqueNetwork: id %1\n", entry.first);
         Write("\t\t\topaqueSwitchPnics %1 -> %2\n", entry.first, ListText(entry.second));
      }
      for (const auto& entry : host.physicalNics) {
         Write("\t\tpnic %1 availBandwidth %2 numVnicsUsing %3 \n", entry.first, entry.second->availBandwidth,
               entry.second->vnics.size());
         // The line above already shows a count of 0, so an empty list gets no line of its own.
         if (!entry.second->vnics.empty()) {
            Write("\t\t\tvnics: %1\n", ListText(entry.second->vnics));
         }
      }
   }

   // Apart from the two SegmentLine calls, the output is the same in short and full dumps. Values
   // tested with a plain if are left out when unset, so a full dump without a connectionState line
   // means that the state is unset, not that it was shortened away.
   void Vm(const Inventory::Vm& vm)
   {
      Write("\t%1\n", vm.id);
      Write("\t\ttype=%1 moId=%2, actual/desired protected=%3/%4\n", vm.ftRole, vm.moId, vm.actualProtected,
            vm.desiredProtected);
      std::string hostSegments;
      for (const auto& entry : vm.hostMoIds) {
         hostSegments += Lattix::FormatToString("ID %1 MoID on host %2", entry.first, entry.second);
      }
      Write("\t\thost(s)=%1\n", hostSegments);
      Write("\t\tpowerState=%1, cleanPowerOff=%2\n", PowerStateToString(vm.powerState), ValueText(vm.cleanPowerOff));
      if (vm.localPowerState) {
         Write("\t\tlocal power state=%1\n", PowerStateToString(*vm.localPowerState));
      }
      if (vm.connectionState) {
         Write("\t\tconnectionState=%1\n", ConnectionStateName(*vm.connectionState));
      }
      SegmentLine({{Lattix::FormatToString("memRes=%1 ", vm.memRes), vm.memRes != 0},
                 {Lattix::FormatToString("cpuRes=%1 ", vm.cpuRes), vm.cpuRes != 0},
                 {Lattix::FormatToString("memOvrd=%1 ", vm.memOvrd), vm.memOvrd != 0}});
      // The three tests differ: ftState is judged against zero, ftPair by presence and isCptFt
      // against unset. An isCptFt known to be false therefore still appears in a short dump.
      SegmentLine({{Lattix::FormatToString("ftState=%1 ", vm.ftState), vm.ftState != 0},
                 {Lattix::FormatToString("ftPair=%1 ", ValueText(vm.ftPair)), vm.ftPair.has_value()},
                 {Lattix::FormatToString("isCptFt=%1 ", ValueText(vm.isCptFt)), vm.isCptFt != TRI_STATE_UNSET}});
      // The map is held by pointer, so null is tested before empty(); both cases print nothing.
      if (vm.dvsSwitchMap && !vm.dvsSwitchMap->empty()) {
         Write("\t\tDvs proxy switches needed by vm (%1):\n", vm.dvsSwitchMap->size());
         for (const auto& entry : *vm.dvsSwitchMap) {
            Write("\t\t%1 -> %2\n", entry.second.first, entry.second.second);
         }
      }
      if (vm.vnicResInfo && !vm.vnicResInfo->empty()) {
         Write("\t\t vnic reservation information(#res %1):\n", vm.vnicResInfo->size());
         for (const auto& entry : *vm.vnicResInfo) {
            Write("\t\t vnicId %1 reservation %2 backingId %3 switchType %4\n", entry.first, entry.second->reservation,
                  entry.second->backingId, NetworkTypeName(entry.second->switchType));
         }
      }
      Write("\t\tnumCpu = %1\n", ValueText(vm.numCpu));
      Write("\t\tconfiguredMemoryMB = %1\n", vm.configuredMemoryMB);
      if (vm.vmFaultDomainId) {
         Write("\t VmFaultDomainId = %1\n", *vm.vmFaultDomainId);
      }
      if (vm.stmVMFailoverPreferredHostId) {
         Write("\t stmVMFailoverPreferredHostId = %1\n", *vm.stmVMFailoverPreferredHostId);
      }
      if (vm.stmStartTimeUSecs) {
         Write("\t stmStartTimeUSecs = %1\n", *vm.stmStartTimeUSecs);
      }
   }

   void Datastore(const Inventory::Datastore& datastore, bool vrekEnabled)
   {
      Write("\t%1\n", datastore.id);
      Write("\t\tmoId=%1 masterOwned=%2\n", datastore.moId, datastore.masterOwned);
      if (vrekEnabled) {
         Write("\t\tLodexDsType=%1\n", datastore.LodexDsType);
      }
      Write("\t\thosts=%1\n", ListText(datastore.hosts));
      Write("\t\taccessible hosts=%1\n", ListText(datastore.accessibleHosts));
   }

   // title is itself a format string and needs a %1 for the number of hosts; kind names the
   // records counted for each host. One template serves VMs and datastores because both maps hold
   // collections of references whose records offer GetId.
   template <class Map>
   void HostMap(const char* title, const char* kind, const Map& map)
   {
      Write(title, map.size());
      for (const auto& entry : map) {
         Write("\t%1 (%2 %3):\n", entry.first, entry.second.size(), kind);
         for (const auto& record : entry.second) {
            Write("\t\t%1\n", record->GetId());
         }
      }
   }

private:
   Lattix::Writer* writer_;
   const bool full_;
};

} // namespace

// Writes the whole section under one hold of the inventory lock, so the host, VM and datastore
// listings show the same moment. The lock is still held during the two monitors' dumps at the end,
// so these must not wait for another thread that needs it. The request must carry a writer.
bool InventoryManagerImpl::DumpState(const Notifications::Notification<Notifications::DumpStateChange>* notification)
{
   const Notifications::DumpStateChange* request = notification->GetChange();
   LATTIX_ASSERT(request->writer != nullptr);
   // Only a dump with reason USER is full; any other reason gives the short form.
   DumpWriter dump(request->writer, request->reason == Notifications::DumpStateChange::USER);
   YoxMutex::ScopedLock hold(inventoryLock.Get());
   dump.Write("\nMODULE=InventoryManager\n");
   dump.Write("Cluster state: %1\n", clusterState.load());
   dump.Write("Flatten shares enabled: %1\n", flattenShares);
   dump.Write("Masking cleanShutdown for inaccessible VMs enabled: %1\n", maskCleanShutdownForInaccessibleVms);
   dump.Write("Host agent connection state: %1\n", OvoInvtHost::ConnectStateToString(hostAgentCnxState));
   dump.Write("Pending changes in update queue: %1\n", updateQueue->GetQueueSize());
   Ref<Zeb::AboutInfo> about;
   GetHostAgentAboutInfo(about);
   if (about) {
      dump.Write("Product version: %1\n", about->GetVersion());
   }

   dump.Write("\nHosts (%1):\n", hosts.size());
   for (const auto& entry : hosts) {
      dump.Host(entry.first, *entry.second);
   }
   dump.Write("\nVMs (%1):\n", vms.size());
   for (const auto& entry : vms) {
      dump.Vm(*entry.second);
   }
   dump.Write("\nFT VMs (%1):\n", ftVms.size());
   for (const auto& entry : ftVms) {
      // An entry may lack its VM record; the map key is then printed in place of the record's id.
      dump.Write("\t%1\n", entry.second ? entry.second->id : entry.first);
   }
   dump.Write("\nAgent VMs (%1):\n", agentVms.size());
   for (const auto& entry : agentVms) {
      dump.Write("\t%1(%2)\n", entry.first, entry.second);
   }
   dump.Write("\nNumber of required agent VMs: %1\n", requiredAgentVms);
   // Asked once, so that all datastores in one dump are shown alike.
   const bool vrekEnabled = IsVrekEnabled();
   dump.Write("\nDatastores (%1):\n", datastores.size());
   for (const auto& entry : datastores) {
      dump.Datastore(*entry.second, vrekEnabled);
   }
   if (dump.IsFull()) {
      dump.HostMap("\nHost-to-vm map (%1):\n", "vms", vmsByHost);
      dump.HostMap("\nHost-to-datastore map (%1):\n", "datastores", datastoresByHost);
   }
   {
      // disabledDsLock is taken inside inventoryLock here. Code that needs both at once must keep
      // this order, since the reverse could deadlock with a running dump.
      YoxMutex::ScopedLock disabledHold(disabledDsLock.Get());
      dump.Write("\nDisabledDatastore map (%1):\n", disabledDatastores.size());
      for (const auto& entry : disabledDatastores) {
         dump.Write("\t%1\n", entry.first);
      }
   }
   dump.Write("\nset of storage-glissening VMs (%1):\n", sGlissenVms.size());
   for (const auto& entry : sGlissenVms) {
      dump.Write("\t%1 \n", entry.first);
   }
   dump.Write("\nRetryCreatePowerOffFile set (%1):\n", retryCreatePowerOffVms.size());
   for (const std::string& vmId : retryCreatePowerOffVms) {
      dump.Write("\t%1\n", vmId);
   }
   HalDsMonitor::GetInstance().DumpState(request->writer, request->reason);
   HalVmMonitor::GetInstance().DumpState(request->writer, request->reason);
   return true;
}

// Appends to the three lists without clearing them: a record for each usable VM of the local host,
// an Added record for each of its datastores, and a record for every known host, remote ones
// included. All are collected under one hold of the lock, so the lists agree with each other.
void InventoryManagerImpl::GetAllState(VmChangeList& vmChanges, DsChangeList& dsChanges, HostChangeList& hostChanges)
{
   // Also called with the lock held, by the role change.
   const bool lockHere = !inventoryLock->IsLockedByCurrentThread();
   // Filled only when this call takes the lock itself. The lock is then released on return, while
   // a caller that already had it keeps it.
   std::optional<YoxMutex::ScopedLock> hold;
   if (lockHere) {
      hold.emplace(inventoryLock.Get());
   }
   VmList localVms;
   // kLockHeld is true on both paths by now, as the lock was taken either by the caller or just
   // above.
   GetVmsOfHost(kLocalHostKey, localVms, kLockHeld);
   for (const Ref<Vm>& vm : localVms) {
      // An absent connection state counts as connected. A VM that is not connected is still
      // reported if it is powered on here and has numCpu set: with POWERED_ON and 4 CPUs it
      // passes, while without numCpu, or without a local power state, it is skipped.
      const bool connected = !vm->connectionState || *vm->connectionState == 0;
      if (!connected) {
         const bool poweredOnHere = vm->localPowerState && *vm->localPowerState == POWERED_ON;
         if (!poweredOnHere || !vm->numCpu) {
            InvtLog(LOG_VERBOSE, "[InventoryManagerImpl::GetAllState] skipping VM %1 since it is invalid and %2",
                    vm->id, poweredOnHere ? "the cached numCpu property is invalid" : "is not powered on");
            continue;
         }
      }
      vmChanges.emplace_back(new Notifications::VmStateChange(*vm));
   }

   const bool vrekEnabled = IsVrekEnabled();
   DatastoreList localDatastores;
   GetDatastoresOfHost(kLocalHostKey, localDatastores, kLockHeld);
   for (const Ref<Datastore>& datastore : localDatastores) {
      Ref<Notifications::DsStateChange> change(new Notifications::DsStateChange(
         datastore->id, Notifications::DsStateChange::Added, datastore->datastoreType, datastore->headPartitionPath));
      // Belonging to the host does not mean that the datastore can be reached. Accessibility comes
      // from the separate accessibleHosts set, so an Added record can carry false here.
      change->accessible = datastore->accessibleHosts.count(kLocalHostKey) != 0;
      change->kelpdMoId = datastore->moId;
      // Without this feature lodexType is left as the constructor set it.
      if (vrekEnabled) {
         change->lodexType = datastore->LodexDsType;
      }
      dsChanges.push_back(change);
   }

   for (const auto& entry : hosts) {
      const Host& host = *entry.second;
      Ref<Notifications::HostStateChange> change(new Notifications::HostStateChange(entry.first, host.state));
      change->reservedMem = host.reservedMem;
      change->reservedCpu = host.reservedCpu;
      change->unreservedMem = host.unreservedMem;
      change->unreservedCpu = host.unreservedCpu;
      change->cpuLoadMHz = host.cpuLoadMHz;
      change->memLoadMB = host.memLoadMB;
      change->kelpdHttpPort = host.kelpdHttpPort;
      change->cpuFrequencyHz = host.cpuFrequencyHz;
      change->numCpuCores = host.numCpuCores;
      change->totalMemoryBytes = host.totalMemoryBytes;
      // The record describes a host as it stands and not an event, so both event flags are
      // cleared.
      change->removed = false;
      change->capacityIncreased = false;
      change->dvsSwitchInfoMap = host.proxySwitches;
      change->xyqNetworkInfoMap = host.opaqueNetworks;
      change->physicalNicInfoMap = host.physicalNics;
      change->version = host.version;
      change->maxVm.emplace(host.maxVm);
      change->maxVCpu.emplace(host.maxVCpu);
      change->inMaintenanceMode = Notifications::MakeTriState(host.inMaintenanceMode);
      hostChanges.push_back(change);
   }
}

} // namespace Inventory
} // namespace Ivex
