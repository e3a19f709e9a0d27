/*
 * Checks the example values that MakeSampleValue builds for a type when asked at a given nesting
 * depth. Most tests turn the result into a short "class:content" text, through Describe for single
 * values and DescribeFirstElement for arrays, so that one comparison covers both the C++ class and
 * the content. The remaining tests walk data objects through their typed getters and vary the
 * starting depth to pin two limits: optional fields are filled above depth 4, and past depth 10
 * there is no value at all.
 */
#include "plexo/rpc/mob/SampleValue.h"

#include <gtest/gtest.h>

#include <string>

#include "lattix/main/Ref.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "plexo/typeSystem/types/Type.h"
#include "tests/plexo/rpc/mob/MobTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using Plexo::MakeSampleValue;
using Plexo::Type;

// Null for a box of another class and also for a null value, since dynamic_cast passes null
// through; Describe can therefore try one class after another.
template <class T>
const Plexo::Primitive<T>* As(const Any* value)
{
   return dynamic_cast<const Plexo::Primitive<T>*>(value);
}

std::string Hex(const Plexo::Binary& bytes)
{
   static const char digits[] = "0123456789ABCDEF";
   std::string text;
   for (uint8_t byte : bytes) {
      // High half first: the byte 0xDE gives "D", then "E". The bytes are unsigned, so both halves
      // index within the sixteen digits.
      text += digits[byte >> 4];
      text += digits[byte & 0x0F];
   }
   return text;
}

// The value's class and content: "string:TYPE::ANY", "int:0", "ref:<type>:<id>@<guid>", ...
std::string Describe(const Any* value)
{
   // None is an answer the depth tests expect, so it gets a text of its own; the fallback at the
   // end would dereference the null pointer.
   if (value == nullptr) {
      return "none";
   }
   // Strings are tried before URIs, type names, method names and property paths. The expected
   // "typeName:" or "uri:" texts thus also require that those boxes are classes apart from the
   // string box.
   if (auto* text = As<std::string>(value)) {
      return "string:" + text->GetValue();
   }
   if (auto* flag = As<bool>(value)) {
      return flag->GetValue() ? "bool:true" : "bool:false";
   }
   if (auto* number = As<int8_t>(value)) {
      // std::to_string takes the int8_t as an int, so zero prints as "0" and not as a character.
      return "byte:" + std::to_string(number->GetValue());
   }
   if (auto* number = As<int16_t>(value)) {
      return "short:" + std::to_string(number->GetValue());
   }
   if (auto* number = As<int32_t>(value)) {
      return "int:" + std::to_string(number->GetValue());
   }
   if (auto* number = As<int64_t>(value)) {
      return "long:" + std::to_string(number->GetValue());
   }
   if (auto* number = As<float>(value)) {
      // std::to_string prints six decimals, hence "float:0.000000" in the tables.
      return "float:" + std::to_string(number->GetValue());
   }
   if (auto* number = As<double>(value)) {
      return "double:" + std::to_string(number->GetValue());
   }
   if (auto* time = As<Lattix::System::DateTime>(value)) {
      return "dateTime:" + time->GetValue().ToIso8601String();
   }
   if (auto* uri = As<Plexo::Uri>(value)) {
      return "uri:" + uri->GetValue();
   }
   if (auto* bytes = As<Plexo::Binary>(value)) {
      return "binary:" + Hex(bytes->GetValue());
   }
   if (auto* name = As<Plexo::TypeName>(value)) {
      return "typeName:" + name->GetValue();
   }
   if (auto* name = As<Plexo::MethodName>(value)) {
      return "methodName:" + name->GetValue();
   }
   if (auto* path = As<Plexo::PropertyPath>(value)) {
      return "propertyPath:" + path->GetValue();
   }
   if (auto* reference = dynamic_cast<const Plexo::MoRef*>(value)) {
      // The server GUID is held by pointer and may be missing; the text then ends in a bare "@".
      const std::string* guid = reference->GetServerGuid();
      return "ref:" + reference->GetManagedType()->GetName() + ":" + reference->GetId() + "@" +
             (guid != nullptr ? *guid : "");
   }
   // Whatever matched no branch, such as a data object, is described by its type name alone: a
   // Plain sample reads "mobtest.Plain".
   return value->GetType()->GetName();
}

// The first element of an array, described as a boxed value; "none" for another class.
template <class Stored, class Boxed = Stored>
bool DescribeFirst(const Any* array, std::string& out)
{
   // The cast doubles as the class test. On a mismatch the output text is left as it was, so the
   // caller can go on to the next class.
   auto* values = dynamic_cast<const Plexo::Array<Stored>*>(array);
   if (values == nullptr) {
      return false;
   }
   Ref<Any> boxed = Plexo::BoxValue<Boxed>(Boxed(values->GetAt(0)));
   out = Describe(boxed.Get());
   return true;
}

// Arrays store their elements in different ways, so three readings are tried in turn: elements
// handed out as Any, enumeration values through their type, then plain stored values. Element 0 is
// read without a length check, so the array must hold at least one.
std::string DescribeFirstElement(const Any* array, Type* elementType)
{
   std::string text = "none";
   if (auto* values = dynamic_cast<const Plexo::DataArrayBase*>(array)) {
      return Describe(values->GetElement(0));
   }
   // An enumeration array stores its own C++ enum, which is not among the classes tried below, so
   // the type first converts it to an array of names.
   if (elementType->GetKind() == Plexo::KIND_ENUM) {
      Ref<Any> names;
      Plexo::NarrowToType<Plexo::EnumType>(elementType)->ToNameArray(array, names);
      return "enum:" + Plexo::NarrowToType<Plexo::Array<std::string>>(names.Get())->GetAt(0);
   }
   // The chain stops at the first class that matches; its result is not needed, because the text
   // stays "none" when nothing matches.
   DescribeFirst<bool>(array, text) || DescribeFirst<int8_t>(array, text) || DescribeFirst<int16_t>(array, text) ||
      DescribeFirst<int32_t>(array, text) || DescribeFirst<int64_t>(array, text) ||
      DescribeFirst<float>(array, text) || DescribeFirst<double>(array, text) ||
      DescribeFirst<std::string>(array, text) || DescribeFirst<Lattix::System::DateTime>(array, text) ||
      DescribeFirst<Plexo::Binary>(array, text) || DescribeFirst<Plexo::TypeName>(array, text) ||
      DescribeFirst<Plexo::MethodName>(array, text) || DescribeFirst<Plexo::PropertyPath>(array, text);
   return text;
}

class SampleValueTest : public ::testing::Test {
protected:
   // Runs before each test, but the registration behind it happens once per process.
   void SetUp() override { MobTestSupport::EnsureTypes(); }
};

TEST_F(SampleValueTest, EveryKindHasItsExampleValue)
{
   struct Case {
      Type* type;
      std::string expected;
   };
   const Case cases[] = {
      {Plexo::GetAnyType(), "string:TYPE::ANY"},
      {Plexo::GetBoolType(), "bool:false"},
      {Plexo::GetByteType(), "byte:0"},
      {Plexo::GetShortType(), "short:0"},
      {Plexo::GetIntType(), "int:0"},
      {Plexo::GetLongType(), "long:0"},
      {Plexo::GetFloatType(), "float:0.000000"},
      {Plexo::GetDoubleType(), "double:0.000000"},
      {Plexo::GetStringType(), "string:"},
      {Plexo::GetDateTimeType(), "dateTime:1970-01-01T00:00:00Z"},
      {Plexo::GetUriType(), "uri:http://www.example.com/path"},
      {Plexo::GetBinaryType(), "binary:DEADC0DE"},
      {Plexo::GetTypeNameType(), "typeName:Type Name"},
      {Plexo::GetMethodNameType(), "methodName:Method Name"},
      {Plexo::GetPropertyPathType(), "propertyPath:Property Path"},
      {MobTest::GetVmType(), "ref:mobtest.Vm:MOID@Server GUID"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.type->GetName());
      EXPECT_EQ(c.expected, Describe(MakeSampleValue(c.type, 0).Get()));
   }
   // An enumeration is checked outside the table because Describe has no branch for its box and
   // would give the type name without the value.
   Ref<Any> level = MakeSampleValue(MobTest::GetLevelType(), 0);
   ASSERT_NE(nullptr, level.Get());
   EXPECT_EQ(MobTest::GetLevelType(), level->GetType());
   EXPECT_EQ("low", Plexo::NarrowToType<Plexo::EnumType>(MobTest::GetLevelType())->ToString(level.Get()));
}

// The expected elements are not simply the single samples again: a lone string is empty while an
// array holds "string", and "Type Name", "Method Name" and "Property Path" become "TypeName",
// "MethodName" and "Property.Path".
TEST_F(SampleValueTest, ArraysHoldOneExampleElement)
{
   struct Case {
      Type* element;
      std::string expected;
   };
   const Case cases[] = {
      {Plexo::GetAnyType(), "string:TYPE::ANY"},
      {Plexo::GetBoolType(), "bool:false"},
      {Plexo::GetByteType(), "byte:0"},
      {Plexo::GetShortType(), "short:0"},
      {Plexo::GetIntType(), "int:0"},
      {Plexo::GetLongType(), "long:0"},
      {Plexo::GetFloatType(), "float:0.000000"},
      {Plexo::GetDoubleType(), "double:0.000000"},
      {Plexo::GetStringType(), "string:string"},
      {Plexo::GetDateTimeType(), "dateTime:1970-01-01T00:00:00Z"},
      // URI arrays hold their elements as strings.
      {Plexo::GetUriType(), "string:http://www.example.com/path"},
      {Plexo::GetBinaryType(), "binary:DEADC0DE"},
      {Plexo::GetTypeNameType(), "typeName:TypeName"},
      {Plexo::GetMethodNameType(), "methodName:MethodName"},
      {Plexo::GetPropertyPathType(), "propertyPath:Property.Path"},
      {MobTest::GetLevelType(), "enum:low"},
      {MobTest::GetVmType(), "ref:mobtest.Vm:MOID@Server GUID"},
      {MobTest::Plain::GetStaticType(), "mobtest.Plain"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.element->GetName());
      Ref<Any> array = MakeSampleValue(c.element->GetArrayType(), 0);
      // These two checks must stop the test, since the description below reads element 0
      // unconditionally.
      ASSERT_NE(nullptr, array.Get());
      ASSERT_EQ(1, Plexo::NarrowToType<Plexo::Collection>(array.Get())->GetLength());
      EXPECT_EQ(c.expected, DescribeFirstElement(array.Get(), c.element));
   }
}

TEST_F(SampleValueTest, DataObjectsFillTheirFieldsButNotTheDynamicOnes)
{
   // The depths sit on both sides of each limit: 3 and 4 for optional fields, 9 and 10 for the
   // array element and the object fields. At depth 10 the object itself is still made, but its
   // fields would be at 11.
   for (int32_t depth : {0, 3, 4, 9, 10}) {
      SCOPED_TRACE(depth);
      Ref<Any> value = MakeSampleValue(MobTest::Sample::GetStaticType(), depth);
      auto* sample = dynamic_cast<const MobTest::Sample*>(value.Get());
      ASSERT_NE(nullptr, sample);
      EXPECT_FALSE(sample->IsSetDynamicType());
      EXPECT_FALSE(sample->IsSetDynamicProperty());
      // Optional fields only above depth 4; required ones always.
      EXPECT_EQ(depth < 4, sample->IsSetNote());
      // The getter is called only when the note is set; otherwise the word "unset" stands in for
      // it.
      EXPECT_EQ(depth < 4 ? "" : "unset", sample->IsSetNote() ? sample->GetNote() : std::string("unset"));
      EXPECT_EQ(0, static_cast<int32_t>(sample->GetLevel()));
      // Fields are made one level deeper: none below the limit.
      EXPECT_EQ(depth < 10 ? "ref:pandl.ManagedObject:MOID@Server GUID" : "none", Describe(sample->GetOwner()));
      EXPECT_EQ(depth < 10 ? "string:TYPE::ANY" : "none", Describe(sample->GetAnything()));
      // The required array's element is made one level deeper.
      ASSERT_EQ(depth < 9 ? 1 : 0, sample->GetPlains()->GetLength());
      // The array is one level below the sample and its element two. From depth 0 the element is
      // at 2 and has its optional size; from depth 3 it is at 5 and has not. From depth 9 it would
      // be at 11, so the required array stays empty.
      if (depth < 9) {
         EXPECT_EQ(depth + 2 < 4, sample->GetPlains()->GetAt(0)->IsSetSize());
      }
   }
}

TEST_F(SampleValueTest, PrimitiveFieldsOfEveryKindAreFilled)
{
   Ref<Any> value = MakeSampleValue(SchemaTest::Scalars::GetStaticType(), 0);
   auto* scalars = dynamic_cast<const SchemaTest::Scalars*>(value.Get());
   ASSERT_NE(nullptr, scalars);
   EXPECT_FALSE(scalars->GetFlag());
   EXPECT_EQ(0, scalars->GetCount());
   EXPECT_EQ("", scalars->GetName());
   EXPECT_EQ("1970-01-01T00:00:00Z", scalars->GetWhen().ToIso8601String());
   EXPECT_EQ("http://www.example.com/path", scalars->GetWhere());
   EXPECT_EQ("DEADC0DE", Hex(scalars->GetBlob()));
   EXPECT_EQ("Type Name", scalars->GetKind());
   EXPECT_EQ("Method Name", scalars->GetCall());
   EXPECT_EQ("Property Path", scalars->GetPath());
   EXPECT_EQ(0, static_cast<int32_t>(scalars->GetColor()));
   // Both optional fields are filled because the object is made at depth 0.
   EXPECT_TRUE(scalars->IsSetMaybe());
   EXPECT_TRUE(scalars->IsSetNote());
}

TEST_F(SampleValueTest, SelfContainingTypesStopAtTheDepthLimit)
{
   // Through a required field: eleven levels, the innermost field left unset.
   Ref<Any> value = MakeSampleValue(MobTest::Chain::GetStaticType(), 0);
   int32_t levels = 0;
   const MobTest::Chain* innermost = nullptr;
   for (auto* chain = dynamic_cast<const MobTest::Chain*>(value.Get()); chain != nullptr; chain = chain->GetNext()) {
      EXPECT_EQ(0, chain->GetStep());
      innermost = chain;
      ++levels;
   }
   // The chain has objects at depths 0 to 10, eleven in all, so the constant is both the number of
   // levels and the first depth that yields nothing.
   EXPECT_EQ(Plexo::SAMPLE_VALUE_DEPTH_LIMIT, levels);
   ASSERT_NE(nullptr, innermost);
   EXPECT_EQ(nullptr, innermost->GetNext());
   EXPECT_EQ(nullptr, MakeSampleValue(MobTest::Chain::GetStaticType(), 11).Get());
   // The limit holds for plain values as well as for objects.
   EXPECT_EQ(nullptr, MakeSampleValue(Plexo::GetIntType(), 11).Get());

   // Through an optional field: filled while above depth 4.
   value = MakeSampleValue(MobTest::Tree::GetStaticType(), 0);
   levels = 0;
   for (auto* tree = dynamic_cast<const MobTest::Tree*>(value.Get()); tree != nullptr;
        tree = tree->IsSetChild() ? tree->GetChild() : nullptr) {
      // The loop count equals the tree's depth. Trees at depths 0 to 3 fill their optional fields;
      // the one at 4 is still made by its parent but leaves its own unset, which gives five
      // levels.
      EXPECT_EQ(levels < 4, tree->IsSetLeaf()) << levels;
      ++levels;
   }
   EXPECT_EQ(5, levels);

   // An array of such objects is none when its element is.
   Type* chains = MobTest::Chain::GetStaticType()->GetArrayType();
   // Starting at 10 puts the element at 11, so there is no array. Starting at 9 puts it at 10: it
   // exists, but its next link would be at 11 and is null.
   EXPECT_EQ(nullptr, MakeSampleValue(chains, 10).Get());
   Ref<Any> deep = MakeSampleValue(chains, 9);
   ASSERT_NE(nullptr, deep.Get());
   auto* elements = Plexo::NarrowToType<Plexo::DataArrayBase>(deep.Get());
   ASSERT_EQ(1, elements->GetLength());
   EXPECT_EQ(nullptr, dynamic_cast<const MobTest::Chain*>(elements->GetElement(0))->GetNext());
}

} // namespace
