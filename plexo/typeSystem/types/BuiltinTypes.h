#pragma once

#include <vector>

namespace Plexo {

class DataObjectType;
class ManagedObjectType;
class Type;

// The twenty built-in types. Calling a getter before start-up created the
// types is a fatal assertion.
Type* GetBoolType();
Type* GetByteType();
Type* GetShortType();
Type* GetIntType();
Type* GetLongType();
Type* GetFloatType();
Type* GetDoubleType();
Type* GetStringType();
Type* GetDateTimeType();
Type* GetUriType();
Type* GetBinaryType();
Type* GetTypeNameType();
Type* GetMethodNameType();
Type* GetPropertyPathType();
Type* GetAnyType();
Type* GetMoRefType();
ManagedObjectType* GetManagedObjectType();
DataObjectType* GetDataObjectType();
DataObjectType* GetMethodFaultType();
DataObjectType* GetRuntimeFaultType();

namespace Detail {

// For start-up: creates the built-in types (the versions "pandl.version.version0"
// and "pandl.version.version2" must be registered and the version map
// finalised) and appends them to out in the order of the getters above, the
// order in which they go into the type map. Fatal when called twice.
void CreateBuiltinTypes(std::vector<Type*>& out);

} // namespace Detail
} // namespace Plexo
