#include "plexo/propertyCollector/PropertyPathResolution.h"

#include "plexo/propertyCollector/PropertyPathSelection.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/ValueDiff.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/FieldImpl.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace Plexo {

namespace {

// Room for the usual names, so that the walk does not allocate for them.
constexpr size_t NAME_RESERVE = 54;

bool IsArrayType(const Type* type)
{
   return type->GetKind() == KIND_ARRAY;
}

// The element a selector picked, as a value: the element itself, or a new
// value for the plain texts and integers.
Lattix::Ref<Any> ElementValue(const Any* array, int32_t index)
{
   if (const DataArrayBase* elements = dynamic_cast<const DataArrayBase*>(array)) {
      return Lattix::Ref<Any>(elements->GetElement(index));
   }
   if (const Array<std::string>* texts = dynamic_cast<const Array<std::string>*>(array)) {
      return BoxValue(texts->GetAt(index));
   }
   return BoxValue(static_cast<const Array<int32_t>*>(array)->GetAt(index));
}

void EmptyArrayOrNull(const Type* type, Lattix::Ref<Any>& out)
{
   if (IsArrayType(type)) {
      static_cast<const ArrayType*>(type)->CreateInstance(out);
   } else {
      out = nullptr;
   }
}

bool IsVisible(const Version* version, const Version* introduced)
{
   return Detail::IsVersionCompatible(version, introduced);
}

} // namespace

InvisiblePropertyException::InvisiblePropertyException(const std::string& path)
   : Lattix::Exception("InvisibleProperty: " + path), path_(path)
{
}

bool ResolvePathValue(Any* value, const ManagedProperty* property, const std::string& path, const Version* version,
                      Lattix::Ref<Any>& out, bool forRemoval)
{
   if (property == nullptr) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   Lattix::Ref<Any> current(value);
   Type* type = property->GetType();
   std::string name;
   name.reserve(NAME_RESERVE);
   int64_t position = 0;
   while (true) {
      position = PropertyPath::FindComponentEnd(path, position);
      if (position == -1) {
         if (forRemoval) {
            return false;
         }
         if (!current) {
            EmptyArrayOrNull(type, current);
         }
         out = std::move(current);
         return true;
      }
      if (!current) {
         if (forRemoval) {
            return false;
         }
         EmptyArrayOrNull(type, out);
         return false;
      }
      if (IsArrayType(type)) {
         Type* ownType = current->GetType();
         if (!IsArrayType(ownType)) {
            PropertyPath::ThrowInvalidProperty(path);
         }
         if (PropertyPath::IsNameAt(path, position)) {
            if (PropertyPath::CopyComponentAt(path, position, name) != "length") {
               PropertyPath::ThrowInvalidProperty(path);
            }
            current = BoxValue(GetCollectionLength(current.Get()));
            type = GetIntType();
            continue;
         }
         Type* elementType = static_cast<ArrayType*>(ownType)->GetElementType();
         bool last = PropertyPath::FindComponentEnd(path, position) == -1;
         if (forRemoval && last) {
            Detail::CheckSelector(elementType, path, position);
            type = elementType;
            continue;
         }
         int32_t index = Detail::FindSelectedElement(current.Get(), elementType, path, position);
         if (index < 0) {
            return false;
         }
         current = ElementValue(current.Get(), index);
         type = elementType;
         continue;
      }
      DataObject* object = dynamic_cast<DataObject*>(current.Get());
      if (type->GetKind() != KIND_DATA_OBJECT || object == nullptr || !PropertyPath::IsNameAt(path, position)) {
         PropertyPath::ThrowInvalidProperty(path);
      }
      DataPropertyImpl* field = object->GetDataObjectType()->FindProperty(
         PropertyPath::CopyComponentAt(path, position, name));
      if (field == nullptr) {
         PropertyPath::ThrowInvalidProperty(path);
      }
      if (version != nullptr && !field->IsVisibleIn(version)) {
         throw InvisiblePropertyException(path);
      }
      Lattix::Ref<Any> fieldValue;
      field->GetAny(object, fieldValue);
      current = std::move(fieldValue);
      type = field->GetType();
   }
}

bool ResolvePathValue(Any* value, const ManagedProperty* property, const std::string& path, Lattix::Ref<Any>& out)
{
   return ResolvePathValue(value, property, path, nullptr, out, false);
}

Type* ResolvePathType(const ManagedProperty* property, const std::string& path, const Version* version)
{
   if (property == nullptr) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   Type* type = property->GetType();
   std::string name;
   name.reserve(NAME_RESERVE);
   int64_t position = 0;
   while (true) {
      if (version != nullptr && !IsVisible(version, type->GetVersion())) {
         return nullptr;
      }
      position = PropertyPath::FindComponentEnd(path, position);
      if (position == -1) {
         return type;
      }
      if (IsArrayType(type)) {
         if (PropertyPath::IsNameAt(path, position)) {
            if (PropertyPath::CopyComponentAt(path, position, name) != "length") {
               PropertyPath::ThrowInvalidProperty(path);
            }
            type = GetIntType();
            continue;
         }
         Type* elementType = static_cast<ArrayType*>(type)->GetElementType();
         const DataPropertyImpl* keyProperty = Detail::CheckSelector(elementType, path, position);
         if (keyProperty != nullptr && version != nullptr && !keyProperty->IsVisibleIn(version)) {
            return nullptr;
         }
         type = elementType;
         continue;
      }
      DataObjectType* dataType = dynamic_cast<DataObjectType*>(type);
      if (type->GetKind() != KIND_DATA_OBJECT || dataType == nullptr || !PropertyPath::IsNameAt(path, position)) {
         PropertyPath::ThrowInvalidProperty(path);
      }
      DataPropertyImpl* field = dataType->FindProperty(PropertyPath::CopyComponentAt(path, position, name));
      if (field == nullptr) {
         PropertyPath::ThrowInvalidProperty(path);
      }
      type = field->GetType();
   }
}

} // namespace Plexo
