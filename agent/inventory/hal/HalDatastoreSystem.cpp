#include "agent/inventory/hal/HalDatastoreSystem.h"

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

// The connection's datastore system; without one the calls fail.
class ConnectionDatastoreSystem : public HalDatastoreSystem {
public:
   void CheckVmFileAccessibility(const std::vector<std::string>& paths, Lattix::Ref<AccessibilityResults>& out) override
   {
      Lattix::Ref<Zeb::Host::DatastoreSystem> system = HalCnx::GetManagers().datastoreSystem;
      if (!system) {
         OvoInvtHost::ThrowHostCommunication("The host connection has no datastore system");
      }
      Lattix::Ref<Plexo::Array<std::string>> vmIds(Plexo::Array<std::string>::Create());
      for (const std::string& path : paths) {
         vmIds->Append(path);
      }
      out = system->CheckVmFileAccessibility(vmIds.Get());
   }
};

OvoInvtHost::Detail::InstanceSlot<HalDatastoreSystem, ConnectionDatastoreSystem>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalDatastoreSystem, ConnectionDatastoreSystem> slot;
   return slot;
}

} // namespace

HalDatastoreSystem& HalDatastoreSystem::GetInstance() { return Slot().Get(); }

void HalDatastoreSystem::SetInstance(HalDatastoreSystem* system) { Slot().Set(system); }
