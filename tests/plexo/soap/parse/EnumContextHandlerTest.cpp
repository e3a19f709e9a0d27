/*
 * Checks that enumeration values are read by their wire names: as a root value, in a field of any
 * type, in a field of a fixed enumeration and in arrays. Results are turned back into names
 * through the EnumType that Color() looks up, so the tests compare names and do not depend on the
 * numeric values behind them. Refusals are recognised by the log text that quotes the offending
 * name.
 */
#include "plexo/soap/parse/EnumContextHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/EnumType.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class EnumContextHandlerTest : public ::testing::Test {
protected:
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }

   // The type is looked up by its full name, plexotest.Holder.Color, whereas the documents call
   // the same enumeration TestHolderColor.
   static Plexo::EnumType* Color()
   {
      return Plexo::NarrowToType<Plexo::EnumType>(SoapReadTest::TypeNamed("plexotest.Holder.Color"));
   }
};

TEST_F(EnumContextHandlerTest, ValueNamesMustMatchExactly)
{
   struct Case {
      const char* text;
      bool read;
   };
   // Neither case nor surrounding blanks are forgiven, unlike for int texts, where " 42 " is
   // accepted. The name "default", a C++ keyword, is an ordinary value name on the wire.
   const Case cases[] = {
      {"Green", true}, {"BLUE", true}, {"default", true}, {"green", false}, {"Green ", false}, {" Green", false},
      {"", false},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(Obj("TestHolderColor", c.text));
      ASSERT_EQ(c.read, outcome.read) << "\"" << c.text << "\"" << outcome.log;
      if (c.read) {
         EXPECT_EQ(c.text, Color()->ToString(outcome.value.Get()));
      } else {
         EXPECT_TRUE(InOrder(outcome.log, {std::string("\nError parsing string ") + c.text +
                                              " as enum type TestHolderColor"}));
      }
   }
}

TEST_F(EnumContextHandlerTest, ArraysAndFieldsKeepTheirNames)
{
   // Here the enumeration appears both where xsi:type must name it, in anything, and where the
   // field already fixes it, in colors. Green occurs twice to show that order and duplicates are
   // kept.
   SoapReadTest::Outcome outcome =
      ReadObject(Obj("TestHolder", "<anything xsi:type=\"TestHolderColor\">BLUE</anything>"
                                   "<colors>Green</colors><colors>red</colors><colors>Green</colors>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   auto* holder = static_cast<SchemaTest::Holder*>(outcome.value.Get());
   EXPECT_EQ("BLUE", Color()->ToString(holder->GetAnything()));
   Lattix::Ref<Plexo::Any> names;
   Color()->ToNameArray(holder->GetColors(), names);
   EXPECT_EQ((std::vector<std::string>{"Green", "red", "Green"}),
             static_cast<Plexo::Array<std::string>*>(names.Get())->GetElements());

   SoapReadTest::Outcome root = ReadObject(Obj("ArrayOfTestHolderColor", "<c>default</c><c>red</c>"));
   ASSERT_TRUE(root.read) << root.log;
   // The names alone would not reveal an array of the wrong type, so the array type is compared as
   // well.
   EXPECT_EQ(static_cast<Plexo::Type*>(Color()->GetArrayType()), root.value->GetType());
   Color()->ToNameArray(root.value.Get(), names);
   EXPECT_EQ((std::vector<std::string>{"default", "red"}),
             static_cast<Plexo::Array<std::string>*>(names.Get())->GetElements());

   // One bad element refuses the whole array, although the red before it was valid.
   SoapReadTest::Outcome bad = ReadObject(Obj("ArrayOfTestHolderColor", "<c>red</c><c>RED</c>"));
   EXPECT_FALSE(bad.read);
   EXPECT_TRUE(InOrder(bad.log, {"\nError parsing string RED as enum type TestHolderColor", "at line 1"}));
}

// The static type decides for a field of an enumeration type: another
// enumeration named by xsi:type is ignored.
TEST_F(EnumContextHandlerTest, AFieldReadsItsOwnEnumeration)
{
   std::string body = SoapReadTest::SCALARS_HEAD +
                      "<color xsi:type=\"NoSuchEnumeration\">Green</color><password></password>";
   SoapReadTest::Outcome outcome = ReadObject(Obj("Scalars", body));
   ASSERT_TRUE(outcome.read) << outcome.log;
   // The field holds a C++ enumerator, so it is compared as an integer with the index that the
   // type gives for "Green".
   EXPECT_EQ(static_cast<int32_t>(static_cast<SchemaTest::Scalars*>(outcome.value.Get())->GetColor()),
             Color()->GetValueIndex("Green"));
}

} // namespace
