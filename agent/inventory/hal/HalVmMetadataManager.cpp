#include "agent/inventory/hal/HalVmMetadataManager.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

// The metadata manager while no host agent exists: its manager object is not set.
class NeverConnectedMetadataManager final : public HalVmMetadataManager {
public:
   Lattix::Ref<Results> UpdateMetadata(Inputs*) override
   {
      OvoInvtHost::ThrowHostCommunication(OvoInvtHost::kNotConnectedText);
   }

   Lattix::Ref<Results> RetrieveAllMetadata(Plexo::MoRef*) override
   {
      OvoInvtHost::ThrowHostCommunication(OvoInvtHost::kNotConnectedText);
   }
};

OvoInvtHost::Detail::InstanceSlot<HalVmMetadataManager, NeverConnectedMetadataManager>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalVmMetadataManager, NeverConnectedMetadataManager> slot;
   return slot;
}

} // namespace

HalVmMetadataManager& HalVmMetadataManager::GetInstance()
{
   return Slot().Get();
}

void HalVmMetadataManager::SetInstance(HalVmMetadataManager* manager)
{
   Slot().Set(manager);
}
