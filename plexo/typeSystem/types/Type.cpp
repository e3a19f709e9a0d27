#include "plexo/typeSystem/types/Type.h"

#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/FieldImpl.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

Type::Type(const TypeRef* typeRef)
   : name_(typeRef->name),
     wsdlName_(typeRef->wsdlName),
     kind_(typeRef->kind),
     arrayType_(nullptr),
     version_(Detail::GetVersionByName(typeRef->versionName))
{
}

Type::Type(const std::string& name, const std::string& wsdlName, int32_t kind, Version* version)
   : name_(name), wsdlName_(wsdlName), kind_(kind), arrayType_(nullptr), version_(version)
{
}

Type::~Type()
{
   delete arrayType_.load(std::memory_order_acquire);
}

Type* Type::GetBaseType() const
{
   return nullptr;
}

ArrayType* Type::GetArrayType() const
{
   ArrayType* installed = arrayType_.load(std::memory_order_acquire);
   if (installed != nullptr) {
      return installed;
   }
   ArrayType* created = new ArrayType(const_cast<Type*>(this));
   if (arrayType_.compare_exchange_strong(installed, created, std::memory_order_acq_rel)) {
      return created;
   }
   delete created;
   return installed;
}

Type* Type::GetTypeForVersion(Type* type, Version* version)
{
   if (version == nullptr) {
      return type;
   }
   for (Type* walked = type; walked != nullptr; walked = walked->GetBaseType()) {
      if (version->IsCompatible(walked->GetVersion())) {
         return walked;
      }
   }
   return nullptr;
}

} // namespace Plexo
