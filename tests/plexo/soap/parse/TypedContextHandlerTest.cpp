/*
 * Checks how a type or an xsi:type name leads to a context handler and how deep values may nest.
 * CreateContextHandler and LookupXsiType are called directly, and the effects on a whole document
 * are seen through ReadObject. The two Nested functions build documents of a chosen depth, which
 * serve both the exact limit and a run far beyond it on a small stack.
 */
#include "plexo/soap/parse/TypedContextHandler.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "plexo/soap/parse/AnyContextHandler.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "tests/plexo/soap/parse/SoapReadTestSupport.h"

namespace {

using Plexo::Soap::Parse::CreateContextHandler;
using Plexo::Soap::Parse::LookupXsiType;
using Plexo::Soap::Parse::TypedContextHandler;
using SoapReadTest::InOrder;
using SoapReadTest::Obj;
using SoapReadTest::ReadObject;

class TypedContextHandlerTest : public ::testing::Test {
protected:
   // Needed before any test body, since V1, V2 and TypeNamed look things up in the type system.
   static void SetUpTestSuite() { SoapReadTest::StartTypes(); }
};

TEST_F(TypedContextHandlerTest, TheFactoryHasNoHandlerForArraysOfArrays)
{
   Plexo::Type* intArrays = Plexo::GetIntType()->GetArrayType()->GetArrayType();
   // No handler is reported as an empty pointer and not as an exception, and a null type is
   // treated the same way.
   EXPECT_FALSE(CreateContextHandler(SoapReadTest::V1(), intArrays, false, nullptr, nullptr));
   EXPECT_FALSE(CreateContextHandler(SoapReadTest::V1(), nullptr, false, nullptr, nullptr));
   // Forced, every type is read as an Any, which names the missing handler itself.
   auto forced = CreateContextHandler(SoapReadTest::V1(), Plexo::GetIntType(), true, nullptr, nullptr);
   EXPECT_NE(nullptr, dynamic_cast<Plexo::Soap::Parse::AnyContextHandler*>(forced.get()));

   // The name ArrayOfArrayOfInt does resolve to a type, so the refusal comes from the missing
   // handler and not from the lookup.
   SoapReadTest::Outcome outcome = ReadObject(Obj("ArrayOfArrayOfInt", ""), intArrays);
   EXPECT_FALSE(outcome.read);
   EXPECT_TRUE(InOrder(outcome.log, {"\nNo ContextHandler available for dynamic type ArrayOfArrayOfInt",
                                     "\nerror parsing Any with xsiType ArrayOfArrayOfInt",
                                     "\nwhile parsing serialized object of type int[][]"}));
}

TEST_F(TypedContextHandlerTest, XsiTypeNames)
{
   struct Case {
      const char* name;
      Plexo::Type* expected;
   };
   // Names are given without a prefix. LocalizedMethodFault stands for the MethodFault type
   // itself, and "ArrayOf" before a type's name gives its array type.
   const Case cases[] = {
      {"LocalizedMethodFault", Plexo::GetMethodFaultType()},
      {"anyURI", Plexo::GetUriType()},
      {"int", Plexo::GetIntType()},
      {"ArrayOfScalars", SoapReadTest::TypeNamed("plexotest.Scalars")->GetArrayType()},
      {"TestWidget", SoapReadTest::TypeNamed("plexotest.Widget")},
   };
   for (const Case& c : cases) {
      std::string log;
      EXPECT_EQ(c.expected, LookupXsiType(SoapReadTest::V1(), c.name, log)) << c.name;
      EXPECT_EQ("", log);
   }
   for (Plexo::Version* version : {SoapReadTest::V1(), static_cast<Plexo::Version*>(nullptr)}) {
      // The text already in the log must survive: a failed lookup appends its message. A null
      // version fails in the same way as one that does not know the type.
      std::string log = "before";
      EXPECT_EQ(nullptr, LookupXsiType(version, "TestGenericChild", log));
      EXPECT_EQ("before\nUnable to find specified dynamic type \"TestGenericChild\"", log);
   }
}

// Holders nested through their Any field "anything", the innermost holding an int.
std::string NestedHolders(int32_t count)
{
   std::string open;
   std::string close;
   // Counts from 1 because Obj already supplies the outermost holder: a count of 3 adds two
   // opening tags and gives three holders around the int.
   for (int32_t i = 1; i < count; ++i) {
      open += "<anything xsi:type=\"TestHolder\">";
      close = "</anything>" + close;
   }
   return Obj("TestHolder", open + "<anything xsi:type=\"xsd:int\">1</anything>" + close);
}

// Arrays of Any nested in each other, the innermost holding an int.
std::string NestedArrays(int32_t count)
{
   std::string open;
   std::string close;
   // As above, the root array is the first of the count.
   for (int32_t i = 1; i < count; ++i) {
      open += "<a xsi:type=\"ArrayOfAnyType\">";
      close = "</a>" + close;
   }
   return Obj("ArrayOfAnyType", open + "<a xsi:type=\"xsd:int\">1</a>" + close);
}

// Every value element is one level: the depth is bounded like the walk's.
TEST_F(TypedContextHandlerTest, NestingIsBounded)
{
   const int32_t deepest = TypedContextHandler::MAX_DEPTH;
   // Both kinds of nesting, through an Any field and through array elements, must meet the same
   // bound. With a bound of 64, 63 containers put the int on level 64, which is read; 64
   // containers put it on level 65, which is refused.
   for (auto nested : {NestedHolders, NestedArrays}) {
      // The innermost int is one level below the last container.
      EXPECT_TRUE(ReadObject(nested(deepest - 1)).read);
      SoapReadTest::Outcome outcome = ReadObject(nested(deepest));
      EXPECT_FALSE(outcome.read);
      EXPECT_TRUE(InOrder(outcome.log, {"\nValue nested deeper than 64 levels",
                                        "\nwhile parsing serialized object of type anyType"}));
   }
}

void* ReadDeepDocument(void* result)
{
   // The document is well formed, so the refusal must arrive as a false result. An exception
   // leaving this thread function would end the process.
   std::string document = NestedHolders(20000);
   *static_cast<bool*>(result) = ReadObject(document).read;
   return nullptr;
}

// A hostile document far deeper than the bound is refused on a thread with
// the pool's small stack.
TEST_F(TypedContextHandlerTest, DeepDocumentsFitASmallStack)
{
   pthread_attr_t attributes;
   ASSERT_EQ(0, pthread_attr_init(&attributes));
   // With a larger default stack, recursion that goes too deep could pass unnoticed.
   ASSERT_EQ(0, pthread_attr_setstacksize(&attributes, 128 * 1024));
   pthread_t thread;
   // Starts as true so that the check at the end fails unless the thread has written its result.
   bool read = true;
   ASSERT_EQ(0, pthread_create(&thread, &attributes, ReadDeepDocument, &read));
   // The thread writes into a local variable of this function, so it has to be finished before
   // that is read or goes out of scope.
   ASSERT_EQ(0, pthread_join(thread, nullptr));
   pthread_attr_destroy(&attributes);
   EXPECT_FALSE(read);
}

} // namespace
