/*
 * Checks that type names lead to the right type objects, including array types written with "[]",
 * and that a failed lookup reports the element name. A separate test fills a NamespaceMap of its
 * own and looks entries up by package name and wire namespace, without touching the shared type
 * map.
 */
#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/NamespaceMap.h"
#include "plexo/typeSystem/TypeMap.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

class TypeMapTest : public ::testing::Test {
protected:
   void SetUp() override { PlexoTest::EnsureTypeSystem(); }
};

TEST_F(TypeMapTest, NamesFindTypesAndArrayTypes)
{
   Plexo::Type* foo = PlexoTest::GetDataType(PlexoTest::TYPE_FOO);
   struct Case {
      const char* name;
      Plexo::Type* type;
   };
   const Case cases[] = {
      {"int", Plexo::GetIntType()},
      {"int[]", Plexo::GetIntType()->GetArrayType()},
      {"test.Foo[]", foo->GetArrayType()},
      // The last "[]" splits the name, even when it is not at the end.
      {"test.Foo[]x", foo->GetArrayType()},
      {"ManagedObjectReference", Plexo::GetMoRefType()},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.type, Plexo::TypeMap::GetType(c.name)) << c.name;
   }
   EXPECT_TRUE(Plexo::TypeMap::GetInstance()->IsFinalised());
   EXPECT_TRUE(Plexo::AreTypesFinalised());
}

TEST_F(TypeMapTest, UnknownNamesThrowWithTheElementName)
{
   // Both spellings must report "x", because the "[]" is split off before the element type is
   // looked up.
   for (const char* name : {"x", "x[]"}) {
      try {
         Plexo::TypeMap::GetType(name);
         // Reached only when the lookup returned, which would otherwise let the test pass without
         // checking anything.
         ADD_FAILURE() << name;
      } catch (const Lattix::TypeMismatchException& e) {
         EXPECT_STREQ("x", e.what());
      }
   }
}

TEST_F(TypeMapTest, NamespaceEntriesByNameAndAttributes)
{
   Plexo::NamespaceMap map(2);
   Plexo::NamespaceEntry* entry = map.AppendEntry();
   entry->packageName = "zeb";
   entry->wireNamespace = "zeb25";
   // The package name must be set before this call, which derives the document path and flags from
   // it. For "zeb" both are filled in, while "ivex" below gets an empty path and 0.
   entry->SetAttributesFromPackageName();
   map.AddEntry(entry);
   EXPECT_FALSE(map.HasMovedEntries());
   EXPECT_EQ(0, map.GetNamespaceIndex("zeb"));
   EXPECT_EQ(-1, map.GetNamespaceIndex("nothere"));
   // The entry was stored with "zeb25", so the lookup also has to accept the name with "internal"
   // in front.
   EXPECT_EQ(entry, map.FindByWireNamespace("internalzeb25"));
   EXPECT_EQ("/sdk/zebServiceVersions.xml", entry->versionsDocumentPath);
   EXPECT_EQ(11, entry->namespaceFlags);

   Plexo::NamespaceEntry* other = map.AppendEntry();
   other->packageName = "ivex";
   other->SetAttributesFromPackageName();
   map.AddEntry(other);
   EXPECT_EQ(1, map.GetNamespaceIndex("ivex"));
   EXPECT_EQ("", other->versionsDocumentPath);
   EXPECT_EQ(0, other->namespaceFlags);
}

} // namespace
