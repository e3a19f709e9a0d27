/*
 * Compares the writer's output with the exact expected text, including the order of attributes.
 * Write puts a visitor over a string and sends one value through SerializeNamed, either as the
 * root or under a field; small builders supply the values. The tables then vary version, flags,
 * field and default server GUID to fix when types, namespaces, fault wrappers and GUIDs are
 * written. The last test sets written values between the envelope texts and parses the whole. The
 * type system must be running before a value is built, which the fixture sees to.
 */
#include "plexo/soap/SoapSerializationVisitor.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "lattix/main/XmlParser.h"
#include "plexo/misc/ScratchStringWriter.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/soap/SoapNames.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataField.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/plexo/schema/SchemaTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"

namespace {

using Plexo::Soap::SoapSerializationVisitor;
using Lattix::Ref;

const int32_t WRAP = SoapSerializationVisitor::WRAP_FAULTS;
const int32_t INDENT = SoapSerializationVisitor::INDENT;
const int32_t ANNOTATE = SoapSerializationVisitor::ANNOTATE;

// The root declarations of a value written for "plexotest.version.version1".
const std::string ROOT = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                         " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                         " xmlns=\"urn:plexotest\" versionId=\"1.0\"";

// The fields of a default plexotest.Scalars as version 1 writes them.
const std::string DEFAULT_SCALARS = "<flag>false</flag><tiny>0</tiny><small>0</small><count>0</count><big>0</big>"
                                    "<ratio>0.000000</ratio><precise>0.000000</precise><name></name>"
                                    "<when>1970-01-01T00:00:00Z</when><where></where><blob></blob><kind></kind>"
                                    "<call></call><path></path><color>red</color><password></password>";

Plexo::Version* Version(const char* name)
{
   return Plexo::VersionMap::GetInstance()->GetVersion(name);
}

Plexo::Version* V1() { return Version("plexotest.version.version1"); }
Plexo::Version* V2() { return Version("plexotest.version.version2"); }
// The internal version paired with version 1. It has a namespace of its own,
// "urn:internalplexotest", and is the one that writes server GUIDs.
Plexo::Version* InternalV1() { return V1()->GetInternalVersion(); }

// The settings of one writing. A null version stands for version 1. The two strings are held by
// pointer only, so they must outlive the call to Write.
struct Writing {
   Plexo::Version* version = nullptr;
   int32_t flags = WRAP;
   const std::string* serverGuid = nullptr;
   const std::string* defaultName = nullptr;
};

// Writes the value as the root value, or as the named field's value.
std::string Write(const Plexo::Any* value, const Writing& how, const Plexo::DataField* field = nullptr)
{
   std::string text;
   // The writer appends to the string it was given, so the text is complete once SerializeNamed
   // returns.
   Lattix::ScratchStringWriter writer(text);
   SoapSerializationVisitor visitor(&writer, how.version != nullptr ? how.version : V1(), how.serverGuid,
                                    how.defaultName, how.flags);
   // Without a field the element is called "obj", unless a default name is set, and it carries the
   // root declarations. With a field the element takes the field's name and has none of them.
   Plexo::SerializeNamed(field, value, &visitor, 0);
   return text;
}

std::string WriteRoot(const Plexo::Any* value, Plexo::Version* version = nullptr, int32_t flags = WRAP)
{
   Writing how;
   how.version = version;
   how.flags = flags;
   return Write(value, how);
}

const Plexo::DataField* FieldOf(const char* type, const char* name)
{
   return SchemaTest::DataType(type)->FindProperty(name);
}

const Plexo::DataField* HolderField(const char* name) { return FieldOf("plexotest.Holder", name); }

// A parameter-like field made at run time, as the method binding makes them.
const Plexo::DataField* CustomField(const char* name, Plexo::Type* type)
{
   // The static list owns the fields until the program ends, so the cases can hold plain pointers.
   // It stores unique_ptr because the vector may move its entries when it grows, while the fields
   // themselves stay where they are.
   static std::vector<std::unique_ptr<Plexo::DataField>> fields;
   fields.emplace_back(Plexo::CreateCustomDataField(name, type, V1()));
   return fields.back().get();
}

Ref<Plexo::Any> Instance(const char* type) { return SchemaTest::NewInstance(type); }

void SetText(Plexo::Any* object, const char* type, const char* field, const std::string& value)
{
   SchemaTest::DataType(type)->FindProperty(field)->SetString(static_cast<Plexo::DataObject*>(object), value);
}

Ref<Plexo::Any> Node(const std::string& key)
{
   Ref<Plexo::Any> node = Instance("plexotest.Node");
   SetText(node.Get(), "plexotest.Node", "key", key);
   return node;
}

Ref<Plexo::Any> Color(const char* name)
{
   Ref<Plexo::Any> value;
   Plexo::NarrowToType<Plexo::EnumType>(Plexo::TypeMap::GetType("plexotest.Holder.Color"))->CreateValue(name, value);
   return value;
}

Plexo::ManagedObjectType* ManagedType(const char* name)
{
   return Plexo::NarrowToType<Plexo::ManagedObjectType>(Plexo::TypeMap::GetType(name));
}

// An empty server GUID means that the reference has none of its own; the writer then falls back on
// the default GUID if there is one.
Ref<Plexo::MoRef> Widget(const std::string& id, const std::string& serverGuid = "")
{
   return Plexo::MoRef::CreateWithServerGuid(ManagedType("plexotest.Widget"), id, serverGuid);
}

Ref<Plexo::KeyAnyValue> Pair(const std::string& key, Plexo::Any* value)
{
   Ref<Plexo::KeyAnyValue> pair(Plexo::KeyAnyValue::Create());
   pair->SetKey(key);
   pair->SetValue(value);
   return pair;
}

// Takes plain pointers, so the caller must keep its own Ref to each element at least until the
// array has been built.
Ref<Plexo::Any> AnyArray(const std::vector<Plexo::Any*>& elements)
{
   Ref<Plexo::DataArray<Plexo::Any>> array(Plexo::DataArray<Plexo::Any>::Create());
   for (Plexo::Any* element : elements) {
      array->Append(element);
   }
   return Ref<Plexo::Any>(array.Get());
}

// The ampersand in the message is there so that the expected texts also prove the message is
// escaped.
Ref<SchemaTest::Fault::Broken> Broken()
{
   Ref<SchemaTest::Fault::Broken> fault(SchemaTest::Fault::Broken::Create());
   fault->SetDetail("d");
   fault->SetMessage("bad & worse");
   return fault;
}

Ref<Plexo::Fault::SystemError> SystemError(const std::string& reason, const std::string& message)
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason(reason);
   fault->SetMessage(message);
   return fault;
}

class SoapSerializationVisitorTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      // Adds the types of the soaptest package, which the namespace test needs, ahead of the call
      // that makes sure the type system is up.
      Plexo::Schema::RegisterSoaptestPackage();
      // Types and references, with an application that counts as initialised.
      TypeOpsTest::EnsureTypeSystem();
   }
};

// Lists the xsd type and the text form of each primitive, written as a root value. Type and method
// names go out under their wire names if they can be resolved, and unchanged if not:
// "plexotest.Widget.resize" becomes "Resize", while "plexotest.Widget.missing" stays as it is.
TEST_F(SoapSerializationVisitorTest, PrimitiveTextForms)
{
   // A fraction is written without trailing zeros, so 9.25 seconds give "09.25", and a zero offset
   // is written as "Z".
   Lattix::System::DateTime when(2024, 5, 6, 7, 8, 0, 9.25);
   // The sixth argument is the zone offset in minutes with the sign reversed: -90 is written as
   // "+01:30". The fraction 0.000015 needs all six decimals.
   Lattix::System::DateTime east(2024, 5, 6, 7, 8, -90, 9.000015);
   struct Case {
      Ref<Plexo::Any> value;
      const char* xsdType;
      std::string text;
   };
   // Integers are written as signed numbers, so the byte 0xFF gives "-1". Floating values have six
   // decimals and no exponent, which turns 1e20 into 21 digits and ".000000".
   const Case cases[] = {
      {Plexo::BoxValue<bool>(true), "xsd:boolean", "true"},
      {Plexo::BoxValue<bool>(false), "xsd:boolean", "false"},
      {Plexo::BoxValue<int8_t>(static_cast<int8_t>(0xFF)), "xsd:byte", "-1"},
      {Plexo::BoxValue<int8_t>(127), "xsd:byte", "127"},
      {Plexo::BoxValue<int16_t>(-32768), "xsd:short", "-32768"},
      {Plexo::BoxValue<int32_t>(-42), "xsd:int", "-42"},
      {Plexo::BoxValue<int64_t>(-5), "xsd:long", "-5"},
      {Plexo::BoxValue<int64_t>(LLONG_MIN), "xsd:long", "-9223372036854775808"},
      {Plexo::BoxValue<float>(1.5f), "xsd:float", "1.500000"},
      {Plexo::BoxValue<double>(-0.1), "xsd:double", "-0.100000"},
      {Plexo::BoxValue<double>(1e20), "xsd:double", "100000000000000000000.000000"},
      {Plexo::BoxValue<std::string>("a b"), "xsd:string", "a b"},
      {Plexo::BoxValue<std::string>(""), "xsd:string", ""},
      {Plexo::BoxValue(when), "xsd:dateTime", "2024-05-06T07:08:09.25Z"},
      {Plexo::BoxValue(east), "xsd:dateTime", "2024-05-06T07:08:09.000015+01:30"},
      {Plexo::BoxValue(Plexo::Binary{0x01, 0x02, 0x03, 0xFF}), "xsd:base64Binary", "AQID/w=="},
      {Plexo::BoxValue(Plexo::Binary{}), "xsd:base64Binary", ""},
      {Plexo::BoxValue(Plexo::TypeName("plexotest.Holder")), "xsd:string", "TestHolder"},
      {Plexo::BoxValue(Plexo::TypeName("plexotest.Scalars[]")), "xsd:string", "ArrayOfScalars"},
      {Plexo::BoxValue(Plexo::TypeName("no.such.Type")), "xsd:string", "no.such.Type"},
      {Plexo::BoxValue(Plexo::MethodName("plexotest.Widget.resize")), "xsd:string", "Resize"},
      {Plexo::BoxValue(Plexo::MethodName("plexotest.Widget.rebuild")), "xsd:string", "RebuildWidget_Task"},
      {Plexo::BoxValue(Plexo::MethodName("plexotest.Widget.missing")), "xsd:string", "plexotest.Widget.missing"},
      {Plexo::BoxValue(Plexo::MethodName("plexotest.Scalars.resize")), "xsd:string", "plexotest.Scalars.resize"},
      {Plexo::BoxValue(Plexo::MethodName("resize")), "xsd:string", "resize"},
      // The reference type has the managed kind but is no managed type.
      {Plexo::BoxValue(Plexo::MethodName("ManagedObjectReference.x")), "xsd:string", "ManagedObjectReference.x"},
      {Plexo::BoxValue(Plexo::PropertyPath("a[\"k\"].b")), "xsd:string", "a[&quot;k&quot;].b"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ("<obj" + ROOT + " xsi:type=\"" + c.xsdType + "\">" + c.text + "</obj>", WriteRoot(c.value.Get()))
         << c.text;
   }
}

// Beyond what a 49-character buffer holds: still the full "%f" text.
TEST_F(SoapSerializationVisitorTest, HugeFloatingValuesKeepTheirFixedForm)
{
   // The number is cut out between this opening tag and the closing one, so a wrong tag is noticed
   // before any digit is compared.
   const std::string open = "<obj" + ROOT + " xsi:type=\"xsd:double\">";
   std::string text = WriteRoot(Plexo::BoxValue<double>(-1e300).Get());
   ASSERT_EQ(0u, text.find(open));
   ASSERT_EQ("</obj>", text.substr(text.size() - 6));
   // The 6 is the length of "</obj>".
   std::string number = text.substr(open.size(), text.size() - open.size() - 6);
   // One sign, 301 digits, the point and six decimals make 309 characters.
   EXPECT_EQ(309u, number.size());
   // A double cannot hold 10 to the power of 300 exactly. The digits 525 belong to the nearest
   // value it can hold and show that the digits are not rounded to zeros.
   EXPECT_EQ("-10000000000000000525", number.substr(0, 21));
   // Position 302 follows the sign and the 301 digits, so the text from there on is the point with
   // its decimals.
   EXPECT_EQ(".000000", number.substr(302));
}

// The five markup characters become entities, also the quotes, which plain element text would not
// require. Control bytes turn into a percent sign and two lower-case hex digits. Tab, newline,
// UTF-8 sequences and a percent sign of the text itself pass unchanged.
TEST_F(SoapSerializationVisitorTest, EscapesText)
{
   struct Case {
      std::string text;
      std::string written;
   };
   const Case cases[] = {
      {"<a href='x'>&\"</a>", "&lt;a href=&apos;x&apos;&gt;&amp;&quot;&lt;/a&gt;"},
      {"bell\x07", "bell%07"},
      {std::string("\x01\x08\x0b\x0c\x0e\x1b\x1f", 7), "%01%08%0b%0c%0e%1b%1f"},
      {"tab\tline\n", "tab\tline\n"},
      // A parser turns a literal CR into LF; the reference keeps it.
      {"cr\r", "cr&#xD;"},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
      {"100%", "100%"},
   };
   for (const Case& c : cases) {
      // Comparing with the whole element also shows that escaping touches only the text and not
      // the tags around it.
      EXPECT_EQ("<obj" + ROOT + " xsi:type=\"xsd:string\">" + c.written + "</obj>",
                WriteRoot(Plexo::BoxValue<std::string>(c.text).Get()))
         << c.written;
   }
}

// One object written for two versions: the known fields come out the same and in the same order,
// and only version 2 adds "later".
TEST_F(SoapSerializationVisitorTest, DataObjectFieldsFollowTheVersion)
{
   Ref<SchemaTest::Scalars> scalars(SchemaTest::Scalars::Create());
   scalars->SetFlag(true);
   scalars->SetTiny(-1);
   scalars->SetSmall(-32768);
   scalars->SetCount(42);
   scalars->SetBig(-5);
   scalars->SetRatio(1.5f);
   scalars->SetPrecise(-0.25);
   scalars->SetName("n<m");
   scalars->SetWhen(Lattix::System::DateTime(2024, 5, 6, 7, 8, 0, 9.25));
   scalars->SetWhere("http://h/?a=1&b=2");
   scalars->SetBlob(Plexo::Binary{1, 2, 3});
   scalars->SetKind("plexotest.Holder");
   scalars->SetCall("plexotest.Widget.resize");
   scalars->SetPath("a[\"k\"]");
   scalars->SetColor(SchemaTest::Holder::Color::BLUE);
   scalars->SetMaybe(7);
   scalars->SetPassword("p");
   // Set although version 1 is written first: the field must be missing there because of the
   // version, not because it has no value.
   scalars->SetLater(9);

   // The names held by "kind" and "call" appear in wire form here too, just as they do for root
   // values.
   const std::string fields = "<flag>true</flag><tiny>-1</tiny><small>-32768</small><count>42</count><big>-5</big>"
                              "<ratio>1.500000</ratio><precise>-0.250000</precise><name>n&lt;m</name>"
                              "<when>2024-05-06T07:08:09.25Z</when><where>http://h/?a=1&amp;b=2</where>"
                              "<blob>AQID</blob><kind>TestHolder</kind><call>Resize</call>"
                              "<path>a[&quot;k&quot;]</path><color>BLUE</color><maybe>7</maybe>"
                              "<password>p</password>";
   EXPECT_EQ("<obj" + ROOT + " xsi:type=\"Scalars\">" + fields + "</obj>", WriteRoot(scalars.Get(), V1()))
      << "an unset optional field is absent; a field of a later version too";

   std::string rootV2 = ROOT;
   // Replaces the first "1.0" it finds. That is the versionId, because the schema addresses before
   // it contain no such sequence.
   rootV2.replace(rootV2.find("1.0"), 3, "2.0");
   EXPECT_EQ("<obj" + rootV2 + " xsi:type=\"Scalars\">" + fields + "<later>9</later></obj>",
             WriteRoot(scalars.Get(), V2()));
}

// Which element carries xsi:type: the reader learns the type from the field
// where it can, and from the attribute where it cannot.
TEST_F(SoapSerializationVisitorTest, TypeAttributeRules)
{
   // GenericChild is known only to version 2. Under version 1 the same object must be written as
   // Generic, without "extra".
   Ref<Plexo::Any> child = Instance("plexotest.GenericChild");
   SetText(child.Get(), "plexotest.Generic", "label", "l");
   SchemaTest::DataType("plexotest.GenericChild")->FindProperty("extra")->SetLong(
      static_cast<Plexo::DataObject*>(child.Get()), 3);
   Ref<SchemaTest::Tagged> tagged(SchemaTest::Tagged::Create());
   tagged->SetTag("t");
   // One element has exactly the declared type and the other a derived one, so the same array
   // shows an element without xsi:type and one with it.
   Ref<Plexo::DataArray<SchemaTest::Scalars>> items(SchemaTest::Scalars::CreateArray());
   items->Append(SchemaTest::Scalars::Create());
   items->Append(tagged.Get());
   Ref<Plexo::Any> colors;
   Plexo::NarrowToType<Plexo::EnumType>(Plexo::TypeMap::GetType("plexotest.Holder.Color"))
      ->CreateArrayFromValues({"BLUE", "red"}, colors);
   Ref<Plexo::Any> node = Node("k");
   Ref<Plexo::Any> one = Plexo::BoxValue<int32_t>(1);
   Ref<Plexo::Any> text = Plexo::BoxValue<std::string>("x");

   struct Case {
      const char* field;
      Ref<Plexo::Any> value;
      Plexo::Version* version;
      std::string expected;
   };
   // An Any field always names the type of its value. A field with a declared type does so only if
   // the value's type is another one, as for a TestTagged in "scalars". An array in a typed field
   // repeats the field's element, and an empty or null one writes nothing. An array in an Any
   // field gets an element of its own, with children named after the element type.
   const Case cases[] = {
      {"anything", Plexo::BoxValue<std::string>("s"), V1(), "<anything xsi:type=\"xsd:string\">s</anything>"},
      {"anything", Plexo::BoxValue<int32_t>(5), V1(), "<anything xsi:type=\"xsd:int\">5</anything>"},
      {"anything", node, V1(), "<anything xsi:type=\"TestNode\"><key>k</key></anything>"},
      {"anything", Pair("k", one.Get()), V1(),
       "<anything xsi:type=\"KeyAnyValue\"><key>k</key><value xsi:type=\"xsd:int\">1</value></anything>"},
      {"anything", Color("Green"), V1(), "<anything xsi:type=\"TestHolderColor\">Green</anything>"},
      {"anything", Plexo::Array<int32_t>::FromList({1, 2}), V1(),
       "<anything xsi:type=\"ArrayOfInt\"><int xsi:type=\"xsd:int\">1</int><int xsi:type=\"xsd:int\">2</int>"
       "</anything>"},
      {"anything", AnyArray({one.Get(), node.Get()}), V1(),
       "<anything xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"xsd:int\">1</anyType>"
       "<anyType xsi:type=\"TestNode\"><key>k</key></anyType></anything>"},
      {"scalars", tagged, V1(), "<scalars xsi:type=\"TestTagged\">" + DEFAULT_SCALARS + "<tag>t</tag><token></token></scalars>"},
      {"scalars", Ref<Plexo::Any>(SchemaTest::Scalars::Create()), V1(), "<scalars>" + DEFAULT_SCALARS + "</scalars>"},
      // A type the version does not know is written as its nearest known base.
      {"generic", child, V1(), "<generic>" + DEFAULT_SCALARS + "<label>l</label></generic>"},
      {"generic", child, V2(),
       "<generic xsi:type=\"TestGenericChild\">" + DEFAULT_SCALARS +
          "<later>0</later><label>l</label><extra>3</extra></generic>"},
      {"names", Plexo::Array<std::string>::FromList({"a", "b"}), V1(), "<names>a</names><names>b</names>"},
      {"ids", Plexo::Array<int32_t>::FromList({}), V1(), ""},
      {"ids", nullptr, V1(), ""},
      {"names", nullptr, V1(), ""},
      {"colors", colors, V1(), "<colors>BLUE</colors><colors>red</colors>"},
      {"items", items, V1(),
       "<items>" + DEFAULT_SCALARS + "</items><items xsi:type=\"TestTagged\">" + DEFAULT_SCALARS +
          "<tag>t</tag><token></token></items>"},
      {"values", AnyArray({one.Get(), text.Get(), node.Get()}), V1(),
       "<values xsi:type=\"xsd:int\">1</values><values xsi:type=\"xsd:string\">x</values>"
       "<values xsi:type=\"TestNode\"><key>k</key></values>"},
   };
   for (const Case& c : cases) {
      Writing how;
      how.version = c.version;
      // The expected text is part of the failure message, because several cases share a field name
      // and could not be told apart by it.
      EXPECT_EQ(c.expected, Write(c.value.Get(), how, HolderField(c.field))) << c.field << ": " << c.expected;
   }
}

// A root array has no field to name its elements, so they take the wire name of the element type,
// as in "string" or "TestHolderColor". Each of them still carries its xsi:type.
TEST_F(SoapSerializationVisitorTest, RootArraysNameTheirElementsAfterTheElementType)
{
   Ref<Plexo::Any> colors;
   Plexo::NarrowToType<Plexo::EnumType>(Plexo::TypeMap::GetType("plexotest.Holder.Color"))
      ->CreateArrayFromValues({"red"}, colors);
   Ref<Plexo::DataArray<Plexo::MoRef>> references(Plexo::DataArray<Plexo::MoRef>::Create());
   references->Append(Widget("w-1").Get());
   Ref<Plexo::Any> node = Node("k");
   struct Case {
      Ref<Plexo::Any> value;
      std::string expected;
   };
   // An empty array at the root keeps its element and its type, unlike an empty array under a
   // typed field, which leaves no trace.
   const Case cases[] = {
      {Plexo::Array<std::string>::FromList({"a", "b"}),
       "<obj" + ROOT + " xsi:type=\"ArrayOfString\"><string xsi:type=\"xsd:string\">a</string>"
       "<string xsi:type=\"xsd:string\">b</string></obj>"},
      {Plexo::Array<std::string>::FromList({}), "<obj" + ROOT + " xsi:type=\"ArrayOfString\"></obj>"},
      {colors, "<obj" + ROOT + " xsi:type=\"ArrayOfTestHolderColor\">"
               "<TestHolderColor xsi:type=\"TestHolderColor\">red</TestHolderColor></obj>"},
      {AnyArray({node.Get()}), "<obj" + ROOT + " xsi:type=\"ArrayOfAnyType\">"
                               "<anyType xsi:type=\"TestNode\"><key>k</key></anyType></obj>"},
      {references, "<obj" + ROOT + " xsi:type=\"ArrayOfManagedObjectReference\">"
                   "<ManagedObjectReference type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-1"
                   "</ManagedObjectReference></obj>"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, WriteRoot(c.value.Get()));
   }
}

// The writer uses the reference's own server GUID, then the default, then none, and only under an
// internal version. References also name their managed type in a type attribute, which is separate
// from xsi:type.
TEST_F(SoapSerializationVisitorTest, ReferencesCarryTheirTypeAndOnlyRealServerGuids)
{
   // A GUID of this form is not written, neither as the reference's own nor as the default. For a
   // reference that has it, the default takes its place, so "w-3" comes out with "guid-a".
   const std::string fake = "_0123456789abcd";
   // Guards the test data: the cases below count on this exact length, and an edit to the string
   // should fail here and not in a confusing comparison.
   ASSERT_EQ(15u, fake.size());
   const std::string guid = "guid-a";
   const std::string escapedGuid = "g&u";
   Ref<Plexo::DataArray<Plexo::MoRef>> widgets(Plexo::DataArray<Plexo::MoRef>::Create());
   widgets->Append(Widget("w-1").Get());
   widgets->Append(Widget("w-2", guid).Get());
   Ref<Plexo::DataArray<Plexo::MoRef>> anyReferences(Plexo::DataArray<Plexo::MoRef>::Create());
   anyReferences->Append(Widget("w-1").Get());
   // Declared as a plain reference, so its element needs no xsi:type. The Holder fields "widget"
   // and "widgets" do write one for the same kind of value.
   const Plexo::DataField* target = CustomField("target", Plexo::GetMoRefType());

   struct Case {
      const Plexo::DataField* field;
      Ref<Plexo::Any> value;
      Plexo::Version* version;
      const std::string* defaultGuid;
      std::string expected;
   };
   // A reference at the root does not get the usual declarations: versionId comes first, and
   // neither the xsd nor the xsi prefix is declared. The cases with version 1 show that a GUID is
   // dropped there, whether it is the reference's own or the default.
   const Case cases[] = {
      {nullptr, Widget("w-1"), V1(), nullptr,
       "<obj versionId=\"1.0\" type=\"TestWidget\" xmlns=\"urn:plexotest\" xsi:type=\"ManagedObjectReference\">w-1</obj>"},
      {target, Widget("w-1"), V1(), nullptr, "<target type=\"TestWidget\">w-1</target>"},
      {HolderField("widget"), Widget("w-1"), V1(), nullptr,
       "<widget type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-1</widget>"},
      {HolderField("anything"), Widget("a<b"), V1(), nullptr,
       "<anything type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">a&lt;b</anything>"},
      {HolderField("anything"), anyReferences, V1(), nullptr,
       "<anything xsi:type=\"ArrayOfManagedObjectReference\"><ManagedObjectReference type=\"TestWidget\" "
       "xsi:type=\"ManagedObjectReference\">w-1</ManagedObjectReference></anything>"},
      {HolderField("widgets"), widgets, V1(), &guid,
       "<widgets type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-1</widgets>"
       "<widgets type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-2</widgets>"},
      // Only an internal version writes server GUIDs.
      {target, Widget("w-2", guid), InternalV1(), nullptr,
       "<target type=\"TestWidget\" serverGuid=\"guid-a\">w-2</target>"},
      {target, Widget("w-1"), InternalV1(), &guid, "<target type=\"TestWidget\" serverGuid=\"guid-a\">w-1</target>"},
      {target, Widget("w-1"), InternalV1(), nullptr, "<target type=\"TestWidget\">w-1</target>"},
      {target, Widget("w-3", fake), InternalV1(), nullptr, "<target type=\"TestWidget\">w-3</target>"},
      {target, Widget("w-3", fake), InternalV1(), &guid,
       "<target type=\"TestWidget\" serverGuid=\"guid-a\">w-3</target>"},
      {target, Widget("w-1"), InternalV1(), &fake, "<target type=\"TestWidget\">w-1</target>"},
      {target, Widget("w-4", escapedGuid), InternalV1(), nullptr,
       "<target type=\"TestWidget\" serverGuid=\"g&amp;u\">w-4</target>"},
      {HolderField("widgets"), widgets, InternalV1(), nullptr,
       "<widgets type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-1</widgets>"
       "<widgets type=\"TestWidget\" serverGuid=\"guid-a\" xsi:type=\"ManagedObjectReference\">w-2</widgets>"},
      {nullptr, Widget("w-2", guid), InternalV1(), nullptr,
       "<obj versionId=\"1.0\" type=\"TestWidget\" serverGuid=\"guid-a\" xmlns=\"urn:internalplexotest\" "
       "xsi:type=\"ManagedObjectReference\">w-2</obj>"},
   };
   for (const Case& c : cases) {
      Writing how;
      how.version = c.version;
      // The case holds a pointer to a string local to this test, which lives as long as the loop.
      how.serverGuid = c.defaultGuid;
      EXPECT_EQ(c.expected, Write(c.value.Get(), how, c.field)) << c.expected;
   }
}

// A wrapped fault has its fields in a "fault" element with the message beside it. With the flag
// off, a fault at the root is written plainly and its message is left out.
TEST_F(SoapSerializationVisitorTest, FaultsPlainAtTheRootOfADetailElseWrapped)
{
   Ref<SchemaTest::Fault::Broken> caused = Broken();
   // The cause is a field of the outer fault, so it is wrapped even when the outer one is written
   // plainly.
   caused->SetFaultCause(SystemError("r", "inner").Get());
   Ref<Plexo::Fault::InvalidArgument> invalid(Plexo::Fault::InvalidArgument::Create());
   invalid->SetInvalidProperty("p");
   invalid->SetMessage("m");
   Ref<SchemaTest::Fault::Broken> broken = Broken();
   const std::string brokenFields = "<fault xsi:type=\"TestBroken\"><detail>d</detail></fault>"
                                    "<localizedMessage>bad &amp; worse</localizedMessage>";
   struct Case {
      int32_t flags;
      const Plexo::DataField* field;
      Ref<Plexo::Any> value;
      std::string expected;
   };
   // The plain form also has shorter root attributes: just the namespace and the type, with no
   // versionId. Turning the flag off changes only the root: the fault inside the array under
   // "anything" is still wrapped and keeps its message. The typed field "fault" writes its wrapper
   // without xsi:type, while an Any field names LocalizedMethodFault.
   const Case cases[] = {
      {0, nullptr, broken, "<obj xmlns=\"urn:plexotest\" xsi:type=\"TestBroken\"><detail>d</detail></obj>"},
      {0, nullptr, caused,
       "<obj xmlns=\"urn:plexotest\" xsi:type=\"TestBroken\"><faultCause><fault xsi:type=\"SystemError\">"
       "<reason>r</reason></fault><localizedMessage>inner</localizedMessage></faultCause><detail>d</detail></obj>"},
      {WRAP, nullptr, broken, "<obj" + ROOT + " xsi:type=\"LocalizedMethodFault\">" + brokenFields + "</obj>"},
      {WRAP, CustomField("returnval", Plexo::GetAnyType()), invalid,
       "<returnval xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"InvalidArgument\">"
       "<invalidProperty>p</invalidProperty></fault><localizedMessage>m</localizedMessage></returnval>"},
      {WRAP, HolderField("fault"), SystemError("r", "m"),
       "<fault><fault xsi:type=\"SystemError\"><reason>r</reason></fault><localizedMessage>m</localizedMessage>"
       "</fault>"},
      // The element of an anyType array names its type as a lone anyType value does.
      {WRAP, HolderField("values"), AnyArray({broken.Get()}),
       "<values xsi:type=\"LocalizedMethodFault\">" + brokenFields + "</values>"},
      {0, HolderField("anything"), AnyArray({broken.Get()}),
       "<anything xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"LocalizedMethodFault\">" + brokenFields +
          "</anyType></anything>"},
   };
   for (const Case& c : cases) {
      Writing how;
      how.flags = c.flags;
      EXPECT_EQ(c.expected, Write(c.value.Get(), how, c.field)) << c.expected;
   }
}

// With the wrapping flag off, the writer treats a fault given directly as a field's value as a
// caller's mistake and panics.
TEST_F(SoapSerializationVisitorTest, PlainFaultUnderAFieldIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   Ref<SchemaTest::Fault::Broken> broken = Broken();
   Writing how;
   how.flags = 0;
   // The statement runs in a child process, so the panic does not end the other tests. gtest
   // matches the pattern against the child's standard error, so panics must be sent there before
   // the value is written.
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Write(broken.Get(), how, CustomField("returnval", Plexo::GetAnyType()));
      },
                "ASSERT plexo/soap/SoapSerializationVisitor.cpp");
}

// The walk never writes links; a caller that does gets the key as text.
TEST_F(SoapSerializationVisitorTest, LinksAreWrittenAsTheirKeys)
{
   std::string text;
   Lattix::ScratchStringWriter writer(text);
   SoapSerializationVisitor visitor(&writer, V1(), nullptr, nullptr, WRAP);
   // The second member is the position in an array, and -1 means that the value is not an element
   // of one.
   const Plexo::FieldContext named{FieldOf("plexotest.Graph", "first"), -1};
   const Plexo::FieldContext element{FieldOf("plexotest.Graph", "path"), 1};
   // Serialize normally brackets a value with these calls. The link is written by hand here, so
   // the test has to make them itself.
   visitor.BeginSerialize(nullptr, nullptr);
   visitor.SerializeLink(&named, "k<1");
   visitor.SerializeLink(&element, "k2");
   // Without a field the element falls back to "obj" and names its type as xsd:string, because the
   // reader has no declaration to go by. The two links under fields need no type.
   visitor.SerializeLink(nullptr, "k3");
   visitor.EndSerialize(nullptr);
   EXPECT_EQ("<first>k&lt;1</first><path>k2</path><obj xsi:type=\"xsd:string\">k3</obj>", text);
}

TEST_F(SoapSerializationVisitorTest, DefaultElementName)
{
   // A named variable is needed here: Writing keeps only a pointer, and a temporary would be gone
   // before Write runs.
   const std::string name = "returnval";
   Writing how;
   how.defaultName = &name;
   // The default name replaces "obj" only. The root declarations and the type attribute stay the
   // same.
   EXPECT_EQ("<returnval" + ROOT + " xsi:type=\"xsd:int\">3</returnval>",
             Write(Plexo::BoxValue<int32_t>(3).Get(), how));
}

// Indentation puts each element on its own line, three spaces deeper per level. Annotations are
// comments and need indentation to appear: with ANNOTATE alone the text equals the compact form.
TEST_F(SoapSerializationVisitorTest, IndentationAndAnnotations)
{
   // Has an optional array and an optional string after a required key, so both kinds of
   // annotation occur, and "optional" must come before "array start" where they meet.
   Ref<Plexo::LocalizableMessage> message(Plexo::LocalizableMessage::Create());
   message->SetKey("k");
   Ref<Plexo::DataArray<Plexo::KeyAnyValue>> args(Plexo::KeyAnyValue::CreateArray());
   Ref<Plexo::Any> one = Plexo::BoxValue<int32_t>(1);
   args->Append(Pair("a", one.Get()).Get());
   message->SetArg(args.Get());
   message->SetMessage("m");
   struct Case {
      int32_t flags;
      Ref<Plexo::Any> value;
      std::string expected;
   };
   // Array comments enclose the repeated elements of a field at the same depth. For a root array
   // they stand outside the "obj" element, before and after it, because the array is then the
   // element itself.
   const Case cases[] = {
      {WRAP | INDENT | ANNOTATE, message,
       "<obj" + ROOT + " xsi:type=\"LocalizableMessage\">\n"
       "   <key>k</key>\n"
       "   <!-- optional -->\n"
       "   <!-- array start -->\n"
       "   <arg>\n"
       "      <key>a</key>\n"
       "      <value xsi:type=\"xsd:int\">1</value>\n"
       "   </arg>\n"
       "   <!-- array end -->\n"
       "   <!-- optional -->\n"
       "   <message>m</message>\n"
       "</obj>\n"},
      {WRAP | ANNOTATE, message,
       "<obj" + ROOT + " xsi:type=\"LocalizableMessage\"><key>k</key><arg><key>a</key>"
       "<value xsi:type=\"xsd:int\">1</value></arg><message>m</message></obj>"},
      {WRAP | INDENT, Broken(),
       "<obj" + ROOT + " xsi:type=\"LocalizedMethodFault\">\n"
       "   <fault xsi:type=\"TestBroken\">\n"
       "      <detail>d</detail>\n"
       "   </fault>\n"
       "   <localizedMessage>bad &amp; worse</localizedMessage>\n"
       "</obj>\n"},
      {WRAP | INDENT | ANNOTATE, Plexo::Array<std::string>::FromList({"a"}),
       "<!-- array start -->\n"
       "<obj" + ROOT + " xsi:type=\"ArrayOfString\">\n"
       "   <string xsi:type=\"xsd:string\">a</string>\n"
       "</obj>\n"
       "<!-- array end -->\n"},
   };
   for (const Case& c : cases) {
      // The version is passed only to reach the flags parameter after it; it equals the default.
      EXPECT_EQ(c.expected, WriteRoot(c.value.Get(), V1(), c.flags));
   }
}

// A version whose namespace is its own second namespace: elements of types of
// another namespace are prefixed, and the prefix is declared where it starts.
TEST_F(SoapSerializationVisitorTest, NamespacePrefixesAcrossPackages)
{
   // Values of this package have "urn:soaptest" as their default namespace, while types such as
   // KeyAnyValue and SystemError belong to "urn:zeb25" and need the prefix.
   Plexo::Version* version = Version("soaptest.version.version1");
   Ref<Plexo::Any> inner = Instance("soaptest.Inner");
   SetText(inner.Get(), "soaptest.Inner", "note", "n");
   Ref<Plexo::Any> gadget = Plexo::MoRef::Create(ManagedType("soaptest.Gadget"), "g-1");
   Ref<Plexo::Any> one = Plexo::BoxValue<int32_t>(1);
   Ref<Plexo::Any> outer = Instance("soaptest.Outer");
   SetText(outer.Get(), "soaptest.Outer", "label", "l");
   Plexo::DataObjectType* outerType = SchemaTest::DataType("soaptest.Outer");
   auto* object = static_cast<Plexo::DataObject*>(outer.Get());
   // The key-value pair belongs to the other namespace but holds an Inner from this one, so the
   // prefix has to be taken up for the pair's children and given up again inside its value.
   outerType->FindProperty("pair")->SetObject(object, Pair("k", inner.Get()).Get());
   outerType->FindProperty("anything")->SetObject(object, gadget.Get());
   // The same reference under two fields makes both siblings declare the prefix. A declaration
   // reaches only inside its own element, so the second cannot use the first one's.
   outerType->FindProperty("gadget")->SetObject(object, gadget.Get());

   const std::string root = " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                            " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                            " xmlns=\"urn:soaptest\" versionId=\"1.0\"";
   // Note the order: for a reference the declaration of the prefix stands before xsi:type, while
   // the data objects below have it after.
   const char* reference = "type=\"Gadget\" xmlns:zeb25=\"urn:zeb25\" xsi:type=\"zeb25:ManagedObjectReference\"";
   const Plexo::DataField* anything = FieldOf("soaptest.Outer", "anything");
   struct Case {
      const Plexo::DataField* field;
      Ref<Plexo::Any> value;
      std::string expected;
   };
   // The name of a field's element follows the package that declares the field, so "pair" has no
   // prefix although its children "key" and "value" do. The same rule leaves "note" without one
   // inside the prefixed value. The wrapper of a fault has no prefix either; the declaration
   // starts at the inner "fault" element, where a prefixed type first appears.
   const Case cases[] = {
      {nullptr, outer,
       "<obj" + root + " xsi:type=\"Outer\"><label>l</label>"
       "<pair xmlns:zeb25=\"urn:zeb25\"><zeb25:key>k</zeb25:key>"
       "<zeb25:value xsi:type=\"Inner\"><note>n</note></zeb25:value></pair>"
       "<anything " + reference + ">g-1</anything><gadget " + reference + ">g-1</gadget></obj>"},
      // Inside a prefixed element the prefix in force is reused, not declared again.
      {anything, Pair("k", Pair("j", one.Get()).Get()),
       "<anything xsi:type=\"zeb25:KeyAnyValue\" xmlns:zeb25=\"urn:zeb25\"><zeb25:key>k</zeb25:key>"
       "<zeb25:value xsi:type=\"zeb25:KeyAnyValue\"><zeb25:key>j</zeb25:key>"
       "<zeb25:value xsi:type=\"xsd:int\">1</zeb25:value></zeb25:value></anything>"},
      {anything, Plexo::Array<std::string>::FromList({"a"}),
       "<anything xsi:type=\"zeb25:ArrayOfString\" xmlns:zeb25=\"urn:zeb25\">"
       "<zeb25:string xsi:type=\"xsd:string\">a</zeb25:string></anything>"},
      {anything, SystemError("r", "m"),
       "<anything xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"zeb25:SystemError\" "
       "xmlns:zeb25=\"urn:zeb25\"><zeb25:reason>r</zeb25:reason></fault>"
       "<localizedMessage>m</localizedMessage></anything>"},
      {nullptr, gadget,
       "<obj versionId=\"1.0\" type=\"Gadget\" xmlns=\"urn:soaptest\" xmlns:zeb25=\"urn:zeb25\" "
       "xsi:type=\"zeb25:ManagedObjectReference\">g-1</obj>"},
   };
   for (const Case& c : cases) {
      Writing how;
      how.version = version;
      EXPECT_EQ(c.expected, Write(c.value.Get(), how, c.field)) << c.expected;
   }
}

// The base package's versions have no namespace of their own: the base
// namespace is the default one, and no version id is written.
TEST_F(SoapSerializationVisitorTest, VersionWithoutNamespaceUsesItsBaseNamespace)
{
   Plexo::Version* version = Version("pandl.version.version2");
   // Refers to the base managed type itself, since this version knows none of the managed types of
   // the test packages.
   Ref<Plexo::Any> reference = Plexo::MoRef::Create(Plexo::GetManagedObjectType(), "m-1");
   struct Case {
      Ref<Plexo::Any> value;
      std::string expected;
   };
   // At the root the reference's type needs no prefix. Inside another value the prefix is declared
   // and used, even though it stands for the same namespace as the default.
   const Case cases[] = {
      {Pair("k", reference.Get()),
       "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
       " xmlns=\"urn:zeb25\" xsi:type=\"KeyAnyValue\"><key>k</key><value type=\"ManagedObject\""
       " xmlns:zeb25=\"urn:zeb25\" xsi:type=\"zeb25:ManagedObjectReference\">m-1</value></obj>"},
      {reference, "<obj type=\"ManagedObject\" xmlns=\"urn:zeb25\" xsi:type=\"ManagedObjectReference\">m-1</obj>"},
      // A value of a package the version does not include keeps only its known base.
      {Node("k"), "<obj xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
                  " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns=\"urn:zeb25\""
                  " xsi:type=\"DynamicData\"></obj>"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.expected, WriteRoot(c.value.Get(), version));
   }
}

// Covers the convenience function, which writes a value as the root and returns the text. It wraps
// faults, so a stored fault does not lose its message.
TEST_F(SoapSerializationVisitorTest, SerializeToXmlStringWritesStoredObjects)
{
   Ref<Plexo::Any> node = Node("k&");
   EXPECT_EQ("<obj" + ROOT + " xsi:type=\"TestNode\"><key>k&amp;</key></obj>",
             Plexo::SerializeToXmlString(node.Get(), 4096, V1()));
   EXPECT_EQ("<obj" + ROOT + " xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"TestBroken\"><detail>d</detail>"
             "</fault><localizedMessage>bad &amp; worse</localizedMessage></obj>",
             Plexo::SerializeToXmlString(Broken().Get(), 0, V1()))
      << "stored faults keep their message";
   // A null value gives an empty string and not an empty element, so a caller can tell it from a
   // value without content.
   EXPECT_EQ("", Plexo::SerializeToXmlString(nullptr, 16, V1()));
   // The second argument is a capacity to set aside and not a limit: the calls above pass 0 and
   // 16, and the 0 still yields a complete text.
   EXPECT_GE(Plexo::SerializeToXmlString(Plexo::BoxValue<int32_t>(1).Get(), 4096, V1()).capacity(), 4096u);
}

// The envelope texts and the values written between them make one
// well-formed document whose prefixes the envelope declares.
TEST_F(SoapSerializationVisitorTest, EnvelopeFramesTheWrittenValues)
{
   std::string document = Plexo::Soap::SOAP_ENVELOPE_START;
   document += Plexo::Soap::SOAP_HEADER_START;
   // Holds on to the document string for the rest of the test, and both visitors below share it.
   Lattix::ScratchStringWriter writer(document);
   {
      SoapSerializationVisitor visitor(&writer, V1(), nullptr, nullptr, WRAP);
      Plexo::Serialize(Widget("w-1").Get(), &visitor, 0);
   }
   document += Plexo::Soap::SOAP_HEADER_END;
   document += Plexo::Soap::SOAP_BODY_START;
   {
      // Wrapping is off in the body, so the fault appears as a plain element whose type is
      // TestBroken and not LocalizedMethodFault.
      SoapSerializationVisitor visitor(&writer, V1(), nullptr, nullptr, 0);
      Plexo::Serialize(Broken().Get(), &visitor, 0);
      Plexo::Serialize(Pair("k", Plexo::BoxValue<std::string>("v").Get()).Get(), &visitor, 0);
   }
   document += Plexo::Soap::SOAP_BODY_END;
   document += Plexo::Soap::SOAP_ENVELOPE_END;

   EXPECT_EQ(0u, document.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope "));
   // 42 is the length of the expected ending: 6 for "</obj>", 15 and 19 for the two closing tags,
   // and one for each of the two newlines.
   EXPECT_EQ("</obj>\n</soapenv:Body>\n</soapenv:Envelope>", document.substr(document.size() - 42));

   Ref<Lattix::Xml::XMLHandler> handler;
   Lattix::Xml::CreateXMLDocHandler(handler);
   Ref<Lattix::Xml::XMLParser> parser;
   Lattix::Xml::CreateXMLParser(handler.Get(), parser);
   Ref<Lattix::Xml::Document> parsed;
   // Parsing is the real check for well-formedness: an unclosed or wrongly nested tag between the
   // envelope texts and the values would be caught here.
   parser->Parse(document, parsed);
   Lattix::Xml::ElementNode* envelope = parsed->GetRootElement();
   ASSERT_NE(nullptr, envelope);
   EXPECT_EQ("soapenv:Envelope", envelope->GetQualifiedName());
   Lattix::Xml::ElementNode* header = Lattix::Xml::GetFirstChildElement(envelope);
   ASSERT_NE(nullptr, header);
   EXPECT_EQ("soapenv:Header", header->GetQualifiedName());
   Lattix::Xml::ElementNode* body = Lattix::Xml::GetNextSiblingElement(header);
   ASSERT_NE(nullptr, body);
   EXPECT_EQ("soapenv:Body", body->GetQualifiedName());
   // Each value is its own "obj" element directly under the body. The order of the two Serialize
   // calls makes the fault the first and the pair the second.
   Lattix::Xml::ElementNode* fault = Lattix::Xml::GetFirstChildElement(body);
   ASSERT_NE(nullptr, fault);
   std::string type;
   ASSERT_TRUE(fault->GetAttribute("xsi:type", type));
   EXPECT_EQ("TestBroken", type);
   Lattix::Xml::ElementNode* pair = Lattix::Xml::GetNextSiblingElement(fault);
   ASSERT_NE(nullptr, pair);
   ASSERT_TRUE(pair->GetAttribute("xsi:type", type));
   EXPECT_EQ("KeyAnyValue", type);
   // Nothing follows the pair, so the body holds exactly the two values that were written.
   EXPECT_EQ(nullptr, Lattix::Xml::GetNextSiblingElement(pair));
}

} // namespace
