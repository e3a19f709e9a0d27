#include "plexo/typeSystem/TypeMap.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Panic.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {

namespace {

std::atomic<TypeMap*> instance{nullptr};
std::atomic<bool> typesFinalised{false};

void RegisterOwnMethods(const ManagedObjectType* type)
{
   for (const auto& entry : type->GetMethodMap()) {
      ManagedMethodImpl* method = entry.second.Get();
      if (method->GetDeclaringType() == type && method->GetProperty() == nullptr) {
         method->GetVersion()->GetOfficialVersion()->RegisterMethod(method);
      }
   }
}

} // namespace

bool AreTypesFinalised()
{
   return typesFinalised.load(std::memory_order_acquire);
}

void TypeMap::CreateInstance()
{
   LATTIX_ASSERT(instance.load(std::memory_order_acquire) == nullptr);
   instance.store(new TypeMap(), std::memory_order_release);
}

TypeMap* TypeMap::GetInstance()
{
   return instance.load(std::memory_order_acquire);
}

Type* TypeMap::GetType(const std::string& name)
{
   TypeMap* typeMap = GetInstance();
   LATTIX_ASSERT(typeMap != nullptr);
   return typeMap->FindType(name);
}

void TypeMap::Add(Type* type)
{
   LATTIX_ASSERT(!IsFinalised());
   bool added = types_.emplace(std::string_view(type->GetName()), type).second;
   LATTIX_ASSERT(added);
   type->GetVersion()->GetOfficialVersion()->RegisterType(type);
   const ManagedObjectType* managedType = dynamic_cast<const ManagedObjectType*>(type);
   if (managedType != nullptr) {
      RegisterOwnMethods(managedType);
   }
}

Type* TypeMap::FindType(const std::string& name) const
{
   size_t brackets = name.rfind("[]");
   bool wantsArray = brackets != std::string::npos;
   std::string elementName = wantsArray ? name.substr(0, brackets) : name;
   auto found = types_.find(elementName);
   if (found == types_.end()) {
      throw Lattix::TypeMismatchException(elementName);
   }
   if (wantsArray) {
      return found->second->GetArrayType();
   }
   return found->second;
}

void TypeMap::Finalise()
{
   for (const auto& entry : types_) {
      Type* type = entry.second;
      switch (type->GetKind()) {
      case KIND_DATA_OBJECT:
      case KIND_FAULT:
         NarrowToType<DataObjectType>(type)->ResolveBase();
         break;
      case KIND_MANAGED_OBJECT: {
         // The reference type shares the kind but has no members.
         ManagedObjectType* managedType = dynamic_cast<ManagedObjectType*>(type);
         if (managedType != nullptr) {
            managedType->ResolveBase();
         }
         break;
      }
      default:
         break;
      }
   }
   typesFinalised.store(true, std::memory_order_release);
   finalised_.store(1, std::memory_order_release);
}

} // namespace Plexo
