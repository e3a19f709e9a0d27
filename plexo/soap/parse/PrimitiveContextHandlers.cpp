#include "plexo/soap/parse/PrimitiveContextHandlers.h"

#include <exception>
#include <limits>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/StringUtils.h"
#include "plexo/soap/parse/RefusedText.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/types/Type.h"
#include "plexo/typeSystem/versions/Version.h"

namespace Plexo {
namespace Soap {
namespace Parse {

namespace {

const size_t MAX_BOOL_TEXT = 5;

bool EqualsNoCase(const std::string& text, const char* word)
{
   size_t i = 0;
   for (; i < text.size() && word[i] != '\0'; ++i) {
      char lower = (text[i] >= 'A' && text[i] <= 'Z') ? static_cast<char>(text[i] + ('a' - 'A')) : text[i];
      if (lower != word[i]) {
         return false;
      }
   }
   return i == text.size() && word[i] == '\0';
}

// Integer text in the kind's range; the message names the kind.
template <class T>
bool ConvertInteger(const std::string& text, T& value, const char* failure, std::string& log)
{
   try {
      int64_t parsed = Lattix::ParseInt64(text);
      if (parsed >= std::numeric_limits<T>::min() && parsed <= std::numeric_limits<T>::max()) {
         value = static_cast<T>(parsed);
         return true;
      }
   } catch (const Lattix::NumberFormatException&) {
   }
   Lattix::FormatAppend(log, failure, RefusedText(text));
   return false;
}

} // namespace

bool BoolContextHandler::OnCharacters(const char* data, int length, std::string& log)
{
   std::string& text = Text();
   if (text.size() + static_cast<size_t>(length) > MAX_BOOL_TEXT) {
      Lattix::FormatAppend(log, "\nCannot parse \"%1%2\" as a bool value", text,
                           RefusedText(std::string(data, static_cast<size_t>(length))));
      return false;
   }
   text.append(data, static_cast<size_t>(length));
   return true;
}

bool BoolContextHandler::Convert(const std::string& text, bool& value, std::string& log)
{
   if (text == "1" || EqualsNoCase(text, "true")) {
      value = true;
      return true;
   }
   if (text == "0" || EqualsNoCase(text, "false")) {
      value = false;
      return true;
   }
   Lattix::FormatAppend(log, "\nCannot parse \"%1%2\" as a bool value", text, "");
   return false;
}

void BoolContextHandler::Store(DataObject* object, const DataProperty* field, const bool& value)
{
   field->SetBool(object, value);
}

bool ByteContextHandler::Convert(const std::string& text, int8_t& value, std::string& log)
{
   return ConvertInteger(text, value, "\nCannot parse \"%1\" as a byte value", log);
}

void ByteContextHandler::Store(DataObject* object, const DataProperty* field, const int8_t& value)
{
   field->SetByte(object, value);
}

bool ShortContextHandler::Convert(const std::string& text, int16_t& value, std::string& log)
{
   return ConvertInteger(text, value, "\nCannot parse \"%1\" as a short value", log);
}

void ShortContextHandler::Store(DataObject* object, const DataProperty* field, const int16_t& value)
{
   field->SetShort(object, value);
}

bool IntContextHandler::Convert(const std::string& text, int32_t& value, std::string& log)
{
   return ConvertInteger(text, value, "\nCannot parse \"%1\" as an int value", log);
}

void IntContextHandler::Store(DataObject* object, const DataProperty* field, const int32_t& value)
{
   field->SetInt(object, value);
}

bool LongContextHandler::Convert(const std::string& text, int64_t& value, std::string& log)
{
   return ConvertInteger(text, value, "\nCannot parse \"%1\" as a long value", log);
}

void LongContextHandler::Store(DataObject* object, const DataProperty* field, const int64_t& value)
{
   field->SetLong(object, value);
}

bool FloatContextHandler::Convert(const std::string& text, float& value, std::string& log)
{
   try {
      value = Lattix::ParseFloat(text);
      return true;
   } catch (const Lattix::NumberFormatException&) {
      Lattix::FormatAppend(log, "\nCannot parse \"%1\" as a float value", RefusedText(text));
      return false;
   }
}

void FloatContextHandler::Store(DataObject* object, const DataProperty* field, const float& value)
{
   field->SetFloat(object, value);
}

bool DoubleContextHandler::Convert(const std::string& text, double& value, std::string& log)
{
   try {
      value = Lattix::ParseDouble(text);
      return true;
   } catch (const Lattix::NumberFormatException&) {
      Lattix::FormatAppend(log, "\nCannot parse \"%1\" as a double value", RefusedText(text));
      return false;
   }
}

void DoubleContextHandler::Store(DataObject* object, const DataProperty* field, const double& value)
{
   field->SetDouble(object, value);
}

bool StringContextHandler::Convert(const std::string& text, std::string& value, std::string&)
{
   value = text;
   return true;
}

void StringContextHandler::Store(DataObject* object, const DataProperty* field, const std::string& value)
{
   field->SetString(object, value);
}

bool DateTimeContextHandler::Convert(const std::string& text, Lattix::System::DateTime& value, std::string& log)
{
   try {
      value = Lattix::System::DateTime::ParseIso8601(text);
      return true;
   } catch (const Lattix::Exception&) {
      Lattix::FormatAppend(log, "\nCannot parse \"%1\" as a DateTime value", RefusedText(text));
      return false;
   }
}

void DateTimeContextHandler::Store(DataObject* object, const DataProperty* field,
                                   const Lattix::System::DateTime& value)
{
   field->SetDateTime(object, value);
}

bool UriContextHandler::Convert(const std::string& text, std::string& value, std::string&)
{
   value = text;
   return true;
}

void UriContextHandler::Store(DataObject* object, const DataProperty* field, const std::string& value)
{
   field->SetUri(object, value);
}

bool BinaryContextHandler::Convert(const std::string& text, Binary& value, std::string& log)
{
   try {
      Lattix::Base64DecodeBytes(text.data(), text.size(), value);
      return true;
   } catch (const Lattix::Base64FormatException&) {
      Lattix::FormatAppend(log, "\nCannot parse \"%1\" as a Binary value", RefusedText(text));
      return false;
   }
}

void BinaryContextHandler::Store(DataObject* object, const DataProperty* field, const Binary& value)
{
   field->SetBinary(object, value);
}

bool TypeNameContextHandler::Convert(const std::string& text, TypeName& value, std::string&)
{
   value = text;
   if (GetVersion() == nullptr) {
      return true;
   }
   try {
      value = GetVersion()->GetTypeByWsdlName(text)->GetName();
   } catch (const Lattix::NotFoundException&) {
   }
   return true;
}

void TypeNameContextHandler::Store(DataObject* object, const DataProperty* field, const TypeName& value)
{
   field->SetString(object, value);
}

bool MethodNameContextHandler::Convert(const std::string& text, MethodName& value, std::string&)
{
   value = text;
   if (GetVersion() == nullptr) {
      return true;
   }
   try {
      ManagedMethod* method = GetVersion()->GetMethodByWsdlName(text);
      if (method != nullptr) {
         value = method->GetFullName();
      }
   } catch (const std::exception&) {
   }
   return true;
}

void MethodNameContextHandler::Store(DataObject* object, const DataProperty* field, const MethodName& value)
{
   field->SetString(object, value);
}

bool PropertyPathContextHandler::Convert(const std::string& text, PropertyPath& value, std::string&)
{
   value = text;
   return true;
}

void PropertyPathContextHandler::Store(DataObject* object, const DataProperty* field, const PropertyPath& value)
{
   field->SetString(object, value);
}

} // namespace Parse
} // namespace Soap
} // namespace Plexo
