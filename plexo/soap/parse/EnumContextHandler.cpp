#include "plexo/soap/parse/EnumContextHandler.h"

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "plexo/soap/parse/RefusedText.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/EnumType.h"

namespace Plexo {
namespace Soap {
namespace Parse {

EnumContextHandler::EnumContextHandler(Version* version, Type* type, bool isArray, UnsetFieldList* unsetFields,
                                       const ReferenceContext* referenceContext, int32_t depth)
   : TypedContextHandler(version, type, isArray, unsetFields, referenceContext, depth),
     enumType_(NarrowToType<EnumType>(type))
{
   if (isArray) {
      names_ = Array<std::string>::Create();
   }
}

bool EnumContextHandler::OnCharacters(const char* data, int length, std::string&)
{
   text_.append(data, static_cast<size_t>(length));
   return true;
}

bool EnumContextHandler::EndContext(std::string& log)
{
   Lattix::Ref<Any> value;
   try {
      enumType_->CreateValue(text_, value);
   } catch (const Lattix::InvalidArgumentException&) {
      Lattix::FormatAppend(log, "\nError parsing string %1 as enum type %2", RefusedText(text_), enumType_->GetWsdlName());
      return false;
   }
   if (names_) {
      names_->Append(text_);
   } else {
      value_ = value;
      name_ = text_;
   }
   text_.clear();
   return true;
}

void EnumContextHandler::GetResult(Lattix::Ref<Any>& out)
{
   if (names_) {
      enumType_->CreateArrayFromValues(names_->GetElements(), out);
   } else {
      out = value_;
   }
}

bool EnumContextHandler::SetField(DataObject* object, const DataProperty* field)
{
   if (names_) {
      return TypedContextHandler::SetField(object, field);
   }
   field->SetEnumName(object, name_);
   return true;
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
