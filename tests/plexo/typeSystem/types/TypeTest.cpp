/*
 * Exercises the type system's array types, class narrowing and the search for a type that a given
 * version knows. The fixture brings the shared type system up before a test body runs, and the
 * bodies then work on process-wide type objects, so identity is checked by comparing pointers. An
 * element type hands out its array type, and that array type makes the instances whose C++ class
 * is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/Array.h"
#include "plexo/typeSystem/DataArray.h"
#include "plexo/typeSystem/MethodFault.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

class TypeTest : public ::testing::Test {
protected:
   void SetUp() override { PlexoTest::EnsureTypeSystem(); }
};

TEST_F(TypeTest, ArrayTypesTakeTheElementNames)
{
   struct Case {
      Plexo::Type* element;
      const char* name;
      const char* wsdlName;
   };
   const Case cases[] = {
      {Plexo::GetIntType(), "int[]", "ArrayOfInt"},
      {Plexo::GetDataObjectType(), "pandl.DataObject[]", "ArrayOfDataObject"},
      {Plexo::GetDateTimeType(), "pandl.DateTime[]", "ArrayOfDateTime"},
      {PlexoTest::GetDataType(PlexoTest::TYPE_FOO), "test.Foo[]", "ArrayOfFoo"},
   };
   for (const Case& c : cases) {
      Plexo::ArrayType* array = c.element->GetArrayType();
      EXPECT_EQ(c.name, array->GetName());
      EXPECT_EQ(c.wsdlName, array->GetWsdlName());
      EXPECT_EQ(Plexo::KIND_ARRAY, array->GetKind());
      EXPECT_EQ(c.element->GetVersion(), array->GetVersion());
      EXPECT_EQ(c.element, array->GetElementType());
      // Asking again must give the same object; comparing types by pointer, as the line above
      // does, depends on it.
      EXPECT_EQ(array, c.element->GetArrayType());
   }
}

TEST_F(TypeTest, ConcurrentFirstUseMakesOneArrayType)
{
   // A type of its own, so that no other test has asked for its array type yet.
   Plexo::Type element("test.Concurrent", "Concurrent", Plexo::KIND_INT, Plexo::GetIntType()->GetVersion());
   std::atomic<bool> start{false};
   // The slots exist before the threads start, so each thread writes its own element without a
   // lock and the vector does not reallocate under them.
   std::vector<Plexo::ArrayType*> seen(8, nullptr);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value because the loop goes on changing it. The flag, the slots
      // and the element type are shared by reference and outlive the threads, which are joined
      // below.
      threads.emplace_back([&, i] {
         // Spinning here holds the early threads back until the last one is created, so that their
         // first calls fall close together.
         while (!start.load()) {
         }
         seen[i] = element.GetArrayType();
      });
   }
   start = true;
   // The joins must come before the comparison: they make the threads' plain writes to the slots
   // visible to this thread.
   for (std::thread& thread : threads) {
      thread.join();
   }
   for (Plexo::ArrayType* array : seen) {
      EXPECT_EQ(seen[0], array);
   }
}

TEST_F(TypeTest, ArrayInstancesFollowTheElementKind)
{
   struct Case {
      Plexo::Type* element;
      // A lambda without captures converts to this plain function pointer, so a row can name the
      // C++ array class it expects.
      bool (*check)(const Plexo::Any* value);
   };
   const Case cases[] = {
      {Plexo::GetAnyType(), [](const Plexo::Any* v) { return dynamic_cast<const Plexo::DataArray<Plexo::Any>*>(v) != nullptr; }},
      {Plexo::GetIntType(), [](const Plexo::Any* v) { return dynamic_cast<const Plexo::Array<int32_t>*>(v) != nullptr; }},
      {Plexo::GetUriType(), [](const Plexo::Any* v) { return dynamic_cast<const Plexo::Array<std::string>*>(v) != nullptr; }},
      {Plexo::GetMoRefType(), [](const Plexo::Any* v) { return dynamic_cast<const Plexo::DataArray<Plexo::MoRef>*>(v) != nullptr; }},
      {Plexo::GetMethodFaultType(),
       [](const Plexo::Any* v) { return dynamic_cast<const Plexo::DataArray<Plexo::MethodFault>*>(v) != nullptr; }},
   };
   for (const Case& c : cases) {
      Lattix::Ref<Plexo::Any> out;
      c.element->GetArrayType()->CreateInstance(out);
      // Fatal on an empty result, because the type check below dereferences it.
      ASSERT_TRUE(out) << c.element->GetName();
      EXPECT_TRUE(c.check(out.Get())) << c.element->GetName();
      // URI values are held as plain strings, so their arrays answer the string array type.
      if (c.element != Plexo::GetUriType()) {
         EXPECT_EQ(c.element->GetArrayType(), out->GetType()) << c.element->GetName();
      }
   }
}

TEST_F(TypeTest, ArraysOfArraysAreNotSupported)
{
   Lattix::Ref<Plexo::Any> out;
   try {
      Plexo::GetIntType()->GetArrayType()->GetArrayType()->CreateInstance(out);
      FAIL() << "no exception";
   } catch (const Lattix::NotSupportedException& e) {
      EXPECT_STREQ("Not Supported", e.what());
   }
   // A creation that throws must leave the output reference empty.
   EXPECT_FALSE(out);
}

TEST_F(TypeTest, NarrowingChecksTheClass)
{
   // The casts hand the template a plain Type pointer. Null passes through as null, and a data
   // object type seen through its base class comes back as the same object.
   EXPECT_EQ(nullptr, Plexo::NarrowToType<Plexo::DataObjectType>(static_cast<Plexo::Type*>(nullptr)));
   EXPECT_EQ(Plexo::GetDataObjectType(),
             Plexo::NarrowToType<Plexo::DataObjectType>(static_cast<Plexo::Type*>(Plexo::GetDataObjectType())));
   try {
      Plexo::NarrowToType<Plexo::DataObjectType>(Plexo::GetIntType());
      FAIL() << "no exception";
   } catch (const Lattix::TypeMismatchException& e) {
      std::string message = e.what();
      // Position 0 makes this a prefix check; the type names that follow in the message are left
      // open.
      EXPECT_EQ(0u, message.find("Type Mismatch: expected: ")) << message;
      EXPECT_NE(std::string::npos, message.find(", found: ")) << message;
   }
}

TEST_F(TypeTest, TypeForVersionWalksTheBaseChain)
{
   Plexo::Version* pandl0 = Plexo::VersionMap::GetInstance()->GetVersion("pandl.version.version0");
   Plexo::Version* zebNew = Plexo::VersionMap::GetInstance()->GetVersion(PlexoTest::ZEB_NEW);
   Plexo::Type* c = PlexoTest::GetDataType(PlexoTest::TYPE_C);
   // A null version sets no limit, so the type itself comes back.
   EXPECT_EQ(c, Plexo::Type::GetTypeForVersion(c, nullptr));
   EXPECT_EQ(c, Plexo::Type::GetTypeForVersion(c, zebNew));
   // test.C and test.B are zeb types; the first ancestor pandl 1.0 knows is pandl.DynamicData.
   EXPECT_EQ("pandl.DynamicData", Plexo::Type::GetTypeForVersion(c, pandl0)->GetName());
   // When the search finds no type that the version knows, the result is null and not an
   // exception.
   EXPECT_EQ(nullptr, Plexo::Type::GetTypeForVersion(Plexo::GetUriType(), pandl0));
}

} // namespace
