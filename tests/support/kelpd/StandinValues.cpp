#include "tests/support/kelpd/StandinValues.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"

namespace KelpdStandin {

namespace {

int64_t ParseInteger(const std::string& text, int64_t low, int64_t high)
{
   if (text.empty()) {
      throw std::invalid_argument("empty number");
   }
   errno = 0;
   char* end = nullptr;
   long long value = std::strtoll(text.c_str(), &end, 10);
   if (errno != 0 || *end != '\0' || value < low || value > high) {
      throw std::invalid_argument("not a number in range: " + text);
   }
   return value;
}

double ParseReal(const std::string& text)
{
   char* end = nullptr;
   double value = std::strtod(text.c_str(), &end);
   if (text.empty() || *end != '\0') {
      throw std::invalid_argument("not a number: " + text);
   }
   return value;
}

Plexo::ManagedObjectType* ManagedTypeNamed(const std::string& name)
{
   for (const std::string& candidate : {name, "zeb." + name}) {
      Plexo::Type* type = nullptr;
      try {
         type = Plexo::TypeMap::GetType(candidate);
      } catch (const Lattix::Exception&) {
         type = nullptr;
      }
      auto* managed = dynamic_cast<Plexo::ManagedObjectType*>(type);
      if (managed != nullptr) {
         return managed;
      }
   }
   return nullptr;
}

Plexo::DataProperty* FieldOf(Plexo::Type* type, const std::string& name)
{
   auto* dataType = dynamic_cast<Plexo::DataObjectType*>(type);
   return dataType != nullptr ? dataType->FindProperty(name) : nullptr;
}

// The plain value of a required field of the type; null where there is none.
Lattix::Ref<Plexo::Any> DefaultOf(Plexo::Type* type)
{
   Lattix::Ref<Plexo::Any> made;
   switch (type->GetKind()) {
   case Plexo::KIND_BOOLEAN:
      return Plexo::BoxValue<bool>(false);
   case Plexo::KIND_BYTE:
      return Plexo::BoxValue<int8_t>(0);
   case Plexo::KIND_SHORT:
      return Plexo::BoxValue<int16_t>(0);
   case Plexo::KIND_INT:
      return Plexo::BoxValue<int32_t>(0);
   case Plexo::KIND_LONG:
      return Plexo::BoxValue<int64_t>(0);
   case Plexo::KIND_FLOAT:
      return Plexo::BoxValue<float>(0);
   case Plexo::KIND_DOUBLE:
      return Plexo::BoxValue<double>(0);
   case Plexo::KIND_STRING:
      return Plexo::BoxValue<std::string>("");
   case Plexo::KIND_DATE_TIME:
      return Plexo::BoxValue<Lattix::System::DateTime>(Lattix::System::DateTime::FromMicros(0, false));
   case Plexo::KIND_ENUM:
      dynamic_cast<Plexo::EnumType*>(type)->CreateValueFromIndex(0, made);
      return made;
   case Plexo::KIND_DATA_OBJECT:
      dynamic_cast<Plexo::DataObjectType*>(type)->CreateInstance(made);
      return made;
   case Plexo::KIND_ARRAY:
      dynamic_cast<Plexo::ArrayType*>(type)->CreateInstance(made);
      return made;
   default:
      return made;
   }
}

void Fill(Plexo::Any* value, int depth)
{
   if (value == nullptr || depth > 16) {
      return;
   }
   if (auto* array = dynamic_cast<Plexo::DataArrayBase*>(value)) {
      for (int32_t i = 0; i < array->GetLength(); ++i) {
         Fill(array->GetElement(i), depth + 1);
      }
      return;
   }
   auto* object = dynamic_cast<Plexo::DataObject*>(value);
   if (object == nullptr) {
      return;
   }
   for (Plexo::DataPropertyImpl* field : object->GetDataObjectType()->GetPropertyList()) {
      if (field->IsSet(object)) {
         if (Plexo::IsObjectKind(field->GetType()->GetKind())) {
            Lattix::Ref<Plexo::Any> child;
            field->GetAny(object, child);
            Fill(child.Get(), depth + 1);
         }
         continue;
      }
      if (field->IsOptional()) {
         continue;
      }
      Lattix::Ref<Plexo::Any> made = DefaultOf(field->GetType());
      if (!made.IsNull()) {
         Fill(made.Get(), depth + 1);
         field->SetAny(object, made.Get());
      }
   }
}

} // namespace

void FillRequired(Plexo::Any* value)
{
   Fill(value, 0);
}

Lattix::Ref<Plexo::Any> PlainValueOf(Plexo::Type* type)
{
   Lattix::Ref<Plexo::Any> value = type != nullptr ? DefaultOf(type) : Lattix::Ref<Plexo::Any>();
   Fill(value.Get(), 0);
   return value;
}

std::vector<std::string> SplitPath(const std::string& path)
{
   std::vector<std::string> parts;
   size_t start = 0;
   while (true) {
      size_t dot = path.find('.', start);
      std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (part.empty()) {
         throw std::invalid_argument("bad path: " + path);
      }
      parts.push_back(part);
      if (dot == std::string::npos) {
         return parts;
      }
      start = dot + 1;
   }
}

Lattix::Ref<Plexo::Any> ValueFromText(Plexo::Type* type, const std::string& text)
{
   if (type == nullptr) {
      throw std::invalid_argument("no type");
   }
   switch (type->GetKind()) {
   case Plexo::KIND_BOOLEAN:
      if (text != "true" && text != "false") {
         throw std::invalid_argument("not a boolean: " + text);
      }
      return Plexo::BoxValue<bool>(text == "true");
   case Plexo::KIND_BYTE:
      return Plexo::BoxValue<int8_t>(static_cast<int8_t>(ParseInteger(text, INT8_MIN, INT8_MAX)));
   case Plexo::KIND_SHORT:
      return Plexo::BoxValue<int16_t>(static_cast<int16_t>(ParseInteger(text, INT16_MIN, INT16_MAX)));
   case Plexo::KIND_INT:
      return Plexo::BoxValue<int32_t>(static_cast<int32_t>(ParseInteger(text, INT32_MIN, INT32_MAX)));
   case Plexo::KIND_LONG:
      return Plexo::BoxValue<int64_t>(ParseInteger(text, INT64_MIN, INT64_MAX));
   case Plexo::KIND_FLOAT:
      return Plexo::BoxValue<float>(static_cast<float>(ParseReal(text)));
   case Plexo::KIND_DOUBLE:
      return Plexo::BoxValue<double>(ParseReal(text));
   case Plexo::KIND_STRING:
      return Plexo::BoxValue<std::string>(text);
   case Plexo::KIND_URI:
      return Plexo::BoxValue<Plexo::Uri>(Plexo::Uri(text));
   case Plexo::KIND_DATE_TIME:
      // Microseconds since the epoch, or an ISO 8601 text.
      if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
         return Plexo::BoxValue<Lattix::System::DateTime>(
            Lattix::System::DateTime::FromMicros(ParseInteger(text, 0, INT64_MAX), false));
      }
      try {
         return Plexo::BoxValue<Lattix::System::DateTime>(Lattix::System::DateTime::ParseIso8601(text));
      } catch (const Lattix::Exception&) {
         throw std::invalid_argument("not a time: " + text);
      }
   case Plexo::KIND_ENUM: {
      auto* enumType = dynamic_cast<Plexo::EnumType*>(type);
      Lattix::Ref<Plexo::Any> value;
      try {
         enumType->CreateValue(text, value);
      } catch (const Lattix::Exception&) {
         throw std::invalid_argument("not a value of " + type->GetName() + ": " + text);
      }
      return value;
   }
   case Plexo::KIND_MANAGED_OBJECT: {
      size_t colon = text.find(':');
      if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
         throw std::invalid_argument("not a reference (Type:id): " + text);
      }
      Plexo::ManagedObjectType* managed = ManagedTypeNamed(text.substr(0, colon));
      if (managed == nullptr) {
         throw std::invalid_argument("no managed type " + text.substr(0, colon));
      }
      return Lattix::Ref<Plexo::Any>(Plexo::MoRef::Create(managed, text.substr(colon + 1)).Get());
   }
   case Plexo::KIND_DATA_OBJECT: {
      auto* dataType = dynamic_cast<Plexo::DataObjectType*>(type);
      if (text != "{}" || dataType == nullptr) {
         throw std::invalid_argument("a data object is written as {}");
      }
      Lattix::Ref<Plexo::Any> made;
      dataType->CreateInstance(made);
      return made;
   }
   default:
      throw std::invalid_argument("no text form for " + type->GetName());
   }
}

Plexo::Type* TypeAtPath(Plexo::Type* topType, const std::vector<std::string>& path)
{
   Plexo::Type* type = topType;
   for (const std::string& part : path) {
      Plexo::DataProperty* field = FieldOf(type, part);
      if (field == nullptr) {
         return nullptr;
      }
      type = field->GetType();
   }
   return type;
}

size_t SetAtPath(Lattix::Ref<Plexo::Any>& top, Plexo::Type* topType, const std::vector<std::string>& path,
                 Plexo::Any* value)
{
   if (path.empty()) {
      top = value;
      return 0;
   }
   Plexo::DataProperty* field = FieldOf(topType, path[0]);
   if (field == nullptr) {
      throw std::invalid_argument("no field " + path[0] + " in " + (topType ? topType->GetName() : "?"));
   }
   Lattix::Ref<Plexo::Any> copy;
   const bool made = top.IsNull();
   if (made) {
      dynamic_cast<Plexo::DataObjectType*>(topType)->CreateInstance(copy);
   } else {
      copy = top->Clone();
   }
   auto* object = dynamic_cast<Plexo::DataObject*>(copy.Get());
   if (object == nullptr) {
      throw std::invalid_argument("not a data object below " + path[0]);
   }
   Lattix::Ref<Plexo::Any> child;
   if (path.size() > 1 && field->IsSet(object)) {
      field->GetAny(object, child);
   }
   const size_t below = SetAtPath(child, field->GetType(), std::vector<std::string>(path.begin() + 1, path.end()), value);
   if (child.IsNull()) {
      field->Unset(object);
   } else {
      field->SetAny(object, child.Get());
   }
   top = copy;
   return made ? 0 : 1 + below;
}

} // namespace KelpdStandin
