#include "agent/inventory/hal/HalHost.h"

#include <atomic>

#include "agent/common/OvoUtil.h"
#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalLog.h"
#include "agent/inventory/hal/HalVm.h"
#include "common/YoxUtil.h"
#include "lattix/main/Panic.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/Pandl/zeb.dvs.h"
#include "plexo/schema/Pandl/zeb.fault.h"
#include "plexo/typeSystem/MoRef.h"

namespace {

using Lattix::Ref;
using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_INFO;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;
using OvoInvtHost::ReferenceOf;
using OvoInvtHost::ThrowHostCommunication;
using OvoInvtHost::ThrowHostNotReachable;
using Plexo::Core::PropertyCollector;

// The host filter's properties, in the order the filter asks for them.
const char* const kHostPaths[] = {
   "capability",
   "summary.config.product.version",
   "runtime.inMaintenanceMode",
   "config.network",
   "config.network.proxySwitch",
   "capability.maxHostSupportedVcpus",
   "capability.maxHostRunningVms",
   "hardware.cpuInfo.hz",
   "hardware.cpuInfo.numCpuCores",
   "hardware.memorySize",
   "runtime.lodexRuntimeInfo.membershipList",
   "runtime.lodexRuntimeInfo.accessGenNo",
   "config.network.opaqueNetwork",
   "runtime.networkRuntimeInfo.networkResourceRuntime.pnicResourceInfo",
};

std::atomic<HalHost*>& Installed()
{
   static std::atomic<HalHost*> installed{nullptr};
   return installed;
}

HalHostImpl& RealHost()
{
   static HalHostImpl* host = [] {
      auto* made = new HalHostImpl;
      made->IncRef();
      return made;
   }();
   return *host;
}

[[noreturn]] void ThrowNotFound(Plexo::MoRef* object)
{
   Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
   if (object != nullptr) {
      fault->SetObj(object);
   }
   throw Plexo::Fault::ManagedObjectNotFound::Exception(fault.Get());
}

// The host agent takes the failover form of the registration from 7.0.2 on.
bool HasRegisterVmForFailover()
{
   Ref<Zeb::AboutInfo> about;
   HalCnx::GetAboutInfo(about);
   return about && YoxUtil::IsVersionCompatible("7.0.2-0<", about->GetVersion(), "0");
}

Ref<Plexo::MoRef> RootPoolOfComputeResource()
{
   Ref<Zeb::ComputeResource> computeResource = HalCnx::GetManagers().computeResource;
   if (!computeResource) {
      HalLog(LOG_ERROR, "Compute resource is null. Not connected to kelpd");
      ThrowHostCommunication("Compute resource is null. Not connected to kelpd");
   }
   Ref<Plexo::MoRef> pool = computeResource->GetResourcePool();
   if (!pool) {
      HalLog(LOG_ERROR, "Unable to lookup respool %1 on host", "NULL");
      ThrowNotFound(nullptr);
   }
   return pool;
}

} // namespace

HalHost& HalHost::GetInstance()
{
   HalHost* installed = Installed().load(std::memory_order_acquire);
   return installed != nullptr ? *installed : RealHost();
}

void HalHost::SetInstance(HalHost* host)
{
   Installed().store(host, std::memory_order_release);
}

OvoHalPropertyListener* HalHost::GetListener()
{
   return &RealHost();
}

// The defaults of host objects that lack a call: as without a host agent.
void HalHost::GetCapability(Ref<Zeb::Host::Capability>& out)
{
   out = nullptr;
}

int64_t HalHost::QueryMemoryOverheadEx(Zeb::Vm::ConfigInfo*)
{
   ThrowHostNotReachable();
}

Ref<Zeb::HostSystem> HalHost::GetHostStub()
{
   ThrowHostCommunication("No host system");
}

void HalHost::GetConfigManager(Ref<Zeb::Host::ConfigManager>&)
{
   ThrowHostCommunication("No configuration manager");
}

void HalHost::RequireNetworkSystem() {}

HalHostImpl::HalHostImpl(MonitorSink sink)
   : networkSystem_(new HalNetworkSystem), configNode_(new HalConfigNode), sink_(std::move(sink))
{
}

void HalHostImpl::GetConfig(Ref<Plexo::DynamicData>& out)
{
   out = GetHostStub()->GetConfig();
}

void HalHostImpl::RegisterVm(const std::string& configPath, const std::optional<std::string>& name,
                             Plexo::MoRef* resourcePool, Ref<Plexo::MoRef>& task)
{
   HalLog(LOG_VERBOSE, "Invoking registerVm on kelpd");
   if (!HalCnx::IsListening()) {
      HalLog(LOG_ERROR, OvoInvtHost::kNotConnectedText);
      // A HostCommunication fault of the kind that says why.
      ThrowHostNotReachable();
   }
   Ref<Plexo::MoRef> pool(resourcePool);
   if (!pool) {
      pool = RootPoolOfComputeResource();
   }
   HalCnx::Managers managers = HalCnx::GetManagers();
   if (!managers.hostSystem) {
      HalLog(LOG_ERROR, "Unable to get host %1",
             resourcePool != nullptr ? resourcePool->ToString() : std::string("NULL"));
      ThrowNotFound(resourcePool);
   }
   Ref<Plexo::MoRef> host = ReferenceOf(managers.hostSystem.Get());
   std::string path = Ivex::MakeEmptyDatastorePath(configPath);
   if (!managers.vmFolder) {
      ThrowHostCommunication("No VM folder");
   }
   Ref<Plexo::Any> nameArgument;
   if (name) {
      nameArgument = Plexo::BoxValue(*name);
   }
   Ref<Plexo::Any> pathArgument(Plexo::BoxValue(path));
   if (HasRegisterVmForFailover()) {
      task = OvoInvtHost::CallTaskMethod(managers.vmFolder.Get(), Zeb::Folder::GetStaticType(),
                                         "RegisterVmForFailover_Task",
                                         {pathArgument, nameArgument, Ref<Plexo::Any>(pool.Get()),
                                          Ref<Plexo::Any>(host.Get())});
      return;
   }
   task = OvoInvtHost::CallTaskMethod(managers.vmFolder.Get(), Zeb::Folder::GetStaticType(), "RegisterVM_Task",
                                      {pathArgument, nameArgument, Plexo::BoxValue(false),
                                       Ref<Plexo::Any>(pool.Get()), Ref<Plexo::Any>(host.Get())});
}

void HalHostImpl::StartSecondaryOnRemoteHost(const std::string& vmMoId, const std::string& secondaryConfigPath,
                                             const std::string& remoteAddress, int32_t port,
                                             const std::optional<std::string>& extra, Ref<Plexo::MoRef>& task)
{
   Ref<Zeb::VirtualMachine> vm = HalVm::GetVmStub(vmMoId);
   std::string path = Ivex::MakeEmptyDatastorePath(secondaryConfigPath);
   Ref<Zeb::Host::FaultToleranceManager> manager = HalCnx::GetManagers().ftManager;
   if (!manager) {
      ThrowHostCommunication("No fault tolerance manager");
   }
   task = OvoInvtHost::CallTaskMethod(manager.Get(), Zeb::Host::FaultToleranceManager::GetStaticType(),
                                      "FTManagerStartSecondaryOnRemoteHost_Task",
                                      {Ref<Plexo::Any>(ReferenceOf(vm.Get()).Get()), Plexo::BoxValue(path),
                                       Plexo::BoxValue(remoteAddress), Plexo::BoxValue(port),
                                       Plexo::BoxValue(extra.value_or(std::string()))});
}

void HalHostImpl::SyncConfiguration()
{
   Ref<Zeb::Host::FirmwareSystem> firmware = HalCnx::GetManagers().firmwareSystem;
   if (!firmware) {
      HalLog(LOG_TRIVIA, "Firmware system is not available on non-Zuri host");
      return;
   }
   firmware->SyncConfiguration();
   HalLog(LOG_INFO, "Configuration sync has been requested");
}

void HalHostImpl::UpdateSslThumbprintInfo(Zeb::Host::SslThumbprintInfo* info, const std::string& action)
{
   Plexo::Schema::OptionalValue<std::string> operation;
   operation.value = action;
   operation.set = true;
   GetHostStub()->UpdateSslThumbprintInfo(info, operation);
}

void HalHostImpl::GetSystemResources(Ref<Zeb::Host::SystemResourceInfo>& out)
{
   out = GetHostStub()->GetSystemResources();
}

void HalHostImpl::UpdateSystemResources(Zeb::Host::SystemResourceInfo* resources)
{
   GetHostStub()->UpdateSystemResources(resources);
}

void HalHostImpl::LoadDvPort(const std::string& dvsUuid, const std::string& portKey, const std::string& dataPath)
{
   HalLog(LOG_VERBOSE, "Loading port [%1] on dvs [%2] at location [%3]", portKey, dvsUuid, dataPath);
   Ref<Zeb::Dvs::HostDistributedVirtualSwitchManager> manager = HalCnx::GetManagers().hostDvsManager;
   if (!manager) {
      HalLog(LOG_ERROR, "Cannot find DvsManager on host");
      Ref<Zeb::Fault::DvsFault> fault(Zeb::Fault::DvsFault::Create());
      fault->SetMessage("Cannot find DvsManager on host");
      throw Zeb::Fault::DvsFault::Exception(fault.Get());
   }
   try {
      manager->LoadDVPort(dvsUuid, portKey, dataPath);
   } catch (const Zeb::Fault::AlreadyExists::Exception&) {
      HalLog(LOG_VERBOSE, "Port data for port [%1] on dvs [%2] at [%3] already loaded", portKey, dvsUuid, dataPath);
   }
}

void HalHostImpl::GetCapability(Ref<Zeb::Host::Capability>& out)
{
   std::lock_guard<std::mutex> hold(capabilityLock_);
   out = capability_;
}

int64_t HalHostImpl::QueryMemoryOverheadEx(Zeb::Vm::ConfigInfo* config)
{
   return GetHostStub()->QueryOverheadEx(config);
}

Ref<Zeb::HostSystem> HalHostImpl::GetHostStub()
{
   Ref<Plexo::StubAdapter> adapter;
   if (!HalCnx::GetStubAdapter(adapter)) {
      ThrowHostNotReachable();
   }
   Ref<Zeb::HostSystem> host = HalCnx::GetManagers().hostSystem;
   if (!host) {
      ThrowHostCommunication("No host system");
   }
   return host;
}

void HalHostImpl::GetConfigManager(Ref<Zeb::Host::ConfigManager>& out)
{
   Ref<Zeb::Host::ConfigManager> manager = HalCnx::GetManagers().configManager;
   if (!manager) {
      ThrowHostCommunication("No configuration manager");
   }
   out = manager;
}

void HalHostImpl::RequireNetworkSystem()
{
   if (!networkSystem_) {
      Ref<Plexo::Fault::NotSupported> fault(Plexo::Fault::NotSupported::Create());
      throw Plexo::Fault::NotSupported::Exception(fault.Get());
   }
}

void HalHostImpl::ProcessUpdates(ObjectUpdates* updates)
{
   LATTIX_ASSERT(updates != nullptr);
   for (int32_t i = 0; i < updates->GetLength(); ++i) {
      PropertyCollector::ObjectUpdate* update = updates->GetAt(i);
      if (!update->IsSetChangeSet()) {
         continue;
      }
      Plexo::DataArray<PropertyCollector::Change>* changes = update->GetChangeSet();
      for (int32_t j = 0; j < changes->GetLength(); ++j) {
         PropertyCollector::Change* change = changes->GetAt(j);
         if (Plexo::PropertyPath::Compare(change->GetName(), "capability") != 0) {
            continue;
         }
         // A value of another type is the host agent's fault, not ours: the
         // type mismatch goes to the dispatcher.
         Ref<Zeb::Host::Capability> capability(Plexo::NarrowToType<Zeb::Host::Capability>(change->GetVal()));
         std::lock_guard<std::mutex> hold(capabilityLock_);
         capability_ = capability;
      }
   }
   if (sink_) {
      sink_(updates);
      return;
   }
   Ivex::HalHostMonitor::GetInstance().Notify(updates);
}

void HalHostImpl::GetFilterSpec(Ref<PropertyCollector::FilterSpec>& spec)
{
   Ref<Zeb::HostSystem> host = GetHostStub();
   Ref<PropertyCollector::ObjectSpec> object(PropertyCollector::ObjectSpec::Create());
   object->SetObj(ReferenceOf(host.Get()).Get());
   object->SetSkip(false);
   object->SetSelectSet(Plexo::DataArray<PropertyCollector::SelectionSpec>::Create());

   const std::vector<std::string> paths(std::begin(kHostPaths), std::end(kHostPaths));
   OvoInvtHost::MakeFilterSpec(object.Get(), Zeb::HostSystem::GetStaticType(), paths, spec);
}

bool HalHostImpl::WantsPartialUpdates()
{
   return false;
}
