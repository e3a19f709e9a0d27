#pragma once

#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/TypeSystemInit.h"

namespace SchemaTest {

// The real start-up over the generated core and test packages, once per
// process (other suites of this program build type systems of their own:
// run this one by itself, as ctest does).
inline void StartSchemaTypeSystem()
{
   static bool started = false;
   if (started) {
      return;
   }
   started = true;
   Plexo::Schema::RegisterPandlPackage();
   Plexo::Schema::RegisterPlexotestPackage();
   Plexo::InitTypeSystem();
}

inline Plexo::DataObjectType* DataType(const char* name)
{
   return Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::TypeMap::GetType(name));
}

inline Lattix::Ref<Plexo::Any> NewInstance(const char* name)
{
   Lattix::Ref<Plexo::Any> out;
   DataType(name)->CreateInstance(out);
   return out;
}

} // namespace SchemaTest
