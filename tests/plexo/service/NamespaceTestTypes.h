#pragma once

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace NamespaceTest {

// The type system of this process: the "pandl.infra" package and the test
// namespaces "nstest" and "nsdevtest", with feature-state filtering on.
// False when another suite of the process started the type system first (run
// the suite in a process of its own, as ctest does).
inline bool StartFilteredNamespaceTypes()
{
   if (Plexo::AreTypesReady()) {
      return false;
   }
   Plexo::Schema::RegisterPandlInfraPackage();
   Plexo::Schema::RegisterNstestPackage();
   Plexo::Schema::RegisterNsdevtestPackage();
   TypeOpsTest::StartTypeSystemWithFiltering();
   return true;
}

} // namespace NamespaceTest
