/*
 * Holds the type map and version map lookups behind the field templates, so that the header need
 * not include those maps, and creates the run-time field descriptor.
 */
#include "plexo/typeSystem/types/FieldImpl.h"

#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/versions/Version.h"
#include "plexo/typeSystem/versions/VersionMap.h"

namespace Plexo {

namespace Detail {

Type* ResolveFieldType(const TypeRef* typeRef, bool isArray)
{
   Type* type = TypeMap::GetType(typeRef->name);
   return isArray ? type->GetArrayType() : type;
}

Type* GetLinkFieldType(bool isArray)
{
   Type* type = GetStringType();
   return isArray ? type->GetArrayType() : type;
}

Version* GetVersionByName(const char* versionName)
{
   VersionMap* versionMap = VersionMap::GetInstance();
   // Field construction calls this, so the version map must exist before the first field is built.
   LATTIX_ASSERT(versionMap != nullptr);
   return versionMap->GetVersion(versionName);
}

bool IsVersionCompatible(const Version* version, const Version* fieldVersion)
{
   // Compatibility is asked of the viewing version, with the field's version as argument; swapping
   // them would reverse the question.
   return version == nullptr || version->IsCompatible(fieldVersion);
}

} // namespace Detail

CustomDataFieldImpl::CustomDataFieldImpl(const std::string& name, Type* type, Version* version)
   : name_(name), type_(type), version_(version)
{
}

DataField* CreateCustomDataField(const std::string& name, Type* type, Version* version)
{
   return new CustomDataFieldImpl(name, type, version);
}

} // namespace Plexo
