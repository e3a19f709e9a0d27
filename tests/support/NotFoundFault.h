#pragma once

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeSystemInit.h"

namespace OvoTest {

// A ManagedObjectNotFound fault for the reference "NO_TYPE:<id>", with the type
// system and the reference table ready. The application must be started.
inline Lattix::Ref<Plexo::Fault::ManagedObjectNotFound> MakeNotFoundFault(const std::string& id)
{
   Plexo::Schema::RegisterPandlPackage();
   Plexo::InitTypeSystem();
   if (Plexo::GetAppAccess() == nullptr) {
      // Runs the reference table's start-up that the type system deferred.
      Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
   }
   if (!Plexo::IsMoRefTableInitialised()) {
      Plexo::InitMoRefTable(false);
   }
   Lattix::Ref<Plexo::Fault::ManagedObjectNotFound> fault(Plexo::Fault::ManagedObjectNotFound::Create());
   fault->SetObj(Plexo::MoRef::Create(nullptr, id).Get());
   return fault;
}

} // namespace OvoTest
