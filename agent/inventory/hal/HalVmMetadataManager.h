#pragma once

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/schema/Pandl/zeb.vm.h"

namespace Plexo {
class MoRef;
}

// The host's VM metadata manager, called under the agent's metadata owner.
// Without a host-agent connection it has no manager object and both calls
// throw Plexo::Fault::HostCommunication.
class HalVmMetadataManager {
public:
   virtual ~HalVmMetadataManager() = default;

   using Inputs = Plexo::DataArray<Zeb::Vm::MetadataManager::VmMetadataInput>;
   using Results = Plexo::DataArray<Zeb::Vm::MetadataManager::VmMetadataResult>;

   // The installed manager; without a host agent every call fails.
   static HalVmMetadataManager& GetInstance();
   // Null restores the default. The manager must outlive every use of it.
   static void SetInstance(HalVmMetadataManager* manager);

   // "updateMetadata".
   virtual Lattix::Ref<Results> UpdateMetadata(Inputs* inputs) = 0;
   // "retrieveAllMetadata" for the datastore's managed object.
   virtual Lattix::Ref<Results> RetrieveAllMetadata(Plexo::MoRef* datastore) = 0;

};
