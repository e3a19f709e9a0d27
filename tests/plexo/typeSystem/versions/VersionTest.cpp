/*
 * Checks how versions are named, related and searched: keys and namespaces, compatibility along
 * the ancestors, and lookup of types and methods by WSDL name. The fixture fetches two core and
 * two test versions from the shared version map, and the tests reach the internal counterparts
 * through them. Composite versions are built directly from parts in one test and through the
 * resolver, with its process-wide cache, in others. Lookups by WSDL name throw and log when they
 * find nothing, whereas lookups by namespace return null.
 */
#include <gtest/gtest.h>

#include "lattix/main/Exception.h"
#include "plexo/typeSystem/types/ArrayType.h"
#include "plexo/typeSystem/types/BuiltinTypes.h"
#include "plexo/typeSystem/types/ManagedMethod.h"
#include "plexo/typeSystem/versions/CompositeVersion.h"
#include "plexo/typeSystem/versions/VersionMap.h"
#include "tests/support/CapturedLog.h"
#include "tests/plexo/typeSystem/TypeSystemTestSupport.h"

namespace {

class VersionTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The type system must be up before the map is asked for versions by name.
      PlexoTest::EnsureTypeSystem();
      Plexo::VersionMap* versions = Plexo::VersionMap::GetInstance();
      pandl0 = versions->GetVersion("pandl.version.version0");
      pandl2 = versions->GetVersion("pandl.version.version2");
      zebOld = versions->GetVersion(PlexoTest::ZEB_OLD);
      zebNew = versions->GetVersion(PlexoTest::ZEB_NEW);
   }

   // Plain pointers to versions found in the map; the fixture looks them up again for each test
   // and does not delete them.
   Plexo::Version* pandl0 = nullptr;
   Plexo::Version* pandl2 = nullptr;
   Plexo::Version* zebOld = nullptr;
   Plexo::Version* zebNew = nullptr;
};

TEST_F(VersionTest, KeysJoinNamespaceAndWireId)
{
   struct Case {
      const Plexo::Version* version;
      const char* key;
      const char* wireNamespace;
      bool internal;
   };
   const Case cases[] = {
      {zebNew, "zeb25/8.0.0.1", "zeb25", false},
      {zebNew->GetInternalVersion(), "internalzeb25/8.0.0.1", "internalzeb25", true},
      {zebOld, "zeb25/8.0.0.0", "zeb25", false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.key, c.version->GetKey());
      EXPECT_EQ(c.wireNamespace, c.version->GetWireNamespace());
      EXPECT_EQ(c.internal, c.version->IsInternal());
   }
   EXPECT_EQ("internalzeb25", zebNew->GetInternalVersion()->GetAltNamespace());
   EXPECT_EQ(zebNew, zebNew->GetInternalVersion()->GetOfficialVersion());
   // An exact comparison: any further flag on the internal version would fail it.
   EXPECT_EQ(Plexo::VERSION_FLAG_TASK_ALIAS | Plexo::VERSION_FLAG_INTERNAL, zebNew->GetInternalVersion()->GetFlags());
   EXPECT_STREQ("Lts", Plexo::GetVersionKindName(zebNew->GetKind()));
   EXPECT_STREQ("Composite", Plexo::GetVersionKindName(Plexo::VERSION_COMPOSITE));
}

TEST_F(VersionTest, CompatibleWithItselfAndItsAncestorsOnly)
{
   struct Case {
      const Plexo::Version* version;
      const Plexo::Version* other;
      bool compatible;
   };
   // The relation has a direction. The newer version accepts the older one, but not the reverse,
   // and the same holds between their internal counterparts. An internal version also accepts a
   // public ancestor.
   const Case cases[] = {
      {zebNew, zebNew, true},
      {zebNew, zebOld, true},
      {zebNew, pandl0, true},
      {zebOld, zebNew, false},
      {pandl2, zebOld, false},
      {zebNew->GetInternalVersion(), zebOld, true},
      {zebNew->GetInternalVersion(), zebOld->GetInternalVersion(), true},
      {zebOld->GetInternalVersion(), zebNew->GetInternalVersion(), false},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(c.compatible, c.version->IsCompatible(c.other)) << c.version->GetKey() << " / " << c.other->GetKey();
   }
   std::vector<Plexo::Version*> ancestors = zebOld->GetInternalVersion()->GetAncestors();
   for (const Plexo::Version* ancestor : ancestors) {
      EXPECT_TRUE(ancestor->IsInternal());
   }
   // Together with the loop above this says that the internal version has as many ancestors as the
   // public one, with internal versions in their places.
   EXPECT_EQ(zebOld->GetAncestors().size(), ancestors.size());
}

TEST_F(VersionTest, WsdlNamesFindTypesOfTheVersionAndItsAncestors)
{
   Plexo::Type* foo = PlexoTest::GetDataType(PlexoTest::TYPE_FOO);
   // A null type marks a name whose lookup must fail.
   struct Case {
      const Plexo::Version* version;
      const char* name;
      Plexo::Type* type;
   };
   // The type is found with either case of its first letter, and "ArrayOf" before an element's
   // name leads to that element's array type. "Array" and "ArrayOf" alone name no element and
   // fail. "TypesSample" is known to the newer version but not to the older one, so a lookup does
   // not look ahead to later versions.
   const Case cases[] = {
      {zebNew, "foo", foo},
      {zebNew, "Foo", foo},
      {zebNew, "ArrayOfFoo", foo->GetArrayType()},
      {zebNew, "ArrayOfInt", Plexo::GetIntType()->GetArrayType()},
      {zebNew->GetInternalVersion(), "int", Plexo::GetIntType()},
      {zebOld, "TypesSample", nullptr},
      {zebNew, "TypesSample", PlexoTest::GetDataType(PlexoTest::TYPE_SAMPLE)},
      {pandl0, "foo", nullptr},
      {zebNew, "Array", nullptr},
      {zebNew, "ArrayOf", nullptr},
   };
   for (const Case& c : cases) {
      if (c.type != nullptr) {
         EXPECT_EQ(c.type, c.version->GetTypeByWsdlName(c.name)) << c.name;
         continue;
      }
      // A new capture for each failing name keeps the message of an earlier row from satisfying
      // this one.
      OvoTest::CapturedLog log;
      try {
         c.version->GetTypeByWsdlName(c.name);
         ADD_FAILURE() << c.name;
      } catch (const Lattix::NotFoundException& e) {
         // The exception carries a general text; the name that was looked for appears in the log,
         // which is checked below.
         EXPECT_STREQ("Object not found", e.what());
      }
      EXPECT_NE(std::string::npos, log.Text().find(std::string("Unknown WSDL type: ") + c.name)) << log.Text();
   }
}

TEST_F(VersionTest, WsdlNamesFindMethods)
{
   // The WSDL name of a method can differ from its own name by more than the first letter: here it
   // also ends in "_Task", while "EnableTag" has no such ending.
   Plexo::ManagedMethod* powerOn = zebNew->GetMethodByWsdlName("PowerOnPaused_Task");
   EXPECT_EQ("powerOnPaused", powerOn->GetName());
   EXPECT_EQ("enableTag", zebNew->GetMethodByWsdlName("EnableTag")->GetName());
   OvoTest::CapturedLog log;
   EXPECT_THROW(zebOld->GetMethodByWsdlName("PowerOnPaused_Task"), Lattix::NotFoundException);
   EXPECT_NE(std::string::npos, log.Text().find("Unknown WSDL method: PowerOnPaused_Task"));
}

TEST_F(VersionTest, LookupsByNamespace)
{
   EXPECT_EQ(zebNew, Plexo::Version::FindByNamespaceAndId("zeb25", "8.0.0.1"));
   EXPECT_EQ(zebNew->GetInternalVersion(), Plexo::Version::FindByNamespaceAndId("internalzeb25", "8.0.0.1"));
   // A known namespace with an unknown id gives null and does not fall back to another version of
   // that namespace.
   EXPECT_EQ(nullptr, Plexo::Version::FindByNamespaceAndId("zeb25", "9.9"));
   // The core versions have no wire id and claim their namespace; the first one keeps it.
   EXPECT_EQ(pandl0, Plexo::Version::FindByName("zeb25"));
   EXPECT_EQ(pandl0->GetInternalVersion(), Plexo::Version::FindByName("internalzeb25"));
   // Several versions share this name, so looking it up leads to the core version above and not
   // back to this one.
   EXPECT_EQ("zeb25", zebNew->GetEffectiveName());
}

TEST_F(VersionTest, CompositesCollectTheOfficialAncestors)
{
   // One part is an internal version and the other a public one. The checks below expect the
   // public counterpart of the internal part among the versions the composite accepts.
   Lattix::Ref<Plexo::CompositeVersion> composite(
      new Plexo::CompositeVersion("zeb25", "c1", {zebOld->GetInternalVersion(), pandl2}));
   EXPECT_EQ(Plexo::VERSION_COMPOSITE, composite->GetKind());
   EXPECT_EQ("zeb25/c1", composite->GetKey());
   EXPECT_EQ("zeb25/c1", composite->GetName());
   EXPECT_EQ(Plexo::VERSION_FLAG_INTERNAL, composite->GetFlags());
   EXPECT_TRUE(composite->IsCompatible(zebOld));
   EXPECT_TRUE(composite->IsCompatible(pandl2));
   EXPECT_FALSE(composite->IsCompatible(zebNew));
   // This count follows from how the test versions are defined; a change to their ancestors
   // changes it.
   EXPECT_EQ(4u, composite->GetAncestors().size());
   EXPECT_EQ(PlexoTest::GetDataType(PlexoTest::TYPE_FOO), composite->GetTypeByWsdlName("Foo"));
}

TEST_F(VersionTest, CompositeCacheEvictsTheLeastRecentlyUsed)
{
   Plexo::CompositeVersion::Resolver* resolver = Plexo::CompositeVersion::Resolver::GetInstance();
   // A reference to the resolver's own cache, so the reads below see the changes made by later
   // calls.
   Plexo::MicroCache& cache = resolver->GetCache();
   std::vector<Plexo::Version*> parts = {zebOld};
   Lattix::Ref<Plexo::CompositeVersion> first = resolver->GetOrCreate("ns", "id0", parts);
   EXPECT_EQ(first, resolver->GetOrCreate("ns", "id0", parts));
   // With the first entry these make CAPACITY different keys, enough to push out whatever earlier
   // tests left in the cache. Each insertion goes to the front, so "id0" ends in the last slot.
   for (int i = 1; i < Plexo::MicroCache::CAPACITY; ++i) {
      resolver->GetOrCreate("ns", "id" + std::to_string(i), parts);
   }
   EXPECT_EQ(Plexo::MicroCache::CAPACITY, cache.GetCount());
   // Cache keys join namespace and id without a separator: "ns" and "id0" give "nsid0".
   EXPECT_EQ("nsid0", cache.GetKeyAt(Plexo::MicroCache::CAPACITY - 1));
   // A hit moves the entry to the front, so "id1" is now the oldest and is evicted.
   EXPECT_EQ(first, resolver->GetOrCreate("ns", "id0", parts));
   EXPECT_EQ("nsid0", cache.GetKeyAt(0));
   // This must be an id the loop has not used, or the call would be a hit and evict nothing. The
   // loop ends at CAPACITY - 1, so the literal fits a capacity of at most 64.
   resolver->GetOrCreate("ns", "id64", parts);
   EXPECT_EQ("nsid64", cache.GetKeyAt(0));
   EXPECT_EQ("nsid0", cache.GetKeyAt(1));
   for (int slot = 0; slot < cache.GetCount(); ++slot) {
      EXPECT_NE("nsid1", cache.GetKeyAt(slot));
   }
}

TEST_F(VersionTest, UrisWithoutACompositeResolveToNothing)
{
   Plexo::CompositeVersion::Resolver* resolver = Plexo::CompositeVersion::Resolver::GetInstance();
   // The texts lack an id, lack the "urn:" prefix, name an official version instead of a
   // composite, or name a composite that was not created. The result is an empty reference in each
   // case, not an exception.
   for (const char* uri : {"urn:zeb25", "urn/x", "urn:zeb25/8.0.0.1", "urn:unknown/u1"}) {
      EXPECT_FALSE(resolver->ResolveUri(uri)) << uri;
   }
}

TEST_F(VersionTest, EmptyTaskTypeNameYieldsNull)
{
   // Having no task type is an ordinary answer for the public version and for its internal
   // counterpart, so neither call throws.
   EXPECT_EQ(nullptr, zebNew->GetTaskType());
   EXPECT_EQ(nullptr, zebNew->GetInternalVersion()->GetTaskType());
}

} // namespace
