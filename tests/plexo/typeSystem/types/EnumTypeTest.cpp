#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/EnumBinding.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace PlexoTest {
enum class Letter : int32_t { A, B, A2 };
Plexo::EnumType* letterType = nullptr;
} // namespace PlexoTest

namespace Plexo {
template <>
struct StaticType<PlexoTest::Letter> {
   static Type* Get() { return PlexoTest::letterType; }
};
} // namespace Plexo

namespace {

using PlexoTest::Letter;

const Plexo::TypeRef LETTER_REF = {Plexo::KIND_ENUM, "test.Letter", "Letter", "pandl.version.version0"};
const char* const LETTER_NAMES[] = {"a", "b", "a", nullptr};
const Plexo::EnumDescriptor LETTER_DESCRIPTOR = {&LETTER_REF, LETTER_NAMES};

class EnumTypeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      PlexoTest::EnsureTypeSystem();
      if (PlexoTest::letterType == nullptr) {
         PlexoTest::letterType = new Plexo::EnumType(&LETTER_DESCRIPTOR, Plexo::EnumBinding<Letter>::GetFunctions());
      }
      type = PlexoTest::letterType;
   }
   Plexo::EnumType* type = nullptr;
};

TEST_F(EnumTypeTest, DuplicatedNameMapsToItsLastIndex)
{
   EXPECT_EQ(3, type->GetValueCount());
   EXPECT_EQ(2, type->GetValueIndex("a"));
   EXPECT_EQ(1, type->GetValueIndex("b"));
   EXPECT_EQ("a", type->GetValueName(0));
   EXPECT_EQ("a", type->GetValueName(2));
}

TEST_F(EnumTypeTest, BadIndexesAndNamesThrowWithThemAsText)
{
   struct Case {
      int32_t index;
      const char* message;
   };
   for (const Case& c : {Case{-1, "-1"}, Case{3, "3"}}) {
      try {
         type->GetValueName(c.index);
         ADD_FAILURE() << c.index;
      } catch (const Lattix::InvalidArgumentException& e) {
         EXPECT_STREQ(c.message, e.what());
      }
      Lattix::Ref<Plexo::Any> out;
      EXPECT_THROW(type->CreateValueFromIndex(c.index, out), Lattix::InvalidArgumentException);
   }
   try {
      type->GetValueIndex("c");
      FAIL() << "no exception";
   } catch (const Lattix::InvalidArgumentException& e) {
      EXPECT_STREQ("c", e.what());
   }
}

TEST_F(EnumTypeTest, ValuesAndArraysGoThroughTheFunctions)
{
   Lattix::Ref<Plexo::Any> value;
   type->CreateValue("b", value);
   EXPECT_EQ(type, value->GetType());
   EXPECT_EQ(1, type->GetIndexOf(value.Get()));
   EXPECT_EQ("b", type->ToString(value.Get()));

   Lattix::Ref<Plexo::Any> array;
   type->CreateArrayFromValues({"b", "a"}, array);
   EXPECT_EQ(type->GetArrayType(), array->GetType());
   Lattix::Ref<Plexo::Any> names;
   type->ToNameArray(array.Get(), names);
   auto* strings = Plexo::NarrowToType<Plexo::Array<std::string>>(names.Get());
   EXPECT_EQ((std::vector<std::string>{"b", "a"}), strings->GetElements());

   Lattix::Ref<Plexo::Any> empty;
   type->GetArrayType()->CreateInstance(empty);
   EXPECT_EQ(0, Plexo::NarrowToType<Plexo::Array<Letter>>(empty.Get())->GetLength());
}

} // namespace
