// The failover action's reconfiguration for this host (shares, location id,
// recreated persistent-memory devices) and its distributed-switch ports.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/common/OvoUtil.h"
#include "agent/execution/ExecutionLog.h"
#include "agent/execution/FailoverAction.h"
#include "agent/interfaces/InventoryManager.h"
#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/OvoTaskInfoListener.h"
#include "agent/common/OvoProfiler.h"
#include "common/YoxUtil.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"

namespace Ivex {
namespace Execution {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using Zeb::Vm::Device::VirtualDeviceSpec;
using Zeb::Vm::Device::VirtualNVDIMM;
using Zeb::Vm::Device::VirtualNVDIMMController;

namespace {

// Builds the extra-config key that holds one device's node affinity: bus 0 and unit 3 give
// "nvdimm0:3.nodeAffinity". FindNodeAffinityOptions compares whole keys, so a change to this text
// makes the lookup miss without any error.
std::string NodeAffinityKey(int32_t busNumber, int32_t unitNumber)
{
   return "nvdimm" + std::to_string(busNumber) + ":" + std::to_string(unitNumber) + ".nodeAffinity";
}

// A new empty device on the old one's controller and unit.
Ref<VirtualNVDIMM> MakeReplacement(const VirtualNVDIMM& old, const VirtualNVDIMMController& controller)
{
   // The replacement takes its size from the old device's configured capacity, so that field has
   // to be set before a device is passed in.
   LATTIX_ASSERT(old.IsSetConfiguredCapacityInMB());
   Ref<VirtualNVDIMM> device(VirtualNVDIMM::Create());
   device->SetCapacityInMB(old.GetConfiguredCapacityInMB());
   device->SetControllerKey(controller.GetKey());
   // An unset unit number stays unset. ReconfigureVm then collects no affinity key for the device,
   // since the key needs a unit.
   if (old.IsSetUnitNumber()) {
      device->SetUnitNumber(old.GetUnitNumber());
   }
   // The old backing is not carried over, so the new device does not refer to the file that could
   // not be reached.
   device->SetBacking(VirtualNVDIMM::BackingInfo::Create());
   return device;
}

} // namespace

// Collects every change for this host in one ConfigSpec and submits it as a single host task. A
// failure before that task exists goes to HandleFault and returns at once, so tracking is
// requested only for a task that was really started.
void FailoverAction::ReconfigureVm()
{
   state = STATE_RECONFIGURING;
   const std::string recordId = vmRecord->GetId();
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Ref<Inventory::InventoryOperationProvider> operations = inventory->GetOperationProvider();
   Ref<Zeb::Vm::ConfigSpec> spec(Zeb::Vm::ConfigSpec::Create());
   inventory->ApplyNormalizedShares(initialCfgPath, cpuSharePerRsc, memSharePerRsc, spec);
   spec->SetLocationId("");
   // Without persistent-memory failover the current configuration is not even read, and the spec
   // carries just the shares and the location id.
   if (isVmPMemFailoverEnabled) {
      Ref<Zeb::Vm::ConfigInfo> config;
      try {
         operations->GetVmConfig(recordId, config);
      } catch (const Plexo::MethodFault::Exception& error) {
         ExecLog(LOG_VERBOSE, "Failed to retrieve configuration for vm %1. Method Fault: %2", recordId,
                 Plexo::AnyArg(error.GetFault()));
         // The fault from the inventory is passed on as it is, while the handler below has only an
         // exception text and wraps it in a SystemError, because HandleFault takes a fault object.
         HandleFault(FaultOf(error));
         return;
      } catch (const std::exception& error) {
         ExecLog(LOG_VERBOSE, "Failed to retrieve configuration for vm %1: %2", recordId, ErrorText(error));
         HandleFault(NewSystemError(ErrorText(error)));
         return;
      }
      LATTIX_ASSERT(config.Get() != nullptr);
      DeviceList devices;
      Ref<VirtualNVDIMMController> controller;
      FindNvdimmDevices(config, devices, controller);
      // Stays empty when no device is recreated. FindNodeAffinityOptions then returns null and the
      // spec's extra config is left unset.
      std::vector<std::string> affinityKeys;
      // Both are needed, as a replacement takes its controller key from the controller. Lacking
      // either is not a failure: the VM is still reconfigured with its shares, only without device
      // changes.
      if (devices.empty() || controller.Get() == nullptr) {
         ExecLog(LOG_VERBOSE, "Couldn't find NVDIMM devices (%1) or NVDIMM controller (%2) for vm %3",
                 static_cast<int32_t>(devices.size()),
                 controller.Get() != nullptr ? std::to_string(controller->GetKey()) : std::string("null"), recordId);
      } else {
         // Each device adds two entries, its removal directly before its addition; devices A and B
         // give remove A, add A, remove B, add B. The replacement reuses the old unit number, so
         // the removal has to come first.
         Ref<Plexo::DataArray<VirtualDeviceSpec>> changes(Plexo::DataArray<VirtualDeviceSpec>::Create());
         for (const Ref<Zeb::Vm::Device::VirtualDevice>& device : devices) {
            // The cast relies on FindNvdimmDevices, which appends a device only after a
            // dynamic_cast to this type has succeeded.
            const auto& old = static_cast<const VirtualNVDIMM&>(*device.Get());
            ExecLog(LOG_VERBOSE, "Creating remove device spec for vm %1", recordId);
            Ref<VirtualDeviceSpec> removal(VirtualDeviceSpec::Create());
            removal->SetOperation(VirtualDeviceSpec::Operation::remove);
            removal->SetDevice(device.Get());
            Ref<VirtualNVDIMM> replacement = MakeReplacement(old, *controller);
            ExecLog(LOG_VERBOSE,
                    "Creating add device spec for vm %1 with the followingdevice: capacity: %2, controller key: %3, "
                    "unit number: %4",
                    recordId, std::to_string(replacement->GetCapacityInMB()),
                    std::to_string(replacement->GetControllerKey()),
                    replacement->IsSetUnitNumber() ? std::to_string(replacement->GetUnitNumber())
                                                   : std::string("<unset>"));
            if (replacement->IsSetUnitNumber()) {
               affinityKeys.push_back(NodeAffinityKey(controller->GetBusNumber(), replacement->GetUnitNumber()));
            }
            Ref<VirtualDeviceSpec> addition(VirtualDeviceSpec::Create());
            addition->SetOperation(VirtualDeviceSpec::Operation::add);
            // Only the addition sets a file operation: the replacement needs a new file, while the
            // removal names just the device.
            addition->SetFileOperation(VirtualDeviceSpec::FileOperation::create);
            addition->SetDevice(replacement.Get());
            changes->Append(removal.Get());
            changes->Append(addition.Get());
         }
         spec->SetDeviceChange(changes.Get());
      }
      if (config->GetExtraConfig() != nullptr) {
         // The affinity options of the recreated devices are taken from the current configuration
         // and sent along in the same spec as the devices they belong to.
         Ref<OptionArray> options = FindNodeAffinityOptions(Ref<OptionArray>(config->GetExtraConfig()), affinityKeys);
         if (options.Get() != nullptr) {
            spec->SetExtraConfig(options.Get());
         }
      }
   }
   OvoProfiler::GetInstance()->QueueStartTimer("FailoverAction/ReconfigureVm", cfgPath);
   ExecLog(LOG_VERBOSE, "Reconfiguring vm");
   auto listener = std::make_shared<OvoTaskInfoListener>();
   Ref<Plexo::MoRef> task;
   try {
      // Only starting the task can throw here. Whether the reconfiguration itself works is known
      // later, from the tracked task.
      operations->ReconfigureVm(recordId, spec, task);
   } catch (const std::exception& error) {
      ExecLog(LOG_ERROR, "Failed to initiate a reconfigure vm for %1: %2", recordId, ErrorText(error));
      HandleFault(FaultOf(error));
      return;
   }
   RequestTracking(listener, task);
}

// Walks the device list once and sorts out two things: the devices that must be recreated and the
// controller to attach them to. Without hardware or a device list both outputs stay as they were,
// which the caller treats as nothing to recreate.
void FailoverAction::FindNvdimmDevices(const Ref<Zeb::Vm::ConfigInfo>& config, DeviceList& devices,
                                       Ref<VirtualNVDIMMController>& controller)
{
   LATTIX_ASSERT(config.Get() != nullptr);
   Zeb::Vm::VirtualHardware* hardware = config->GetHardware();
   if (hardware == nullptr) {
      ExecLog(LOG_ERROR, "Missing hardware info in VM config");
      return;
   }
   Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>* list = hardware->GetDevice();
   if (list == nullptr) {
      return;
   }
   for (int32_t index = 0; index < list->GetLength(); ++index) {
      // A null entry needs no check of its own, because dynamic_cast of a null pointer gives null
      // and both branches are passed over.
      Zeb::Vm::Device::VirtualDevice* device = list->GetAt(index);
      if (auto* nvdimm = dynamic_cast<VirtualNVDIMM*>(device)) {
         ExecLog(LOG_VERBOSE, "Found virtual NVDIMM device");
         auto* backing = dynamic_cast<Zeb::Vm::Device::VirtualDevice::FileBackingInfo*>(nvdimm->GetBacking());
         // A file backing with a non-empty object id counts as reachable and its device is kept. A
         // missing backing, one of another kind, or an unset or empty id puts the device on the
         // list for recreation.
         if (backing != nullptr && backing->IsSetBackingObjectId() && !backing->GetBackingObjectId().empty()) {
            ExecLog(LOG_VERBOSE, "File backing (%1) accessible for virtual NVDIMM, skip removal",
                    backing->GetFileName());
            continue;
         }
         ExecLog(LOG_VERBOSE, "File backing inaccessible for virtual NVDIMM");
         devices.emplace_back(device);
      } else if (auto* found = dynamic_cast<VirtualNVDIMMController*>(device)) {
         ExecLog(LOG_VERBOSE, "Found NVDIMM controller");
         controller = found;
      }
   }
}

// Returns the options whose key is in keys, in the order of keys, or null instead of an empty
// array when none matches, so that the caller can leave the extra config unset.
Ref<FailoverAction::OptionArray> FailoverAction::FindNodeAffinityOptions(const Ref<OptionArray>& options,
                                                                         const std::vector<std::string>& keys)
{
   LATTIX_ASSERT(options.Get() != nullptr);
   Ref<OptionArray> found;
   for (const std::string& key : keys) {
      for (int32_t index = 0; index < options->GetLength(); ++index) {
         Zeb::Option::OptionValue* option = options->GetAt(index);
         if (option == nullptr || option->GetKey() != key) {
            continue;
         }
         ExecLog(LOG_VERBOSE, "Found node affinity with key %1 and value %2", key, Plexo::AnyArg(option->GetValue()));
         if (found.Get() == nullptr) {
            found = OptionArray::Create();
         }
         // The first option with the key is taken and the search goes on with the next key, so a
         // repeated option is added once per key.
         found->Append(option);
         break;
      }
   }
   return found;
}

// Counts the ports the VM needs on each switch and compares them with the host's switches before
// any port is loaded. With no host record or no needed ports there is nothing to compare and the
// answer is true.
bool FailoverAction::CheckDvPortCapacity()
{
   LATTIX_ASSERT(vmRecord.Get() != nullptr);
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   Ref<Inventory::Host> host;
   inventory->GetHost(inventory->GetLocalHostKey(), host);
   std::map<std::string, int32_t> needed;
   if (vmRecord->dvsSwitchMap) {
      for (const auto& entry : *vmRecord->dvsSwitchMap) {
         // Each map entry stands for one port and its second.second is the switch uuid. Entries on
         // switches A, A and B give A = 2 and B = 1.
         ++needed[entry.second.second];
      }
   }
   if (host.Get() == nullptr || needed.empty()) {
      return true;
   }
   for (const auto& entry : host->proxySwitches) {
      auto wanted = needed.find(entry.second->uuid);
      // An exact fit passes: with 2 ports needed, a switch with 2 is accepted and one with 1 is
      // refused. A single short switch decides the result.
      if (wanted != needed.end() && entry.second->ports < wanted->second) {
         ExecLog(LOG_ERROR, "Switch %1 only has %2 ports while the Vm %3 requires %4", entry.first,
                 entry.second->ports, vmRecord->GetId(), wanted->second);
         return false;
      }
   }
   return true;
}

// Finds the directory that holds the VM's port data, then loads the ports one by one. An exception
// from a load is not caught here, so the ports after it are not tried.
void FailoverAction::LoadAllDVPorts()
{
   OvoProfiler::ScopedTimer loadTimer("FailoverAction/LoadAllDVPorts");
   LATTIX_ASSERT(vmRecord.Get() != nullptr);
   Ref<Inventory::InventoryManager> inventory = Inventory::GetInventoryManager();
   bool lodex = false;
   std::string directory;
   // A VM id outside the datastores, or on a datastore that has left the
   // inventory, has no port data to find. The type is read from one copy of
   // the record: the inventory's own lookups end the process on either.
   Ref<Inventory::Datastore> datastore;
   if (IsBelowDatastoreRoot(cfgPath) && inventory->GetDatastore(GetDatastoreRootPath(cfgPath), datastore)) {
      lodex = datastore->datastoreType == Inventory::DATASTORE_TYPE_LODEX;
      const bool obol = datastore->datastoreType == Inventory::DATASTORE_TYPE_OBOL;
      // For these two datastore types the port data is sought beside the VM's configuration file,
      // for the others below the datastore's root.
      directory = lodex || obol ? GetParentDirectory(cfgPath) : GetDatastoreRootPath(cfgPath);
   }
   // Checked before the port map, so an unresolved directory throws even for a VM that has no
   // switch ports.
   if (directory.empty()) {
      ExecLog(LOG_ERROR, "%1 path was not found for Vm %2", lodex ? "folder" : "directory", cfgPath);
      Ref<Zeb::Fault::InvalidDatastore> fault(Zeb::Fault::InvalidDatastore::Create());
      fault->SetName(cfgPath);
      throw Zeb::Fault::InvalidDatastore::Exception(fault.Get());
   }
   // No port map means no ports to load, which counts as success.
   if (!vmRecord->dvsSwitchMap) {
      return;
   }
   Ref<Inventory::InventoryOperationProvider> operations = inventory->GetOperationProvider();
   for (const auto& entry : *vmRecord->dvsSwitchMap) {
      const std::string& portKey = entry.second.first;
      const std::string& switchUuid = entry.second.second;
      std::string path;
      YoxUtil::MakeDvsDataPath(directory, switchUuid, portKey, path);
      operations->LoadDvPort(switchUuid, portKey, path);
   }
}

} // namespace Execution
} // namespace Ivex
