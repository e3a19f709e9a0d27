#include <gtest/gtest.h>

#include <cmath>

#include "lattix/main/Format.h"
#include "plexo/typeSystem/Any.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/Primitive.h"
#include "tests/support/PanicToStandardError.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

using IntArray = Plexo::Array<int32_t>;

class ValuesTest : public ::testing::Test {
protected:
   void SetUp() override { PlexoTest::EnsureTypeSystem(); }

   static Lattix::Ref<IntArray> Ints(const std::vector<int32_t>& values)
   {
      return Lattix::Ref<IntArray>(IntArray::FromList(values));
   }
};

TEST_F(ValuesTest, DataArrayCloneKeepsNullsAndSharesNothing)
{
   Lattix::Ref<Plexo::DataArray<Plexo::Any>> array(Plexo::DataArray<Plexo::Any>::Create());
   Lattix::Ref<Plexo::Any> first = PlexoTest::NewObject(PlexoTest::TYPE_C);
   array->Append(first.Get());
   array->Append(nullptr);
   array->Append(Ints({1}).Get());

   Lattix::Ref<Plexo::DataArray<Plexo::Any>> clone(static_cast<Plexo::DataArray<Plexo::Any>*>(array->Clone()));
   ASSERT_EQ(3, clone->GetLength());
   EXPECT_EQ(nullptr, clone->GetAt(1));
   EXPECT_NE(first.Get(), clone->GetAt(0));
   EXPECT_EQ(first->GetType(), clone->GetAt(0)->GetType());

   clone->SetAt(0, nullptr);
   EXPECT_EQ(first.Get(), array->GetAt(0));
}

TEST_F(ValuesTest, DataArrayRefusesElementsOfAnotherClass)
{
   Lattix::Ref<Plexo::DataArray<Plexo::DataObject>> array(Plexo::DataArray<Plexo::DataObject>::Create());
   array->AppendElement(PlexoTest::NewObject(PlexoTest::TYPE_C).Get());
   EXPECT_THROW(array->AppendElement(Ints({1}).Get()), Lattix::TypeMismatchException);
   EXPECT_EQ(1, array->GetLength());
   EXPECT_EQ("pandl.DataObject[]", array->GetType()->GetName());
}

TEST_F(ValuesTest, PlainArrayCloneIsIndependent)
{
   Lattix::Ref<IntArray> array = Ints({1, 2});
   Lattix::Ref<IntArray> clone(static_cast<IntArray*>(array->Clone()));
   clone->Append(3);
   EXPECT_EQ(2, array->GetLength());
   EXPECT_EQ(3, clone->GetLength());
   EXPECT_EQ("int[]", array->GetType()->GetName());
}

TEST_F(ValuesTest, PlainArrayEqualityComparesInOrder)
{
   Lattix::Ref<Plexo::Array<std::string>> strings(Plexo::Array<std::string>::FromList({"1", "2"}));
   Lattix::Ref<Plexo::Array<double>> nan(Plexo::Array<double>::FromList({std::nan("")}));
   struct Case {
      const Plexo::Any* other;
      bool equal;
   };
   Lattix::Ref<IntArray> same = Ints({1, 2});
   Lattix::Ref<IntArray> swapped = Ints({2, 1});
   Lattix::Ref<IntArray> shorter = Ints({1});
   const Case cases[] = {{same.Get(), true}, {swapped.Get(), false}, {shorter.Get(), false}, {strings.Get(), false}};
   Lattix::Ref<IntArray> array = Ints({1, 2});
   for (const Case& c : cases) {
      EXPECT_EQ(c.equal, array->Equals(c.other, false));
   }
   EXPECT_FALSE(nan->Equals(nan.Get(), false));

   Plexo::PropertyChanges changes;
   array->DiffProperties(swapped.Get(), "p.list", changes);
   array->DiffProperties(same.Get(), "p.same", changes);
   EXPECT_EQ((std::deque<std::string>{"p.list"}), changes.modified);
}

TEST_F(ValuesTest, ListsMakeNewUncountedArrays)
{
   Plexo::Array<std::string>* created = Plexo::Array<std::string>::FromList({});
   // Like every factory: the caller's first reference is the only one.
   EXPECT_EQ(0, created->GetRefCount());
   Lattix::Ref<Plexo::Array<std::string>> strings(created);
   EXPECT_EQ(0, strings->GetLength());
   Lattix::Ref<IntArray> ints(IntArray::FromList({4, 5}));
   EXPECT_EQ(1, ints->GetRefCount());
   EXPECT_EQ(5, ints->GetAt(1));
}

TEST_F(ValuesTest, PrimitivesAreSharedAndCompareByValue)
{
   EXPECT_EQ(Plexo::GetBoolValue(true), Plexo::BoxValue(true).Get());
   EXPECT_EQ(Plexo::GetBoolValue(false), Plexo::BoxValue(false).Get());
   Lattix::Ref<Plexo::Any> seven = Plexo::BoxValue(int32_t(7));
   EXPECT_EQ(seven.Get(), seven->Clone());
   EXPECT_TRUE(seven->Equals(Plexo::BoxValue(int32_t(7)).Get(), false));
   EXPECT_FALSE(seven->Equals(Plexo::BoxValue(int32_t(8)).Get(), false));
   EXPECT_THROW(seven->Equals(Plexo::BoxValue(std::string("7")).Get(), false), Lattix::TypeMismatchException);
   EXPECT_EQ(Plexo::GetTypeNameType(), Plexo::BoxValue(Plexo::TypeName("int"))->GetType());
}

TEST_F(ValuesTest, FormatterPrintsValuesAndNull)
{
   Lattix::Ref<IntArray> array = Ints({});
   EXPECT_EQ("v=(null)", Lattix::FormatToString("v=%1", Plexo::AnyArg(nullptr)));
   EXPECT_EQ("v=" + array->ToString(), Lattix::FormatToString("v=%1", Plexo::AnyArg(array.Get())));
   EXPECT_EQ('[', array->ToString().front());
   EXPECT_NE(std::string::npos, array->ToString().find(":0x"));
}

// A value that can be destroyed directly, to break the invariant on purpose.
class Doomed : public Plexo::DynamicData {
public:
   static void DestroyNow(Doomed* value) { delete value; }
};

TEST_F(ValuesTest, DestroyingAReferencedValueIsFatal)
{
   EXPECT_DEATH(
      {
         OvoTest::LogPanicsToStandardError();
         Doomed* value = new Doomed();
         value->IncRef();
         Doomed::DestroyNow(value);
      },
      "ASSERT plexo/typeSystem/Any.cpp");
}

} // namespace
