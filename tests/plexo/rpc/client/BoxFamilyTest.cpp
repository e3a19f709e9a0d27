// The boxed values that client stubs send and receive, and URIs in an Any
// keeping their kind through the SOAP writer and readers.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "lattix/main/Exception.h"
#include "lattix/main/Ref.h"
#include "lattix/system/DateTime.h"
#include "plexo/rpc/DeserializeVisitor.h"
#include "plexo/rpc/SerializeVisitor.h"
#include "plexo/schema/PlexoCoreSchema.h"
#include "plexo/schema/PlexoTestSchema.h"
#include "plexo/soap/SoapDeserializationVisitor.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/Primitive.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/DataObjectType.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/plexo/soap/BindingTestSupport.h"
#include "tests/plexo/typeSystem/TypeOpsTestTypes.h"
#include "tests/support/CapturedLog.h"

namespace {

using Lattix::Ref;
using Lattix::System::DateTime;
using Plexo::Any;

class BoxFamilyTest : public ::testing::Test {
protected:
   // Needed once before the tests, which ask for type objects, versions and schema instances.
   static void SetUpTestSuite() { BindingTest::StartTypes(); }
};

// Brings the boxes of all kinds to one static type, so that they fit the same columns of a case
// table.
template <class T>
Ref<Any> Box(const T& value)
{
   return Plexo::BoxValue<T>(value);
}

// The element type is written out at the call, as in ArrayOf<float>({1, 2}), because it cannot be
// deduced from a braced list.
template <class T>
Ref<Any> ArrayOf(const std::vector<T>& values)
{
   return Ref<Any>(Plexo::Array<T>::FromList(values));
}

// 10:00 UTC, written in UTC or as 12:00 two hours east of it.
DateTime TenUtc(int32_t zoneOffsetMinutes, double seconds = 0)
{
   // East of UTC is a negative offset here. TenUtc(-120) gives the hour 10 - (-120 / 60) = 12 with
   // offset -120, the same instant as TenUtc(0). The integer division means that only whole hours
   // work.
   return DateTime(2024, 3, 1, 10 - zoneOffsetMinutes / 60, 0, zoneOffsetMinutes, seconds);
}

// The expectations split on whether a box is immutable. Given a box of another class, a single
// value throws from Equals while an array just answers false; Clone returns the single-value box
// itself but makes a new array.
TEST_F(BoxFamilyTest, EachBoxComparesAndCopiesAsItsKindSays)
{
   struct Case {
      const char* name;
      Ref<Any> box;
      Ref<Any> equal;      // made apart, the same value
      Ref<Any> different;  // same class, another value
      Ref<Any> otherClass; // another box class
      Plexo::Type* type;
      bool immutable;      // copying returns the box itself
   };
   // The last box of a row repeats the content in another class where it can, such as -7 as a
   // short and as an int, so the class alone makes the difference.
   const Case cases[] = {
      {"float", Box<float>(1.5f), Box<float>(1.5f), Box<float>(2.5f), Box<double>(1.5), Plexo::GetFloatType(), true},
      {"short", Box<int16_t>(-7), Box<int16_t>(-7), Box<int16_t>(7), Box<int32_t>(-7), Plexo::GetShortType(), true},
      {"byte", Box<int8_t>(-128), Box<int8_t>(-128), Box<int8_t>(127), Box<int16_t>(-128), Plexo::GetByteType(),
       true},
      {"URI", Box<Plexo::Uri>("http://h/a"), Box<Plexo::Uri>("http://h/a"), Box<Plexo::Uri>("http://h/b"),
       Box<std::string>("http://h/a"), Plexo::GetUriType(), true},
      {"method name", Box<Plexo::MethodName>("Reset"), Box<Plexo::MethodName>("Reset"),
       Box<Plexo::MethodName>("Resets"), Box<Plexo::TypeName>("Reset"), Plexo::GetMethodNameType(), true},
      {"property path", Box<Plexo::PropertyPath>("config.name"), Box<Plexo::PropertyPath>("config.name"),
       Box<Plexo::PropertyPath>("config[5]"), Box<std::string>("config.name"), Plexo::GetPropertyPathType(), true},
      {"float array", ArrayOf<float>({1, 2}), ArrayOf<float>({1, 2}), ArrayOf<float>({1, 3}),
       ArrayOf<double>({1, 2}), Plexo::GetArrayTypeOf(Plexo::GetFloatType()), false},
      {"float array of another length", ArrayOf<float>({1, 2}), ArrayOf<float>({1, 2}), ArrayOf<float>({1}),
       ArrayOf<double>({1, 2}), Plexo::GetArrayTypeOf(Plexo::GetFloatType()), false},
      // Date-times compare as instants: the same instant in another zone is equal.
      {"date-time array", ArrayOf<DateTime>({TenUtc(0)}), ArrayOf<DateTime>({TenUtc(-120)}),
       ArrayOf<DateTime>({TenUtc(0, 0.000001)}), ArrayOf<std::string>({"2024-03-01T10:00:00Z"}),
       Plexo::GetArrayTypeOf(Plexo::GetDateTimeType()), false},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // Types are compared by address, so GetArrayTypeOf has to return the very object that the
      // array reports as its type.
      EXPECT_EQ(c.type, c.box->GetType());
      EXPECT_TRUE(c.box->Equals(c.equal.Get(), false));
      // Equality is asked from both sides, since each box runs its own comparison.
      EXPECT_TRUE(c.equal->Equals(c.box.Get(), false));
      EXPECT_FALSE(c.box->Equals(c.different.Get(), false));
      if (c.immutable) {
         EXPECT_THROW(c.box->Equals(c.otherClass.Get(), false), Lattix::TypeMismatchException);
         Ref<Any> copy(c.box->Clone());
         // Same address: the clone is the box itself, which can be shared because its value does
         // not change.
         EXPECT_EQ(c.box.Get(), copy.Get());
      } else {
         EXPECT_FALSE(c.box->Equals(c.otherClass.Get(), false));
         Ref<Any> copy(c.box->Clone());
         // A different address, yet equal in value and type: an array can be changed, so its copy
         // must be an object of its own.
         EXPECT_NE(c.box.Get(), copy.Get());
         EXPECT_TRUE(copy->Equals(c.box.Get(), false));
         EXPECT_EQ(c.type, copy->GetType());
      }
   }
}

// A change to the copy must not show in the original. One array is tested by overwriting an
// element, the other by growing.
TEST_F(BoxFamilyTest, ACopiedArrayHoldsItsOwnElements)
{
   Ref<Plexo::Array<float>> floats(Plexo::Array<float>::FromList({1, 2}));
   Ref<Plexo::Array<float>> copy(static_cast<Plexo::Array<float>*>(floats->Clone()));
   copy->SetAt(0, 9);
   EXPECT_EQ(1, floats->GetAt(0));
   Ref<Plexo::Array<DateTime>> times(Plexo::Array<DateTime>::FromList({TenUtc(0)}));
   Ref<Plexo::Array<DateTime>> timesCopy(static_cast<Plexo::Array<DateTime>*>(times->Clone()));
   timesCopy->Append(TenUtc(0));
   // The copy now has two elements; the original still has its one.
   EXPECT_EQ(1, times->GetLength());
}

// A null operand is a broken precondition and not an unequal value, and this holds for an empty
// array too. The threadsafe style starts the test program anew for the child process instead of
// carrying on from a plain fork.
TEST_F(BoxFamilyTest, ComparingABoxWithNothingIsFatal)
{
   ::testing::FLAGS_gtest_death_test_style = "threadsafe";
   OVO_EXPECT_PANIC(Box<float>(1)->Equals(nullptr, false), "ASSERT");
   OVO_EXPECT_PANIC(Box<Plexo::Uri>("u")->Equals(nullptr, false), "ASSERT");
   OVO_EXPECT_PANIC(ArrayOf<DateTime>({})->Equals(nullptr, false), "ASSERT");
}

// A URI in an Any goes out as "xsd:anyURI" and comes back a URI from both
// readers: the streaming one and the document one.
TEST_F(BoxFamilyTest, AUriInAnAnyKeepsItsKindOnTheWire)
{
   Plexo::Version* version = BindingTest::VersionNamed("bindtest.version.version1");
   Ref<Plexo::KeyAnyValue> pair(Plexo::KeyAnyValue::Create());
   pair->SetKey("where");
   // The "&" in the query makes the value depend on escaping: it is "&amp;" in the text, and both
   // readers must return the plain character.
   pair->SetValue(Box<Plexo::Uri>("http://host/p?a=1&b=2").Get());
   std::string text = Plexo::SerializeToXmlString(pair.Get(), 1024, version);
   // The pattern runs from the type attribute to the "<" of the closing tag, so nothing may stand
   // before or after the URI.
   EXPECT_NE(std::string::npos, text.find("xsi:type=\"xsd:anyURI\">http://host/p?a=1&amp;b=2<")) << text;

   Ref<Any> streamed;
   Plexo::DeserializeFromXmlString(text, streamed, nullptr, nullptr, nullptr);
   Ref<Lattix::Xml::Document> document = BindingTest::Parse(text);
   Ref<Plexo::SoapDeserializationVisitor> visitor;
   // This reader works on the parsed document's root element, while the one above takes the text
   // directly. Both get the same text.
   Plexo::Soap::CreateSoapDeserializationVisitor(nullptr, document->GetRootElement(), visitor, nullptr, true);
   Ref<Any> parsed;
   Plexo::Deserialize(visitor.Get(), parsed, nullptr);
   for (const Ref<Any>& read : {streamed, parsed}) {
      auto* readPair = dynamic_cast<Plexo::KeyAnyValue*>(read.Get());
      ASSERT_NE(nullptr, readPair) << text;
      // A box of a plain string would fail this cast, so a URI that lost its kind on the way is
      // caught here even though its text is right.
      auto* uri = dynamic_cast<Plexo::Primitive<Plexo::Uri>*>(readPair->GetValue());
      ASSERT_NE(nullptr, uri) << text;
      EXPECT_EQ("http://host/p?a=1&b=2", uri->GetValue());
      EXPECT_EQ(Plexo::GetUriType(), uri->GetType());
      // Compares the pair as a whole, and with it the key.
      EXPECT_TRUE(Plexo::AnyEquals(pair.Get(), read.Get(), 0, false));
   }
}

// A URI field read as a value is a URI, and takes one back (or a text).
TEST_F(BoxFamilyTest, AUriFieldAsAValueIsAUri)
{
   // The field is reached through its runtime type and property object, so reading and writing it
   // as an Any are what is tested.
   Plexo::DataObjectType* type = Plexo::NarrowToType<Plexo::DataObjectType>(SchemaTest::GetScalarsType());
   Ref<Any> created;
   type->CreateInstance(created);
   Plexo::DataObject* scalars = Plexo::NarrowToType<Plexo::DataObject>(created.Get());
   Plexo::DataPropertyImpl* where = type->FindProperty("where");
   ASSERT_NE(nullptr, where);
   where->SetUri(scalars, "http://a/b");
   Ref<Any> value;
   where->GetAny(scalars, value);
   ASSERT_NE(nullptr, dynamic_cast<Plexo::Primitive<Plexo::Uri>*>(value.Get()));
   EXPECT_EQ(Plexo::GetUriType(), value->GetType());
   where->SetAny(scalars, Box<Plexo::Uri>("http://c/d").Get());
   EXPECT_EQ("http://c/d", where->GetUri(scalars));
   where->SetAny(scalars, Box<std::string>("http://e/f").Get());
   EXPECT_EQ("http://e/f", where->GetUri(scalars));
   // A type name holds text as well, but its box is neither a URI nor a string and is refused.
   EXPECT_THROW(where->SetAny(scalars, Box<Plexo::TypeName>("http://g/h").Get()), Lattix::TypeMismatchException);
   // The refused write must leave the earlier value in place.
   EXPECT_EQ("http://e/f", where->GetUri(scalars));
}

} // namespace
