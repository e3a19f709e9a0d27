#include "plexo/soap/parse/TypedContextHandler.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "plexo/soap/parse/AnyContextHandler.h"
#include "plexo/soap/parse/DataObjectContextHandler.h"
#include "plexo/soap/parse/EnumContextHandler.h"
#include "plexo/soap/parse/FaultContextHandler.h"
#include "plexo/soap/parse/MoRefContextHandler.h"
#include "plexo/soap/parse/PrimitiveContextHandlers.h"
#include "plexo/soap/parse/RefusedText.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {
namespace Parse {

TypedContextHandler::TypedContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                                         const ReferenceContext* referenceContext, int32_t depth)
   : version_(version),
     type_(type),
     isArray_(isArray),
     unsetFields_(unsetFields),
     referenceContext_(referenceContext),
     depth_(depth)
{
}

ContextHandler* TypedContextHandler::SelectContextHandler(const std::string& qualifiedName, const std::string&,
                                                          const std::string&, std::string& log)
{
   Lattix::FormatAppend(log, "\nUnexpected element tag \"%1\" seen", qualifiedName);
   return nullptr;
}

bool TypedContextHandler::SetField(DataObject* object, const DataProperty* field)
{
   Lattix::Ref<Any> value;
   GetResult(value);
   field->SetObject(object, value.Get());
   return true;
}

bool TypedContextHandler::Recycle()
{
   return false;
}

void TypedContextHandler::AbortContext(std::string& log)
{
   Lattix::FormatAppend(log, "\nwhile parsing serialized value of type %1", type_->GetName());
}

bool TypedContextHandler::CheckDepth(int32_t depth, std::string& log)
{
   if (depth <= MAX_DEPTH) {
      return true;
   }
   Lattix::FormatAppend(log, "\nValue nested deeper than %1 levels", MAX_DEPTH);
   return false;
}

namespace {

template <class Handler>
std::unique_ptr<TypedContextHandler> Make(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                                          const ReferenceContext* referenceContext, int32_t depth)
{
   return std::unique_ptr<TypedContextHandler>(
      new Handler(version, type, isArray, unsetFields, referenceContext, depth));
}

} // namespace

std::unique_ptr<TypedContextHandler> CreateContextHandler(Version* version, Type* type, bool forceAny,
                                                          UnsetFieldList* unsetFields,
                                                          const ReferenceContext* referenceContext, int32_t depth)
{
   if (type == nullptr) {
      return nullptr;
   }
   if (forceAny) {
      return Make<AnyContextHandler>(version, type, false, unsetFields, referenceContext, depth);
   }
   bool isArray = type->GetKind() == KIND_ARRAY;
   if (isArray) {
      type = static_cast<ArrayType*>(type)->GetElementType();
   }
   switch (type->GetKind()) {
   case KIND_ANY:
      return Make<AnyContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_BOOLEAN:
      return Make<BoolContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_BYTE:
      return Make<ByteContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_SHORT:
      return Make<ShortContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_INT:
      return Make<IntContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_LONG:
      return Make<LongContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_FLOAT:
      return Make<FloatContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_DOUBLE:
      return Make<DoubleContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_STRING:
      return Make<StringContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_DATE_TIME:
      return Make<DateTimeContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_URI:
      return Make<UriContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_BINARY:
      return Make<BinaryContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_TYPE_NAME:
      return Make<TypeNameContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_METHOD_NAME:
      return Make<MethodNameContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_PROPERTY_PATH:
      return Make<PropertyPathContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_ENUM:
      return Make<EnumContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_DATA_OBJECT:
      return Make<DataObjectContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_FAULT:
      return Make<FaultContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   case KIND_MANAGED_OBJECT:
      return Make<MoRefContextHandler>(version, type, isArray, unsetFields, referenceContext, depth);
   default:
      return nullptr;
   }
}

Type* LookupXsiType(Version* version, const std::string& name, std::string& log)
{
   if (name == "LocalizedMethodFault") {
      return GetMethodFaultType();
   }
   if (name == "anyURI") {
      return GetUriType();
   }
   try {
      if (version == nullptr) {
         throw Lattix::NotFoundException();
      }
      return version->GetTypeByWsdlName(name);
   } catch (const Lattix::NotFoundException&) {
      Lattix::FormatAppend(log, "\nUnable to find specified dynamic type \"%1\"", RefusedText(name));
      return nullptr;
   }
}

std::string StripPrefix(const std::string& value)
{
   size_t colon = value.rfind(':');
   return colon == std::string::npos ? value : value.substr(colon + 1);
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
