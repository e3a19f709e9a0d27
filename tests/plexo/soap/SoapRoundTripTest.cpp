/*
 * Sends values through the XML writer and straight back through the reader that works on the text,
 * then compares the result with the original. MakeScalars and MakeGeneric build the parts that
 * MakeHolder joins into one object with many field kinds. The tests write these for version 2,
 * where nothing may be lost, and for version 1, where the parts it does not know must drop out.
 * RoundTrip does the work, and SurvivesRoundTrip turns its result into an assertion that shows the
 * written text on failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using SchemaTest::Holder;
using SchemaTest::Scalars;

class SoapRoundTripTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }

   // Written by the writer and read back by the streaming reader.
   static Ref<Any> RoundTrip(const Any* value, Plexo::Version* version, std::string* text = nullptr)
   {
      std::string written = Plexo::SerializeToXmlString(value, 4096, version);
      // Handed over before reading starts, so that SurvivesRoundTrip can still print the text when
      // the reader throws.
      if (text != nullptr) {
         *text = written;
      }
      Ref<Any> read;
      // The three null arguments mean that nothing is given to the reader beyond the text: version
      // and type must come from the root element.
      Plexo::DeserializeFromXmlString(written, read, nullptr, nullptr, nullptr);
      return read;
   }

   // Reports an exception as a failed assertion with the text attached, so a loop over many values
   // goes on to the next one instead of ending the test.
   static ::testing::AssertionResult SurvivesRoundTrip(const Any* value, Plexo::Version* version)
   {
      std::string text;
      Ref<Any> read;
      try {
         read = RoundTrip(value, version, &text);
      } catch (const Lattix::Exception& error) {
         return ::testing::AssertionFailure() << error.what() << "\nwritten:\n" << text;
      }
      if (!Plexo::AnyEquals(value, read.Get(), 0, false)) {
         return ::testing::AssertionFailure() << "differs after reading back:\n" << text;
      }
      return ::testing::AssertionSuccess();
   }

   static Plexo::ManagedObjectType* WidgetType(const char* name = "plexotest.Widget")
   {
      return Plexo::NarrowToType<Plexo::ManagedObjectType>(SoapReadTest::TypeNamed(name));
   }
};

// Every primitive and enumeration field with values that need escaping or
// sit at the edges of their kinds.
Ref<Scalars> MakeScalars(const char* name)
{
   Ref<Any> created;
   SchemaTest::DataType(name)->CreateInstance(created);
   // Also used for "plexotest.Tagged". The cast is good for types derived from Scalars and must
   // not be given another name.
   Ref<Scalars> scalars(static_cast<Scalars*>(created.Get()));
   scalars->SetFlag(true);
   scalars->SetTiny(-128);
   scalars->SetSmall(-32768);
   scalars->SetCount(INT32_MIN);
   scalars->SetBig(INT64_MIN);
   scalars->SetRatio(-0.5f);
   scalars->SetPrecise(12345.125);
   scalars->SetName("<a & 'b' \"c\">\t\xc3\xa9\n");
   scalars->SetWhen(Lattix::System::DateTime(2024, 2, 29, 23, 59, 0, 58.250125));
   scalars->SetWhere("http://host/p?a=1&b=2");
   scalars->SetBlob(Plexo::Binary{0, 1, 2, 0xfe, 0xff});
   scalars->SetKind("plexotest.Holder");
   scalars->SetCall("plexotest.Widget.resize");
   scalars->SetPath("items[\"k\"].count");
   scalars->SetColor(static_cast<SchemaTest::Holder::Color>(3));
   // Present but zero, which the reader must not confuse with an optional field that was left out.
   scalars->SetMaybe(0);
   scalars->SetPassword("s3cret");
   // Known only from version 2 on. The test for the older version relies on this being different
   // from the default 0.
   scalars->SetLater(41);
   return scalars;
}

// Sets the fields through their property descriptions, found by name, and works for
// "plexotest.Generic" as well as for its child type.
Ref<Any> MakeGeneric(const char* typeName)
{
   Ref<Any> generic = SchemaTest::NewInstance(typeName);
   Plexo::DataObjectType* type = SchemaTest::DataType(typeName);
   auto* object = static_cast<Plexo::DataObject*>(generic.Get());
   type->FindProperty("label")->SetString(object, "label");
   type->FindProperty("level")->SetInt(object, -3);
   type->FindProperty("child")->SetObject(object, MakeScalars("plexotest.Scalars").Get());
   // The empty string and the padded " y " must come back unchanged, so the reader may neither
   // skip an empty element nor trim its text.
   type->FindProperty("tags")->SetObject(object, Plexo::Array<std::string>::FromList({"x", "", " y "}));
   type->FindProperty("shade")->SetEnumName(object, "Green");
   // Each field holds its own name, so two fields swapped on the way would no longer compare
   // equal.
   for (const char* field : {"name", "password", "kind", "call", "path"}) {
      type->FindProperty(field)->SetString(object, field);
   }
   type->FindProperty("where")->SetUri(object, "urn:where");
   // FindProperty gives null for a field the type lacks. Only GenericChild has "extra", so the
   // check lets one function serve both types.
   if (type->FindProperty("extra") != nullptr) {
      type->FindProperty("extra")->SetLong(object, 99);
   }
   return generic;
}

// The last parameter picks the type of the "generic" field: GenericChild for version 2, its base
// for version 1, which does not know the child. The ids array is left empty on purpose, as the
// first test depends on it.
Ref<Holder> MakeHolder(Plexo::ManagedObjectType* widget, Plexo::ManagedObjectType* genericWidget, bool version2)
{
   Ref<Holder> holder(Holder::Create());
   // Values of Any fields carry their type: primitives, enumerations,
   // arrays, objects, references and faults.
   holder->SetAnything(Plexo::Array<double>::FromList({1.5, -0.25, INFINITY}));
   // The field is declared with the base type Scalars but holds a Tagged, so its real type has to
   // be written along and found again.
   holder->SetScalars(MakeScalars("plexotest.Tagged").Get());
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason("disk full");
   fault->SetMessage("could not write");
   Ref<Plexo::Fault::InvalidArgument> cause(Plexo::Fault::InvalidArgument::Create());
   cause->SetInvalidProperty("spec.name");
   cause->SetMessage("bad name");
   // A fault inside a fault: the cause has its own message, which must not be mixed up with the
   // outer one.
   fault->SetFaultCause(cause.Get());
   holder->SetFault(fault.Get());
   holder->SetWidget(Plexo::MoRef::Create(genericWidget, "gw-1").Get());
   holder->SetNames(Plexo::Array<std::string>::FromList({"one", "two"}));
   Ref<Plexo::DataArray<Scalars>> items(Scalars::CreateArray());
   items->Append(MakeScalars("plexotest.Scalars").Get());
   items->Append(MakeScalars("plexotest.Tagged").Get());
   holder->SetItems(items.Get());
   Ref<Any> colors;
   Plexo::NarrowToType<Plexo::EnumType>(SoapReadTest::TypeNamed("plexotest.Holder.Color"))
      ->CreateArrayFromValues({"BLUE", "red"}, colors);
   holder->SetColors(static_cast<Plexo::Array<SchemaTest::Holder::Color>*>(colors.Get()));
   Ref<Plexo::DataArray<Any>> values(Plexo::DataArray<Any>::Create());
   values->Append(Plexo::BoxValue<int8_t>(-1).Get());
   values->Append(Plexo::BoxValue<std::string>("text").Get());
   values->Append(Plexo::BoxValue(Plexo::Binary{7}).Get());
   values->Append(Plexo::BoxValue(Lattix::System::DateTime(2001, 1, 1, 0, 0, 0, 0.0)).Get());
   values->Append(MakeScalars("plexotest.Scalars").Get());
   values->Append(Plexo::MoRef::Create(widget, "w-2").Get());
   // The same fault object is also held by the field "fault". It is written out in full at both
   // places and is read back as two objects.
   values->Append(fault.Get());
   values->Append(Plexo::BoxValue<bool>(false).Get());
   holder->SetValues(values.Get());
   Ref<Plexo::DataArray<Plexo::MoRef>> widgets(Plexo::DataArray<Plexo::MoRef>::Create());
   widgets->Append(Plexo::MoRef::Create(widget, "w-3").Get());
   widgets->Append(Plexo::MoRef::Create(genericWidget, "w-4").Get());
   holder->SetWidgets(widgets.Get());
   Ref<Any> generic = MakeGeneric(version2 ? "plexotest.GenericChild" : "plexotest.Generic");
   holder->SetGeneric(static_cast<Scalars*>(generic.Get()));
   // The array comes from the type's own factory and is handled through the base class, which lets
   // AppendElement take a plain Any.
   Ref<Plexo::DataArrayBase> generics(SchemaTest::DataType("plexotest.Generic")->GetDescriptor()->arrayFactory());
   generics->AppendElement(MakeGeneric("plexotest.Generic").Get());
   holder->SetGenerics(generics.Get());
   return holder;
}

TEST_F(SoapRoundTripTest, ValuesOfEveryFieldKindComeBackEqual)
{
   Ref<Holder> holder = MakeHolder(WidgetType(), WidgetType("plexotest.GenericWidget"), true);
   // The required array "ids" is empty: it must come back empty, not refused.
   ASSERT_EQ(0, holder->GetIds()->GetLength());
   EXPECT_TRUE(SurvivesRoundTrip(holder.Get(), SoapReadTest::V2()));

   // A second trip looks at single fields, so that the result does not rest on the comparison
   // function alone.
   Ref<Any> read = RoundTrip(holder.Get(), SoapReadTest::V2());
   auto* back = static_cast<Holder*>(read.Get());
   ASSERT_NE(nullptr, back->GetIds());
   EXPECT_EQ(0, back->GetIds()->GetLength());
   EXPECT_EQ("could not write", back->GetFault()->GetMessage());
   EXPECT_EQ("bad name", back->GetFault()->GetFaultCause()->GetMessage());
   EXPECT_EQ("plexotest.GenericChild", back->GetGeneric()->GetType()->GetName());
}

// Version 1 knows neither the field "later" nor the type GenericChild.
TEST_F(SoapRoundTripTest, AnOlderVersionDropsWhatItDoesNotKnow)
{
   Ref<Scalars> scalars = MakeScalars("plexotest.Scalars");
   Ref<Any> read = RoundTrip(scalars.Get(), SoapReadTest::V1());
   ASSERT_TRUE(read);
   // The source holds 41, but version 1 writes no such element, so the field keeps its default.
   EXPECT_EQ(0, static_cast<Scalars*>(read.Get())->GetLater());
   // Bringing the source to the same default leaves "later" out of the question and lets the
   // comparison cover the remaining fields.
   scalars->SetLater(0);
   EXPECT_TRUE(Plexo::AnyEquals(scalars.Get(), read.Get(), 0, false));

   Ref<Holder> holder = MakeHolder(WidgetType(), WidgetType("plexotest.GenericWidget"), false);
   Ref<Any> older = RoundTrip(holder.Get(), SoapReadTest::V1());
   ASSERT_TRUE(older);
   // Only the type is compared here. The holder as a whole would differ, because its scalars still
   // carry a "later" that version 1 drops.
   EXPECT_EQ("plexotest.Generic", static_cast<Holder*>(older.Get())->GetGeneric()->GetType()->GetName());
}

// Here the value is itself the root, without a field to tell its type. The list has an empty
// string, an empty array and -1e300, whose fixed form runs to 301 digits before the point.
TEST_F(SoapRoundTripTest, RootValuesOfEveryShape)
{
   Ref<Plexo::Fault::SystemError> fault(Plexo::Fault::SystemError::Create());
   fault->SetReason("r");
   fault->SetMessage("m & m");
   const Ref<Any> values[] = {
      Plexo::BoxValue<int32_t>(-7),
      Plexo::BoxValue<std::string>(""),
      Plexo::BoxValue<double>(-1e300),
      Plexo::BoxValue<float>(3.25f),
      Plexo::Array<std::string>::FromList({"a", "b"}),
      Plexo::Array<int32_t>::FromList({}),
      Ref<Any>(Plexo::MoRef::Create(WidgetType(), "w-1").Get()),
      Ref<Any>(fault.Get()),
      Ref<Any>(MakeScalars("plexotest.Tagged").Get()),
   };
   for (const Ref<Any>& value : values) {
      EXPECT_TRUE(SurvivesRoundTrip(value.Get(), SoapReadTest::V2())) << value->GetType()->GetName();
   }
}

// Links travel as the keys of the objects they name.
TEST_F(SoapRoundTripTest, LinksComeBackAsTheirKeys)
{
   // The graph's objects point at each other by link. Only the key is written, so the reader has
   // to restore a link without a second copy of the object.
   Ref<Any> graph = SchemaTest::NewLinkedGraph();
   EXPECT_TRUE(SurvivesRoundTrip(graph.Get(), SoapReadTest::V2()));
}

} // namespace
