/*
 * Feeds short serialized documents to the reader and checks how xsi:type settles the type of the
 * value read, first for fields that accept any value, then where the caller asks for a given type.
 * Cases for the single any field wrap one element in a holder object, read it and look into the
 * outcome. Accepted documents are judged by the run-time type and content of the result, refused
 * ones by the messages in the outcome's log.
 */
#include "plexo/soap/parse/AnyContextHandler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/MoRef.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ManagedObjectType.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Lattix::Ref;
using Plexo::Any;
using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class AnyContextHandlerTest : public ::testing::Test {
protected:
   // Runs once, before the first test of the suite, so the tests share the state it sets up.
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }

   // The value of the holder's Any field "anything" given as that element.
   static SoapReadTest::Outcome ReadAnything(const std::string& element)
   {
      return ReadObject(Obj("TestHolder", element));
   }
   // The cast is unchecked, so pass only the outcome of a successful read of a TestHolder
   // document. Callers keep the outcome in a local variable while they use the returned pointer.
   static Any* Anything(const SoapReadTest::Outcome& outcome)
   {
      return static_cast<SchemaTest::Holder*>(outcome.value.Get())->GetAnything();
   }
};

TEST_F(AnyContextHandlerTest, XsiTypeDecidesTheValue)
{
   struct Case {
      std::string element;
      const char* typeName;
   };
   // The expected names are those of the type system, which can differ from the document's:
   // xsd:anyURI gives pandl.URI and ArrayOfString gives string[]. For LocalizedMethodFault the
   // value is the fault held inside it, typed by the inner xsi:type, here SystemError.
   const Case cases[] = {
      {"<anything xsi:type=\"xsd:int\">7</anything>", "int"},
      // The prefix is not looked at.
      {"<anything xsi:type=\"whatever:int\">7</anything>", "int"},
      {"<anything xsi:type=\"int\">7</anything>", "int"},
      {"<anything xsi:type=\"xsd:anyURI\">u</anything>", "pandl.URI"},
      {"<anything xsi:type=\"TestNode\"><key>k</key></anything>", "plexotest.Node"},
      {"<anything type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-1</anything>",
       "ManagedObjectReference"},
      {"<anything xsi:type=\"ArrayOfString\"><a>x</a><b>y</b></anything>", "string[]"},
      {"<anything xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"xsd:int\">1</anyType>"
       "<anyType xsi:type=\"ArrayOfInt\"><int>2</int></anyType></anything>",
       "anyType[]"},
      {"<anything xsi:type=\"ArrayOfTestNode\"><TestNode><key>a</key></TestNode></anything>", "plexotest.Node[]"},
      {"<anything xsi:type=\"LocalizedMethodFault\"><fault xsi:type=\"SystemError\"><reason>r</reason></fault>"
       "</anything>",
       "pandl.fault.SystemError"},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadAnything(c.element);
      // Stops the test on a failed read, since the lines below dereference the value.
      ASSERT_TRUE(outcome.read) << c.element << outcome.log;
      ASSERT_NE(nullptr, Anything(outcome)) << c.element;
      EXPECT_EQ(c.typeName, Anything(outcome)->GetType()->GetName()) << c.element;
   }

   // The type name says nothing about the content, so the elements are checked too. Their tags, a
   // and b, differ from each other, yet both are taken as strings, in document order.
   SoapReadTest::Outcome strings = ReadAnything("<anything xsi:type=\"ArrayOfString\"><a>x</a><b>y</b></anything>");
   EXPECT_EQ((std::vector<std::string>{"x", "y"}),
             static_cast<Plexo::Array<std::string>*>(Anything(strings))->GetElements());
   // Two attributes work together here: xsi:type makes the value a reference, while the plain type
   // attribute names the managed type it refers to.
   SoapReadTest::Outcome reference =
      ReadAnything("<anything type=\"TestWidget\" xsi:type=\"ManagedObjectReference\">w-1</anything>");
   EXPECT_EQ("plexotest.Widget", static_cast<Plexo::MoRef*>(Anything(reference))->GetManagedType()->GetName());
}

TEST_F(AnyContextHandlerTest, EveryElementOfAnAnyArrayNamesItsType)
{
   SoapReadTest::Outcome outcome = ReadObject(
      Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything><values xsi:type=\"xsd:int\">1</values>"
                        "<values xsi:type=\"xsd:string\">s</values><values xsi:type=\"ArrayOfLong\"><l>2</l></values>"
                        "<values xsi:type=\"TestHolderColor\">BLUE</values>"));
   ASSERT_TRUE(outcome.read) << outcome.log;
   Plexo::DataArray<Any>* values = static_cast<SchemaTest::Holder*>(outcome.value.Get())->GetValues();
   // Must hold before the loop, which indexes elements 0 to 3.
   ASSERT_EQ(4, values->GetLength());
   const char* types[] = {"int", "string", "long[]", "plexotest.Holder.Color"};
   for (int32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(types[i], values->GetAt(i)->GetType()->GetName());
   }
   EXPECT_EQ("s", static_cast<Plexo::Primitive<std::string>*>(values->GetAt(1))->GetValue());
}

TEST_F(AnyContextHandlerTest, RefusedAnyValues)
{
   struct Case {
      std::string element;
      std::vector<std::string> log;
   };
   // Messages are listed from the innermost cause outward. For the ArrayOfInt case, the good
   // element 1 does not save the array: y fails as an int, then the whole Any is refused under its
   // xsiType.
   const Case cases[] = {
      {"<anything>4</anything>", {"\nUnable to determine type of Any", "\nerror parsing Any value"}},
      {"<anything xsi:type=\"NoSuchType\">4</anything>",
       {"\nUnable to find specified dynamic type \"NoSuchType\"", "\nerror parsing Any value"}},
      {"<anything xsi:type=\"xsd:int\">x</anything>",
       {"\nCannot parse \"x\" as an int value", "\nwhile parsing serialized value of type int",
        "\nerror parsing Any with xsiType int"}},
      {"<anything xsi:type=\"ArrayOfInt\"><i>1</i><i>y</i></anything>",
       {"\nCannot parse \"y\" as an int value", "\nwhile parsing serialized value of type int\nat line 1",
        "\nerror parsing Any with xsiType ArrayOfInt"}},
      {"<anything xsi:type=\"xsd:int\"><i/></anything>",
       {"\nUnexpected element tag \"i\" seen", "\nwhile parsing serialized value of type int"}},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadAnything(c.element);
      EXPECT_FALSE(outcome.read) << c.element;
      std::vector<std::string> expected = c.log;
      // Shared by all cases: whatever went wrong inside, the log goes on to name the property and
      // its declared type.
      expected.push_back("\nwhile parsing property \"anything\" of static type anyType\n");
      EXPECT_TRUE(InOrder(outcome.log, expected)) << c.element;
   }
}

// Where a data object is expected, the document may only name it or a
// subtype: the caller gets a value of the type it asked for.
TEST_F(AnyContextHandlerTest, AnExpectedDataObjectTypeBoundsTheXsiType)
{
   const std::string scalars = SoapReadTest::SCALARS_BODY;
   Plexo::Type* expected = SoapReadTest::TypeNamed("plexotest.Scalars");
   // A null message marks a document that must be accepted.
   struct Case {
      std::string document;
      const char* message;
   };
   // TestTagged passes with its two extra fields after the scalars. TestHolder is refused as an
   // unrelated data object, whereas int and the array get a different message because they are not
   // data object types at all.
   const Case cases[] = {
      {Obj("Scalars", scalars), nullptr},
      {Obj("TestTagged", scalars + "<tag>t</tag><token>k</token>"), nullptr},
      {Obj("TestHolder", "<anything xsi:type=\"xsd:int\">1</anything>"),
       "\nSpecified dynamic type TestHolder is not a Scalars."},
      {Obj("xsd:int", "1"), "\nSpecified dynamic type int is not a DataObject type."},
      {Obj("ArrayOfScalars", ""), "\nSpecified dynamic type ArrayOfScalars is not a DataObject type."},
   };
   for (const Case& c : cases) {
      SoapReadTest::Outcome outcome = ReadObject(c.document, expected);
      // One check covers both outcomes: with a null message the read must succeed, with any other
      // it must fail.
      ASSERT_EQ(c.message == nullptr, outcome.read) << c.document << outcome.log;
      if (c.message == nullptr) {
         // A dynamic cast also accepts a subtype, which the TestTagged case needs.
         EXPECT_NE(nullptr, dynamic_cast<SchemaTest::Scalars*>(outcome.value.Get()));
      } else {
         EXPECT_TRUE(InOrder(outcome.log, {c.message, "\nwhile parsing serialized object of type plexotest.Scalars"}));
         EXPECT_FALSE(outcome.value);
      }
   }
   // Where the expected type is no data object, the document's xsi:type is not looked at.
   SoapReadTest::Outcome asInt = ReadObject(Obj("TestHolder", "5"), Plexo::GetIntType());
   ASSERT_TRUE(asInt.read) << asInt.log;
   // The static cast relies on the int type passed to the read, not on the TestHolder named by the
   // document.
   EXPECT_EQ(5, static_cast<Plexo::Primitive<int32_t>*>(asInt.value.Get())->GetValue());
}

} // namespace
