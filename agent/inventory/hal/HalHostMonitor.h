#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/interfaces/InventoryObjects.h"
#include "agent/inventory/hal/OvoHalPropertyListener.h"
#include "common/YoxMutex.h"
#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.host.h"

namespace Ivex {

// The host monitor: turns the host agent's host properties into host state
// changes (their apply is the layer's ChangeApplier).
class HalHostMonitor {
public:
   using ObjectUpdates = OvoHalPropertyListener::ObjectUpdates;

   virtual ~HalHostMonitor() = default;

   // The installed monitor; the default is the process's host monitor.
   static HalHostMonitor& GetInstance();
   // Null restores the default. The monitor must outlive every use of it.
   static void SetInstance(HalHostMonitor* monitor);

   // One batch of host or root resource-pool updates; queues at most one
   // record for the local host. A monitor that does not follow the host
   // ignores it.
   virtual void Notify(ObjectUpdates* updates) { (void)updates; }
   // Decided once, under the monitor's lock, from the host agent's product
   // version; false, and not remembered, while the version is unknown.
   virtual bool IsVrekSupportedHost() = 0;
};

// The process's host monitor.
class HalHostMonitorImpl : public HalHostMonitor {
public:
   HalHostMonitorImpl();

   void Notify(ObjectUpdates* updates) override;
   bool IsVrekSupportedHost() override;

   // The switch's uuid, free ports and the devices of its physical NICs
   // (none while no network configuration is cached).
   void HandleProxySwitch(Zeb::Host::HostProxySwitch* proxySwitch,
                          Lattix::Ref<Inventory::Host::ProxySwitchInfo>& out);
   // Appends the devices of the physical NICs that carry the network.
   void HandleOpaqueNetwork(Zeb::Host::OpaqueNetworkInfo* network, std::vector<std::string>& out);

private:
   // Touched only on the update thread.
   Lattix::Ref<Zeb::Host::NetworkInfo> networkInfo_;
   Lattix::Ref<YoxMutex> lock_;
   std::optional<bool> vrekSupported_;
};

} // namespace Ivex
