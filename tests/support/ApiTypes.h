#pragma once

#include <string>

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/AppAccess.h"
#include "plexo/typeSystem/LattixAppAccess.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace OvoTest {

// The type system with every linked package and the reference table, ready
// once per process; the application must be started.
inline void StartApiTypes()
{
   Plexo::Schema::RegisterPandlPackage();
   Plexo::InitTypeSystem();
   if (Plexo::GetAppAccess() == nullptr) {
      Plexo::SetAppAccess(&Plexo::GetLattixAppAccess());
   }
   if (!Plexo::IsMoRefTableInitialised()) {
      Plexo::InitMoRefTable(false);
   }
}

// A version by name; null when unknown.
inline Plexo::Version* FindApiVersion(const std::string& name)
{
   Plexo::VersionMap* map = Plexo::VersionMap::GetInstance();
   map->Lock();
   Plexo::Version* version = map->FindVersion(name);
   map->Unlock();
   return version;
}

} // namespace OvoTest
