/*
 * Holds the table of built-in types and the getters that read it. Start-up calls
 * CreateBuiltinTypes once, which fills the table from the static records and descriptors below and
 * also appends the same pointers to the caller's list. After that the getters are plain table
 * reads without locking, so the filling must be finished before other threads call them.
 */
#include "plexo/typeSystem/types/BuiltinTypes.h"

#include "lattix/main/Panic.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

namespace {

// In the order of the getters.
enum BuiltinIndex {
   // The values from here to MO_REF_TYPE also index PLAIN_TYPES, so both lists must change
   // together: URI_TYPE is 9, and PLAIN_TYPES[9] is "pandl.URI".
   BOOL_TYPE,
   BYTE_TYPE,
   SHORT_TYPE,
   INT_TYPE,
   LONG_TYPE,
   FLOAT_TYPE,
   DOUBLE_TYPE,
   STRING_TYPE,
   DATE_TIME_TYPE,
   URI_TYPE,
   BINARY_TYPE,
   TYPE_NAME_TYPE,
   METHOD_NAME_TYPE,
   PROPERTY_PATH_TYPE,
   ANY_TYPE,
   // Last of the sixteen plain types and the upper bound of the loop in CreateBuiltinTypes. A new
   // plain type has to go before it, with its record at the same position in PLAIN_TYPES.
   MO_REF_TYPE,
   // From here on the types are built from descriptors, one by one, and not from PLAIN_TYPES.
   MANAGED_OBJECT_TYPE,
   DATA_OBJECT_TYPE,
   METHOD_FAULT_TYPE,
   RUNTIME_FAULT_TYPE,
   // Sizes the table, so it must stay last.
   BUILTIN_COUNT,
};

// Written once by start-up before any other thread runs.
Type* builtins[BUILTIN_COUNT] = {};

const char* const VERSION0 = "pandl.version.version0";
const char* const VERSION2 = "pandl.version.version2";

// The plain types, in the order start-up creates them.
const TypeRef PLAIN_TYPES[] = {
   {KIND_BOOLEAN, "boolean", "boolean", VERSION0},
   {KIND_BYTE, "byte", "byte", VERSION0},
   {KIND_SHORT, "short", "short", VERSION0},
   {KIND_INT, "int", "int", VERSION0},
   {KIND_LONG, "long", "long", VERSION0},
   {KIND_FLOAT, "float", "float", VERSION0},
   {KIND_DOUBLE, "double", "double", VERSION0},
   {KIND_STRING, "string", "string", VERSION0},
   {KIND_DATE_TIME, "pandl.DateTime", "dateTime", VERSION0},
   {KIND_URI, "pandl.URI", "anyURI", VERSION2},
   {KIND_BINARY, "pandl.Binary", "base64Binary", VERSION2},
   {KIND_TYPE_NAME, "pandl.TypeName", "string", VERSION0},
   {KIND_METHOD_NAME, "pandl.MethodName", "string", VERSION0},
   {KIND_PROPERTY_PATH, "pandl.PropertyPath", "string", VERSION0},
   {KIND_ANY, "anyType", "anyType", VERSION0},
   {KIND_MANAGED_OBJECT, "ManagedObjectReference", "ManagedObjectReference", VERSION0},
};

// Has the same kind as the "ManagedObjectReference" record above but another name: this one
// describes the root managed-object type, the other the plain reference type.
const TypeRef MANAGED_OBJECT_REF = {KIND_MANAGED_OBJECT, "pandl.ManagedObject", "ManagedObject", VERSION0};
const TypeRef DATA_OBJECT_REF = {KIND_DATA_OBJECT, "pandl.DataObject", "DataObject", VERSION0};

// A field list ends at a record whose name is null, so this single record is an empty list.
const FieldRecord NO_FIELDS[] = {
   {nullptr, 0, nullptr, nullptr, nullptr},
};

const MethodRecord NO_METHODS[] = {
   {nullptr, nullptr, nullptr, nullptr, {nullptr, 0, nullptr, nullptr, nullptr}, nullptr, nullptr, 0, 0, nullptr},
};

const ManagedObjectDescriptor MANAGED_OBJECT_DESCRIPTOR = {
   &MANAGED_OBJECT_REF, nullptr, NO_FIELDS, NO_METHODS, nullptr, nullptr, nullptr, nullptr,
};

// Handed to the descriptor below as a function pointer.
DataArrayBase* CreateDataObjectArray()
{
   return DataArray<DataObject>::Create();
}

// The root is abstract: no instances, but arrays of any data object.
const DataObjectDescriptor DATA_OBJECT_DESCRIPTOR = {
   &DATA_OBJECT_REF, nullptr, NO_FIELDS, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
   nullptr, CreateDataObjectArray, 0,
};

// An empty slot is null, so a getter called before start-up stops at the assertion instead of
// handing out a null type.
Type* GetBuiltin(BuiltinIndex index)
{
   Type* type = builtins[index];
   LATTIX_ASSERT(type != nullptr);
   return type;
}

} // namespace

Type* GetBoolType() { return GetBuiltin(BOOL_TYPE); }
Type* GetByteType() { return GetBuiltin(BYTE_TYPE); }
Type* GetShortType() { return GetBuiltin(SHORT_TYPE); }
Type* GetIntType() { return GetBuiltin(INT_TYPE); }
Type* GetLongType() { return GetBuiltin(LONG_TYPE); }
Type* GetFloatType() { return GetBuiltin(FLOAT_TYPE); }
Type* GetDoubleType() { return GetBuiltin(DOUBLE_TYPE); }
Type* GetStringType() { return GetBuiltin(STRING_TYPE); }
Type* GetDateTimeType() { return GetBuiltin(DATE_TIME_TYPE); }
Type* GetUriType() { return GetBuiltin(URI_TYPE); }
Type* GetBinaryType() { return GetBuiltin(BINARY_TYPE); }
Type* GetTypeNameType() { return GetBuiltin(TYPE_NAME_TYPE); }
Type* GetMethodNameType() { return GetBuiltin(METHOD_NAME_TYPE); }
Type* GetPropertyPathType() { return GetBuiltin(PROPERTY_PATH_TYPE); }
Type* GetAnyType() { return GetBuiltin(ANY_TYPE); }
Type* GetMoRefType() { return GetBuiltin(MO_REF_TYPE); }

// The static cast here and in the next three getters holds because CreateBuiltinTypes fills these
// slots from the matching Create function; putting another class into a slot would break it
// without any error.
ManagedObjectType* GetManagedObjectType()
{
   return static_cast<ManagedObjectType*>(GetBuiltin(MANAGED_OBJECT_TYPE));
}

DataObjectType* GetDataObjectType()
{
   return static_cast<DataObjectType*>(GetBuiltin(DATA_OBJECT_TYPE));
}

DataObjectType* GetMethodFaultType()
{
   return static_cast<DataObjectType*>(GetBuiltin(METHOD_FAULT_TYPE));
}

DataObjectType* GetRuntimeFaultType()
{
   return static_cast<DataObjectType*>(GetBuiltin(RUNTIME_FAULT_TYPE));
}

namespace Detail {

void CreateBuiltinTypes(std::vector<Type*>& out)
{
   // The first slot stands for the whole table: once it is filled, a second call stops here before
   // it can replace types already handed out.
   LATTIX_ASSERT(builtins[BOOL_TYPE] == nullptr);
   for (int index = BOOL_TYPE; index <= MO_REF_TYPE; ++index) {
      builtins[index] = new Type(&PLAIN_TYPES[index]);
   }
   builtins[MANAGED_OBJECT_TYPE] = ManagedObjectType::Create(&MANAGED_OBJECT_DESCRIPTOR);
   builtins[DATA_OBJECT_TYPE] = DataObjectType::Create(&DATA_OBJECT_DESCRIPTOR);
   builtins[METHOD_FAULT_TYPE] = DataObjectType::Create(GetMethodFaultDescriptor());
   builtins[RUNTIME_FAULT_TYPE] = DataObjectType::Create(GetRuntimeFaultDescriptor());
   // Existing entries in out are kept and the twenty pointers follow them in enum order. The table
   // goes on using the same objects, so the receiver must not delete them while the getters are in
   // use.
   out.insert(out.end(), builtins, builtins + BUILTIN_COUNT);
}

} // namespace Detail
} // namespace Plexo
