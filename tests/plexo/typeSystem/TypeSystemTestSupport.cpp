/*
 * Describes the typestest package in static tables and registers it with the type system together
 * with the function that creates its types. CreateTestTypes ties each field table to a TestBinding
 * tag, through which the accessors in the header find a type's fields and slots. The tables refer
 * to one another by address, so they have static storage. Start-up is left to TypeOpsTest, so the
 * whole program shares one.
 */
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

#include <cstring>

#include "plexo/typeSystem/TypeSystemInit.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/typeSystem/ManagedTestTypes.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace PlexoTest {

namespace {

using Plexo::FieldRecord;
using Plexo::TypeRef;

const char* const V0 = "pandl.version.version0";

// A reference names its type by string, so a field or a base can point to a type whose object does
// not exist yet.
const TypeRef DATA_OBJECT_REF = {Plexo::KIND_DATA_OBJECT, "pandl.DataObject", "DataObject", V0};
const TypeRef DYNAMIC_DATA_REF = {Plexo::KIND_DATA_OBJECT, "pandl.DynamicData", "DynamicData", V0};
const TypeRef B_REF = {Plexo::KIND_DATA_OBJECT, TYPE_B, "B", ZEB_OLD};
const TypeRef C_REF = {Plexo::KIND_DATA_OBJECT, TYPE_C, "C", ZEB_OLD};
const TypeRef D_REF = {Plexo::KIND_DATA_OBJECT, TYPE_D, "D", ZEB_OLD};
// The third entry need not match the last part of the type name: test.Sample goes with
// TypesSample, and test.Foo with lower-case foo.
const TypeRef SAMPLE_REF = {Plexo::KIND_DATA_OBJECT, TYPE_SAMPLE, "TypesSample", ZEB_NEW};
const TypeRef FOO_REF = {Plexo::KIND_DATA_OBJECT, TYPE_FOO, "foo", ZEB_OLD};

const TypeRef STRING_REF = {Plexo::KIND_STRING, "string", "string", V0};
const TypeRef INT_REF = {Plexo::KIND_INT, "int", "int", V0};
const TypeRef BOOL_REF = {Plexo::KIND_BOOLEAN, "boolean", "boolean", V0};
const TypeRef ANY_REF = {Plexo::KIND_ANY, "anyType", "anyType", V0};

// A field table ends at a record with a null type. A type without fields of its own therefore
// still needs this one record.
const FieldRecord NO_FIELDS[] = {{nullptr, 0, nullptr, nullptr, nullptr}};
const FieldRecord B_FIELDS[] = {
   {&INT_REF, 0, "b1", nullptr, ZEB_OLD},
   {&STRING_REF, 0, "dup", nullptr, ZEB_OLD},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
// The name dup is also declared by the base test.B, at the same index. The slots stay apart
// because the key includes the tag: {4, 1} for B and {5, 1} for C. The field c2 belongs to the
// newer release, although its type dates from the older one.
const FieldRecord C_FIELDS[] = {
   {&INT_REF, 0, "c1", nullptr, ZEB_OLD},
   {&STRING_REF, 0, "dup", nullptr, ZEB_OLD},
   {&STRING_REF, 0, "c2", nullptr, ZEB_NEW},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
const FieldRecord D_FIELDS[] = {
   {&STRING_REF, Plexo::FIELD_OPTIONAL, "dynamicProperty", nullptr, ZEB_OLD},
   {&INT_REF, 0, "d1", nullptr, ZEB_OLD},
   {&INT_REF, 0, "d2", nullptr, ZEB_OLD},
   {nullptr, 0, nullptr, nullptr, nullptr},
};
// Covers the different ways a slot is used: intField and optInt use the integer, boolField the
// boolean and strField the text, while the arrays and obj use the object reference.
const FieldRecord SAMPLE_FIELDS[] = {
   {&INT_REF, 0, "intField", nullptr, ZEB_NEW},
   {&INT_REF, Plexo::FIELD_OPTIONAL, "optInt", nullptr, ZEB_NEW},
   {&BOOL_REF, 0, "boolField", nullptr, ZEB_NEW},
   {&INT_REF, Plexo::FIELD_ARRAY | Plexo::FIELD_OPTIONAL, "optArr", nullptr, ZEB_NEW},
   {&INT_REF, Plexo::FIELD_ARRAY, "reqArr", nullptr, ZEB_NEW},
   {&C_REF, Plexo::FIELD_ARRAY | Plexo::FIELD_LINK, "linkArr", nullptr, ZEB_NEW},
   {&C_REF, Plexo::FIELD_OPTIONAL, "obj", nullptr, ZEB_NEW},
   {&STRING_REF, Plexo::FIELD_SECRET | Plexo::FIELD_FLAG6, "strField", "Sample.Read", ZEB_NEW},
   {nullptr, 0, nullptr, nullptr, nullptr},
};

// Use a different Tag for each type. The binding's statics and the descriptor exist once per Tag,
// so a second call with the same Tag would overwrite the fields and name but keep the first
// descriptor. The two assignments must come before MakeDescriptor, which copies the fields
// pointer; in the other order the descriptor would hold null.
template <int Tag>
Plexo::DataObjectType* MakeType(const char* name, const FieldRecord* fields, const TypeRef* self,
                                const TypeRef* base, bool leading = false)
{
   TestBinding<Tag>::fields = fields;
   TestBinding<Tag>::typeName = name;
   static const Plexo::DataObjectDescriptor descriptor = TestBinding<Tag>::MakeDescriptor(self, base, leading);
   return Plexo::DataObjectType::Create(&descriptor);
}

// Has room for the five data types and up to eleven managed ones; enlarge it before adding more.
// It is static because CreateTestTypes returns a pointer to it.
Plexo::Type* types[16];

Plexo::Type** CreateTestTypes(int32_t* count)
{
   int32_t next = 0;
   types[next++] = MakeType<4>(TYPE_B, B_FIELDS, &B_REF, &DYNAMIC_DATA_REF);
   // Listed before its base on purpose: finalisation resolves bases first.
   types[next++] = MakeType<6>(TYPE_D, D_FIELDS, &D_REF, &B_REF, true);
   types[next++] = MakeType<5>(TYPE_C, C_FIELDS, &C_REF, &B_REF);
   types[next++] = MakeType<7>(TYPE_SAMPLE, SAMPLE_FIELDS, &SAMPLE_REF, &DYNAMIC_DATA_REF);
   types[next++] = MakeType<8>(TYPE_FOO, NO_FIELDS, &FOO_REF, &DYNAMIC_DATA_REF);
   std::vector<Plexo::Type*> managed;
   AddManagedTestTypes(managed);
   for (Plexo::Type* type : managed) {
      types[next++] = type;
   }
   *count = next;
   return types;
}

// Newest first; the old release takes no "_Task" alias, the new one does.
const Plexo::VersionRecord VERSIONS[] = {
   {ZEB_NEW, "zeb25", "8.0.0.1", "", "zeb25", Plexo::VERSION_LTS, Plexo::VERSION_FLAG_TASK_ALIAS},
   {ZEB_OLD, "zeb25", "8.0.0.0", "", "zeb25", Plexo::VERSION_LTS, 0},
};
// In the order start-up walks the versions: the last record first.
const Plexo::VersionParentRecord PARENTS[] = {
   {ZEB_OLD, "pandl.version.version2"},
   {ZEB_NEW, ZEB_OLD},
};
// Unlike the field tables, this table, VERSIONS and PARENTS have no ending record, so their end
// cannot be found by scanning.
const char* const DEPENDENCIES[] = {"pandl"};
// These two arrays and namespaceIndex are not const, unlike the tables around them: PACKAGE hands
// out their addresses as places that can be written at run time.
Plexo::Version* officialByOrdinal[2];
Plexo::Version* internalByOrdinal[2];
int32_t namespaceIndex = -1;
const Plexo::PackageRecord PACKAGE = {
   "typestest", &namespaceIndex, DEPENDENCIES, VERSIONS, PARENTS, officialByOrdinal, internalByOrdinal,
   2, 2, 2, 1, 0, 0, 1, -1,
};

// The constructor runs with static initialisation, so linking this code in is enough to register
// the package; no test has to name it.
const Plexo::RegisterTypePackage registration(&PACKAGE, CreateTestTypes);

} // namespace

void EnsureTypeSystem()
{
   // One start-up for every suite of the program, whichever runs first.
   TypeOpsTest::EnsureTypeSystem();
}

} // namespace PlexoTest
