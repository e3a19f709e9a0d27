#pragma once

#include <cstdint>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/DataArray.h"

namespace Plexo {
class MoRef;
}

namespace Ivex {
namespace Hal {

// The layer's single-purpose host calls, behind the free functions below.
class HalFunctions {
public:
   virtual ~HalFunctions() = default;

   virtual void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares) = 0;
   // The datastore's "info"; throws what the host call throws.
   virtual void ReadDatastoreInfo(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Info>& out) = 0;
   virtual bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort) = 0;
   // The datastore's "summary" and "host"; throw what the host call throws
   // (without a host agent Plexo::Fault::HostNotReachable).
   virtual void ReadDatastoreSummary(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Summary>& out);
   virtual void ReadDatastoreHostMounts(Plexo::MoRef* datastore,
                                        Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>>& out);
};

// The installed functions; without a host agent they find nothing.
HalFunctions& GetHalFunctions();
// Null restores the default. The object must outlive every use of it.
void SetHalFunctions(HalFunctions* functions);

// Whether the host supports Vrek: decided once from the host agent's product
// version (7.0.1 or later), by the host monitor; false while it is unknown.
bool IsVrekSupportedHost();
// Both outputs start at 0; without a root resource pool "Could not find the
// root resource pool." is logged, without children "The root resource pool has
// no children.", and they stay 0.
void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares);
// False, after "Failed to get datastore info for %1: %2", when the host call fails.
bool GetDatastoreInfo(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Info>& out);
// False, after "Failed to get datastore summary for %1: %2", when the host call fails.
bool GetDatastoreSummary(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Summary>& out);
// The mount of the one host that mounts the datastore; false, after "Failed
// to get host mount for %1: %2" or "Invalid host mount for %1", otherwise.
bool GetDatastoreHostMount(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Host::MountInfo>& out);
// Opens or closes the agent's ports through the host's firewall ruleset
// "ovo"; true when the firewall is as asked or there is nothing to configure,
// false after a logged failure. Any thread may call it: off a pool thread the
// host calls run as a long task of the application's pool while it waits.
bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort);

} // namespace Hal
} // namespace Ivex
