#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lattix/main/Ref.h"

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

};
