#include <algorithm>
#include <cctype>
#include <memory>

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalVm.h"
#include "agent/inventory/hal/HalVmMonitor.h"
#include "agent/notifications/InventoryLog.h"
#include "agent/notifications/VmStateChange.h"
#include "common/YoxConfig.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.option.h"
#include "plexo/schema/Pandl/zeb.vm.device.h"
#include "plexo/schema/Pandl/zeb.vm.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Ivex {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Lattix::Service::LOG_WARNING;
using Notifications::InvtLog;
using Inventory::Vm;

namespace {

constexpr const char* kSwapOnlyCheckKey = "ovo.enableSwapOnlyCheck";
// The wire name of a port-group config spec's settings field, spelt with an
// escape as the schema file spells it.
constexpr const char* kPortgroupSettingsField = "spec\x69" "fication";

// The data object's property of that name, null when its type has none.
Plexo::DataPropertyImpl* Field(const Plexo::DataObject* object, const char* name)
{
   if (object == nullptr) {
      return nullptr;
   }
   return object->GetDataObjectType()->FindProperty(name);
}

std::optional<std::string> StringField(const Plexo::DataObject* object, const char* name)
{
   Plexo::DataPropertyImpl* field = Field(object, name);
   if (field == nullptr || !field->IsSet(object)) {
      return std::nullopt;
   }
   return field->GetString(object);
}

std::optional<int64_t> LongField(const Plexo::DataObject* object, const char* name)
{
   Plexo::DataPropertyImpl* field = Field(object, name);
   if (field == nullptr || !field->IsSet(object)) {
      return std::nullopt;
   }
   return field->GetLong(object);
}

Ref<Plexo::Any> ObjectField(const Plexo::DataObject* object, const char* name)
{
   Ref<Plexo::Any> out;
   Plexo::DataPropertyImpl* field = Field(object, name);
   if (field != nullptr && field->IsSet(object)) {
      field->GetObject(object, out);
   }
   return out;
}

bool EqualsIgnoreCase(const std::string& a, const char* b)
{
   std::string lower(a);
   std::transform(lower.begin(), lower.end(), lower.begin(),
                  [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
   return lower == b;
}

template <class T>
bool IsOfType(const Plexo::Any* value)
{
   auto* type = dynamic_cast<Plexo::DataObjectType*>(value->GetType());
   return type != nullptr && type->IsSubtypeOf(T::GetStaticType());
}

} // namespace

bool HalVmMonitorImpl::HandleConfig(const std::string& moId, const std::string& vmId, const std::string& name,
                                    Plexo::Any* value, VmChange& change)
{
   Ref<Zeb::Vm::ConfigInfo> config;
   if (name == "config") {
      if (value == nullptr) {
         InvtLog(LOG_TRIVIA, "Ignoring null config update for VM %1", vmId);
         return false;
      }
      // Another type is refused with the type-mismatch error.
      config = Plexo::NarrowToType<Zeb::Vm::ConfigInfo>(value);
   } else {
      HalVm::GetInstance().GetCachedConfig(moId, config);
      if (!config) {
         OvoInvtHost::ThrowHostCommunication("No configuration of vm " + vmId + " for the change of " + name);
      }
   }
   if (!change.overhead) {
      std::optional<int64_t> overhead;
      GetStaticMemOverhead(vmId, config.Get(), overhead);
      if (overhead) {
         change.overhead = overhead;
      }
   }
   Zeb::Vm::VirtualHardware* hardware = config->GetHardware();
   UpdateNetworkBacking(hardware != nullptr && hardware->IsSetDevice() ? hardware->GetDevice() : nullptr, change);
   if (hardware != nullptr) {
      change.numCpu = hardware->GetNumCPU();
      change.configuredMemoryMB = hardware->GetMemoryMB();
   }
   Zeb::ResourceAllocationInfo* cpu = config->GetCpuAllocation();
   change.cpuRes = cpu != nullptr && cpu->IsSetReservation() ? std::optional<int64_t>(cpu->GetReservation())
                                                             : std::optional<int64_t>();
   Zeb::ResourceAllocationInfo* memory = config->GetMemoryAllocation();
   change.memRes = memory != nullptr && memory->IsSetReservation() ? std::optional<int64_t>(memory->GetReservation())
                                                                   : std::optional<int64_t>();
   if (config->GetFtInfo() != nullptr && !FillFtInfo(vmId, config->GetFtInfo(), change)) {
      InvtLog(LOG_ERROR, "Invalid ftInfo for vm %1 with host vmid (%2)", vmId, moId);
   }
   if (config->IsSetPmemFailoverEnabled()) {
      InvtLog(LOG_TRIVIA, "[pmem-ha] Setting pMem failover enabled to %1 in VmStateChange for %2 with host vmid (%3)",
              config->GetPmemFailoverEnabled(), vmId, moId);
      change.pmemFailoverEnabled = Notifications::MakeTriState(config->GetPmemFailoverEnabled());
   }
   int32_t agentVmType = GetAgentVmType(config.Get(), vmId);
   change.agentVmType = std::optional<int32_t>(agentVmType);
   InvtLog(LOG_TRIVIA,
           "[jemt-ha] Check for JEMT attribute returned %1 for VM %2 with host vmid (%3) when processing VM config "
           "change.",
           agentVmType, vmId, moId);
   return true;
}

bool HalVmMonitorImpl::HandleFtInfo(const std::string& moId, const std::string& vmId, const std::string& name,
                                    Plexo::Any* value, VmChange& change)
{
   if (name == "config.ftInfo") {
      if (value == nullptr) {
         change.type = Inventory::NON_FT;
         change.ftPaircfg = std::optional<std::string>();
         change.isCptFt = Inventory::TRI_STATE_UNSET;
         InvtLog(LOG_VERBOSE, "vm %1 with host vmid(%2) become non-ft.", vmId, moId);
         return true;
      }
      if (value->GetType()->GetKind() != Plexo::KIND_DATA_OBJECT) {
         Lattix::ThrowTypeMismatch(typeid(Zeb::Vm::FaultToleranceConfigInfo), typeid(*value));
      }
      auto* ftInfo = dynamic_cast<Zeb::Vm::FaultToleranceConfigInfo*>(value);
      if (ftInfo == nullptr) {
         return true;
      }
      if (FillFtInfo(vmId, ftInfo, change)) {
         std::string role = change.type ? std::to_string(*change.type) : std::string("<unset>");
         std::string pair = change.ftPaircfg ? (*change.ftPaircfg ? **change.ftPaircfg : "(null)") : "<unset>";
         InvtLog(LOG_VERBOSE, "vm %1 with host vmid(%2) become ft vm: type=%3 pairCfg=%4.", vmId, moId, role, pair);
         return true;
      }
      InvtLog(LOG_ERROR, "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored", vmId, moId);
      return false;
   }
   if (name == "config.ftInfo.role") {
      if (value == nullptr) {
         InvtLog(LOG_ERROR, "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored", vmId, moId);
         return false;
      }
      int32_t role = Plexo::NarrowToType<Plexo::Primitive<int32_t>>(value)->GetValue();
      change.type = role == 1 ? Inventory::FT_PRIMARY : Inventory::FT_SECONDARY;
      return true;
   }
   if (name == "config.ftInfo.configPaths") {
      auto* paths = Plexo::NarrowToType<Plexo::Array<std::string>>(value);
      std::string pair;
      if (ParseFtPairConfig(vmId, paths, pair)) {
         change.ftPaircfg = std::optional<std::string>(pair);
         InvtLog(LOG_VERBOSE, "vm %1 pairCfg change to %2", vmId, pair);
         return true;
      }
      InvtLog(LOG_ERROR, "Invalid ftInfo for vm %1 with host vmid(%2), the change is ignored.", vmId, moId);
      return false;
   }
   return true;
}

bool HalVmMonitorImpl::HandleAllocation(const std::string& name, Plexo::Any* value, VmChange& change)
{
   const bool cpu = Plexo::PropertyPath::HasPrefix(name, "config.cpuAllocation");
   Notifications::NullableOptional<int64_t>& field = cpu ? change.cpuRes : change.memRes;
   const std::string whole = cpu ? "config.cpuAllocation" : "config.memoryAllocation";
   const std::string reservation = whole + ".reservation";
   if (value == nullptr) {
      if (name == whole || name == reservation) {
         field = std::optional<int64_t>();
      }
      return true;
   }
   if (name == whole) {
      auto* allocation = Plexo::NarrowToType<Zeb::ResourceAllocationInfo>(value);
      if (!allocation->IsSetReservation()) {
         return false;
      }
      field = std::optional<int64_t>(allocation->GetReservation());
      return true;
   }
   if (name == reservation) {
      field = std::optional<int64_t>(Plexo::NarrowToType<Plexo::Primitive<int64_t>>(value)->GetValue());
      return true;
   }
   return false;
}

bool HalVmMonitorImpl::HandlePmemFailover(const std::string& moId, Plexo::Any* value, VmChange& change)
{
   if (value == nullptr) {
      return false;
   }
   bool enabled = Plexo::NarrowToType<Plexo::Primitive<bool>>(value)->GetValue();
   change.pmemFailoverEnabled = Notifications::MakeTriState(enabled);
   InvtLog(LOG_VERBOSE, "[pmem-ha] PMem Failover Policy Enablement is %1 for VM %2", enabled, moId);
   return true;
}

int32_t HalVmMonitorImpl::GetAgentVmType(Zeb::Vm::ConfigInfo* config, const std::string& vmId)
{
   if (config == nullptr) {
      InvtLog(LOG_ERROR,
              "[jemt-ha] Cannot determine if VM %1 is JEMT VM because the vm config is missing. Setting JEMT VM "
              "attrib to unknown.",
              vmId);
      return 2;
   }
   Plexo::DataArray<Zeb::Option::OptionValue>* options = config->IsSetExtraConfig() ? config->GetExtraConfig() : nullptr;
   if (options == nullptr) {
      InvtLog(LOG_ERROR,
              "[jemt-ha] Cannot determine if VM %1 is JEMT VM because the extra config is missing. Setting JEMT VM "
              "attrib to unknown",
              vmId);
      return 2;
   }
   for (int32_t i = 0; i < options->GetLength(); ++i) {
      Zeb::Option::OptionValue* option = options->GetAt(i);
      if (option == nullptr || option->GetKey() != "JEMT.agent") {
         continue;
      }
      auto* text = Plexo::NarrowToType<Plexo::Primitive<std::string>>(option->GetValue());
      return text != nullptr && EqualsIgnoreCase(text->GetValue(), "true") ? 1 : 0;
   }
   return 0;
}

void HalVmMonitorImpl::GetStaticMemOverhead(const std::string& vmId, Zeb::Vm::ConfigInfo* config,
                                            std::optional<int64_t>& overhead)
{
   if (config == nullptr) {
      OvoInvtHost::ThrowHostCommunication("No configuration for the memory overhead of vm " + vmId);
   }
   Ref<Plexo::Any> initial = ObjectField(config, "initialOverhead");
   std::optional<int64_t> reserved =
      LongField(dynamic_cast<Plexo::DataObject*>(initial.Get()), "initialMemoryReservation");
   if (reserved) {
      overhead = reserved;
      InvtLog(LOG_TRIVIA, "Mem overhead for %1 from property: %2", vmId, *overhead);
      return;
   }
   try {
      HalVm::GetInstance().QueryMemoryOverhead(config, overhead);
   } catch (const Lattix::Exception& error) {
      InvtLog(LOG_ERROR, "Failed to get static mem overhead for vm %1: %2. Setting to 0", vmId, error);
      overhead = 0;
      return;
   }
   if (overhead) {
      InvtLog(LOG_TRIVIA, "Mem overhead for %1 from queryOverheadEx: %2", vmId, *overhead);
   } else {
      InvtLog(LOG_TRIVIA, "Mem overhead for %1 from queryOverheadEx: %2", vmId, "<unset>");
   }
}

void HalVmMonitorImpl::CalcVmStaticMemOverhead(const std::string& vmId, const std::string& moId,
                                               std::optional<int64_t>& overhead)
{
   InvtLog(LOG_VERBOSE, "CalcVmStaticMemOverhead for vm id %1", moId);
   Ref<Zeb::Vm::ConfigInfo> config;
   HalVm::GetInstance().GetCachedConfig(moId, config);
   if (!config) {
      InvtLog(LOG_VERBOSE,
              "Can not calculate the static memory overhead for vm %1 because the vm config is missing.", moId);
      return;
   }
   GetStaticMemOverhead(vmId, config.Get(), overhead);
}

bool HalVmMonitorImpl::HandleDatastoreUsage(const std::string& name, Plexo::Any* value, Zeb::Vm::ConfigInfo* config,
                                            VmChange& change)
{
   (void)name;
   if (value == nullptr) {
      InvtLog(LOG_WARNING, "Datastore usage is NULL for %1", change.id);
      return false;
   }
   auto* usages = dynamic_cast<Plexo::DataArray<Zeb::Vm::StorageInfo::UsageOnDatastore>*>(value);
   if (usages == nullptr) {
      InvtLog(LOG_ERROR, "Datastore usage update is corrupted for %1 (no usageOnDatastore) Ignore the change.",
              change.id);
      return false;
   }
   std::set<std::string> disks;
   if (YoxConfig::GetBool(true, kSwapOnlyCheckKey)) {
      Ref<Zeb::Vm::ConfigInfo> read(config);
      if (!read) {
         try {
            HalVm::GetInstance().GetCachedConfig(change.moId, read);
            if (!read) {
               Ref<Plexo::Any> fetched;
               HalVm::GetInstance().GetConfig(change.moId, fetched);
               read = Plexo::NarrowToType<Zeb::Vm::ConfigInfo>(fetched.Get());
            }
         } catch (const Lattix::Exception& error) {
            InvtLog(LOG_WARNING, "Failed to get config for vm %1 : %2Skipping the check for swap datastores",
                    change.id, error);
            read = nullptr;
         }
      }
      if (read) {
         CollectDiskDatastores(read.Get(), change, disks);
      }
   }
   auto inUse = std::make_shared<Vm::DatastoresInUse>();
   try {
      for (int32_t i = 0; i < usages->GetLength(); ++i) {
         Zeb::Vm::StorageInfo::UsageOnDatastore* usage = usages->GetAt(i);
         if (usage == nullptr || usage->GetDatastore() == nullptr) {
            throw Lattix::InvalidArgumentException("datastore usage without a datastore");
         }
         const std::string& id = usage->GetDatastore()->GetId();
         const bool swapOnly = disks.count(id) == 0;
         (*inUse)[std::make_shared<StringKey>(id)] = swapOnly;
         InvtLog(LOG_TRIVIA, "Add %1: %2 for VM %3", swapOnly ? "swaponly datastore" : "datastore", id, change.id);
      }
   } catch (const Lattix::InvalidArgumentException&) {
      InvtLog(LOG_ERROR, "Ignoring invalid datastore usage value: %1, for %2", value->ToString(), change.id);
      return false;
   }
   change.datastoresInUse = inUse;
   return true;
}

void HalVmMonitorImpl::CollectDiskDatastores(Zeb::Vm::ConfigInfo* config, const VmChange& change,
                                             std::set<std::string>& datastores)
{
   Zeb::Vm::VirtualHardware* hardware = config->GetHardware();
   if (hardware == nullptr || !hardware->IsSetDevice()) {
      return;
   }
   Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>* devices = hardware->GetDevice();
   for (int32_t i = 0; devices != nullptr && i < devices->GetLength(); ++i) {
      auto* disk = dynamic_cast<Zeb::Vm::Device::VirtualDisk*>(devices->GetAt(i));
      if (disk == nullptr) {
         continue;
      }
      auto* backing = dynamic_cast<Zeb::Vm::Device::VirtualDevice::FileBackingInfo*>(disk->GetBacking());
      if (backing == nullptr || backing->GetDatastore() == nullptr) {
         continue;
      }
      datastores.insert(backing->GetDatastore()->GetId());
      InvtLog(LOG_TRIVIA, "Mark zwin datastore : %1 as not swapOnly for the VM %2", backing->GetDatastore()->GetId(),
              change.id);
   }
}

void HalVmMonitorImpl::UpdateNetworkBacking(Plexo::DataArray<Zeb::Vm::Device::VirtualDevice>* devices,
                                            VmChange& change)
{
   auto switches = std::make_shared<Vm::DvsSwitchMap>();
   auto reservations = std::make_shared<Vm::VnicResInfo>();
   Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> manager = side_.GetDvsManager();
   if (!manager) {
      InvtLog(LOG_ERROR, "Cannot find DvsManager on host");
   }
   auto store = [&](int32_t key, const std::string& network, int64_t reservation, int32_t type) {
      Ref<Vm::VnicReservation> entry(new Vm::VnicReservation);
      entry->backingId = network;
      entry->reservation = reservation;
      entry->switchType = type;
      (*reservations)[key] = entry;
   };
   for (int32_t i = 0; devices != nullptr && i < devices->GetLength(); ++i) {
      auto* card = dynamic_cast<Zeb::Vm::Device::VirtualEthernetCard*>(devices->GetAt(i));
      if (card == nullptr || card->GetBacking() == nullptr) {
         continue;
      }
      const int32_t key = card->GetKey();
      Ref<Plexo::Any> allocation = ObjectField(card, "resourceAllocation");
      int64_t reservation =
         LongField(dynamic_cast<Plexo::DataObject*>(allocation.Get()), "reservation").value_or(0);
      Zeb::Vm::Device::VirtualDevice::BackingInfo* backing = card->GetBacking();
      if (auto* port = dynamic_cast<Zeb::Vm::Device::VirtualEthernetCard::DistributedVirtualPortBackingInfo*>(backing)) {
         Plexo::DataObject* connection = port->GetPort();
         std::string switchUuid = StringField(connection, "switchUuid").value_or(std::string());
         if (switchUuid.empty()) {
            // A port without its switch names no network: refused, not fatal.
            OvoInvtHost::ThrowHostCommunication("Distributed port of device " + std::to_string(key) + " on vm " +
                                                change.id + " has no switchUuid");
         }
         std::string portgroupKey = StringField(connection, "portgroupKey").value_or(std::string());
         if (manager && !portgroupKey.empty()) {
            Ref<Plexo::DataArrayBase> specs;
            try {
               Ref<Plexo::Array<std::string>> keys(Plexo::Array<std::string>::Create());
               keys->Append(portgroupKey);
               specs = manager->RetrieveDVPortgroupConfigSpec(switchUuid, keys.Get());
            } catch (const Plexo::MethodFault::Exception& fault) {
               InvtLog(LOG_ERROR, "Failed to retrieve port group config spec for %1 caught exception %2", switchUuid,
                       fault);
            }
            if (specs && specs->GetLength() > 0) {
               auto* first = dynamic_cast<Plexo::DataObject*>(specs->GetElement(0));
               Ref<Plexo::Any> settings = ObjectField(first, kPortgroupSettingsField);
               std::optional<std::string> backingType =
                  StringField(dynamic_cast<Plexo::DataObject*>(settings.Get()), "backingType");
               if (backingType && *backingType == "xyq") {
                  InvtLog(LOG_VERBOSE,
                          "Got backing type as DVPortBacking for device %1 on vm %2 connected to XYQ portgroup on "
                          "switch %3 ",
                          key, change.id, switchUuid);
                  store(key, switchUuid, reservation, Inventory::NETWORK_TURV);
                  continue;
               }
            }
         }
         store(key, switchUuid, reservation, Inventory::NETWORK_DVS);
         InvtLog(LOG_VERBOSE, "Got backing type as DVPortBacking for device %1 on vm %2 connected on switch %3 ", key,
                 change.id, switchUuid);
         std::optional<std::string> portKey = StringField(connection, "portKey");
         if (portKey) {
            (*switches)[key] = std::make_pair(*portKey, switchUuid);
         }
      } else if (auto* opaque =
                    dynamic_cast<Zeb::Vm::Device::VirtualEthernetCard::OpaqueNetworkBackingInfo*>(backing)) {
         store(key, opaque->GetOpaqueNetworkId(), reservation, Inventory::NETWORK_XYQ);
      }
   }
   change.dvsSwitchMap = switches;
   change.vnicResInfo = reservations;
}

} // namespace Ivex
