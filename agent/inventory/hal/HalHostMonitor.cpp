#include "agent/inventory/hal/HalHostMonitor.h"

#include <cstddef>
#include <cstdlib>
#include <string>

#include "agent/inventory/InventoryManagerImpl.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/notifications/HostStateChange.h"
#include "common/YoxUtil.h"
#include "lattix/main/Exception.h"
#include "pandl/zebutil/ZebUtil.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/typeSystem/LinkResolver.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Ivex {

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using Notifications::HostStateChange;
using OvoInvtHost::HalLog;
using Plexo::PropertyPath;
using Plexo::Core::PropertyCollector;

constexpr const char* kNetwork = "config.network";
constexpr const char* kProxySwitch = "config.network.proxySwitch";
constexpr const char* kOpaqueNetwork = "config.network.opaqueNetwork";
constexpr const char* kPnicResourceInfo = "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo";
constexpr const char* kLodexPaths[] = {"runtime.lodexRuntimeInfo.membershipList",
                                       "runtime.lodexRuntimeInfo.accessGenNo"};

// The host agent broke its API's contract in one change: that change is
// dropped with an error log.
class ContractBreak {
public:
   explicit ContractBreak(std::string text) : text(std::move(text)) {}
   std::string text;
};

bool IsLodexPath(const std::string& path)
{
   for (const char* lodex : kLodexPaths) {
      if (PropertyPath::Compare(path, lodex) == 0) {
         return true;
      }
   }
   return false;
}

template <class T>
const T& ValueOf(Plexo::Any* value)
{
   return Plexo::NarrowToType<Plexo::Primitive<T>>(value)->GetValue();
}

template <class T>
T* ArrayOf(Plexo::Any* value)
{
   return Plexo::NarrowToType<T>(value);
}

void StoreNumber(HostStateChange& record, const std::string& path, Plexo::Any* value, bool& handled)
{
   handled = true;
   if (path == "hardware.cpuInfo.hz") {
      record.cpuFrequencyHz = ValueOf<int64_t>(value);
   } else if (path == "hardware.cpuInfo.numCpuCores") {
      record.numCpuCores = ValueOf<int16_t>(value);
   } else if (path == "hardware.memorySize") {
      record.totalMemoryBytes = ValueOf<int64_t>(value);
   } else if (path == "summary.runtime.cpu.reservationUsedForVm") {
      record.reservedCpu = ValueOf<int64_t>(value);
   } else if (path == "summary.runtime.cpu.unreservedForVm") {
      record.unreservedCpu = ValueOf<int64_t>(value);
   } else if (path == "summary.runtime.memory.reservationUsedForVm") {
      record.reservedMem = ValueOf<int64_t>(value);
   } else if (path == "summary.runtime.memory.unreservedForVm") {
      record.unreservedMem = ValueOf<int64_t>(value);
   } else if (path == "summary.config.product.version") {
      record.version = ValueOf<std::string>(value);
   } else if (path == "capability.maxHostSupportedVcpus") {
      record.maxVCpu = std::optional<int32_t>(ValueOf<int32_t>(value));
   } else if (path == "capability.maxHostRunningVms") {
      record.maxVm = std::optional<int32_t>(ValueOf<int32_t>(value));
   } else if (path == "runtime.inMaintenanceMode") {
      record.inMaintenanceMode = Notifications::MakeTriState(ValueOf<bool>(value));
   } else {
      handled = false;
   }
}

Inventory::Host::PhysicalNics MakePhysicalNics(Plexo::Any* value)
{
   using Element = Zeb::Host::RuntimeInfo::PnicNetworkResourceInfo;
   auto* elements = ArrayOf<Plexo::DataArray<Element>>(value);
   Inventory::Host::PhysicalNics nics;
   for (int32_t i = 0; elements != nullptr && i < elements->GetLength(); ++i) {
      Element* element = elements->GetAt(i);
      Ref<Inventory::Host::PhysicalNicInfo> info(new Inventory::Host::PhysicalNicInfo);
      if (element->IsSetAvailableBandwidthForVMTraffic()) {
         info->availBandwidth = element->GetAvailableBandwidthForVMTraffic();
      }
      auto* placed = element->GetPlacedVirtualNics();
      for (int32_t j = 0; placed != nullptr && j < placed->GetLength(); ++j) {
         Zeb::Host::RuntimeInfo::PlacedVirtualNicIdentifier* vnic = placed->GetAt(j);
         if (vnic->GetVm() == nullptr || vnic->GetVnicKey().empty()) {
            throw ContractBreak("a placed virtual NIC without VM or vnicKey on " + element->GetPnicDevice());
         }
         info->vnics.insert(vnic->GetVm()->GetId() + vnic->GetVnicKey());
      }
      nics[element->GetPnicDevice()] = info;
   }
   return nics;
}

OvoInvtHost::Detail::InstanceSlot<HalHostMonitor, HalHostMonitorImpl>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalHostMonitor, HalHostMonitorImpl> slot;
   return slot;
}

} // namespace

HalHostMonitor& HalHostMonitor::GetInstance()
{
   return Slot().Get();
}

void HalHostMonitor::SetInstance(HalHostMonitor* monitor)
{
   Slot().Set(monitor);
}

HalHostMonitorImpl::HalHostMonitorImpl() : lock_(new YoxMutex("HalHostMonitor", 1)) {}

void HalHostMonitorImpl::Notify(ObjectUpdates* updates)
{
   if (updates == nullptr) {
      return;
   }
   Ref<Inventory::InventoryManagerImpl> manager = Inventory::GetInventoryManagerImpl();
   const std::string hostId = manager ? manager->GetLocalHostKey() : std::string();

   // The network configuration goes first, so that the batch's switches and
   // opaque networks resolve against it; several keep their order, so the
   // newest is the one kept.
   std::vector<PropertyCollector::Change*> changes;
   size_t networkChanges = 0;
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      PropertyCollector::ObjectUpdate* update = updates->GetAt(i);
      if (!update->IsSetChangeSet()) {
         continue;
      }
      Plexo::DataArray<PropertyCollector::Change>* set = update->GetChangeSet();
      for (int32_t j = 0; j < set->GetLength(); ++j) {
         PropertyCollector::Change* change = set->GetAt(j);
         if (PropertyPath::Compare(change->GetName(), kNetwork) == 0) {
            changes.insert(changes.begin() + static_cast<std::ptrdiff_t>(networkChanges++), change);
         } else {
            changes.push_back(change);
         }
      }
   }

   Ref<HostStateChange> record;
   for (PropertyCollector::Change* change : changes) {
      Plexo::Any* value = change->GetVal();
      if (value == nullptr) {
         continue;
      }
      const std::string& path = change->GetName();
      if (IsVrekSupportedHost() && IsLodexPath(path)) {
         HalLog(LOG_VERBOSE, "Ignoring the propertyUpdate %1 on the host as FSS LODEX_VREK is enabled", path);
         continue;
      }
      HalLog(LOG_TRIVIA, "Received host change with propertyPath %1 on host %2", path, hostId);
      const bool network = PropertyPath::Compare(path, kNetwork) == 0;
      if (!record && !network) {
         record = Ref<HostStateChange>(new HostStateChange(hostId));
      }
      try {
         bool handled = false;
         if (network) {
            networkInfo_ = Ref<Zeb::Host::NetworkInfo>(Plexo::NarrowToType<Zeb::Host::NetworkInfo>(value));
         } else if (path == kProxySwitch) {
            auto* switches = ArrayOf<Plexo::DataArray<Zeb::Host::HostProxySwitch>>(value);
            Inventory::Host::ProxySwitches map;
            for (int32_t i = 0; i < switches->GetLength(); ++i) {
               Zeb::Host::HostProxySwitch* proxySwitch = switches->GetAt(i);
               if (proxySwitch->GetKey().empty()) {
                  throw ContractBreak("a proxy switch without key");
               }
               Ref<Inventory::Host::ProxySwitchInfo> info;
               HandleProxySwitch(proxySwitch, info);
               map[proxySwitch->GetKey()] = info;
            }
            record->dvsSwitchInfoMap = std::move(map);
         } else if (path == kOpaqueNetwork) {
            auto* networks = ArrayOf<Plexo::DataArray<Zeb::Host::OpaqueNetworkInfo>>(value);
            Inventory::Host::OpaqueNetworks map;
            for (int32_t i = 0; i < networks->GetLength(); ++i) {
               Zeb::Host::OpaqueNetworkInfo* opaque = networks->GetAt(i);
               if (opaque->GetOpaqueNetworkId().empty()) {
                  throw ContractBreak("an opaque network without opaqueNetworkId");
               }
               std::vector<std::string> devices;
               HandleOpaqueNetwork(opaque, devices);
               map[opaque->GetOpaqueNetworkId()] = std::move(devices);
            }
            record->xyqNetworkInfoMap = std::move(map);
         } else if (path == kPnicResourceInfo) {
            record->physicalNicInfoMap = MakePhysicalNics(value);
         } else if (IsLodexPath(path)) {
            HalLog(LOG_VERBOSE, "[HalHostMonitor] VM Access affected by propertyPath %1 on host %2", path, hostId);
            record->lodexVmAccessibility = true;
         } else if (PropertyPath::HasPrefix(path, kProxySwitch) || PropertyPath::HasPrefix(path, kOpaqueNetwork)) {
            throw ContractBreak("a part of the property instead of the whole");
         } else {
            StoreNumber(*record, path, value, handled);
         }
      } catch (const ContractBreak& broken) {
         HalLog(LOG_ERROR, "Ignoring host change %1 on host %2: %3", path, hostId, broken.text);
      } catch (const Lattix::TypeMismatchException& mismatch) {
         HalLog(LOG_ERROR, "Ignoring host change %1 on host %2: %3", path, hostId, mismatch.GetMessage());
      }
   }
   if (!record) {
      return;
   }
   if (!manager) {
      HalLog(LOG_ERROR, "No inventory for the change of host %1", hostId);
      return;
   }
   manager->QueueHostChange(record);
}

void HalHostMonitorImpl::HandleProxySwitch(Zeb::Host::HostProxySwitch* proxySwitch,
                                           Ref<Inventory::Host::ProxySwitchInfo>& out)
{
   out = Ref<Inventory::Host::ProxySwitchInfo>(new Inventory::Host::ProxySwitchInfo);
   out->uuid = proxySwitch->GetDvsUuid();
   out->ports = proxySwitch->GetNumPortsAvailable();
   Plexo::Array<std::string>* keys = proxySwitch->GetPnic();
   if (keys == nullptr || keys->GetLength() == 0) {
      return;
   }
   if (!networkInfo_) {
      HalLog(LOG_ERROR,
             "[HalHostMonitor::HandleProxySwitch] cannot process update for switch %1 since have no cached copy "
             "of NetworkInfo. Ignore pnic update.",
             out->uuid);
      return;
   }
   std::vector<std::string> keyList;
   for (int32_t i = 0; i < keys->GetLength(); ++i) {
      keyList.push_back(keys->GetAt(i));
   }
   Plexo::LoggingLinkErrorHandler errors;
   Ref<Plexo::LinkResolver> resolver;
   Plexo::LinkResolver::Create(networkInfo_.Get(), &errors, resolver);
   std::vector<Plexo::DataObject*> resolved;
   resolver->ResolveArray(keyList, resolved);
   for (size_t i = 0; i < resolved.size(); ++i) {
      auto* nic = dynamic_cast<Zeb::Host::PhysicalNic*>(resolved[i]);
      if (nic == nullptr || nic->GetDevice().empty()) {
         throw ContractBreak("physical NIC " + keyList[i] + " of switch " + out->uuid +
                             " is not a NIC with a device in the network configuration");
      }
      out->pnics.insert(nic->GetDevice());
   }
}

void HalHostMonitorImpl::HandleOpaqueNetwork(Zeb::Host::OpaqueNetworkInfo* network, std::vector<std::string>& out)
{
   if (!networkInfo_) {
      HalLog(LOG_ERROR,
             "[HalHostMonitor::HandleOpaqueNetwork] Since NetworkInfo is not cached for xyq opaque network %1, "
             "ignore pnic update.",
             network->GetOpaqueNetworkId());
      return;
   }
   // The network utility reads the configuration through its host config.
   Ref<Plexo::Any> config;
   Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType("zeb.host.ConfigInfo"))->CreateInstance(config);
   auto* hostConfig = static_cast<Plexo::DataObject*>(config.Get());
   hostConfig->GetDataObjectType()->FindProperty("network")->SetObject(hostConfig, networkInfo_.Get());
   Ref<Plexo::DataArray<Zeb::Host::PhysicalNic>> nics;
   ZebUtil::GetPnicsForOpaqueNetwork(hostConfig, network, nics);
   for (int32_t i = 0; nics && i < nics->GetLength(); ++i) {
      const std::string& device = nics->GetAt(i)->GetDevice();
      if (device.empty()) {
         throw ContractBreak("a physical NIC without device for opaque network " + network->GetOpaqueNetworkId());
      }
      out.push_back(device);
   }
}

bool HalHostMonitorImpl::IsVrekSupportedHost()
{
   {
      YoxMutex::ScopedLock hold(lock_.Get());
      if (vrekSupported_) {
         return *vrekSupported_;
      }
   }
   // The connection takes its own locks, so the record is read before the
   // rank-1 lock is taken.
   Ref<Zeb::AboutInfo> about = HalCnx::GetInstance().GetAboutInfo();
   if (!about) {
      HalLog(LOG_ERROR, "Could not get product version, treating as VREK unsupported host");
      return false;
   }
   const bool supported = YoxUtil::IsVersionCompatible("7.0.1-0<", about->GetVersion(), "0");
   YoxMutex::ScopedLock hold(lock_.Get());
   if (!vrekSupported_) {
      vrekSupported_ = supported;
      HalLog(LOG_VERBOSE, supported ? "Found VREK supported host, version: %1" : "Found VREK unsupported host, version: %1",
             about->GetVersion());
   }
   return *vrekSupported_;
}

} // namespace Ivex
