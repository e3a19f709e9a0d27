/*
 * Turns the host agent's property updates for VMs into inventory change records. Notify looks each
 * VM object up in moIdToPath_: a leaving VM yields a removal record, an unknown one is read in
 * full over HalVm by AddVm, and a known one has its changes sorted by property path in
 * ProcessKnownVm. The records gather in a Batch and go to side_ when the loop ends, while
 * questions and removals of unknown VMs go there at once. lock_ guards the map and is not held
 * while the host agent is asked.
 */
#include "agent/inventory/hal/HalVmMonitor.h"

#include <functional>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDsMonitor.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/notifications/ExecutionInterrupt.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/Notification.h"
#include "agent/notifications/VmAppStateChange.h"
#include "agent/notifications/VmHeartbeatStateChange.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxMutex.h"
#include "lattix/main/Format.h"
#include "lattix/main/Writer.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Ivex {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::ExecutionInterrupt;
using Notifications::InvtLog;
using Notifications::Notification;
using Plexo::Core::PropertyCollector;

namespace {

// The one dump reason DumpState writes for; with another it returns before taking the lock.
constexpr int32_t kUserDump = 0;
constexpr int32_t kPoweredOn = Inventory::POWERED_ON;
constexpr int32_t kPoweredOff = Inventory::POWERED_OFF;

bool HasPrefix(const std::string& path, const char* prefix)
{
   return Plexo::PropertyPath::HasPrefix(path, prefix);
}

// The value's index in that enumeration; a value of another type throws
// the type-mismatch error.
template <class E>
int32_t EnumIndex(Plexo::Any* value)
{
   // The narrowed pointer is used unchecked, so callers rule out a null value first, as the power
   // state, fault tolerance and heartbeat handlers do.
   return static_cast<int32_t>(Plexo::NarrowToType<Plexo::Primitive<E>>(value)->GetValue());
}

template <class E>
Plexo::EnumType* EnumTypeOf()
{
   return static_cast<Plexo::EnumType*>(Plexo::StaticType<E>::Get());
}

std::string ValueText(Plexo::Any* value)
{
   return value == nullptr ? std::string("(null)") : value->ToString();
}

std::string ValueName(Plexo::Any* value)
{
   // Enum values give their value name, strings their bare text and booleans true or false; what
   // is left, null included, goes to ValueText.
   if (value != nullptr) {
      if (auto* type = dynamic_cast<Plexo::EnumType*>(value->GetType())) {
         return type->ToString(value);
      }
      if (auto* text = dynamic_cast<Plexo::Primitive<std::string>*>(value)) {
         return text->GetValue();
      }
      if (auto* flag = dynamic_cast<Plexo::Primitive<bool>*>(value)) {
         return flag->GetValue() ? "true" : "false";
      }
   }
   return ValueText(value);
}

// Runs one change's step; a value of a type the step does not take rejects
// that change alone.
bool Rejecting(const std::string& name, const std::string& vmId, Plexo::Any* value, const std::function<bool()>& step)
{
   // Only a type mismatch is caught here; other exceptions pass on to the caller. The false result
   // means this change does not raise the caller's flag, while a flag raised by an earlier change
   // stays raised.
   try {
      return step();
   } catch (const Lattix::TypeMismatchException&) {
      InvtLog(LOG_ERROR, "Ignoring invalid value %1 of %2 for vm %3", ValueText(value), name, vmId);
      return false;
   }
}

void SetRuntimeFields(Zeb::Vm::RuntimeInfo* runtime, Notifications::VmStateChange& change)
{
   // Every power state other than poweredOn is recorded as kPoweredOff, so a suspended VM counts
   // as off too.
   change.pwrState = runtime->GetPowerState() == Zeb::VirtualMachine::PowerState::poweredOn ? kPoweredOn
                                                                                              : kPoweredOff;
   change.ftState = static_cast<int32_t>(runtime->GetFaultToleranceState());
   change.cnxState = static_cast<int32_t>(runtime->GetConnectionState());
}

// The inventory manager of the process and the host connection's managers.
class DefaultSide final : public HalVmMonitorSide {
public:
   void QueueVmChanges(const VmChangeList& changes) override
   {
      // Without an inventory manager the records are dropped silently; the other queue methods of
      // this class do the same.
      if (Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl()) {
         manager->QueueVmChanges(changes);
      }
   }
   void QueueVmHeartbeatChanges(const HeartbeatChangeList& changes) override
   {
      if (Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl()) {
         manager->QueueVmHeartbeatChanges(changes);
      }
   }
   void QueueVmAppStateChanges(const AppChangeList& changes) override
   {
      if (Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl()) {
         manager->QueueVmAppStateChanges(changes);
      }
   }
   void QueueExecutionInterrupt(const Ref<Notification<ExecutionInterrupt>>& notification) override
   {
      if (Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl()) {
         manager->QueueExecutionInterrupt(notification);
      }
   }
   bool IsPoweredOn(const std::string& vmId, bool local) override
   {
      Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl();
      if (!manager) {
         return false;
      }
      // The inventory lock is held over both the lookup and the reads of the entry's fields below.
      YoxMutex::ScopedLock hold(manager->inventoryLock.Get());
      Ref<Inventory::Vm> vm = manager->LookupEntry(vmId);
      if (!vm) {
         return false;
      }
      if (local) {
         // An unset local power state counts as not on, as does a VM the inventory does not have.
         return vm->localPowerState && *vm->localPowerState == kPoweredOn;
      }
      return vm->powerState == kPoweredOn;
   }
   bool HasVm(const std::string& vmId) override
   {
      Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl();
      Ref<Inventory::Vm> vm;
      return manager && manager->GetVmCopy(vmId, vm) && vm;
   }
   Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> GetDvsManager() override
   {
      return HalCnx::GetManagers().hostDvsManager;
   }
};

OvoInvtHost::Detail::InstanceSlot<HalVmMonitor, HalVmMonitorImpl>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalVmMonitor, HalVmMonitorImpl> slot;
   return slot;
}

} // namespace

HalVmMonitor& HalVmMonitor::GetInstance()
{
   return Slot().Get();
}

void HalVmMonitor::SetInstance(HalVmMonitor* monitor)
{
   Slot().Set(monitor);
}

HalVmMonitorSide& HalVmMonitorSide::GetDefault()
{
   // Allocated once and never deleted, so a monitor that keeps a reference to it can still use it
   // while static objects are destroyed at exit.
   static DefaultSide* side = new DefaultSide;
   return *side;
}

// The records of one batch, queued at its end.
struct HalVmMonitorImpl::Batch {
   HalVmMonitorSide::VmChangeList vms;
   HalVmMonitorSide::HeartbeatChangeList heartbeats;
   HalVmMonitorSide::AppChangeList apps;
};

// side_ is a reference, so a side passed in must outlive the monitor; null selects the
// process-wide default.
HalVmMonitorImpl::HalVmMonitorImpl(HalVmMonitorSide* side)
   : side_(side != nullptr ? *side : HalVmMonitorSide::GetDefault()), lock_(new YoxMutex("HalVmMonitor", 6))
{
}

HalVmMonitorImpl::~HalVmMonitorImpl() = default;

// With the map empty, the next update of each VM that stays takes the unknown path in Notify and
// is read in full again by AddVm. A VM that leaves before that is reported as an interrupt and not
// as a removal record.
void HalVmMonitorImpl::Clear()
{
   YoxMutex::ScopedLock hold(lock_.Get());
   moIdToPath_.clear();
}

void HalVmMonitorImpl::DumpState(Lattix::Writer* writer, int32_t reason)
{
   if (reason != kUserDump) {
      return;
   }
   // The lock stays held while the map is written out, so the count in the heading matches the
   // lines below it.
   YoxMutex::ScopedLock hold(lock_.Get());
   Lattix::FormatToWriter(writer, "\nHalVmMonitor state\n");
   Lattix::FormatToWriter(writer, "moIdToPath (%1)\n", static_cast<int32_t>(moIdToPath_.size()));
   for (const auto& entry : moIdToPath_) {
      Lattix::FormatToWriter(writer, "\t%1 -> %2\n", entry.first, entry.second);
   }
}

// Works through the objects in order and queues each non-empty list once at the end. For example,
// a batch with a known VM leaving, a new VM that AddVm accepts and a known VM with just a valid
// guest.appState gives two VM records, one heartbeat record and two app records, sent in three
// calls.
void HalVmMonitorImpl::Notify(const Ref<ObjectUpdates>& updates)
{
   Batch batch;
   Plexo::ManagedObjectType* vmType =
      static_cast<Plexo::ManagedObjectType*>(Zeb::VirtualMachine::GetStaticType());
   for (int32_t i = 0; updates && i < updates->GetLength(); ++i) {
      PropertyCollector::ObjectUpdate* update = updates->GetAt(i);
      Plexo::MoRef* object = update->GetObj();
      // Objects that are null, have no managed type or are not VMs are passed over, so the code
      // below can rely on a VM reference.
      if (object == nullptr || object->GetManagedType() == nullptr ||
          !object->GetManagedType()->IsSubtypeOf(vmType)) {
         continue;
      }
      const std::string moId = object->GetId();
      // Tested ahead of the map lookup below, because RemoveVm does its own lookup and erase under
      // the lock.
      if (update->GetKind() == PropertyCollector::ObjectUpdate::Kind::leave) {
         Ref<VmChange> removed;
         if (RemoveVm(moId, removed)) {
            batch.vms.push_back(removed);
         }
         continue;
      }
      std::string vmId;
      bool known = false;
      {
         // The path is copied out and the lock released at the end of this block, so the calls to
         // the host agent further on do not run under lock_.
         YoxMutex::ScopedLock hold(lock_.Get());
         auto found = moIdToPath_.find(moId);
         if (found != moIdToPath_.end()) {
            known = true;
            vmId = found->second;
         }
      }
      // The changes carried by the update are not read for an unknown VM, since AddVm fetches
      // config, runtime, guest and storage values itself. When AddVm fails, the id stays out of
      // the map and the VM's next update tries again.
      if (!known) {
         Ref<VmChange> vmChange;
         Ref<HeartbeatChange> hbChange;
         Ref<AppChange> appChange;
         if (AddVm(moId, vmChange, hbChange, appChange)) {
            batch.vms.push_back(vmChange);
            batch.heartbeats.push_back(hbChange);
            batch.apps.push_back(appChange);
            InvtLog(LOG_VERBOSE, "Adding new vm: vmPath=%1, moId=%2", vmChange->id, moId);
            YoxMutex::ScopedLock hold(lock_.Get());
            // From here on the VM counts as known. Its later changes and its removal record use
            // this stored path without resolving it again.
            moIdToPath_[moId] = vmChange->id;
         }
         continue;
      }
      ProcessKnownVm(update, moId, vmId, batch);
   }
   if (!batch.vms.empty()) {
      side_.QueueVmChanges(batch.vms);
   }
   if (!batch.heartbeats.empty()) {
      side_.QueueVmHeartbeatChanges(batch.heartbeats);
   }
   if (!batch.apps.empty()) {
      side_.QueueVmAppStateChanges(batch.apps);
   }
}

void HalVmMonitorImpl::ProcessKnownVm(PropertyCollector::ObjectUpdate* update, const std::string& moId,
                                      const std::string& vmId, Batch& batch)
{
   // All three records are prepared up front under the same VM id, but a record is put in the
   // batch only if its flag was raised by at least one change.
   Ref<VmChange> vmChange(new VmChange(vmId));
   vmChange->moId = moId;
   Ref<HeartbeatChange> hbChange(new HeartbeatChange(vmId));
   Ref<AppChange> appChange(new AppChange(vmId, std::nullopt));
   bool vmChanged = false;
   bool hbChanged = false;
   bool appChanged = false;
   Plexo::DataArray<PropertyCollector::Change>* changes = update->IsSetChangeSet() ? update->GetChangeSet() : nullptr;
   for (int32_t i = 0; changes != nullptr && i < changes->GetLength(); ++i) {
      PropertyCollector::Change* change = changes->GetAt(i);
      const std::string& name = change->GetName();
      // An unset value reaches the handlers as null. Its meaning differs by property: some reject
      // it, while the clean power-off flag takes it as having no value.
      Plexo::Any* value = change->IsSetVal() ? change->GetVal() : nullptr;
      InvtLog(LOG_TRIVIA, "Received propertyPath %1 with op %2 for vm %3: value=%4", name,
              static_cast<int32_t>(change->GetOp()), moId, ValueText(value));
      // The order of these tests matters: the specific paths must come before the general prefixes
      // "runtime" and "config", which would match them as well. So "config.ftInfo" reaches
      // HandleFtInfo, and "runtime.powerState", matched by nothing earlier, falls to
      // HandleRuntime.
      if (HasPrefix(name, "config.cpuAllocation") || HasPrefix(name, "config.memoryAllocation")) {
         // The handler stands to the left of ||, here and in the branches below, so it runs even
         // when the flag is already true. With the operands swapped, a second change in the same
         // update would be skipped.
         vmChanged = HandleAllocation(name, value, *vmChange) || vmChanged;
      } else if (HasPrefix(name, "runtime.onlineStandby")) {
         // The cast of a null value gives null too, so a missing flag is logged and ignored like
         // one of a wrong type.
         auto* flag = dynamic_cast<Plexo::Primitive<bool>*>(value);
         if (flag != nullptr) {
            hbChange->onlineStandby = Notifications::MakeTriState(flag->GetValue());
            hbChanged = true;
         } else {
            InvtLog(LOG_ERROR, "Ignoring invalid online standby value: %1, propPath: %2, VmId: %3, cfgPath: %4",
                    ValueText(value), name, moId, vmId);
         }
      } else if (name == "runtime.question") {
         // A question of another type leaves Notify.
         HandleRuntime(moId, vmId, name, value, *vmChange);
      } else if (HasPrefix(name, "runtime")) {
         vmChanged = Rejecting(name, vmId, value, [&] { return HandleRuntime(moId, vmId, name, value, *vmChange); }) ||
                     vmChanged;
      } else if (HasPrefix(name, "config.ftInfo")) {
         vmChanged = HandleFtInfo(moId, vmId, name, value, *vmChange) || vmChanged;
      } else if (HasPrefix(name, "config.pmemFailoverEnabled")) {
         vmChanged = HandlePmemFailover(moId, value, *vmChange) || vmChanged;
      } else if (HasPrefix(name, "config")) {
         vmChanged = HandleConfig(moId, vmId, name, value, *vmChange) || vmChanged;
      } else if (HasPrefix(name, "guestHeartbeatStatus")) {
         hbChanged = Rejecting(name, vmId, value, [&] { return HandleGuestHeartbeat(value, *hbChange); }) || hbChanged;
      } else if (HasPrefix(name, "guest.guestKernelCrashed")) {
         if (Rejecting(name, vmId, value, [&] { return HandleGuestKernelCrashed(moId, value, *hbChange); })) {
            InvtLog(LOG_VERBOSE, "VM %1: Updated GuestKernelCrashed!", moId);
            hbChanged = true;
         }
      } else if (HasPrefix(name, "guest.toolsStatus")) {
         hbChanged = HandleToolsStatus(moId, vmId, name, value, *hbChange) || hbChanged;
      } else if (HasPrefix(name, "guest.appHeartbeatStatus")) {
         // A null value leaves status unset, which SetAppHeartbeatStatus ignores; the last app
         // heartbeat status therefore stays in force.
         hbChanged = Rejecting(name, vmId, value, [&] {
                        std::optional<std::string> status;
                        if (value != nullptr) {
                           status = Plexo::NarrowToType<Plexo::Primitive<std::string>>(value)->GetValue();
                        }
                        return SetAppHeartbeatStatus(status, *hbChange);
                     }) ||
                     hbChanged;
      } else if (HasPrefix(name, "guest.appState")) {
         appChanged = Rejecting(name, vmId, value, [&] {
                         std::optional<std::string> state;
                         if (value != nullptr) {
                            state = Plexo::NarrowToType<Plexo::Primitive<std::string>>(value)->GetValue();
                         }
                         return SetAppState(state, *appChange);
                      }) ||
                      appChanged;
      } else if (name == "guest") {
         // Of a whole guest object just the app heartbeat status is used; tools status, app state
         // and the kernel crash flag are taken from their own property paths.
         std::optional<std::string> status;
         if (value != nullptr) {
            Zeb::Vm::GuestInfo* guest = Plexo::NarrowToType<Zeb::Vm::GuestInfo>(value);
            if (guest->IsSetAppHeartbeatStatus()) {
               status = guest->GetAppHeartbeatStatus();
            }
         }
         hbChanged = SetAppHeartbeatStatus(status, *hbChange) || hbChanged;
      } else if (name == "storage.perDatastoreUsage") {
         // There is no configuration at hand for a single change, so null goes in its place, where
         // AddVm passes the one it has read.
         vmChanged = HandleDatastoreUsage(name, value, nullptr, *vmChange) || vmChanged;
      } else if (HasPrefix(name, "storage.perDatastoreUsage")) {
         // Not sent by the host agent: the one change is refused.
         InvtLog(LOG_ERROR, "Ignoring unexpected property %1 for vm %2", name, vmId);
      }
   }
   if (vmChanged) {
      batch.vms.push_back(vmChange);
   }
   if (hbChanged) {
      batch.heartbeats.push_back(hbChange);
   }
   if (appChanged) {
      batch.apps.push_back(appChange);
   }
}

// Builds the three first records of a VM from separate host calls. A failed config, runtime,
// overhead, heartbeat or storage call gives up the whole VM with false, whereas a failed summary
// call or invalid fault tolerance data is just logged. The caller owns the step of entering the VM
// in the map.
bool HalVmMonitorImpl::AddVm(const std::string& moId, Ref<VmChange>& vmChange, Ref<HeartbeatChange>& hbChange,
                             Ref<AppChange>& appChange)
{
   InvtLog(LOG_TRIVIA, "Adding vm %1", moId);
   HalVm& halVm = HalVm::GetInstance();
   Ref<Zeb::Vm::ConfigInfo> config;
   Ref<Zeb::Vm::RuntimeInfo> runtime;
   try {
      Ref<Plexo::Any> value;
      halVm.GetConfig(moId, value);
      // A null config is not an error: the VM is then identified through its summary and added
      // without the values that come from the configuration.
      config = Plexo::NarrowToType<Zeb::Vm::ConfigInfo>(value.Get());
      halVm.GetRuntime(moId, runtime);
   } catch (const Lattix::Exception& error) {
      InvtLog(LOG_WARNING, "Failed to get config for vm %1: %2. Ignoring vm", moId, error);
      return false;
   }

   std::string vmId;
   if (config) {
      // The datastore URLs are handed over before ResolveDatastorePath runs below; keep that
      // order. A config without URLs passes null.
      HalDsMonitor::GetInstance().UpdateDatastoreUrls(config->IsSetDatastoreUrl() ? config->GetDatastoreUrl()
                                                                                   : nullptr);
      Zeb::Vm::FileInfo* files = config->GetFiles();
      if (files != nullptr) {
         vmId = Inventory::ResolveDatastorePath(files->GetVmPathName(), true);
      }
   } else {
      InvtLog(LOG_INFO, "Vm config for %1 is null - trying to get cfgPath from summary", moId);
      Ref<Zeb::Vm::Summary> summary;
      try {
         halVm.GetSummary(moId, summary);
      } catch (const Lattix::Exception& error) {
         InvtLog(LOG_ERROR, "Failed to get summary for vm %1: %2", moId, error);
         // A failed summary call ends in the same place as a missing summary: vmId stays empty and
         // the VM is given up below.
         summary = nullptr;
      }
      if (summary && summary->GetConfig() != nullptr) {
         vmId = Inventory::ResolveDatastorePath(summary->GetConfig()->GetVmPathName(), false);
      }
   }
   // The resolved path is the id of all three records and the value kept in moIdToPath_, so a VM
   // without one cannot be tracked.
   if (vmId.empty()) {
      InvtLog(LOG_ERROR, "Unable to determine cfg path for %1 - ignoring vm", moId);
      return false;
   }

   InvtLog(LOG_TRIVIA, "Vm hostVmId=%1 vmLocalPath=%2", moId, vmId);
   Ref<VmChange> change(new VmChange(vmId));
   change->moId = moId;
   // A null runtime counts as not powered on: no overhead is asked for and the record's state
   // fields stay as constructed.
   const bool poweredOn = runtime && runtime->GetPowerState() == Zeb::VirtualMachine::PowerState::poweredOn;
   if (runtime) {
      SetRuntimeFields(runtime.Get(), *change);
      // Written whether or not the runtime has the flag. HandleRuntime differs: for a whole
      // runtime object it touches the field only when the flag is set.
      change->cleanPwrOff = runtime->IsSetCleanPowerOff() ? std::optional<bool>(runtime->GetCleanPowerOff())
                                                          : std::optional<bool>();
   }
   if (config) {
      std::optional<int64_t> overhead;
      // The overhead is determined just for a VM that is already on. For one that is off,
      // HandleRuntime does it when the power state changes.
      if (poweredOn) {
         try {
            GetStaticMemOverhead(vmId, config.Get(), overhead);
         } catch (const Lattix::Exception& error) {
            InvtLog(LOG_WARNING, "Failed to get runtime for vm %1 (%2): %3. Ignoring vm", vmId, moId, error);
            return false;
         }
      }
      if (Zeb::ResourceAllocationInfo* memory = config->GetMemoryAllocation()) {
         change->memRes = memory->IsSetReservation() ? std::optional<int64_t>(memory->GetReservation())
                                                     : std::optional<int64_t>();
      }
      if (Zeb::ResourceAllocationInfo* cpu = config->GetCpuAllocation()) {
         change->cpuRes = cpu->IsSetReservation() ? std::optional<int64_t>(cpu->GetReservation())
                                                  : std::optional<int64_t>();
      }
      // The field is left alone when no estimate came back.
      if (overhead) {
         change->overhead = overhead;
      }
      // Bad fault tolerance data does not stop the VM from being added; the failure is logged and
      // the remaining fields are still filled.
      if (!FillFtInfo(vmId, config->GetFtInfo(), *change)) {
         InvtLog(LOG_ERROR, "Invalid ftInfo for vm %1 with host vmid (%2)", vmId, moId);
      }
      Zeb::Vm::VirtualHardware* hardware = config->GetHardware();
      // Called even without hardware or devices, with null standing for the missing list.
      UpdateNetworkBacking(hardware != nullptr && hardware->IsSetDevice() ? hardware->GetDevice() : nullptr,
                           *change);
      if (hardware != nullptr) {
         change->numCpu = hardware->GetNumCPU();
         change->configuredMemoryMB = hardware->GetMemoryMB();
      }
      // An unset property leaves the tri-state field as constructed, which keeps "not reported"
      // apart from an explicit false.
      if (config->IsSetPmemFailoverEnabled()) {
         InvtLog(LOG_VERBOSE, "[pmem-ha] Setting pMem failover enabled to %1 for %2 with host vmid (%3)",
                 config->GetPmemFailoverEnabled(), vmId, moId);
         change->pmemFailoverEnabled = Notifications::MakeTriState(config->GetPmemFailoverEnabled());
      }
      int32_t agentVmType = GetAgentVmType(config.Get(), vmId);
      change->agentVmType = std::optional<int32_t>(agentVmType);
      InvtLog(LOG_VERBOSE,
              "[jemt-ha] Check for JEMT attribute returned %1 for VM %2 with host vmid (%3) while adding VM.",
              agentVmType, vmId, moId);
   }

   // These starting values matter: for a VM without guest data, GetGuestHeartbeatInfo leaves the
   // four optional fields as given, so they must start out unset.
   Zeb::ManagedEntity::Status guestStatus = Zeb::ManagedEntity::Status::gray;
   std::optional<std::string> appHeartbeatStatus;
   std::optional<int32_t> toolsStatus;
   std::optional<std::string> appState;
   std::optional<bool> guestKernelCrashed;
   try {
      halVm.GetGuestHeartbeatInfo(moId, guestStatus, appHeartbeatStatus, toolsStatus, appState, guestKernelCrashed);
   } catch (const Lattix::Exception& error) {
      InvtLog(LOG_WARNING, "Failed to get heartbeat status for vm %1 (%2): %3. Ignoring vm", vmId, moId, error);
      return false;
   }
   Ref<HeartbeatChange> heartbeat(new HeartbeatChange(vmId));
   heartbeat->guestHB = static_cast<int32_t>(guestStatus);
   // The result is ignored on purpose of the flow here: a new VM's heartbeat record is queued in
   // any case, and a missing or unknown status merely leaves appHB as constructed.
   SetAppHeartbeatStatus(appHeartbeatStatus, *heartbeat);
   heartbeat->toolsStatus = toolsStatus;
   if (guestKernelCrashed) {
      heartbeat->guestKernelCrashed = Notifications::MakeTriState(*guestKernelCrashed);
   }
   Ref<AppChange> app(new AppChange(vmId, std::nullopt));
   SetAppState(appState, *app);

   Ref<Zeb::Vm::StorageInfo> storage;
   try {
      halVm.GetStorage(moId, storage);
   } catch (const Lattix::Exception& error) {
      InvtLog(LOG_WARNING, "Failed to get storage info for vm %1 (%2): %3. Ignoring vm", vmId, moId, error);
      return false;
   }
   // A null storage object is accepted and adds no datastore usage; only a failing call gives up
   // the VM.
   if (storage) {
      HandleDatastoreUsage("storage.perDatastoreUsage",
                           storage->IsSetPerDatastoreUsage() ? storage->GetPerDatastoreUsage() : nullptr,
                           config.Get(), *change);
   }
   // The output references are assigned only after the last step that can return false, so a
   // failed call leaves the caller's references untouched.
   vmChange = change;
   hbChange = heartbeat;
   appChange = app;
   return true;
}

// Returns true with a removal record for a known VM. For an unknown one it returns false, and an
// interrupt marked as removed goes out instead, so the departure is still reported.
bool HalVmMonitorImpl::RemoveVm(const std::string& moId, Ref<VmChange>& vmChange)
{
   InvtLog(LOG_VERBOSE, "Removing vm %1", moId);
   if (moId.empty()) {
      // Any text is an id on the wire: an empty one is refused, not fatal.
      OvoInvtHost::ThrowHostCommunication("A VM left the VM filter with an empty id");
   }
   // Lookup and erase happen under one hold of the lock, so the entry cannot change between them.
   // The hold lasts to the end of the method and so also covers the queueing of the interrupt
   // below.
   YoxMutex::ScopedLock hold(lock_.Get());
   auto found = moIdToPath_.find(moId);
   if (found != moIdToPath_.end()) {
      // The stored path must be read before the erase, which invalidates the iterator.
      vmChange = new VmChange(found->second);
      vmChange->removed = 1;
      moIdToPath_.erase(found);
      return true;
   }
   InvtLog(LOG_WARNING, "Vm %1 is not in inventory", moId);
   // The path of an unknown VM cannot be told, so the VM id is empty and moId alone identifies it.
   Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt(std::string()));
   interrupt->moId = moId;
   interrupt->removed = true;
   side_.QueueExecutionInterrupt(Ref<Notification<ExecutionInterrupt>>(new Notification<ExecutionInterrupt>(interrupt)));
   return false;
}

// Handles the whole runtime object as well as single fields below it, and returns true when the VM
// record was filled and should be queued. A value of a wrong type throws from the narrowing calls,
// which Notify's branch for general runtime paths turns into a logged rejection.
bool HalVmMonitorImpl::HandleRuntime(const std::string& moId, const std::string& vmId, const std::string& name,
                                     Plexo::Any* value, VmChange& change)
{
   if (name == "runtime") {
      Zeb::Vm::RuntimeInfo* runtime = Plexo::NarrowToType<Zeb::Vm::RuntimeInfo>(value);
      if (runtime == nullptr) {
         InvtLog(LOG_ERROR, "Ignoring invalid value %1 of %2 for vm %3", ValueText(value), name, vmId);
         return false;
      }
      std::optional<int64_t> overhead;
      // The overhead is worked out only on the change to on. With the host reporting poweredOn and
      // the inventory's local state unset or off it is calculated; with the local state already on
      // the step is skipped.
      if (runtime->GetPowerState() == Zeb::VirtualMachine::PowerState::poweredOn &&
          !side_.IsPoweredOn(vmId, true)) {
         CalcVmStaticMemOverhead(vmId, moId, overhead);
      }
      SetRuntimeFields(runtime, change);
      if (runtime->IsSetCleanPowerOff()) {
         change.cleanPwrOff = std::optional<bool>(runtime->GetCleanPowerOff());
      }
      if (overhead) {
         change.overhead = overhead;
      }
      return true;
   }
   if (name == "runtime.powerState") {
      if (value == nullptr) {
         InvtLog(LOG_ERROR, "Ignoring invalid value %1 of %2 for vm %3", ValueText(value), name, vmId);
         return false;
      }
      const bool poweredOn = EnumIndex<Zeb::VirtualMachine::PowerState>(value) ==
                             static_cast<int32_t>(Zeb::VirtualMachine::PowerState::poweredOn);
      change.pwrState = poweredOn ? kPoweredOn : kPoweredOff;
      // This check asks for the entry's powerState, whereas the whole-object branch above asks for
      // localPowerState. The result is also assigned here even when the estimate is empty.
      if (poweredOn && !side_.IsPoweredOn(vmId, false)) {
         std::optional<int64_t> overhead;
         CalcVmStaticMemOverhead(vmId, moId, overhead);
         change.overhead = overhead;
      }
      return true;
   }
   if (name == "runtime.faultToleranceState") {
      if (value == nullptr) {
         InvtLog(LOG_ERROR, "Ignoring invalid value %1 of %2 for vm %3", ValueText(value), name, vmId);
         return false;
      }
      change.ftState = EnumIndex<Zeb::VirtualMachine::FaultToleranceState>(value);
      return true;
   }
   if (name == "runtime.cleanPowerOff") {
      // Null is a valid value for this property and clears the flag, unlike the power and fault
      // tolerance states, where it is rejected.
      if (value == nullptr) {
         change.cleanPwrOff = std::optional<bool>();
      } else {
         change.cleanPwrOff = std::optional<bool>(Plexo::NarrowToType<Plexo::Primitive<bool>>(value)->GetValue());
      }
      return true;
   }
   if (name == "runtime.question") {
      // False because the question travels as its own interrupt and puts nothing in the VM record.
      HandleVmQuestion(vmId, value);
      return false;
   }
   if (name == "runtime.connectionState") {
      // The type is checked by hand and not through EnumIndex, so a wrong type is logged here and
      // does not throw. Null and non-enum values stop at the first check, enums of another type at
      // the second.
      auto* type = value != nullptr ? dynamic_cast<Plexo::EnumType*>(value->GetType()) : nullptr;
      if (type == nullptr) {
         InvtLog(LOG_WARNING, "Connection state update is corrupted (not ENUM). Ingore");
         return false;
      }
      if (type != EnumTypeOf<Zeb::VirtualMachine::ConnectionState>()) {
         InvtLog(LOG_ERROR, "Ignoring invalid connection state: %1", ValueName(value));
         return false;
      }
      change.cnxState = type->GetIndexOf(value);
      return true;
   }
   // Runtime paths without a branch above are ignored without a log entry.
   return false;
}

void HalVmMonitorImpl::HandleVmQuestion(const std::string& vmId, Plexo::Any* value)
{
   // Null means there is no question to pass on, so nothing is queued.
   if (value == nullptr) {
      return;
   }
   if (!side_.HasVm(vmId)) {
      InvtLog(LOG_ERROR, "[HandleVmQuestion] Vm %1 does not exist in the inventory", vmId);
      return;
   }
   Ref<ExecutionInterrupt> interrupt(new ExecutionInterrupt(vmId));
   // Narrowed before the interrupt is queued, so a value of another type throws and nothing goes
   // out.
   interrupt->question = Plexo::NarrowToType<Zeb::Vm::QuestionInfo>(value);
   side_.QueueExecutionInterrupt(Ref<Notification<ExecutionInterrupt>>(new Notification<ExecutionInterrupt>(interrupt)));
}

bool HalVmMonitorImpl::HandleGuestHeartbeat(Plexo::Any* value, HeartbeatChange& change)
{
   // A null value is stored as index 0 and still counts as a change, so the loss of the status
   // reaches the inventory.
   change.guestHB = value == nullptr ? 0 : EnumIndex<Zeb::ManagedEntity::Status>(value);
   return true;
}

bool HalVmMonitorImpl::HandleGuestKernelCrashed(const std::string& moId, Plexo::Any* value, HeartbeatChange& change)
{
   if (value == nullptr) {
      // The field is set to false, yet the result is false too: a null value alone does not queue
      // a record, but the cleared flag goes along when another change in the same update does.
      change.guestKernelCrashed = Notifications::MakeTriState(false);
      return false;
   }
   bool crashed = Plexo::NarrowToType<Plexo::Primitive<bool>>(value)->GetValue();
   change.guestKernelCrashed = Notifications::MakeTriState(crashed);
   InvtLog(LOG_VERBOSE, "GuestKernelCrashed is %1 for VM %2", crashed, moId);
   return true;
}

bool HalVmMonitorImpl::HandleToolsStatus(const std::string& moId, const std::string& vmId, const std::string& name,
                                         Plexo::Any* value, HeartbeatChange& change)
{
   if (value == nullptr) {
      return false;
   }
   auto* type = dynamic_cast<Plexo::EnumType*>(value->GetType());
   // A value that is not an enum gives a null type here, so this one comparison rejects both
   // non-enums and enums of another type.
   if (type != EnumTypeOf<Zeb::Vm::GuestInfo::ToolsStatus>()) {
      InvtLog(LOG_ERROR, "Ignoring invalid tools status: %1, propPath: %2, VmId: %3, cfgPath: %4", ValueName(value),
              name, moId, vmId);
      return false;
   }
   change.toolsStatus = type->GetIndexOf(value);
   return true;
}

bool HalVmMonitorImpl::SetAppHeartbeatStatus(const std::optional<std::string>& status, HeartbeatChange& change)
{
   // The status arrives as text and is matched by name against the enumeration. Unset, empty and
   // unknown texts return false and leave appHB as it was, so one bad status does not overwrite a
   // good one set earlier in the same update.
   if (!status) {
      InvtLog(LOG_TRIVIA, "Optional application status field has no value, ignoring...");
      return false;
   }
   if (status->empty()) {
      InvtLog(LOG_WARNING, "Ignoring empty app heartbeat status");
      return false;
   }
   try {
      change.appHB = EnumTypeOf<Zeb::VirtualMachine::AppHeartbeatStatusType>()->GetValueIndex(*status);
   } catch (const Lattix::InvalidArgumentException&) {
      InvtLog(LOG_ERROR, "Ignoring invalid app heartbeat status: %1", *status);
      return false;
   }
   return true;
}

bool HalVmMonitorImpl::SetAppState(const std::optional<std::string>& state, AppChange& change)
{
   if (!state) {
      InvtLog(LOG_TRIVIA, "Optional application state field has no value, ignoring...");
      return false;
   }
   if (state->empty()) {
      InvtLog(LOG_WARNING, "Ignoring empty app state");
      return false;
   }
   // GetValueIndex throws for a name the enumeration lacks; catching it here keeps an unknown
   // state from ending the whole update, and appState stays as it was.
   try {
      change.appState = EnumTypeOf<Zeb::Vm::GuestInfo::AppStateType>()->GetValueIndex(*state);
   } catch (const Lattix::InvalidArgumentException&) {
      InvtLog(LOG_WARNING, "Ignoring unknown app state: %1", *state);
      return false;
   }
   return true;
}

} // namespace Ivex
