#include "agent/inventory/hal/HalHost.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"
#include "agent/inventory/hal/HalLog.h"
#include "plexo/schema/Pandl/zeb.fault.h"

namespace {

using Lattix::Service::LOG_ERROR;
using Lattix::Service::LOG_TRIVIA;
using Lattix::Service::LOG_VERBOSE;
using OvoInvtHost::HalLog;
using OvoInvtHost::ThrowHostNotReachable;

// The host object while no host agent exists: it holds no HostSystem,
// compute resource, firmware system or distributed-switch manager.
class NeverConnectedHost final : public HalHost {
public:
   void GetConfig(Lattix::Ref<Plexo::DynamicData>&) override { ThrowHostNotReachable(); }

   void RegisterVm(const std::string&, const std::optional<std::string>&, Plexo::MoRef*,
                   Lattix::Ref<Plexo::MoRef>&) override
   {
      HalLog(LOG_VERBOSE, "Invoking registerVm on kelpd");
      HalLog(LOG_ERROR, OvoInvtHost::kNotConnectedText);
      ThrowHostNotReachable();
   }

   void StartSecondaryOnRemoteHost(const std::string&, const std::string&, const std::string&, int32_t,
                                   const std::optional<std::string>&, Lattix::Ref<Plexo::MoRef>&) override
   {
      ThrowHostNotReachable();
   }

   void SyncConfiguration() override { HalLog(LOG_TRIVIA, "Firmware system is not available on non-Zuri host"); }

   void UpdateSslThumbprintInfo(Zeb::Host::SslThumbprintInfo*, const std::string&) override
   {
      ThrowHostNotReachable();
   }

   void GetSystemResources(Lattix::Ref<Zeb::Host::SystemResourceInfo>&) override { ThrowHostNotReachable(); }

   void UpdateSystemResources(Zeb::Host::SystemResourceInfo*) override { ThrowHostNotReachable(); }

   void LoadDvPort(const std::string& dvsUuid, const std::string& portKey, const std::string& dataPath) override
   {
      HalLog(LOG_VERBOSE, "Loading port [%1] on dvs [%2] at location [%3]", portKey, dvsUuid, dataPath);
      HalLog(LOG_ERROR, "Cannot find DvsManager on host");
      Lattix::Ref<Zeb::Fault::DvsFault> fault(Zeb::Fault::DvsFault::Create());
      fault->SetMessage("Cannot find DvsManager on host");
      throw Zeb::Fault::DvsFault::Exception(fault.Get());
   }
};

OvoInvtHost::Detail::InstanceSlot<HalHost, NeverConnectedHost>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalHost, NeverConnectedHost> slot;
   return slot;
}

} // namespace

HalHost& HalHost::GetInstance()
{
   return Slot().Get();
}

void HalHost::SetInstance(HalHost* host)
{
   Slot().Set(host);
}
