#pragma once

#include <string>
#include <vector>

#include "lattix/main/Ref.h"
#include "plexo/schema/Pandl/zeb.host.h"
#include "plexo/typeSystem/DataArray.h"

// The host agent's datastore system, as far as the agent uses it.
class HalDatastoreSystem {
public:
   using AccessibilityResults = Plexo::DataArray<Zeb::Host::DatastoreSystem::VmFileAccessibilityResult>;

   virtual ~HalDatastoreSystem() = default;

   // One result per datastore file path ("[] <path>"): the path, whether it
   // is accessible, an optional fault. Throws Plexo::Fault::HostCommunication
   // when the connection has no datastore system.
   virtual void CheckVmFileAccessibility(const std::vector<std::string>& paths,
                                         Lattix::Ref<AccessibilityResults>& out) = 0;

   // The installed system; without a host agent every call throws.
   static HalDatastoreSystem& GetInstance();
   // Null restores the default. The object must outlive every use of it.
   static void SetInstance(HalDatastoreSystem* system);
};
