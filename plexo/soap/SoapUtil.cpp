/*
 * Writes the SOAP header of a request and turns the text of XML elements into typed values.
 * WriteSoapHeader holds the request context's lock while it writes the context's entries, followed
 * by a security header when there is a token. The GetElementText overloads build on the one
 * returning a string; the integer ones first go through NumberText, which rejects blank text. The
 * converting overloads assign their result only after parsing has succeeded, so the caller's value
 * is unchanged when they throw.
 */
#include "plexo/soap/SoapUtil.h"

#include <set>

#include "lattix/main/Exception.h"
#include "lattix/main/Format.h"
#include "lattix/main/Panic.h"
#include "lattix/main/StringUtils.h"
#include "lattix/main/XmlNode.h"
#include "lattix/system/LockGuard.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/soap/SoapSerializationVisitor.h"

namespace Plexo {
namespace Soap {

// Declares the wsu prefix that WriteTimestamp relies on, so it must stay in step with WSU_PREFIX.
const char SECURITY_HEADER_START[] =
   "<wsse:Security"
   " xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\""
   " xmlns:wsse11=\"http://docs.oasis-open.org/wss/oasis-wss-wssecurity-secext-1.1.xsd\""
   " xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">";
const char SECURITY_HEADER_END[] = "</wsse:Security>";

namespace {

// The placeholders are positional and used repeatedly: %1 is the prefix in all six tags, %2, %3
// and %5 are element names, %4 and %6 the two times.
const char TIMESTAMP_FORMAT[] = "<%1:%2><%1:%3>%4</%1:%3><%1:%5>%6</%1:%5></%1:%2>";
const char WSU_PREFIX[] = "wsu";
const char TIMESTAMP_ELEMENT[] = "Timestamp";
const char CREATED_ELEMENT[] = "Created";
const char EXPIRES_ELEMENT[] = "Expires";
const int32_t DEFAULT_TIMESTAMP_LIFETIME_SECONDS = 60;
const int64_t MICROS_PER_SECOND = 1000000;
// The flags of the value writer for header entries.
const int32_t HEADER_ENTRY_FLAGS = SoapSerializationVisitor::WRAP_FAULTS;

void Write(Lattix::Writer* writer, const char* text)
{
   writer->Write(text, static_cast<int32_t>(std::char_traits<char>::length(text)));
}

void Write(Lattix::Writer* writer, const std::string& text)
{
   writer->Write(text.data(), static_cast<int32_t>(text.size()));
}

std::string DateTimeText(const Lattix::System::DateTime& value)
{
   Lattix::System::DateTime shown = value;
   // A value with a zone offset is first rebuilt from its microsecond count, the way
   // WriteTimestamp makes its expiry time. A value with offset 0 is formatted as it stands.
   if (value.zoneOffsetMinutes != 0) {
      shown = Lattix::System::DateTime::FromMicros(value.ToMicros(), false);
   }
   char date[16];
   char time[16];
   shown.FormatDatePart(date, sizeof(date));
   shown.FormatTimeMillisPart(time, sizeof(time));
   return std::string(date) + "T" + time + shown.GetZoneDesignator();
}

void WriteTimestamp(Lattix::Writer* writer, int32_t lifetimeSeconds)
{
   // Zero stands for an unset lifetime and gives 60 seconds.
   if (lifetimeSeconds == 0) {
      lifetimeSeconds = DEFAULT_TIMESTAMP_LIFETIME_SECONDS;
   }
   // The clock is read once, so the two times lie exactly one lifetime apart. The product is
   // computed in 64 bits: 3600 seconds make 3600000000 microseconds, too many for an int32_t.
   Lattix::System::DateTime created = Lattix::System::DateTime::GetUtcNow();
   Lattix::System::DateTime expires =
      Lattix::System::DateTime::FromMicros(created.ToMicros() + lifetimeSeconds * MICROS_PER_SECOND, false);
   Lattix::FormatToWriter(writer, TIMESTAMP_FORMAT, WSU_PREFIX, TIMESTAMP_ELEMENT, CREATED_ELEMENT,
                          DateTimeText(created), EXPIRES_ELEMENT, DateTimeText(expires));
}

// Needs the context's lock. The key must come from a listing made under that same lock, which is
// why a missing value is an assertion and not an error.
void WriteEntry(RequestContext* requestContext, const std::string& key, Version* version, Lattix::Writer* writer)
{
   Lattix::Ref<Any> value;
   requestContext->GetValueLocked(key, value);
   LATTIX_ASSERT(!value.IsNull());
   SoapSerializationVisitor visitor(writer, version, nullptr, &key, HEADER_ENTRY_FLAGS);
   Serialize(value.Get(), &visitor, 0);
}

// The token's text, or null without a token.
const std::string* TokenText(const AuthnInfo& authnInfo)
{
   if (!authnInfo.token) {
      return nullptr;
   }
   // Points into the token itself, so the result may be used only while the context's lock keeps
   // the token in place.
   return &authnInfo.token->GetXmlText();
}

// An empty text is no number, whatever the integer parsers make of it.
std::string NumberText(const Lattix::Xml::ElementNode* element)
{
   std::string text = GetElementText(element);
   // The search finds nothing both in an empty text and in one of blanks only, so both throw.
   // Blanks around a number are left for the parser to deal with.
   if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      throw Lattix::NumberFormatException();
   }
   return text;
}

} // namespace

void WriteSoapHeader(RequestContext* requestContext, Version* version, Lattix::Writer* writer)
{
   // Held to the end, because the keys, the values and the token's text must belong to one state
   // of the context.
   Lattix::System::LockGuard hold(*requestContext);
   std::set<std::string> keys;
   requestContext->GetKeysLocked(keys);
   const AuthnInfo& authnInfo = requestContext->GetAuthnInfoLocked();
   const std::string* token = TokenText(authnInfo);
   // With neither entries nor a token, not even an empty header element is written.
   if (keys.empty() && token == nullptr) {
      return;
   }
   Write(writer, SOAP_HEADER_START);
   // The set is sorted, so the entries are written in key order whatever order they were added in.
   for (const std::string& key : keys) {
      WriteEntry(requestContext, key, version, writer);
   }
   if (token != nullptr) {
      Write(writer, SECURITY_HEADER_START);
      Write(writer, *token);
      // The timestamp goes with a signing key, but only inside the security header: a key without
      // a token writes nothing.
      if (!authnInfo.signingKey.IsNull()) {
         WriteTimestamp(writer, authnInfo.timestampLifetimeSeconds);
      }
      Write(writer, SECURITY_HEADER_END);
   }
   Write(writer, SOAP_HEADER_END);
}

void WriteDateTimeText(Lattix::Writer* writer, const Lattix::System::DateTime& value)
{
   Write(writer, DateTimeText(value));
}

// Takes the first text node among the direct children. Text behind a nested element is found if it
// is the first, while later pieces of text are ignored.
std::string GetElementText(const Lattix::Xml::ElementNode* element)
{
   for (Lattix::Xml::Node* child = element->GetFirstChild(); child != nullptr; child = child->GetNextSibling()) {
      if (auto* text = dynamic_cast<Lattix::Xml::TextNode*>(child)) {
         return text->GetText();
      }
   }
   return std::string();
}

void GetElementText(const Lattix::Xml::ElementNode* element, int32_t& value)
{
   value = Lattix::ParseInt32(NumberText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, int16_t& value)
{
   value = Lattix::ParseInt16(NumberText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, uint8_t& value)
{
   value = Lattix::ParseUInt8(NumberText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, int64_t& value)
{
   value = Lattix::ParseInt64(NumberText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, float& value)
{
   // Unlike the integer overloads, this one passes blank text straight on to the parser; so does
   // the one for double.
   value = Lattix::ParseFloat(GetElementText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, double& value)
{
   value = Lattix::ParseDouble(GetElementText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, Lattix::System::DateTime& value)
{
   value = Lattix::System::DateTime::ParseIso8601(GetElementText(element));
}

void GetElementText(const Lattix::Xml::ElementNode* element, std::string& value)
{
   value = GetElementText(element);
}

void GetElementText(const Lattix::Xml::ElementNode* element, std::vector<uint8_t>& value)
{
   std::string decoded;
   try {
      decoded = Lattix::Base64Decode(GetElementText(element));
   } catch (const Lattix::Base64FormatException&) {
      // Reports the element's name in place of the decoder's error, so the caller learns which
      // element was malformed.
      throw Lattix::InvalidArgumentException(element->GetQualifiedName());
   }
   value.assign(decoded.begin(), decoded.end());
}

void GetElementText(const Lattix::Xml::ElementNode* element, bool& value)
{
   // Lower-casing makes the comparison ignore case, so TRUE and True read alike. An element
   // without text yields an empty string, which is no boolean and ends in the exception.
   std::string lower = Lattix::ToLower(GetElementText(element));
   if (lower == TRUE_TEXT || lower == ONE_TEXT) {
      value = true;
   } else if (lower == FALSE_TEXT || lower == ZERO_TEXT) {
      value = false;
   } else {
      throw Lattix::TypeMismatchException(lower);
   }
}

// A missing child and one without text both give an empty string, so the caller cannot tell them
// apart.
std::string GetChildText(const Lattix::Xml::ElementNode* element, const std::string& name)
{
   Lattix::Xml::ElementNode* child = element->FindChildElement(name);
   if (child == nullptr) {
      return std::string();
   }
   // Looks at the very first node only, unlike GetElementText: text that follows a comment or an
   // element is not found. For a child without nodes the cast of null gives null.
   auto* text = dynamic_cast<Lattix::Xml::TextNode*>(child->GetFirstChild());
   return text != nullptr ? text->GetText() : std::string();
}

} // namespace Soap
} // namespace Plexo
