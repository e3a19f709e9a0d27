#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "lattix/main/Object.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Plexo {
class DynamicData;
class MoRef;
} // namespace Plexo
namespace Zeb {
namespace Host {
class SslThumbprintInfo;
class SystemResourceInfo;
} // namespace Host
} // namespace Zeb

// The layer's host object: single calls on the local HostSystem. Without a
// host-agent connection the calls fail with Plexo::Fault::HostNotReachable
// unless said otherwise; faults of the host agent are thrown as their
// exceptions.
class HalHost {
public:
   virtual ~HalHost() = default;

   // The installed host object; without a host agent every call fails.
   static HalHost& GetInstance();
   // Null restores the default. The object must outlive every use of it.
   static void SetInstance(HalHost* host);

   // The HostSystem's "config" property.
   virtual void GetConfig(Lattix::Ref<Plexo::DynamicData>& out) = 0;
   // "RegisterVM_Task" on the host's VM folder for the configuration path;
   // without a pool the root pool of the host's compute resource.
   virtual void RegisterVm(const std::string& configPath, const std::optional<std::string>& name,
                           Plexo::MoRef* resourcePool, Lattix::Ref<Plexo::MoRef>& task) = 0;
   // Starts the secondary of a fault-tolerant VM on a remote host.
   virtual void StartSecondaryOnRemoteHost(const std::string& vmMoId, const std::string& secondaryConfigPath,
                                           const std::string& remoteAddress, int32_t port,
                                           const std::optional<std::string>& extra,
                                           Lattix::Ref<Plexo::MoRef>& task) = 0;
   // Asks the firmware system to save the host's configuration; a host
   // without one is left alone.
   virtual void SyncConfiguration() = 0;
   // action is "add" or "remove".
   virtual void UpdateSslThumbprintInfo(Zeb::Host::SslThumbprintInfo* info, const std::string& action) = 0;
   virtual void GetSystemResources(Lattix::Ref<Zeb::Host::SystemResourceInfo>& out) = 0;
   virtual void UpdateSystemResources(Zeb::Host::SystemResourceInfo* resources) = 0;
   // Loads a distributed-switch port from the data path; a port already
   // loaded counts as success.
   virtual void LoadDvPort(const std::string& dvsUuid, const std::string& portKey, const std::string& dataPath) = 0;

   // The host's capability as the host filter last reported it; null before that.
   virtual void GetCapability(Lattix::Ref<Zeb::Host::Capability>& out);
   // "QueryMemoryOverheadEx" on the host system; its faults are thrown.
   virtual int64_t QueryMemoryOverheadEx(Zeb::Vm::ConfigInfo* config);
   // The connection's host system; Plexo::Fault::HostCommunication without one.
   virtual Lattix::Ref<Zeb::HostSystem> GetHostStub();
   // The configuration manager read at login; Plexo::Fault::HostCommunication without one.
   virtual void GetConfigManager(Lattix::Ref<Zeb::Host::ConfigManager>& out);
   // Plexo::Fault::NotSupported when the host has no network system.
   virtual void RequireNetworkSystem();

   // The process's host listener, made once.
   static OvoHalPropertyListener* GetListener();
};

// Markers other modules only test for.
class HalNetworkSystem : public Lattix::ObjectImpl {
protected:
   ~HalNetworkSystem() override = default;
};

class HalConfigNode : public Lattix::ObjectImpl {
protected:
   ~HalConfigNode() override = default;
};

// The layer's host object on the host-agent connection, and the listener of
// the host filter, from which it keeps the host's capability.
class HalHostImpl : public HalHost, public Lattix::ObjectImpl, public OvoHalPropertyListener {
public:
   // Gets every update batch as it arrived.
   using MonitorSink = std::function<void(ObjectUpdates* updates)>;

   // The sink stands where the host monitor's hand-over goes once the monitor takes batches.
   explicit HalHostImpl(MonitorSink sink = MonitorSink());

   void GetConfig(Lattix::Ref<Plexo::DynamicData>& out) override;
   void RegisterVm(const std::string& configPath, const std::optional<std::string>& name,
                   Plexo::MoRef* resourcePool, Lattix::Ref<Plexo::MoRef>& task) override;
   void StartSecondaryOnRemoteHost(const std::string& vmMoId, const std::string& secondaryConfigPath,
                                   const std::string& remoteAddress, int32_t port,
                                   const std::optional<std::string>& extra, Lattix::Ref<Plexo::MoRef>& task) override;
   void SyncConfiguration() override;
   void UpdateSslThumbprintInfo(Zeb::Host::SslThumbprintInfo* info, const std::string& action) override;
   void GetSystemResources(Lattix::Ref<Zeb::Host::SystemResourceInfo>& out) override;
   void UpdateSystemResources(Zeb::Host::SystemResourceInfo* resources) override;
   void LoadDvPort(const std::string& dvsUuid, const std::string& portKey, const std::string& dataPath) override;
   void GetCapability(Lattix::Ref<Zeb::Host::Capability>& out) override;
   int64_t QueryMemoryOverheadEx(Zeb::Vm::ConfigInfo* config) override;
   Lattix::Ref<Zeb::HostSystem> GetHostStub() override;
   void GetConfigManager(Lattix::Ref<Zeb::Host::ConfigManager>& out) override;
   void RequireNetworkSystem() override;

   void ProcessUpdates(ObjectUpdates* updates) override;
   void GetFilterSpec(Lattix::Ref<Plexo::Core::PropertyCollector::FilterSpec>& spec) override;
   bool WantsPartialUpdates() override;

protected:
   ~HalHostImpl() override = default;

private:
   std::mutex capabilityLock_;
   Lattix::Ref<Zeb::Host::Capability> capability_;
   Lattix::Ref<HalNetworkSystem> networkSystem_;
   Lattix::Ref<HalConfigNode> configNode_;
   MonitorSink sink_;
};
