#include "agent/inventory/hal/HalDatastoreSystem.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

// Stands in until a host connection installs its datastore system.
class NoDatastoreSystem : public HalDatastoreSystem {
public:
   void CheckVmFileAccessibility(const std::vector<std::string>&, Lattix::Ref<AccessibilityResults>&) override
   {
      OvoInvtHost::ThrowHostCommunication("The host connection has no datastore system");
   }
};

OvoInvtHost::Detail::InstanceSlot<HalDatastoreSystem, NoDatastoreSystem>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalDatastoreSystem, NoDatastoreSystem> slot;
   return slot;
}

} // namespace

HalDatastoreSystem& HalDatastoreSystem::GetInstance() { return Slot().Get(); }

void HalDatastoreSystem::SetInstance(HalDatastoreSystem* system) { Slot().Set(system); }
