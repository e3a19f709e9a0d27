#include "tests/plexo/typeSystem/ManagedTestTypes.h"

#include <cstring>

#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace PlexoTest {

namespace {

using Plexo::FieldRecord;
using Plexo::MethodRecord;
using Plexo::TypeRef;

const char* const V0 = "pandl.version.version0";
const char* const ZEB_OLD_VERSION = "zeb.version.v8_0_0_0";
const char* const ZEB_NEW_VERSION = "zeb.version.v8_0_0_1";

const TypeRef MANAGED_OBJECT_REF = {Plexo::KIND_MANAGED_OBJECT, "pandl.ManagedObject", "ManagedObject", V0};
const TypeRef BASE_REF = {Plexo::KIND_MANAGED_OBJECT, TYPE_BASE, "Base", ZEB_OLD_VERSION};
const TypeRef DERIVED_REF = {Plexo::KIND_MANAGED_OBJECT, TYPE_DERIVED, "Derived", ZEB_NEW_VERSION};
const TypeRef PLAIN_REF = {Plexo::KIND_MANAGED_OBJECT, "test.Writable", "Writable", ZEB_OLD_VERSION};
const TypeRef STRING_REF = {Plexo::KIND_STRING, "string", "string", V0};
const TypeRef INT_REF = {Plexo::KIND_INT, "int", "int", V0};
const TypeRef BOOL_REF = {Plexo::KIND_BOOLEAN, "boolean", "boolean", V0};
const TypeRef FAULT_REF = {Plexo::KIND_FAULT, "pandl.RuntimeFault", "RuntimeFault", V0};

const FieldRecord NO_RESULT = {nullptr, 0, nullptr, nullptr, nullptr};
const FieldRecord NO_FIELDS[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const FieldRecord TAG_PARAMETERS[] = {
   {&STRING_REF, 0, "tag", nullptr, ZEB_OLD_VERSION},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
const TypeRef* const START_FAULTS[] = {&FAULT_REF, nullptr};
const Plexo::TypePrivilege RENAME_PRIVILEGES[] = {
   {TYPE_DERIVED, "Derived.Rename"},
   {nullptr, nullptr},
};

const MethodRecord BASE_METHODS[] = {
   {"enableTag", "EnableTag", nullptr, nullptr, NO_RESULT, TAG_PARAMETERS, nullptr, 0, 0, ZEB_OLD_VERSION},
   {"disableTag", "DisableTag", nullptr, nullptr, NO_RESULT, TAG_PARAMETERS, nullptr, 0, 1, ZEB_OLD_VERSION},
   {"rename", "Rename_Task", "Base.Rename", RENAME_PRIVILEGES, NO_RESULT, NO_FIELDS, nullptr, 1, 0, ZEB_OLD_VERSION},
   {"start", "Start_Task", nullptr, nullptr, {&INT_REF, 0, "result", nullptr, V0}, NO_FIELDS, START_FAULTS, 1, 0,
    ZEB_OLD_VERSION},
   {nullptr, nullptr, nullptr, nullptr, NO_RESULT, nullptr, nullptr, 0, 0, nullptr},
};
const FieldRecord BASE_PROPERTIES[] = {
   {&BOOL_REF, Plexo::FIELD_READ_ONLY, "connected", "System.Read", ZEB_OLD_VERSION},
   {&STRING_REF, Plexo::FIELD_READ_ONLY, "name", "System.View", ZEB_OLD_VERSION},
   {nullptr, 0, nullptr, nullptr, nullptr},
};

const MethodRecord DERIVED_METHODS[] = {
   {"powerOnPaused", "PowerOnPaused_Task", nullptr, nullptr, NO_RESULT, NO_FIELDS, nullptr, 1, 0, ZEB_NEW_VERSION},
   {nullptr, nullptr, nullptr, nullptr, NO_RESULT, nullptr, nullptr, 0, 0, nullptr},
};
const FieldRecord DERIVED_PROPERTIES[] = {
   {&STRING_REF, Plexo::FIELD_READ_ONLY, "name", nullptr, ZEB_NEW_VERSION},
   {&INT_REF, Plexo::FIELD_READ_ONLY, "extra", nullptr, ZEB_NEW_VERSION},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
const FieldRecord WRITABLE_PROPERTIES[] = {
   {&STRING_REF, 0, "name", nullptr, ZEB_OLD_VERSION},
   {nullptr, 0, nullptr, nullptr, nullptr},
};

int32_t IndexOf(const char* const* names, const char* name, int32_t length)
{
   for (int32_t i = 0; names[i] != nullptr; ++i) {
      if (static_cast<int32_t>(std::strlen(names[i])) == length && std::strncmp(names[i], name, length) == 0) {
         return i;
      }
   }
   return -1;
}

int32_t BasePropertyIndex(const char* name, int32_t length)
{
   static const char* const names[] = {"connected", "name", nullptr};
   return IndexOf(names, name, length);
}

int32_t DerivedPropertyIndex(const char* name, int32_t length)
{
   static const char* const names[] = {"connected", "name", "extra", nullptr};
   return IndexOf(names, name, length);
}

Plexo::ManagedMethod* baseTable[6];
Plexo::ManagedMethod* derivedTable[3];

const Plexo::ManagedObjectDescriptor BASE_DESCRIPTOR = {
   &BASE_REF, &MANAGED_OBJECT_REF, BASE_PROPERTIES, BASE_METHODS, BasePropertyIndex, nullptr, nullptr, baseTable,
};
const Plexo::ManagedObjectDescriptor DERIVED_DESCRIPTOR = {
   &DERIVED_REF, &BASE_REF, DERIVED_PROPERTIES, DERIVED_METHODS, DerivedPropertyIndex, nullptr, nullptr,
   derivedTable,
};
const Plexo::ManagedObjectDescriptor WRITABLE_DESCRIPTOR = {
   &PLAIN_REF, &MANAGED_OBJECT_REF, WRITABLE_PROPERTIES, BASE_METHODS, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

void AddManagedTestTypes(std::vector<Plexo::Type*>& types)
{
   types.push_back(Plexo::ManagedObjectType::Create(&DERIVED_DESCRIPTOR));
   types.push_back(Plexo::ManagedObjectType::Create(&BASE_DESCRIPTOR));
}

void CreateTypeWithWritableProperty()
{
   delete Plexo::ManagedObjectType::Create(&WRITABLE_DESCRIPTOR);
}

} // namespace PlexoTest
