#include "agent/inventory/hal/HalFunctions.h"

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalDatastore.h"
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

// The functions on the host-agent connection; the firewall is not theirs.
class ConnectionFunctions final : public HalFunctions {
public:
   // The shares under the root pool are left to the caller: 0 and 0, also
   // with children.
   void GetRootResourcePoolInfo(int64_t& cpuShares, int64_t& memoryShares) override
   {
      cpuShares = 0;
      memoryShares = 0;
      Lattix::Ref<Zeb::ResourcePool> pool = HalCnx::GetManagers().resourcePool;
      if (!pool) {
         HalLog(LOG_ERROR, "Could not find the root resource pool.");
         return;
      }
      Lattix::Ref<Plexo::DataArray<Zeb::ResourceConfigSpec>> children = pool->GetChildConfiguration();
      if (!children || children->GetLength() == 0) {
         HalLog(LOG_VERBOSE, "The root resource pool has no children.");
      }
   }

   void ReadDatastoreInfo(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Info>& out) override
   {
      out = HalDatastore::GetDatastoreStub(datastore->GetId())->GetInfo();
   }

   void ReadDatastoreSummary(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Summary>& out) override
   {
      out = HalDatastore::GetDatastoreStub(datastore->GetId())->GetSummary();
   }

   void ReadDatastoreHostMounts(Plexo::MoRef* datastore,
                                Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>>& out) override
   {
      out = HalDatastore::GetDatastoreStub(datastore->GetId())->GetHost();
   }

   // Without a firewall system there is nothing to configure.
   bool ConfigureFirewall(bool, int32_t, int32_t) override
   {
      HalLog(LOG_VERBOSE, "No firewall system");
      return true;
   }
};

OvoInvtHost::Detail::InstanceSlot<HalFunctions, ConnectionFunctions>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalFunctions, ConnectionFunctions> slot;
   return slot;
}

} // namespace

void HalFunctions::ReadDatastoreSummary(Plexo::MoRef*, Lattix::Ref<Zeb::Datastore::Summary>&)
{
   OvoInvtHost::ThrowHostNotReachable();
}

void HalFunctions::ReadDatastoreHostMounts(Plexo::MoRef*, Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>>&)
{
   OvoInvtHost::ThrowHostNotReachable();
}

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

bool GetDatastoreSummary(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Datastore::Summary>& out)
{
   LATTIX_ASSERT(datastore != nullptr);
   try {
      Lattix::Ref<Zeb::Datastore::Summary> summary;
      GetHalFunctions().ReadDatastoreSummary(datastore, summary);
      out = summary;
      return true;
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get datastore summary for %1: %2", datastore->GetId(), error.GetMessage());
      return false;
   }
}

bool GetDatastoreHostMount(Plexo::MoRef* datastore, Lattix::Ref<Zeb::Host::MountInfo>& out)
{
   LATTIX_ASSERT(datastore != nullptr);
   Lattix::Ref<Plexo::DataArray<Zeb::Datastore::HostMount>> mounts;
   try {
      GetHalFunctions().ReadDatastoreHostMounts(datastore, mounts);
   } catch (const Lattix::Exception& error) {
      HalLog(LOG_ERROR, "Failed to get host mount for %1: %2", datastore->GetId(), error.GetMessage());
      return false;
   }
   if (!mounts || mounts->GetLength() != 1) {
      HalLog(LOG_ERROR, "Invalid host mount for %1", datastore->GetId());
      return false;
   }
   out = mounts->GetAt(0)->GetMountInfo();
   return true;
}

bool ConfigureFirewall(bool open, int32_t tcpPort, int32_t udpPort)
{
   return GetHalFunctions().ConfigureFirewall(open, tcpPort, udpPort);
}

} // namespace Hal
} // namespace Ivex
