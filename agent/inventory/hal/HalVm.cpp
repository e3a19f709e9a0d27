#include "agent/inventory/hal/HalVm.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

using OvoInvtHost::ThrowHostNotReachable;

// The VM object while no host agent exists: no stub can be made for any VM.
class NeverConnectedVm final : public HalVm {
public:
   void PowerOn(const std::string&, Lattix::Ref<Plexo::MoRef>&) override { ThrowHostNotReachable(); }
   void PowerOff(const std::string&, Lattix::Ref<Plexo::MoRef>&) override { ThrowHostNotReachable(); }
   void Reset(const std::string&, Lattix::Ref<Plexo::MoRef>&) override { ThrowHostNotReachable(); }
   void CreateScreenshot(const std::string&, Lattix::Ref<Plexo::MoRef>&) override { ThrowHostNotReachable(); }
   void Reconfigure(const std::string&, Zeb::Vm::ConfigSpec*, Lattix::Ref<Plexo::MoRef>&) override
   {
      ThrowHostNotReachable();
   }
   void Terminate(const std::string&) override { ThrowHostNotReachable(); }
   void ShutdownGuest(const std::string&) override { ThrowHostNotReachable(); }
   void ReportFailoverCompleted(const std::string&) override { ThrowHostNotReachable(); }
   void Unregister(const std::string&) override { ThrowHostNotReachable(); }
   void Reload(const std::string&) override { ThrowHostNotReachable(); }
   void AnswerQuestion(const std::string&, const std::string&, const std::string&) override
   {
      ThrowHostNotReachable();
   }
   void GetConfig(const std::string&, Lattix::Ref<Plexo::Any>&) override { ThrowHostNotReachable(); }
   void GetResourcePool(const std::string&, Lattix::Ref<Plexo::MoRef>&) override { ThrowHostNotReachable(); }
   void GetRuntime(const std::string&, Lattix::Ref<Zeb::Vm::RuntimeInfo>&) override { ThrowHostNotReachable(); }
};

OvoInvtHost::Detail::InstanceSlot<HalVm, NeverConnectedVm>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalVm, NeverConnectedVm> slot;
   return slot;
}

} // namespace

HalVm& HalVm::GetInstance()
{
   return Slot().Get();
}

void HalVm::SetInstance(HalVm* vm)
{
   Slot().Set(vm);
}

void HalVm::GetVmConfigSummary(const std::string&, Lattix::Ref<Zeb::Vm::Summary::ConfigSummary>&)
{
   ThrowHostNotReachable();
}
