/*
 * Checks the text side of the SOAP client: the header written for a request context, the written
 * form of a time, and the readers that turn an element's text into a C++ value. The tests are
 * mostly tables, and small helpers reduce each operation to a string, so one column can hold
 * either a value or an exception's type and message. Only the header tests start the type system,
 * once for their suite. Fixed headers are compared with golden files; one that holds a fresh
 * timestamp is matched by pattern, as its times differ from run to run.
 */
#include "plexo/soap/SoapUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "lattix/crypto/KeyImpl.h"
#include "lattix/main/Exception.h"
#include "lattix/main/StringWriter.h"
#include "lattix/main/XmlNode.h"
#include "plexo/rpc/RequestContext.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/soap/client/SoapClientTestSupport.h"

namespace {

using Lattix::Ref;
using Lattix::System::DateTime;
using Plexo::AuthnInfo;
using Plexo::RequestContext;
using SoapClientTest::Outcome;

Plexo::Version* V1() { return BindingTest::VersionNamed("bindtest.version.version1"); }

// Built without any key material. The timestamp cases depend only on a key being present beside
// the token, not on what it holds.
Ref<Lattix::Crypto::PrivateKey> Key()
{
   return Ref<Lattix::Crypto::PrivateKey>(new Lattix::Crypto::PrivateKeyImpl());
}

// Each call collects the output in a new writer, so an empty result means that nothing was
// written, not even an empty Header element.
std::string Header(RequestContext* context)
{
   Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   Plexo::Soap::WriteSoapHeader(context, V1(), writer.Get());
   return writer->GetString();
}

std::string DateText(const DateTime& value)
{
   Ref<Lattix::StringWriter> writer = Lattix::CreateStringWriter();
   Plexo::Soap::WriteDateTimeText(writer.Get(), value);
   return writer->GetString();
}

class SoapHeaderTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { BindingTest::StartTypes(); }
};

TEST_F(SoapHeaderTest, HeaderHoldsTheEntriesInKeyOrderAndTheTokenAsWritten)
{
   struct Case {
      const char* what;
      // Keys in the order they are set; each value is the key's text, "7" an int.
      std::vector<const char*> keys;
      bool token;
      const char* golden;
   };
   // The keys of the second row are set out of alphabetical order, which tells output sorted by
   // key from output in the order of setting. A null golden name means that the header must be
   // empty.
   const Case cases[] = {
      {"nothing", {}, false, nullptr},
      {"entries", {"zeta", "alpha", "Mid", "count"}, false, "HeaderEntries.xml"},
      {"token without key", {}, true, "HeaderTokenOnly.xml"},
      {"entries and token", {"operationID", "realUser"}, true, "HeaderEntriesAndToken.xml"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      Ref<RequestContext> context = Plexo::CreateRequestContext();
      for (const char* key : c.keys) {
         context->SetValue(key, std::strcmp(key, "count") == 0 ? Plexo::BoxValue<int32_t>(7).Get()
                                                               : Plexo::BoxValue<std::string>(key).Get());
      }
      if (c.token) {
         context->SetAuthnInfo(AuthnInfo{SoapClientTest::Token(SoapClientTest::ASSERTION,
                                                               Plexo::SecurityToken::CONFIRMATION_BEARER),
                                         nullptr, 0});
      }
      std::string header = Header(context.Get());
      if (c.golden == nullptr) {
         EXPECT_EQ("", header);
         continue;
      }
      EXPECT_TRUE(SoapClientTest::MatchesGolden(c.golden, header));
      // Without a signing key no times are written. A timestamp would also make the golden
      // comparison fail, as it changes with each run.
      EXPECT_EQ(std::string::npos, header.find("Timestamp"));
   }
}

TEST_F(SoapHeaderTest, SecurityBlockOpensWithItsFixedTag)
{
   // The length is pinned on its own because the search below uses the constant itself and would
   // follow a character added to it or lost from it.
   EXPECT_EQ(287u, std::strlen(Plexo::Soap::SECURITY_HEADER_START));
   Ref<RequestContext> context = Plexo::CreateRequestContext();
   context->SetAuthnInfo(AuthnInfo{SoapClientTest::Token(), Key(), 0});
   std::string header = Header(context.Get());
   EXPECT_EQ(0u, header.find(std::string("<soapenv:Header>\n") + Plexo::Soap::SECURITY_HEADER_START +
                             SoapClientTest::ASSERTION + "<wsu:Timestamp>"));
}

TEST_F(SoapHeaderTest, SigningKeyAddsATimestampOfTheLifetime)
{
   struct Case {
      int32_t lifetime;
      int64_t expectedSeconds;
   };
   // A lifetime of 0 gives the default of 60 seconds; a positive one is used as it stands, so 1 is
   // not raised to the default.
   const Case cases[] = {{0, 60}, {300, 300}, {1, 1}};
   const std::regex timestamp(
      "<wsu:Timestamp><wsu:Created>(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)</wsu:Created>"
      "<wsu:Expires>(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z)</wsu:Expires></wsu:Timestamp>"
      "</wsse:Security>\n</soapenv:Header>\n$");
   for (const Case& c : cases) {
      SCOPED_TRACE(c.lifetime);
      Ref<RequestContext> context = Plexo::CreateRequestContext();
      context->SetAuthnInfo(AuthnInfo{SoapClientTest::Token(), Key(), c.lifetime});
      // Cut to whole milliseconds, as the header is. If the clock reads 5432987 microseconds, the
      // header carries 5432000; an uncut lower bound would then lie after the created time and the
      // check would fail.
      int64_t before = DateTime::GetUtcNow().ToMicros() / 1000 * 1000;
      std::string header = Header(context.Get());
      int64_t after = DateTime::GetUtcNow().ToMicros();
      std::smatch found;
      // The match refers into header, so header must stay unchanged until both groups are read.
      // The assertion is fatal because those groups do not exist without a match.
      ASSERT_TRUE(std::regex_search(header, found, timestamp)) << header;
      int64_t created = DateTime::ParseIso8601(found[1]).ToMicros();
      int64_t expires = DateTime::ParseIso8601(found[2]).ToMicros();
      EXPECT_EQ(c.expectedSeconds * 1000000, expires - created);
      EXPECT_LE(before, created);
      EXPECT_GE(after, created);
   }
}

TEST(SoapDateTimeTextTest, WritesMillisecondsAndUtc)
{
   struct Case {
      const char* parsed;
      const char* written;
   };
   // Digits past the milliseconds are cut, not rounded: .005600 becomes .005. An offset is taken
   // off to reach UTC, so 09:38:09.250+02:30 becomes 07:08:09.250Z, and 01:00 at +02:00 on New
   // Year's Day falls on the last day of the year before. The year keeps four digits, as in 0999.
   const Case cases[] = {
      {"2024-03-05T07:08:09.005Z", "2024-03-05T07:08:09.005Z"},
      {"2024-03-05T07:08:09.005600Z", "2024-03-05T07:08:09.005Z"},
      {"2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000Z"},
      {"2024-03-05T09:38:09.250+02:30", "2024-03-05T07:08:09.250Z"},
      {"2024-01-01T01:00:00.000+02:00", "2023-12-31T23:00:00.000Z"},
      {"2024-03-05T02:08:09.999-05:00", "2024-03-05T07:08:09.999Z"},
      {"0999-02-03T04:05:06.007Z", "0999-02-03T04:05:06.007Z"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.written, DateText(DateTime::ParseIso8601(c.parsed))) << c.parsed;
   }
}

// What each reader makes of the element <e> in <r>...</r>.
using Reader = std::function<std::string(const Lattix::Xml::ElementNode*)>;

// T picks the GetElementText overload, and the common Reader type lets one table hold rows for
// different types. The value starts out zero or empty, so a reader that leaves it alone shows that
// and not leftover memory. Exceptions pass through to the caller.
template <typename T>
Reader Typed(std::function<std::string(const T&)> show)
{
   return [show](const Lattix::Xml::ElementNode* element) {
      T value{};
      Plexo::Soap::GetElementText(element, value);
      return show(value);
   };
}

// to_string writes floating values with six decimals, so 1.5 shows as 1.500000, and a uint8_t as a
// number, not as a character.
template <typename T>
Reader Number()
{
   return Typed<T>([](const T& value) { return std::to_string(value); });
}

// Only text directly inside the element counts, and only its first piece: a comment before it is
// skipped, text after a child element is not joined on, and text within a child is ignored.
TEST(SoapElementTextTest, ReadersConvertTheFirstTextChild)
{
   const Reader text = Typed<std::string>([](const std::string& value) { return "[" + value + "]"; });
   const Reader boolean = Typed<bool>([](const bool& value) { return value ? "true" : "false"; });
   const Reader bytes = Typed<std::vector<uint8_t>>(
      [](const std::vector<uint8_t>& value) { return std::string(value.begin(), value.end()); });
   const Reader dateTime = Typed<DateTime>([](const DateTime& value) { return value.ToIso8601String(); });
   struct Case {
      const char* element;
      const char* kind;
      Reader read;
      const char* expected;
   };
   // Numbers are tried at the edges of their types: 2147483648 is one past the largest int32, and
   // -1 is out of range for a byte. Blanks around digits are dropped, but no digits at all is a
   // format error. Missing text gives an empty string or no bytes, while a boolean rejects it. The
   // base64 error carries the element's name with its prefix, and the boolean error the text in
   // lower case.
   const Case cases[] = {
      {"<e>42</e>", "int", Number<int32_t>(), "ok 42"},
      {"<e> -7 \n</e>", "int", Number<int32_t>(), "ok -7"},
      {"<e>2147483648</e>", "int", Number<int32_t>(), "Lattix::NumberRangeException: Number range exception"},
      {"<e>12x</e>", "int", Number<int32_t>(), "Lattix::NumberFormatException: Error formatting number"},
      {"<e a=\"1\"/>", "int", Number<int32_t>(), "Lattix::NumberFormatException: Error formatting number"},
      {"<e> </e>", "long", Number<int64_t>(), "Lattix::NumberFormatException: Error formatting number"},
      {"<e>-32768</e>", "short", Number<int16_t>(), "ok -32768"},
      {"<e>32768</e>", "short", Number<int16_t>(), "Lattix::NumberRangeException: Number range exception"},
      {"<e>255</e>", "byte", Number<uint8_t>(), "ok 255"},
      {"<e>256</e>", "byte", Number<uint8_t>(), "Lattix::NumberRangeException: Number range exception"},
      {"<e>-1</e>", "byte", Number<uint8_t>(), "Lattix::NumberRangeException: Number range exception"},
      {"<e>9223372036854775807</e>", "long", Number<int64_t>(), "ok 9223372036854775807"},
      {"<e>9223372036854775808</e>", "long", Number<int64_t>(), "Lattix::NumberRangeException: Number range exception"},
      {"<e>1.5</e>", "float", Number<float>(), "ok 1.500000"},
      {"<e>abc</e>", "float", Number<float>(), "Lattix::NumberFormatException: Error formatting number"},
      {"<e a=\"1\"/>", "double", Number<double>(), "Lattix::NumberFormatException: Error formatting number"},
      {"<e>-2.25e3</e>", "double", Number<double>(), "ok -2250.000000"},
      {"<e>2024-03-05T07:08:09.005Z</e>", "dateTime", dateTime, "ok 2024-03-05T07:08:09.005Z"},
      {"<e>yesterday</e>", "dateTime", dateTime, "Lattix::DateTimeFormatException: Error formatting DateTime"},
      {"<e a=\"1\"/>", "string", text, "ok []"},
      {"<e>a &amp; b</e>", "string", text, "ok [a & b]"},
      {"<e><!-- note -->after<x/>more</e>", "string", text, "ok [after]"},
      {"<e><x>inner</x></e>", "string", text, "ok []"},
      {"<e>aGk=</e>", "base64", bytes, "ok hi"},
      {"<e/>", "base64", bytes, "ok "},
      {"<e>!!!</e>", "base64", bytes, "Lattix::InvalidArgumentException: e"},
      {"<p:e xmlns:p=\"urn:p\">a%b</p:e>", "base64", bytes, "Lattix::InvalidArgumentException: p:e"},
      {"<e>TRUE</e>", "boolean", boolean, "ok true"},
      {"<e>1</e>", "boolean", boolean, "ok true"},
      {"<e>False</e>", "boolean", boolean, "ok false"},
      {"<e>0</e>", "boolean", boolean, "ok false"},
      {"<e>yes</e>", "boolean", boolean, "Lattix::TypeMismatchException: yes"},
      {"<e>YES</e>", "boolean", boolean, "Lattix::TypeMismatchException: yes"},
      {"<e a=\"1\"/>", "boolean", boolean, "Lattix::TypeMismatchException: "},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.kind) + " " + c.element);
      // The element below is a plain pointer into this tree, so the document is held until the
      // reader has run.
      Ref<Lattix::Xml::Document> document = BindingTest::Parse(std::string("<r>") + c.element + "</r>");
      const Lattix::Xml::ElementNode* element = Lattix::Xml::GetFirstChildElement(document->GetRootElement());
      ASSERT_NE(nullptr, element);
      std::string shown;
      std::string outcome = Outcome([&] { shown = c.read(element); });
      EXPECT_EQ(c.expected, outcome == "ok" ? "ok " + shown : outcome);
   }
}

// Stricter than the readers above: the text must be the child's first node, so a comment before it
// gives an empty result. The child is found by local name in any namespace, and a missing child
// gives an empty string too, not an error.
TEST(SoapElementTextTest, ChildTextIsTheNamedChildsFirstTextNode)
{
   struct Case {
      const char* children;
      const char* expected;
   };
   const Case cases[] = {
      {"<faultstring>broken</faultstring>", "broken"},
      {"<other>x</other><faultstring>second</faultstring>", "second"},
      {"<s:faultstring xmlns:s=\"urn:s\">any namespace</s:faultstring>", "any namespace"},
      {"", ""},
      {"<faultstring/>", ""},
      {"<faultstring><!-- c -->late</faultstring>", ""},
      {"<faultstring><b>bold</b></faultstring>", ""},
   };
   for (const Case& c : cases) {
      Ref<Lattix::Xml::Document> document = BindingTest::Parse(std::string("<fault>") + c.children + "</fault>");
      EXPECT_EQ(c.expected, Plexo::Soap::GetChildText(document->GetRootElement(), "faultstring")) << c.children;
   }
}

} // namespace
