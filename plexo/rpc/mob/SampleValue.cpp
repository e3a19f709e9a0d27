#include "plexo/rpc/mob/SampleValue.h"

#include <string>
#include <vector>

#include "lattix/main/Panic.h"
#include "lattix/system/DateTime.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "plexo/typeSystem/types/Type.h"

namespace Plexo {

namespace {

const char* const SAMPLE_URI = "http://www.example.com/path";
const char* const SAMPLE_ANY = "TYPE::ANY";
const char* const SAMPLE_ID = "MOID";
const char* const SAMPLE_SERVER_GUID = "Server GUID";
// Optional fields of data objects are filled only below this depth.
const int32_t OPTIONAL_FIELD_DEPTH = 4;

Binary SampleBinary()
{
   return Binary{0xDE, 0xAD, 0xC0, 0xDE};
}

Lattix::Ref<Any> SampleReference(Type* type)
{
   return Lattix::Ref<Any>(
      MoRef::CreateWithServerGuid(NarrowToType<ManagedObjectType>(type), SAMPLE_ID, SAMPLE_SERVER_GUID));
}

bool IsSampledField(const DataPropertyImpl* property, int32_t depth)
{
   if (!property->IsOptional()) {
      return true;
   }
   const std::string& name = property->GetName();
   return depth < OPTIONAL_FIELD_DEPTH && name != "dynamicProperty" && name != "dynamicType";
}

Lattix::Ref<Any> SampleDataObject(Type* type, int32_t depth)
{
   const DataObjectType* dataType = NarrowToType<DataObjectType>(type);
   Lattix::Ref<Any> instance;
   dataType->CreateInstance(instance);
   DataObject* object = NarrowToType<DataObject>(instance.Get());
   for (const DataPropertyImpl* property : dataType->GetPropertyList()) {
      if (!IsSampledField(property, depth)) {
         continue;
      }
      Lattix::Ref<Any> value = MakeSampleValue(property->GetType(), depth + 1);
      if (value.Get() != nullptr) {
         property->SetAny(object, value.Get());
      }
   }
   return instance;
}

template <class T>
Lattix::Ref<Any> OneElementArray(const T& element)
{
   Lattix::Ref<Array<T>> array(Array<T>::Create());
   array->Append(element);
   return Lattix::Ref<Any>(array.Get());
}

Lattix::Ref<Any> OneObjectArray(const ArrayType* arrayType, Any* element)
{
   Lattix::Ref<Any> array;
   arrayType->CreateInstance(array);
   NarrowToType<DataArrayBase>(array.Get())->AppendElement(element);
   return array;
}

Lattix::Ref<Any> SampleArray(Type* type, int32_t depth)
{
   const ArrayType* arrayType = NarrowToType<ArrayType>(type);
   Type* elementType = arrayType->GetElementType();
   switch (elementType->GetKind()) {
   case KIND_ANY: {
      Lattix::Ref<Any> element = BoxValue<std::string>(SAMPLE_ANY);
      return OneObjectArray(arrayType, element.Get());
   }
   case KIND_BOOLEAN:
      return OneElementArray<bool>(false);
   case KIND_BYTE:
      return OneElementArray<int8_t>(0);
   case KIND_SHORT:
      return OneElementArray<int16_t>(0);
   case KIND_INT:
      return OneElementArray<int32_t>(0);
   case KIND_LONG:
      return OneElementArray<int64_t>(0);
   case KIND_FLOAT:
      return OneElementArray<float>(0);
   case KIND_DOUBLE:
      return OneElementArray<double>(0);
   case KIND_STRING:
      return OneElementArray<std::string>("string");
   case KIND_DATE_TIME:
      return OneElementArray<Lattix::System::DateTime>(Lattix::System::DateTime());
   case KIND_URI:
      // URI arrays hold their elements as plain strings.
      return OneElementArray<std::string>(SAMPLE_URI);
   case KIND_BINARY:
      return OneElementArray<Binary>(SampleBinary());
   case KIND_TYPE_NAME:
      return OneElementArray<TypeName>(TypeName("TypeName"));
   case KIND_METHOD_NAME:
      return OneElementArray<MethodName>(MethodName("MethodName"));
   case KIND_PROPERTY_PATH:
      return OneElementArray<PropertyPath>(PropertyPath("Property.Path"));
   case KIND_ENUM: {
      const EnumType* enumType = NarrowToType<EnumType>(elementType);
      Lattix::Ref<Any> array;
      enumType->CreateArrayFromValues(std::vector<std::string>{enumType->GetValueName(0)}, array);
      return array;
   }
   case KIND_DATA_OBJECT:
   case KIND_FAULT: {
      Lattix::Ref<Any> element = MakeSampleValue(elementType, depth + 1);
      if (element.Get() == nullptr) {
         return Lattix::Ref<Any>();
      }
      return OneObjectArray(arrayType, element.Get());
   }
   case KIND_MANAGED_OBJECT: {
      Lattix::Ref<Any> element = SampleReference(elementType);
      return OneObjectArray(arrayType, element.Get());
   }
   default:
      return Lattix::Ref<Any>();
   }
}

} // namespace

Lattix::Ref<Any> MakeSampleValue(Type* type, int32_t depth)
{
   if (depth >= SAMPLE_VALUE_DEPTH_LIMIT || type == nullptr) {
      return Lattix::Ref<Any>();
   }
   switch (type->GetKind()) {
   case KIND_ANY:
      return BoxValue<std::string>(SAMPLE_ANY);
   case KIND_BOOLEAN:
      return BoxValue<bool>(false);
   case KIND_BYTE:
      return BoxValue<int8_t>(0);
   case KIND_SHORT:
      return BoxValue<int16_t>(0);
   case KIND_INT:
      return BoxValue<int32_t>(0);
   case KIND_LONG:
      return BoxValue<int64_t>(0);
   case KIND_FLOAT:
      return BoxValue<float>(0);
   case KIND_DOUBLE:
      return BoxValue<double>(0);
   case KIND_STRING:
      return BoxValue<std::string>(std::string());
   case KIND_DATE_TIME:
      return BoxValue<Lattix::System::DateTime>(Lattix::System::DateTime());
   case KIND_URI:
      return BoxValue<Uri>(Uri(SAMPLE_URI));
   case KIND_BINARY:
      return BoxValue<Binary>(SampleBinary());
   case KIND_TYPE_NAME:
      return BoxValue<TypeName>(TypeName("Type Name"));
   case KIND_METHOD_NAME:
      return BoxValue<MethodName>(MethodName("Method Name"));
   case KIND_PROPERTY_PATH:
      return BoxValue<PropertyPath>(PropertyPath("Property Path"));
   case KIND_ENUM: {
      Lattix::Ref<Any> value;
      NarrowToType<EnumType>(type)->CreateValueFromIndex(0, value);
      return value;
   }
   case KIND_DATA_OBJECT:
   case KIND_FAULT:
      return SampleDataObject(type, depth);
   case KIND_MANAGED_OBJECT:
      return SampleReference(type);
   case KIND_ARRAY:
      return SampleArray(type, depth);
   default:
      LATTIX_NOT_REACHED();
   }
}

} // namespace Plexo
