/*
 * Sends the agent's VM metadata calls to the host connection's manager object, with one metadata
 * owner attached to each of them. GetInstance and SetInstance go through a function-local slot,
 * which yields the connection-backed manager unless another one is installed. Both calls fetch the
 * manager object anew and throw when there is none.
 */
#include "agent/inventory/hal/HalVmMetadataManager.h"

#include "agent/inventory/hal/HalCnx.h"
#include "agent/inventory/hal/HalFaults.h"
#include "agent/inventory/hal/HalInstance.h"

namespace {

// The owner under which the agent keeps its VM metadata on the host.
constexpr const char* kMetadataOwner = "ComQuandrelPalisorHA";

// The connection's VM metadata manager; without one (not logged in) the
// calls fail with Plexo::Fault::HostCommunication.
class ConnectionMetadataManager final : public HalVmMetadataManager {
public:
   ConnectionMetadataManager() : owner_(Zeb::Vm::MetadataManager::VmMetadataOwner::Create())
   {
      owner_->SetName(kMetadataOwner);
   }

   Lattix::Ref<Results> UpdateMetadata(Inputs* inputs) override
   {
      return Manager()->UpdateMetadata(owner_.Get(), inputs);
   }

   Lattix::Ref<Results> RetrieveAllMetadata(Plexo::MoRef* datastore) override
   {
      return Manager()->RetrieveAllMetadata(owner_.Get(), datastore);
   }

private:
   // The lookup runs on every call, so no manager object is kept between calls. A null one becomes
   // an exception here, which is why the callers dereference the result unchecked.
   static Lattix::Ref<Zeb::Vm::MetadataManager> Manager()
   {
      Lattix::Ref<Zeb::Vm::MetadataManager> manager = HalCnx::GetManagers().vmMetadataManager;
      if (!manager) {
         OvoInvtHost::ThrowHostCommunication(OvoInvtHost::kNotConnectedText);
      }
      return manager;
   }

   Lattix::Ref<Zeb::Vm::MetadataManager::VmMetadataOwner> owner_;
};

OvoInvtHost::Detail::InstanceSlot<HalVmMetadataManager, ConnectionMetadataManager>& Slot()
{
   static OvoInvtHost::Detail::InstanceSlot<HalVmMetadataManager, ConnectionMetadataManager> slot;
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
