/*
 * Checks the visitor that reads typed values out of a parsed XML document, mostly through
 * ReadRoot, which parses a text, builds a visitor on the root element, runs Deserialize and turns
 * the outcome into a string. The table-driven tests compare that string first and look at the
 * value only after an "ok". Some texts come from the writer, so both directions must agree; the
 * others are written by hand to reach absent, misplaced or malformed input. Where a single visitor
 * call matters, a test drives the visitor directly. The type lookups need the type system, which
 * the fixture starts before its first test.
 */
#include "plexo/soap/SoapDeserializationVisitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/plexo/soap/BindingTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using SchemaTest::Holder;
using SchemaTest::Scalars;

// Meant to follow an element name directly, as in "<obj" + ROOT_ATTRIBUTES. The namespace and
// versionId let a test pass no version to ReadRoot, because the visitor then finds version 1 from
// the root element itself.
const std::string ROOT_ATTRIBUTES = std::string(BindingTest::XSI) + " xmlns=\"urn:plexotest\" versionId=\"1.0\"";

Plexo::ManagedObjectType* ManagedType(const char* name)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(name));
}

// The outcome of reading the document's root value: "ok", or the class of
// what was thrown and its text (a fault's own message).
std::string ReadRoot(const std::string& text, Ref<Any>& out, Plexo::Type* expected = nullptr,
                     Plexo::Version* version = nullptr, Lattix::Object* referenceContext = nullptr)
{
   // An exception of a kind not listed below leaves this function and fails the test through
   // gtest, so a new kind of refusal needs its own handler before a table can name it.
   try {
      Ref<Lattix::Xml::Document> document = BindingTest::Parse(text);
      Ref<Plexo::SoapDeserializationVisitor> visitor;
      // With a null version the visitor takes the version from the root's attributes, and with a
      // null expected type it takes the type from xsi:type. The final true makes it read faults in
      // their wrapped form, with the message beside the fault.
      Plexo::Soap::CreateSoapDeserializationVisitor(version, document->GetRootElement(), visitor, expected, true);
      Plexo::Deserialize(visitor.Get(), out, referenceContext);
      return "ok";
   } catch (const Plexo::MethodFault::Exception& error) {
      // The wire name comes first, then the message: a reference without a type attribute gives
      // "InvalidRequest: type".
      return error.GetFault()->GetType()->GetWsdlName() + ": " + error.GetFault()->GetMessage();
   } catch (const Lattix::NumberRangeException&) {
      return "NumberRangeException";
   } catch (const Lattix::NumberFormatException&) {
      return "NumberFormatException";
   } catch (const Lattix::TypeMismatchException&) {
      return "TypeMismatchException";
   } catch (const Lattix::InvalidArgumentException& error) {
      return std::string("InvalidArgumentException: ") + error.what();
   }
}

// Fills the fields with values that are hard to carry as text: range limits, markup characters, a
// leap day, raw bytes and names that are translated on the wire. The field "later" is left alone
// because version 1, which the tests here write with, does not know it.
Ref<Scalars> MakeScalars()
{
   Ref<Any> created;
   SchemaTest::DataType("plexotest.Scalars")->CreateInstance(created);
   // The cast is unchecked and holds only because the instance was made from the type
   // "plexotest.Scalars" on the line before.
   Ref<Scalars> scalars(static_cast<Scalars*>(created.Get()));
   scalars->SetFlag(true);
   // The four integers sit at the lower end of their ranges. Such a value has no positive
   // counterpart of the same width (-128 fits a byte, 128 does not), so a reader that parsed the
   // digits first and negated afterwards would overflow.
   scalars->SetTiny(-128);
   scalars->SetSmall(-32768);
   scalars->SetCount(INT32_MIN);
   scalars->SetBig(INT64_MIN);
   // Both floating values are exact in binary and need no more than six decimals, so the writer's
   // fixed form, such as -0.500000 or 12345.125000, loses nothing and an exact comparison is fair.
   scalars->SetRatio(-0.5f);
   scalars->SetPrecise(12345.125);
   // Mixes characters that must be escaped in XML with a tab, a two-byte UTF-8 letter and a
   // trailing newline, which would be lost if the reader trimmed the text.
   scalars->SetName("<a & 'b' \"c\">\t\xc3\xa9\n");
   // The seconds use all six decimals, so a reader that kept only milliseconds would return 58.250
   // and fail the comparison.
   scalars->SetWhen(Lattix::System::DateTime(2024, 2, 29, 23, 59, 0, 58.250125));
   scalars->SetWhere("http://host/p?a=1&b=2");
   scalars->SetBlob(Plexo::Binary{0, 1, 2, 0xfe, 0xff});
   // Type and method names are held in their internal form but written by wire name, "TestHolder"
   // and "Resize" here, so equality after reading also proves the translation back.
   scalars->SetKind("plexotest.Holder");
   scalars->SetCall("plexotest.Widget.resize");
   scalars->SetPath("items[\"k\"].count");
   scalars->SetColor(static_cast<Holder::Color>(2));
   // Zero is a set value here. An optional field that was never set is left out of the text, so
   // this one must be written and come back as present.
   scalars->SetMaybe(0);
   scalars->SetPassword("s3cret");
   return scalars;
}

// Builds one object whose fields cover the container cases: a value of open type, a nested object,
// a fault, a reference, and arrays of primitives, objects, enumeration values and mixed values.
Ref<Holder> MakeHolder()
{
   Ref<Holder> holder(Holder::Create());
   // The field is declared as Any, so the array's type can reach the reader only through the
   // xsi:type attribute.
   holder->SetAnything(Plexo::Array<double>::FromList({1.5, -0.25}));
   holder->SetScalars(MakeScalars().Get());
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason("disk full");
   // The message is no field of the fault's own element: the writer puts it in a localizedMessage
   // element beside it, and the reader has to bring the two together again.
   fault->SetMessage("could not write");
   holder->SetFault(fault.Get());
   holder->SetWidget(Plexo::MoRef::Create(ManagedType("plexotest.Widget"), "w-1").Get());
   holder->SetIds(Plexo::Array<int32_t>::FromList({3, -4}));
   holder->SetNames(Plexo::Array<std::string>::FromList({"one", "two"}));
   Ref<Plexo::DataArray<Scalars>> items(Scalars::CreateArray());
   items->Append(MakeScalars().Get());
   items->Append(MakeScalars().Get());
   holder->SetItems(items.Get());
   Ref<Any> colors;
   Plexo::NarrowToType<Plexo::EnumType>(Plexo::TypeMap::GetType("plexotest.Holder.Color"))
      ->CreateArrayFromValues({"BLUE", "red"}, colors);
   // The enumeration type hands its array back as a plain Any. The cast relies on the array of
   // "plexotest.Holder.Color" being stored as an Array of Holder::Color.
   holder->SetColors(static_cast<Plexo::Array<Holder::Color>*>(colors.Get()));
   // Elements of different types share this array and each names its own type. None of them may be
   // an array, because the reader refuses an array inside an array of anyType.
   Ref<Plexo::DataArray<Any>> values(Plexo::DataArray<Any>::Create());
   values->Append(Plexo::BoxValue<int8_t>(-1).Get());
   values->Append(Plexo::BoxValue<std::string>("text").Get());
   values->Append(Plexo::MoRef::Create(ManagedType("plexotest.Widget"), "w-2").Get());
   values->Append(MakeScalars().Get());
   holder->SetValues(values.Get());
   return holder;
}

class SoapDeserializationVisitorTest : public ::testing::Test {
protected:
   // Runs once before the first test of the suite. Type and version lookups in the tests depend on
   // it.
   static void SetUpTestSuite() { BindingTest::StartTypes(); }

   static Plexo::Version* V1() { return BindingTest::VersionNamed("plexotest.version.version1"); }
};

// Each value goes through the real writer and back, so a change to the written form that the
// reader does not follow shows up here. The list includes an empty array, which must come back as
// an array and not as null.
TEST_F(SoapDeserializationVisitorTest, ReadsBackWhatTheValueWriterWrote)
{
   Ref<Plexo::Fault::InvalidArgument> wrapped(Plexo::Fault::InvalidArgument::Create());
   wrapped->SetInvalidProperty("spec.name");
   wrapped->SetMessage("bad name");
   const std::vector<Ref<Any>> values = {
      Ref<Any>(MakeScalars().Get()),
      Ref<Any>(MakeHolder().Get()),
      Ref<Any>(Plexo::Array<int32_t>::FromList({1, 2, 3})),
      Ref<Any>(Plexo::Array<std::string>::FromList({})),
      Plexo::BoxValue<std::string>("a < b"),
      Ref<Any>(Plexo::MoRef::CreateWithServerGuid(ManagedType("plexotest.Widget"), "w-9", "guid-1").Get()),
      Ref<Any>(wrapped.Get()),
   };
   for (const Ref<Any>& value : values) {
      // The 4096 is only the capacity set aside for the text and does not limit its length.
      std::string text = Plexo::SerializeToXmlString(value.Get(), 4096, V1());
      Ref<Any> read;
      // Neither version nor expected type is passed, so the reader depends wholly on the
      // attributes the writer put on the root. The assertion is fatal because the comparison below
      // needs a value.
      ASSERT_EQ("ok", ReadRoot(text, read)) << text;
      EXPECT_TRUE(Plexo::AnyEquals(value.Get(), read.Get(), 0, false)) << text;
   }
}

// The type named on the element decides what is built when the field itself says nothing, here the
// Any field "anything". Wire names are accepted with and without the xsd prefix.
TEST_F(SoapDeserializationVisitorTest, ElementTypes)
{
   struct Case {
      const char* anything;
      std::function<bool(const Any*)> check;
   };
   const Case cases[] = {
      // The version knows the built-in types by their wire names.
      {"<anything xsi:type=\"xsd:int\">7</anything>",
       [](const Any* v) { return Plexo::AnyEquals(v, Plexo::BoxValue<int32_t>(7).Get(), 0, false); }},
      {"<anything xsi:type=\"int\">-7</anything>",
       [](const Any* v) { return Plexo::AnyEquals(v, Plexo::BoxValue<int32_t>(-7).Get(), 0, false); }},
      {"<anything xsi:type=\"ArrayOfString\"><string>a</string><string>b</string><int>3</int></anything>",
       [](const Any* v) {
          // The third child is an int element. An array goes on only while the element name stays
          // the same, so reading stops after "b" and the result has two elements.
          return Plexo::AnyEquals(v, Ref<Any>(Plexo::Array<std::string>::FromList({"a", "b"})).Get(), 0, false);
       }},
      {"<anything xsi:type=\"TestNode\"><key>k</key></anything>",
       [](const Any* v) { return v->GetType() == Plexo::TypeMap::GetType("plexotest.Node"); }},
   };
   for (const Case& c : cases) {
      std::string text = "<obj" + ROOT_ATTRIBUTES + " xsi:type=\"TestHolder\">" + c.anything + "<ids>1</ids></obj>";
      Ref<Any> read;
      ASSERT_EQ("ok", ReadRoot(text, read)) << text;
      // The cast is justified by the xsi:type "TestHolder" that the text above puts on the root.
      Any* anything = static_cast<Holder*>(read.Get())->GetAnything();
      ASSERT_NE(nullptr, anything) << text;
      EXPECT_TRUE(c.check(anything)) << text;
   }

   // A fault wrapper's type is the base fault type behind any prefix.
   for (const char* written : {"LocalizedMethodFault", "p:LocalizedMethodFault", "a:b:LocalizedMethodFault"}) {
      Ref<Lattix::Xml::Document> document =
         BindingTest::Parse(std::string("<obj") + BindingTest::XSI + " xsi:type=\"" + written + "\"/>");
      Ref<Plexo::SoapDeserializationVisitor> visitor;
      Plexo::Soap::CreateSoapDeserializationVisitor(V1(), document->GetRootElement(), visitor, nullptr, true);
      // Only the announcement of the type is asked for and the value is never read, which is why
      // an element without content is enough.
      EXPECT_EQ(Plexo::GetMethodFaultType(), visitor->BeginAny(nullptr)) << written;
   }
}

// Fixes which texts each primitive type takes and which exception the others raise. Well-formed
// numbers outside the range differ from malformed ones: 128 for a byte is a NumberRangeException,
// while "12x" for an int is a NumberFormatException.
TEST_F(SoapDeserializationVisitorTest, PrimitiveTexts)
{
   // The expected value stays null for a refused text; the loop then compares only the outcome.
   struct Case {
      Plexo::Type* type;
      const char* text;
      std::string outcome;
      Ref<Any> expected;
   };
   // The byte rows test both sides of each limit: 127 and -128 pass, 128 and -129 do not. The
   // Base64 text "AQID/w==" stands for the four bytes 1, 2, 3 and 0xff. Type and method names the
   // version does not know are kept as written instead of being refused.
   const Case cases[] = {
      // -1 is the byte the writer writes for 0xFF.
      {Plexo::GetByteType(), "-1", "ok", Plexo::BoxValue<int8_t>(-1)},
      {Plexo::GetByteType(), "127", "ok", Plexo::BoxValue<int8_t>(127)},
      {Plexo::GetByteType(), "-128", "ok", Plexo::BoxValue<int8_t>(-128)},
      {Plexo::GetByteType(), "128", "NumberRangeException", nullptr},
      {Plexo::GetByteType(), "-129", "NumberRangeException", nullptr},
      {Plexo::GetBoolType(), "TRUE", "ok", Plexo::BoxValue<bool>(true)},
      {Plexo::GetBoolType(), "1", "ok", Plexo::BoxValue<bool>(true)},
      {Plexo::GetBoolType(), "False", "ok", Plexo::BoxValue<bool>(false)},
      {Plexo::GetBoolType(), "yes", "TypeMismatchException", nullptr},
      {Plexo::GetShortType(), "32768", "NumberRangeException", nullptr},
      {Plexo::GetIntType(), "12x", "NumberFormatException", nullptr},
      {Plexo::GetLongType(), "-9223372036854775808", "ok", Plexo::BoxValue<int64_t>(INT64_MIN)},
      {Plexo::GetBinaryType(), "AQID/w==", "ok", Plexo::BoxValue(Plexo::Binary{1, 2, 3, 0xff})},
      {Plexo::GetBinaryType(), "not base64!", "InvalidArgumentException: not base64!", nullptr},
      // Escapes the writer made of control bytes stay as they are.
      {Plexo::GetStringType(), "a%07b", "ok", Plexo::BoxValue<std::string>("a%07b")},
      {Plexo::GetStringType(), "", "ok", Plexo::BoxValue<std::string>("")},
      {Plexo::GetTypeNameType(), "TestHolder", "ok", Plexo::BoxValue(Plexo::TypeName("plexotest.Holder"))},
      {Plexo::GetTypeNameType(), "NoSuchType", "ok", Plexo::BoxValue(Plexo::TypeName("NoSuchType"))},
      {Plexo::GetMethodNameType(), "Resize", "ok", Plexo::BoxValue(Plexo::MethodName("plexotest.Widget.resize"))},
      {Plexo::GetMethodNameType(), "Nothing", "ok", Plexo::BoxValue(Plexo::MethodName("Nothing"))},
   };
   for (const Case& c : cases) {
      std::string text = std::string("<v>") + c.text + "</v>";
      Ref<Any> read;
      // The element carries no xsi:type, so the type has to be passed as the expected one. Version
      // 1 is passed too, since the element has no namespace to find it by.
      ASSERT_EQ(c.outcome, ReadRoot(text, read, c.type, V1())) << c.type->GetName() << " " << c.text;
      if (c.expected.Get() != nullptr) {
         EXPECT_TRUE(Plexo::AnyEquals(c.expected.Get(), read.Get(), 0, false)) << c.text;
      }
   }
}

// The server GUID of a reference comes from its own attribute if that is not empty, else from the
// context object passed to Deserialize, else there is none. With the default "guid-default", an
// empty attribute yields "guid-default" and "g2" yields "g2".
TEST_F(SoapDeserializationVisitorTest, References)
{
   // The Ref must stay in scope for the whole test, because the cases carry only the raw pointer
   // taken from it.
   Ref<Plexo::Soap::ServerGuidHolder> holder(new Plexo::Soap::ServerGuidHolder("guid-default"));
   Lattix::Object* defaultGuid = holder.Get();
   // A null id marks a text that must be refused, and a null serverGuid means that the reference
   // must have none.
   struct Case {
      const char* text;
      Lattix::Object* context;
      std::string outcome;
      const char* id;
      const char* serverGuid;
   };
   const Case cases[] = {
      {"<r type=\"TestWidget\">w-1</r>", nullptr, "ok", "w-1", nullptr},
      {"<r type=\"TestWidget\">w-1</r>", defaultGuid, "ok", "w-1", "guid-default"},
      {"<r type=\"TestWidget\" serverGuid=\"\">w-1</r>", defaultGuid, "ok", "w-1", "guid-default"},
      {"<r type=\"TestWidget\" serverGuid=\"g2\">w-1</r>", defaultGuid, "ok", "w-1", "g2"},
      {"<r>w-1</r>", nullptr, "InvalidRequest: type", nullptr, nullptr},
      {"<r type=\"NoSuchType\">w-1</r>", nullptr, "InvalidRequest: type", nullptr, nullptr},
      // A data type is no reference type.
      {"<r type=\"TestNode\">w-1</r>", nullptr, "InvalidRequest: type", nullptr, nullptr},
   };
   for (const Case& c : cases) {
      Ref<Any> read;
      ASSERT_EQ(c.outcome, ReadRoot(c.text, read, Plexo::GetMoRefType(), V1(), c.context)) << c.text;
      if (c.id == nullptr) {
         continue;
      }
      auto* reference = Plexo::NarrowToType<Plexo::MoRef>(read.Get());
      // The text says "TestWidget", the wire name, and the reference must hold the managed type
      // registered as "plexotest.Widget".
      EXPECT_EQ(ManagedType("plexotest.Widget"), reference->GetManagedType());
      EXPECT_EQ(c.id, reference->GetId());
      // Requires both sides to be null or both to be set. It has to stop the test on a mismatch,
      // since the comparison after it dereferences the pointer.
      ASSERT_EQ(c.serverGuid == nullptr, reference->GetServerGuid() == nullptr) << c.text;
      if (c.serverGuid != nullptr) {
         EXPECT_EQ(c.serverGuid, *reference->GetServerGuid());
      }
   }
}

// Shows how the reader matches child elements with fields when some are nil, unknown, in another
// order or missing. An absent optional field is accepted, whereas an absent required one raises an
// exception naming it.
TEST_F(SoapDeserializationVisitorTest, AbsentAndOutOfPlaceElements)
{
   struct Case {
      const char* body;
      std::string outcome;
      std::function<bool(const Holder*)> check;
   };
   // In the case that gives scalars only a flag, reading fails at the next required field, the
   // byte "tiny", hence "byte.tiny". An Any field without xsi:type fails under its own name in the
   // same way.
   const Case cases[] = {
      // A nil element counts as absent, also between the elements of an array.
      {"<anything xsi:type=\"xsd:int\">1</anything><scalars xsi:nil=\"true\"/><ids>1</ids>"
       "<ids xsi:nil=\"1\"/><ids>2</ids>",
       "ok",
       [](const Holder* h) {
          // The nil ids element between 1 and 2 is skipped without ending the array, so the result
          // is {1, 2} and not {1}.
          return h->GetScalars() == nullptr &&
                 Plexo::AnyEquals(h->GetIds(), Ref<Any>(Plexo::Array<int32_t>::FromList({1, 2})).Get(), 0, false);
       }},
      // An element no field names stays in place: the fields after it are absent.
      {"<anything xsi:type=\"xsd:int\">1</anything><bogus>x</bogus><ids>1</ids><names>n</names>", "ok",
       [](const Holder* h) { return h->GetIds()->GetLength() == 0 && !h->IsSetNames(); }},
      {"<anything xsi:type=\"xsd:int\">1</anything><names>a</names><names>b</names><ids>5</ids>", "ok",
       [](const Holder* h) {
          // Only names is compared. The case says nothing about what becomes of the ids element
          // written after it.
          Ref<Any> expected(Plexo::Array<std::string>::FromList({"a", "b"}));
          return Plexo::AnyEquals(h->GetNames(), expected.Get(), 0, false);
       }},
      {"<anything>1</anything><ids>1</ids>", "InvalidArgumentException: anything", nullptr},
      {"<anything xsi:type=\"NoSuchType\">1</anything><ids>1</ids>", "InvalidRequest: type", nullptr},
      {"<anything xsi:type=\"xsd:int\">1</anything><scalars><flag>true</flag></scalars>",
       "InvalidArgumentException: byte.tiny", nullptr},
      // An array in an array of anyType is refused, not read short.
      {"<anything xsi:type=\"ArrayOfAnyType\"><anything xsi:type=\"ArrayOfInt\"><int>1</int></anything>"
       "<anyType xsi:type=\"xsd:int\">3</anyType></anything><ids>1</ids>",
       "InvalidRequest: Array inside an array of anyType", nullptr},
      {"<anything xsi:type=\"xsd:int\">1</anything><ids>1</ids><values xsi:type=\"ArrayOfInt\"><int>1</int>"
       "</values><values xsi:type=\"xsd:int\">3</values>",
       "InvalidRequest: Array inside an array of anyType", nullptr},
   };
   for (const Case& c : cases) {
      std::string text = "<obj" + ROOT_ATTRIBUTES + " xsi:type=\"TestHolder\">" + c.body + "</obj>";
      Ref<Any> read;
      ASSERT_EQ(c.outcome, ReadRoot(text, read)) << c.body;
      // A case built with nullptr holds an empty function, which tests as false, so refused texts
      // are not checked further.
      if (c.check) {
         EXPECT_TRUE(c.check(static_cast<Holder*>(read.Get()))) << c.body;
      }
   }
}

// The position of an array's elements depends on where its type comes from. If the root names the
// array type, its children are the elements; if the caller expects the array type, the starting
// element is itself the first one.
TEST_F(SoapDeserializationVisitorTest, RootArrayOfAnyTypeIsItsElementsChildren)
{
   // The long element ends the array, and the int after it is not picked up again: the result is
   // {1, 2}, not {1, 2, 4}.
   std::string text = std::string("<obj") + BindingTest::XSI +
                      " xsi:type=\"ArrayOfInt\"><int>1</int><int>2</int><long>3</long><int>4</int></obj>";
   Ref<Any> read;
   ASSERT_EQ("ok", ReadRoot(text, read, nullptr, V1()));
   EXPECT_TRUE(Plexo::AnyEquals(read.Get(), Ref<Any>(Plexo::Array<int32_t>::FromList({1, 2})).Get(), 0, false));

   // An element that is itself an array is refused, not read as its text.
   text = std::string("<obj") + BindingTest::XSI +
          " xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"ArrayOfInt\">5<int>1</int></anyType></obj>";
   EXPECT_EQ("InvalidRequest: Array inside an array of anyType", ReadRoot(text, read, nullptr, V1()));

   // With the array type expected the root and its siblings are the elements.
   Ref<Lattix::Xml::Document> document = BindingTest::Parse("<l><v>1</v><v>2</v><w>3</w></l>");
   Ref<Plexo::SoapDeserializationVisitor> visitor;
   // The visitor starts at the first v element, not at the enclosing l. It goes on through the
   // siblings named v and stops at w.
   Plexo::Soap::CreateSoapDeserializationVisitor(
      V1(), Lattix::Xml::GetFirstChildElement(document->GetRootElement()), visitor,
      Plexo::GetIntType()->GetArrayType(), true);
   Plexo::Deserialize(visitor.Get(), read, nullptr);
   EXPECT_TRUE(Plexo::AnyEquals(read.Get(), Ref<Any>(Plexo::Array<int32_t>::FromList({1, 2})).Get(), 0, false));
}

// Without a version from the caller, the root's namespace and versionId must together name a known
// one. The exception text joins them with a slash, so a missing versionId leaves "urn:nosuch/"
// with nothing after it.
TEST_F(SoapDeserializationVisitorTest, VersionOfTheRootElement)
{
   struct Case {
      const char* attributes;
      std::string outcome;
      const char* version;
   };
   // The namespace has to match in full: "plexotest" without its "urn:" start is refused although
   // the versionId exists.
   const Case cases[] = {
      {" xmlns=\"urn:plexotest\" versionId=\"2.0\"", "ok", "plexotest.version.version2"},
      {" xmlns=\"urn:plexotest\" versionId=\"9.9\"", "InvalidArgumentException: urn:plexotest/9.9", nullptr},
      {" xmlns=\"plexotest\" versionId=\"1.0\"", "InvalidArgumentException: plexotest/1.0", nullptr},
      {" xmlns=\"urn:nosuch\"", "InvalidArgumentException: urn:nosuch/", nullptr},
      {"", "InvalidArgumentException: Expected version attribute; not found", nullptr},
   };
   for (const Case& c : cases) {
      std::string text = std::string("<obj") + c.attributes + ">5</obj>";
      Ref<Any> read;
      // These roots have no xsi:type, so the int type is passed to leave the version as the only
      // thing in question.
      ASSERT_EQ(c.outcome, ReadRoot(text, read, Plexo::GetIntType())) << c.attributes;
      if (c.version != nullptr) {
         Ref<Lattix::Xml::Document> document = BindingTest::Parse(text);
         Ref<Plexo::SoapDeserializationVisitor> visitor;
         // A fresh visitor is needed because ReadRoot keeps its own to itself and reports only the
         // outcome, not the version it found.
         Plexo::Soap::CreateSoapDeserializationVisitor(nullptr, document->GetRootElement(), visitor, nullptr, true);
         // Starting from null proves that BeginDeserialize filled the version in from the root
         // element.
         Plexo::Version* version = nullptr;
         visitor->BeginDeserialize(version);
         EXPECT_EQ(BindingTest::VersionNamed(c.version), version);
      }
   }
}

// Calls the fault methods by hand to show that BeginFault opens a frame that EndFault closes, and
// that closing without an open frame raises a fault instead of passing silently.
TEST_F(SoapDeserializationVisitorTest, FaultFrames)
{
   Ref<Lattix::Xml::Document> document = BindingTest::Parse(
      std::string("<obj") + BindingTest::XSI +
      "><fault xsi:type=\"SystemError\"><reason>r</reason></fault><localizedMessage>m</localizedMessage></obj>");
   Ref<Plexo::SoapDeserializationVisitor> visitor;
   Plexo::Soap::CreateSoapDeserializationVisitor(V1(), document->GetRootElement(), visitor,
                                                 Plexo::GetMethodFaultType(), true);
   std::string message;
   // The message is already known when the fault begins, although its element stands after the
   // fault in the document, so the visitor looks ahead for it.
   EXPECT_EQ(Plexo::TypeMap::GetType("pandl.fault.SystemError"), visitor->BeginFault(nullptr, message));
   EXPECT_EQ("m", message);
   visitor->EndFault(nullptr);
   try {
      visitor->EndFault(nullptr);
      // Reached only if the call above returns normally, since the expected exception jumps past
      // it.
      FAIL() << "a second EndFault had a frame";
   } catch (const Plexo::MethodFault::Exception& error) {
      EXPECT_EQ("Message contained invalid fault field", error.GetFault()->GetMessage());
   }

   // Unwrapped, a root fault is a plain data object; Reset starts over.
   Ref<Lattix::Xml::Document> plain =
      BindingTest::Parse(std::string("<obj") + BindingTest::XSI + " xsi:type=\"SystemError\"><reason>r</reason></obj>");
   // Puts a new visitor into the same Ref, this time with the wrapping flag off. The caller
   // expects the base fault type, and the root's xsi:type narrows it to SystemError.
   Plexo::Soap::CreateSoapDeserializationVisitor(V1(), plain->GetRootElement(), visitor, Plexo::GetMethodFaultType(),
                                                 false);
   Ref<Any> read;
   Plexo::Deserialize(visitor.Get(), read, nullptr);
   ASSERT_NE(nullptr, read.Get());
   EXPECT_EQ("r", static_cast<Plexo::Fault::SystemError*>(read.Get())->GetReason());
   visitor->Reset(plain->GetRootElement(), nullptr);
   // Dropping the first result makes sure the checks below see an object made after Reset and not
   // the one left from the first read.
   read = nullptr;
   Plexo::Deserialize(visitor.Get(), read, nullptr);
   ASSERT_NE(nullptr, read.Get());
   EXPECT_EQ(Plexo::TypeMap::GetType("pandl.fault.SystemError"), read->GetType());
}

} // namespace
