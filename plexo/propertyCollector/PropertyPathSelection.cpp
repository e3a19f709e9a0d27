#include "plexo/propertyCollector/PropertyPathSelection.h"

#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/DataObjectType.h"

namespace Plexo {
namespace Detail {

namespace {

const DataPropertyImpl* FindKeyProperty(const Type* elementType)
{
   const DataObjectType* dataType = dynamic_cast<const DataObjectType*>(elementType);
   return dataType != nullptr ? dataType->FindProperty("key") : nullptr;
}

// The key of a data-object element as the selector compares it: its text,
// its reference's id, or its integer; false when it has none.
bool ReadElementKey(const Any* element, const DataPropertyImpl* keyProperty, std::string& text, int32_t& number)
{
   const DataObject* object = dynamic_cast<const DataObject*>(element);
   if (object == nullptr || !keyProperty->IsSet(object)) {
      return false;
   }
   switch (keyProperty->GetType()->GetKind()) {
   case KIND_STRING:
      text = keyProperty->GetString(object);
      return true;
   case KIND_MANAGED_OBJECT: {
      Lattix::Ref<Any> reference;
      keyProperty->GetObject(object, reference);
      const MoRef* moRef = dynamic_cast<const MoRef*>(reference.Get());
      if (moRef == nullptr) {
         return false;
      }
      text = moRef->GetId();
      return true;
   }
   default:
      number = keyProperty->GetInt(object);
      return true;
   }
}

template <class T>
const T* ArrayOf(const Any* array, const std::string& path)
{
   const T* typed = dynamic_cast<const T*>(array);
   if (typed == nullptr) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   return typed;
}

} // namespace

const DataPropertyImpl* CheckSelector(const Type* elementType, const std::string& path, int64_t position)
{
   bool isKey = PropertyPath::IsKeyAt(path, position);
   if (!isKey && !PropertyPath::IsIndexAt(path, position)) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   int32_t kind = elementType->GetKind();
   const DataPropertyImpl* keyProperty = nullptr;
   if (kind == KIND_DATA_OBJECT) {
      keyProperty = FindKeyProperty(elementType);
      int32_t keyKind = keyProperty != nullptr ? keyProperty->GetType()->GetKind() : -1;
      bool keyFits = isKey ? (keyKind == KIND_STRING || keyKind == KIND_MANAGED_OBJECT) : keyKind == KIND_INT;
      if (!keyFits) {
         PropertyPath::ThrowInvalidProperty(path);
      }
   } else if (isKey ? (kind != KIND_MANAGED_OBJECT && kind != KIND_STRING) : kind != KIND_INT) {
      PropertyPath::ThrowInvalidProperty(path);
   }
   if (isKey) {
      PropertyPath::GetKeyAt(path, position);
   } else {
      PropertyPath::GetIndexAt(path, position);
   }
   return keyProperty;
}

int32_t FindSelectedElement(const Any* array, const Type* elementType, const std::string& path, int64_t position)
{
   const DataPropertyImpl* keyProperty = CheckSelector(elementType, path, position);
   bool isKey = PropertyPath::IsKeyAt(path, position);
   std::string key = isKey ? PropertyPath::GetKeyAt(path, position) : std::string();
   int32_t number = isKey ? 0 : PropertyPath::GetIndexAt(path, position);
   int32_t kind = elementType->GetKind();

   if (kind == KIND_DATA_OBJECT) {
      const DataArrayBase* elements = ArrayOf<DataArrayBase>(array, path);
      for (int32_t i = 0; i < elements->GetLength(); ++i) {
         std::string text;
         int32_t value = 0;
         if (ReadElementKey(elements->GetElement(i), keyProperty, text, value) &&
             (isKey ? text == key : value == number)) {
            return i;
         }
      }
      return -1;
   }
   if (kind == KIND_MANAGED_OBJECT) {
      const DataArrayBase* elements = ArrayOf<DataArrayBase>(array, path);
      for (int32_t i = 0; i < elements->GetLength(); ++i) {
         const MoRef* moRef = dynamic_cast<const MoRef*>(elements->GetElement(i));
         if (moRef != nullptr && moRef->GetId() == key) {
            return i;
         }
      }
      return -1;
   }
   if (kind == KIND_STRING) {
      const std::vector<std::string>& texts = ArrayOf<Array<std::string>>(array, path)->GetElements();
      for (size_t i = 0; i < texts.size(); ++i) {
         if (texts[i] == key) {
            return static_cast<int32_t>(i);
         }
      }
      return -1;
   }
   const std::vector<int32_t>& numbers = ArrayOf<Array<int32_t>>(array, path)->GetElements();
   for (size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] == number) {
         return static_cast<int32_t>(i);
      }
   }
   return -1;
}

} // namespace Detail
} // namespace Plexo
