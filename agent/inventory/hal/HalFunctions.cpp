#include "agent/inventory/hal/HalFunctions.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalHostMonitor.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/MoRef.h"

namespace Ivex {
namespace Hal {

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;

// The functions while no host agent exists: no root pool, no datastore
// stub, no firewall system.
class NeverConnectedFunctions final : public HalFunctions {
public:
   void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares) override
   {
      cpuShares = 0;
      memoryShares = 0;
      HalLog(LOG_ERROR, "Could not find the root resource pool.");
   }

   void ReadDatastoreInfo(Plexo::MoRef*, Lattix::Ref<Zeb::Datastore::Info>&) override
   {
      OvoInvtHost::ThrowHostNotReachable();
   }

   // Without a firewall system there is nothing to configure.
   bool ConfigureFirewall(bool, int32_t, int32_t) override
   {
      HalLog(LOG_VERBOSE, "No firewall system");
      return true;
   }
};

OvoInvtHost::Detail::InstanceSlot<HalFunctions, NeverConnectedFunctions>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalFunctions, NeverConnectedFunctions> slot;
   return slot;
}

} // namespace

HalFunctions& GetHalFunctions()
{
   return Slot().Get();
}

void SetHalFunctions(HalFunctions* functions)
{
   Slot().Set(functions);
}

bool IsVrekSupportedHost()
{
   return HalHostMonitor::GetInstance().IsVrekSupportedHost();
}

void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares)
{
   cpuShares = 0;
   memoryShares = 0;
   GetHalFunctions().GetRootResourcePoolInfo(cpuShares, memoryShares);
}

bool GetDatastoreInfo(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Info>& out)
{
   LATTIX_ASSERT(datastore != nullptr);
   try {
      GetHalFunctions().ReadDatastoreInfo(datastore, out);
      return true;
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get datastore info for %1: %2", datastore->GetId(), error.GetMessage());
      return false;
   }
}

bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort)
{
   return GetHalFunctions().ConfigureFirewall(open, tcpPort, udpPort);
}

} // namespace Hal
} // namespace Ivex
