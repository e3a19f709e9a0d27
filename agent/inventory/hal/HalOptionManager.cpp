#include "agent/inventory/hal/HalOptionManager.h"

#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

// The option manager while no host agent exists: nobody to ask.
class NeverConnectedOptionManager final : public HalOptionManager {
public:
   void UpdateValues(OptionValues*) override { OvoInvtHost::ThrowHostNotReachable(); }
};

OvoInvtHost::Detail::InstanceSlot<HalOptionManager, NeverConnectedOptionManager>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalOptionManager, NeverConnectedOptionManager> slot;
   return slot;
}

} // namespace

HalOptionManager& HalOptionManager::GetInstance()
{
   return Slot().Get();
}

void HalOptionManager::SetInstance(HalOptionManager* manager)
{
   Slot().Set(manager);
}
