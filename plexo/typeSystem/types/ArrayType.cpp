/*
 * Derives the names, kind and version of an array type from its element type, and creates empty
 * arrays whose C++ class suits the element kind. CreateInstance picks that class: directly for
 * primitives, references and any-values, through the element type for enumerations, data objects
 * and faults.
 */
#include "plexo/typeSystem/types/ArrayType.h"

#include <cctype>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Plexo {

namespace {

// "dateTime" becomes "ArrayOfDateTime"; an empty name gives plain "ArrayOf". The cast to unsigned
// char is needed because toupper is undefined for negative char values.
std::string ArrayWsdlName(const std::string& elementWsdlName)
{
   std::string name = elementWsdlName;
   if (!name.empty()) {
      name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
   }
   return "ArrayOf" + name;
}

// A kind that passes IsPrimitiveKind needs a case here, or it ends in LATTIX_NOT_REACHED. Strings
// and URIs share one array class.
Any* CreatePrimitiveArray(int32_t kind)
{
   switch (kind) {
   case KIND_BOOLEAN:
      return Array<bool>::Create();
   case KIND_BYTE:
      return Array<int8_t>::Create();
   case KIND_SHORT:
      return Array<int16_t>::Create();
   case KIND_INT:
      return Array<int32_t>::Create();
   case KIND_LONG:
      return Array<int64_t>::Create();
   case KIND_FLOAT:
      return Array<float>::Create();
   case KIND_DOUBLE:
      return Array<double>::Create();
   case KIND_STRING:
   case KIND_URI:
      return Array<std::string>::Create();
   case KIND_DATE_TIME:
      return Array<Lattix::System::DateTime>::Create();
   case KIND_BINARY:
      return Array<Binary>::Create();
   case KIND_TYPE_NAME:
      return Array<TypeName>::Create();
   case KIND_METHOD_NAME:
      return Array<MethodName>::Create();
   case KIND_PROPERTY_PATH:
      return Array<PropertyPath>::Create();
   default:
      LATTIX_NOT_REACHED();
   }
}

} // namespace

// The element type must not be null and must outlive this object, which keeps a bare pointer to
// it.
ArrayType::ArrayType(Type* elementType)
   : Type(elementType->GetName() + "[]", ArrayWsdlName(elementType->GetWsdlName()), KIND_ARRAY,
          elementType->GetVersion()),
     elementType_(elementType)
{
}

void ArrayType::CreateInstance(Lattix::Ref<Any>& out) const
{
   int32_t kind = elementType_->GetKind();
   if (kind == KIND_ANY) {
      out = DataArray<Any>::Create();
   } else if (IsPrimitiveKind(kind)) {
      out = CreatePrimitiveArray(kind);
   } else if (kind == KIND_ENUM) {
      NarrowToType<EnumType>(elementType_)->CreateEmptyArray(out);
   } else if (kind == KIND_DATA_OBJECT || kind == KIND_FAULT) {
      NarrowToType<DataObjectType>(elementType_)->CreateArrayInstance(out);
   } else if (kind == KIND_MANAGED_OBJECT) {
      // Arrays of references use MoRef whatever managed type the element names.
      out = DataArray<MoRef>::Create();
   } else {
      throw Lattix::NotSupportedException();
   }
}

Type* GetArrayTypeOf(Type* elementType)
{
   return elementType->GetArrayType();
}

} // namespace Plexo
