/*
 * Checks the conversion of element text into primitive values, from bool and the integer types to
 * dates and binary data, and the arrays built from them. Most tests are tables that wrap a text
 * with Obj under an xsi:type, read it and compare either the boxed value or the refusal in the
 * log. The rules differ by kind: integers tolerate surrounding white space, bool and double do
 * not. Two further concerns are that a refusal quotes only a bounded part of a long text and that
 * a hopeless bool text is refused before its element has ended.
 */
#include "plexo/soap/parse/PrimitiveContextHandlers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class PrimitiveContextHandlersTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }
};

Lattix::System::DateTime Utc(int year, int month, int day, int hour, int minute, double seconds)
{
   return Lattix::System::DateTime(year, month, day, hour, minute, 0, seconds);
}

TEST_F(PrimitiveContextHandlersTest, TextsOfEveryKind)
{
   struct Case {
      const char* xsiType;
      std::string text;
      Ref<Any> expected;
   };
   // Integers may have white space around them and a leading plus sign, and an empty text counts
   // as 0. The limits of the types must fit exactly, such as -32768 for a short. Binary data
   // ignores white space between its characters, ends at the first "=", so that "QUJD=QUJD" gives
   // only ABC, and drops an incomplete final group, so that "QQ" gives no bytes. In strings, white
   // space is kept, and entities and CDATA are resolved.
   const Case cases[] = {
      {"xsd:boolean", "TRUE", Plexo::BoxValue<bool>(true)},
      {"xsd:boolean", "1", Plexo::BoxValue<bool>(true)},
      {"xsd:boolean", "fAlSe", Plexo::BoxValue<bool>(false)},
      {"xsd:boolean", "0", Plexo::BoxValue<bool>(false)},
      {"xsd:byte", "-1", Plexo::BoxValue<int8_t>(-1)},
      {"xsd:byte", "127", Plexo::BoxValue<int8_t>(127)},
      {"xsd:short", "-32768", Plexo::BoxValue<int16_t>(-32768)},
      {"xsd:int", " 42 ", Plexo::BoxValue<int32_t>(42)},
      {"xsd:int", "\n\t+42\r\n", Plexo::BoxValue<int32_t>(42)},
      {"xsd:int", "", Plexo::BoxValue<int32_t>(0)},
      {"xsd:int", "-2147483648", Plexo::BoxValue<int32_t>(INT32_MIN)},
      {"xsd:long", "-9223372036854775808", Plexo::BoxValue<int64_t>(INT64_MIN)},
      {"xsd:float", "1.500000", Plexo::BoxValue<float>(1.5f)},
      {"xsd:float", "-inf", Plexo::BoxValue<float>(-INFINITY)},
      {"xsd:double", "1.500000", Plexo::BoxValue<double>(1.5)},
      {"xsd:double", "-INF", Plexo::BoxValue<double>(-INFINITY)},
      {"xsd:double", "2.5E-3", Plexo::BoxValue<double>(0.0025)},
      {"xsd:string", "  ", Plexo::BoxValue<std::string>("  ")},
      {"xsd:string", "", Plexo::BoxValue<std::string>("")},
      {"xsd:string", "a&lt;b&#x41;<![CDATA[&]]>", Plexo::BoxValue<std::string>("a<bA&")},
      {"xsd:anyURI", "http://h/p?q", Plexo::BoxValue<Plexo::Uri>("http://h/p?q")},
      {"xsd:dateTime", "2020-01-02T03:04:05.123456Z", Plexo::BoxValue(Utc(2020, 1, 2, 3, 4, 5.123456))},
      {"xsd:base64Binary", "QUJD", Plexo::BoxValue(Plexo::Binary{'A', 'B', 'C'})},
      {"xsd:base64Binary", "QU J\nD", Plexo::BoxValue(Plexo::Binary{'A', 'B', 'C'})},
      {"xsd:base64Binary", "QUJD=QUJD", Plexo::BoxValue(Plexo::Binary{'A', 'B', 'C'})},
      {"xsd:base64Binary", "QQ", Plexo::BoxValue(Plexo::Binary{})},
      {"xsd:base64Binary", "", Plexo::BoxValue(Plexo::Binary{})},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Obj(c.xsiType, c.text));
      ASSERT_TRUE(outcome.read) << c.xsiType << " " << c.text << outcome.log;
      ASSERT_TRUE(outcome.value);
      // The type is compared separately, so that a failure shows at once whether the wrong kind
      // was boxed or the right kind with a wrong value.
      EXPECT_EQ(c.expected->GetType(), outcome.value->GetType()) << c.text;
      EXPECT_TRUE(outcome.value->Equals(c.expected.Get(), false)) << c.xsiType << " \"" << c.text << "\"";
   }
   // NaN is not equal to itself, so it cannot stand in the table with an expected value and is
   // tested with isnan.
   Ref<Any> nan = ReadObject(Obj("xsd:double", "nan")).value;
   ASSERT_TRUE(nan);
   EXPECT_TRUE(std::isnan(static_cast<Plexo::Primitive<double>*>(nan.Get())->GetValue()));
   // Booleans are the two shared values.
   EXPECT_EQ(Plexo::GetBoolValue(true), ReadObject(Obj("xsd:boolean", "true")).value.Get());
}

TEST_F(PrimitiveContextHandlersTest, TextsThatAreRefused)
{
   struct Case {
      const char* xsiType;
      const char* text;
      const char* message;
   };
   // The numbers lie just outside their ranges, such as 128 and -129 for a byte, and must be
   // refused, not wrapped around. The text 1e39 is well formed but exceeds the largest float,
   // about 3.4e38. Some texts fail only because of their kind: the leading blank in " true" and "
   // 1.5" would be accepted for an int. The empty text, which is 0 for an int, is no bool.
   const Case cases[] = {
      {"xsd:boolean", " true", "\nCannot parse \" true\" as a bool value"},
      {"xsd:boolean", "", "\nCannot parse \"\" as a bool value"},
      {"xsd:boolean", "yes", "\nCannot parse \"yes\" as a bool value"},
      {"xsd:boolean", "falsey", "\nCannot parse \"falsey\" as a bool value"},
      {"xsd:byte", "128", "\nCannot parse \"128\" as a byte value"},
      {"xsd:byte", "-129", "\nCannot parse \"-129\" as a byte value"},
      {"xsd:short", "32768", "\nCannot parse \"32768\" as a short value"},
      {"xsd:int", "42a", "\nCannot parse \"42a\" as an int value"},
      {"xsd:int", "4 2", "\nCannot parse \"4 2\" as an int value"},
      {"xsd:int", "2147483648", "\nCannot parse \"2147483648\" as an int value"},
      {"xsd:long", "9223372036854775808", "\nCannot parse \"9223372036854775808\" as a long value"},
      {"xsd:float", "1e39", "\nCannot parse \"1e39\" as a float value"},
      {"xsd:double", "1e", "\nCannot parse \"1e\" as a double value"},
      {"xsd:double", " 1.5", "\nCannot parse \" 1.5\" as a double value"},
      {"xsd:double", "1.5-", "\nCannot parse \"1.5-\" as a double value"},
      {"xsd:dateTime", "2020-13-01T00:00:00Z", "\nCannot parse \"2020-13-01T00:00:00Z\" as a DateTime value"},
      {"xsd:base64Binary", "QU*D", "\nCannot parse \"QU*D\" as a Binary value"},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Obj(c.xsiType, c.text));
      EXPECT_FALSE(outcome.read) << c.xsiType << " " << c.text;
      EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile parsing serialized value of type "}));
   }
}

// A long refused text is quoted by its first bytes and its length, never
// cutting a character in two; the texts around the quote stay.
TEST_F(PrimitiveContextHandlersTest, RefusalsQuoteAtMostTheStartOfALongText)
{
   const std::string digits(100000, '7');
   // One ASCII byte followed by 1000 two-byte letters makes 2001 bytes. The leading x shifts the
   // letters to odd offsets, so that a cut at 256 bytes falls inside a letter.
   std::string accented = "x";
   for (int i = 0; i < 1000; ++i) {
      accented += "\xc3\xa9";
   }
   struct Case {
      const char* xsiType;
      std::string text;
      std::string quoted;
      const char* kind;
   };
   // The quote holds at most 256 bytes, and the number in parentheses is the length of the whole
   // text. In "-" plus the digits, the sign takes one of the 256 places, leaving 255 sevens out of
   // 100001 bytes. For the accented text the cut moves back to 255 bytes, which is x and 127 whole
   // letters. The last case has exactly 256 bytes and is quoted in full, without dots or length.
   const Case cases[] = {
      {"xsd:int", digits, std::string(256, '7') + "... (100000 bytes)", "an int"},
      {"xsd:long", "-" + digits, "-" + std::string(255, '7') + "... (100001 bytes)", "a long"},
      {"xsd:byte", digits, std::string(256, '7') + "... (100000 bytes)", "a byte"},
      {"xsd:short", digits, std::string(256, '7') + "... (100000 bytes)", "a short"},
      {"xsd:double", digits + "x", std::string(256, '7') + "... (100001 bytes)", "a double"},
      {"xsd:float", digits + "x", std::string(256, '7') + "... (100001 bytes)", "a float"},
      {"xsd:dateTime", digits, std::string(256, '7') + "... (100000 bytes)", "a DateTime"},
      {"xsd:base64Binary", "*" + digits, "*" + std::string(255, '7') + "... (100001 bytes)", "a Binary"},
      // 256 bytes would end inside the 128th accented letter.
      {"xsd:int", accented, accented.substr(0, 255) + "... (2001 bytes)", "an int"},
      {"xsd:int", std::string(256, '7'), std::string(256, '7'), "an int"},
   };
   for (const Case& c : cases) {
      // Names the failing case by its first 20 characters, because printing a whole text could add
      // 100000 of them to the output.
      SCOPED_TRACE(std::string(c.xsiType) + " " + c.text.substr(0, 20));
      SoapReadTest::Outcome outcome = ReadObject(Obj(c.xsiType, c.text));
      EXPECT_FALSE(outcome.read);
      std::string message = "\nCannot parse \"" + c.quoted + "\" as " + c.kind + " value";
      EXPECT_TRUE(InOrder(outcome.log, {message, "\nwhile parsing serialized value of type "}))
         << outcome.log.substr(0, 600);
      // Bounds the whole log and not only the quote, so the long text must not slip in through
      // another part of it either.
      EXPECT_LT(outcome.log.size(), 2000u);
   }
   // Bool stands outside the table because its text is refused while it arrives, so only the size
   // of the log is checked and not a particular quote.
   SoapReadTest::Outcome flag = ReadObject(Obj("xsd:boolean", digits));
   EXPECT_FALSE(flag.read);
   EXPECT_LT(flag.log.size(), 2000u) << flag.log.substr(0, 600);
}

// A bool text longer than five characters is refused as it arrives, before the element ends.
TEST_F(PrimitiveContextHandlersTest, LongBoolTextsAreRefusedWhileArriving)
{
   // A huge chunk and a chunk of 1 must give the same refusal, so the quoted "trueee" may not
   // depend on how the input was split.
   for (int32_t chunk : {INT32_MAX, 1}) {
      // The text has six characters, one more than "false", the longest valid word. The "</obj"
      // after it lacks its ">", so the XML is broken directly behind the text.
      SoapReadTest::Outcome outcome = ReadObject(Obj("xsd:boolean", "trueee</obj"), nullptr, nullptr, {}, chunk);
      EXPECT_FALSE(outcome.read);
      EXPECT_TRUE(InOrder(outcome.log, {"\nCannot parse \"trueee\" as a bool value"})) << chunk;
      // Malformed input never reached expat's error: the refusal came first.
      EXPECT_EQ(std::string::npos, outcome.log.find("Error returned by expat")) << outcome.log;
   }
}

TEST_F(PrimitiveContextHandlersTest, WireNamesOfTypesAndMethodsBecomeNames)
{
   struct Case {
      const char* kind;
      const char* call;
      const char* expectedKind;
      const char* expectedCall;
   };
   // Type and method names are translated from wire form to full form: ArrayOfInt becomes int[],
   // and Resize becomes plexotest.Widget.resize with its declaring type and small first letter. An
   // unknown name is not an error here; it is kept as written.
   const Case cases[] = {
      {"Scalars", "Resize", "plexotest.Scalars", "plexotest.Widget.resize"},
      {"ArrayOfInt", "Poke", "int[]", "plexotest.GenericWidget.poke"},
      {"NoSuchType", "NoSuchMethod", "NoSuchType", "NoSuchMethod"},
   };
   for (const Case& c : cases) {
      std::string body = SoapReadTest::SCALARS_HEAD;
      // The length 13 covers the empty kind element, 6 + 7 characters, and the call element below
      // is equally long. Both must be present in SCALARS_HEAD in just this form, or replace
      // throws.
      body.replace(body.find("<kind></kind>"), 13, std::string("<kind>") + c.kind + "</kind>");
      body.replace(body.find("<call></call>"), 13, std::string("<call>") + c.call + "</call>");
      body += "<color>red</color><password></password>";
      SoapReadTest::Outcome outcome = ReadObject(Obj("Scalars", body));
      ASSERT_TRUE(outcome.read) << outcome.log;
      auto* scalars = static_cast<SchemaTest::Scalars*>(outcome.value.Get());
      EXPECT_EQ(c.expectedKind, scalars->GetKind());
      EXPECT_EQ(c.expectedCall, scalars->GetCall());
   }
}

TEST_F(PrimitiveContextHandlersTest, ConsecutiveElementsFormOneArray)
{
   SoapReadTest::Outcome outcome = ReadObject(
      Obj("TestHolder", "<anything xsi:type=\"xsd:int\">4</anything><ids>3</ids><ids> 1</ids><ids>2</ids>"
                        "<names>b</names><names></names>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   auto* holder = static_cast<SchemaTest::Holder*>(outcome.value.Get());
   // The order of the document is kept, and " 1" follows the same white space rule as a single
   // int. An empty names element still counts as an element, so that array has two entries.
   EXPECT_EQ((std::vector<int32_t>{3, 1, 2}), holder->GetIds()->GetElements());
   EXPECT_EQ((std::vector<std::string>{"b", ""}), holder->GetNames()->GetElements());

   struct Case {
      const char* xsiType;
      const char* elements;
      Ref<Any> expected;
   };
   // Root arrays are wrappers whose elements may carry any name.
   const Case cases[] = {
      {"ArrayOfBoolean", "<boolean>true</boolean><x>0</x>", Ref<Any>(Plexo::Array<bool>::FromList({true, false}))},
      {"ArrayOfByte", "<byte>-1</byte>", Ref<Any>(Plexo::Array<int8_t>::FromList({-1}))},
      {"ArrayOfLong", "<long>5</long><long>-6</long>", Ref<Any>(Plexo::Array<int64_t>::FromList({5, -6}))},
      {"ArrayOfDouble", "<double>0.5</double>", Ref<Any>(Plexo::Array<double>::FromList({0.5}))},
      {"ArrayOfString", "<string xsi:type=\"xsd:string\">a</string><string>b</string>",
       Ref<Any>(Plexo::Array<std::string>::FromList({"a", "b"}))},
      {"ArrayOfBase64Binary", "<base64Binary>QQ==</base64Binary>",
       Ref<Any>(Plexo::Array<Plexo::Binary>::FromList({Plexo::Binary{'A'}}))},
      {"ArrayOfInt", "", Ref<Any>(Plexo::Array<int32_t>::FromList({}))},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome read = ReadObject(Obj(c.xsiType, c.elements));
      ASSERT_TRUE(read.read) << c.xsiType << read.log;
      ASSERT_TRUE(read.value);
      // The type's own wire name must lead back to the xsi:type that was read, which also tells
      // the empty ArrayOfInt from an empty array of another kind.
      EXPECT_EQ(c.xsiType, read.value->GetType()->GetWsdlName());
      EXPECT_TRUE(read.value->Equals(c.expected.Get(), false)) << c.xsiType;
   }
}

} // namespace
