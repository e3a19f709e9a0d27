/*
 * Describes one release and two managed object types in constant records and hands them to the
 * type system through a registration object. The records refer to each other by address, so they
 * all have static lifetime. The type factory runs later than the registration and fills a static
 * array with the created types.
 */
#include "tests/plexo/service/HostApiTestPackage.h"

#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace PlexoTest {

namespace {

const char* const RELEASE = "zeb.version.version1";

const Plexo::TypeRef MANAGED_OBJECT_REF = {Plexo::KIND_MANAGED_OBJECT, "pandl.ManagedObject", "ManagedObject",
                                           "pandl.version.version0"};
const Plexo::TypeRef TASK_MANAGER_REF = {Plexo::KIND_MANAGED_OBJECT, "zeb.TaskManager", "TaskManager", RELEASE};
const Plexo::TypeRef TASK_REF = {Plexo::KIND_MANAGED_OBJECT, "zeb.Task", "Task", RELEASE};
// Both lists hold a single record of null values, as the types declare no fields or methods of
// their own.
const Plexo::FieldRecord NO_FIELDS[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const Plexo::MethodRecord NO_METHODS[] = {
   {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr}, nullptr, nullptr, 0, 0, nullptr},
};
const Plexo::ManagedObjectDescriptor TASK_MANAGER_DESCRIPTOR = {
   &TASK_MANAGER_REF, &MANAGED_OBJECT_REF, NO_FIELDS, NO_METHODS, nullptr, nullptr, nullptr, nullptr,
};
const Plexo::ManagedObjectDescriptor TASK_DESCRIPTOR = {
   &TASK_REF, &MANAGED_OBJECT_REF, NO_FIELDS, NO_METHODS, nullptr, nullptr, nullptr, nullptr,
};

Plexo::Type* types[2];

Plexo::Type** CreateTypes(int32_t* count)
{
   types[0] = Plexo::ManagedObjectType::Create(&TASK_MANAGER_DESCRIPTOR);
   types[1] = Plexo::ManagedObjectType::Create(&TASK_DESCRIPTOR);
   *count = 2;
   // The caller receives the static array itself, so it must not free it.
   return types;
}

const Plexo::VersionRecord VERSIONS[] = {
   {RELEASE, "zebhost", "1.0", "zeb.Task", "", Plexo::VERSION_LTS, 0},
};
const Plexo::VersionParentRecord PARENTS[] = {
   {RELEASE, "pandl.version.version2"},
};
const char* const DEPENDENCIES[] = {"pandl"};
Plexo::Version* officialByOrdinal[1];
Plexo::Version* internalByOrdinal[1];
int32_t namespaceIndex = -1;
const Plexo::PackageRecord PACKAGE = {
   "zeb", &namespaceIndex, DEPENDENCIES, VERSIONS, PARENTS, officialByOrdinal, internalByOrdinal, 1, 1, 1, 1, 0, 0, 0, -1,
};

} // namespace

void RegisterHostApiTestPackage()
{
   // A function-local static is built on the first call only, so repeated calls register the
   // package once, and the registration lasts until the process exits.
   static const Plexo::RegisterTypePackage registration(&PACKAGE, CreateTypes);
}

} // namespace PlexoTest
